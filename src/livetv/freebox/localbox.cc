// The box's own address: Freebox stream addresses name the box by its well-known name, which
// some household networks do not resolve; the default gateway, when it answers as a box,
// stands in for it. Nothing is cached: the routing table is read at every stream start.
#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>

#include "base/strings.h"
#include "livetv/freebox/freebox.h"

namespace quillmere::livetv::freebox {

namespace {

// Bounds the probe twice, as the client's timeout and as the deadline of the context it runs in.
constexpr Duration kAnswerLimit = seconds(2);
constexpr size_t kMaxAnswer = 64u << 10;

// Succeeds only if the whole text is a number that fits the type. In base 16 "0003" gives 3, while
// "3x", an empty text or an overflowing value is refused.
template <class T>
bool Number(std::string_view s, T& out, int base) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, base);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

// Replaces the well-known host name by the address that find returns. In every other case the
// input comes back unchanged, and find is called only once the address has passed the checks.
std::string LocalBoxInput(const Context& ctx, std::string_view input, const BoxFinder& find) {
  Result<Url> u = ParseURL(input);
  // An address with a port, or with a bare trailing colon, is left alone: the whole host field is
  // overwritten below, which would lose the port.
  if (!u || u->scheme != "rtsp" || !u->Port().empty() || u->host.ends_with(":")) return std::string(input);
  if (!strings::EqualFold(u->Hostname(), kWellKnownHost) || !find) return std::string(input);
  std::optional<net::Addr> box = find(ctx);
  if (!box) return std::string(input);
  u->host = box->String();
  return u->String();
}

// Picks the default route with the lowest metric from the kernel's routing table; on equal metrics
// the first line wins.
std::optional<net::Addr> GatewayIn(std::string_view table) {
  std::optional<net::Addr> best;
  uint64_t best_metric = 0;
  while (!table.empty()) {
    size_t nl = table.find('\n');
    std::string_view line = table.substr(0, nl);
    table.remove_prefix(nl == std::string_view::npos ? table.size() : nl + 1);
    std::vector<std::string_view> cols = strings::Fields(line);
    // Column 1 is the destination, all zeros for a default route. The heading line fails this test
    // as well.
    if (cols.size() < 7 || cols[1] != "00000000") continue;
    uint32_t flags = 0;
    // Column 3 holds hexadecimal flags, and bit 2 marks a route through a gateway: 0003 passes,
    // 0001 does not.
    if (!Number(cols[3], flags, 16) || (flags & 2) == 0) continue;
    uint64_t metric = 0;
    uint32_t gw = 0;
    // Column 6 is the decimal metric, column 2 the gateway as 8 hexadecimal digits. "0100000A"
    // yields the bytes 10, 0, 0, 1.
    if (!Number(cols[6], metric, 10) || cols[2].size() != 8 || !Number(cols[2], gw, 16)) continue;
    if (best && metric >= best_metric) continue;
    // The column holds the address's bytes in little-endian order.
    best = net::Addr::From4({static_cast<uint8_t>(gw), static_cast<uint8_t>(gw >> 8),
                             static_cast<uint8_t>(gw >> 16), static_cast<uint8_t>(gw >> 24)});
    best_metric = metric;
  }
  return best;
}

// Asks the address for /api_version and takes it for a box if it answers 200 with a JSON object
// whose box_model string starts with "fbx". The client may reach this one host only, and follows
// no redirect.
bool AnswersAsBox(const Context& ctx, const net::Addr& addr, std::shared_ptr<outbound::RoundTripper> transport) {
  const std::string host = addr.String();
  outbound::Options o;
  o.hosts = {host};
  o.allow_private = true;
  o.allow_http = true;
  o.no_redirects = true;
  o.timeout = kAnswerLimit;
  o.round_tripper = std::move(transport);
  const outbound::Client client = outbound::New(std::move(o));
  auto [actx, cancel] = WithTimeout(ctx, kAnswerLimit);
  Result<outbound::StreamResponse> r = client.Do(actx, outbound::Request{.url = "http://" + host + "/api_version"});
  bool box = false;
  if (r && r->body) {
    const int status = r->status;
    Result<std::string> text = detail::ReadBody(r->body.get(), kMaxAnswer);
    if (status == 200 && text) {
      // Parsing without exceptions turns malformed text into a discarded value, which is_object
      // then refuses.
      nlohmann::json j = nlohmann::json::parse(*text, nullptr, false);
      if (j.is_object()) {
        auto m = j.find("box_model");
        box = m != j.end() && m->is_string() && m->get<std::string>().starts_with("fbx");
      }
    }
  }
  // Comes after the body is read, since cancelling earlier would cut the request short.
  cancel();
  return box;
}

// The probe comes last, so nothing is sent unless the table names a gateway with a private
// address. Where the routing table cannot be opened there is no box to find.
std::optional<net::Addr> FindLocalBox(const Context& ctx) {
  std::ifstream in("/proc/net/route");
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  std::optional<net::Addr> gw = GatewayIn(text.str());
  if (!gw || !gw->IsPrivate()) return std::nullopt;
  if (!AnswersAsBox(ctx, *gw)) return std::nullopt;
  return gw;
}

}  // namespace quillmere::livetv::freebox
