// The catalogue routes of administrators: the review list, matching and dismissing by hand,
// the provider search, the choice of artwork, corrections and the deletion of a film. They
// belong to the catalogue group (RegisterCatalog mounts them); the service checks the caller
// is an administrator, after the path identifier, the body and the query are read.
#include "catalog/detail.h"
#include "catalog/service.h"
#include "transport/httpapi/httpapi.h"
#include "transport/httpapi/internal.h"

namespace quillmere::httpapi {

namespace {

struct MatchBody {
  std::string provider;
  std::string external_id;
};
QM_JSON_BODY(MatchBody, provider, external_id)

struct ArtworkBody {
  std::string path;
};
QM_JSON_BODY(ArtworkBody, path)

template <class T>
nlohmann::ordered_json Items(const std::vector<T>& list) {
  // Created as an array so that an empty list is sent as {"items":[]} and not as null. The element
  // type selects the ToJSON overload.
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const T& x : list) items.push_back(catalog::ToJSON(x));
  return {{"items", std::move(items)}};
}

// Each handler reads its input, calls the service and turns the outcome into an answer. The
// methods are const and keep nothing between requests, so one object serves them all, and what
// must be remembered belongs to the service.
class CurationAPI {
 public:
  CurationAPI(const AuthAPI& auth, std::shared_ptr<catalog::Service> svc) : auth_(auth), svc_(std::move(svc)) {}

  // Static because the routes are mounted with the shared pointer itself, which a member function
  // would not have at hand.
  static void Register(http::ServeMux& mux, std::shared_ptr<const CurationAPI> api) {
    using Method = void (CurationAPI::*)(http::ResponseWriter&, http::Request&, const identity::Principal&) const;
    // Method fixes the one signature a route may have, so a handler that is not const or takes
    // other parameters does not compile here.
    auto route = [&](std::string pattern, Method h) { MountAuthed(mux, api->auth_, api, std::move(pattern), h); };
    route("GET /api/v1/admin/catalog/review", &CurationAPI::Review);
    route("DELETE /api/v1/admin/catalog/review/{itemId}", &CurationAPI::Dismiss);
    route("POST /api/v1/admin/items/{itemId}/match", &CurationAPI::Match);
    route("GET /api/v1/admin/metadata/search", &CurationAPI::ProviderSearch);
    route("GET /api/v1/admin/items/{itemId}/images", &CurationAPI::ItemImages);
    // The names in braces are looked up as text by the handlers, "itemId" through PathID and
    // "kind" through PathValue; renaming one here means renaming it there.
    route("PUT /api/v1/admin/items/{itemId}/artwork/{kind}", &CurationAPI::ChooseArtwork);
    route("DELETE /api/v1/admin/items/{itemId}/artwork/{kind}", &CurationAPI::ResetArtwork);
    route("PATCH /api/v1/admin/items/{itemId}", &CurationAPI::Correct);
    route("DELETE /api/v1/admin/items/{itemId}", &CurationAPI::Delete);
  }

 private:
  void Review(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    Result<std::vector<catalog::ReviewEntry>> list = svc_->Review(r.ctx, p);
    if (!list) return auth_.WriteError(w, r, list.error());
    WriteJSON(w, 200, Items(*list));
  }

  void Dismiss(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    // PathID is given the writer, so on an empty result the handler returns without writing
    // anything more. The other item routes rely on the same convention.
    std::optional<id::ID> item = PathID(w, r, "itemId", catalog::kItemPrefix);
    if (!item) return;
    Answer(w, r, svc_->Dismiss(r.ctx, p, *item));
  }

  void Match(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<id::ID> item = PathID(w, r, "itemId", catalog::kItemPrefix);
    if (!item) return;
    MatchBody body;
    if (!DecodeJSON(w, r, body)) return;
    // Checked before the service is called: an id of 1 to 32 bytes passes, an empty one or one of
    // 33 bytes is refused.
    if (body.provider != "tmdb" || body.external_id.empty() || body.external_id.size() > 32)
      return WriteProblem(w, r, BadRequest("provider must be tmdb and external_id a TMDB id"));
    Answer(w, r, svc_->Choose(r.ctx, p, *item, body.provider, body.external_id));
  }

  void ProviderSearch(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    // Zero tells the service that no year was given. A caller cannot send it as a year, because
    // "0" falls below the range and is refused.
    int64_t year = 0;
    if (std::string text = r.Query("year"); !text.empty()) {
      std::optional<int64_t> y = ParseQueryInt(text);
      // Both bounds are included: 1880 and 2200 pass, 1879 does not, and text that is no number is
      // refused with the same message.
      if (!y || *y < 1880 || *y > 2200) return WriteProblem(w, r, BadRequest("year: 1880 to 2200"));
      year = *y;
    }
    // The kind and the search text go on as they came; only the year is judged here.
    Result<std::vector<catalog::ProviderMatch>> list = svc_->SearchProvider(r.ctx, p, r.Query("kind"), r.Query("q"), year);
    if (!list) return auth_.WriteError(w, r, list.error());
    WriteJSON(w, 200, Items(*list));
  }

  void ItemImages(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<id::ID> item = PathID(w, r, "itemId", catalog::kItemPrefix);
    if (!item) return;
    Result<std::vector<catalog::ImageChoice>> list = svc_->ItemImages(r.ctx, p, *item);
    if (!list) return auth_.WriteError(w, r, list.error());
    WriteJSON(w, 200, Items(*list));
  }

  void ChooseArtwork(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<id::ID> item = PathID(w, r, "itemId", catalog::kItemPrefix);
    if (!item) return;
    ArtworkBody body;
    if (!DecodeJSON(w, r, body)) return;
    // The kind from the path and the path from the body are passed on unexamined, so any refusal
    // of them comes back as the service's error through Answer.
    Answer(w, r, svc_->ChooseArtwork(r.ctx, p, *item, r.PathValue("kind"), body.path));
  }

  void ResetArtwork(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<id::ID> item = PathID(w, r, "itemId", catalog::kItemPrefix);
    if (!item) return;
    // Takes no body: the item and the kind say everything needed to undo a choice.
    Answer(w, r, svc_->ResetArtwork(r.ctx, p, *item, r.PathValue("kind")));
  }

  // The body is any JSON object (null counts as an empty one); its members are checked by
  // the service, whose messages name them.
  void Correct(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<id::ID> item = PathID(w, r, "itemId", catalog::kItemPrefix);
    if (!item) return;
    nlohmann::json body;
    if (!DecodeJSON(w, r, body)) return;
    // Decoding into a generic value accepts any valid JSON, so the shape is tested here. A body of
    // [1] is refused with "cannot unmarshal array into an object"; null goes on to the service.
    if (!body.is_object() && !body.is_null()) {
      return WriteProblem(
          w, r, BadRequest(std::string("invalid JSON body: json: cannot unmarshal ") + body.type_name() + " into an object"));
    }
    Answer(w, r, svc_->Correct(r.ctx, p, *item, body));
  }

  void Delete(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<id::ID> item = PathID(w, r, "itemId", catalog::kItemPrefix);
    if (!item) return;
    // The confirmation header is handed over as it is; the service decides what it must contain.
    Status st = svc_->Delete(r.ctx, p, *item, r.header.Get("X-Confirm-Delete"));
    if (!st) return auth_.WriteError(w, r, st.error());
    // After a deletion there is no item left to describe, so this answers 204 where the other
    // changes go through Answer.
    w.WriteHeader(204);
  }

  // The common ending of the handlers that change an item and keep it: the service returns the
  // item's detail, which is sent back so that the caller need not fetch it again.
  void Answer(http::ResponseWriter& w, http::Request& r, const Result<catalog::Detail>& d) const {
    if (!d) return auth_.WriteError(w, r, d.error());
    WriteJSON(w, 200, catalog::ToJSON(*d));
  }

  // Held by reference, so the AuthAPI must outlive the mounted routes; the service is shared and
  // stays alive with this object.
  const AuthAPI& auth_;
  std::shared_ptr<catalog::Service> svc_;
};

}  // namespace

// One instance is made for all the routes, and the caller's share of the service moves into it.
void RegisterCuration(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<catalog::Service> svc) {
  CurationAPI::Register(mux, std::make_shared<const CurationAPI>(auth, std::move(svc)));
}

}  // namespace quillmere::httpapi
