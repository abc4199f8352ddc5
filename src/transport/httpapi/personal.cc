// The catalogue routes of the caller's own views: the personal list, the resume row and the
// watch history. They belong to the catalogue group (RegisterCatalog mounts them); each
// reads the request, makes its one service call for the signed-in account and writes the
// answer.
#include "catalog/service.h"
#include "transport/httpapi/httpapi.h"
#include "transport/httpapi/internal.h"

namespace quillmere::httpapi {

namespace {

// Answers the routes under /api/v1/me by handing the signed-in account to the catalogue service.
// Register mounts member functions through MountAuthed, and each handler gets the Principal that
// it forwards. Where a route takes a path id or a limit, the handler checks it first, then calls
// the service, then writes JSON or a bare 204. Handlers are const and keep nothing between
// requests; they share one service pointer and one AuthAPI, which writes the service's errors.
class PersonalAPI {
 public:
  PersonalAPI(const AuthAPI& auth, std::shared_ptr<catalog::Service> svc) : auth_(auth), svc_(std::move(svc)) {}

  // Being a static member, it can name the private handlers, so they need not be public to be
  // mounted.
  static void Register(http::ServeMux& mux, std::shared_ptr<const PersonalAPI> api) {
    using Method = void (PersonalAPI::*)(http::ResponseWriter&, http::Request&, const identity::Principal&) const;
    auto route = [&](std::string pattern, Method h) { MountAuthed(mux, api->auth_, api, std::move(pattern), h); };
    route("GET /api/v1/me/continue", &PersonalAPI::Continue);
    route("GET /api/v1/me/list", &PersonalAPI::MyList);
    route("PUT /api/v1/me/list/{itemId}", &PersonalAPI::ListAdd);
    route("DELETE /api/v1/me/list/{itemId}", &PersonalAPI::ListRemove);
    route("GET /api/v1/me/history", &PersonalAPI::History);
    route("DELETE /api/v1/me/history", &PersonalAPI::ClearHistory);
    route("DELETE /api/v1/me/history/{entryId}", &PersonalAPI::RemoveFromHistory);
  }

 private:
  // A bare list of resume entries, not a page.
  void Continue(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    // An empty result means that LimitOf has already answered through w, so the handler returns
    // without writing a second answer.
    std::optional<int64_t> limit = LimitOf(w, r);
    if (!limit) return;
    Result<std::vector<catalog::ResumeEntry>> entries = svc_->Continue(r.ctx, p, *limit);
    if (!entries) return auth_.WriteError(w, r, entries.error());
    WriteJSON(w, 200, catalog::ToJSON(*entries));
  }

  void MyList(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<int64_t> limit = LimitOf(w, r);
    if (!limit) return;
    // The cursor is not examined here; the service gets it as the query gave it.
    Result<catalog::Page> page = svc_->MyList(r.ctx, p, r.Query("cursor"), *limit);
    if (!page) return auth_.WriteError(w, r, page.error());
    WriteJSON(w, 200, catalog::ToJSON(*page));
  }

  void ListAdd(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    // The name must match the {itemId} placeholder of the pattern in Register, so rename both
    // together.
    std::optional<id::ID> item = PathID(w, r, "itemId", "itm");
    if (!item) return;
    if (Status st = svc_->AddToList(r.ctx, p, *item); !st) return auth_.WriteError(w, r, st.error());
    w.WriteHeader(204);
  }

  void ListRemove(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<id::ID> item = PathID(w, r, "itemId", "itm");
    if (!item) return;
    if (Status st = svc_->RemoveFromList(r.ctx, p, *item); !st) return auth_.WriteError(w, r, st.error());
    w.WriteHeader(204);
  }

  void History(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<int64_t> limit = LimitOf(w, r);
    if (!limit) return;
    Result<catalog::HistoryPage> page = svc_->History(r.ctx, p, r.Query("cursor"), *limit);
    if (!page) return auth_.WriteError(w, r, page.error());
    WriteJSON(w, 200, catalog::ToJSON(*page));
  }

  void ClearHistory(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    // What gets cleared follows from the principal alone, as this route takes no id.
    if (Status st = svc_->ClearHistory(r.ctx, p); !st) return auth_.WriteError(w, r, st.error());
    w.WriteHeader(204);
  }

  void RemoveFromHistory(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    // A history entry has its own kind of id, "hst": a title's "itm" id does not name an entry.
    std::optional<id::ID> entry = PathID(w, r, "entryId", "hst");
    if (!entry) return;
    if (Status st = svc_->RemoveFromHistory(r.ctx, p, *entry); !st) return auth_.WriteError(w, r, st.error());
    w.WriteHeader(204);
  }

  // Held by reference, so the AuthAPI given at registration must outlive the mounted routes.
  const AuthAPI& auth_;
  std::shared_ptr<catalog::Service> svc_;
};

}  // namespace

void RegisterPersonal(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<catalog::Service> svc) {
  // One const instance serves all seven routes, so handlers running at the same time cannot change
  // its members.
  PersonalAPI::Register(mux, std::make_shared<const PersonalAPI>(auth, std::move(svc)));
}

}  // namespace quillmere::httpapi
