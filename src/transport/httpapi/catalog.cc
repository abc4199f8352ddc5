// The catalogue routes: the apps' pages of works and of children. Every route needs a
// signed-in caller; the catalogue service answers only with what that caller may see, and
// these handlers read the request, make the one call and write the view.
#include <charconv>

#include "base/strings.h"
#include "catalog/service.h"
#include "transport/httpapi/httpapi.h"
#include "transport/httpapi/internal.h"

namespace quillmere::httpapi {

std::optional<int64_t> ParseQueryInt(std::string_view s) {
  if (s.size() > 1 && s[0] == '+' && s[1] != '-') s.remove_prefix(1);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return n;
}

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

std::optional<catalog::Query> ListFilters(http::ResponseWriter& w, const http::Request& r) {
  auto refuse = [&](std::string_view detail) {
    WriteProblem(w, r, BadRequest(detail));
    return std::nullopt;
  };
  catalog::Query q;
  q.kind = r.Query("kind");
  q.genre = r.Query("genre");
  q.quality = r.Query("quality");
  for (auto [name, dest] : {std::pair{"year_min", &q.year_min}, std::pair{"year_max", &q.year_max}}) {
    std::string text = r.Query(name);
    if (text.empty()) continue;
    std::optional<int64_t> year = ParseQueryInt(text);
    if (!year || *year < 1 || *year > 9999) return refuse(std::string(name) + " must be a year");
    *dest = *year;
  }
  if (std::string libs = r.Query("library_id"); !libs.empty()) {
    std::vector<std::string_view> parts = strings::Split(libs, ",");
    if (parts.size() > 20) return refuse("library_id: 20 at most");
    for (std::string_view part : parts) {
      Result<id::ID> lib = id::Decode("lib", part);
      if (!lib) return refuse("malformed library_id");
      q.libraries.push_back(*lib);
    }
  }
  if (std::string origin = r.Query("origin"); !origin.empty()) {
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

namespace {

class CatalogAPI {
 public:
  CatalogAPI(const AuthAPI& auth, std::shared_ptr<catalog::Service> svc) : auth_(auth), svc_(std::move(svc)) {}

  // Each route holds the group, so it lives as long as the routes.
  static void Register(http::ServeMux& mux, std::shared_ptr<const CatalogAPI> api) {
    using Method = void (CatalogAPI::*)(http::ResponseWriter&, http::Request&, const identity::Principal&) const;
    auto route = [&](std::string pattern, Method h) { MountAuthed(mux, api->auth_, api, std::move(pattern), h); };
    route("GET /api/v1/items", &CatalogAPI::List);
    route("GET /api/v1/items/{itemId}/children", &CatalogAPI::Children);
  }

 private:
  void List(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<catalog::Query> q = ListFilters(w, r);
    if (!q) return;
    q->sort = r.Query("sort");
    q->cursor = r.Query("cursor");
    std::optional<int64_t> limit = LimitOf(w, r);
    if (!limit) return;
    q->limit = *limit;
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

  const AuthAPI& auth_;
  std::shared_ptr<catalog::Service> svc_;
};

}  // namespace

void RegisterCatalog(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<catalog::Service> svc) {
  CatalogAPI::Register(mux, std::make_shared<const CatalogAPI>(auth, svc));
  RegisterPersonal(mux, auth, std::move(svc));
}

}  // namespace quillmere::httpapi
