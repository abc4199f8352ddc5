// What linked servers exchange over UDP with the meeting point and with each other outside a
// punched connection: the four packet kinds (register, observed, introduction, punch), their
// addresses, and the 16-byte rendezvous tokens, digests of what only the two servers know
// together, so that a token says neither who they are nor which link it stands for.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/netaddr.h"
#include "base/result.h"

namespace quillmere::federation::meet {

using Token = std::array<uint8_t, 16>;
using Cookie = std::array<uint8_t, 16>;

// Every packet begins with these four bytes, then its kind.
inline constexpr std::array<uint8_t, 4> kMagic = {0x00, 0x51, 0x4D, 0x4D};
inline constexpr uint8_t kRegister = 1, kObserved = 2, kIntroduction = 3, kPunch = 4;
inline constexpr size_t kMaxTokens = 64;
inline constexpr size_t kMinRegister = 256;

// "meet: bad packet", the one error of Parse.
extern const Error kErrBadPacket;

// An IP address and UDP port.
struct Endpoint {
  net::Addr ip;
  int port = 0;
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

// One datagram read; the fields a kind does not carry stay zero or empty.
struct Packet {
  uint8_t kind = 0;
  std::vector<Token> tokens;  // register
  Token token{};              // introduction, punch
  Endpoint addr;              // observed, introduction
  Cookie cookie{};            // register, observed
};

// Whether a datagram begins with the magic and holds a kind: the meeting point's traffic,
// not the QUIC transport's.
bool IsMeetPacket(std::string_view datagram);

// Reads one datagram, never past its end.
Result<Packet> Parse(std::string_view datagram);
// One encoded address from the front of b and the bytes after it.
Result<std::pair<Endpoint, std::string_view>> ReadAddr(std::string_view b);

// A register packet of at most 64 tokens with the cookie, padded with zeros to 256 bytes.
std::string Register(std::span<const Token> tokens, const Cookie& cookie);
// A punch packet: 21 bytes.
std::string Punch(const Token& token);
// What a meeting point sends (its tests and any meeting point written against them).
std::string Observed(const Endpoint& addr, const Cookie& cookie);
std::string Introduction(const Token& token, const Endpoint& addr);

// The link token: both servers of a link compute the same one, each giving its own key and
// its own id of the link first.
Token LinkToken(std::span<const uint8_t> own_key, std::span<const uint8_t> own_link, std::span<const uint8_t> peer_key,
                std::span<const uint8_t> peer_link);
// The invitation token of the inviting server's pin (the first 16 bytes of the SHA-256 of
// its key) and the invitation's id.
Token InviteToken(std::span<const uint8_t> pin, std::span<const uint8_t> invite);

}  // namespace quillmere::federation::meet
