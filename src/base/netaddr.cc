/*
 * Parses, classifies, compares and prints IP addresses and prefixes, splits host and port, and
 * lists the machine's interface addresses. An Addr holds sixteen bytes for both families: IPv4
 * sits in the last four behind the ::ffff: pattern, and bits_ (32 or 128) tells it from an IPv6
 * address with the same bytes. The tests therefore read IPv4 from byte 12, and the prefix code
 * starts IPv4 at bit 96. A mapped IPv6 address is treated as IPv6 until Unmap turns it into IPv4.
 */
#include "base/netaddr.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"

namespace quillmere::net {

// Splits at the last colon, so [::1]:80 gives ::1 and 80. An IPv6 host must be in brackets, since
// its own colons would be ambiguous. The port is returned as written, possibly empty, and is not
// checked to be a number.
Result<HostPort> SplitHostPort(std::string_view hostport) {
  auto fail = [&](std::string_view why) {
    return Fail(Errorf("address %s: %s", hostport, why));
  };
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail("missing port in address");
  std::string_view host, port;
  if (!hostport.empty() && hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail("missing port in address");
    // The last colon must directly follow the bracket. In [::1]:80:90 it comes later, which means
    // too many colons; in [::1]x it lies inside the brackets, which means no port.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    host = hostport.substr(1, end - 1);
    if (host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
    if (hostport.substr(end + 1).find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail("too many colons in address");
    if (host.find('[') != std::string_view::npos) return fail("unexpected '[' in address");
    if (host.find(']') != std::string_view::npos) return fail("unexpected ']' in address");
  }
  port = hostport.substr(i + 1);
  return HostPort{std::string(host), std::string(port)};
}

// The reverse of SplitHostPort: a host containing a colon gets brackets so that the last colon
// still marks the port.
std::string JoinHostPort(std::string_view host, std::string_view port) {
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

Addr Addr::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) { return From4({a, b, c, d}); }

Addr Addr::From4(const std::array<uint8_t, 4>& v) {
  Addr x;
  x.b_ = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, v[0], v[1], v[2], v[3]};
  x.bits_ = 32;
  return x;
}

Addr Addr::From16(const std::array<uint8_t, 16>& v) {
  Addr x;
  x.b_ = v;
  x.bits_ = 128;
  return x;
}

namespace {
bool ParseV4(std::string_view s, std::array<uint8_t, 4>& out) {
  int part = 0;
  size_t i = 0;
  while (part < 4) {
    if (i >= s.size() || s[i] < '0' || s[i] > '9') return false;
    size_t start = i;
    int v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      v = v * 10 + (s[i] - '0');
      // Checking after each digit keeps v at 2559 or below, however long the run of digits, so it
      // cannot overflow.
      if (v > 255) return false;
      ++i;
    }
    if (i - start > 1 && s[start] == '0') return false;  // leading zeros are ambiguous
    out[static_cast<size_t>(part++)] = static_cast<uint8_t>(v);
    if (part < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      ++i;
    }
  }
  // Anything left after the fourth number, such as a final dot, makes the text invalid.
  return i == s.size();
}
}  // namespace

Result<Addr> Addr::Parse(std::string_view s) {
  auto bad = [&] { return Fail(Errorf("ParseAddr(%q): unable to parse IP", s)); };
  if (s.empty()) return bad();
  if (s.find(':') == std::string_view::npos) {
    std::array<uint8_t, 4> v4;
    if (!ParseV4(s, v4)) return bad();
    return From4(v4);
  }
  std::string_view text = s;
  std::string zone;
  if (size_t pct = s.find('%'); pct != std::string_view::npos) {
    zone = std::string(s.substr(pct + 1));
    if (zone.empty()) return bad();
    text = s.substr(0, pct);
  }
  // inet_pton accepts the embedded IPv4 form; refuse leading zeros in it as for plain IPv4.
  if (size_t dot = text.find('.'); dot != std::string_view::npos) {
    size_t colon = text.rfind(':');
    std::array<uint8_t, 4> v4;
    if (colon == std::string_view::npos || !ParseV4(text.substr(colon + 1), v4)) return bad();
  }
  // inet_pton needs a terminated string, which a view does not promise.
  std::string buf(text);
  in6_addr a6;
  if (inet_pton(AF_INET6, buf.c_str(), &a6) != 1) return bad();
  std::array<uint8_t, 16> v;
  std::memcpy(v.data(), &a6, 16);
  Addr x = From16(v);
  x.zone_ = std::move(zone);
  return x;
}

// The family test matters because From4 stores plain IPv4 with these same twelve leading bytes.
bool Addr::Is4In6() const {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return Is6() && std::memcmp(b_.data(), kMapped, 12) == 0;
}

// Builds a fresh IPv4 address from the last four bytes, so a zone on the mapped address is
// dropped.
Addr Addr::Unmap() const {
  if (!Is4In6()) return *this;
  return From4({b_[12], b_[13], b_[14], b_[15]});
}

Addr Addr::WithZone(std::string zone) const {
  Addr x = *this;
  if (Is6()) x.zone_ = std::move(zone);
  return x;
}

// Takes the last four bytes without checking the family, so the result is meaningful only for IPv4
// and mapped addresses.
std::array<uint8_t, 4> Addr::As4() const { return {b_[12], b_[13], b_[14], b_[15]}; }

bool Addr::IsLoopback() const {
  if (Is4()) return b_[12] == 127;
  if (Is6()) {
    for (int i = 0; i < 15; ++i)
      if (b_[static_cast<size_t>(i)]) return false;
    return b_[15] == 1;
  }
  return false;
}

bool Addr::IsPrivate() const {
  if (Is4()) {
    // The mask covers 172.16 to 172.31: 31 & 0xf0 is 16, while 32 & 0xf0 is 32. For IPv6 below,
    // dropping the lowest bit accepts both fc and fd, the range fc00::/7.
    return b_[12] == 10 || (b_[12] == 172 && (b_[13] & 0xf0) == 16) || (b_[12] == 192 && b_[13] == 168);
  }
  if (Is6()) return (b_[0] & 0xfe) == 0xfc;
  return false;
}

bool Addr::IsUnspecified() const {
  if (!IsValid()) return false;
  // Only the last four bytes count, since bytes 10 and 11 of a stored IPv4 address are 0xff.
  if (Is4()) return b_[12] == 0 && b_[13] == 0 && b_[14] == 0 && b_[15] == 0;
  for (uint8_t c : b_)
    if (c) return false;
  return true;
}

bool Addr::IsLinkLocalUnicast() const {
  if (Is4()) return b_[12] == 169 && b_[13] == 254;
  // The range is fe80::/10: the second byte may run from 0x80 to 0xbf.
  if (Is6()) return b_[0] == 0xfe && (b_[1] & 0xc0) == 0x80;
  return false;
}

bool Addr::IsLinkLocalMulticast() const {
  if (Is4()) return b_[12] == 224 && b_[13] == 0 && b_[14] == 0;
  // The low four bits of the second byte are the scope; the flag bits above are ignored, so ff02
  // and ff12 both match.
  if (Is6()) return b_[0] == 0xff && (b_[1] & 0x0f) == 0x02;
  return false;
}

bool Addr::IsInterfaceLocalMulticast() const { return Is6() && b_[0] == 0xff && (b_[1] & 0x0f) == 0x01; }

bool Addr::IsMulticast() const {
  if (Is4()) return (b_[12] & 0xf0) == 0xe0;
  if (Is6()) return b_[0] == 0xff;
  return false;
}

bool Addr::IsGlobalUnicast() const {
  if (!IsValid()) return false;
  if (Is4() && b_[12] == 255 && b_[13] == 255 && b_[14] == 255 && b_[15] == 255) return false;
  return !IsUnspecified() && !IsLoopback() && !IsMulticast() && !IsLinkLocalUnicast();
}

std::string Addr::String() const {
  if (!IsValid()) return "invalid IP";
  char buf[INET6_ADDRSTRLEN + 1];
  if (Is4()) {
    inet_ntop(AF_INET, b_.data() + 12, buf, sizeof buf);
    return buf;
  }
  inet_ntop(AF_INET6, b_.data(), buf, sizeof buf);
  std::string out = buf;
  if (!zone_.empty()) out += "%" + zone_;
  return out;
}

// The family is compared first, so IPv4 sorts before IPv6, and a mapped address never equals its
// plain IPv4 form. The zone decides last.
std::strong_ordering operator<=>(const Addr& a, const Addr& b) {
  if (auto c = a.bits_ <=> b.bits_; c != 0) return c;
  if (auto c = a.b_ <=> b.b_; c != 0) return c;
  return a.zone_ <=> b.zone_;
}

Result<Prefix> Prefix::Parse(std::string_view s) {
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return Fail(Errorf("netip.ParsePrefix(%q): no '/'", s));
  std::string_view as = s.substr(0, slash);
  std::string_view bs = s.substr(slash + 1);
  Result<Addr> a = Addr::Parse(as);
  if (!a) return Fail(Errorf("netip.ParsePrefix(%q): %w", s, a.error()));
  if (!a->Zone().empty()) return Fail(Errorf("netip.ParsePrefix(%q): IPv6 zones cannot be present in a prefix", s));
  // At most three digits keeps the number below 1000. A lone 0 is allowed, but 08 is refused.
  if (bs.empty() || bs.size() > 3 || (bs.size() > 1 && bs[0] == '0')) {
    return Fail(Errorf("netip.ParsePrefix(%q): bad bits after slash: %q", s, bs));
  }
  int bits = 0;
  for (char c : bs) {
    if (c < '0' || c > '9') return Fail(Errorf("netip.ParsePrefix(%q): bad bits after slash: %q", s, bs));
    bits = bits * 10 + (c - '0');
  }
  if (bits > a->BitLen()) return Fail(Errorf("netip.ParsePrefix(%q): prefix length out of range", s));
  return Prefix(*a, bits);
}

Result<Prefix> Prefix::ParseLenient(std::string_view s) {
  if (s.find('/') == std::string_view::npos) {
    Addr a = TRY(Addr::Parse(s));
    a = a.WithZone("");
    return Prefix(a, a.BitLen());
  }
  Prefix p = TRY(Parse(s));
  return p.Masked();
}

Prefix Prefix::Masked() const {
  if (!IsValid()) return *this;
  std::array<uint8_t, 16> b = addr_.As16();
  int offset = addr_.Is4() ? 96 : 0;
  // Bits are numbered from the highest bit of byte 0. For an IPv4 /8 keep is 96 + 8 = 104, so bits
  // 104 to 127 are cleared and the ::ffff: pattern stays intact.
  int keep = offset + bits_;
  for (int i = 0; i < 128; ++i) {
    if (i >= keep) b[static_cast<size_t>(i / 8)] &= static_cast<uint8_t>(~(0x80 >> (i % 8)));
  }
  Addr a = addr_.Is4() ? Addr::From4({b[12], b[13], b[14], b[15]}) : Addr::From16(b);
  return Prefix(a, bits_);
}

// Families must match, so an IPv4 prefix does not contain a mapped address, and an address with a
// zone is in no prefix. Only the first bits_ bits are compared: host bits left in the prefix do no
// harm, and /0 contains every address of its family that has no zone.
bool Prefix::Contains(const Addr& a) const {
  if (!IsValid() || !a.IsValid() || !a.Zone().empty() || a.BitLen() != addr_.BitLen()) return false;
  int offset = a.Is4() ? 96 : 0;
  const auto& x = a.As16();
  const auto& y = addr_.As16();
  for (int i = offset; i < offset + bits_; ++i) {
    int m = 0x80 >> (i % 8);
    if ((x[static_cast<size_t>(i / 8)] & m) != (y[static_cast<size_t>(i / 8)] & m)) return false;
  }
  return true;
}

std::string Prefix::String() const {
  if (!IsValid()) return "invalid Prefix";
  return addr_.String() + "/" + std::to_string(bits_);
}

Result<std::vector<InterfaceAddr>> InterfaceAddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail(Errorf("net: listing the interfaces: %w", Error::Errno(errno)));
  std::vector<InterfaceAddr> out;
  for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
    // An interface without an address can be listed with a null pointer, which must be passed over
    // before the family is read.
    if (i->ifa_addr == nullptr) continue;
    InterfaceAddr ia{.name = i->ifa_name ? i->ifa_name : "", .up = (i->ifa_flags & IFF_UP) != 0,
                     .loopback = (i->ifa_flags & IFF_LOOPBACK) != 0,
                     .multicast = (i->ifa_flags & IFF_MULTICAST) != 0};
    // The network's length: the set bits of the mask.
    auto bits = [](const uint8_t* m, size_t n) {
      int count = 0;
      for (size_t k = 0; k < n; ++k) count += __builtin_popcount(m[k]);
      return count;
    };
    if (i->ifa_addr->sa_family == AF_INET) {
      std::array<uint8_t, 4> b;
      // The socket address holds its bytes in network order, the order Addr uses, so they are
      // copied without swapping.
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr, 4);
      ia.addr = Addr::From4(b);
      if (i->ifa_netmask != nullptr && i->ifa_netmask->sa_family == AF_INET) {
        ia.prefix_bits = bits(reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr), 4);
      }
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(i->ifa_addr)->sin6_addr, 16);
      ia.addr = Addr::From16(b).Unmap();
      if (i->ifa_netmask != nullptr && i->ifa_netmask->sa_family == AF_INET6) {
        ia.prefix_bits =
            bits(reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(i->ifa_netmask)->sin6_addr), 16);
      }
    } else {
      // Entries of other families, such as link-layer ones, are left out. An interface with
      // several IP addresses gives one entry for each.
      continue;
    }
    out.push_back(std::move(ia));
  }
  freeifaddrs(list);
  return out;
}

// Collects the private IPv4 addresses of interfaces that are up and not loopback, in the order
// given. The three ranges are parsed once, on the first call.
std::vector<Addr> HomeAddrs(const std::vector<InterfaceAddr>& interfaces) {
  static const Prefix kPrivate[] = {Prefix::Parse("10.0.0.0/8").value(), Prefix::Parse("172.16.0.0/12").value(),
                                    Prefix::Parse("192.168.0.0/16").value()};
  std::vector<Addr> out;
  for (const InterfaceAddr& i : interfaces) {
    if (!i.up || i.loopback) continue;
    Addr a = i.addr.Unmap();
    if (!a.Is4()) continue;
    for (const Prefix& p : kPrivate) {
      if (p.Contains(a)) {
        out.push_back(a);
        break;
      }
    }
  }
  return out;
}

// IPv4 gives one key per address, and the mapped form gives the same key as the plain one. IPv6 is
// cut to its /64, so 2001:db8:1:2:3:4:5:6 becomes 2001:db8:1:2::/64 and all addresses in that
// network share a key.
std::string LimitKeyOf(const Addr& addr) {
  Addr a = addr.Unmap().WithZone("");
  if (a.Is4()) return a.String();
  return Prefix(a, 64).Masked().String();
}

}  // namespace quillmere::net
