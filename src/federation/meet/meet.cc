/*
 * Builds and reads the small binary packets with which servers find each other through a meeting
 * point, and derives the tokens that name a link or an invitation in them. A packet is the magic,
 * a kind byte and the fields of that kind; Parse reads back what Register, Observed, Introduction
 * and Punch write, and returns kErrBadPacket for unknown kinds or missing fields. The functions
 * keep no state and send nothing themselves.
 */
#include "federation/meet/meet.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>

namespace quillmere::federation::meet {

const Error kErrBadPacket = Error::Fixed("meet: bad packet");

namespace {

// Hashed ahead of the token's inputs, these keep link and invitation tokens apart. Both servers
// need the same strings, or their tokens won't match.
constexpr std::string_view kLinkDomain = "quillmere-meet-link-v2";
constexpr std::string_view kInviteDomain = "quillmere-meet-invite-v1";

std::string Head(uint8_t kind) {
  std::string out(reinterpret_cast<const char*>(kMagic.data()), kMagic.size());
  out += static_cast<char>(kind);
  return out;
}

void Append(std::string& out, std::span<const uint8_t> b) { out.append(reinterpret_cast<const char*>(b.data()), b.size()); }

// Writes a length byte, the address, then the port with its high byte first: port 443 becomes 0x01
// 0xbb.
void AppendAddr(std::string& out, const Endpoint& e) {
  if (e.ip.Is4()) {
    std::array<uint8_t, 4> b = e.ip.As4();
    out += static_cast<char>(4);
    Append(out, b);
  } else {
    std::array<uint8_t, 16> b = e.ip.As16();
    out += static_cast<char>(16);
    Append(out, b);
  }
  out += static_cast<char>((e.port >> 8) & 0xff);
  out += static_cast<char>(e.port & 0xff);
}

// Copies N bytes without a check, so callers must first make sure that b holds them.
template <size_t N>
std::array<uint8_t, N> Take(std::string_view b) {
  std::array<uint8_t, N> out{};
  std::memcpy(out.data(), b.data(), N);
  return out;
}

// Keeps the first 16 of the 32 bytes of a SHA-256 digest.
Token First16(const std::string& data) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), sum, &len, EVP_sha256(), nullptr);
  Token t{};
  std::memcpy(t.data(), sum, t.size());
  return t;
}

}  // namespace

bool IsMeetPacket(std::string_view d) {
  return d.size() >= 5 && std::memcmp(d.data(), kMagic.data(), kMagic.size()) == 0;
}

Result<std::pair<Endpoint, std::string_view>> ReadAddr(std::string_view b) {
  if (b.empty()) return Fail(kErrBadPacket);
  const size_t n = static_cast<uint8_t>(b[0]);
  // The 3 covers the length byte and two port bytes: 7 bytes in all for IPv4, 19 for IPv6.
  if ((n != 4 && n != 16) || b.size() < n + 3) return Fail(kErrBadPacket);
  Endpoint e;
  e.ip = n == 4 ? net::Addr::From4(Take<4>(b.substr(1))) : net::Addr::From16(Take<16>(b.substr(1)));
  e.port = static_cast<uint8_t>(b[1 + n]) << 8 | static_cast<uint8_t>(b[2 + n]);
  if (e.port == 0) return Fail(kErrBadPacket);
  // The rest is a view into the caller's buffer, which must outlive it.
  return std::make_pair(e, b.substr(n + 3));
}

Result<Packet> Parse(std::string_view d) {
  if (!IsMeetPacket(d)) return Fail(kErrBadPacket);
  Packet p;
  p.kind = static_cast<uint8_t>(d[4]);
  std::string_view rest = d.substr(5);
  switch (p.kind) {
    case kRegister: {
      if (rest.empty()) return Fail(kErrBadPacket);
      const size_t count = static_cast<uint8_t>(rest[0]);
      // The count comes from the sender, so it is checked before any token is read: two tokens
      // need 33 bytes here.
      if (count > kMaxTokens || rest.size() < 1 + 16 * count) return Fail(kErrBadPacket);
      for (size_t i = 0; i < count; ++i) p.tokens.push_back(Take<16>(rest.substr(1 + 16 * i)));
      rest = rest.substr(1 + 16 * count);
      // The cookie is optional, and bytes after it are ignored, which lets Register pad its
      // packets.
      if (rest.size() >= 16) p.cookie = Take<16>(rest);
      return p;
    }
    case kObserved: {
      auto [addr, after] = TRY(ReadAddr(rest));
      p.addr = addr;
      if (after.size() >= 16) p.cookie = Take<16>(after);
      return p;
    }
    case kIntroduction:
    case kPunch: {
      if (rest.size() < 16) return Fail(kErrBadPacket);
      p.token = Take<16>(rest);
      if (p.kind == kIntroduction) {
        auto [addr, after] = TRY(ReadAddr(rest.substr(16)));
        p.addr = addr;
      }
      return p;
    }
    default:
      return Fail(kErrBadPacket);
  }
}

std::string Register(std::span<const Token> tokens, const Cookie& cookie) {
  // Tokens beyond kMaxTokens are dropped silently, since Parse refuses a larger count.
  const size_t n = std::min(tokens.size(), kMaxTokens);
  std::string out = Head(kRegister);
  out += static_cast<char>(n);
  for (size_t i = 0; i < n; ++i) Append(out, tokens[i]);
  Append(out, cookie);
  // The zeros go after the cookie, where Parse doesn't look.
  if (out.size() < kMinRegister) out.resize(kMinRegister, '\0');
  return out;
}

std::string Punch(const Token& token) {
  std::string out = Head(kPunch);
  Append(out, token);
  return out;
}

std::string Observed(const Endpoint& addr, const Cookie& cookie) {
  std::string out = Head(kObserved);
  AppendAddr(out, addr);
  Append(out, cookie);
  return out;
}

std::string Introduction(const Token& token, const Endpoint& addr) {
  std::string out = Head(kIntroduction);
  Append(out, token);
  AppendAddr(out, addr);
  return out;
}

// Both servers get the same token though each passes its own side first: with key A below key B,
// A's call keeps its order and B's call swaps to A, A's link, B, B's link.
Token LinkToken(std::span<const uint8_t> own_key, std::span<const uint8_t> own_link, std::span<const uint8_t> peer_key,
                std::span<const uint8_t> peer_link) {
  // The smaller key first, each with its server's own id of the link.
  const bool swap = std::lexicographical_compare(peer_key.begin(), peer_key.end(), own_key.begin(), own_key.end());
  std::span<const uint8_t> parts[4] = {own_key, own_link, peer_key, peer_link};
  if (swap) {
    std::swap(parts[0], parts[2]);
    std::swap(parts[1], parts[3]);
  }
  std::string data(kLinkDomain);
  for (std::span<const uint8_t> p : parts) {
    // The length byte marks where a part ends, so "ab" with "c" and "a" with "bc" hash
    // differently. One byte holds sizes up to 255.
    data += static_cast<char>(p.size());
    Append(data, p);
  }
  return First16(data);
}

Token InviteToken(std::span<const uint8_t> pin, std::span<const uint8_t> invite) {
  // Pin and invite are joined without lengths, which relies on pins having one fixed size.
  std::string data(kInviteDomain);
  Append(data, pin);
  Append(data, invite);
  return First16(data);
}

}  // namespace quillmere::federation::meet
