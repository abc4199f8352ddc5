// The cards that reach or read the outside world: the two request cards, which hand one
// request to the engine's host (never a connection of their own) and turn its answer into
// outputs, and the playlist reader. Secrets leave a run only through the headers, the named
// query parameters and the body of http.request.
#include <zlib.h>

#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"
#include "blueprint/engine/internal.h"
#include "blueprint/network.h"
#include "livetv/m3u/m3u.h"
#include "modules/protocol/protocol.h"

namespace quillmere::blueprint::engine::detail {
namespace {

using Outs = Result<std::vector<Value>>;

// The limit is 4 MiB (4 × 1024 × 1024). Answered compares it with a body the host has already
// delivered, so it bounds what enters the run, not what is downloaded. A body of exactly this size
// passes.
constexpr size_t kMaxAnswer = 4194304;

quillmere::Error NodeFailure(const CNode& card, std::string msg) { return CardError(card, std::move(msg)); }

// The secret held by an input, empty when it holds none.
Result<std::string> SecretArg(Run& r, Frame& f, const CNode& card, std::string_view pin) {
  Value v = TRY(r.Arg(f, card, pin));
  // A value of another kind, plain text included, gives an empty string and no error. The callers
  // take empty as "leave this header, parameter or body out".
  const auto* s = std::get_if<SecretValue>(&v);
  return s != nullptr ? s->Reveal() : std::string();
}

// A path given whole to a raw placeholder: no blanks, "\", "#" or control characters; the
// first part must begin with "/" (and not "//").
bool GoodPath(std::string_view v, bool first) {
  for (char c : v) {
    // Without the cast, bytes above 127 would be negative where char is signed, and UTF-8 text
    // would be refused as control characters.
    const auto u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127 || c == ' ' || c == '\\' || c == '#') return false;
  }
  if (first && !v.starts_with("/")) return false;
  return !v.starts_with("//");
}

// The address of an http.request card: its base (written, or a setting's), its parts, the
// second "?" joined as "&", then the secret query parameters.
Result<std::string> Address(Run& r, Frame& f, const CNode& card, const HTTPRequest& req) {
  std::string addr;
  if (!req.host.empty()) {
    addr = req.scheme + "://" + req.host;
  } else {
    // A setting that is missing or not a string becomes empty text, which ends in the "holds no
    // address" failure below.
    std::optional<nlohmann::json> setting = r.Setting(req.setting);
    std::string text = setting && setting->is_string() ? setting->get<std::string>() : "";
    std::vector<std::string> words;
    for (std::string_view w : strings::Fields(text)) words.emplace_back(w);
    // The setting may list several addresses separated by blanks; the first one is the default.
    std::string base = words.empty() ? "" : words.front();
    if (req.chosen && card.In("address") >= 0) {
      std::string chosen = AsText(TRY(r.Arg(f, card, "address")));
      if (!chosen.empty()) {
        // The choice must equal one of the listed words character for character, so even an extra
        // final slash is refused. An empty choice keeps the default.
        if (std::ranges::find(words, chosen) == words.end())
          return Fail(NodeFailure(card, Sprintf("this address is not one of setting %s", req.setting)));
        base = chosen;
      }
    }
    Result<Url> u = ParseURL(base);
    if (base.empty() || !u || (u->scheme != "http" && u->scheme != "https") || u->Hostname().empty())
      return Fail(CardError(card, Sprintf("the setting %s holds no address", req.setting), kErrNoAddress));
    if (!req.parts.empty() && req.parts.front().placeholder.empty() && req.parts.front().literal.starts_with("/")) {
      while (base.ends_with("/")) base.pop_back();
    }
    addr = base;
  }
  for (size_t i = 0; i < req.parts.size(); i++) {
    const URLPart& p = req.parts[i];
    if (p.placeholder.empty()) {
      addr += p.literal;
      continue;
    }
    std::string v = AsText(TRY(r.Arg(f, card, p.placeholder)));
    if (p.raw) {
      // Only the part at index 0 has to start with a slash; a raw value further on may continue
      // the literal before it.
      if (!GoodPath(v, i == 0)) return Fail(NodeFailure(card, "this is not a path of the address"));
      addr += v;
    } else if (p.query) {
      addr += QueryEscape(v);
    } else {
      std::string seg = PathEscape(v);
      // One path segment: its slashes escaped too.
      std::string escaped;
      for (char c : seg) escaped += c == '/' ? std::string("%2F") : std::string(1, c);
      addr += escaped;
    }
  }
  if (size_t q = addr.find('?'); q != std::string::npos) {
    if (size_t q2 = addr.find('?', q + 1); q2 != std::string::npos) addr[q2] = '&';
  }
  for (size_t i = 0; i < req.secret_params.size(); i++) {
    // Pins count from 1 and the vector from 0, so secret_params[0] is read from "param_1". An
    // empty secret drops the parameter together with its name.
    std::string secret = TRY(SecretArg(r, f, card, Sprintf("param_%d", i + 1)));
    if (secret.empty()) continue;
    addr += addr.find('?') == std::string::npos ? "?" : "&";
    addr += QueryEscape(req.secret_params[i]) + "=" + QueryEscape(secret);
  }
  return addr;
}

// The answer as the card's four outputs.
Outs Answered(Run& r, const CNode& card, Result<Response> got, bool charge_body) {
  if (!got) {
    // Once the run's context is done, a failed request is reported as a spent budget, whatever
    // error the host gave.
    if (r.ctx.Done()) return Fail(BudgetError("out of time"));
    return Fail(CardError(card, "the request failed: " + protocol::Text(got.error().Message()), got.error()));
  }
  if (got->body.size() > kMaxAnswer) return Fail(NodeFailure(card, Sprintf("an answer of more than %d bytes", kMaxAnswer)));
  // The charge comes before the outputs are built and before the body is moved away, so a refused
  // charge leaves no partial answer.
  if (charge_body) TRY(ChargeBytes(r, static_cast<int64_t>(got->body.size())));
  Rec headers;
  for (const auto& [name, values] : got->headers) {
    if (values.empty()) continue;
    std::string key = name;
    // Names are lowered so that cards can look them up in one spelling. Only the first value of a
    // header is kept: two "Set-Cookie" values leave one under "set-cookie".
    for (char& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    headers[key] = values.front();
  }
  // There is one slot for each output the card declares; a pin it does not declare has a negative
  // index and is skipped.
  std::vector<Value> outs(card.outs.size());
  auto set = [&](std::string_view pin, Value v) {
    if (int i = card.Out(pin); i >= 0) outs[static_cast<size_t>(i)] = std::move(v);
  };
  set("status", static_cast<double>(got->status));
  set("ok", got->status >= 200 && got->status <= 299);
  set("body", std::move(got->body));
  set("headers", std::move(headers));
  return outs;
}

// One more request of the run, refused past the budget (a refused request still counts).
Status Count(Run& r) {
  // Counting comes before the test: with a limit of 20, the 21st call is refused. A card that
  // fails later, before reaching the host, has used up its request too.
  r.requests++;
  if (r.requests > r.lim.requests)
    return Fail(BudgetError(Sprintf("more than %d requests in one run", r.lim.requests)));
  return Ok();
}

// The pointer is borrowed from the engine's options and is null when no host was given, so callers
// test it before fetching.
Host* HostOf(Run& r) { return r.e->options().host.get(); }

}  // namespace

Outs HTTPRequestCard(Run& r, Frame& f, const CNode& card) {
  TRY(Count(r));
  // The pointer form of any_cast gives null instead of throwing when the card carries something
  // else.
  const auto* req = std::any_cast<HTTPRequest>(&card.extra);
  if (req == nullptr) return Fail(NodeFailure(card, "no request"));
  std::string addr = TRY(Address(r, f, card, *req));
  Headers headers;
  for (size_t i = 0; i < req->headers.size(); i++) {
    std::string secret = TRY(SecretArg(r, f, card, Sprintf("header_%d", i + 1)));
    if (!secret.empty()) headers[req->headers[i]].push_back(std::move(secret));
  }
  std::string body;
  // The body is read as a secret, so plain text on this pin sends an empty body.
  if (card.In("body") >= 0) body = TRY(SecretArg(r, f, card, "body"));
  Host* host = HostOf(r);
  if (host == nullptr) return Fail(NodeFailure(card, "the request failed: no network here"));
  return Answered(r, card, host->Fetch(r.ctx, req->method, addr, headers, body), false);
}

Outs HTTPPublicCard(Run& r, Frame& f, const CNode& card) {
  TRY(Count(r));
  const std::string given = AsText(TRY(r.Arg(f, card, "url")));
  Result<Url> u = ParseURL(given);
  // The address must be absolute, use https, name a host and carry no user part. The request is
  // then made with the parsed address written out again, not with the given text.
  if (!u || u->scheme != "https" || u->Hostname().empty() || u->has_user)
    return Fail(NodeFailure(card, "an https address is expected"));
  Headers headers;
  std::vector<std::string> names = card.cfg.List("headers");
  for (size_t i = 0; i < names.size(); i++) {
    std::string v = AsText(TRY(r.Arg(f, card, Sprintf("header_%d", i + 1))));
    if (!v.empty()) headers[names[i]].push_back(std::move(v));
  }
  Host* host = HostOf(r);
  if (host == nullptr) return Fail(NodeFailure(card, "the request failed: no network here"));
  std::string method = card.cfg.Str("method");
  if (method.empty()) method = "GET";
  return Answered(r, card, host->Fetch(r.ctx, method, u->String(), headers, ""), true);
}

namespace {

// A gzip stream read up to most bytes; none when its header cannot be read.
std::optional<std::string> Gunzip(std::string_view in, size_t most) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib expect a gzip header and trailer; MAX_WBITS accepts
  // the largest window.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[65536];
  int rc = Z_OK;
  // The loop may overshoot the limit by up to one buffer, which the resize below cuts off. A
  // stream that stops early ends with Z_BUF_ERROR, and what was unpacked so far is kept.
  while (out.size() < most) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out.append(buf, sizeof buf - z.avail_out);
    if (rc == Z_STREAM_END) break;
  }
  const bool header_read = z.total_out > 0 || rc == Z_OK || rc == Z_STREAM_END || rc == Z_BUF_ERROR;
  inflateEnd(&z);
  if (!header_read) return std::nullopt;
  if (out.size() > most) out.resize(most);
  return out;
}

Outs M3UParseBody(Run& r, const CNode& card, std::vector<Value>& in);
Outs M3UParse(Run& r, Frame& f, const CNode& card) { return Compute(r, f, card, {"text"}, &M3UParseBody); }
[[gnu::noinline]] Outs M3UParseBody(Run& r, const CNode& card, std::vector<Value>& in) {
  const std::string& text = AsText(in[0]);
  std::string plain;
  // The view points into text or into plain, so plain is declared outside the branch to outlive
  // the parsing.
  std::string_view list = text;
  if (text.size() > 2 && static_cast<unsigned char>(text[0]) == 0x1F && static_cast<unsigned char>(text[1]) == 0x8B) {
    // A negative limit is raised to 0 first, as it would turn into a huge size_t. A longer
    // playlist is cut at the limit, not refused.
    std::optional<std::string> unzipped = Gunzip(text, static_cast<size_t>(std::max<int64_t>(r.lim.text, 0)));
    if (!unzipped) return Fail(quillmere::Error::New("a compressed playlist that cannot be read"));
    plain = std::move(*unzipped);
    list = plain;
  }
  auto [p, err] = livetv::m3u::Parse(list);
  if (err) return Fail(quillmere::Error::New(err.Message()));
  // The count is tested before any record is built, so an overlong playlist costs no further
  // memory.
  if (static_cast<int64_t>(p.entries.size()) > r.lim.list) return Fail(LongList(r.lim.list, card));
  List channels;
  channels.reserve(p.entries.size());
  for (livetv::m3u::Entry& e : p.entries) {
    channels.emplace_back(Rec{{"name", std::move(e.name)},
                              {"number", static_cast<double>(e.number)},
                              {"guide_id", std::move(e.guide_id)},
                              {"logo", std::move(e.logo)},
                              {"group", std::move(e.group)},
                              {"url", std::move(e.url)}});
  }
  TRY(ChargeBytes(r, static_cast<int64_t>(text.size())));
  // One step is charged per 64 channels, rounded down: 1000 channels cost 15 steps, and fewer than
  // 64 cost none.
  TRY(ChargeSteps(r, static_cast<int64_t>(channels.size() / 64)));
  return std::vector<Value>{std::move(channels), std::move(p.guide_url), static_cast<double>(p.skipped)};
}

}  // namespace

// The two request cards are not entered in this table; they are visible outside this file and are
// called directly.
void AddNetworkCards(PureTable& t) { t.emplace("m3u.parse", &M3UParse); }

}  // namespace quillmere::blueprint::engine::detail
