// The server report (administrators) and the welcome module's routes: the welcome shown to a
// newcomer, the newcomer's speed measurement and the administrator's list of the latest ones.
#include "system/system.h"
#include "transport/httpapi/httpapi.h"
#include "transport/httpapi/internal.h"
#include "welcome/welcome.h"

namespace quillmere::httpapi {

namespace {

// The initialisers keep both figures defined before DecodeJSON fills the body in.
struct SpeedBody {
  int64_t down_bps = 0;
  int64_t rtt_ms = 0;
  std::string device;
};
QM_JSON_BODY(SpeedBody, down_bps, rtt_ms, device)

}  // namespace

// AdminOnly sits inside Authed because it needs the principal that Authed supplies. The handler
// holds its own share of svc, so the service lives as long as the route does.
void RegisterServer(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<system::Service> svc) {
  mux.Handle("GET /api/v1/admin/server",
             auth.Authed(auth.AdminOnly([svc](http::ResponseWriter& w, http::Request& r, const identity::Principal&) {
               WriteJSON(w, 200, system::ToJSON(svc->MakeReport(r.ctx)));
             })));
}

void RegisterWelcome(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<welcome::Service> svc) {
  // The handlers capture this pointer, not a copy, so auth must outlive the mux. The service needs
  // no such care, as each handler shares its ownership.
  const AuthAPI* a = &auth;
  mux.Handle("GET /api/v1/welcome",
             auth.Authed([a, svc](http::ResponseWriter& w, http::Request& r, const identity::Principal&) {
               // The flag decides: when it is off, info is ignored and the disabled error is
               // answered.
               auto [info, on] = svc->Current();
               if (!on) return a->WriteError(w, r, welcome::kErrDisabled);
               WriteJSON(w, 200, info.ToJSON());
             }));
  mux.Handle("POST /api/v1/me/welcome/speed",
             auth.Authed([a, svc](http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
               SpeedBody b;
               if (!DecodeJSON(w, r, b)) return;
               // The measurement is recorded under the signed-in caller; the body cannot name
               // another account.
               Result<welcome::Check> c = svc->Record(r.ctx, p, b.down_bps, b.rtt_ms, b.device);
               if (!c) return a->WriteError(w, r, c.error());
               WriteJSON(w, 201, c->ToJSON());
             }));
  mux.Handle("GET /api/v1/admin/welcome/checks",
             auth.Authed([a, svc](http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
               // The principal is handed to Latest, and an error from it ends the request before a
               // list is built.
               Result<std::vector<welcome::Check>> checks = svc->Latest(r.ctx, p);
               if (!checks) return a->WriteError(w, r, checks.error());
               // Made an array explicitly, so that no checks gives an empty list and not null.
               nlohmann::ordered_json items = nlohmann::ordered_json::array();
               for (const welcome::Check& c : *checks) items.push_back(c.ToJSON());
               WriteJSON(w, 200, nlohmann::ordered_json{{"items", items}});
             }));
}

}  // namespace quillmere::httpapi
