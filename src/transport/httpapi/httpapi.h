// The HTTP API: the one request handler of the server (route table and the layers around
// it), the server that carries it, and the helpers every route handler answers with.
//
// A route handler is a plain function of the answer and the request:
//
//   mux.Handle("GET /api/v1/jobs/{id}", [svc](http::ResponseWriter& w, http::Request& r) {
//     auto job_id = httpapi::PathID(w, r, "id", "job");
//     if (!job_id) return;  // already answered 404
//     Result<jobs::View> v = svc->Get(r.ctx, *job_id);
//     if (!v) return httpapi::WriteDomainError(w, r, v.error());
//     httpapi::WriteJSON(w, 200, ViewJSON(*v));
//   });
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <functional>
#include <limits>
#include <type_traits>
#include <memory>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/http/http.h"
#include "base/http/mux.h"
#include "base/netaddr.h"
#include "base/result.h"
#include "base/time.h"
#include "identity/identity.h"
#include "platform/apierror/apierror.h"
#include "platform/id/id.h"
#include "platform/logging/logger.h"

namespace quillmere::blueprint::studio {
class Studio;
}  // namespace quillmere::blueprint::studio

namespace quillmere::telemetry {
class TracerProvider;
class MeterProvider;
}  // namespace quillmere::telemetry

namespace quillmere::identity {
class Service;
}  // namespace quillmere::identity

namespace quillmere::jobs {
class Queue;
}  // namespace quillmere::jobs

namespace quillmere::catalog {
class Service;
struct ArtworkCache;
}  // namespace quillmere::catalog
namespace quillmere::library {
class Service;
}  // namespace quillmere::library
namespace quillmere::events {
class Bus;
}  // namespace quillmere::events

namespace quillmere::modules {
class Service;
}  // namespace quillmere::modules

namespace quillmere::screensaver {
class Service;
}  // namespace quillmere::screensaver
namespace quillmere::welcome {
class Service;
}  // namespace quillmere::welcome

namespace quillmere::system {
class Service;
}  // namespace quillmere::system

namespace quillmere::remote {
class Service;
}  // namespace quillmere::remote

namespace quillmere::playback {
class Service;
}  // namespace quillmere::playback

namespace quillmere::musicplayer {
class Service;
}  // namespace quillmere::musicplayer

namespace quillmere::migration {
class Service;
}  // namespace quillmere::migration

namespace quillmere::downloads {
class Service;
}
namespace quillmere::subtitles {
class Service;
}
namespace quillmere::offline {
class Service;
}  // namespace quillmere::offline

namespace quillmere::guardian {
class Service;
}  // namespace quillmere::guardian
namespace quillmere::privatespace {
class Service;
}  // namespace quillmere::privatespace
namespace quillmere::federation {
class Service;
}  // namespace quillmere::federation
namespace quillmere::livetv {
class Service;
}  // namespace quillmere::livetv

namespace quillmere::logging {
class Recent;
class Level;
}  // namespace quillmere::logging
namespace quillmere::errorreport {
class Service;
}  // namespace quillmere::errorreport

namespace quillmere::httpserver {
class Server;
class Listener;
}  // namespace quillmere::httpserver

namespace quillmere::modules::store {
class Store;
}

namespace quillmere::surfaces {
class Registry;
}

namespace quillmere::updates {
class Service;
}

namespace quillmere::notify {
class Service;
}

namespace quillmere::httpapi {

// A readiness check: healthy when Func returns no error.
struct Check {
  std::string name;
  std::function<Status(const Context& ctx)> func;
};

struct Build {
  std::string version;
  std::string commit;
};

// Asks the job queue for a disk probe and a checksum pass now; the checksum job's public id.
using GuardianVerify = std::function<Result<std::string>(const Context& ctx)>;

// What the handler is built from. Every service is optional; the route groups of a
// service are registered only when it is set.
struct Options {
  logging::Logger logger;
  // The installation key: 64 bytes, the Ed25519 seed followed by the public key.
  std::optional<std::array<uint8_t, 64>> server_key;
  Build build;
  std::vector<std::string> roles;
  std::vector<Check> ready_checks;
  std::vector<net::Prefix> trusted_proxies;
  Duration check_timeout{0};  // zero or negative: 2 s
  // Spans and request instruments; the process-wide providers when null.
  std::shared_ptr<telemetry::TracerProvider> tracer_provider;
  std::shared_ptr<telemetry::MeterProvider> meter_provider;
  std::vector<net::Prefix> local_networks;
  std::vector<std::string> allowed_origins;
  std::string web_dir;  // the web client's folder; none when empty
  // The folder of the Android packages the server carries; no app download routes when empty.
  std::string clients_dir;
  // Accounts and sign-in: the account API, the CSRF layer and every route group but the
  // probes and the server information need it.
  std::shared_ptr<identity::Service> identity;
  // The job queue: the job routes (with the identity service).
  std::shared_ptr<jobs::Queue> jobs;
  // The library service: the library routes (with the identity service).
  std::shared_ptr<library::Service> libraries;
  // The event bus: the live event stream (with the identity service). Open streams end when
  // stop ends (the server's run), without waiting for the graceful stop's time; the
  // re-check of a stream's session comes every event_ping (25 s) and a stream lasts at
  // most event_lifetime (15 min).
  std::shared_ptr<events::Bus> bus;
  Context stop;
  Duration event_ping{0};
  Duration event_lifetime{0};
  // The catalogue service: the catalogue routes (with the identity service).
  std::shared_ptr<catalog::Service> catalog;
  // The artwork cache the image routes serve from; absent: every image is not found.
  std::shared_ptr<const catalog::ArtworkCache> artwork;
  // The module service: the module routes, and with metadata_sources (core module ids, in
  // their order) the metadata-source routes.
  std::shared_ptr<modules::Service> modules;
  std::vector<std::string> metadata_sources;
  // The module store: its routes (with the identity and module services).
  std::shared_ptr<modules::store::Store> module_store;
  // The blueprint studio: with the module service, the studio routes (catalogues, drafts,
  // images).
  std::shared_ptr<blueprint::studio::Studio> studio;
  // The welcome module: its routes and the welcome of the invitation look-up.
  std::shared_ptr<welcome::Service> welcome;
  // The system report: GET /api/v1/admin/server.
  std::shared_ptr<system::Service> system;
  // The logger's recent-problems collector: the error log routes; with the run-time level
  // also the log-level routes.
  std::shared_ptr<logging::Recent> recent;
  // The error-report service; its routes are mounted only with the collector above.
  std::shared_ptr<errorreport::Service> error_reports;
  std::shared_ptr<logging::Level> level;
  // Remote control of TVs: the remote routes (with the identity service); its commands and
  // consent requests reach the TVs through the event stream.
  std::shared_ptr<remote::Service> remote;
  // Playback: the session routes (with the identity service) and the media routes, which
  // the playback token alone opens.
  std::shared_ptr<playback::Service> playback;
  // The watch-state import: its two administrator routes (with the identity service).
  std::shared_ptr<migration::Service> migration;
  // Offline copies of the signed-in account (with the identity service).
  std::shared_ptr<offline::Service> offline;
  // The subtitles searched and saved for a title's file; none: no subtitle routes.
  std::shared_ptr<subtitles::Service> subtitles;
  // The download manager: the queue and debrid routes; none: no download routes.
  std::shared_ptr<downloads::Service> downloads;
  // The guardian: its administrator routes (with the identity service), and the request of a
  // verification now (none: the verify route answers 503).
  std::shared_ptr<guardian::Service> guardian;
  GuardianVerify guardian_verify;
  // The private space of the signed-in account (with the identity service); the account
  // answers then show the bytes each account holds in it.
  std::shared_ptr<privatespace::Service> private_space;
  // Federation: the link and invitation routes (with the identity service) and the peer
  // prefix other servers call.
  std::shared_ptr<federation::Service> federation;
  // The music player: the queue routes of the caller's device (with the identity service).
  std::shared_ptr<musicplayer::Service> music_player;
  // Live TV: the /api/v1/tv routes (with the identity service).
  std::shared_ptr<livetv::Service> livetv;
  // The surface registry: the surface routes (with the identity service).
  std::shared_ptr<surfaces::Registry> surfaces;
  // The screensaver: the scene of idle apps (with the identity service).
  std::shared_ptr<screensaver::Service> screensaver;
  // The self-update: the administrators' update routes (with the identity service; the
  // settings route and the answers' "feature" only with the module service).
  std::shared_ptr<updates::Service> updates;
  // The notification inbox: the caller's notifications and the push registration of its
  // device (with the identity service).
  std::shared_ptr<notify::Service> notify;
};

// The whole API as one handler. Fails when two routes conflict or the request instruments
// cannot be made.
Result<http::Handler> NewHandler(Options opts);

// The HTTP server of the API on addr, with the server's limits: 10 s to read a request
// header, 30 s to read a whole request, 120 s idle between requests, 64 KiB of header.
// Serve it on a listener (see LimitListener), stop it with Shutdown.
// The server's own failures are logged at level warn.
std::unique_ptr<httpserver::Server> NewServer(std::string_view addr, http::Handler handler,
                                              logging::Logger logger = {});

// A TCP listener for the API on addr ("host:port", ":port"), its port recorded as one of
// the server's own so that outbound requests never connect back into the server.
Result<std::unique_ptr<httpserver::Listener>> Listen(std::string_view addr);

// Caps on open connections: in all, and per client address (an IPv6 client by its /64).
inline constexpr int kMaxConnections = 4096;
inline constexpr int kMaxConnectionsPerAddr = 256;
// A listener that closes at once every connection over a cap; addresses in exempt (the
// trusted proxies) count toward the total only.
std::unique_ptr<httpserver::Listener> LimitListener(std::unique_ptr<httpserver::Listener> l,
                                                    int max = kMaxConnections,
                                                    int per_addr = kMaxConnectionsPerAddr,
                                                    std::vector<net::Prefix> exempt = {});
// The per-address key of a peer "ip:port"; counted is false for exempt addresses and for
// peers that are not an IP address with a port.
struct LimitKey {
  std::string key;
  bool counted = false;
};
LimitKey KeyOf(std::string_view remote_addr, const std::vector<net::Prefix>& exempt);

// The correlation id of the request whose context this is ("" when none).
std::string CorrelationID(const Context& ctx);

// 1,048,576 bytes from the secure random source, made once when the handler is built: the
// payload the bandwidth test of the players downloads.
std::string_view RandomBlock();

// --- Answers -------------------------------------------------------------------------

// A JSON answer: Content-Type application/json, Cache-Control no-store, the status, the
// value and a line feed.
void WriteJSON(http::ResponseWriter& w, int status, const nlohmann::ordered_json& value);
void WriteJSON(http::ResponseWriter& w, int status, const nlohmann::json& value);
// The same encoding without the line feed (invalid UTF-8 replaced).
std::string MarshalJSON(const nlohmann::ordered_json& value);

// A problem answer with the request's correlation id.
void WriteProblem(http::ResponseWriter& w, const http::Request& r, apierror::Problem p);
// The problem 400 bad_request "Bad request" with the given detail.
apierror::Problem BadRequest(std::string_view detail);

// The answer for an error a service returned: a coded error answers with its own code,
// status and message (logged at warn from 500 on); the request's cancellation answers
// nothing; anything else is logged at error and answered 500 internal. The log line names
// the caller's position (leave loc to its default).
void WriteDomainError(http::ResponseWriter& w, const http::Request& r, const logging::Logger& log, const Error& err,
                      std::source_location loc = std::source_location::current());
// Marks the request's failure as one the server expects from its clients (an upload cut by a
// phone that lost its network): its access line stays at info, out of the recent problems.
void MarkExpectedFailure(const Context& ctx);
// One log line for a failed request: method, route, status, code, the identifiers of the
// path, the error.
void LogRequestError(const http::Request& r, const logging::Logger& log, int level, std::string_view msg,
                     const Error& err, int status, std::string_view code,
                     std::source_location loc = std::source_location::current());
// The status of an identity error code (400 for a code not in the table).
int IdentityStatus(std::string_view code);

// Reads a public identifier ("job_...") from the path wildcard; when it is malformed or of
// another kind, answers 404 not_found and returns nothing.
std::optional<id::ID> PathID(http::ResponseWriter& w, const http::Request& r, std::string_view name,
                             std::string_view prefix);

// --- Accounts: who is calling ------------------------------------------------------------

// A handler of a request made by a signed-in caller.
using AuthedHandler = std::function<void(http::ResponseWriter& w, http::Request& r, const identity::Principal& p)>;

// The account API shared by every route group: who calls (session token or cookie, device
// secret), from where (client address behind declared proxies, home network or not, HTTPS),
// the three browser cookies and the CSRF layer. Made once by NewHandler when the identity
// service is set; groups take it as `const AuthAPI&`.
//
//   mux.Handle("GET /api/v1/jobs", auth.Authed(auth.AdminOnly(
//       [svc](http::ResponseWriter& w, http::Request& r, const identity::Principal& p) { ... })));
class AuthAPI {
 public:
  AuthAPI(std::shared_ptr<identity::Service> svc, logging::Logger log, std::vector<net::Prefix> proxies,
          std::vector<net::Prefix> local_networks, std::vector<std::string> allowed_origins);

  const std::shared_ptr<identity::Service>& Identity() const { return svc_; }
  // The welcome module, when the server has it (set once, before serving).
  void SetWelcome(std::shared_ptr<welcome::Service> w) { welcome_ = std::move(w); }
  const std::shared_ptr<welcome::Service>& Welcome() const { return welcome_; }
  // The bytes an account holds in its private space, for the account answers (set once,
  // before serving; 0 for every account without it).
  void SetPrivateUsage(std::function<int64_t(const id::ID& account)> f) { private_usage_ = std::move(f); }
  int64_t PrivateUsage(const id::ID& account) const { return private_usage_ ? private_usage_(account) : 0; }
  const logging::Logger& Log() const { return log_; }

  // Authenticates the request (bearer token, else the session cookie) and calls next with
  // the principal, its log attributes added to r.ctx; failures answer the identity
  // error's problem (401 unauthenticated, session_expired, session_locked, 403
  // remote_access_denied) and next is not called.
  http::Handler Authed(AuthedHandler next) const;
  // Inside Authed: next only for an administrator who entered the password (IsAdmin);
  // others get 403 forbidden "not allowed".
  AuthedHandler AdminOnly(AuthedHandler next) const;

  // The client address and whether it is in the home network.
  identity::RequestMeta Meta(const http::Request& r) const;
  // Forwarding headers from a peer that is not a declared proxy (warned once per process).
  bool UndeclaredProxy(const http::Request& r) const;
  // The warning for a password received over plain HTTP from outside the home (once an hour).
  void WarnClear(const http::Request& r, const identity::RequestMeta& m) const;
  bool IsHTTPS(const http::Request& r) const;
  // Cookies by base name ("quillmere_session"): "__Host-" prefixed and Secure over HTTPS.
  std::string ReadCookie(const http::Request& r, std::string_view base) const;
  // The zero time as expiry clears the cookie.
  void SetCookie(http::ResponseWriter& w, const http::Request& r, std::string_view base, std::string_view value,
                 bool http_only, Time expires) const;
  // X-Device-Secret, else the device cookie.
  std::string DeviceSecret(const http::Request& r) const;
  // The CSRF layer: API writes need a matching origin, and with a session cookie an
  // X-CSRF-Token equal to the CSRF cookie; bearer requests pass.
  http::Handler WithCSRF(http::Handler next, std::shared_ptr<const http::ServeMux> mux) const;
  bool OriginAllowed(const http::Request& r) const;
  // WriteDomainError with the account API's logger.
  void WriteError(http::ResponseWriter& w, const http::Request& r, const Error& err,
                  std::source_location loc = std::source_location::current()) const;

 private:
  std::shared_ptr<identity::Service> svc_;
  std::shared_ptr<welcome::Service> welcome_;
  std::function<int64_t(const id::ID&)> private_usage_;
  logging::Logger log_;
  std::vector<net::Prefix> proxies_;
  std::vector<net::Prefix> local_networks_;
  std::vector<std::string> allowed_origins_;
  mutable std::once_flag warn_proxy_;
  mutable std::atomic<int64_t> clear_warned_at_{0};
};

inline constexpr std::string_view kSessionCookie = "quillmere_session";
inline constexpr std::string_view kDeviceCookie = "quillmere_device";
inline constexpr std::string_view kCSRFCookie = "quillmere_csrf";

// The bearer token of the Authorization header: present when the header begins with
// "Bearer " (any case) and has 8 characters at least; the token may then be empty.
struct BearerToken {
  std::string token;
  bool present = false;
};
BearerToken BearerTokenOf(const http::Request& r);
// 24 random bytes, URL-safe Base64 without padding.
std::string NewCSRFToken();
// The principal's log attributes (account_id, session_id, peer) in the context.
Context WithPrincipalLog(const Context& ctx, const identity::Principal& p);

// --- Request bodies -----------------------------------------------------------------------

// A field of a request body: its JSON key and how to store a value into the record.
struct BodyField {
  std::string_view name;
  std::function<void(const nlohmann::json&)> set;  // throws nlohmann::json::exception
};
namespace body_detail {
// A record declared with QM_JSON_BODY inside a body is read with the same rules: an object,
// keys ignoring case, unknown keys refused (thrown as nlohmann::json::type_error).
template <class T>
concept BodyRecord = requires(T& t) { JSONBodyFields(t); };
void SetFields(const nlohmann::json& j, const std::vector<BodyField>& fields);
template <class T>
void Set(const nlohmann::json& j, T& out) {
  if constexpr (BodyRecord<T>) {
    SetFields(j, JSONBodyFields(out));
  } else {
    if constexpr (std::is_integral_v<T> && !std::is_same_v<T, bool>) {
      // A number written with a fraction or an exponent is read as a double; one beyond
      // the field's range (2e91 for an int) cannot become it (undefined behaviour that gave
      // a wrong value), so it is refused like any value of the wrong kind.
      if (j.is_number_float()) {
        const double d = j.get<double>();
        if (!(d >= static_cast<double>(std::numeric_limits<T>::min()) &&
              d < static_cast<double>(std::numeric_limits<T>::max()) + 1.0))
          throw nlohmann::json::out_of_range::create(406, "number out of range", &j);
      }
    }
    j.get_to(out);
  }
}
// A list of such records: each element read with the same rules.
template <class T>
  requires BodyRecord<T>
void Set(const nlohmann::json& j, std::vector<T>& out) {
  out.clear();
  for (const nlohmann::json& e : j.get_ref<const nlohmann::json::array_t&>()) {  // throws when not a list
    T v{};
    Set(e, v);
    out.push_back(std::move(v));
  }
}
// A list of whole numbers: each element held to the range as above.
template <class T>
  requires(std::is_integral_v<T> && !std::is_same_v<T, bool>)
void Set(const nlohmann::json& j, std::vector<T>& out) {
  out.clear();
  for (const nlohmann::json& e : j.get_ref<const nlohmann::json::array_t&>()) {  // throws when not a list
    T v{};
    Set(e, v);
    out.push_back(v);
  }
}
template <class T>
void Set(const nlohmann::json& j, std::optional<T>& out) {
  if (j.is_null()) {
    out.reset();
    return;
  }
  T v{};
  Set(j, v);
  out = std::move(v);
}
}  // namespace body_detail

// The most bytes of a JSON request body, unless a route allows more.
inline constexpr size_t kMaxJSONBody = 64 * 1024;
// Reads a JSON body (at most limit bytes, one value) into a record declared with
// QM_JSON_BODY; keys are matched ignoring case and unknown keys are refused. With max_depth
// above 0, a body nested deeper is refused before it is built. On failure it has answered
// 400 bad_request and returns false: the handler stops.
bool DecodeJSONFields(http::ResponseWriter& w, http::Request& r, std::vector<BodyField> fields,
                      size_t limit = kMaxJSONBody, int max_depth = 0);
template <class T>
bool DecodeJSON(http::ResponseWriter& w, http::Request& r, T& dest, size_t limit = kMaxJSONBody, int max_depth = 0) {
  return DecodeJSONFields(w, r, JSONBodyFields(dest), limit, max_depth);
}
// The same into a plain JSON value (no key check).
bool DecodeJSON(http::ResponseWriter& w, http::Request& r, nlohmann::json& dest, size_t limit = kMaxJSONBody);
// The detail of a failed body read: "body too large", or the reader's message (200 bytes).
std::string JSONErrorDetail(const Error& err);

// --- Long request bodies ----------------------------------------------------------------

// The body of a resumable upload: 60 s without a byte end the request, however long the
// whole body takes, in place of the server's 30 s for a whole request.
inline constexpr Duration kIdleBodyLimit = seconds(60);
void IdleBody(http::Request& r);
namespace detail {
// The limit IdleBody sets (tests shorten it); kIdleBodyLimit unless changed.
void SetIdleBodyLimit(Duration d);
}  // namespace detail

// --- Routes ---------------------------------------------------------------------------

// "unmatched" for an empty pattern, else the path of the pattern ("GET /a" → "/a").
std::string RouteOf(std::string_view pattern);
// The method for metrics and logs: the usual seven as they are, "_OTHER" for the rest.
std::string NormalizeMethod(std::string_view method);
bool IsHealthPath(std::string_view path);
// s when at most n bytes, else its first n bytes (never cutting a character) and "…".
std::string Truncate(std::string_view s, size_t n);
// The path as the access log may show it: the segment after each "/media/s/" (a playback
// token, which opens a film by itself) replaced by "…".
std::string LoggedPath(std::string_view path);

// --- Client address -------------------------------------------------------------------

// Whether an address (IPv4-mapped first unmapped) lies in one of the prefixes.
bool Trusted(const net::Addr& addr, const std::vector<net::Prefix>& prefixes);
// Whether the direct peer of the request is one of the prefixes.
bool PeerTrusted(const http::Request& r, const std::vector<net::Prefix>& prefixes);
// The client's address, looking through trusted proxies' X-Forwarded-For; known is false
// when a trusted proxy gave no usable address.
struct ClientAddr {
  std::string ip;
  bool known = false;
};
ClientAddr ResolveClient(const http::Request& r, const std::vector<net::Prefix>& proxies);
std::string ClientIP(const http::Request& r, const std::vector<net::Prefix>& proxies);

// --- Layers (exposed for tests and for the server's assembly) ----------------------------

http::Handler WithCorrelationID(http::Handler next);
http::Handler WithRecovery(http::Handler next);
http::Handler WithBaseHeaders(std::vector<net::Prefix> trusted_proxies, http::Handler next);
http::Handler WithFallback(std::shared_ptr<const http::ServeMux> mux);
// Gzip for the answers worth it: the web client's pages and a fixed set of API lists.
http::Handler WithCompression(http::Handler next);
bool Compressible(const http::Request& r);
bool CompressedType(std::string_view content_type);
// The web client from its folder: files as they are, index.html for the client's own
// routes; API, probe and non-read requests go on to next.
http::Handler WithWeb(std::string web_dir, http::Handler next);

}  // namespace quillmere::httpapi

// Declares the JSON fields of a request body record, after the record:
//   struct RenameBody { std::string name; std::optional<std::string> sort_name; };
//   QM_JSON_BODY(RenameBody, name, sort_name)
#define QM_JSON_BODY(Type, ...)                                                        \
  [[maybe_unused]] inline std::vector<::quillmere::httpapi::BodyField> JSONBodyFields( \
      Type& qm_body_) {                                                                \
    return {QM_BODY_FOR_EACH_(QM_BODY_FIELD_, __VA_ARGS__)};                             \
  }
#define QM_BODY_FIELD_(f) \
  ::quillmere::httpapi::BodyField{#f, [&qm_body_](const nlohmann::json& j) { ::quillmere::httpapi::body_detail::Set(j, qm_body_.f); }},
#define QM_BODY_PARENS_ ()
#define QM_BODY_EXPAND_(...) QM_BODY_EXPAND3_(QM_BODY_EXPAND3_(QM_BODY_EXPAND3_(QM_BODY_EXPAND3_(__VA_ARGS__))))
#define QM_BODY_EXPAND3_(...) QM_BODY_EXPAND2_(QM_BODY_EXPAND2_(QM_BODY_EXPAND2_(QM_BODY_EXPAND2_(__VA_ARGS__))))
#define QM_BODY_EXPAND2_(...) QM_BODY_EXPAND1_(QM_BODY_EXPAND1_(QM_BODY_EXPAND1_(QM_BODY_EXPAND1_(__VA_ARGS__))))
#define QM_BODY_EXPAND1_(...) __VA_ARGS__
#define QM_BODY_FOR_EACH_(m, ...) __VA_OPT__(QM_BODY_EXPAND_(QM_BODY_FOR_EACH_HELPER_(m, __VA_ARGS__)))
#define QM_BODY_FOR_EACH_HELPER_(m, a, ...) m(a) __VA_OPT__(QM_BODY_FOR_EACH_AGAIN_ QM_BODY_PARENS_(m, __VA_ARGS__))
#define QM_BODY_FOR_EACH_AGAIN_() QM_BODY_FOR_EACH_HELPER_
