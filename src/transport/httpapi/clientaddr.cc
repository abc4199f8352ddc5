/*
 * Finds the address a request is attributed to when it may have come through proxies. The
 * connection's own peer is the answer unless it lies in one of the proxy prefixes; only then is
 * X-Forwarded-For consulted. Addresses are unmapped before the prefix test, so an IPv4 peer seen
 * in IPv6-mapped form still matches an IPv4 prefix.
 */
#include "base/strings.h"
#include "transport/httpapi/httpapi.h"

namespace quillmere::httpapi {

namespace {

// The host part of the connection's remote address (the whole text when it has no port).
std::string PeerHost(const http::Request& r) {
  Result<net::HostPort> hp = net::SplitHostPort(r.remote_addr);
  return hp ? hp->host : r.remote_addr;
}

}  // namespace

bool Trusted(const net::Addr& addr, const std::vector<net::Prefix>& prefixes) {
  net::Addr a = addr.Unmap();
  for (const net::Prefix& p : prefixes)
    if (p.Contains(a)) return true;
  return false;
}

bool PeerTrusted(const http::Request& r, const std::vector<net::Prefix>& prefixes) {
  Result<net::Addr> a = net::Addr::Parse(PeerHost(r));
  return a && Trusted(*a, prefixes);
}

ClientAddr ResolveClient(const http::Request& r, const std::vector<net::Prefix>& proxies) {
  std::string host = PeerHost(r);
  Result<net::Addr> peer = net::Addr::Parse(host);
  if (!peer || !Trusted(*peer, proxies)) return {host, true};
  std::vector<std::string> values = r.header.Values("X-Forwarded-For");
  std::string joined = strings::Join(values, ",");
  std::vector<std::string_view> entries = strings::Split(joined, ",");
  std::optional<net::Addr> remembered;
  // Read from the right, where the nearest proxy appends. With P a proxy, "A, B, P" skips P and
  // gives B, never reaching A, which the sender could have written.
  for (size_t i = entries.size(); i-- > 0;) {
    Result<net::Addr> a = net::Addr::Parse(strings::TrimSpace(entries[i]));
    if (!a) break;
    if (!Trusted(*a, proxies)) return {a->String(), true};
    remembered = *a;
  }
  if (remembered) return {remembered->String(), true};
  return {host, false};
}

std::string ClientIP(const http::Request& r, const std::vector<net::Prefix>& proxies) {
  return ResolveClient(r, proxies).ip;
}

}  // namespace quillmere::httpapi
