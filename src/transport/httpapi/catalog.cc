// The catalogue routes: the apps' pages of works and of children. Every route needs a
// signed-in caller; the catalogue service answers only with what that caller may see, and
// these handlers read the request, make the one call and write the view.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/http/fileserve.h"
#include "base/strings.h"
#include "catalog/artwork.h"
#include "catalog/detail.h"
#include "catalog/service.h"
#include "transport/httpapi/httpapi.h"
#include "transport/httpapi/internal.h"

namespace quillmere::httpapi {

std::optional<int64_t> ParseQueryInt(std::string_view s) {
  // from_chars takes a minus but no plus, so one leading plus is dropped: "+5" gives 5. The test
  // of the second character keeps "+-5" from turning into -5, and a lone "+" is left in place and
  // refused.
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // Refuses empty text, a number outside 64 bits and trailing characters. For "12a" the parse
  // itself succeeds with 12, and only the comparison of end with the end of the text turns it
  // down.
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

// Returns 0 when no limit was asked for, which an explicit "limit=0" cannot produce since it is
// refused. An empty result means that the problem is already written and the caller must just
// return.
std::optional<int64_t> LimitOf(http::ResponseWriter& w, const http::Request& r) {
  std::string text = r.Query("limit");
  if (text.empty()) return 0;
  std::optional<int64_t> n = ParseQueryInt(text);
  if (!n || *n < 1 || *n > 200) {
    WriteProblem(w, r, BadRequest("limit must be between 1 and 200"));
    return std::nullopt;
  }
  return n;
}

// Reads the filters shared by the list, the facets and the collections. It stops at the first bad
// value, writes one problem for it and returns nothing. Kind, genre and quality are passed on as
// given, and sort, cursor and limit are left to the caller.
std::optional<catalog::Query> ListFilters(http::ResponseWriter& w, const http::Request& r) {
  // Writes the problem and yields the empty result in one step, so that each check below can
  // refuse with a single return.
  auto refuse = [&](std::string_view detail) {
    WriteProblem(w, r, BadRequest(detail));
    return std::nullopt;
  };
  catalog::Query q;
  q.kind = r.Query("kind");
  q.genre = r.Query("genre");
  q.quality = r.Query("quality");
  // Both bounds go through the same check, and an absent one keeps the default of the query. They
  // are not compared with each other, so a minimum above the maximum passes through here.
  for (auto [name, dest] : {std::pair{"year_min", &q.year_min}, std::pair{"year_max", &q.year_max}}) {
    std::string text = r.Query(name);
    if (text.empty()) continue;
    std::optional<int64_t> year = ParseQueryInt(text);
    if (!year || *year < 1 || *year > 9999) return refuse(std::string(name) + " must be a year");
    *dest = *year;
  }
  if (std::string libs = r.Query("library_id"); !libs.empty()) {
    std::vector<std::string_view> parts = strings::Split(libs, ",");
    // The count is tested before any id is decoded: 20 ids pass and 21 are refused, whether or not
    // they are well formed.
    if (parts.size() > 20) return refuse("library_id: 20 at most");
    for (std::string_view part : parts) {
      Result<id::ID> lib = id::Decode("lib", part);
      if (!lib) return refuse("malformed library_id");
      q.libraries.push_back(*lib);
    }
  }
  if (std::string origin = r.Query("origin"); !origin.empty()) {
    // The id is decoded only to check its form; the query keeps the text as it was sent, so that
    // the two words and a link id travel in the same field.
    if (origin != "mine" && origin != "shared" && !id::Decode("lnk", origin))
      return refuse("origin: mine, shared or a link id");
    q.origin = origin;
  }
  if (std::string person = r.Query("person_id"); !person.empty()) {
    Result<id::ID> v = id::Decode("per", person);
    if (!v) return refuse("malformed person_id");
    q.person = *v;
  }
  if (std::string saga = r.Query("collection_id"); !saga.empty()) {
    Result<id::ID> v = id::Decode("col", saga);
    if (!v) return refuse("malformed collection_id");
    q.saga = *v;
  }
  return q;
}

void ServeImage(const AuthAPI& auth, http::ResponseWriter& w, const http::Request& r, const std::string& path,
                std::string_view content_type) {
  // The file is opened before any header is set, so a missing file can still be answered as an
  // error. O_CLOEXEC keeps the descriptor from passing to a program the process may start.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return auth.WriteError(w, r, Error::PathErrno("open", path, errno));
  // Closes the descriptor on each way out below, the failed fstat included. It must stay open
  // until ServeContent has returned.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  // Size and time are taken from the open descriptor and not from the path, so they belong to the
  // file being sent even if another one takes over the path meanwhile.
  if (::fstat(fd, &st) != 0) return auth.WriteError(w, r, Error::PathErrno("stat", path, errno));
  http::Header& h = w.Headers();
  h.Set("Content-Type", content_type);
  // 604800 seconds are 7 days. With "immutable" a browser need not ask again within that time, so
  // an image that changes under the same address may be seen late.
  h.Set("Cache-Control", "private, max-age=604800, immutable");
  h.Set("Content-Security-Policy", "default-src 'none'");
  // Seconds and nanoseconds are added before the conversion, so the fraction is kept: 10 s and
  // 500000000 ns make 10.5 s.
  Time modtime{std::chrono::duration_cast<Duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                    std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
  http::ServeContent(w, r, "", modtime, fd, st.st_size);
}

std::optional<int> WidthOf(http::ResponseWriter& w, const http::Request& r) {
  // An absent width is handed on as empty text, and ParseWidth alone decides which values are
  // accepted. The message below repeats its list and must be kept in step with it.
  std::optional<int> width = catalog::ParseWidth(r.Query("w"));
  if (!width) WriteProblem(w, r, BadRequest("w: 360, 720, 1440 or 2880"));
  return width;
}

namespace {

class CatalogAPI {
 public:
  CatalogAPI(const AuthAPI& auth, std::shared_ptr<catalog::Service> svc,
             std::shared_ptr<const catalog::ArtworkCache> cache)
      : auth_(auth), svc_(std::move(svc)), cache_(std::move(cache)) {}

  // Each route holds the group, so it lives as long as the routes.
  static void Register(http::ServeMux& mux, std::shared_ptr<const CatalogAPI> api) {
    using Method = void (CatalogAPI::*)(http::ResponseWriter&, http::Request&, const identity::Principal&) const;
    // MountAuthed is given the shared pointer as well as the method, so each handler runs on the
    // one const object and gets the caller's principal.
    auto route = [&](std::string pattern, Method h) { MountAuthed(mux, api->auth_, api, std::move(pattern), h); };
    route("GET /api/v1/items", &CatalogAPI::List);
    route("GET /api/v1/items/{itemId}", &CatalogAPI::Detail);
    route("GET /api/v1/items/{itemId}/children", &CatalogAPI::Children);
    route("GET /api/v1/items/{itemId}/trailers/{trailerId}/file", &CatalogAPI::TrailerFile);
    route("GET /api/v1/items/{itemId}/previews/{versionId}/{sheet}", &CatalogAPI::PreviewSheet);
    // This path also fits the pattern with {itemId} registered above, so it relies on the mux
    // preferring a literal segment to a wildcard. Otherwise "facets" would be read as an item id.
    route("GET /api/v1/items/facets", &CatalogAPI::Facets);
    route("GET /api/v1/search", &CatalogAPI::Search);
    route("GET /api/v1/people/{personId}", &CatalogAPI::Person);
    route("GET /api/v1/people/{personId}/photo", &CatalogAPI::PersonPhoto);
    route("GET /api/v1/collections", &CatalogAPI::Collections);
    route("GET /api/v1/collections/{collectionId}", &CatalogAPI::Collection);
    route("GET /api/v1/collections/{collectionId}/artwork/{kind}", &CatalogAPI::CollectionArtwork);
    route("GET /api/v1/collections/{collectionId}/parts/{partId}/poster", &CatalogAPI::PartPoster);
    route("GET /api/v1/artwork/{artworkId}", &CatalogAPI::Artwork);
    route("GET /api/v1/admin/metadata/image", &CatalogAPI::ProviderImage);
  }

 private:
  void List(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    // Each helper writes its own problem, so the handler has to return at the first empty result.
    // With a bad filter and a bad limit only the filter is reported, and never two answers.
    std::optional<catalog::Query> q = ListFilters(w, r);
    if (!q) return;
    q->sort = r.Query("sort");
    q->cursor = r.Query("cursor");
    std::optional<int64_t> limit = LimitOf(w, r);
    if (!limit) return;
    q->limit = *limit;
    // The principal goes along with the query because the service, not this handler, limits the
    // page to what the caller may see.
    Result<catalog::Page> page = svc_->List(r.ctx, p, std::move(*q));
    if (!page) return auth_.WriteError(w, r, page.error());
    WriteJSON(w, 200, catalog::ToJSON(*page));
  }

  void Children(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<id::ID> item = PathID(w, r, "itemId", "itm");
    if (!item) return;
    Result<catalog::Page> page = svc_->Children(r.ctx, p, *item);
    if (!page) return auth_.WriteError(w, r, page.error());
    WriteJSON(w, 200, catalog::ToJSON(*page));
  }

  void Detail(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<id::ID> item = PathID(w, r, "itemId", catalog::kItemPrefix);
    if (!item) return;
    Result<catalog::Detail> d = svc_->Get(r.ctx, p, *item);
    if (!d) return auth_.WriteError(w, r, d.error());
    WriteJSON(w, 200, catalog::ToJSON(*d));
  }

  // A local trailer's file: its own ETag, never stored by the client.
  void TrailerFile(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<id::ID> item = PathID(w, r, "itemId", catalog::kItemPrefix);
    if (!item) return;
    std::optional<id::ID> trailer = PathID(w, r, "trailerId", catalog::kTrailerPrefix);
    if (!trailer) return;
    // The item and the trailer are passed together, which leaves the service to judge whether they
    // belong to each other. Only the form of the two ids has been checked here.
    Result<catalog::TrailerFile> f = svc_->OpenTrailer(r.ctx, p, *item, *trailer);
    if (!f) return auth_.WriteError(w, r, f.error());
    http::Header& h = w.Headers();
    h.Set("Content-Type", f->content_type);
    h.Set("ETag", f->etag);
    h.Set("Cache-Control", "private, no-store");
    h.Set("Content-Security-Policy", "default-src 'none'");
    h.Set("X-Content-Type-Options", "nosniff");
    // The result f owns the open file and must live until this call returns, since only the bare
    // descriptor is passed on.
    http::ServeContent(w, r, "", f->mod_time, f->file.Fd(), f->size);
  }

  // One seek-preview sheet; any integer passes here, the service knows which were made.
  void PreviewSheet(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<id::ID> item = PathID(w, r, "itemId", catalog::kItemPrefix);
    if (!item) return;
    std::optional<id::ID> version = PathID(w, r, "versionId", "ver");
    if (!version) return;
    const std::string sheet = r.PathValue("sheet");
    int64_t n = 0;
    // Unlike ParseQueryInt this takes no leading plus, so "+3" is refused, as are "3x" and an
    // empty segment. "0" and "-1" do parse and go on to the service.
    auto [end, ec] = std::from_chars(sheet.data(), sheet.data() + sheet.size(), n);
    if (sheet.empty() || ec != std::errc() || end != sheet.data() + sheet.size()) {
      return WriteProblem(w, r, BadRequest("sheet: a number from 1"));
    }
    Image(w, r, svc_->PreviewSheet(r.ctx, p, *item, *version, n));
  }

  void Facets(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<catalog::Query> q = ListFilters(w, r);
    if (!q) return;
    Result<catalog::Facets> f = svc_->Facets(r.ctx, p, std::move(*q));
    if (!f) return auth_.WriteError(w, r, f.error());
    WriteJSON(w, 200, catalog::ToJSON(*f));
  }

  void Search(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    // The same limit rule as the list, but none of its filters: the search text and the cursor go
    // to the service unchecked.
    std::optional<int64_t> limit = LimitOf(w, r);
    if (!limit) return;
    Result<catalog::Page> page = svc_->Search(r.ctx, p, r.Query("q"), r.Query("cursor"), *limit);
    if (!page) return auth_.WriteError(w, r, page.error());
    WriteJSON(w, 200, catalog::ToJSON(*page));
  }

  void Person(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<id::ID> person = PathID(w, r, "personId", catalog::kPersonPrefix);
    if (!person) return;
    Result<catalog::PersonView> v = svc_->GetPerson(r.ctx, p, *person);
    if (!v) return auth_.WriteError(w, r, v.error());
    WriteJSON(w, 200, catalog::ToJSON(*v));
  }

  void PersonPhoto(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<id::ID> person = PathID(w, r, "personId", catalog::kPersonPrefix);
    if (!person) return;
    std::optional<int> width = WidthOf(w, r);
    if (!width) return;
    // The cache is lent as a plain pointer that may be null; this object keeps it alive for the
    // length of the call. The same holds for the other image handlers that pass it.
    Image(w, r, svc_->PersonPhoto(r.ctx, p, cache_.get(), *person, *width));
  }

  // Only the libraries asked narrow the sagas; every other filter is still checked.
  void Collections(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<catalog::Query> q = ListFilters(w, r);
    if (!q) return;
    Result<std::vector<catalog::CollectionView>> list = svc_->Collections(r.ctx, p, std::move(*q));
    if (!list) return auth_.WriteError(w, r, list.error());
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const catalog::CollectionView& c : *list) items.push_back(catalog::ToJSON(c));
    WriteJSON(w, 200, nlohmann::ordered_json{{"items", std::move(items)}});
  }

  void Collection(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<id::ID> saga = PathID(w, r, "collectionId", catalog::kCollectionPrefix);
    if (!saga) return;
    Result<catalog::CollectionView> v = svc_->GetCollection(r.ctx, p, *saga);
    if (!v) return auth_.WriteError(w, r, v.error());
    WriteJSON(w, 200, catalog::ToJSON(*v));
  }

  void CollectionArtwork(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<id::ID> saga = PathID(w, r, "collectionId", catalog::kCollectionPrefix);
    if (!saga) return;
    std::optional<int> width = WidthOf(w, r);
    if (!width) return;
    // The kind is the raw path segment, with no check at this level, so an unknown one is for the
    // service to turn down.
    Image(w, r, svc_->CollectionArtwork(r.ctx, p, cache_.get(), *saga, r.PathValue("kind"), *width));
  }

  void PartPoster(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<id::ID> saga = PathID(w, r, "collectionId", catalog::kCollectionPrefix);
    if (!saga) return;
    std::optional<int> width = WidthOf(w, r);
    if (!width) return;
    // The part id is passed as plain text, whereas the collection id is decoded first, so a
    // malformed part id does not get the problem answer of PathID.
    Image(w, r, svc_->SagaPartPoster(r.ctx, p, cache_.get(), *saga, r.PathValue("partId"), *width));
  }

  // The common end of the image handlers. It takes the service's result whole, so that errors and
  // files are treated alike for all of them, and the path it serves comes from the service and not
  // from the request.
  void Image(http::ResponseWriter& w, http::Request& r, const Result<catalog::Image>& img) const {
    if (!img) return auth_.WriteError(w, r, img.error());
    ServeImage(auth_, w, r, img->path, img->content_type);
  }

  void Artwork(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<id::ID> art = PathID(w, r, "artworkId", catalog::kArtworkPrefix);
    if (!art) return;
    std::optional<int> width = WidthOf(w, r);
    if (!width) return;
    Image(w, r, svc_->ArtworkAt(r.ctx, p, cache_.get(), *art, *width));
  }

  // The query values as given (their first values); the width is checked before the rights.
  void ProviderImage(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<int> width = WidthOf(w, r);
    if (!width) return;
    Image(w, r, svc_->ProviderImage(r.ctx, p, cache_.get(), r.Query("provider"), r.Query("path"), r.Query("kind"),
                                    *width));
  }

  // Held by reference, unlike the two members below, so the AuthAPI object must outlive the
  // routes.
  const AuthAPI& auth_;
  std::shared_ptr<catalog::Service> svc_;
  std::shared_ptr<const catalog::ArtworkCache> cache_;  // may be absent: images are not found
};

}  // namespace

void RegisterCatalog(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<catalog::Service> svc,
                     std::shared_ptr<const catalog::ArtworkCache> cache) {
  // The service is copied here and in the next call and moved only in the last one. A further
  // group has to be added before that move, or it would receive an empty pointer.
  CatalogAPI::Register(mux, std::make_shared<const CatalogAPI>(auth, svc, std::move(cache)));
  RegisterPersonal(mux, auth, svc);
  RegisterCuration(mux, auth, std::move(svc));
}

}  // namespace quillmere::httpapi
