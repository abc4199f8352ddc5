// Signing in without a password typed on the device: pairing a television (it shows a
// code, a signed-in person approves it, the television polls for its session) and password
// resets (a one-time code, looked up, then redeemed with the new password).
#include "identity/service.h"
#include "transport/httpapi/account_routes.h"
#include "transport/httpapi/httpapi.h"
#include "transport/httpapi/internal.h"

namespace quillmere::httpapi {

namespace {

struct StartPairingBody {
  DeviceJSON device;
};
QM_JSON_BODY(StartPairingBody, device)

struct PollBody {
  // The token handed out by HandleStartPairing, which the television sends back at each poll.
  std::string poll_token;
};
QM_JSON_BODY(PollBody, poll_token)

struct CodeBody {
  // Shared by two routes with different codes: approving a pairing and looking up a password
  // reset.
  std::string code;
};
QM_JSON_BODY(CodeBody, code)

struct RedeemResetBody {
  std::string code;
  std::string password;
  DeviceJSON device;
  std::string session_mode;
};
QM_JSON_BODY(RedeemResetBody, code, password, device, session_mode)

// How often a television should ask whether its pairing was approved.
constexpr int kPollIntervalMs = 3000;

}  // namespace

// Takes no Principal, since the device is not signed in yet. The answer holds two separate values:
// the code, formatted for a person to read and type, and the poll token, which the device keeps to
// ask for its session.
void HandleStartPairing(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r) {
  StartPairingBody b;
  if (!DecodeJSON(w, r, b)) return;
  Result<identity::PairingStart> s = auth.Identity()->StartPairing(r.ctx, b.device.Info(), auth.Meta(r));
  if (!s) return auth.WriteError(w, r, s.error());
  // The interval is only told to the client; nothing here enforces it.
  WriteJSON(w, 201, nlohmann::ordered_json{{"code", identity::FormatPairingCode(s->code)},
                                           {"poll_token", s->poll_token},
                                           {"expires_at", TimeToSecond(s->expires_at)},
                                           {"interval_ms", kPollIntervalMs}});
}

void HandlePollPairing(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r) {
  PollBody b;
  if (!DecodeJSON(w, r, b)) return;
  Result<identity::PairingPoll> p =
      auth.Identity()->PollPairing(r.ctx, b.poll_token, auth.DeviceSecret(r), auth.Meta(r));
  if (!p) return auth.WriteError(w, r, p.error());
  // A pairing still waiting is answered 202 without a body, and the device asks again. The grant
  // is read only past this point, once the pairing is no longer pending.
  if (p->pending) return w.WriteHeader(202);
  // The session travels in the answer whatever the client prefers: no cookie is set.
  RespondSession(auth, w, r, 201, "token", p->grant);
}

// p is the person approving and the code names the waiting device. The session itself is not
// returned here: the television gets it from its next poll.
void HandleApprovePairing(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p) {
  CodeBody b;
  if (!DecodeJSON(w, r, b)) return;
  Result<identity::DeviceInfo> d = auth.Identity()->ApprovePairing(r.ctx, b.code, p, auth.Meta(r));
  if (!d) return auth.WriteError(w, r, d.error());
  WriteJSON(w, 200, nlohmann::ordered_json{{"device_name", d->name}});
}

// p is who asks and the path names the account whose password is to be reset; both go to the
// service.
void HandleCreatePasswordReset(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p) {
  std::optional<id::ID> account = PathID(w, r, "accountId", "acc");
  if (!account) return;
  Result<identity::ResetCode> c = auth.Identity()->CreatePasswordReset(r.ctx, p, *account);
  if (!c) return auth.WriteError(w, r, c.error());
  // The code stands after the #, a part of the address that browsers do not send to the server, so
  // loading the page does not put it in the request. The path has no host; the client adds its
  // own.
  WriteJSON(w, 201, nlohmann::ordered_json{
                        {"code", c->code}, {"path", "/mot-de-passe#" + c->code}, {"expires_at", TimeToSecond(c->expires_at)}});
}

// Returns what a page can show before the new password is typed. The password itself is changed
// only by HandleRedeemPasswordReset, which takes the code again.
void HandleLookupPasswordReset(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r) {
  CodeBody b;
  if (!DecodeJSON(w, r, b)) return;
  Result<identity::PasswordResetInfo> info = auth.Identity()->LookupPasswordReset(r.ctx, b.code, auth.Meta(r));
  if (!info) return auth.WriteError(w, r, info.error());
  WriteJSON(w, 200, nlohmann::ordered_json{{"email", info->email},
                                           {"display_name", info->display_name},
                                           {"color", info->color},
                                           {"expires_at", TimeToSecond(info->expires_at)}});
}

void HandleRedeemPasswordReset(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r) {
  RedeemResetBody b;
  // Both checks answer by themselves, and the mode is read only after the body has been decoded.
  // Testing it before the redemption refuses a bad session_mode without using the one-time code.
  if (!DecodeJSON(w, r, b) || !CheckMode(w, r, b.session_mode)) return;
  Result<identity::SessionGrant> g = auth.Identity()->RedeemPasswordReset(r.ctx, b.code, b.password, auth.DeviceSecret(r),
                                                                          b.device.Info(), auth.Meta(r));
  if (!g) return auth.WriteError(w, r, g.error());
  // The new password also signs the device in. Here the client's session_mode is followed, while a
  // pairing poll always answers with "token".
  RespondSession(auth, w, r, 201, b.session_mode, *g);
}

}  // namespace quillmere::httpapi
