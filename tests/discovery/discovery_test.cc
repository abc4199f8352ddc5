// The local-network announcement: the packed records, which questions are answered (crafted
// DNS bytes), the interfaces used, and the announcer itself on a veth pair between two
// network namespaces, asked from the far end.
#include "discovery/discovery.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <thread>

#include "base/format.h"
#include "base/process.h"

namespace quillmere::discovery {
namespace {

using namespace std::chrono_literals;

Records Home() { return Records{.instance = "Chez Alice", .host = "quillmere-nas", .port = 8096, .fingerprint = "0123456789abcdef0123456789abcdef"}; }

// High byte first, the network order DNS uses for its integers.
std::string U16(uint16_t v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xff)}; }

// Encodes a dotted name as DNS labels, each preceded by its length, with a zero byte at the end:
// "a.local." becomes 1 a 5 local 0. The trailing dot is optional and "." alone gives just the zero
// byte. Every dot splits, so a label that contains one cannot be written this way.
std::string Name(std::string_view n) {
  std::string out;
  while (!n.empty() && n != ".") {
    size_t dot = n.find('.');
    std::string_view l = n.substr(0, dot);
    out += static_cast<char>(l.size());
    out += l;
    n = dot == std::string_view::npos ? "" : n.substr(dot + 1);
  }
  return out + '\0';
}

// A query of one question, the response flag set when asked.
std::string Query(std::string_view name, uint16_t type, bool response = false) {
  // The header is id 7, the flags, a count of one question and three zero counts; after the name
  // come the type and class 1 (IN). 0x8400 sets the response bit 0x8000 and the authoritative bit
  // 0x0400.
  return U16(7) + U16(response ? 0x8400 : 0) + U16(1) + U16(0) + U16(0) + U16(0) + Name(name) + U16(type) + U16(1);
}

// One resource record as decoded by the test.
struct RR {
  std::string name;
  uint16_t type = 0, klass = 0;
  uint32_t ttl = 0;
  std::string data;  // the target name for PTR and SRV, the strings joined by "|" for TXT, the address for A
  int port = 0;
};

// Reads a name at pos (pointers followed), leaving pos after it.
std::string ReadName(const std::string& m, size_t& pos) {
  // Two positions are kept: at walks the bytes and may jump back through pointers, while pos is
  // set once, to the byte after the name where it stands in the record. Reading beyond the message
  // makes m.at throw, which fails the test.
  std::string out;
  size_t at = pos;
  bool jumped = false;
  // Bounds the labels and pointers followed, so a message whose pointers form a circle ends in
  // "<loop>" and not in an endless loop.
  for (int guard = 0; guard < 64; ++guard) {
    uint8_t len = static_cast<uint8_t>(m.at(at));
    if (len == 0) {
      if (!jumped) pos = at + 1;
      return out.empty() ? "." : out;
    }
    // Two set top bits mark a pointer, whose other 14 bits are an offset from the start of the
    // message: 0xC0 0x0C leads to byte 12, right after the header. In its place in the record the
    // pointer takes two bytes and ends the name, and only the first jump may set pos.
    if ((len & 0xC0) == 0xC0) {
      if (!jumped) pos = at + 2;
      jumped = true;
      at = static_cast<size_t>(len & 0x3F) << 8 | static_cast<uint8_t>(m.at(at + 1));
      continue;
    }
    out += m.substr(at + 1, len) + ".";
    at += 1 + len;
  }
  return "<loop>";
}

// Turns a whole response into its records and checks the frame on the way: no question, and
// nothing in the authority and additional sections. The header counts sit at bytes 4, 6, 8 and 10,
// and the records start at 12.
std::vector<RR> Decode(const std::string& m, uint16_t* flags = nullptr) {
  auto u16 = [&](size_t p) { return static_cast<uint16_t>(static_cast<uint8_t>(m.at(p)) << 8 | static_cast<uint8_t>(m.at(p + 1))); };
  if (flags) *flags = u16(2);
  EXPECT_EQ(u16(4), 0);  // no question
  const int answers = u16(6);
  EXPECT_EQ(u16(8) + u16(10), 0);
  size_t pos = 12;
  std::vector<RR> out;
  for (int i = 0; i < answers; ++i) {
    RR rr;
    rr.name = ReadName(m, pos);
    rr.type = u16(pos);
    rr.klass = u16(pos + 2);
    rr.ttl = static_cast<uint32_t>(u16(pos + 4)) << 16 | u16(pos + 6);
    const size_t len = u16(pos + 8);
    // Type, class, TTL and data length take 2 + 2 + 4 + 2 = 10 bytes.
    pos += 10;
    // A separate cursor reads the data, so pos can then advance by the stated length whatever the
    // type, and a wrong length shows up in the next record or in the final size check.
    size_t d = pos;
    if (rr.type == 12) rr.data = ReadName(m, d);
    // SRV data opens with priority and weight, two bytes each; the port is at offset 4 and the
    // target name at 6.
    if (rr.type == 33) {
      rr.port = u16(d + 4);
      d += 6;
      rr.data = ReadName(m, d);
    }
    // TXT data is a row of strings, each after a length byte, so the walk runs until the record's
    // length is used up.
    if (rr.type == 16) {
      while (d < pos + len) {
        size_t l = static_cast<uint8_t>(m.at(d));
        if (!rr.data.empty()) rr.data += "|";
        rr.data += m.substr(d + 1, l);
        d += 1 + l;
      }
    }
    if (rr.type == 1) rr.data = Sprintf("%d.%d.%d.%d", static_cast<uint8_t>(m[pos]), static_cast<uint8_t>(m[pos + 1]),
                                        static_cast<uint8_t>(m[pos + 2]), static_cast<uint8_t>(m[pos + 3]));
    pos += len;
    out.push_back(rr);
  }
  // No byte may be left over after the last record.
  EXPECT_EQ(pos, m.size());
  return out;
}

net::Addr IP(std::string_view s) { return net::Addr::Parse(s).value(); }

TEST(Announcement, FourRecordsOfTheServer) {
  std::string m = Announcement(Home(), IP("192.168.1.20")).value();
  uint16_t flags = 0;
  std::vector<RR> rrs = Decode(m, &flags);
  EXPECT_EQ(flags, 0x8400);  // a response, authoritative
  // The order PTR, SRV, TXT, A is part of what is checked, since this and the later tests pick
  // records by index.
  ASSERT_EQ(rrs.size(), 4u);
  const std::string instance = "Chez Alice._quillmere._tcp.local.";
  EXPECT_EQ(rrs[0].name, "_quillmere._tcp.local.");
  EXPECT_EQ(rrs[0].type, 12);
  EXPECT_EQ(rrs[0].data, instance);
  EXPECT_EQ(rrs[1].name, instance);
  EXPECT_EQ(rrs[1].type, 33);
  EXPECT_EQ(rrs[1].port, 8096);
  EXPECT_EQ(rrs[1].data, "quillmere-nas.local.");
  EXPECT_EQ(rrs[2].type, 16);
  EXPECT_EQ(rrs[2].data, "api=v1|fp=0123456789abcdef0123456789abcdef");
  EXPECT_EQ(rrs[3].name, "quillmere-nas.local.");
  EXPECT_EQ(rrs[3].type, 1);
  EXPECT_EQ(rrs[3].data, "192.168.1.20");
  for (const RR& rr : rrs) {
    EXPECT_EQ(rr.klass, 1) << "plain IN, never the cache-flush bit";
    EXPECT_EQ(rr.ttl, 120u);
  }
  // Written out in full, the names would bring this message to 272 bytes: 12 for the header, then
  // 67, 71, 87 and 35 for the records.
  EXPECT_LT(m.size(), 200u) << "names are compressed";

  Records bare = Home();
  bare.fingerprint.clear();
  bare.instance = "My.Server";
  std::vector<RR> b = Decode(Announcement(bare, IP("::ffff:10.0.0.5")).value());
  // A dot would split the instance name into two labels, so it is replaced by a dash.
  EXPECT_EQ(b[0].data, "My-Server._quillmere._tcp.local.");
  // Without a fingerprint the whole fp entry is left out, not sent empty.
  EXPECT_EQ(b[2].data, "api=v1");
  // An IPv4 address in its IPv6-mapped form is accepted and unwrapped, while the true IPv6 address
  // below is refused.
  EXPECT_EQ(b[3].data, "10.0.0.5");
  EXPECT_EQ(Announcement(Home(), IP("fe80::1")).error().Message(), "discovery: not an IPv4 address: fe80::1");
  Records long_host = Home();
  // One byte over the 63 that a DNS label can hold.
  long_host.host = std::string(64, 'h');
  EXPECT_FALSE(Announcement(long_host, IP("10.0.0.5")));
}

// What one interface's announcer answers, datagram by datagram.
TEST(Announcer, WhichQuestionsAreAnswered) {
  const net::Prefix home = net::Prefix::Parse("192.168.1.20/24").value();
  struct Case {
    std::string name;
    std::string datagram;
    std::string sender;
    int port;
    Duration after;  // since the previous datagram
    bool answered;
    bool to_sender;
  };
  // The service name is answered for PTR and ANY only, while the host name is answered even for
  // AAAA. A source port other than 5353 marks a one-shot asker, who gets a direct reply besides
  // the one to the group. In the last case the name is a pointer to byte 12, its own position, and
  // must be dropped without looping.
  const std::vector<Case> cases = {
      {"PTR of the service", Query("_quillmere._tcp.local.", 12), "192.168.1.30", 53000, 10s, true, true},
      {"from port 5353: the group only", Query("_quillmere._tcp.local.", 12), "192.168.1.30", 5353, 10s, true, false},
      {"ANY of the service", Query("_quillmere._tcp.local.", 255), "192.168.1.30", 5353, 10s, true, false},
      {"PTR of the enumeration", Query("_services._dns-sd._udp.local.", 12), "192.168.1.30", 5353, 10s, true, false},
      {"A of the service", Query("_quillmere._tcp.local.", 1), "192.168.1.30", 5353, 10s, false, false},
      {"AAAA of the service", Query("_quillmere._tcp.local.", 28), "192.168.1.30", 5353, 10s, false, false},
      {"SRV of the enumeration", Query("_services._dns-sd._udp.local.", 33), "192.168.1.30", 5353, 10s, false, false},
      {"A of the host", Query("quillmere-nas.local.", 1), "192.168.1.30", 5353, 10s, true, false},
      {"the host in capitals", Query("QUILLMERE-NAS.LOCAL.", 28), "192.168.1.30", 5353, 10s, true, false},
      {"TXT of the instance", Query("Chez Alice._quillmere._tcp.local.", 16), "192.168.1.30", 5353, 10s, true, false},
      {"SRV of the instance, lower case", Query("chez alice._quillmere._TCP.local.", 33), "192.168.1.30", 5353, 10s,
       true, false},
      {"another instance", Query("Chez Bob._quillmere._tcp.local.", 16), "192.168.1.30", 5353, 10s, false, false},
      {"an answer of another responder", Query("_quillmere._tcp.local.", 12, true), "192.168.1.30", 5353, 10s, false,
       false},
      {"a sender outside the network", Query("_quillmere._tcp.local.", 12), "192.168.2.30", 53000, 10s, false, false},
      {"an IPv6 sender", Query("_quillmere._tcp.local.", 12), "fe80::5", 53000, 10s, false, false},
      {"half a second after an answer", Query("_quillmere._tcp.local.", 12), "192.168.1.31", 53000, 0s, true, true},
      {"... the second", Query("_quillmere._tcp.local.", 12), "192.168.1.31", 53000, 500ms, false, false},
      {"... a second after the first", Query("_quillmere._tcp.local.", 12), "192.168.1.31", 53000, 500ms, true, true},
      {"not DNS", "hello", "192.168.1.30", 53000, 10s, false, false},
      {"a name looping on itself", U16(7) + U16(0) + U16(1) + std::string(6, '\0') + U16(0xC00C) + U16(12) + U16(1),
       "192.168.1.30", 53000, 10s, false, false},
  };
  // One responder and one clock serve all cases, so their order matters. The usual 10 s gaps keep
  // the one-second limit between answers out of the way. The three close cases then test it: the
  // first is answered, as the last answer is 40 s old; 500 ms later nothing is sent; at exactly 1
  // s an answer goes out again, so the ignored query did not restart the wait.
  Responder responder(Home(), home);
  Time now = FromUnixMilli(1'790'000'000'000);
  for (const Case& c : cases) {
    now += c.after;
    std::optional<Responder::Reply> got = responder.Handle(c.datagram, IP(c.sender), c.port, now);
    EXPECT_EQ(got.has_value(), c.answered) << c.name;
    if (!got) continue;
    EXPECT_TRUE(got->to_group) << c.name;
    EXPECT_EQ(got->to_sender, c.to_sender) << c.name;
    EXPECT_EQ(Decode(got->message).size(), 4u) << c.name;
    // The address announced is the interface's own, taken from the prefix given to the responder,
    // which therefore must keep its host bits.
    EXPECT_EQ(Decode(got->message)[3].data, "192.168.1.20") << c.name;
  }
}

TEST(Announcer, InterfacesWithAPrivateNetworkOnly) {
  auto at = [](std::string a, int bits) { return net::InterfaceAddr{.name = "eth0", .up = true, .addr = IP(a), .prefix_bits = bits}; };
  EXPECT_FALSE(PrivateIPv4({at("203.0.113.9", 24)}));
  // A private IPv6 address such as fd00::5 does not count either; the network must be IPv4.
  EXPECT_FALSE(PrivateIPv4({at("2001:db8::5", 64), at("fd00::5", 64)}));
  EXPECT_FALSE(PrivateIPv4({}));
  std::optional<net::Prefix> p = PrivateIPv4({at("2001:db8::5", 64), at("203.0.113.9", 24), at("172.20.1.2", 16)});
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Address().String(), "172.20.1.2");
  EXPECT_EQ(p->Bits(), 16);
  EXPECT_TRUE(Answers(*p, IP("172.20.200.1")));
  EXPECT_TRUE(Answers(*p, IP("::ffff:172.20.200.1")));
  // With 16 bits the first two numbers must agree, and 172.21 is not 172.20.
  EXPECT_FALSE(Answers(*p, IP("172.21.0.1")));
  // 32 characters come out for 32 bytes, half of what a full hex dump would take.
  EXPECT_EQ(Fingerprint(std::vector<uint8_t>(32, 7)).size(), 32u);
}

// Enters the named network namespace on this thread.
bool Enter(const std::string& ns) {
  // setns moves only the calling thread, so the test enters a namespace from threads of its own
  // and the main thread stays where it was. The descriptor can be closed afterwards, as the
  // thread's membership does not depend on it.
  int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = setns(fd, CLONE_NEWNET) == 0;
  close(fd);
  return ok;
}

// Two namespaces joined by a veth pair: the server's end 10.77.9.1/24, the far end
// 10.77.9.2/24. Removed with the value.
struct Pair {
  std::string ip, a, b;
  bool made = false;
  bool Run(std::vector<std::string> args) {
    return Output(Context(), Command{.path = ip, .args = args}).has_value();
  }
  // Deleting a namespace also destroys the veth end inside it, and with it the peer. Empty names
  // are skipped, so a value that made nothing removes nothing.
  ~Pair() {
    if (!a.empty()) (void)Run({"ip", "netns", "del", a});
    if (!b.empty()) (void)Run({"ip", "netns", "del", b});
  }
};

TEST(Announcer, OnAVethPairAskedFromTheFarEnd) {
  Pair p;
  p.ip = access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
  if (access(p.ip.c_str(), X_OK) != 0) GTEST_SKIP() << "the ip program is not installed";
  // The process id keeps the names of concurrent runs apart.
  const std::string tag = std::to_string(getpid());
  p.a = "qmdisc-a-" + tag;
  p.b = "qmdisc-b-" + tag;
  // Linux allows 15 characters in an interface name; 3 + 8 = 11 stays within that.
  const std::string va = "qda" + tag.substr(0, 8), vb = "qdb" + tag.substr(0, 8);
  if (!p.Run({"ip", "netns", "add", p.a}) || !p.Run({"ip", "netns", "add", p.b})) {
    p.a.clear();
    p.b.clear();
    GTEST_SKIP() << "cannot make network namespaces here";
  }
  // Both ends are born in the current namespace and then moved, one to each side.
  if (!p.Run({"ip", "link", "add", va, "type", "veth", "peer", "name", vb}) ||
      !p.Run({"ip", "link", "set", va, "netns", p.a}) || !p.Run({"ip", "link", "set", vb, "netns", p.b})) {
    GTEST_SKIP() << "no veth pair can be made here";
  }
  for (auto [ns, dev, addr] : {std::tuple{p.a, va, "10.77.9.1/24"}, std::tuple{p.b, vb, "10.77.9.2/24"}}) {
    ASSERT_TRUE(p.Run({"ip", "-n", ns, "addr", "add", addr, "dev", dev}));
    ASSERT_TRUE(p.Run({"ip", "-n", ns, "link", "set", dev, "up"}));
    ASSERT_TRUE(p.Run({"ip", "-n", ns, "link", "set", "lo", "up"}));
    // A fresh namespace has no default route, so packets to the multicast group need a route of
    // their own.
    ASSERT_TRUE(p.Run({"ip", "-n", ns, "route", "add", "224.0.0.0/4", "dev", dev}));
  }

  // The far end listens to the group before the server starts, then asks once.
  std::vector<std::string> heard;  // announcements to the group, then the answer to the one-shot query
  std::string answer;
  std::string skip;
  std::atomic<bool> listening{false};
  std::thread far([&] {
    if (!Enter(p.b)) {
      skip = "cannot enter the far namespace";
      // Set on this path too, or the main thread would wait for the flag forever.
      listening = true;
      return;
    }
    int g = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(g, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in any{.sin_family = AF_INET, .sin_port = htons(5353)};
    bind(g, reinterpret_cast<sockaddr*>(&any), sizeof any);
    ip_mreqn join{};
    inet_pton(AF_INET, "224.0.0.251", &join.imr_multiaddr);
    // The local address selects the interface on which the group is joined.
    inet_pton(AF_INET, "10.77.9.2", &join.imr_address);
    setsockopt(g, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join);
    // Raised only after the bind and the join: the server starts once this is seen, so its first
    // announcement cannot be missed.
    listening = true;
    char buf[1500];
    auto until = std::chrono::steady_clock::now() + 2500ms;
    while (std::chrono::steady_clock::now() < until) {
      pollfd pf{g, POLLIN, 0};
      // The short timeout makes the loop look at the clock again even when nothing arrives.
      if (poll(&pf, 1, 100) <= 0) continue;
      ssize_t n = recv(g, buf, sizeof buf, 0);
      if (n > 0) heard.emplace_back(buf, static_cast<size_t>(n));
    }
    // A one-shot query from another port: the answer comes back to it.
    int q = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in group{.sin_family = AF_INET, .sin_port = htons(5353)};
    inet_pton(AF_INET, "224.0.0.251", &group.sin_addr);
    const std::string ask = Query("_quillmere._tcp.local.", 12);
    // The socket was never bound, so the system gives it a free port here and the responder sees a
    // one-shot asker. The group socket is no longer read, so the group's copy of the reply does
    // not add to heard.
    sendto(q, ask.data(), ask.size(), 0, reinterpret_cast<sockaddr*>(&group), sizeof group);
    pollfd pf{q, POLLIN, 0};
    if (poll(&pf, 1, 3000) > 0) {
      ssize_t n = recv(q, buf, sizeof buf, 0);
      if (n > 0) answer.assign(buf, static_cast<size_t>(n));
    }
    close(q);
    close(g);
  });
  while (!listening) std::this_thread::sleep_for(10ms);
  auto [ctx, cancel] = WithCancel(Context());
  std::thread server([&] {
    if (!Enter(p.a)) return;
    discovery::Run(ctx, Home(), logging::Logger());
  });
  // The order matters: the server must run until the far end has its answer, and only then does
  // cancel end Run. After both joins no thread touches the shared strings, so they are read
  // without a lock.
  far.join();
  cancel();
  server.join();
  // Skipping returns from the test, so it waits until both threads are joined; destroying a
  // joinable std::thread would end the process.
  if (!skip.empty()) GTEST_SKIP() << skip;
  ASSERT_EQ(heard.size(), 2u) << "two announcements at start";
  for (const std::string& m : heard) {
    std::vector<RR> rrs = Decode(m);
    ASSERT_EQ(rrs.size(), 4u);
    EXPECT_EQ(rrs[3].data, "10.77.9.1");
    EXPECT_EQ(rrs[3].ttl, 120u);
  }
  ASSERT_FALSE(answer.empty()) << "the one-shot query is answered to its sender";
  std::vector<RR> rrs = Decode(answer);
  ASSERT_EQ(rrs.size(), 4u);
  EXPECT_EQ(rrs[2].data, "api=v1|fp=0123456789abcdef0123456789abcdef");
  EXPECT_EQ(rrs[3].data, "10.77.9.1");
}

}  // namespace
}  // namespace quillmere::discovery
