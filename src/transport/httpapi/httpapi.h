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
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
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
#include "platform/apierror/apierror.h"
#include "platform/id/id.h"
#include "platform/logging/logger.h"

namespace quillmere::telemetry {
class TracerProvider;
class MeterProvider;
}  // namespace quillmere::telemetry

namespace quillmere::httpserver {
class Server;
class Listener;
}  // namespace quillmere::httpserver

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

// The correlation id of the request whose context this is ("" when none).
std::string CorrelationID(const Context& ctx);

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

// --- Routes ---------------------------------------------------------------------------

// "unmatched" for an empty pattern, else the path of the pattern ("GET /a" → "/a").
std::string RouteOf(std::string_view pattern);
// The method for metrics and logs: the usual seven as they are, "_OTHER" for the rest.
std::string NormalizeMethod(std::string_view method);
bool IsHealthPath(std::string_view path);
// s when at most n bytes, else its first n bytes (never cutting a character) and "…".
std::string Truncate(std::string_view s, size_t n);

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

}  // namespace quillmere::httpapi
