// The fetch job: one durable job per download reads the row, checks that it may still run,
// picks the transfer by route and source kind, then checks that the file is media and
// places it into its library. It is also where errors become what the user sees: a retry
// (the row shows "retrying"), a failed download with its code and French message, or a quiet
// end (a download paused or deleted meanwhile).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "debrid/debrid.h"
#include "downloads/downloads.h"
#include "downloads/internal.h"
#include "downloads/ytmusicwire/ytmusicwire.h"
#include "library/library.h"
#include "mediaanalysis/mediaanalysis.h"
#include "platform/secretbox/secretbox.h"
#include "storage/root.h"
#include "storage/storage.h"

namespace quillmere::downloads {

// Save returns this when the row is gone or was paused while the job ran. Outcome turns it into a
// successful empty result, so the queue does not retry a download that was paused or deleted.
const Error kErrStopped = Error::Fixed("downloads: stopped");

namespace {

constexpr std::string_view kRemoteText = "Le serveur distant ne répond pas correctement.";
constexpr std::string_view kServerText =
    "Erreur du serveur pendant le téléchargement : le détail est dans ses journaux.";
constexpr std::string_view kUnsupported = "Ce type de source n'est pas pris en charge.";
constexpr std::string_view kNoSourceOnline = "Aucun dossier de la bibliothèque n’est en ligne.";

// The coded error of a debrid or torrent-client call along the chain; its message is the
// French text the module gave.
const DomainError* ModuleError(const Error& err) {
  // The match is on TypeName, so domain errors of other modules are passed over. The pointer is
  // borrowed from the error chain: use it only while err is alive.
  const DomainError* found = nullptr;
  error_detail::Walk(err, [&](const Error& e) {
    if (const auto* d = dynamic_cast<const DomainError*>(e.Value());
        d && (d->TypeName() == "debrid.Error" || d->TypeName() == "transfer.Error")) {
      found = d;
      return true;
    }
    return false;
  });
  return found;
}

bool Stopped(const Status& s) { return !s && Is(s.error(), kErrStopped); }

}  // namespace

// The retryable flag decides the path in Outcome: false fails the download at once, even on the
// first attempt, while true leaves it to the attempts that remain.
Error JobErr(std::string code, std::string message, bool retryable) {
  return Error::Make(jobs::JobError(std::move(code), std::move(message), retryable));
}

Error Remote(const Error& cause) { return Error::Make(RemoteError(cause.Message()), {cause}); }

std::string CutMessage(std::string_view text) {
  // A text of exactly 300 bytes passes unchanged. One of 301 is cut to at most 300 and then gets
  // the three bytes of "…", so the stored message can reach 303 bytes.
  if (text.size() <= kMaxMessage) return std::string(text);
  return std::string(strings::TruncateUTF8(text, kMaxMessage)) + "…";
}

// Rounded to a whole number, so 10.4 GiB prints as "10 Gio" and anything under half a GiB as "0
// Gio".
std::string Gio(int64_t bytes) { return Sprintf("%.0f Gio", static_cast<double>(bytes) / static_cast<double>(kGiB)); }

std::vector<jobs::HandlerSpec> Service::Handlers() {
  int n = MaxActive();
  // The handler holds only a weak pointer, so a queue that keeps it does not keep the service
  // alive. The lock taken at the start of a run then holds the service until that run ends.
  std::weak_ptr<Service> weak = weak_from_this();
  jobs::Handler h = [weak](const Context& ctx, const jobs::Lease& lease,
                           const jobs::Progress& progress) -> Result<std::string> {
    std::shared_ptr<Service> s = weak.lock();
    if (!s) return Fail(Error::New("downloads: the download service has stopped"));
    return s->HandleFetch(ctx, lease, progress);
  };
  // The concurrency is fixed when the spec is built; a later change of the active maximum does not
  // reach a spec already handed out. Values below 1 become 1.
  return {{.type = std::string(kFetchType),
           .handler = std::move(h),
           .concurrency = n < 1 ? 1 : n,
           .timeout = hours(24),
           .local_only = true}};
}

Result<std::string> Service::HandleFetch(const Context& ctx, const jobs::Lease& lease, const jobs::Progress& progress) {
  // 1. The payload names the download.
  nlohmann::json payload = nlohmann::json::parse(lease.payload, nullptr, false);
  // Parsing runs with exceptions off, so broken JSON shows up as a discarded value. A bad payload
  // would be just as bad next time, hence the non-retryable error.
  if (payload.is_discarded() || !payload.is_object())
    return Fail(JobErr("bad_payload", "downloads: the payload is not a JSON object", false));
  auto field = payload.find("download_id");
  if (field == payload.end() || !field->is_string())
    return Fail(JobErr("bad_payload", "downloads: the payload names no download_id", false));
  Result<id::ID> id = id::Decode(kDownloadPrefix, field->get<std::string>());
  if (!id) return Fail(JobErr("bad_payload", id.error().Message(), false));

  // 2-3. A deleted download, or one that no longer waits for this job, ends it quietly.
  Result<std::pair<Download, std::vector<uint8_t>>> got = o_.store->Get(ctx, *id);
  if (!got) {
    if (Is(got.error(), kErrRowNotFound)) return std::string();
    return Fail(got.error());
  }
  Download d = std::move(got->first);
  // An empty result counts as success, so a job left over for a row already paused, completed or
  // failed ends without a second transfer.
  if (d.state == kPaused || d.state == kCompleted || d.state == kFailed) return std::string();

  // 4-5. The module and the owner's right.
  if (!IsEnabled()) return Fail(FailDownload(ctx, "module_disabled", "Le module Téléchargements est désactivé.", d));
  // The right is checked again on each run, since it may have been withdrawn after the download
  // was added. Only a firm refusal marks the row failed; if the check itself could not be made,
  // the job returns a plain error and the row keeps its state.
  if (Status right = CheckRight(ctx, d); !right) {
    if (const jobs::JobError* je = As<jobs::JobError>(right.error()); je && !je->retryable)
      return Fail(FailDownload(ctx, je->code, je->message, d));
    return Fail(Error::New(Public(right.error())));
  }

  // 6. The link, opened under the place it was sealed for.
  Result<std::vector<uint8_t>> source =
      o_.box ? o_.box->Open(got->second, secretbox::AD("downloads", "source_sealed", d.id))
             : Result<std::vector<uint8_t>>(Fail(Error::New("downloads: no secret box")));
  if (!source)
    return Fail(FailDownload(ctx, "source_unreadable", "Le lien enregistré est illisible (clé du serveur changée ?).", d));
  // From here the clear link is in d.source, where Run and the transfers read it.
  d.source.assign(source->begin(), source->end());

  // 7-8.
  bool last = lease.attempt >= lease.max_attempts;
  // On attempt 3 of 3 last is true, and an error that attempts 1 and 2 would show as "retrying"
  // becomes a final failure.
  Status out = Run(ctx, d, progress, last);
  return Outcome(ctx, d, out, last);
}

// The order of the tests matters. Questions to the owner and quiet stops come first, then
// cancellation, so that a transfer broken off by its context is not recorded as a failed download;
// only then are permanent, retryable and final errors told apart.
Result<std::string> Service::Outcome(const Context& ctx, Download& d, const Status& out, bool last) {
  if (out) return std::string();
  const Error& err = out.error();
  // The owner is asked; the whole part file waits for the answer.
  if (Is(err, kErrFilmOrSeries) || Is(err, kErrWhichAlbum)) {
    bool album = Is(err, kErrWhichAlbum);
    // The state must be paused before Save, which refuses to write any other state over a row that
    // is paused already. If the row was deleted meanwhile, the stop is ignored and the job still
    // ends quietly.
    d.state = std::string(kPaused);
    d.rate_bps = 0;
    d.updated_at = now_();
    d.err_code = album ? "needs_album" : "needs_choice";
    d.err_msg = album ? "Quel album ? Ni les étiquettes des sons ni leurs noms ne le disent sûrement : indiquez "
                        "l’artiste et l’album, et le téléchargement reprend."
                      : "Film ou série ? Quillmere n’a pas su le dire d’après le nom : choisissez, et le "
                        "téléchargement reprend.";
    if (Status s = Save(ctx, d); !s && !Stopped(s)) return Fail(s.error());
    return std::string();
  }
  if (Is(err, kErrStopped)) {
    // The row is read again to tell a pause from a deletion. Only a missing row drops the staged
    // files; a paused one keeps them for the resume, and so does a read that failed for another
    // reason. The read ignores cancellation because the job's context may already have ended.
    Result<std::pair<Download, std::vector<uint8_t>>> again = o_.store->Get(WithoutCancel(ctx), d.id);
    if (!again && Is(again.error(), kErrRowNotFound)) DropStaged(ctx, d);
    return std::string();
  }
  // A cancelled job or one past its time is the queue's to record.
  if (ctx.Done()) return Fail(ctx.Err());
  const jobs::JobError* je = As<jobs::JobError>(err);
  if (je && !je->retryable) return Fail(FailDownload(ctx, je->code, je->message, d));
  std::string text = Public(err);
  // The state is left as it was and only the error code says "retrying". A failed save is ignored
  // here, because the queue must get the retryable error either way.
  if (!last) {
    d.rate_bps = 0;
    d.err_code = "retrying";
    d.err_msg = CutMessage("Nouvel essai bientôt : " + text);
    d.updated_at = now_();
    (void)Save(ctx, d);
    return Fail(JobErr("download_retry", CutMessage(text), true));
  }
  return Fail(FailDownload(ctx, je ? je->code : "download_failed", text, d));
}

Status Service::Run(const Context& ctx, Download& d, const jobs::Progress& progress, bool) {
  // The client route and uploads are settled first, whatever else the row says. The branches that
  // return have their own way to the library; debrid and plain links only yield a part file, which
  // goes on to the common steps at the end.
  if (d.route == "client") return RunClient(ctx, d, progress);
  if (d.source_kind == "upload") return RunUpload(ctx, d, progress);
  std::string part;
  if (d.route == "debrid") {
    part = TRY(RunDebrid(ctx, d, progress));
  } else if (d.source_kind == "magnet") {
    return RunTorrent(ctx, d, progress);
  } else if (d.route == "direct" && d.source_kind == "url" && ytmusicwire::IsLink(d.source)) {
    return RunYTMusic(ctx, d, progress);
  } else if (d.source_kind != "url") {
    return Fail(JobErr("torrents_unavailable", std::string(kUnsupported), false));
  } else {
    part = TRY(Fetch(ctx, d, d.source, progress));
  }
  // Archives must branch off before CheckMedia, which judges a single media file and would stop
  // them there.
  if (IsZip(part) || IsRar(part)) return Unpack(ctx, d, part, progress);
  std::map<std::string, std::string> tags = TRY(CheckMedia(ctx, part));
  return ImportFile(ctx, d, part, tags);
}

// For a magnet, Cache waits until the provider has a link for the torrent; for a hoster link the
// source is used as it is. Either way Unlock turns that link into a direct one, which Fetch
// downloads like any URL.
Result<std::string> Service::RunDebrid(const Context& ctx, Download& d, const jobs::Progress& progress) {
  Account acc = TRY(AccountOf(ctx));
  if (!IsDebridOn() || acc.token.empty())
    return Fail(JobErr("debrid_not_linked", "Aucun compte de débridage lié (ou module désactivé).", false));
  bool magnet = d.source_kind == "magnet";
  // Torrents and hosters have separate switches, and only the one for this kind of source is
  // looked at.
  if (magnet ? !acc.route_torrents : !acc.route_hosters)
    return Fail(JobErr("debrid_route_disabled", "Cette route de débridage a été désactivée par l’administrateur.",
                       false));
  std::string link = d.source;
  if (magnet) {
    Result<std::string> cached = Cache(ctx, d, acc.token, progress);
    if (!cached) return Fail(DebridErr(ctx, cached.error()));
    link = *cached;
  }
  Result<std::string> direct = Debrid()->Unlock(ctx, acc.token, link);
  if (!direct) return Fail(DebridErr(ctx, direct.error()));
  return Fetch(ctx, d, *direct, progress);
}

Result<std::string> Service::Cache(const Context& ctx, Download& d, std::string_view token,
                                   const jobs::Progress& progress) {
  std::shared_ptr<const debrid::Provider> provider = Debrid();
  // The remote reference is stored by the first Save below, before any polling. If the connection
  // then breaks, the next attempt finds it in the row and goes on polling the same torrent instead
  // of submitting the magnet again.
  if (d.remote_ref.empty()) {
    auto [ref, torrent] = TRY(provider->SubmitMagnet(ctx, token, d.source));
    d.remote_ref = std::move(ref);
    if (d.name.empty()) d.name = std::string(strings::TruncateUTF8(strings::TrimSpace(torrent.name), kMaxName));
    if (torrent.size > 0) d.bytes_total = torrent.size;
  }
  d.state = std::string(kCaching);
  d.err_code.clear();
  d.err_msg.clear();
  d.updated_at = now_();
  TRY(Save(ctx, d));
  Duration every = o_.caching_poll > Duration::zero() ? o_.caching_poll : seconds(10);
  // Each round saves the row, which is also how the wait notices a pause or a deletion: Save then
  // returns kErrStopped and TRY leaves the loop. The loop ends well only when the provider gives a
  // link, not when the ratio reaches 1.
  while (true) {
    debrid::Torrent t = TRY(provider->Torrent(ctx, token, d.remote_ref));
    d.cached_ratio = t.ratio;
    d.rate_bps = t.rate;
    d.updated_at = now_();
    if (d.name.empty() && !strings::TrimSpace(t.name).empty())
      d.name = std::string(strings::TruncateUTF8(strings::TrimSpace(t.name), kMaxName));
    TRY(Save(ctx, d));
    // Caching fills the first half of the job's progress: a ratio of 0.6 is reported as 0.3, and a
    // ratio of 1 or more as 0.5.
    if (progress) progress(std::clamp(t.ratio, 0.0, 1.0) * 0.5);
    if (!t.link.empty()) return t.link;
    if (ctx.WaitFor(every)) return Fail(ctx.Err());
  }
}

// Sorts debrid failures by whether a retry can help. A refusal is permanent; a missing premium
// plan, an expired token or bad credentials are permanent too and are also reported to
// AccountFailed. Anything else comes back unchanged and so stays open to a retry.
Error Service::DebridErr(const Context& ctx, const Error& err) {
  const DomainError* de = ModuleError(err);
  if (!de || de->TypeName() != "debrid.Error") return err;
  std::string code(de->ErrorCode());
  if (code == debrid::kRefused) return JobErr(code, de->Message(), false);
  if (code == debrid::kNotPremium || code == debrid::kTokenExpired || code == debrid::kBadCredentials) {
    AccountFailed(WithoutCancel(ctx), err);
    return JobErr(code, de->Message(), false);
  }
  return err;
}

// Chooses the text a user may see. Said and module errors carry a message meant for display and
// are returned as they are; the rest is logged in full and replaced by a general sentence, so
// internal details stay in the log.
std::string Service::Public(const Error& err) {
  if (const Said* s = As<Said>(err)) return s->Message();
  if (const DomainError* de = ModuleError(err)) return de->Message();
  log_.Warn("download: error", logging::Err(err));
  if (As<RemoteError>(err)) return std::string(kRemoteText);
  return std::string(kServerText);
}

// Records the failure on d and returns the non-retryable error for the queue, so callers should
// return its result. If the row was paused or deleted meanwhile, Save refuses and the failure is
// not stored. ForgetFailed counts its ten minutes from the finished_at set here.
Error Service::FailDownload(const Context& ctx, std::string code, std::string message, Download& d) {
  std::string msg = CutMessage(message);
  d.state = std::string(kFailed);
  d.rate_bps = 0;
  d.err_code = code;
  d.err_msg = msg;
  d.updated_at = now_();
  d.finished_at = d.updated_at;
  if (Status s = Save(ctx, d); !s && !Stopped(s)) log_.Warn("download: failed and not saved", logging::Err(s.error()));
  ArrivalWithdrawn(d);
  return JobErr(std::move(code), std::move(msg), false);
}

// Writes d and doubles as the job's stop signal. The lock spans the read and the update, so no
// other holder of it can change the row between the two; it is released before Publish.
// Cancellation is ignored so that a job being stopped can still record its state.
Status Service::Save(const Context& ctx, Download& d) {
  Context c = WithoutCancel(ctx);
  std::unique_lock rows(rows_mu_);
  Result<std::pair<Download, std::vector<uint8_t>>> stored = o_.store->Get(c, d.id);
  if (!stored) {
    if (Is(stored.error(), kErrRowNotFound)) return Fail(kErrStopped);
    return Fail(stored.error());
  }
  // Example: the row turns paused during a transfer and the job next saves progress with another
  // state. The write is refused, the row stays paused and the caller gets kErrStopped.
  if (stored->first.state == kPaused && d.state != kPaused) return Fail(kErrStopped);
  TRY(o_.store->Update(c, d));
  rows.unlock();
  Publish(d);
  return Ok();
}

Status Service::CheckRight(const Context& ctx, const Download& d) {
  // Without a callback everyone may download. An error from the callback passes through as it is,
  // distinct from the non-retryable refusal below.
  if (!o_.may_download) return Ok();
  if (!TRY(o_.may_download(WithoutCancel(ctx), d.owner, d.library)))
    return Fail(JobErr("download_forbidden",
                       "Ce compte ne peut plus télécharger vers cette bibliothèque : droit retiré, ou bibliothèque "
                       "fermée aux téléchargements.",
                       false));
  return Ok();
}

Status Service::CheckRoomIn(std::string_view dir, int64_t need) {
  int64_t keep = Limits().second;
  std::optional<uint64_t> free = o_.free_space ? o_.free_space(dir) : storage::FreeBytes(dir);
  // When the free space cannot be read, the download goes on rather than being refused.
  if (!free) return Ok();
  int64_t avail = *free > static_cast<uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(*free);
  // With 25 GiB free and 10 to keep, a need of 12 leaves 13 and passes, while a need of 16 leaves
  // 9 and gives disk_full. A negative need counts as zero.
  if (avail - std::max<int64_t>(need, 0) >= keep) return Ok();
  return Fail(JobErr(
      "disk_full",
      Sprintf("Espace disque insuffisant : le serveur doit garder %s libres (réglage du module).", Gio(keep)), false));
}

// The limit in bytes for one file. A shared library gets the module's limit; a private one gets
// the smaller of that and the owner's remaining room. With a limit of 200 GiB and 5 GiB of room
// the result is 5 GiB, and a negative room gives 0. With no way to ask for the room, the limit is
// 0.
Result<int64_t> Service::SizeLimit(const Context& ctx, const Download& d) {
  int64_t largest = Limits().first;
  if (!TRY(IsPrivate(ctx, d.library))) return largest;
  PrivateSpace space = Private();
  if (!space.room) return int64_t{0};
  int64_t room = TRY(space.room(WithoutCancel(ctx), d.owner));
  return std::max<int64_t>(0, std::min(largest, room));
}

Error Service::TooLarge(const Context& ctx, const Download& d, int64_t limit) {
  // The partial files go before the error is built, so a refused download does not keep its space.
  // If the library's kind cannot be read, the general size message is used.
  DropParts(ctx, d);
  if (Result<bool> priv = IsPrivate(ctx, d.library); priv && *priv)
    return JobErr("private_quota_exceeded", "Votre espace privé n'a plus assez de place pour ce fichier.", false);
  return JobErr("too_large",
                Sprintf("Fichier trop volumineux : la limite est de %s (réglage du module).", Gio(limit)), false);
}

Result<std::map<std::string, std::string>> Service::CheckMedia(const Context& ctx, const std::string& file) {
  using Tags = std::map<std::string, std::string>;
  if (!o_.probe) return Tags();
  storage::Root root = TRY(storage::OpenRoot(path::Dir(file)));
  quillmere::Result<mediaanalysis::Analysis> a = o_.probe->Probe(ctx, root, path::Base(file));
  (void)root.Close();
  if (!a) {
    // Without ffprobe every file is taken unchecked; an engine that could not run this time
    // says nothing about the file, and the job tries again.
    if (Is(a.error(), mediaanalysis::kErrUnavailable)) return Tags();
    if (Is(a.error(), mediaanalysis::kErrUnreadable))
      return Fail(JobErr("not_media",
                         "Ce fichier n’est pas une vidéo ou un son lisible : il reste dans le dossier d’arrivée.",
                         false));
    return Fail(a.error());
  }
  // One video or audio stream is enough. The tags found on the way are returned because the
  // placing step needs them.
  for (const mediaanalysis::Stream& s : a->streams)
    if (s.kind == "video" || s.kind == "audio") return a->tags;
  return Fail(JobErr("not_media", "Ce fichier ne contient ni image ni son : il reste dans le dossier d’arrivée.",
                     false));
}

Status Service::ImportFile(const Context& ctx, Download& d, const std::string& file,
                           const std::map<std::string, std::string>& tags) {
  // The name is copied because Placed takes it as a view while it also receives d by reference and
  // may change it.
  std::string name = d.name;
  auto [rel, src] = TRY(Placed(ctx, d, file, name, tags, 1, true));
  return Finish(ctx, d, rel, src);
}

Result<std::pair<std::string, library::Source>> Service::Placed(const Context& ctx, Download& d,
                                                                const std::string& file, std::string_view name,
                                                                const std::map<std::string, std::string>& tags,
                                                                int64_t tracks, bool ask) {
  std::string file_name = storage::SafeName(d.name);
  if (file_name.empty()) file_name = d.id.String();
  if (o_.is_media && !o_.is_media(file_name))
    return Fail(JobErr(
        "not_media",
        Sprintf("« %s » n’est pas un fichier vidéo ou audio reconnu : il reste dans le dossier d’arrivée.", file_name),
        false));
  // Only an automatic destination raises the question; Outcome turns this error into a pause with
  // the code needs_choice. The media check comes first, so nobody is asked about a file that would
  // be refused anyway.
  if (d.destination_auto && NatureOf(name) == Nature::kUnknown) return Fail(kErrFilmOrSeries);
  return Place(ctx, d, file, file_name, name, tags, tracks, ask);
}

Result<std::pair<std::string, library::Source>> Service::Place(const Context& ctx, Download& d,
                                                               const std::string& file, std::string_view file_name,
                                                               std::string_view name,
                                                               const std::map<std::string, std::string>& tags,
                                                               int64_t tracks, bool ask, bool song) {
  // The library has to be settled before the lines below, since the private check, the destination
  // and the size limit all depend on it.
  if (d.destination_auto) d.library = TRY(LibraryFor(ctx, d, name));
  d.state = std::string(kImporting);
  d.rate_bps = 0;
  d.updated_at = now_();
  // Place itself does not save again after this, so this is its last point where a pause or
  // deletion stops the job before the file is moved.
  TRY(Save(ctx, d));
  bool priv = TRY(IsPrivate(ctx, d.library));
  std::optional<std::pair<library::Source, std::string>> dest = TRY(DestinationKind(ctx, d, priv));
  if (!dest) return Fail(Say(std::string(kNoSourceOnline)));
  const library::Source& src = dest->first;
  const std::string& kind = dest->second;
  if (priv) {
    // The real size is measured here because an automatic destination may only now have turned out
    // to be private. A file exactly as large as the limit is accepted.
    int64_t limit = TRY(SizeLimit(ctx, d));
    struct stat st {};
    if (stat(file.c_str(), &st) != 0) return Fail(Error::PathErrno("stat", file, errno));
    if (st.st_size > limit) return Fail(TooLarge(ctx, d, limit));
  }
  std::string folder = kind == library::kKindMusic ? TRY(MusicFolder(ctx, d, src.root, name, tags, tracks, ask))
                                                   : FolderFor(src.root, kind, name);
  if (song) {
    if (std::optional<std::pair<std::string, library::Source>> held =
            TRY(SameSong(ctx, src, folder, file_name, tags, d.library, file))) {
      // The library already has this song, so the new file is deleted and the existing one
      // returned as if just imported; the caller completes the download with that path.
      unlink(file.c_str());
      log_.Info(ctx, "download: song already in the library", logging::String("file", held->first));
      return std::move(*held);
    }
  }
  std::string rel = TRY(storage::ImportInto(src.root, folder, file, file_name));
  // The staging folder goes once empty; removing a folder that still holds files fails.
  if (std::string dir = path::Dir(file); path::Base(dir) == ".quillmere") rmdir(dir.c_str());
  if (d.tmdb > 0) WriteNFO(src.root, kind, rel, d.tmdb);
  // Dated a little in the past, so that the library's watcher takes the file as settled.
  if (Result<storage::Root> r = storage::OpenRoot(src.root); r) {
    if (Result<storage::File> f = r->Open(rel); f) {
      // The time is split into seconds and nanoseconds as futimens expects:
      // 1,700,000,000,250,000,000 ns gives 1,700,000,000 s and 250,000,000 ns. A failure is only
      // logged, since the file is already in place.
      int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>((now_() - minutes(10)).time_since_epoch()).count();
      struct timespec ts {
        .tv_sec = ns / 1'000'000'000, .tv_nsec = ns % 1'000'000'000
      };
      struct timespec both[2] = {ts, ts};
      if (futimens(f->Fd(), both) != 0) log_.Warn(ctx, "download: file dates not set", logging::Err(Error::Errno(errno)));
    }
    (void)r->Close();
  }
  return std::pair(std::move(rel), src);
}

Status Service::Finish(const Context& ctx, Download& d, const std::string& rel, const library::Source& src) {
  d.state = std::string(kCompleted);
  d.imported_as = rel;
  d.bytes_done = d.bytes_total ? *d.bytes_total : std::max<int64_t>(d.bytes_done, 0);
  d.rate_bps = 0;
  d.err_code.clear();
  d.err_msg.clear();
  d.updated_at = now_();
  d.finished_at = d.updated_at;
  Context c = WithoutCancel(ctx);
  // This goes straight to the store and not through Save, whose check for a paused row would
  // refuse the write although the file is already in the library. Arrivals and the scan come after
  // the row is stored, and their failures are only logged.
  TRY(o_.store->Update(c, d));
  if (o_.arrivals)
    if (Status s = o_.arrivals->Arrived(c, d.id, src.root, rel); !s)
      log_.Warn(ctx, "download: arrival end", logging::Err(s.error()));
  Publish(d);
  if (o_.scan)
    if (Status s = o_.scan(c, src); !s) log_.Warn(ctx, "download: scan after download", logging::Err(s.error()));
  return Ok();
}

// Replaces a name only when that turns an unrecognised one into a media name. If the check accepts
// .mkv but not .php, "get.php" gives way to "film.mkv", but "a.mkv" is not replaced by "b.mkv".
bool Service::BetterName(std::string_view current, std::string_view candidate) const {
  if (!o_.is_media) return false;
  if (o_.is_media(storage::SafeName(current))) return false;
  return o_.is_media(storage::SafeName(candidate));
}

}  // namespace quillmere::downloads
