/*
 * Decides by which route a download is fetched and screens what a magnet link brings along.
 * Service::Route works out the server's own answer with DefaultRoute, then lets a registered
 * policy call replace it if the call answers with a known route. Service::HosterOf tells whether a
 * link belongs to a file host, using a domain list that HosterDomains takes from the debrid
 * provider and caches. The policy, the provider and that list are shared under mu_, which is
 * released around the outside calls. CleanMagnet rebuilds a magnet from its checked hash, its name
 * and the trackers PublicTracker lets through.
 */
#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "base/netaddr.h"
#include "base/strings.h"
#include "base/url.h"
#include "debrid/debrid.h"
#include "debrid/remote/remote.h"
#include "downloads/downloads.h"

namespace quillmere::downloads {

using nlohmann::json;

nlohmann::json RouteQuestion::ToJSON() const {
  return json{{"kind", kind},     {"source", source}, {"debrid", debrid}, {"route_torrents", route_torrents},
              {"route_hosters", route_hosters}, {"client", client}, {"hoster", hoster}};
}

// Debrid wins when it is on, the switch for the kind is set and, for a URL, the link is a
// hoster's. A magnet with a client but no debrid goes to "client"; the rest is "direct". The name
// is empty when the source does not parse.
std::pair<std::string, std::string> DefaultRoute(const RouteQuestion& q) {
  bool debrid = q.debrid && ((q.kind == "magnet" && q.route_torrents) ||
                             (q.kind == "url" && q.route_hosters && (q.hoster || HosterLink(q.source))));
  std::string route = debrid ? "debrid" : (q.kind == "magnet" && q.client ? "client" : "direct");
  std::string name;
  if (Result<Url> u = ParseURL(q.source); u) {
    if (q.kind != "magnet") {
      name = NameFromURL(u->path);
    } else {
      for (const auto& [k, v] : u->QueryParams()) {
        // The first "dn" decides, even when it is blank after trimming.
        if (k != "dn") continue;
        name = std::string(strings::TrimSpace(v));
        break;
      }
    }
  }
  return {route, name};
}

// A later call replaces an earlier one. The owner pointer serves as a mark to compare and is not
// dereferenced here.
void Service::SetPolicy(const void* owner, PolicyCall call) {
  std::unique_lock lock(mu_);
  policy_ = std::move(call);
  policy_owner_ = owner;
}

void Service::ClearPolicy(const void* owner) {
  std::unique_lock lock(mu_);
  // An owner that another has since replaced must not remove its successor's call.
  if (policy_owner_ != owner) return;
  policy_ = nullptr;
  policy_owner_ = nullptr;
}

std::pair<std::string, std::string> Service::Route(const Context& ctx, const RouteQuestion& q) {
  PolicyCall policy;
  {
    std::shared_lock lock(mu_);
    // Copied so that the call below runs without mu_; a slow policy would otherwise hold up
    // SetPolicy, ClearPolicy and updates of the hoster list.
    policy = policy_;
  }
  std::pair<std::string, std::string> ours = DefaultRoute(q);
  if (!policy) return ours;
  auto [c, cancel] = WithTimeout(ctx, o_.policy_limit);
  json answer;
  Status s = policy(c, "downloads.route", q.ToJSON(), answer);
  cancel();
  if (!s) {
    log_.Warn(ctx, "downloads: the policy module did not answer; the server decides", logging::Err(s.error()));
    return ours;
  }
  // The answer can be JSON of another shape, and get<std::string>() throws on a value that is not
  // a string, hence the tests before it.
  std::string route = answer.is_object() && answer.contains("route") && answer["route"].is_string()
                          ? answer["route"].get<std::string>()
                          : "";
  // A known route with no string name gives an empty name, not the server's.
  std::string name = answer.is_object() && answer.contains("name") && answer["name"].is_string()
                         ? answer["name"].get<std::string>()
                         : "";
  if (route != "client" && route != "debrid" && route != "direct") {
    log_.Warn(ctx, "downloads: the policy module gave no known route; the server decides",
              logging::String("route", route));
    return ours;
  }
  // A proposed name that could name a path is the server's instead.
  if (name.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos) name = ours.second;
  return {route, name};
}

// Answers from the cached set until it is 24 hours old. Two callers that both find it stale may
// both ask the provider, since the lock is not held during the listing.
std::set<std::string> Service::HosterDomains(const Context& ctx) {
  std::shared_ptr<const debrid::Provider> provider;
  uint64_t gen = 0;
  {
    std::shared_lock lock(mu_);
    if (hosters_at_ != Time{} && now_() - hosters_at_ < hours(24)) return hosters_;
    // This copy keeps the provider alive while mu_ is free, and the generation tells afterwards
    // whether it was replaced meanwhile.
    provider = provider_;
    gen = provider_gen_;
  }
  // A null provider gives a null lister too, so one test covers both cases.
  const auto* lister = dynamic_cast<const debrid::HosterLister*>(provider.get());
  if (!lister) {
    std::shared_lock lock(mu_);
    return hosters_;
  }
  auto [c, cancel] = WithTimeout(ctx, seconds(5));
  Result<std::vector<debrid::Hoster>> list = lister->Hosters(c);
  cancel();
  std::unique_lock lock(mu_);
  if (provider_gen_ != gen) return hosters_;  // a listing of a replaced provider is not kept
  if (!list) {
    log_.Warn(ctx, "downloads: the debrid provider did not list its hosts; the server's own list stays",
              logging::Err(list.error()));
    // The set is dated 23 h 50 min back, so its age reaches 24 hours ten minutes from now.
    hosters_at_ = now_() - hours(24) + minutes(10);  // asked again in 10 minutes
    return hosters_;
  }
  std::set<std::string> domains;
  for (const debrid::Hoster& h : *list)
    for (const std::string& d : h.domains)
      if (std::string c = debrid::remote::CleanDomain(d); !c.empty()) domains.insert(std::move(c));
  hosters_ = std::move(domains);
  hosters_at_ = now_();
  return hosters_;
}

bool Service::HosterOf(const Context& ctx, std::string_view link) {
  // A match here spares the provider's listing, which may take up to 5 seconds.
  if (HosterLink(link)) return true;
  Result<Url> u = ParseURL(link);
  if (!u) return false;
  std::string host = debrid::remote::CleanDomain(u->Hostname());
  if (host.empty()) return false;
  std::set<std::string> domains = HosterDomains(ctx);
  // The host, then each parent that still holds a dot (never a bare top-level label).
  for (std::string_view h = host;;) {
    if (domains.contains(std::string(h))) return true;
    size_t dot = h.find('.');
    // For "a.b.example.com" the loop tries that, "b.example.com" and "example.com", then stops
    // because "com" has no dot. For a host without a dot, npos + 1 wraps to 0, rest is the whole
    // host and the loop ends at once.
    std::string_view rest = h.substr(dot + 1);
    if (rest.find('.') == std::string_view::npos) return false;
    h = rest;
  }
}

// getaddrinfo_a, so that a resolver that hangs is left behind at the limit (and cancelled)
// without a thread of ours waiting on it.
Result<std::vector<net::Addr>> SystemResolve(const Context& ctx, const std::string& host) {
  Duration limit = seconds(2);
  // A nearer deadline of the caller shortens the 2 seconds; one already past fails before a
  // request is started.
  if (std::optional<Time> d = ctx.Deadline()) limit = std::min(limit, *d - quillmere::Now());
  if (limit <= Duration(0)) return Fail(kDeadlineExceeded);
  struct addrinfo hints {};
  // One socket type gives one entry per address instead of one per type. The zeroed family asks
  // for IPv4 and IPv6 alike.
  hints.ai_socktype = SOCK_STREAM;
  struct gaicb req {};
  // The request points into host and hints, so both must outlive it.
  req.ar_name = host.c_str();
  req.ar_request = &hints;
  struct gaicb* list[1] = {&req};
  if (int rc = getaddrinfo_a(GAI_NOWAIT, list, 1, nullptr); rc != 0)
    return Fail(Errorf("downloads: resolving %s: %s", host, gai_strerror(rc)));
  // The variable holds nanoseconds: a limit of 1.5 s is 1500000000, split into tv_sec 1 and
  // tv_nsec 500000000.
  auto secs = std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count();
  struct timespec ts {
    .tv_sec = static_cast<time_t>(secs / 1000000000), .tv_nsec = static_cast<long>(secs % 1000000000)
  };
  const struct gaicb* wait[1] = {&req};
  gai_suspend(wait, 1, &ts);
  int rc = gai_error(&req);
  if (rc == EAI_INPROGRESS) {
    // Cancelled, or still running: the request must end before its memory goes.
    if (gai_cancel(&req) != EAI_CANCELED) {
      while (gai_error(&req) == EAI_INPROGRESS) gai_suspend(wait, 1, nullptr);
    }
    // The request may have finished between the timeout and the cancel, and its list would then
    // leak.
    if (req.ar_result) freeaddrinfo(req.ar_result);
    return Fail(Errorf("downloads: resolving %s: no answer within 2 s", host));
  }
  if (rc != 0) return Fail(Errorf("downloads: resolving %s: %s", host, gai_strerror(rc)));
  std::vector<net::Addr> out;
  for (struct addrinfo* a = req.ar_result; a; a = a->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    // This takes an address without reading through it; a family other than these two is dropped
    // by the test before inet_ntop.
    const void* src = a->ai_family == AF_INET ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr)
                                               : static_cast<const void*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr);
    if ((a->ai_family == AF_INET || a->ai_family == AF_INET6) && inet_ntop(a->ai_family, src, buf, sizeof buf))
      if (Result<net::Addr> addr = net::Addr::Parse(buf); addr) out.push_back(*addr);
  }
  freeaddrinfo(req.ar_result);
  return out;
}

// A tracker that cannot be parsed or resolved counts as not public, so doubt leaves it out.
bool PublicTracker(const Context& ctx, std::string_view tracker, const Resolver& resolve) {
  Result<Url> u = ParseURL(tracker);
  if (!u || !u->user_info.empty()) return false;
  std::string scheme = strings::ToLower(u->scheme);
  if (scheme != "udp" && scheme != "http" && scheme != "https") return false;
  std::string host = strings::ToLower(u->Hostname());
  // Without this, "localhost." would pass the name tests below.
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return false;
  if (Result<net::Addr> ip = net::Addr::Parse(host); ip) return !outbound::RefusedAddress(*ip);
  if (host == "localhost" || host.ends_with(".localhost") || host.find('.') == std::string::npos) return false;
  Result<std::vector<net::Addr>> addrs = resolve(ctx, host);
  // none_of is true for an empty list, so a name without addresses is turned away first. After
  // that, one refused address among several is enough to refuse the name.
  if (!addrs || addrs->empty()) return false;
  return std::none_of(addrs->begin(), addrs->end(), [](const net::Addr& a) { return outbound::RefusedAddress(a); });
}

namespace {

// A BitTorrent v1 hash as a magnet names it: "urn:btih:" (any case) and 40 hexadecimal or
// 32 base32 characters, nothing else, so that no other parameter can ride inside it.
bool V1Hash(std::string_view xt) {
  if (xt.size() < 9 || strings::ToLower(xt.substr(0, 9)) != "urn:btih:") return false;
  std::string_view h = xt.substr(9);
  auto all = [&](auto pred) { return std::all_of(h.begin(), h.end(), pred); };
  // The cast matters because isxdigit is undefined for negative values, which a plain char above
  // 127 can be.
  if (h.size() == 40) return all([](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
  if (h.size() == 32)
    return all([](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'); });
  return false;
}

}  // namespace

// Builds a new link instead of editing the given one, so parameters other than xt, dn and tr drop
// out. A refused tracker is left out without failing the whole link.
Result<std::string> CleanMagnet(const Context& ctx, std::string_view magnet, const Resolver& resolve) {
  Result<Url> u = ParseURL(strings::TrimSpace(magnet));
  if (!u) return Fail(Invalid("source.uri: a magnet link (urn:btih) is expected"));
  std::vector<std::pair<std::string, std::string>> params = u->QueryParams();
  std::string xt;
  for (const auto& [k, v] : params)
    if (k == "xt" && V1Hash(v)) {
      // Goes into the new link unescaped, which works because V1Hash admits just letters, digits
      // and the colons of the prefix.
      xt = v;
      break;
    }
  if (xt.empty()) return Fail(Invalid("source.uri: a magnet link (urn:btih) is expected"));
  std::string dn;
  for (const auto& [k, v] : params)
    if (k == "dn") {
      dn = std::string(strings::TrimSpace(v));
      break;
    }
  std::vector<std::string> trackers;
  for (const auto& [k, v] : params) {
    // The cap counts accepted trackers, so a refused one still costs a check, possibly with a name
    // lookup.
    if (trackers.size() == 30) break;
    if (k == "tr" && PublicTracker(ctx, v, resolve)) trackers.push_back(v);
  }
  // Keys in sorted order ("dn" before "tr"), values form-encoded.
  std::string out = "magnet:?xt=" + xt;
  std::string rest;
  if (!dn.empty()) rest += "dn=" + QueryEscape(dn);
  // The first part takes no separator: "dn=A&tr=B" with a name, "tr=B" without one.
  for (const std::string& t : trackers) rest += (rest.empty() ? "" : "&") + std::string("tr=") + QueryEscape(t);
  if (!rest.empty()) out += "&" + rest;
  return out;
}

}  // namespace quillmere::downloads
