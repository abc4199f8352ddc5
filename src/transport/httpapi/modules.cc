// The module routes: which modules are on (every signed-in app), and the administrator's
// list, view, switch, settings and erasure of every module; then the metadata sources, the
// core modules that those routes hide, with the same control.
#include <re2/re2.h>

#include "identity/service.h"
#include "modules/service.h"
#include "transport/httpapi/httpapi.h"
#include "transport/httpapi/internal.h"

namespace quillmere::httpapi {

namespace {

// The change of a module: its switch and settings (a null setting removes the stored value).
struct ChangeBody {
  // Left unset when the body does not name it, which is how Update learns that the switch was not
  // part of the change.
  std::optional<bool> enabled;
  std::optional<std::map<std::string, nlohmann::json>> settings;
};
QM_JSON_BODY(ChangeBody, enabled, settings)

void NotFound(http::ResponseWriter& w, const http::Request& r) {
  // One answer for a malformed id, a core module and an unknown source, so the client cannot tell
  // from it which case applied.
  WriteProblem(w, r, apierror::New(404, "not_found", "Resource not found"));
}

// Erases the module's data once the purge is allowed, after the audit row (action, with the
// id under key) is written.
void Purge(const AuthAPI& auth, modules::Service& svc, http::ResponseWriter& w, http::Request& r,
           const identity::Principal& p, const std::string& id, std::string_view action, std::string_view key) {
  // The service runs this during the purge, and a failed Status tells it that the row could not be
  // written. The lambda refers to the caller's arguments, so it must not be kept beyond the call.
  auto audit = [&](const Context& c) -> Status {
    return auth.Identity()->RecordAdminAction(c, p, action, "module", nlohmann::json{{std::string(key), id}});
  };
  // The confirmation header is handed over as it came; judging it is left to the service, whose
  // refusal comes back as an error.
  Status st = svc.Purge(r.ctx, id, r.header.Get("X-Confirm-Purge"), p.account_id, audit);
  if (!st) return auth.WriteError(w, r, st.error());
  w.WriteHeader(204);
}

}  // namespace

// Applies the PATCH body to one module for both the module and the metadata source routes. An
// empty result means that the error has already been answered, so the caller must write nothing
// more; on success the caller writes the answer, since the two routes return different shapes.
std::optional<modules::View> Change(const AuthAPI& auth, modules::Service& svc, http::ResponseWriter& w,
                                    http::Request& r, const identity::Principal& p, std::string_view id) {
  ChangeBody b;
  if (!DecodeJSON(w, r, b)) return std::nullopt;
  std::map<std::string, std::string> settings;
  // Each value travels as JSON text: 5 becomes 5, the string a becomes "a" with its quotes, and
  // null becomes the four letters null. Absent settings and an empty object both give an empty
  // map.
  if (b.settings)
    for (const auto& [key, value] : *b.settings) settings[key] = value.dump();
  Result<modules::View> v = svc.Update(r.ctx, id, b.enabled, settings, p.account_id);
  if (!v) {
    auth.WriteError(w, r, v.error());
    return std::nullopt;
  }
  // Moves the view out of the result, which is not used again.
  return std::move(*v);
}

// Reads the module id from the path for the routes of ordinary modules. An empty result means that
// the 404 has been written and the handler must simply return.
std::optional<std::string> ModuleID(http::ResponseWriter& w, const http::Request& r, const modules::Service& svc) {
  // 2 to 64 characters, the first a lowercase letter: "ab" passes, "a" is too short and "9a"
  // starts wrongly.
  static const RE2 kPattern("^[a-z][a-z0-9_.]{1,63}$");
  std::string id = r.PathValue("moduleId");
  // The pattern is tested first, so IsCore is asked only about well-formed ids. Core modules get
  // the same 404 as malformed ids, which keeps them out of every route that uses this function.
  if (!RE2::FullMatch(id, kPattern) || svc.IsCore(id)) {
    NotFound(w, r);
    return std::nullopt;
  }
  return id;
}

void RegisterModules(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<modules::Service> svc) {
  // The handlers copy this pointer, not the object: auth must live as long as the mux.
  const AuthAPI* a = &auth;
  mux.Handle("GET /api/v1/modules",
             auth.Authed([a, svc](http::ResponseWriter& w, http::Request& r, const identity::Principal&) {
               // Open to any signed-in caller, as AdminOnly is missing here; hence the answer
               // holds ids alone, without settings or state.
               Result<std::vector<std::string>> ids = svc->Active(r.ctx);
               if (!ids) return a->WriteError(w, r, ids.error());
               WriteJSON(w, 200, nlohmann::ordered_json(*ids));
             }));
  mux.Handle("GET /api/v1/admin/modules",
             auth.Authed(auth.AdminOnly([a, svc](http::ResponseWriter& w, http::Request& r, const identity::Principal&) {
               Result<std::vector<modules::View>> views = svc->List(r.ctx);
               if (!views) return a->WriteError(w, r, views.error());
               // Created as an array explicitly: a default JSON value is null, and with no modules
               // the client would get null instead of [].
               nlohmann::ordered_json list = nlohmann::ordered_json::array();
               for (const modules::View& v : *views) list.push_back(v.ToJSON());
               WriteJSON(w, 200, list);
             })));
  mux.Handle("GET /api/v1/admin/modules/{moduleId}",
             auth.Authed(auth.AdminOnly([a, svc](http::ResponseWriter& w, http::Request& r, const identity::Principal&) {
               std::optional<std::string> id = ModuleID(w, r, *svc);
               if (!id) return;
               Result<modules::View> v = svc->Get(r.ctx, *id);
               if (!v) return a->WriteError(w, r, v.error());
               WriteJSON(w, 200, v->ToJSON());
             })));
  mux.Handle("PATCH /api/v1/admin/modules/{moduleId}",
             auth.Authed(auth.AdminOnly([a, svc](http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
               std::optional<std::string> id = ModuleID(w, r, *svc);
               if (!id) return;
               // Change has already answered when it returns nothing, so there is no else branch.
               if (std::optional<modules::View> v = Change(*a, *svc, w, r, p, *id)) WriteJSON(w, 200, v->ToJSON());
             })));
  mux.Handle("POST /api/v1/admin/modules/{moduleId}/purge",
             auth.Authed(auth.AdminOnly([a, svc](http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
               std::optional<std::string> id = ModuleID(w, r, *svc);
               if (!id) return;
               // The last argument is the key of the audit details, which become {"module": id}.
               Purge(*a, *svc, w, r, p, *id, "module.purged", "module");
             })));
}

// Opens the core modules named in ids to administrators under paths of their own, reusing Change
// and Purge from above.
void RegisterMetadataSources(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<modules::Service> svc,
                             std::vector<std::string> ids) {
  const AuthAPI* a = &auth;
  // Shared and const: the handlers read the one list, which does not change after the
  // registration.
  auto sources = std::make_shared<const std::vector<std::string>>(std::move(ids));
  // The source of the path: one of the configured ids that is a core module.
  auto source = [svc, sources](http::ResponseWriter& w, const http::Request& r) -> std::optional<std::string> {
    std::string id = r.PathValue("sourceId");
    // Both tests are needed: a core module that is not in the list stays hidden, and a listed id
    // that is not a core module belongs to the ordinary module routes.
    if (std::find(sources->begin(), sources->end(), id) == sources->end() || !svc->IsCore(id)) {
      NotFound(w, r);
      return std::nullopt;
    }
    return id;
  };
  mux.Handle("GET /api/v1/admin/metadata-sources",
             auth.Authed(auth.AdminOnly(
                 [a, svc, sources](http::ResponseWriter& w, http::Request& r, const identity::Principal&) {
                   nlohmann::ordered_json items = nlohmann::ordered_json::array();
                   // The answer follows the order of the configured ids.
                   for (const std::string& id : *sources) {
                     Result<modules::Feature> f = svc->Feature(r.ctx, id);
                     // Has to come before the general error check, otherwise a single configured
                     // but unregistered id would fail the whole list.
                     if (!f && modules::Is(f.error(), "not_found")) continue;  // not registered here
                     if (!f) return a->WriteError(w, r, f.error());
                     items.push_back(f->ToJSON());
                   }
                   WriteJSON(w, 200, nlohmann::ordered_json{{"items", items}});
                 })));
  mux.Handle("PATCH /api/v1/admin/metadata-sources/{sourceId}",
             auth.Authed(auth.AdminOnly(
                 [a, svc, source](http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
                   std::optional<std::string> id = source(w, r);
                   if (!id) return;
                   std::optional<modules::View> v = Change(*a, *svc, w, r, p, *id);
                   if (!v) return;
                   // Rebuilt from the view so that the PATCH answers in the same shape as an entry
                   // of the list; other parts of the view, such as its installation, are not
                   // passed on.
                   modules::Feature f{.id = v->id,
                                      .name = v->name,
                                      .description = v->description,
                                      .state = v->state,
                                      .state_detail = v->state_detail,
                                      .capabilities = v->capabilities,
                                      .settings = v->settings,
                                      .notices = v->notices};
                   WriteJSON(w, 200, f.ToJSON());
                 })));
  mux.Handle("POST /api/v1/admin/metadata-sources/{sourceId}/purge",
             auth.Authed(auth.AdminOnly(
                 [a, svc, source](http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
                   std::optional<std::string> id = source(w, r);
                   if (!id) return;
                   // Same purge as for modules, but recorded under its own action and with the id
                   // under "source".
                   Purge(*a, *svc, w, r, p, *id, "metadata_source.purged", "source");
                 })));
}

}  // namespace quillmere::httpapi
