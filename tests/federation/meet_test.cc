// The meeting point's packets and the rendezvous tokens.
#include <gtest/gtest.h>

#include <random>

#include "base/format.h"
#include "federation/meet/meet.h"
#include "testing/shell.h"

namespace quillmere::federation::meet {
namespace {

// The explicit length of 4 keeps the leading NUL byte; built from the bare literal the string
// would be empty. With the kind added, a prefix is 5 bytes long.
std::string Magic(uint8_t kind) { return std::string("\0QMM", 4) + static_cast<char>(kind); }
std::string Bytes(size_t n, char c = 'x') { return std::string(n, c); }
// High byte first: 7845 is 0x1EA5, so the two bytes are 0x1e and 0xa5.
std::string Port(int p) { return std::string{static_cast<char>(p >> 8), static_cast<char>(p & 0xff)}; }

TEST(MeetPackets, WhatParses) {
  // One length byte of 4, then the address 192.0.2.7. The size is given because the address itself
  // holds a NUL byte.
  const std::string v4 = std::string("\x04\xc0\x00\x02\x07", 5);
  struct Case {
    std::string name, datagram;
    bool ok;
    size_t tokens = 0;
    bool cookie = false;
  };
  // The body sizes in the names include the count byte: 1 + 64 * 16 = 1025, and 16 more for a
  // cookie make 1041. The case of 65 tokens brings enough bytes for all of them, so only its count
  // can be what refuses it. Address length 6 likewise comes with its 6 bytes and a port.
  const std::vector<Case> cases = {
      {"magic without a kind", std::string("\0QMM", 4), false},
      {"another magic", std::string("\0QMX\x04", 5) + Bytes(16), false},
      {"register without a count", Magic(1), false},
      {"register of 65 tokens", Magic(1) + "\x41" + Bytes(65 * 16 + 16), false},
      {"64 tokens, 1025 body bytes", Magic(1) + "\x40" + Bytes(1024), true, 64, false},
      {"64 tokens, 1041 body bytes", Magic(1) + "\x40" + Bytes(1024) + Bytes(16, 'c'), true, 64, true},
      {"64 tokens, one byte short", Magic(1) + "\x40" + Bytes(1023), false},
      {"no token and no cookie", Magic(1) + std::string(1, '\0'), true, 0, false},
      {"three tokens, cookie and padding", Magic(1) + "\x03" + Bytes(48) + Bytes(16, 'c') + Bytes(187, '\0'), true, 3,
       true},
      {"observed, address length 6", Magic(2) + "\x06" + Bytes(8), false},
      {"observed, port 0", Magic(2) + v4 + Port(0), false},
      {"observed, port 7845, no cookie", Magic(2) + v4 + Port(7845), true, 0, false},
      {"observed with a cookie", Magic(2) + v4 + Port(7845) + Bytes(16, 'c') + "pad", true, 0, true},
      {"observed, address cut", Magic(2) + std::string("\x10", 1) + Bytes(10), false},
      {"observed, IPv6", Magic(2) + "\x10" + Bytes(16, '\x20') + Port(1), true},
      {"introduction of 15 bytes", Magic(3) + Bytes(15), false},
      {"introduction without an address", Magic(3) + Bytes(16), false},
      {"introduction", Magic(3) + Bytes(16) + v4 + Port(5000) + "extra", true},
      {"punch with 10 extra bytes", Magic(4) + Bytes(16) + Bytes(10), true},
      {"punch of 15 bytes", Magic(4) + Bytes(15), false},
      {"kind 0", Magic(0) + Bytes(40), false},
      {"kind 5", Magic(5) + Bytes(40), false},
      {"kind 255", Magic(255) + Bytes(40), false},
  };
  for (const Case& c : cases) {
    Result<Packet> p = Parse(c.datagram);
    EXPECT_EQ(p.has_value(), c.ok) << c.name;
    if (!p) {
      EXPECT_EQ(p.error().Message(), "meet: bad packet") << c.name;
      continue;
    }
    EXPECT_EQ(p->tokens.size(), c.tokens) << c.name;
    // The cookies of the table are filled with 'c', so one that still equals a default Cookie was
    // not read from the datagram.
    EXPECT_EQ(p->cookie != Cookie{}, c.cookie) << c.name;
  }
  Packet obs = Parse(Magic(2) + v4 + Port(7845)).value();
  EXPECT_EQ(obs.addr.ip.String(), "192.0.2.7");
  EXPECT_EQ(obs.addr.port, 7845);
  // A mapped IPv4 address stays in its IPv6 form; its users unmap it.
  std::string mapped = std::string(10, '\0') + "\xff\xff" + std::string("\xc0\x00\x02\x07", 4);
  // The length byte 0x10 announces 16 address bytes: ten zeros, two 0xff and the four of
  // 192.0.2.7.
  Packet m = Parse(Magic(2) + "\x10" + mapped + Port(9)).value();
  EXPECT_TRUE(m.addr.ip.Is6());
  EXPECT_EQ(m.addr.ip.Unmap().String(), "192.0.2.7");
}

TEST(MeetPackets, WhatIsWritten) {
  std::vector<Token> three(3), fifteen(15), many(70);
  Cookie cookie{};
  cookie.fill(9);
  // Each token is filled with its own index, so a token that ends up in the wrong place shows when
  // the packet is read back.
  for (size_t i = 0; i < many.size(); ++i) many[i].fill(static_cast<uint8_t>(i));
  // Three tokens need 5 + 1 + 48 + 16 = 70 bytes but the packet has 256, so a short one is padded.
  // Fifteen need 5 + 1 + 240 + 16 = 262, already past that size, and get no padding.
  EXPECT_EQ(Register(three, cookie).size(), 256u);
  EXPECT_EQ(Register(fifteen, cookie).size(), 262u);
  const std::string full = Register(many, cookie);
  // The 22 bytes are the prefix of 5, the count byte and the cookie of 16. Of the 70 tokens given,
  // the first 64 are written, which is the highest count Parse accepts.
  EXPECT_EQ(full.size(), 22u + 16 * 64);
  Packet p = Parse(full).value();
  EXPECT_EQ(p.tokens.size(), 64u);
  EXPECT_EQ(p.tokens[63], many[63]);
  EXPECT_EQ(p.cookie, cookie);
  Token t{};
  t.fill(4);
  EXPECT_EQ(Punch(t).size(), 21u);
  EXPECT_EQ(Parse(Punch(t))->token, t);
  Endpoint e{.ip = net::Addr::Parse("198.51.100.9").value(), .port = 5000};
  Packet i = Parse(Introduction(t, e)).value();
  EXPECT_EQ(i.kind, kIntroduction);
  EXPECT_EQ(i.addr, e);
  EXPECT_EQ(Parse(Observed(e, cookie))->cookie, cookie);
  EXPECT_TRUE(IsMeetPacket(Punch(t)));
  // A kind byte must be present, but it need not be one that Parse knows: kind 9 below still
  // counts as a meet packet.
  EXPECT_FALSE(IsMeetPacket(std::string("\0QMM", 4)));
  EXPECT_TRUE(IsMeetPacket(std::string("\0QMM\x09", 5)));
}

TEST(MeetPackets, RandomDatagramsNeverCrash) {
  // The fixed seed gives the same datagrams on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    // Kinds 0 to 5: the four that can parse, with one unknown kind on either side.
    std::string d = Magic(static_cast<uint8_t>(rng() % 6));
    // Between 5 and 84 bytes, so the magic and the kind stay whole and the body may be empty.
    d.resize(5 + rng() % 80);
    for (size_t k = 5; k < d.size(); ++k) d[k] = static_cast<char>(rng());
    if (rng() % 2) d[5] = static_cast<char>(rng() % 3 == 0 ? 4 : 16);
    (void)Parse(d);
  }
}

TEST(MeetTokens, LinkAndInvitation) {
  std::array<uint8_t, 32> ka{}, kb{};
  ka.fill(1);
  kb.fill(2);
  std::array<uint8_t, 16> la{}, lb{};
  la.fill(0xa);
  lb.fill(0xb);
  // The digest below hashes the part of ka before that of kb, and swapping the two servers in the
  // call must not change that order, since each server names itself first.
  const Token ab = LinkToken(ka, la, kb, lb);
  EXPECT_EQ(ab, LinkToken(kb, lb, ka, la)) << "both servers compute the same token";
  EXPECT_NE(ab, LinkToken(ka, lb, kb, la)) << "the link ids belong to their keys";
  EXPECT_NE(ab, LinkToken(ka, la, kb, la));
  std::array<uint8_t, 16> pin{}, invite{};
  pin.fill(3);
  invite.fill(4);
  EXPECT_EQ(InviteToken(pin, invite), InviteToken(pin, invite));
  EXPECT_NE(InviteToken(pin, invite), InviteToken(invite, pin));
  // The digests as Python's hashlib makes them.
  auto hex = [](const Token& t) { return Sprintf("%x", std::vector<uint8_t>(t.begin(), t.end())); };
  // Needs python3 on the machine. In the link digest a length byte stands before each key and link
  // id; the invitation digest joins its two 16 byte values without one. The first 32 hex digits
  // are the 16 bytes of a token, and each print ends in the newline expected below.
  const std::string py = testing::Shell(
      "python3 -c 'import hashlib\n"
      "ka, kb, la, lb = bytes([1])*32, bytes([2])*32, bytes([10])*16, bytes([11])*16\n"
      "d = b\"quillmere-meet-link-v2\" + bytes([32]) + ka + bytes([16]) + la + bytes([32]) + kb + bytes([16]) + lb\n"
      "print(hashlib.sha256(d).hexdigest()[:32])\n"
      "print(hashlib.sha256(b\"quillmere-meet-invite-v1\" + bytes([3])*16 + bytes([4])*16).hexdigest()[:32])'");
  EXPECT_EQ(py, hex(ab) + "\n" + hex(InviteToken(pin, invite)) + "\n");
}

}  // namespace
}  // namespace quillmere::federation::meet
