// Network addresses: host:port texts, IP addresses and prefixes.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quillmere::net {

struct HostPort {
  std::string host, port;
};
// Splits "host:port", "[v6]:port" or ":port" (the host may be empty, the port may not be
// missing from the text but may be empty).
Result<HostPort> SplitHostPort(std::string_view hostport);
// "host:port", with brackets around a host holding a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// An IPv4 or IPv6 address, optionally with an IPv6 zone. The zero value is invalid.
class Addr {
 public:
  Addr() = default;
  static Addr V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  static Addr From4(const std::array<uint8_t, 4>& b);
  static Addr From16(const std::array<uint8_t, 16>& b);
  // Parses the canonical forms: dotted IPv4 (no leading zeros), IPv6 with an optional
  // embedded IPv4 and an optional "%zone".
  static Result<Addr> Parse(std::string_view s);

  bool IsValid() const { return bits_ != 0; }
  bool Is4() const { return bits_ == 32; }
  bool Is6() const { return bits_ == 128; }
  bool Is4In6() const;
  // The IPv4 address of an IPv4-mapped IPv6 address; others unchanged.
  Addr Unmap() const;
  int BitLen() const { return bits_; }
  const std::string& Zone() const { return zone_; }
  Addr WithZone(std::string zone) const;
  // The 16-byte form (IPv4 as an IPv4-mapped address).
  const std::array<uint8_t, 16>& As16() const { return b_; }
  std::array<uint8_t, 4> As4() const;

  bool IsLoopback() const;
  bool IsPrivate() const;  // 10/8, 172.16/12, 192.168/16, fc00::/7
  bool IsUnspecified() const;
  bool IsLinkLocalUnicast() const;
  bool IsLinkLocalMulticast() const;
  bool IsInterfaceLocalMulticast() const;
  bool IsMulticast() const;
  bool IsGlobalUnicast() const;

  // Canonical text: dotted IPv4, RFC 5952 IPv6 ("::ffff:1.2.3.4" for mapped), "%zone".
  std::string String() const;

  friend bool operator==(const Addr&, const Addr&) = default;
  friend std::strong_ordering operator<=>(const Addr& a, const Addr& b);

 private:
  std::array<uint8_t, 16> b_{};
  int bits_ = 0;
  std::string zone_;
};

// An IP prefix: an address without zone and a length.
class Prefix {
 public:
  Prefix() = default;
  Prefix(Addr addr, int bits) : addr_(std::move(addr)), bits_(bits) {}
  // "addr/len" exactly (no zone), as a prefix with the address as written.
  static Result<Prefix> Parse(std::string_view s);
  // As the configuration reads prefixes: a text without "/" is one address (a zone is
  // dropped) of full length; with "/" the address is masked to the prefix.
  static Result<Prefix> ParseLenient(std::string_view s);

  const Addr& Address() const { return addr_; }
  int Bits() const { return bits_; }
  bool IsValid() const { return addr_.IsValid() && bits_ >= 0 && bits_ <= addr_.BitLen(); }
  Prefix Masked() const;
  // Whether the address lies in the prefix; addresses of the other family or with a zone
  // never do.
  bool Contains(const Addr& a) const;
  std::string String() const;

  friend bool operator==(const Prefix&, const Prefix&) = default;

 private:
  Addr addr_;
  int bits_ = -1;
};

// The key under which a client address is counted or limited: an IPv4 address (IPv4-mapped
// ones too) by itself, an IPv6 address by its /64 network, as the "a.b.c.d" or
// "x:x:x:x::/64" text, without zone. One household's IPv6 addresses share a key.
std::string LimitKeyOf(const Addr& addr);

// One IP address of one of the machine's network interfaces.
struct InterfaceAddr {
  std::string name;  // the interface ("eth0")
  bool up = false;
  bool loopback = false;
  bool multicast = false;  // the interface supports multicast
  Addr addr;  // an IPv4 address written in IPv6 form is given as IPv4
  int prefix_bits = -1;  // the length of the address's network; -1 when unknown
};
// Every IP address of the machine's interfaces, in the system's order.
Result<std::vector<InterfaceAddr>> InterfaceAddrs();
// The addresses at which the home network reaches this machine: the private IPv4 addresses
// (10/8, 172.16/12, 192.168/16) of the interfaces that are up and not loopback, in order.
std::vector<Addr> HomeAddrs(const std::vector<InterfaceAddr>& interfaces);

}  // namespace quillmere::net
