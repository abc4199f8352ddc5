// Which addresses this server hands out, how each is classed, whether a public one leads
// back here, and the dial guard of every connection to another server.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/strings.h"
#include "base/url.h"
#include "federation/service.h"

namespace quillmere::federation {

namespace {

// The mesh VPN's name domain: machines it joins are named under it.
constexpr std::string_view kVPNNameDomain = ".ts.net";
// Matched as prefixes of the lowercased interface name, so "wg" covers wg0; "tun" does not cover
// utun3, which needs its own entry.
constexpr std::string_view kVPNInterfaces[] = {"tailscale", "wg", "zt", "tun", "utun", "nebula", "netbird", "wt0"};
constexpr Duration kResolveLimit = std::chrono::seconds(3);
constexpr Duration kHelloLimit = std::chrono::seconds(4);
constexpr size_t kMaxHello = 4096;

// The /10 spans second octets 64 to 127. Parsed once, on first use.
const net::Prefix& SharedSpace() {
  static const net::Prefix p = net::Prefix::Parse("100.64.0.0/10").value();
  return p;
}

const net::Prefix& MeshULA() {
  static const net::Prefix p = net::Prefix::Parse("fd7a:115c:a1e0::/48").value();
  return p;
}

// getaddrinfo_a, so that a slow resolver gives way to the caller's time limit.
Result<std::vector<net::Addr>> SystemResolve(const Context& ctx, const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // The lookup runs in the background and uses req, hints and host, so this function must not
  // return while it is in progress.
  gaicb req{};
  req.ar_name = host.c_str();
  req.ar_request = &hints;
  gaicb* list[1] = {&req};
  if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0) return Fail(Errorf("resolve: %s", gai_strerror(rc)));
  bool canceled = false;
  while (gai_error(&req) == EAI_INPROGRESS) {
    if (ctx.Done() && !canceled) {
      canceled = true;
      // A lookup already running cannot be stopped: it is waited for, since it writes into
      // this frame, and the resolver's own time limits end it.
      if (gai_cancel(&req) == EAI_CANCELED) break;
    }
    // Wakes at least every 50 ms to look at ctx again, since the end of ctx does not interrupt
    // gai_suspend.
    timespec ts{0, 50'000'000};
    gai_suspend(list, 1, &ts);
  }
  int rc = gai_error(&req);
  // A lookup that succeeds although cancelling was tried still returns its addresses; ctx's error
  // is given only when the lookup itself failed.
  if (rc != 0) {
    if (req.ar_result != nullptr) freeaddrinfo(req.ar_result);
    if (canceled) return Fail(ctx.Err());
    return Fail(Errorf("resolve: %s", gai_strerror(rc)));
  }
  std::vector<net::Addr> out;
  for (addrinfo* ai = req.ar_result; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      std::array<uint8_t, 4> b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, 4);
      out.push_back(net::Addr::From4(b));
    } else if (ai->ai_family == AF_INET6) {
      std::array<uint8_t, 16> b;
      std::memcpy(b.data(), &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, 16);
      out.push_back(net::Addr::From16(b));
    }
  }
  freeaddrinfo(req.ar_result);
  return out;
}

}  // namespace

// A read error ends the text just as the end of the body does, so the caller may get a partial
// text and must check it. The last read is cut to fit: with n at 1500 and a first read of 1024
// bytes, the next asks for 476.
std::string ReadAtMost(outbound::Body& body, size_t n) {
  std::string out;
  char buf[1024];
  while (out.size() < n) {
    Result<size_t> got = body.Read(std::span(buf, std::min(sizeof buf, n - out.size())));
    if (!got || *got == 0) break;
    out.append(buf, *got);
  }
  return out;
}

outbound::Options ClientOptions(bool allow_loopback) {
  outbound::Options o;
  o.any_host = true;
  o.allow_http = true;
  o.no_redirects = true;
  o.stream = true;
  o.timeout = std::chrono::seconds(60);
  // Host names are left open above, so the decision falls on the address being dialled, through
  // DialControl. The lambda copies allow_loopback because it outlives this call.
  o.dial_check = [allow_loopback](const net::Addr& addr, int port) { return DialControl(addr, port, allow_loopback); };
  return o;
}

std::vector<Interface> SystemInterfaces() {
  std::vector<Interface> out;
  Result<std::vector<net::InterfaceAddr>> all = net::InterfaceAddrs();
  if (!all) return out;
  for (const net::InterfaceAddr& ia : *all) {
    if (!ia.up || ia.loopback) continue;
    // The system list has one entry per address, so entries with the same name are gathered into
    // one Interface, in the order names first appear.
    auto it = std::find_if(out.begin(), out.end(), [&](const Interface& i) { return i.name == ia.name; });
    if (it == out.end()) {
      out.push_back({.name = ia.name});
      it = out.end() - 1;
    }
    // An interface that is up but has no valid address stays in the list with empty addrs.
    if (ia.addr.IsValid()) it->addrs.push_back(ia.addr);
  }
  return out;
}

// Looks for the marker files that Docker and Podman place in their containers.
bool InContainer() { return ::access("/.dockerenv", F_OK) == 0 || ::access("/run/.containerenv", F_OK) == 0; }

bool ForbiddenIP(const net::Addr& addr, bool allow_loopback) {
  // Unmapping first makes an IPv4 address written in IPv6 form meet the same tests as its plain
  // form. An invalid address counts as forbidden, and private network addresses pass, since
  // servers at home may be peers.
  net::Addr a = addr.Unmap();
  if (!a.IsValid()) return true;
  if (a.IsLoopback()) return !allow_loopback;
  return a.IsLinkLocalUnicast() || a.IsLinkLocalMulticast() || a.IsUnspecified() || a.IsMulticast();
}

Status DialControl(const net::Addr& addr, int, bool allow_loopback) {
  if (ForbiddenIP(addr, allow_loopback)) return Fail(Errorf("%w: %s", kErrForbiddenAddress, addr.Unmap().String()));
  return Ok();
}

bool IsVPNIP(const net::Addr& addr) {
  net::Addr a = addr.Unmap();
  return SharedSpace().Contains(a) || MeshULA().Contains(a);
}

// Shared space counts as local here, so AddressScope goes on to test it for "vpn" instead of
// answering "public". The caller's own prefixes extend the built-in ranges.
bool IsLocalIP(const net::Addr& addr, const std::vector<net::Prefix>& local_networks) {
  net::Addr a = addr.Unmap();
  if (a.IsLoopback() || a.IsPrivate() || a.IsLinkLocalUnicast() || SharedSpace().Contains(a)) return true;
  return std::any_of(local_networks.begin(), local_networks.end(), [&](const net::Prefix& p) { return p.Contains(a); });
}

bool VPNInterface(std::string_view name) {
  std::string lower = strings::ToLower(name);
  return std::any_of(std::begin(kVPNInterfaces), std::end(kVPNInterfaces),
                     [&](std::string_view prefix) { return lower.starts_with(prefix); });
}

bool VPNName(std::string_view host) { return strings::ToLower(host).ends_with(kVPNNameDomain); }

std::vector<std::string> VPNAddresses(const std::vector<Interface>& interfaces, int port) {
  std::vector<std::pair<bool, std::string>> found;  // (IPv6, address)
  if (port <= 0) return {};
  for (const Interface& i : interfaces) {
    for (const net::Addr& raw : i.addrs) {
      net::Addr a = raw.Unmap();
      if (!a.IsValid() || a.IsLoopback() || a.IsLinkLocalUnicast() || a.IsMulticast()) continue;
      // Either sign is enough: a private address on wg0 is kept although it lies outside the mesh
      // ranges, while the same address on eth0 is dropped.
      if (!IsVPNIP(a) && !VPNInterface(i.name)) continue;
      std::string host = a.String();
      // Without brackets the colons of an IPv6 address would run into the one before the port.
      if (host.find(':') != std::string::npos) host = "[" + host + "]";
      found.emplace_back(a.Is6(), "http://" + host + ":" + std::to_string(port));
    }
  }
  // IPv4 addresses go first; the stable sort keeps the interface order within each family.
  std::stable_sort(found.begin(), found.end(), [](const auto& x, const auto& y) { return !x.first && y.first; });
  std::vector<std::string> out;
  for (auto& f : found) out.push_back(std::move(f.second));
  return out;
}

// Works on text alone, with no lookup: "Box:8097/x" is lowered, cut at the slash to "box:8097",
// then split to "box". What does not split as host and port is returned whole, without its
// brackets.
std::string HostOf(std::string_view address) {
  std::string s = strings::ToLower(address);
  std::string_view v = s;
  if (v.starts_with("http://")) {
    v.remove_prefix(7);
  } else if (v.starts_with("https://")) {
    v.remove_prefix(8);
  }
  v = v.substr(0, v.find('/'));
  if (Result<net::HostPort> hp = net::SplitHostPort(v)) return hp->host;
  return std::string(strings::Trim(v, "[]"));
}

// Does no lookup, so a name outside localhost that resolves to this machine still gives false.
bool Loopback(std::string_view address) {
  std::string host = HostOf(address);
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  Result<net::Addr> a = net::Addr::Parse(host);
  return a && a->Unmap().IsLoopback();
}

Result<std::vector<std::string>> CleanExtra(const std::vector<std::string>& extra) {
  // Counted before blank entries are dropped, so blanks use up places too.
  if (extra.size() > kMaxExtraAddresses) return Fail(Invalid("addresses: at most 4"));
  std::vector<std::string> out;
  for (const std::string& raw : extra) {
    std::string entry(strings::TrimSpace(raw));
    if (entry.empty()) continue;
    // CleanAddress gets a full address, so an entry typed without a scheme is taken as plain http.
    if (entry.find("://") == std::string::npos) entry = "http://" + entry;
    Result<std::string> c = CleanAddress(entry);
    if (!c) {
      // One bad entry fails the whole list; Clip keeps a long one from filling the message.
      return Fail(Invalid("addresses: " + Clip(entry, 60) + " is not an address such as http://100.101.102.103:8097"));
    }
    out.push_back(std::move(*c));
  }
  return out;
}

// A remote address that cannot be split or parsed counts as coming from elsewhere.
bool FromThisMachine(const http::Request& r) {
  Result<net::HostPort> hp = net::SplitHostPort(r.remote_addr);
  if (!hp) return false;
  Result<net::Addr> a = net::Addr::Parse(hp->host);
  return a && a->Unmap().IsLoopback();
}

std::string Clip(std::string_view s, size_t max, std::string_view fallback) {
  std::string valid;
  valid.reserve(s.size());
  while (!s.empty()) {
    strings::Rune r = strings::DecodeRune(s);
    // A one-byte rune of 0x80 or above can only be a decoding failure, as valid UTF-8 uses single
    // bytes for ASCII alone.
    if (r.size == 1 && static_cast<unsigned char>(s[0]) >= 0x80) {
      s.remove_prefix(1);  // an invalid sequence is dropped, not replaced
      continue;
    }
    valid.append(s.substr(0, r.size));
    s.remove_prefix(r.size);
  }
  std::string_view t = strings::TrimSpace(valid);
  if (t.empty()) return std::string(fallback);
  // The cut comes after the trim, so the result may end in a space: "ab cd" cut to 3 gives "ab ".
  return std::string(strings::TruncateRunes(t, max));
}

std::string Service::AddressScope(const Context& ctx, std::string_view address,
                                  const std::vector<net::Prefix>& local_networks) const {
  Result<Url> u = ParseURL(address);
  // What cannot be parsed or names no host is classed "local", so it is not presented as reachable
  // from the internet.
  if (!u || !u->has_authority || u->host.empty()) return "local";
  std::string host = u->Hostname();
  Result<std::vector<net::Addr>> found = AddressesOf(ctx, host, kResolveLimit);
  // When the lookup fails, the name is the only evidence left.
  if (!found) return VPNName(host) ? "vpn" : "local";
  std::vector<net::Addr> candidates = std::move(*found);
  // One public address is enough: the address reaches the internet.
  bool vpn = VPNName(host);
  for (const net::Addr& a : candidates) {
    // One private and one public address give "public" whatever their order; "vpn" needs all of
    // them local and at least one VPN sign, from the name or an address.
    if (!IsLocalIP(a, local_networks)) return "public";
    vpn = vpn || IsVPNIP(a);
  }
  return vpn ? "vpn" : "local";
}

Result<std::vector<net::Addr>> Service::AddressesOf(const Context& ctx, const std::string& host, Duration limit) const {
  // A literal address skips the lookup and its time limit.
  if (Result<net::Addr> literal = net::Addr::Parse(host)) return std::vector<net::Addr>{*literal};
  auto [c, cancel] = WithTimeout(ctx, limit);
  Result<std::vector<net::Addr>> found = o_.resolve ? o_.resolve(c, host) : SystemResolve(c, host);
  cancel();
  // An empty answer becomes a failure, so success means at least one address.
  if (found && found->empty()) return Fail(Errorf("resolve %s: no address", host));
  return found;
}

// Asks the address for its hello and compares the fingerprint with this server's own, so another
// server answering there gives false. The address must come without a trailing slash, as the path
// is appended directly.
bool Service::AnswersHere(const Context& ctx, const std::string& address) const {
  auto [c, cancel] = WithTimeout(ctx, kHelloLimit);
  outbound::Request req;
  req.url = address + "/api/v1/federation/peer/hello";
  Result<outbound::StreamResponse> resp = http_.Do(c, std::move(req));
  bool here = false;
  if (resp) {
    if (resp->status == 200) {
      // Parsing without exceptions turns bad text into a discarded value, which is_object then
      // rejects; a hello whose object is cut at 4096 bytes ends the same way.
      nlohmann::json hello = nlohmann::json::parse(ReadAtMost(*resp->body, kMaxHello), nullptr, false);
      here = hello.is_object() && hello.contains("fingerprint") && hello["fingerprint"].is_string() &&
             hello["fingerprint"].get<std::string>() == Fingerprint();
    }
    resp->body->Close();
  }
  // Cancelled only after the body is read and closed, so the 4 seconds cover the whole exchange.
  cancel();
  return here;
}

}  // namespace quillmere::federation
