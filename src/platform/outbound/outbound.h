// The guarded outbound HTTP client: every request the server sends to the outside world
// (metadata providers, module fetches, downloads, error reports, updates...) goes through a
// Client, so that a hostile URL, name or redirect cannot turn the server against the
// machine itself, the household's network or a cloud metadata service.
//
// A client refuses URLs outside its host allow-list, schemes other than https (and http
// when allowed) and URLs carrying credentials; checks every address at the moment it is
// connected to, after name resolution; never connects to the server's own listening ports;
// follows redirects itself, checking every hop; spaces its requests; caps the bodies it
// reads; retries once when the peer answers 429; and keeps URL paths and queries out of
// its error texts.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http/http.h"
#include "base/netaddr.h"
#include "base/result.h"
#include "base/time.h"

namespace quillmere::outbound {

// The URL's host (or a redirect's) is not in the allow-list.
extern const Error kErrHostNotAllowed;  // "outbound: host not allowed"
// The address of a connection is refused by the policy in force.
extern const Error kErrPrivateAddress;  // "outbound: private or local address refused"
// A body exceeds the client's MaxBody.
extern const Error kErrResponseTooLarge;  // "outbound: response too large"
// The refusals of a URL or of a redirect's target: a fifth redirect, user information in
// the URL, a scheme the client does not speak (its text names the scheme).
extern const Error kErrTooManyRedirects;  // "outbound: too many redirects"
extern const Error kErrCredentials;       // "outbound: credentials in URL refused"
extern const Error kErrSchemeRefused;     // "outbound: scheme "ftp" refused" unwraps to it

// A request prepared for Client::Do (and what a RoundTripper receives).
struct Request {
  std::string method = "GET";
  std::string url;  // absolute URL
  http::Header header;
  // The body sent with the request; none when absent.
  std::optional<std::string> body;
  // Further headers that carry credentials (API keys...). They are dropped, with
  // Authorization, Cookie and Proxy-Authorization, before a redirect to another host or
  // from https to http.
  std::vector<std::string> secret_headers;
};

// A response body that the caller reads. Closing it (or destroying it) ends the transfer;
// an unread rest is dropped with its connection.
class Body {
 public:
  virtual ~Body() = default;
  // Reads up to buf.size() bytes; 0 at the end of the body.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  virtual void Close() = 0;
};

// The answer of Do: status and headers, with the body still to be read.
struct StreamResponse {
  int status = 0;
  http::Header header;
  std::unique_ptr<Body> body;
  // The address that gave this answer, after the redirects followed.
  std::string url;
};

// An HTTP transport: sends one request and returns its answer, following no redirects.
class RoundTripper {
 public:
  virtual ~RoundTripper() = default;
  virtual Result<StreamResponse> RoundTrip(const Context& ctx, const Request& req) = 0;
};

struct Options {
  // Host names (or host:port) that may be requested, compared without regard to case.
  std::vector<std::string> hosts;
  // Any host may be requested (the address checks still apply).
  bool any_host = false;
  // The caller streams large bodies through Do: no overall time limit and no transparent
  // decompression.
  bool stream = false;
  // No address check at all when connecting.
  bool allow_private = false;
  // http URLs are allowed besides https ones.
  bool allow_http = false;
  // The home-network policy of connecting instead of the public one.
  bool local_network = false;
  // Overall time limit of one request (unless stream). Default 15 s.
  Duration timeout{0};
  // Time limit for the response headers. Default: timeout.
  Duration header_timeout{0};
  // Largest body that Get, Post and PostForm accept. Default 4 MiB.
  int64_t max_body = 0;
  // Least time between the starts of two requests of this client. Default none.
  Duration min_interval{0};
  // The User-Agent header. Default "Quillmere".
  std::string user_agent;
  // Redirects are not followed: the redirect answer is returned as it is.
  bool no_redirects = false;
  // Replaces the guarded transport entirely; the address checks are then its business.
  std::shared_ptr<RoundTripper> round_tripper;
  // Limit of the response headers' size. Default: the HTTP library's own limit.
  int64_t max_header_bytes = 0;
  // Run on every address and port about to be connected to, after name resolution, in
  // place of the built-in address checks (allow_private and local_network then play no
  // part): a client whose peers are chosen by people (linked servers) brings its own rule.
  // Its refusal is the request's error.
  std::function<Status(const net::Addr& addr, int port)> dial_check;
  // Every connection goes to this unix socket, whatever the URL's host (a placeholder such
  // as "docker", still checked against hosts); the address checks do not apply and the
  // connection has no time limit of its own. A local daemon's API, never the network.
  std::string unix_socket;
};

inline constexpr Duration kDefaultTimeout = std::chrono::seconds(15);
inline constexpr int64_t kDefaultMaxBody = 4 << 20;
inline constexpr std::string_view kDefaultUserAgent = "Quillmere";

// The result of Get, Post and PostForm: any status (4xx and 5xx included), the headers
// and the whole body (at most MaxBody bytes).
struct Response {
  int status = 0;
  http::Header header;
  std::string body;
};

// Form values in the order given; encoding sorts them by key.
using FormValues = std::vector<std::pair<std::string, std::string>>;
// "application/x-www-form-urlencoded" text of the values, sorted by key (stable: repeated
// keys keep their order); also the query of a GET built from parameters.
std::string EncodeForm(const FormValues& values);

class Client {
 public:
  // Get and Post read the whole body within the cap; after a 429 answer they wait for the
  // peer's Retry-After (2 s when missing, not at all above 30 s) and retry once.
  Result<Response> Get(const Context& ctx, std::string_view url, const http::Header& headers = {},
                       std::span<const std::string> secret_headers = {}) const;
  Result<Response> Post(const Context& ctx, std::string_view url, const http::Header& headers,
                        std::string_view body, std::span<const std::string> secret_headers = {}) const;
  // Sends the values as "application/x-www-form-urlencoded".
  Result<Response> PostForm(const Context& ctx, std::string_view url, const FormValues& values) const;
  // Sends a prepared request; the caller reads and closes the body. No cap, no retry.
  Result<StreamResponse> Do(const Context& ctx, Request req) const;

  // The options with the defaults applied.
  const Options& options() const;

  struct Impl;
  explicit Client(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

 private:
  std::shared_ptr<Impl> impl_;  // shared by copies: a copy is the same client
};

// Builds a client; never fails.
Client New(Options o);

// Records the port of one of the server's listeners (process-wide): a TCP listener with a
// port above 0. `network` is "tcp", "tcp4" or "tcp6" (others are ignored) and `address`
// its "host:port".
void AddOwnPort(std::string_view network, std::string_view address);
// The same from a listening socket's descriptor.
void AddOwnPortOf(int listener_fd);
// The recorded ports.
std::vector<int> OwnPorts();

// Whether the public policy refuses the address (the address test alone, without ports).
bool RefusedAddress(const net::Addr& addr);
// Whether the home-network policy refuses connecting to the address and port, the
// server's own ports included.
bool LocalRefused(const net::Addr& addr, int port);

}  // namespace quillmere::outbound
