// Which addresses a client may connect to, and the server's own listening ports.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "base/format.h"
#include "platform/outbound/internal.h"
#include "platform/outbound/outbound.h"

namespace quillmere::outbound {

const Error kErrHostNotAllowed = Error::Fixed("outbound: host not allowed");
const Error kErrPrivateAddress = Error::Fixed("outbound: private or local address refused");
const Error kErrResponseTooLarge = Error::Fixed("outbound: response too large");

namespace {

// The ports this server listens on: shared by every client, only ever grows.
struct OwnPortList {
  // Held exclusively by RecordPort and shared by the readers, so connection checks do not block
  // one another.
  std::shared_mutex mu;
  std::vector<int> ports;
};

OwnPortList& Own() {
  static OwnPortList* list = new OwnPortList();  // lives as long as the process
  return *list;
}

// Port 0 and values outside 1 to 65535 are dropped, and a port already listed is not added twice.
void RecordPort(int port) {
  if (port <= 0 || port > 65535) return;
  OwnPortList& own = Own();
  std::unique_lock lock(own.mu);
  if (std::find(own.ports.begin(), own.ports.end(), port) == own.ports.end()) own.ports.push_back(port);
}

// Dereferences the parse result unchecked, so it is only for literals known to parse.
net::Prefix P(std::string_view s) { return *net::Prefix::Parse(s); }

const std::vector<net::Prefix>& ExtraRefused() {
  static const std::vector<net::Prefix> prefixes = {
      P("0.0.0.0/8"),       P("100.64.0.0/10"),   P("168.63.129.16/32"), P("192.0.0.0/24"),
      P("192.0.2.0/24"),    P("192.88.99.0/24"),  P("198.18.0.0/15"),    P("198.51.100.0/24"),
      P("203.0.113.0/24"),  P("240.0.0.0/4"),     P("::/96"),            P("64:ff9b:1::/48"),
      P("100::/64"),        P("2001::/32"),       P("2001:db8::/32"),    P("fec0::/10"),
  };
  return prefixes;
}

const net::Prefix& Nat64() {
  static const net::Prefix p = P("64:ff9b::/96");
  return p;
}
const net::Prefix& SixToFour() {
  static const net::Prefix p = P("2002::/16");
  return p;
}

// Unmaps, drops the zone, and replaces an IPv4 address carried inside NAT64 or 6to4 by
// itself (once).
net::Addr Normalise(const net::Addr& in) {
  net::Addr a = in.WithZone("").Unmap();
  if (!a.Is6()) return a;
  const auto& b = a.As16();
  if (Nat64().Contains(a)) return net::Addr::V4(b[12], b[13], b[14], b[15]);
  // Here the IPv4 address follows the 16-bit prefix: 2002:a00:1:: also becomes 10.0.0.1.
  if (SixToFour().Contains(a)) return net::Addr::V4(b[2], b[3], b[4], b[5]);
  return a;
}

// Refused under both policies: link-local, multicast and unspecified addresses.
bool NeverReachable(const net::Addr& a) {
  return a.IsLinkLocalUnicast() || a.IsLinkLocalMulticast() || a.IsMulticast() || a.IsUnspecified() ||
         a.IsInterfaceLocalMulticast();
}

// LocalRefused lets private ranges through and skips ExtraRefused, so these single addresses need
// a test of their own there.
bool IsMetadataAddress(const net::Addr& a) {
  static const std::array<net::Addr, 3> addrs = {*net::Addr::Parse("168.63.129.16"),
                                                 *net::Addr::Parse("100.100.100.200"),
                                                 *net::Addr::Parse("fd00:ec2::254")};
  return std::find(addrs.begin(), addrs.end(), a) != addrs.end();
}

// The whole text must be a number, and *port is left alone on failure. The range is not checked
// here; RecordPort does that.
bool PortNumber(std::string_view s, int* port) {
  int p = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), p);
  if (ec != std::errc() || end != s.data() + s.size()) return false;
  *port = p;
  return true;
}

}  // namespace

void AddOwnPort(std::string_view network, std::string_view address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") return;
  auto hp = net::SplitHostPort(address);
  int port = 0;
  if (!hp || !PortNumber(hp->port, &port)) return;
  RecordPort(port);
}

// Asks the socket itself, so a port the kernel chose is recorded with its real number. A unix
// stream socket passes the type check but matches neither family, and nothing is recorded.
void AddOwnPortOf(int listener_fd) {
  int type = 0;
  socklen_t tlen = sizeof(type);
  if (getsockopt(listener_fd, SOL_SOCKET, SO_TYPE, &type, &tlen) != 0 || type != SOCK_STREAM) return;
  sockaddr_storage ss{};
  socklen_t len = sizeof(ss);
  if (getsockname(listener_fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return;
  if (ss.ss_family == AF_INET) {
    RecordPort(ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port));
  } else if (ss.ss_family == AF_INET6) {
    RecordPort(ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port));
  }
}

// Returns a copy, so the caller holds no lock and later additions do not show in it.
std::vector<int> OwnPorts() {
  OwnPortList& own = Own();
  std::shared_lock lock(own.mu);
  return own.ports;
}

bool RefusedAddress(const net::Addr& addr) {
  net::Addr a = Normalise(addr);
  if (!a.IsValid()) return true;
  if (a.IsLoopback() || a.IsPrivate() || NeverReachable(a)) return true;
  for (const net::Prefix& p : ExtraRefused()) {
    if (p.Contains(a)) return true;
  }
  return false;
}

bool LocalRefused(const net::Addr& addr, int port) {
  net::Addr a = Normalise(addr);
  if (!a.IsValid()) return true;
  if (NeverReachable(a) || IsMetadataAddress(a)) return true;
  return detail::IsOwnPort(port) && (a.IsLoopback() || detail::IsOwnAddress(a));
}

namespace detail {

bool IsOwnPort(int port) {
  OwnPortList& own = Own();
  std::shared_lock lock(own.mu);
  return std::find(own.ports.begin(), own.ports.end(), port) != own.ports.end();
}

bool IsOwnAddress(const net::Addr& addr) {
  net::Addr a = addr.WithZone("").Unmap();
  Result<std::vector<net::InterfaceAddr>> list = net::InterfaceAddrs();
  // If the interfaces cannot be listed, the address counts as the server's own, so the callers
  // refuse it. The list is read on each call, so changed addresses are noticed.
  if (!list) return true;
  return std::any_of(list->begin(), list->end(), [&](const net::InterfaceAddr& i) { return i.addr == a; });
}

// allow_private settles the matter before any test; local_network then selects LocalRefused, and
// otherwise the stricter RefusedAddress applies.
Status CheckConnection(bool allow_private, bool local_network, const net::Addr& addr, int port) {
  if (allow_private) return Ok();
  std::string where = net::JoinHostPort(addr.String(), std::to_string(port));
  if (local_network) {
    if (LocalRefused(addr, port)) return Fail(Errorf("%w: %s", kErrPrivateAddress, where));
    return Ok();
  }
  if (RefusedAddress(addr)) return Fail(Errorf("%w: %s", kErrPrivateAddress, addr.String()));
  // A public address passes RefusedAddress even when it belongs to this machine, so the server's
  // own ports are checked separately.
  if (IsOwnPort(port) && IsOwnAddress(addr)) return Fail(Errorf("%w: %s", kErrPrivateAddress, where));
  return Ok();
}

// The length is checked against the family's structure before it is read, so a short or null
// sockaddr gives nullopt.
std::optional<std::pair<net::Addr, int>> SockaddrOf(const sockaddr* sa, socklen_t len) {
  if (sa != nullptr && sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* sin = reinterpret_cast<const sockaddr_in*>(sa);
    std::array<uint8_t, 4> b;
    // The address is stored in network byte order, so the bytes can be copied as they stand; only
    // the port needs ntohs.
    std::memcpy(b.data(), &sin->sin_addr, 4);
    return std::make_pair(net::Addr::From4(b), static_cast<int>(ntohs(sin->sin_port)));
  }
  if (sa != nullptr && sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(sa);
    std::array<uint8_t, 16> b;
    std::memcpy(b.data(), &sin6->sin6_addr, 16);
    net::Addr a = net::Addr::From16(b);
    // The zone is the scope's number as text, so scope 2 gives "2".
    if (sin6->sin6_scope_id != 0) a = a.WithZone(std::to_string(sin6->sin6_scope_id));
    return std::make_pair(a, static_cast<int>(ntohs(sin6->sin6_port)));
  }
  return std::nullopt;
}

Status CheckSockaddr(bool allow_private, bool local_network, const sockaddr* sa, socklen_t len) {
  if (allow_private) return Ok();
  std::optional<std::pair<net::Addr, int>> at = SockaddrOf(sa, len);
  // An address that is neither IPv4 nor IPv6 cannot be judged, so it is refused.
  if (!at) return Fail(kErrPrivateAddress);
  return CheckConnection(false, local_network, at->first, at->second);
}

}  // namespace detail
}  // namespace quillmere::outbound
