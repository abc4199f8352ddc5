// The guarded clients of live TV. Playlists, guides, logos, programme images, stream
// inputs and recordings are addresses that administrators and modules give; every request
// to them is checked at each connection (redirects included) so that such an address
// cannot turn the server against the household's network, a cloud metadata service or
// the server itself.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/netaddr.h"
#include "base/result.h"
#include "platform/outbound/outbound.h"

namespace quillmere::livetv {

struct Source;

// A connection or stream input to an address the rule refuses, or a host that does not
// resolve.
extern const Error kErrLocalRefused;  // "livetv: address on the local network refused"
// A fifth redirect, or one to another scheme than http and https or with user information.
extern const Error kErrRedirectRefused;  // "livetv: redirect refused"

// Whether an IP address (4 or 16 bytes; an IPv4-mapped one counts as its IPv4 address) is
// public: not loopback, private, link-local, multicast, unspecified or reserved.
bool PublicOnly(std::span<const uint8_t> ip);

// The outbound options of live TV's clients: any host, http allowed, the home-network
// policy when allow_local (the server's own ports still refused) else the public one;
// 20 s for the answer's headers; 120 s for the whole request, except for a recording,
// which has no overall limit and whose redirects are handed back unfollowed.
outbound::Options ClientOptions(bool allow_local, bool recording, std::string_view app_version);

// An outbound client whose refusals read as live TV's own (kErrLocalRefused,
// kErrRedirectRefused); other failures pass unchanged.
class HTTPClient {
 public:
  explicit HTTPClient(outbound::Client c) : c_(std::move(c)) {}
  Result<outbound::Response> Get(const Context& ctx, std::string_view url, const http::Header& headers = {}) const;
  Result<outbound::StreamResponse> Do(const Context& ctx, outbound::Request req) const;
  const outbound::Client& outbound() const { return c_; }

  // The refusal of the outbound client as live TV names it.
  static Error Map(const Error& err);

 private:
  outbound::Client c_;
};

// Reads a body up to limit bytes and one more, so that a cut can be told from an end: the
// bytes (limit at most) and whether the body went on.
Result<std::string> ReadCapped(outbound::Body& body, size_t limit, bool& cut);

// Closes an answer's body on every way out.
struct BodyCloser {
  outbound::Body* body;
  ~BodyCloser() {
    if (body) body->Close();
  }
};

// The guarded client (a whole request within 120 s, at most four redirects followed).
std::shared_ptr<HTTPClient> PublicHTTPClient(bool allow_local, std::string_view app_version = "dev");
// The same guard for the bytes of a live stream: no overall limit (a stream lasts), no
// transparent decompression, redirects followed.
std::shared_ptr<HTTPClient> StreamHTTPClient(bool allow_local, std::string_view app_version = "dev");
// The same guard for recordings: no overall limit, redirects handed back.
std::shared_ptr<HTTPClient> RecordingHTTPClient(bool allow_local, std::string_view app_version = "dev");

// Every IP address of a host (IPv4 and IPv6); an IP literal is itself.
using Resolver = std::function<Result<std::vector<net::Addr>>(const Context& ctx, const std::string& host)>;
Result<std::vector<net::Addr>> ResolveHost(const Context& ctx, const std::string& host);

// The local-network rule for a stream input of the source: a source allowing local
// addresses (not a module's) passes unresolved; otherwise every address of the host must
// pass (a module's source: the home-network test on the address's port; without local
// access: public). Refusals are kErrLocalRefused.
Status StreamAllowed(const Context& ctx, std::string_view url, const Source& src, const Resolver& resolve = ResolveHost);

}  // namespace quillmere::livetv
