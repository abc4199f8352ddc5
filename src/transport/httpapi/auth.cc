// The account route group: first setup, sign-in and sign-out, the accounts remembered on the
// calling device, unlock and forget; and the session answer every sign-in gives.
#include "identity/service.h"
#include "transport/httpapi/httpapi.h"
#include "transport/httpapi/internal.h"

namespace quillmere::httpapi {

namespace {

struct DeviceJSON {
  std::string name;
  std::string client;
  std::string client_version;

  identity::DeviceInfo Info() const { return {name, client, client_version}; }
};
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(DeviceJSON, name, client, client_version)

struct SetupBody {
  std::string email;
  std::string password;
  std::string display_name;
  std::string color;
  std::string locale;
  DeviceJSON device;
  std::string session_mode;
  std::string setup_token;
  std::string server_name;
};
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
  identity::RequestMeta meta = auth.Meta(r);
  auth.WarnClear(r, meta);
  Result<identity::SessionGrant> g =
      auth.Identity()->Login(r.ctx, b.email, b.password, auth.DeviceSecret(r), b.device.Info(), meta);
  if (!g) return auth.WriteError(w, r, g.error());
  RespondSession(auth, w, r, 201, b.session_mode, *g);
}

void HandleLogout(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
  bool forget = r.Query("forget") == "true";
  if (Status st = auth.Identity()->Logout(r.ctx, forget, p); !st) return auth.WriteError(w, r, st.error());
  // The device cookie stays: the device is still this device.
  auth.SetCookie(w, r, kSessionCookie, "", true, Time());
  auth.SetCookie(w, r, kCSRFCookie, "", false, Time());
  w.WriteHeader(204);
}

void HandleRemembered(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r) {
  std::string secret = auth.DeviceSecret(r);
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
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
  if (Status st = auth.Identity()->Forget(r.ctx, auth.DeviceSecret(r), *account); !st) {
    return auth.WriteError(w, r, st.error());
  }
  w.WriteHeader(204);
}

// The caller's own account as stored now, with the rights of this request.
void HandleMe(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
  Result<identity::MeResult> me = auth.Identity()->Me(r.ctx, p);
  if (!me) return auth.WriteError(w, r, me.error());
  nlohmann::ordered_json out = MeJSON(me->has_quick_code, me->account, me->policy);
  out["admin_password_required"] = p.AdminPasswordRequired();
  Result<bool> second = auth.Identity()->HasSecondFactor(r.ctx, p.account_id);
  if (!second) return auth.WriteError(w, r, second.error());
  out["second_factor"] = *second;
  WriteJSON(w, 200, out);
}

}  // namespace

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

nlohmann::ordered_json MeJSON(bool has_quick_code, const identity::Account& a, const identity::Policy& p) {
  return nlohmann::ordered_json{
      {"id", id::Encode("acc", a.id)},
      {"email", a.email},
      {"display_name", a.display_name},
      {"color", a.color},
      {"role", a.role},
      {"locale", a.locale},
      {"policy", PolicyJSON(p)},
      {"private_usage_bytes", 0},
      {"has_quick_code", has_quick_code},
      {"admin_password_required", false},
      {"second_factor", false},
  };
}

bool CheckMode(http::ResponseWriter& w, const http::Request& r, std::string_view mode) {
  if (mode.empty() || mode == "cookie" || mode == "token") return true;
  WriteProblem(w, r, BadRequest("session_mode: expected \"cookie\" or \"token\""));
  return false;
}

void RespondSession(const AuthAPI& auth, http::ResponseWriter& w, const http::Request& r, int status,
                    std::string_view mode, const identity::SessionGrant& g) {
  nlohmann::ordered_json me = MeJSON(g.has_quick_code, g.account, g.policy);
  me["admin_password_required"] = g.quick_unlocked && g.account.role == identity::kRoleAdmin;
  nlohmann::ordered_json out;
  out["account"] = std::move(me);
  if (mode == "token") {
    if (!g.token.empty()) out["token"] = g.token;
    if (!g.device_secret.empty()) out["device_secret"] = g.device_secret;
  } else {
    auth.SetCookie(w, r, kSessionCookie, g.token, true, g.expires_at);
    if (!g.device_secret.empty()) auth.SetCookie(w, r, kDeviceCookie, g.device_secret, true, Now() + kDeviceCookieLife);
    auth.SetCookie(w, r, kCSRFCookie, NewCSRFToken(), false, g.expires_at);
  }
  out["expires_at"] = FormatRFC3339(g.expires_at);
  WriteJSON(w, status, out);
}

void RegisterAuth(http::ServeMux& mux, const AuthAPI& auth) {
  const AuthAPI* a = &auth;
  mux.Handle("POST /api/v1/setup", [a](http::ResponseWriter& w, http::Request& r) { HandleSetup(*a, w, r); });
  mux.Handle("POST /api/v1/auth/login", [a](http::ResponseWriter& w, http::Request& r) { HandleLogin(*a, w, r); });
  mux.Handle("POST /api/v1/auth/logout",
             auth.Authed([a](http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
               HandleLogout(*a, w, r, p);
             }));
  mux.Handle("GET /api/v1/me", auth.Authed([a](http::ResponseWriter& w, http::Request& r,
                                                const identity::Principal& p) { HandleMe(*a, w, r, p); }));
  mux.Handle("GET /api/v1/devices/current/accounts",
             [a](http::ResponseWriter& w, http::Request& r) { HandleRemembered(*a, w, r); });
  mux.Handle("POST /api/v1/devices/current/accounts/{accountId}/unlock",
             [a](http::ResponseWriter& w, http::Request& r) { HandleUnlock(*a, w, r); });
  mux.Handle("DELETE /api/v1/devices/current/accounts/{accountId}",
             [a](http::ResponseWriter& w, http::Request& r) { HandleForget(*a, w, r); });
}

}  // namespace quillmere::httpapi
