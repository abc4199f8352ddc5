// The second factor (enrolment, its management and the completion of a sign-in challenge)
// and sign-in links (a token shown as a QR code, redeemed by another device).
#include "identity/service.h"
#include "transport/httpapi/account_routes.h"
#include "transport/httpapi/httpapi.h"
#include "transport/httpapi/internal.h"

namespace quillmere::httpapi {

namespace {

struct CompleteBody {
  std::string challenge;
  std::string code;
  std::string session_mode;
};
QM_JSON_BODY(CompleteBody, challenge, code, session_mode)

struct PasswordBody {
  std::string password;
};
QM_JSON_BODY(PasswordBody, password)

struct CodeBody {
  std::string code;
};
QM_JSON_BODY(CodeBody, code)

struct RedeemBody {
  std::string token;
  DeviceJSON device;
};
QM_JSON_BODY(RedeemBody, token, device)

void WriteRecoveryCodes(http::ResponseWriter& w, const std::vector<std::string>& codes) {
  WriteJSON(w, 200, nlohmann::ordered_json{{"recovery_codes", codes}});
}

}  // namespace

std::vector<std::string> LanURLs(std::string_view local_addr, const std::vector<net::InterfaceAddr>& interfaces) {
  std::vector<std::string> out;
  Result<net::HostPort> hp = net::SplitHostPort(local_addr);
  // An address that does not split, has no port or has a host that net::Addr cannot parse gives an
  // empty list, since a link without the right port would lead nowhere.
  if (!hp || hp->port.empty() || !net::Addr::Parse(hp->host)) return out;
  for (const net::Addr& a : net::HomeAddrs(interfaces)) out.push_back("http://" + a.String() + ":" + hp->port);
  return out;
}

// Interfaces that cannot be listed give an empty list, not an error, so HandleCreateSignInLink
// still hands out its token.
std::vector<std::string> LanURLs(const http::Request& r) {
  Result<std::vector<net::InterfaceAddr>> interfaces = net::InterfaceAddrs();
  if (!interfaces) return {};
  return LanURLs(r.local_addr, *interfaces);
}

void HandleCompleteSecondFactor(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r) {
  CompleteBody b;
  // Both checks answer for themselves when they fail, hence the bare return. The mode is checked
  // before the identity service is called, so a refused mode never reaches the challenge.
  if (!DecodeJSON(w, r, b) || !CheckMode(w, r, b.session_mode)) return;
  Result<identity::SessionGrant> g =
      auth.Identity()->CompleteSecondFactor(r.ctx, b.challenge, b.code, auth.DeviceSecret(r), auth.Meta(r));
  if (!g) return auth.WriteError(w, r, g.error());
  RespondSession(auth, w, r, 201, b.session_mode, *g);
}

void HandleStartSecondFactor(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p) {
  PasswordBody b;
  if (!DecodeJSON(w, r, b)) return;
  // Being signed in is not enough to begin enrolment: the password from the body goes along with
  // the principal.
  Result<identity::SecondFactorSetup> s = auth.Identity()->StartSecondFactor(r.ctx, p, b.password);
  if (!s) return auth.WriteError(w, r, s.error());
  // The secret is given on its own as well as inside the otpauth URI, the form that authenticator
  // apps read from a QR code.
  WriteJSON(w, 201, nlohmann::ordered_json{{"secret", s->secret}, {"otpauth_uri", s->otpauth_uri}});
}

// Follows HandleStartSecondFactor: the person sends a code in place of the password, and success
// answers with the recovery codes.
void HandleConfirmSecondFactor(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p) {
  CodeBody b;
  if (!DecodeJSON(w, r, b)) return;
  Result<std::vector<std::string>> codes = auth.Identity()->ConfirmSecondFactor(r.ctx, p, b.code);
  if (!codes) return auth.WriteError(w, r, codes.error());
  WriteRecoveryCodes(w, *codes);
}

void HandleRecoveryCodes(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p) {
  PasswordBody b;
  if (!DecodeJSON(w, r, b)) return;
  // Replacement codes are asked for with the password, not with a code, and leave in the same
  // shape as those of the confirmation.
  Result<std::vector<std::string>> codes = auth.Identity()->NewRecoveryCodes(r.ctx, p, b.password);
  if (!codes) return auth.WriteError(w, r, codes.error());
  WriteRecoveryCodes(w, *codes);
}

void HandleDisableSecondFactor(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p) {
  PasswordBody b;
  if (!DecodeJSON(w, r, b)) return;
  if (Status st = auth.Identity()->DisableSecondFactor(r.ctx, p, b.password); !st) {
    return auth.WriteError(w, r, st.error());
  }
  w.WriteHeader(204);
}

// Acts on the account named in the path, not on the caller's own, and reads no body. The principal
// goes along with the target, and a refusal comes back in st.
void HandleDisableSecondFactorOf(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r,
                                 const Principal& p) {
  std::optional<id::ID> account = PathID(w, r, "accountId", "acc");
  if (!account) return;
  if (Status st = auth.Identity()->DisableSecondFactorOf(r.ctx, p, *account); !st) {
    return auth.WriteError(w, r, st.error());
  }
  w.WriteHeader(204);
}

// Begins the sign-in link exchange. The id returned here is what HandleSignInLinkState takes to
// follow the link, while the token is what the other device gives to HandleRedeemSignInLink, so
// the two are not interchangeable.
void HandleCreateSignInLink(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p) {
  Result<identity::SignInLink> l = auth.Identity()->CreateSignInLink(r.ctx, p);
  if (!l) return auth.WriteError(w, r, l.error());
  WriteJSON(w, 201, nlohmann::ordered_json{{"id", id::Encode("sil", l->id)},
                                           {"token", l->token},
                                           {"expires_at", TimeToSecond(l->expires_at)},
                                           {"lan_urls", LanURLs(r)}});
}

void HandleSignInLinkState(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r, const Principal& p) {
  Result<id::ID> link = id::Decode("sil", r.PathValue("linkId"));
  // A link id that does not decode is answered like a link that does not exist, not as a malformed
  // request.
  if (!link) return auth.WriteError(w, r, identity::kErrNotFound);
  Result<identity::SignInLinkStatus> s = auth.Identity()->SignInLinkState(r.ctx, p, *link);
  if (!s) return auth.WriteError(w, r, s.error());
  nlohmann::ordered_json out{{"state", s->state}, {"expires_at", TimeToSecond(s->expires_at)}};
  // The key is left out, not sent empty, while no device name is known, so clients must treat it
  // as optional.
  if (!s->used_by.empty()) out["device_name"] = s->used_by;
  WriteJSON(w, 200, out);
}

// Takes no Principal, because the device redeeming the link is not signed in yet: the token in the
// body stands in for credentials.
void HandleRedeemSignInLink(const AuthAPI& auth, http::ResponseWriter& w, http::Request& r) {
  RedeemBody b;
  if (!DecodeJSON(w, r, b)) return;
  Result<identity::SessionGrant> g =
      auth.Identity()->RedeemSignInLink(r.ctx, b.token, auth.DeviceSecret(r), b.device.Info(), auth.Meta(r));
  if (!g) return auth.WriteError(w, r, g.error());
  // The session travels in the answer whatever the client prefers: no cookie is set.
  RespondSession(auth, w, r, 201, "token", *g);
}

}  // namespace quillmere::httpapi
