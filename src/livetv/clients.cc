/*
 * Builds the outbound HTTP clients of live TV and decides which addresses a stream input may use.
 * The three factories start from ClientOptions and differ in streaming and redirects, and
 * HTTPClient turns the outbound refusals into live TV's own errors. Inputs that do not go through
 * these clients are checked by StreamAllowed, which resolves the host and tests its addresses
 * before use. ReadCapped bounds what is kept of a body.
 */
#include "livetv/clients.h"

#include <netdb.h>
#include <sys/socket.h>

#include <array>
#include <charconv>
#include <cstring>

#include "base/format.h"
#include "base/url.h"
#include "livetv/livetv.h"

namespace quillmere::livetv {

const Error kErrLocalRefused = Error::Fixed("livetv: address on the local network refused");
const Error kErrRedirectRefused = Error::Fixed("livetv: redirect refused");

namespace {

constexpr Duration kHeaderTimeout = seconds(20);
constexpr Duration kRequestTimeout = seconds(120);

// The address's own port when it is a 16-bit decimal number, else the scheme's default.
int PortOf(const Url& u) {
  const std::string text = u.Port();
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  // The conversion stops at the first character that is no digit, so the end must be reached:
  // "8080x" falls back to the scheme's default. It also accepts a minus sign and values such as
  // 70000, hence the range test.
  if (!text.empty() && ec == std::errc() && end == text.data() + text.size() && port >= 0 && port <= 65535) return port;
  if (u.scheme == "http") return 80;
  if (u.scheme == "https") return 443;
  if (u.scheme == "rtsp") return 554;
  return 0;
}

}  // namespace

bool PublicOnly(std::span<const uint8_t> ip) {
  net::Addr a;
  if (ip.size() == 4) {
    a = net::Addr::From4({ip[0], ip[1], ip[2], ip[3]});
  } else if (ip.size() == 16) {
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), ip.data(), 16);
    a = net::Addr::From16(b).Unmap();
  } else {
    // Bytes of any other length are no IP address and count as not public.
    return false;
  }
  return !outbound::RefusedAddress(a);
}

outbound::Options ClientOptions(bool allow_local, bool recording, std::string_view app_version) {
  outbound::Options o;
  o.any_host = true;
  o.allow_http = true;
  o.local_network = allow_local;
  o.header_timeout = kHeaderTimeout;
  o.timeout = kRequestTimeout;
  o.user_agent = "Quillmere/" + std::string(app_version.empty() ? "dev" : app_version);
  // StreamHTTPClient needs the first of these flags without the second, so it passes recording as
  // false and sets stream itself.
  if (recording) {
    o.stream = true;
    o.no_redirects = true;
  }
  return o;
}

// Three different outbound refusals become one redirect error, and the original is not kept. Code
// that needs to tell them apart must look before this mapping.
Error HTTPClient::Map(const Error& err) {
  if (Is(err, outbound::kErrPrivateAddress)) return kErrLocalRefused;
  if (Is(err, outbound::kErrTooManyRedirects) || Is(err, outbound::kErrCredentials) ||
      Is(err, outbound::kErrSchemeRefused))
    return kErrRedirectRefused;
  return err;
}

Result<outbound::Response> HTTPClient::Get(const Context& ctx, std::string_view url,
                                           const http::Header& headers) const {
  Result<outbound::Response> r = c_.Get(ctx, url, headers);
  if (!r) return Fail(Map(r.error()));
  return r;
}

Result<outbound::StreamResponse> HTTPClient::Do(const Context& ctx, outbound::Request req) const {
  Result<outbound::StreamResponse> r = c_.Do(ctx, std::move(req));
  if (!r) return Fail(Map(r.error()));
  return r;
}

std::shared_ptr<HTTPClient> PublicHTTPClient(bool allow_local, std::string_view app_version) {
  return std::make_shared<HTTPClient>(outbound::New(ClientOptions(allow_local, false, app_version)));
}

std::shared_ptr<HTTPClient> StreamHTTPClient(bool allow_local, std::string_view app_version) {
  outbound::Options o = ClientOptions(allow_local, false, app_version);
  o.stream = true;
  return std::make_shared<HTTPClient>(outbound::New(std::move(o)));
}

std::shared_ptr<HTTPClient> RecordingHTTPClient(bool allow_local, std::string_view app_version) {
  return std::make_shared<HTTPClient>(outbound::New(ClientOptions(allow_local, true, app_version)));
}

Result<std::vector<net::Addr>> ResolveHost(const Context&, const std::string& host) {
  // A literal needs no lookup, so a source given by IP address works without a resolver.
  if (Result<net::Addr> literal = net::Addr::Parse(host)) return std::vector<net::Addr>{*literal};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Naming one socket type keeps getaddrinfo from listing the same address once for each type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Fail(Errorf("livetv: resolve %s: %s", host, gai_strerror(rc)));
  std::vector<net::Addr> out;
  for (addrinfo* p = res; p; p = p->ai_next) {
    if (p->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(p->ai_addr);
      std::array<uint8_t, 4> b;
      // The address is already in network byte order, the order in which From4 takes its bytes.
      std::memcpy(b.data(), &sin->sin_addr, 4);
      out.push_back(net::Addr::From4(b));
    } else if (p->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(p->ai_addr);
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      out.push_back(net::Addr::From16(b));
    }
  }
  freeaddrinfo(res);
  return out;
}

Status StreamAllowed(const Context& ctx, std::string_view url, const Source& src, const Resolver& resolve) {
  const bool module = src.IsModule();
  // A module's source goes on even with allow_local, because the port test below must still see
  // its addresses.
  if (src.allow_local && !module) return Ok();
  Result<Url> u = ParseURL(url);
  if (!u || u->Hostname().empty()) return Fail(kErrLocalRefused);
  Result<std::vector<net::Addr>> addrs = resolve(ctx, u->Hostname());
  if (!addrs || addrs->empty()) return Fail(kErrLocalRefused);
  const int port = PortOf(*u);
  for (const net::Addr& a : *addrs) {
    const net::Addr plain = a.Unmap();
    if (module && outbound::LocalRefused(plain, port)) return Fail(kErrLocalRefused);
    if (!src.allow_local && outbound::RefusedAddress(plain)) return Fail(kErrLocalRefused);
  }
  return Ok();
}

Result<std::string> ReadCapped(outbound::Body& body, size_t limit, bool& cut) {
  std::string out;
  char buf[64 * 1024];
  cut = false;
  // With a limit of 10, a body of 10 bytes leaves room for one more read, which returns 0: not
  // cut. A body of 11 fills that extra byte, ends the loop and is trimmed to 10 with cut set. A
  // failed read drops what was gathered.
  while (out.size() <= limit) {
    size_t room = std::min(sizeof(buf), limit + 1 - out.size());
    size_t n = TRY(body.Read(std::span<char>(buf, room)));
    if (n == 0) return out;
    out.append(buf, n);
  }
  out.resize(limit);
  cut = true;
  return out;
}

}  // namespace quillmere::livetv
