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

namespace quillmere::app {

std::function<Result<bool>(const Context&, const id::ID&, const id::ID&)> DownloadPermission(
    std::shared_ptr<identity::Store> identities, std::shared_ptr<library::Service> library) {
  std::weak_ptr<library::Service> weak = library;
  return [identities, weak](const Context& ctx, const id::ID& account, const id::ID& lib) -> Result<bool> {
    Result<identity::Account> acc = identities->GetAccount(ctx, account);
    if (!acc) {
      if (identity::IsCode(acc.error(), "not_found")) return false;
      return Fail(acc.error());
    }
    if (acc->state == identity::kStateDisabled) return false;
    identity::Principal p{.account_id = account, .role = acc->role, .policy = TRY(identities->GetPolicy(ctx, account))};
    std::shared_ptr<library::Service> libs = weak.lock();
    if (!libs) return Fail(Error::New("downloads: the library service has stopped"));
    Result<std::optional<id::ID>> owner = libs->OwnerOf(ctx, lib);
    if (!owner && !library::IsCode(owner.error(), "not_found")) return Fail(owner.error());
    if (owner && owner->has_value())
      return **owner == account && p.policy.private_quota_bytes > 0 && (p.IsAdmin() || p.policy.downloads_allowed);
    Result<library::Library> l = libs->Get(ctx, p, lib);
    if (!l) {
      if (library::IsCode(l.error(), "not_found")) return false;
      return Fail(l.error());
    }
    return p.IsAdmin() || (p.policy.downloads_allowed && l->accepts_downloads);
  };
}

downloads::Work WorkView(const catalog::sqlstore::DownloadWork& w) {
  std::string item = id::Encode(catalog::kItemPrefix, w.id);
  downloads::Work out{.item_id = item, .kind = std::string(catalog::Name(w.kind)), .title = w.title, .gone = w.gone};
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
    if (!f) return std::optional<downloads::TaggedFile>();
    return std::optional<downloads::TaggedFile>(
        downloads::TaggedFile{.source = f->source_id, .rel_path = f->rel_path, .duration_ms = f->duration_ms});
  };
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
        TRY(requester(c, s.id, s.library_id, s.root, false, false));
        return Ok();
      },
      .is_media = [](std::string_view name) { return scanner::Indexable(name); },
      .http = std::move(in.http),
      .account_changed = std::move(in.account_changed)};
  if (in.catalog) {
    o.to_identify = DownloadToIdentify(in.catalog);
    o.work_of = DownloadWork(in.catalog);
    o.file_with_tags = DownloadFileWithTags(in.catalog);
  }
  if (in.identities) o.may_download = DownloadPermission(in.identities, in.library);
  if (!in.ffprobe_path.empty()) {
    std::shared_ptr<mediaanalysis::ffprobe::Prober> prober = mediaanalysis::ffprobe::New(ctx, in.ffprobe_path);
    if (!prober->Engine().empty()) o.probe = prober;
  }
  return downloads::Service::New(std::move(o));
}

}  // namespace quillmere::app
