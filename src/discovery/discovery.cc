/*
 * Announces the server on the local network by multicast DNS and answers queries for it. Run picks
 * the interfaces with a private IPv4 address, opens one socket on each and gives it a thread in
 * Serve, which sends two announcements and then passes incoming datagrams to a Responder. The
 * Responder filters by sender, parses the query and replies with the same message that
 * Announcement builds, at most once a second. Writer and Reader handle the DNS wire format. The
 * threads share the context, records and logger by reference, so Run joins them before it returns.
 */
#include "discovery/discovery.h"

#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/strings.h"

namespace quillmere::discovery {

namespace {

constexpr uint16_t kTypeA = 1, kTypePTR = 12, kTypeTXT = 16, kTypeSRV = 33, kTypeANY = 255;
constexpr uint16_t kClassIN = 1;
constexpr size_t kMaxName = 255;

const std::array<uint8_t, 4> kGroup = {224, 0, 0, 251};

// A DNS message under construction, with the names already written for compression.
class Writer {
 public:
  Writer() { out_.reserve(512); }
  // DNS numbers are big-endian, so the high byte goes first: 0x8400 is written as 84 then 00.
  void U16(uint16_t v) {
    out_ += static_cast<char>(v >> 8);
    out_ += static_cast<char>(v & 0xff);
  }
  void U32(uint32_t v) {
    U16(static_cast<uint16_t>(v >> 16));
    U16(static_cast<uint16_t>(v & 0xffff));
  }
  // An absolute name, its known suffixes as pointers.
  Status Name(std::string_view name) {
    // The absolute form is required because the loop below relies on a final dot to find the end
    // of each label. A failure may leave part of the name written, so the message must then be
    // dropped.
    if (name.size() > kMaxName) return Fail(Errorf("discovery: name %q too long", name));
    if (name.empty() || name.back() != '.') return Fail(Errorf("discovery: name %q not absolute", name));
    std::string_view rest = name;
    while (rest != "." && !rest.empty()) {
      const std::string key = strings::ToLower(rest);
      // The rest of the name was written before, so two bytes pointing there finish it: a name
      // first written at offset 12, right after the header, is later C0 0C. Keys are lower case
      // because DNS names compare without case, while the labels keep theirs.
      if (auto it = at_.find(key); it != at_.end()) {
        U16(static_cast<uint16_t>(0xC000 | it->second));
        return Ok();
      }
      const size_t dot = rest.find('.');
      std::string_view label = rest.substr(0, dot);
      if (label.empty() || label.size() > 63) return Fail(Errorf("discovery: bad label in name %q", name));
      // A pointer has 14 bits for the offset, so a suffix written further on is not remembered and
      // later gets spelled out in full.
      if (out_.size() < 0x3FFF) at_[key] = out_.size();
      out_ += static_cast<char>(label.size());
      out_ += label;
      rest = rest.substr(dot + 1);
    }
    out_ += '\0';
    return Ok();
  }
  size_t Size() const { return out_.size(); }
  std::string& Bytes() { return out_; }
  // The record data length at pos, once its data is written.
  void PatchLength(size_t pos) {
    // The 2 takes off the length field itself. With the field at 40 and the message ending at 46,
    // the data is 4 bytes, as for an IPv4 address.
    const size_t n = out_.size() - pos - 2;
    out_[pos] = static_cast<char>(n >> 8);
    out_[pos + 1] = static_cast<char>(n & 0xff);
  }

 private:
  std::string out_;
  std::map<std::string, size_t> at_;
};

// Reads a DNS message, every length checked before it is used.
class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}
  bool U16(uint16_t& v) {
    if (pos_ + 2 > b_.size()) return false;
    // The casts to uint8_t keep bytes of 0x80 and above from turning negative before they are
    // combined.
    v = static_cast<uint16_t>(static_cast<uint8_t>(b_[pos_]) << 8 | static_cast<uint8_t>(b_[pos_ + 1]));
    pos_ += 2;
    return true;
  }
  // A name, following compression pointers backwards only.
  bool Name(std::string& out) {
    // Builds the dotted name with a final dot. at walks the message while pos_ moves once, to the
    // byte after the name as it stands in place, so reading goes on there however far the pointers
    // led.
    out.clear();
    size_t at = pos_;
    bool jumped = false;
    int jumps = 0;
    for (;;) {
      if (at >= b_.size()) return false;
      const uint8_t len = static_cast<uint8_t>(b_[at]);
      if (len == 0) {
        if (!jumped) pos_ = at + 1;
        if (out.empty()) out = ".";
        return out.size() <= kMaxName + 1;
      }
      if ((len & 0xC0) == 0xC0) {
        if (at + 1 >= b_.size()) return false;
        const size_t to = static_cast<size_t>(len & 0x3F) << 8 | static_cast<uint8_t>(b_[at + 1]);
        // A pointer must lead backwards, but the labels at its target can run forward into the
        // same pointer again. The limit of 32 jumps ends such a loop.
        if (to >= at || ++jumps > 32) return false;
        if (!jumped) pos_ = at + 2;
        jumped = true;
        at = to;
        continue;
      }
      // The top bits 01 and 10 mark neither a plain label nor a pointer, so the name is refused.
      if ((len & 0xC0) != 0) return false;
      if (at + 1 + len > b_.size()) return false;
      out.append(b_.substr(at + 1, len));
      out += '.';
      if (out.size() > kMaxName + 1) return false;
      at += 1 + len;
    }
  }

 private:
  std::string_view b_;
  size_t pos_ = 0;
};

// A dot would split the instance name into several labels: "living.room" becomes "living-room" and
// stays one.
std::string Dashed(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c == '.') c = '-';
  return out;
}

}  // namespace

// The first 16 bytes of the key's SHA-256 as 32 lower-case hex digits; a byte 0xA7 gives "a7".
std::string Fingerprint(std::span<const uint8_t> pub) {
  uint8_t sum[SHA256_DIGEST_LENGTH];
  SHA256(pub.data(), pub.size(), sum);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; ++i) {
    out += kHex[sum[i] >> 4];
    out += kHex[sum[i] & 15];
  }
  return out;
}

std::string InstanceName(const Records& r) { return Dashed(r.instance) + "." + std::string(kServiceType); }
std::string HostName(const Records& r) { return r.host + ".local."; }

// Reads the header and the questions; whatever follows them is left unread. The question count
// comes from the sender, but a count larger than the data makes a read fail and the whole message
// is refused.
std::optional<Query> ParseQuery(std::string_view bytes) {
  Reader rd(bytes);
  uint16_t id, flags, qd, an, ns, ar;
  if (!rd.U16(id) || !rd.U16(flags) || !rd.U16(qd) || !rd.U16(an) || !rd.U16(ns) || !rd.U16(ar)) return std::nullopt;
  Query q;
  q.response = (flags & 0x8000) != 0;
  for (uint16_t i = 0; i < qd; ++i) {
    Question one;
    if (!rd.Name(one.name) || !rd.U16(one.type) || !rd.U16(one.klass)) return std::nullopt;
    q.questions.push_back(std::move(one));
  }
  return q;
}

// The service names count for PTR and ANY questions, the instance and host names for a question of
// any type. The query is lowered first, so the two service constants must be lower case to match.
bool Asks(const Records& r, const Question& q) {
  const std::string name = strings::ToLower(q.name);
  if ((q.type == kTypePTR || q.type == kTypeANY) && (name == kServiceType || name == kServiceEnumeration)) return true;
  return name == strings::ToLower(InstanceName(r)) || name == strings::ToLower(HostName(r));
}

// Builds an answer message with four records: PTR from the service to the instance, SRV from the
// instance to the host and port, TXT with its properties, and A with the host's address. Together
// they let a client connect without asking further. An IPv4-mapped IPv6 address is accepted
// through Unmap.
Result<std::string> Announcement(const Records& r, const net::Addr& addr) {
  net::Addr a = addr.Unmap();
  if (!a.Is4()) return Fail(Errorf("discovery: not an IPv4 address: %s", addr.String()));
  const std::string instance = InstanceName(r), host = HostName(r);
  Writer w;
  w.U16(0);        // id
  w.U16(0x8400);   // response, authoritative
  w.U16(0);        // questions
  w.U16(4);        // answers
  w.U16(0);
  w.U16(0);
  // Writes what the records have in common and returns the offset of an empty length field. The
  // caller writes the data and then calls PatchLength, because compression makes the length
  // unknown beforehand.
  auto record = [&](std::string_view name, uint16_t type) -> Result<size_t> {
    TRY(w.Name(name));
    w.U16(type);
    w.U16(kClassIN);
    w.U32(kTTL);
    const size_t at = w.Size();
    w.U16(0);
    return at;
  };
  size_t at = TRY(record(kServiceType, kTypePTR));
  TRY(w.Name(instance));
  w.PatchLength(at);
  at = TRY(record(instance, kTypeSRV));
  // Priority and weight are both zero, as there is a single server to choose. The port and the
  // host name have to follow in this order.
  w.U16(0);
  w.U16(0);
  w.U16(static_cast<uint16_t>(r.port));
  TRY(w.Name(host));
  w.PatchLength(at);
  at = TRY(record(instance, kTypeTXT));
  std::vector<std::string> txt = {"api=v1"};
  if (!r.fingerprint.empty()) txt.push_back("fp=" + r.fingerprint);
  // Each TXT string is preceded by its length in one byte, so "api=v1" starts with 6 and no string
  // may pass 255 bytes.
  for (const std::string& t : txt) {
    w.Bytes() += static_cast<char>(t.size());
    w.Bytes() += t;
  }
  w.PatchLength(at);
  at = TRY(record(host, kTypeA));
  for (uint8_t b : a.As4()) w.Bytes() += static_cast<char>(b);
  w.PatchLength(at);
  return std::move(w.Bytes());
}

// The first question that concerns this server settles it, since the one message holds all four
// records whatever was asked. Responses are ignored, or announcers would answer one another.
std::optional<std::string> Answer(const Records& r, std::string_view query, const net::Addr& addr) {
  std::optional<Query> q = ParseQuery(query);
  if (!q || q->response) return std::nullopt;
  for (const Question& one : q->questions) {
    if (!Asks(r, one)) continue;
    Result<std::string> a = Announcement(r, addr);
    if (!a) return std::nullopt;
    return std::move(*a);
  }
  return std::nullopt;
}

std::optional<net::Prefix> PrivateIPv4(const std::vector<net::InterfaceAddr>& addrs) {
  static const net::Prefix kPrivate[] = {net::Prefix::Parse("10.0.0.0/8").value(),
                                         net::Prefix::Parse("172.16.0.0/12").value(),
                                         net::Prefix::Parse("192.168.0.0/16").value()};
  for (const net::InterfaceAddr& i : addrs) {
    net::Addr a = i.addr.Unmap();
    if (!a.Is4() || i.prefix_bits < 0 || i.prefix_bits > 32) continue;
    for (const net::Prefix& p : kPrivate)
      if (p.Contains(a)) return net::Prefix(a, i.prefix_bits);
  }
  return std::nullopt;
}

bool Answers(const net::Prefix& network, const net::Addr& sender) {
  net::Addr a = sender.Unmap();
  return a.Is4() && network.Masked().Contains(a);
}

std::optional<Responder::Reply> Responder::Handle(std::string_view datagram, const net::Addr& sender,
                                                  int sender_port, Time now) {
  if (!Answers(network_, sender)) return std::nullopt;
  std::optional<std::string> a = Answer(r_, datagram, network_.Address());
  if (!a) return std::nullopt;
  // Checked after the query is known to concern us, so unrelated traffic does not use up the
  // second. last_ moves only when a reply is given; a query dropped here does not lengthen the
  // wait.
  if (last_ && now - *last_ < std::chrono::seconds(1)) return std::nullopt;
  last_ = now;
  // A query from another port than the multicast DNS one comes from a simple resolver that waits
  // on its own socket, so it also gets the reply directly.
  return Reply{.message = std::move(*a), .to_group = true, .to_sender = sender_port != kPort};
}

namespace {

sockaddr_in GroupAddr() {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  std::memcpy(&to.sin_addr, kGroup.data(), 4);
  return to;
}

// One interface's announcer, until ctx ends.
void Serve(const Context& ctx, int fd, const std::string& name, unsigned index, const net::Prefix& network,
           const Records& r, const logging::Logger& log) {
  // Takes ownership of fd and closes it on every way out. The index makes replies leave by this
  // interface, not by the one the routing table would choose.
  ip_mreqn via{};
  via.imr_ifindex = static_cast<int>(index);
  std::memcpy(&via.imr_address, network.Address().As4().data(), 4);
  // Multicast DNS packets are sent with a TTL of 255.
  unsigned char ttl = 255;
  if (setsockopt(fd, IPPROTO_IP, IP_MULTICAST_IF, &via, sizeof via) != 0 ||
      setsockopt(fd, IPPROTO_IP, IP_MULTICAST_TTL, &ttl, sizeof ttl) != 0) {
    log.Warn("discovery: interface not used", logging::String("interface", name), logging::Err(Error::Errno(errno)));
    ::close(fd);
    return;
  }
  const sockaddr_in group = GroupAddr();
  auto send_to = [fd](const std::string& msg, const sockaddr_in& to) {
    (void)!::sendto(fd, msg.data(), msg.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  };
  // Announces twice, a second apart, because a datagram may be lost. It runs in its own thread so
  // that queries are answered meanwhile, and it uses this function's locals by reference, so it
  // must be joined before they go.
  std::thread announce([&] {
    Result<std::string> msg = Announcement(r, network.Address());
    if (!msg) return;
    send_to(*msg, group);
    if (!ctx.Sleep(std::chrono::seconds(1))) return;
    send_to(*msg, group);
    (void)ctx.Sleep(std::chrono::seconds(1));
  });
  // recvfrom blocks without a timeout; shutting the socket down wakes it when ctx ends.
  DoneRegistration reg = ctx.OnDone([fd] { ::shutdown(fd, SHUT_RDWR); });
  Responder responder(r, network);
  char buf[1500];
  while (!ctx.Done()) {
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // An empty datagram also reads as 0, so the end is taken from ctx; while ctx lasts, the
    // datagram goes on and fails to parse.
    if (n == 0 && ctx.Done()) break;
    if (from.sin_family != AF_INET) continue;
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &from.sin_addr, 4);
    std::optional<Responder::Reply> reply =
        responder.Handle(std::string_view(buf, static_cast<size_t>(n)), net::Addr::From4(b), ntohs(from.sin_port), Now());
    if (!reply) continue;
    if (reply->to_group) send_to(reply->message, group);
    if (reply->to_sender) send_to(reply->message, from);
  }
  // The callback is withdrawn before the close, since the descriptor number could be reused and
  // the wrong socket shut down. The announcer is joined first too, as it sends on fd.
  reg.Stop();
  announce.join();
  ::close(fd);
}

// A socket on port 5353 (shared with any other responder of the machine) joined to the
// group on one interface only.
Result<int> Open(unsigned index, const net::Addr& local) {
  // On success the caller owns the descriptor. The close-on-exec flag keeps programs started by
  // the server from inheriting it.
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail(Error::Errno(errno));
  int one = 1, zero = 0;
  // Both options must be set before bind, or the port is refused when another responder already
  // holds it.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  // Only the group as joined on this socket's interface reaches it.
  setsockopt(fd, IPPROTO_IP, IP_MULTICAST_ALL, &zero, sizeof zero);
  sockaddr_in any{};
  any.sin_family = AF_INET;
  any.sin_port = htons(kPort);
  // Bound to any address because the queries are sent to the group's address; a socket bound to
  // the interface's own address would not receive them.
  any.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any) != 0) {
    // errno is saved before close, which may overwrite it.
    Error e = Error::Errno(errno);
    ::close(fd);
    return Fail(e);
  }
  ip_mreqn join{};
  std::memcpy(&join.imr_multiaddr, kGroup.data(), 4);
  std::memcpy(&join.imr_address, local.As4().data(), 4);
  join.imr_ifindex = static_cast<int>(index);
  if (setsockopt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, &join, sizeof join) != 0) {
    Error e = Error::Errno(errno);
    ::close(fd);
    return Fail(e);
  }
  return fd;
}

}  // namespace

// Blocks until the announcers end, normally when ctx does. With no suitable interface it returns
// at once, and one that cannot be used is logged and skipped without stopping the others.
void Run(const Context& ctx, const Records& r, const logging::Logger& log) {
  Result<std::vector<net::InterfaceAddr>> all = net::InterfaceAddrs();
  if (!all) {
    log.Warn("discovery: no interfaces", logging::Err(all.error()));
    return;
  }
  // The interfaces in the system's order, each with its addresses.
  std::vector<std::string> order;
  // The map sorts by name, so order keeps the sequence in which the system listed the interfaces.
  std::map<std::string, std::vector<net::InterfaceAddr>> by_name;
  for (const net::InterfaceAddr& a : *all) {
    if (!by_name.contains(a.name)) order.push_back(a.name);
    by_name[a.name].push_back(a);
  }
  std::vector<std::thread> announcers;
  for (const std::string& name : order) {
    const std::vector<net::InterfaceAddr>& addrs = by_name[name];
    const net::InterfaceAddr& first = addrs.front();
    if (!first.up || !first.multicast || first.loopback) continue;
    std::optional<net::Prefix> network = PrivateIPv4(addrs);
    if (!network) continue;
    const unsigned index = if_nametoindex(name.c_str());
    // Index 0 means the name was not found, for instance when the interface vanished after it was
    // listed; errno then tells why.
    Result<int> fd = index == 0 ? Result<int>(Fail(Error::Errno(errno))) : Open(index, network->Address());
    if (!fd) {
      log.Warn("discovery: interface not used", logging::String("interface", name), logging::Err(fd.error()));
      continue;
    }
    // The values that change with the loop are copied into the thread. ctx, r and log are held by
    // reference and outlive it because of the joins below.
    announcers.emplace_back([&ctx, fd = *fd, name, index, network = *network, &r, &log] {
      Serve(ctx, fd, name, index, network, r, log);
    });
  }
  if (!announcers.empty()) {
    log.Info("discovery: announcing on the local network", logging::String("service", std::string(kServiceType)),
             logging::Int("networks", static_cast<int64_t>(announcers.size())));
  }
  for (std::thread& t : announcers) t.join();
}

}  // namespace quillmere::discovery
