// The account route group: first setup, sign-in and sign-out, the accounts remembered on the
// calling device, unlock and forget, the session answer every sign-in gives, and the route
// table of the whole group (its other handlers are in me.cc, accounts.cc and invitations.cc).
#include "identity/service.h"
#include "transport/httpapi/account_routes.h"
#include "transport/httpapi/httpapi.h"
#include "transport/httpapi/internal.h"

namespace quillmere::httpapi {

namespace {

// The new account's request with the setup code and the server's name.
struct SetupBody : NewAccountBody {
  std::string setup_token;
  std::string server_name;
};
// The list names the inherited fields beside the two added ones, so a field added to
// NewAccountBody needs its name here too.
QM_JSON_BODY(SetupBody, email, password, display_name, color, locale, device, session_mode, setup_token, server_name)

struct LoginBody {
  std::string email;
  std::string password;
  DeviceJSON device;
  std::string session_mode;
};
QM_JSON_BODY(LoginBody, email, password, device, session_mode)

struct UnlockBody {
  std::string method;
  std::string secret;
  std::string session_mode;
};
QM_JSON_BODY(UnlockBody, method, secret, session_mode)

constexpr Duration kDeviceCookieLife = hours(24 * 400);

void HandleSetup(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r) {
  SetupBody b;
  // The session mode is checked before the service is called; otherwise a bad mode would be
  // noticed only after the account had been created.
  if (!DecodeJSON(w, r, b) || !CheckMode(w, r, b.session_mode)) return;
  identity::NewAccount a{.setup_token = b.setup_token, .server_name = b.server_name, .email = b.email,
                         .password = b.password, .display_name = b.display_name, .color = b.color,
                         .locale = b.locale};
  Result<identity::SessionGrant> g =
      auth.Identity()->Setup(r.ctx, std::move(a), b.device.Info(), auth.DeviceSecret(r), auth.Meta(r));
  if (!g) return auth.WriteError(w, r, g.error());
  RespondSession(auth, w, r, 201, b.session_mode, *g);
}

void HandleLogin(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r) {
  LoginBody b;
  if (!DecodeJSON(w, r, b) || !CheckMode(w, r, b.session_mode)) return;
  // The request's address and network are worked out once and used both for the warning and for
  // the sign-in.
  identity::RequestMeta meta = auth.Meta(r);
  // This runs before the password is judged, so a failed attempt over plain HTTP is warned about
  // as well: the password has crossed the network either way.
  auth.WarnClear(r, meta);
  Result<identity::SessionGrant> g =
      auth.Identity()->Login(r.ctx, b.email, b.password, auth.DeviceSecret(r), b.device.Info(), meta);
  if (!g) return auth.WriteError(w, r, g.error());
  RespondSession(auth, w, r, 201, b.session_mode, *g);
}

void HandleLogout(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
  // Only the exact text "true" counts; "1" or "TRUE" is an ordinary sign-out.
  bool forget = r.Query("forget") == "true";
  // The service goes first. If it fails, the cookies are left alone and the browser still holds
  // its session.
  if (Status st = auth.Identity()->Logout(r.ctx, forget, p); !st) return auth.WriteError(w, r, st.error());
  // The device cookie stays: the device is still this device.
  auth.SetCookie(w, r, kSessionCookie, "", true, Time());
  // The zero Time makes SetCookie write Max-Age=0, which removes the cookie. The CSRF cookie is of
  // no use without the session cookie, since WithCSRF compares it only when a session cookie is
  // there.
  auth.SetCookie(w, r, kCSRFCookie, "", false, Time());
  w.WriteHeader(204);
}

void HandleRemembered(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r) {
  std::string secret = auth.DeviceSecret(r);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  // A device without a secret has no remembered accounts to ask for, so it gets an empty list with
  // status 200 and the service is not called.
  if (secret.empty()) return WriteJSON(w, 200, list);
  Result<std::vector<identity::RememberedAccount>> accounts =
      auth.Identity()->RememberedAccounts(r.ctx, secret, auth.Meta(r));
  if (!accounts) return auth.WriteError(w, r, accounts.error());
  for (const identity::RememberedAccount& a : *accounts) {
    list.push_back(nlohmann::ordered_json{
        {"account_id", id::Encode("acc", a.account_id)},
        {"display_name", a.display_name},
        {"color", a.color},
        {"role", a.role},
        {"unlock_methods", a.unlock_methods},
        {"locked", a.locked},
    });
  }
  WriteJSON(w, 200, list);
}

// Opens a session for an account on this device. No principal exists yet: the service gets the
// device secret, the account from the path, and the method with its own secret. Success answers
// 200, where HandleSetup and HandleLogin answer 201.
void HandleUnlock(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r) {
  std::optional<id::ID> account = PathID(w, r, "accountId", "acc");
  if (!account) return;
  UnlockBody b;
  if (!DecodeJSON(w, r, b) || !CheckMode(w, r, b.session_mode)) return;
  Result<identity::SessionGrant> g =
      auth.Identity()->Unlock(r.ctx, auth.DeviceSecret(r), *account, b.method, b.secret, auth.Meta(r));
  if (!g) return auth.WriteError(w, r, g.error());
  RespondSession(auth, w, r, 200, b.session_mode, *g);
}

void HandleForget(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r) {
  std::optional<id::ID> account = PathID(w, r, "accountId", "acc");
  if (!account) return;
  // The device secret stands in for a signed-in caller here, as the route is registered without
  // authentication.
  if (Status st = auth.Identity()->Forget(r.ctx, auth.DeviceSecret(r), *account); !st) {
    return auth.WriteError(w, r, st.error());
  }
  w.WriteHeader(204);
}

}  // namespace

// The counterpart of PolicyBody::ToPolicy: the keys are the same and the library ids carry the
// same "lib" prefix, so a client can read a policy, change a field and send the whole object back.
nlohmann::ordered_json PolicyJSON(const identity::Policy& p) {
  nlohmann::ordered_json libs = nlohmann::ordered_json::array();
  for (const id::ID& lib : p.library_ids) libs.push_back(id::Encode("lib", lib));
  return nlohmann::ordered_json{
      {"all_libraries", p.all_libraries},
      {"library_ids", libs},
      {"age_limit", p.age_limit},
      {"remote_access", p.remote_access},
      {"remote_max_quality", p.remote_max_quality},
      {"quick_code_allowed", p.quick_code_allowed},
      {"quick_code_remote", p.quick_code_remote},
      {"private_quota_bytes", p.private_quota_bytes},
      {"downloads_allowed", p.downloads_allowed},
      {"live_tv_allowed", p.live_tv_allowed},
      {"offline_allowed", p.offline_allowed},
  };
}

// Builds the account object from the account and its policy. admin_password_required starts as
// false because it depends on the session and not on the account; RespondSession sets it from the
// grant.
nlohmann::ordered_json MeJSON(bool has_quick_code, const identity::Account& a, const identity::Policy& p,
                              int64_t private_usage) {
  return nlohmann::ordered_json{
      {"id", id::Encode("acc", a.id)},
      {"email", a.email},
      {"display_name", a.display_name},
      {"color", a.color},
      {"role", a.role},
      {"locale", a.locale},
      {"policy", PolicyJSON(p)},
      {"private_usage_bytes", private_usage},
      {"has_quick_code", has_quick_code},
      {"admin_password_required", false},
      {"second_factor", false},
  };
}

// Writes the problem answer itself, so a caller only has to return on false. An empty mode is
// accepted, and RespondSession treats it like "cookie" because it compares only with "token".
bool CheckMode(http::ResponseWriter& w, const http::Request& r, std::string_view mode) {
  if (mode.empty() || mode == "cookie" || mode == "token") return true;
  WriteProblem(w, r, BadRequest("session_mode: expected \"cookie\" or \"token\""));
  return false;
}

// The common end of setup, sign-in and unlock. The mode decides where the secrets go: into the
// JSON body for clients that store them on their own, or into cookies for browsers. The caller
// must have run CheckMode first, as any text other than "token" takes the cookie branch.
void RespondSession(const AuthAPI& auth, http::ResponseWriter& w, const http::Request& r, int status,
                    std::string_view mode, const identity::SessionGrant& g) {
  nlohmann::ordered_json me = MeJSON(g.has_quick_code, g.account, g.policy, auth.PrivateUsage(g.account.id));
  // A quick_unlocked grant gives true for an administrator and false for any other role; without
  // quick_unlocked it is false for administrators too.
  me["admin_password_required"] = g.quick_unlocked && g.account.role == identity::kRoleAdmin;
  nlohmann::ordered_json out;
  out["account"] = std::move(me);
  // No cookie is set in this mode. Empty values are left out of the body, so a client that finds
  // no device_secret should keep the one it has.
  if (mode == "token") {
    if (!g.token.empty()) out["token"] = g.token;
    if (!g.device_secret.empty()) out["device_secret"] = g.device_secret;
  } else {
    // The token is kept out of the body here and the cookie is HttpOnly, so page scripts cannot
    // read it.
    auth.SetCookie(w, r, kSessionCookie, g.token, true, g.expires_at);
    // An empty device secret leaves the browser's present cookie untouched. A new one lasts 24 *
    // 400 = 9600 hours, which is 400 days from now and independent of the session's expiry.
    if (!g.device_secret.empty()) auth.SetCookie(w, r, kDeviceCookie, g.device_secret, true, Now() + kDeviceCookieLife);
    // This cookie is not HttpOnly, because a page script has to read it and send its value back in
    // X-CSRF-Token. It expires together with the session.
    auth.SetCookie(w, r, kCSRFCookie, NewCSRFToken(), false, g.expires_at);
  }
  out["expires_at"] = FormatRFC3339(g.expires_at);
  WriteJSON(w, status, out);
}

void RegisterAuth(http::ServeMux& mux, const AuthAPI& auth) {
  // The stored handlers copy this pointer, so the AuthAPI must outlive the mux.
  const AuthAPI* a = &auth;
  using OpenFn = void (*)(const AuthAPI&, http::ResponseWriter&, http::Request&);
  using AuthedFn = void (*)(const AuthAPI&, http::ResponseWriter&, http::Request&, const identity::Principal&);
  // Routes registered through open run without any authentication; their handlers must judge the
  // caller by what the request carries.
  auto open = [&](std::string_view pattern, OpenFn h) {
    mux.Handle(pattern, [a, h](http::ResponseWriter& w, http::Request& r) { h(*a, w, r); });
  };
  auto authed = [&](std::string_view pattern, AuthedFn h) {
    // Authed resolves the principal before h runs. The two function types differ by that
    // parameter, so a handler that needs a principal does not compile when registered with open.
    mux.Handle(pattern, auth.Authed([a, h](http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
      h(*a, w, r, p);
    }));
  };
  open("POST /api/v1/auth/pairings", HandleStartPairing);
  open("POST /api/v1/auth/pairings/poll", HandlePollPairing);
  authed("POST /api/v1/me/pairings", HandleApprovePairing);
  authed("POST /api/v1/me/sign-in-links", HandleCreateSignInLink);
  authed("GET /api/v1/me/sign-in-links/{linkId}", HandleSignInLinkState);
  open("POST /api/v1/auth/sign-in-links/redeem", HandleRedeemSignInLink);
  authed("POST /api/v1/accounts/{accountId}/password-resets", HandleCreatePasswordReset);
  open("POST /api/v1/auth/password-resets/lookup", HandleLookupPasswordReset);
  open("POST /api/v1/auth/password-resets/redeem", HandleRedeemPasswordReset);
  open("POST /api/v1/auth/second-factor", HandleCompleteSecondFactor);
  authed("POST /api/v1/me/second-factor", HandleStartSecondFactor);
  authed("POST /api/v1/me/second-factor/confirm", HandleConfirmSecondFactor);
  authed("POST /api/v1/me/second-factor/recovery-codes", HandleRecoveryCodes);
  authed("POST /api/v1/me/second-factor/disable", HandleDisableSecondFactor);
  authed("DELETE /api/v1/accounts/{accountId}/second-factor", HandleDisableSecondFactorOf);
  open("POST /api/v1/setup", HandleSetup);
  authed("POST /api/v1/auth/confirm-password", HandleConfirmPassword);
  open("POST /api/v1/auth/login", HandleLogin);
  authed("POST /api/v1/auth/logout", HandleLogout);
  // The three devices/current routes are open because they serve a device that may have no
  // session: their handlers go by the device secret.
  open("GET /api/v1/devices/current/accounts", HandleRemembered);
  open("POST /api/v1/devices/current/accounts/{accountId}/unlock", HandleUnlock);
  open("DELETE /api/v1/devices/current/accounts/{accountId}", HandleForget);
  authed("GET /api/v1/me", HandleMe);
  authed("PATCH /api/v1/me", HandlePatchMe);
  authed("PUT /api/v1/me/password", HandlePassword);
  authed("GET /api/v1/me/preferences", HandleGetPreferences);
  authed("PUT /api/v1/me/preferences", HandlePutPreferences);
  // The administration routes are wrapped only as signed-in routes, not with AdminOnly; their
  // handlers pass the principal on and return the service's refusal.
  authed("PUT /api/v1/admin/server/default-locale", HandleDefaultLocale);
  authed("PUT /api/v1/admin/server/name", HandleServerName);
  authed("PUT /api/v1/me/quick-code", HandleSetQuickCode);
  authed("DELETE /api/v1/me/quick-code", HandleClearQuickCode);
  authed("GET /api/v1/me/devices", HandleMyDevices);
  authed("DELETE /api/v1/me/devices/{deviceId}", HandleRevokeMyDevice);
  authed("GET /api/v1/accounts", HandleListAccounts);
  authed("PATCH /api/v1/accounts/{accountId}", HandlePatchAccount);
  authed("DELETE /api/v1/accounts/{accountId}", HandleDeleteAccount);
  authed("GET /api/v1/accounts/{accountId}/policy", HandleGetPolicy);
  authed("PUT /api/v1/accounts/{accountId}/policy", HandlePutPolicy);
  authed("GET /api/v1/invitations", HandleListInvitations);
  authed("POST /api/v1/invitations", HandleCreateInvitation);
  authed("DELETE /api/v1/invitations/{invitationId}", HandleRevokeInvitation);
  open("GET /api/v1/invitations/by-code/{code}", HandleLookupInvitation);
  open("POST /api/v1/invitations/by-code/{code}/accept", HandleAcceptInvitation);
}

}  // namespace quillmere::httpapi
