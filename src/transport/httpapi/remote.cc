// Remote control of TVs: the TV announces itself and answers consent requests; a phone lists
// the TVs it sees and sends them commands. Everything that flows towards a device arrives as
// `remote` events on the live event stream. "current" is the device of the caller's session.
#include "remote/remote.h"
#include "transport/httpapi/httpapi.h"
#include "transport/httpapi/internal.h"

namespace quillmere::remote {
// The command body is the command itself (found by argument-dependent lookup).
QM_JSON_BODY(Command, type, item_id, parent_id, channel_id, item_ids, index, position_ms, delta_ms, track, level, step,
             key)
}  // namespace quillmere::remote

namespace quillmere::httpapi {

namespace {

struct AnnounceBody {
  bool can_launch = false;
  std::optional<nlohmann::json> state;  // any JSON value, opaque to the server
};
QM_JSON_BODY(AnnounceBody, can_launch, state)

struct AnswerBody {
  bool accept = false;
};
QM_JSON_BODY(AnswerBody, accept)

}  // namespace

void RegisterRemote(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<remote::Service> svc) {
  const AuthAPI* a = &auth;
  mux.Handle("GET /api/v1/remote/devices",
             auth.Authed([svc](http::ResponseWriter& w, http::Request&, const identity::Principal& p) {
               nlohmann::ordered_json list = nlohmann::ordered_json::array();
               for (const remote::Target& t : svc->Targets(p)) list.push_back(t.ToJSON());
               WriteJSON(w, 200, list);
             }));
  mux.Handle("PUT /api/v1/remote/devices/current",
             auth.Authed([a, svc](http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
               AnnounceBody b;
               if (!DecodeJSON(w, r, b)) return;
               // The state is kept as its compact text, on which its size is counted.
               remote::Announce ann{.can_launch = b.can_launch};
               if (b.state) ann.state = b.state->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
               if (Status s = svc->Announce(r.ctx, p, ann); !s) return a->WriteError(w, r, s.error());
               w.WriteHeader(204);
             }));
  mux.Handle("DELETE /api/v1/remote/devices/current",
             auth.Authed([svc](http::ResponseWriter& w, http::Request&, const identity::Principal& p) {
               svc->Leave(p);
               w.WriteHeader(204);
             }));
  mux.Handle("GET /api/v1/remote/devices/current/grants",
             auth.Authed([a, svc](http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
               Result<std::vector<remote::Grant>> grants = svc->Grants(r.ctx, p);
               if (!grants) return a->WriteError(w, r, grants.error());
               nlohmann::ordered_json list = nlohmann::ordered_json::array();
               for (const remote::Grant& g : *grants) list.push_back(g.ToJSON());
               WriteJSON(w, 200, list);
             }));
  mux.Handle("DELETE /api/v1/remote/devices/current/grants/{accountId}",
             auth.Authed([a, svc](http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
               std::optional<id::ID> account = PathID(w, r, "accountId", "acc");
               if (!account) return;
               if (Status s = svc->Revoke(r.ctx, p, *account); !s) return a->WriteError(w, r, s.error());
               w.WriteHeader(204);
             }));
  mux.Handle("POST /api/v1/remote/devices/{deviceId}/commands",
             auth.Authed([a, svc](http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
               std::optional<id::ID> device = PathID(w, r, "deviceId", "dev");
               if (!device) return;
               remote::Command cmd;
               if (!DecodeJSON(w, r, cmd)) return;
               Result<remote::SendResult> res = svc->Send(r.ctx, p, *device, cmd);
               if (!res) return a->WriteError(w, r, res.error());
               WriteJSON(w, 202, res->ToJSON());
             }));
  mux.Handle("POST /api/v1/remote/requests/{requestId}",
             auth.Authed([a, svc](http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
               AnswerBody b;
               if (!DecodeJSON(w, r, b)) return;
               if (Status s = svc->Answer(r.ctx, p, r.PathValue("requestId"), b.accept); !s) {
                 return a->WriteError(w, r, s.error());
               }
               w.WriteHeader(204);
             }));
}

}  // namespace quillmere::httpapi
