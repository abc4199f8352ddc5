/*
 * Connects the download service to the accounts, libraries, catalogue and job queue through hooks.
 * The factory functions return closures that query a store on each call and translate its answer
 * into the service's own types. Arrivals follows one download through the catalogue: it maps a
 * path to a library source, records the arrival, and asks for jobs once the store has been
 * written. NewDownloads puts it all together and leaves out the hooks whose inputs are missing.
 */
#include "app/downloads.h"

#include "app/jobs.h"
#include "base/path.h"
#include "catalog/artwork.h"
#include "catalog/people.h"
#include "catalog/sqlstore/store.h"
#include "downloads/sqlstore/sqlstore.h"
#include "identity/errors.h"
#include "identity/store.h"
#include "library/library.h"
#include "mediaanalysis/ffprobe/ffprobe.h"
#include "scanner/scanner.h"

#include <sys/stat.h>

namespace quillmere::app {

std::function<Result<bool>(const Context&, const id::ID&, const id::ID&)> DownloadPermission(
    std::shared_ptr<identity::Store> identities, std::shared_ptr<library::Service> library) {
  // The closure holds the library service weakly, so it does not keep it alive. Each call locks
  // the pointer for its own duration and answers with an error once the service is gone. The
  // account store, by contrast, is held strongly.
  std::weak_ptr<library::Service> weak = library;
  return [identities, weak](const Context& ctx, const id::ID& account, const id::ID& lib) -> Result<bool> {
    Result<identity::Account> acc = identities->GetAccount(ctx, account);
    if (!acc) {
      // A missing account is a plain "no", while another failure is passed on as an error, so that
      // a store that cannot be read is not mistaken for a refusal.
      if (identity::IsCode(acc.error(), "not_found")) return false;
      return Fail(acc.error());
    }
    if (acc->state == identity::kStateDisabled) return false;
    identity::Principal p{.account_id = account, .role = acc->role, .policy = TRY(identities->GetPolicy(ctx, account))};
    std::shared_ptr<library::Service> libs = weak.lock();
    if (!libs) return Fail(Error::New("downloads: the library service has stopped"));
    Result<std::optional<id::ID>> owner = libs->OwnerOf(ctx, lib);
    // A "not_found" here is not final: it falls through to Get below, as does a library without an
    // owner, and Get decides with the account's own view.
    if (!owner && !library::IsCode(owner.error(), "not_found")) return Fail(owner.error());
    // An owned library is settled here, and being an administrator does not replace ownership or
    // quota: an administrator who is not the owner gets false, and so does an owner whose private
    // quota is 0.
    if (owner && owner->has_value())
      return **owner == account && p.policy.private_quota_bytes > 0 && (p.IsAdmin() || p.policy.downloads_allowed);
    Result<library::Library> l = libs->Get(ctx, p, lib);
    if (!l) {
      if (library::IsCode(l.error(), "not_found")) return false;
      return Fail(l.error());
    }
    // For a shared library the administrator passes both tests; another account needs its own
    // right and the library's consent together.
    return p.IsAdmin() || (p.policy.downloads_allowed && l->accepts_downloads);
  };
}

downloads::Work WorkView(const catalog::sqlstore::DownloadWork& w) {
  std::string item = id::Encode(catalog::kItemPrefix, w.id);
  downloads::Work out{.item_id = item, .kind = std::string(catalog::Name(w.kind)), .title = w.title, .gone = w.gone};
  // The kind is tested before the artwork, so an album that has artwork still gets its cover
  // address. Another kind without artwork leaves the image empty.
  if (w.kind == catalog::Kind::kAlbum) {
    out.image = "/api/v1/music/albums/" + item + "/cover";
  } else if (w.artwork_id) {
    out.image = "/api/v1/artwork/" + id::Encode(catalog::kArtworkPrefix, *w.artwork_id);
  }
  return out;
}

std::function<Result<std::optional<downloads::Work>>(const Context&, const downloads::Download&)> DownloadWork(
    std::shared_ptr<const catalog::sqlstore::Store> catalog) {
  return [catalog](const Context& ctx, const downloads::Download& d) -> Result<std::optional<downloads::Work>> {
    std::optional<catalog::sqlstore::DownloadWork> w = TRY(catalog->WorkOfDownload(ctx, d.imported_as, d.id, d.library));
    // An empty optional means that the catalogue has no work for this download. It is a successful
    // answer, distinct from a store failure, which TRY has already returned.
    if (!w) return std::optional<downloads::Work>();
    return std::optional<downloads::Work>(WorkView(*w));
  };
}

std::function<Result<std::optional<downloads::Identify>>(const Context&, const downloads::Download&)>
DownloadToIdentify(std::shared_ptr<const catalog::sqlstore::Store> catalog) {
  return [catalog](const Context& ctx, const downloads::Download& d) -> Result<std::optional<downloads::Identify>> {
    std::optional<catalog::sqlstore::WorkTitle> w = TRY(catalog->WorkToIdentify(ctx, d.imported_as, d.id, d.library));
    if (!w) return std::optional<downloads::Identify>();
    return std::optional<downloads::Identify>(
        downloads::Identify{.item_id = id::Encode(catalog::kItemPrefix, w->id), .title = w->title});
  };
}

std::function<Result<std::optional<downloads::TaggedFile>>(const Context&, const id::ID&,
                                                           const std::map<std::string, std::string>&, int64_t)>
DownloadFileWithTags(std::shared_ptr<const catalog::sqlstore::Store> catalog) {
  return [catalog](const Context& ctx, const id::ID& library, const std::map<std::string, std::string>& tags,
                   int64_t duration_ms) -> Result<std::optional<downloads::TaggedFile>> {
    std::optional<catalog::TaggedFile> f = TRY(catalog->FileWithTags(ctx, library, tags, duration_ms));
    // No match is a success with an empty value. On a match, the path handed back is relative to
    // the source, so the caller needs both fields to find the file.
    if (!f) return std::optional<downloads::TaggedFile>();
    return std::optional<downloads::TaggedFile>(
        downloads::TaggedFile{.source = f->source_id, .rel_path = f->rel_path, .duration_ms = f->duration_ms});
  };
}

Arrivals::Arrivals(std::shared_ptr<const catalog::sqlstore::Store> store, std::shared_ptr<library::Service> libs,
                   std::shared_ptr<jobs::Queue> queue, std::function<Time()> now)
    : store_(std::move(store)), libs_(std::move(libs)), queue_(std::move(queue)), now_(std::move(now)) {
  // An empty clock falls back to the system's. NewDownloads relies on this, as it passes none.
  if (!now_) now_ = [] { return quillmere::Now(); };
}

Result<std::pair<library::Source, std::string>> Arrivals::SourceOf(const Context& ctx, const std::string& file) {
  std::vector<library::Source> sources = TRY(libs_->Sources(ctx));
  for (const library::Source& s : sources) {
    Result<std::string> rel = path::Rel(s.root, file);
    // Keeps only paths strictly below the root. With root /media/tv, /media/tv/a/b.mkv gives
    // "a/b.mkv" and is accepted, while /media/tv2/x gives "../tv2/x" and is skipped. The root
    // itself gives "." and is skipped too. The test looks for "../" with its slash, so a file
    // named "..x" still counts as inside. When sources are nested, the first one listed wins.
    if (!rel || *rel == "." || *rel == ".." || rel->starts_with("../") || path::IsAbs(*rel)) continue;
    return std::pair(s, std::move(*rel));
  }
  return Fail(Error::New("arrivals: the file is in no library source"));
}

Status Arrivals::Declare(const Context& ctx, const downloads::ArrivalNote& note) {
  auto [src, rel] = TRY(SourceOf(ctx, note.part));
  auto [lib, _] = TRY(libs_->LibraryOf(ctx, src.id));
  // Music leaves before anything is stored, so it gets no arrival, job or change notice from here.
  if (lib.kind == library::kKindMusic) return Ok();
  // The arrival is stored before the jobs are requested, so that they can find it. The results of
  // both requests are dropped on purpose: a queue failure does not undo or fail the declaration.
  // The change notice comes last, when the new entry can be read.
  TRY(store_->DeclareArrival(ctx, now_(),
                             catalog::Arrival{.download_id = note.download,
                                              .source_id = src.id,
                                              .rel_path = rel,
                                              .name = note.name,
                                              .tmdb = note.tmdb,
                                              .total = note.total,
                                              .done = note.done,
                                              .rate_bps = note.rate_bps}));
  (void)EnqueueAnalysis(ctx, *queue_, src.id, src.library_id, src.root);
  (void)EnqueueIdentify(ctx, *queue_, src.id, src.library_id, src.root);
  libs_->CatalogChanged(lib.id);
  return Ok();
}

Status Arrivals::Progress(const Context& ctx, const id::ID& download, int64_t done, int64_t rate_bps, bool paused) {
  // Writes the figures to the store only; unlike Declare and Arrived, it requests no job and sends
  // no change notice, which suits a call that may come often.
  return store_->UpdateArrival(ctx, download, done, rate_bps, paused, now_());
}

Status Arrivals::Arrived(const Context& ctx, const id::ID& download, const std::string& folder,
                         const std::string& rel) {
  std::string file = path::JoinPath(folder, rel);
  auto [src, inside] = TRY(SourceOf(ctx, file));
  struct stat st {};
  if (stat(file.c_str(), &st) != 0) return Fail(Error::PathErrno("stat", file, errno));
  // Whole milliseconds, with the rest cut off: 1700000000 s and 250999999 ns give 1700000000250.
  // The seconds are widened to 64 bits before the multiplication so that it cannot overflow a
  // narrower time type.
  int64_t mtime_ms = int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1'000'000;
  catalog::sqlstore::FinishedArrival done =
      TRY(store_->FinishArrival(ctx, download, src.id, inside, st.st_size, mtime_ms, now_()));
  // A zero file identifier means that the store tied no catalogue file to this download. That is a
  // success with nothing to analyse or announce.
  if (done.file_id.IsZero()) return Ok();
  (void)EnqueueAnalysis(ctx, *queue_, src.id, src.library_id, src.root);
  // Sent after the store holds the finished file. Identification is not requested again here;
  // Declare has already asked for it.
  libs_->CatalogChanged(src.library_id);
  return Ok();
}

Status Arrivals::Withdraw(const Context& ctx, const id::ID& download) {
  return store_->WithdrawArrival(ctx, now_(), download);
}

std::shared_ptr<downloads::Service> NewDownloads(const Context& ctx, const logging::Logger& log, DownloadInputs in) {
  downloads::Options o{
      .store = downloads::sqlstore::New(*in.db),
      .box = in.box,
      .libraries = in.library,
      .queue = in.queue,
      .bus = in.bus,
      .logger = log,
      .incoming = path::JoinPath(in.data_dir, "downloads"),
      .scan = [requester = ScanRequester(in.queue)](const Context& c, const library::Source& s) -> Status {
        // The two flags are full and force, so a finished download asks for an ordinary
        // incremental scan. The job's identifier is dropped because this hook reports only success
        // or failure.
        TRY(requester(c, s.id, s.library_id, s.root, false, false));
        return Ok();
      },
      .is_media = [](std::string_view name) { return scanner::Indexable(name); },
      .http = std::move(in.http),
      .account_changed = std::move(in.account_changed)};
  // These four hooks depend on the catalogue store and are set together or not at all.
  if (in.catalog) {
    o.arrivals = std::make_shared<Arrivals>(in.catalog, in.library, in.queue);
    o.to_identify = DownloadToIdentify(in.catalog);
    o.work_of = DownloadWork(in.catalog);
    o.file_with_tags = DownloadFileWithTags(in.catalog);
  }
  if (in.identities) o.may_download = DownloadPermission(in.identities, in.library);
  if (!in.ffprobe_path.empty()) {
    std::shared_ptr<mediaanalysis::ffprobe::Prober> prober = mediaanalysis::ffprobe::New(ctx, in.ffprobe_path);
    // A prober that reports no engine is discarded, which leaves the service in the same state as
    // an empty path does.
    if (!prober->Engine().empty()) o.probe = prober;
  }
  return downloads::Service::New(std::move(o));
}

}  // namespace quillmere::app
