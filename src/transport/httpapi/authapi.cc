// The account API: who is calling and from where, the browser cookies, the CSRF layer, and
// the wrappers of signed-in and administrator routes.
#include <openssl/crypto.h>

#include "base/base64.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/url.h"
#include "identity/errors.h"
#include "identity/service.h"
#include "transport/httpapi/httpapi.h"
#include "transport/httpapi/internal.h"

namespace quillmere::httpapi {

AuthAPI::AuthAPI(std::shared_ptr<identity::Service> svc, logging::Logger log, std::vector<net::Prefix> proxies,
                 std::vector<net::Prefix> local_networks, std::vector<std::string> allowed_origins)
    : svc_(std::move(svc)),
      log_(std::move(log)),
      proxies_(std::move(proxies)),
      local_networks_(std::move(local_networks)),
      allowed_origins_(std::move(allowed_origins)) {}

// Works out the caller's address and whether the request counts as local. An address that does not
// parse stays unset, and the request then counts as remote.
identity::RequestMeta AuthAPI::Meta(const http::Request& r) const {
  ClientAddr client = ResolveClient(r, proxies_);
  identity::RequestMeta m;
  if (Result<net::Addr> a = net::Addr::Parse(client.ip)) m.client_ip = a->Unmap();
  // All four conditions must hold, so every doubt ends in remote. Without the proxy test, a proxy
  // inside the home would lend its own local address to callers from outside.
  bool local = client.known && !UndeclaredProxy(r) && m.client_ip.IsValid() && Trusted(m.client_ip, local_networks_);
  m.network = std::string(local ? identity::kNetworkLocal : identity::kNetworkRemote);
  return m;
}

bool AuthAPI::UndeclaredProxy(const http::Request& r) const {
  // Forwarding headers are expected from a declared proxy, so they say nothing wrong about its
  // requests.
  if (PeerTrusted(r, proxies_)) return false;
  for (std::string_view h : {"X-Forwarded-For", "X-Real-Ip", "Forwarded", "X-Forwarded-Proto", "X-Forwarded-Host"}) {
    if (r.header.Get(h).empty()) continue;
    // The warning is logged once, but the answer is true for every such request.
    std::call_once(warn_proxy_, [&] {
      log_.Warn(r.ctx,
                "request forwarded by a proxy that is not declared: its clients count as remote until "
                "QUILLMERE_TRUSTED_PROXIES lists it");
    });
    return true;
  }
  return false;
}

void AuthAPI::WarnClear(const http::Request& r, const identity::RequestMeta& m) const {
  if (m.network != identity::kNetworkRemote || IsHTTPS(r)) return;
  int64_t now = UnixSeconds(Now());
  int64_t last = clear_warned_at_.load();
  // At most one warning an hour: with a last warning at 1000, a request at 4599 is silent and one
  // at 4600 may log. When several arrive together, the exchange lets just one of them through.
  if (now - last < 3600 || !clear_warned_at_.compare_exchange_strong(last, now)) return;
  log_.Warn(r.ctx,
            "a password came from outside the home over plain HTTP: anyone on its way could read it; put the "
            "server behind HTTPS (a reverse proxy, or the TLS of your box)",
            logging::String("route", r.pattern));
}

bool AuthAPI::IsHTTPS(const http::Request& r) const { return httpapi::IsHTTPS(r, proxies_); }

namespace {

// The first cookie of that name in the request's Cookie headers.
std::optional<std::string> CookieValue(const http::Request& r, std::string_view name) {
  for (const std::string& line : r.header.Values("Cookie")) {
    for (std::string_view part : strings::Split(line, ";")) {
      strings::Cut kv = strings::CutAt(strings::TrimSpace(part), "=");
      // Cookie names are compared exactly, including case.
      if (!kv.found || kv.before != name) continue;
      std::string_view v = kv.after;
      // One pair of surrounding quotes is removed; the length test keeps a lone quote from being
      // taken for a pair.
      if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
      return std::string(v);
    }
  }
  return std::nullopt;
}

}  // namespace

// The __Host- name wins. Over HTTPS the bare name is ignored, because browsers accept a __Host-
// cookie only from a secure response of this very host, while a bare one could have been set over
// plain HTTP or by a sibling domain. An empty value counts as absent.
std::string AuthAPI::ReadCookie(const http::Request& r, std::string_view base) const {
  std::string prefixed = "__Host-" + std::string(base);
  if (std::optional<std::string> v = CookieValue(r, prefixed); v && !v->empty()) return *v;
  if (!IsHTTPS(r)) {
    if (std::optional<std::string> v = CookieValue(r, base); v && !v->empty()) return *v;
  }
  return "";
}

void AuthAPI::SetCookie(http::ResponseWriter& w, const http::Request& r, std::string_view base,
                        std::string_view value, bool http_only, Time expires) const {
  bool https = IsHTTPS(r);
  // Path=/, Secure and the absence of a Domain attribute are what browsers require of a __Host-
  // cookie; changing one of them makes them drop it.
  std::string c = (https ? "__Host-" : "") + std::string(base) + "=" + std::string(value) + "; Path=/";
  // The zero Time is the request to delete the cookie, not an expiry date.
  if (expires == Time()) {
    c += "; Max-Age=0";
  } else {
    c += "; Expires=" + http::FormatHTTPDate(expires);
  }
  if (http_only) c += "; HttpOnly";
  if (https) c += "; Secure";
  c += "; SameSite=Lax";
  w.Headers().Add("Set-Cookie", c);
}

std::string AuthAPI::DeviceSecret(const http::Request& r) const {
  // The header comes before the cookie, which serves clients that received the secret in the JSON
  // body.
  std::string h = r.header.Get("X-Device-Secret");
  if (!h.empty()) return h;
  return ReadCookie(r, kDeviceCookie);
}

BearerToken BearerTokenOf(const http::Request& r) {
  std::string h = r.header.Get("Authorization");
  // The seven characters of "bearer " match in any case, and at least one must follow. If only
  // spaces follow, the token is empty but still counts as present.
  if (h.size() < 8 || !strings::EqualFold(std::string_view(h).substr(0, 7), "bearer ")) return {};
  return {std::string(strings::TrimSpace(std::string_view(h).substr(7))), true};
}

std::string NewCSRFToken() {
  // 24 random bytes encode to 32 base64url characters.
  std::array<uint8_t, 24> b{};
  MustRandomBytes(b, "httpapi: ");
  return EncodeBase64URL(b);
}

Context WithPrincipalLog(const Context& ctx, const identity::Principal& p) {
  std::vector<logging::Attr> attrs;
  if (!p.account_id.IsZero()) attrs.push_back(logging::String("account_id", id::Encode("acc", p.account_id)));
  if (!p.session_id.IsZero()) attrs.push_back(logging::String("session_id", id::Encode("ses", p.session_id)));
  if (!p.peer.empty()) attrs.push_back(logging::String("peer", p.peer));
  if (attrs.empty()) return ctx;
  return logging::With(ctx, std::move(attrs));
}

void AuthAPI::WriteError(http::ResponseWriter& w, const http::Request& r, const Error& err,
                         std::source_location loc) const {
  WriteDomainError(w, r, log_, err, loc);
}

http::Handler AuthAPI::Authed(AuthedHandler next) const {
  // The handler keeps this, so the AuthAPI must outlive it.
  return [this, next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    BearerToken bearer = BearerTokenOf(r);
    // A present bearer token rules out the cookie even when it is empty or refused. WithCSRF lets
    // bearer requests pass unchecked, so falling back to the cookie here would let a request use
    // the session cookie without the CSRF check.
    std::string token = bearer.present ? bearer.token : ReadCookie(r, kSessionCookie);
    Result<identity::Principal> p = svc_->Authenticate(r.ctx, token, Meta(r));
    if (!p) return WriteError(w, r, p.error());
    // The context is replaced before the handler runs, so its log lines carry the account and
    // session.
    r.ctx = WithPrincipalLog(r.ctx, *p);
    next(w, r, *p);
  };
}

AuthedHandler AuthAPI::AdminOnly(AuthedHandler next) const {
  // Needs a principal already resolved, so it belongs inside Authed.
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
    if (!p.IsAdmin()) return WriteProblem(w, r, apierror::New(403, "forbidden", "not allowed"));
    next(w, r, p);
  };
}

bool AuthAPI::OriginAllowed(const http::Request& r) const {
  std::string origin = r.header.Get("Origin");
  // Referer is consulted only when Origin is absent. A request with neither is refused.
  if (origin.empty()) {
    Result<Url> ref = ParseURL(r.header.Get("Referer"));
    if (!ref || ref->host.empty()) return false;
    origin = ref->scheme + "://" + ref->host;
  }
  for (const std::string& allowed : allowed_origins_)
    if (origin == allowed) return true;
  Result<Url> u = ParseURL(origin);
  if (!u) return false;
  std::string expected = r.host;
  // X-Forwarded-Host counts only from a declared proxy, since any other peer could write there
  // whatever host makes the comparison succeed.
  if (PeerTrusted(r, proxies_)) {
    std::string forwarded = r.header.Get("X-Forwarded-Host");
    if (!forwarded.empty()) expected = forwarded;
  }
  // The scheme has to match as well: an http origin is refused for a request that arrived over
  // HTTPS, even on the same host.
  return strings::EqualFold(u->host, expected) && u->scheme == (IsHTTPS(r) ? "https" : "http");
}

http::Handler AuthAPI::WithCSRF(http::Handler next, std::shared_ptr<const http::ServeMux> mux) const {
  return [this, next = std::move(next), mux = std::move(mux)](http::ResponseWriter& w, http::Request& r) {
    if (r.method == "GET" || r.method == "HEAD" || r.method == "OPTIONS") return next(w, r);
    // Browsers do not attach a bearer token to a cross-site request on their own, as they do with
    // cookies.
    if (BearerTokenOf(r).present) return next(w, r);
    std::string_view path = r.url.path;
    if (!path.starts_with("/api/") || path.starts_with("/api/v1/federation/peer/")) return next(w, r);
    auto reject = [&](std::string_view title) {
      // The access log and the span name the route the request would have reached.
      r.pattern = mux->Find(r).pattern;
      WriteProblem(w, r, apierror::New(403, "csrf_rejected", title));
    };
    if (!OriginAllowed(r)) return reject("Cross-site request rejected");
    // Without a session cookie, as at a first sign-in, there is no session to misuse and the
    // origin check is enough.
    if (!ReadCookie(r, kSessionCookie).empty()) {
      std::string cookie = ReadCookie(r, kCSRFCookie);
      std::string header = r.header.Get("X-CSRF-Token");
      // An empty cookie is refused first, or it would match a missing header. The lengths must
      // agree before CRYPTO_memcmp, which reads cookie.size() bytes from both sides and takes the
      // same time wherever they differ.
      if (cookie.empty() || header.size() != cookie.size() ||
          CRYPTO_memcmp(header.data(), cookie.data(), cookie.size()) != 0) {
        return reject("Missing or invalid CSRF token");
      }
    }
    next(w, r);
  };
}

}  // namespace quillmere::httpapi
