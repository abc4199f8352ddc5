// Adding a download: the one place where a link or a magnet enters the queue. The checks
// run in a fixed order (the first failure ends it, nothing is written before the row), then
// the row is stored with its source sealed, its fetch job queued and the row announced.
#include "base/strings.h"
#include "base/url.h"
#include "downloads/downloads.h"
#include "downloads/internal.h"
#include "downloads/ytmusicwire/ytmusicwire.h"
#include "library/library.h"
#include "platform/secretbox/secretbox.h"
#include "storage/storage.h"

namespace quillmere::downloads {

namespace {

constexpr size_t kMaxSource = 8192;
constexpr size_t kMaxUnfinished = 100;

std::string FirstDN(const Url& u) {
  for (const auto& [k, v] : u.QueryParams())
    if (k == "dn") return std::string(strings::TrimSpace(v));
  return "";
}

}  // namespace

std::string NameOf(const Request& r) {
  Result<Url> u = ParseURL(strings::TrimSpace(r.source));
  if (!u) return "";
  if (r.kind == "magnet") return FirstDN(*u);
  return NameFromURL(u->path);
}

Result<id::ID> Service::Destination(const Context& ctx, const identity::Principal& p, bool private_space,
                                   const id::ID& library) {
  if (private_space) {
    PrivateSpace space = Private();
    if (!space.target) return Fail(kErrDestinationNotAllowed);
    return space.target(ctx, p);
  }
  library::Library lib = TRY(o_.libraries->Get(ctx, p, library));
  if (!p.IsAdmin() && !lib.accepts_downloads) return Fail(kErrDestinationNotAllowed);
  return lib.id;
}

Result<Download> Service::Add(const Context& ctx, const identity::Principal& p, const Request& r) {
  // 1-2. The module and the caller.
  if (!IsEnabled()) return Fail(kErrModuleDisabled);
  if (!p.IsAdmin() && !p.policy.downloads_allowed) return Fail(kErrForbidden);

  // 3. The destination, before the source: a caller learns first where he may not download.
  id::ID library = r.automatic ? TRY(LibraryOf(ctx, KindFor(NatureOf(NameOf(r))), p))
                               : TRY(Destination(ctx, p, r.private_space, r.library));

  // 4-5. The source.
  std::string source(strings::TrimSpace(r.source));
  if (source.size() > kMaxSource) return Fail(Invalid("source: too long"));
  std::string name;
  if (r.kind == "url") {
    Result<Url> u = ParseURL(source);
    if (!u || (u->scheme != "http" && u->scheme != "https") || u->Hostname().empty())
      return Fail(Invalid("source.url: an http(s) link is expected"));
    if (u->has_user) return Fail(Invalid("source.url: credentials in the link are refused"));
    name = NameFromURL(u->path);
  } else if (r.kind == "magnet") {
    Result<Url> u = ParseURL(source);
    if (!u || u->scheme != "magnet" || u->raw_query.find("xt=urn:btih:") == std::string::npos)
      return Fail(Invalid("source.uri: a magnet link (urn:btih) is expected"));
    name = FirstDN(*u);
    source = TRY(CleanMagnet(ctx, source));
  } else {
    return Fail(Invalid("source.kind: url or magnet"));
  }

  // 6. At most 100 unfinished downloads for anyone but a full administrator (failed and
  // paused ones count: they still hold a place in the queue).
  if (!p.IsAdmin()) {
    std::vector<Download> rows = TRY(o_.store->List(ctx, p.account_id));
    size_t unfinished = 0;
    for (const Download& d : rows)
      if (d.state != kCompleted) ++unfinished;
    if (unfinished >= kMaxUnfinished) return Fail(kErrTooManyDownloads);
  }

  // 7. What the routes can use. A debrid account that cannot be read counts as none.
  Result<Account> read = AccountOf(ctx);
  Account account = read ? std::move(*read) : Account{};
  bool linked = !account.token.empty();
  const bool client = Client().has_value();

  // 8. YouTube links go to the YouTube Music module alone.
  std::string route = r.route;
  if (r.kind == "url" && ytmusicwire::IsLink(source)) {
    if (!route.empty() && route != "direct")
      return Fail(Invalid("route: a YouTube link goes to the YouTube Music module"));
    if (!YTMusicProgram()) return Fail(kErrYTMusicUnavailable);
    route = "direct";
    name.clear();
  }

  // 9. The server's choice when the caller made none.
  if (route.empty()) {
    bool debrid = IsDebridOn() && linked;
    bool hoster = r.kind == "url" && debrid && account.route_hosters && HosterOf(ctx, source);
    auto [chosen, suggested] = Route(ctx, RouteQuestion{.kind = r.kind,
                                                        .source = source,
                                                        .debrid = debrid,
                                                        .route_torrents = account.route_torrents,
                                                        .route_hosters = account.route_hosters,
                                                        .client = client,
                                                        .hoster = hoster});
    route = std::move(chosen);
    if (!suggested.empty()) name = std::move(suggested);
  }

  // 10. The route must be one this download can take.
  if (route == "client") {
    if (r.kind != "magnet") return Fail(Invalid("route: a client takes magnet links"));
    if (!client) return Fail(kErrTorrentsUnavailable);
  } else if (route == "debrid") {
    if (!IsDebridOn() || !linked) return Fail(kErrDebridNotLinked);
    if (r.kind == "magnet" ? !account.route_torrents : !account.route_hosters) return Fail(kErrDebridRouteDisabled);
  } else if (route == "direct") {
    if (r.kind == "magnet" && !TorrentProgram()) return Fail(kErrTorrentsUnavailable);
  } else {
    return Fail(Invalid("route: direct, debrid or client"));
  }

  // 11. The row. The name is cut on a character boundary: the row and the placed file's
  // name must stay valid UTF-8.
  Time now = now_();
  Download d{.id = id::New(),
             .owner = p.account_id,
             .library = library,
             .name = std::string(strings::TruncateUTF8(strings::TrimSpace(name), kMaxName)),
             .source_kind = r.kind,
             .source = source,
             .route = route,
             .state = std::string(kQueued),
             .destination_auto = r.automatic,
             .created_at = now,
             .updated_at = now};

  // 12-15. Sealed, stored, queued, announced.
  if (!o_.box) return Fail(Error::New("downloads: no secret box to seal the source"));
  std::vector<uint8_t> sealed = TRY(o_.box->Seal(
      std::span(reinterpret_cast<const uint8_t*>(source.data()), source.size()),
      secretbox::AD("downloads", "source_sealed", d.id)));
  TRY(o_.store->Insert(ctx, d, sealed));
  TRY(Enqueue(ctx, d));
  Publish(d);
  return d;
}

}  // namespace quillmere::downloads
