/*
 * Turns the debrid operations into JSON calls to a module and checks what comes back. Each method
 * goes through Provider::Call, which sets the time limit and maps failures to debrid errors, then
 * reads its fields with the protocol helpers. Tokens, references and links over their bounds are
 * refused, not cut, since a shortened one would no longer work. Display texts pass through
 * protocol::Text, while tokens, references and links are kept exactly as given.
 */
#include "debrid/remote/remote.h"

#include "base/strings.h"
#include "modules/protocol/protocol.h"

namespace quillmere::debrid::remote {

using nlohmann::json;

namespace {

constexpr std::string_view kSilent = "Le module de débridage ne répond pas.";
constexpr std::string_view kTooLong = "Le module de débridage a donné une réponse trop longue.";
constexpr std::string_view kNoToken = "Le module de débridage n'a pas donné de jeton.";
// The first three are in bytes, the last two count list entries. Too many hosters fail the call,
// whereas domains past the limit are dropped.
constexpr size_t kMaxToken = 8192, kMaxLink = 8192, kMaxRef = 512, kMaxHosters = 2000, kMaxDomains = 64;

quillmere::Error Unavailable(std::string_view text) { return MakeError(kUnavailable, std::string(text)); }

// The caller's own end comes back as it is; the module's refusals of the debrid codes keep
// their code with a cleaned text; anything else is a module that does not answer.
quillmere::Error Failure(const quillmere::Error& err) {
  // Checked first so that a canceled or expired context is not reported as a silent module.
  if (Is(err, kCanceled) || Is(err, kDeadlineExceeded)) return err;
  if (const protocol::Error* e = As<protocol::Error>(err)) {
    // Only these five codes pass through; a module's unknown code ends up as kUnavailable with the
    // fixed text.
    for (std::string_view code : {kBadCredentials, kTokenExpired, kNotPremium, kRefused, kUnavailable})
      if (e->code == code) return MakeError(code, protocol::Text(e->message));
  }
  return Unavailable(kSilent);
}

// Shared by SubmitMagnet and Torrent. The link is copied unchecked, so both callers test its
// length before they return the torrent.
debrid::Torrent TorrentOf(const json& j) {
  return debrid::Torrent{.name = protocol::Text(protocol::StringField(j, "name")),
                         .size = protocol::IntField(j, "size"),
                         .ratio = protocol::RealField(j, "ratio"),
                         .peers = static_cast<int>(protocol::IntField(j, "peers")),
                         .rate = protocol::IntField(j, "rate"),
                         .link = protocol::StringField(j, "link")};
}

}  // namespace

// Runs one module call under its own deadline, derived from the caller's context, so whichever of
// the two ends first stops it.
Result<json> Provider::Call(const Context& ctx, std::string_view method, const json& params) const {
  auto [c, cancel] = WithTimeout(ctx, limit_);
  json result;
  Status s = call_(c, method, params, result);
  // Read before cancel(), which ends c itself and would make every failed call look expired.
  bool expired = c.Done() && !ctx.Done();
  cancel();
  if (!s) {
    // The caller's end stays the caller's; the call's own limit passing while the caller
    // still waits means a silent module.
    if (ctx.Done()) return Fail(ctx.Err());
    if (expired) return Fail(Unavailable(kSilent));
    return Fail(Failure(s.error()));
  }
  return result;
}

Result<std::pair<std::string, Account>> Provider::Connect(const Context& ctx, std::string_view login,
                                                          std::string_view password) const {
  json r = TRY(Call(ctx, "debrid.connect", json{{"login", login}, {"password", password}}));
  std::string token = protocol::StringField(r, "token");
  if (token.size() > kMaxToken) return Fail(Unavailable(kTooLong));
  // Without a token the later calls cannot be made, so an empty one fails the connection even
  // though the module reported success.
  if (token.empty()) return Fail(Unavailable(kNoToken));
  Account a{.name = protocol::Text(protocol::StringField(r, "name"))};
  // A missing or unreadable date is no error; premium_until then stays empty.
  if (Result<Time> t = ParseRFC3339(protocol::StringField(r, "premium_until")); t) a.premium_until = *t;
  return std::make_pair(std::move(token), std::move(a));
}

Result<std::string> Provider::Unlock(const Context& ctx, std::string_view token, std::string_view link) const {
  json r = TRY(Call(ctx, "debrid.unlock", json{{"token", token}, {"link", link}}));
  std::string out = protocol::StringField(r, "link");
  if (out.size() > kMaxLink) return Fail(Unavailable(kTooLong));
  return out;
}

Result<std::pair<std::string, debrid::Torrent>> Provider::SubmitMagnet(const Context& ctx, std::string_view token,
                                                                        std::string_view magnet) const {
  json r = TRY(Call(ctx, "debrid.submit", json{{"token", token}, {"magnet", magnet}}));
  std::string ref = protocol::StringField(r, "ref");
  debrid::Torrent t = TorrentOf(r);
  // The reference and the link are both bounded here; Provider::Torrent gets its reference from
  // the caller and checks the link alone.
  if (ref.size() > kMaxRef || t.link.size() > kMaxLink) return Fail(Unavailable(kTooLong));
  return std::make_pair(std::move(ref), std::move(t));
}

Result<debrid::Torrent> Provider::Torrent(const Context& ctx, std::string_view token, std::string_view ref) const {
  json r = TRY(Call(ctx, "debrid.torrent", json{{"token", token}, {"ref", ref}}));
  debrid::Torrent t = TorrentOf(r);
  if (t.link.size() > kMaxLink) return Fail(Unavailable(kTooLong));
  return t;
}

Result<std::vector<Hoster>> Provider::Hosters(const Context& ctx) const {
  json r = TRY(Call(ctx, "debrid.hosters", json::object()));
  const json* list = protocol::Field(r, "hosters");
  std::vector<Hoster> out;
  // A module that names no list, or something other than an array, gives an empty list and not an
  // error.
  if (!list || !list->is_array()) return out;
  if (list->size() > kMaxHosters) return Fail(Unavailable(kTooLong));
  for (const json& h : *list) {
    Hoster one{.name = protocol::Text(protocol::StringField(h, "name"))};
    const json* domains = protocol::Field(h, "domains");
    if (domains && domains->is_array()) {
      size_t n = 0;
      for (const json& d : *domains) {
        // Counts the entries looked at, including those skipped as non-strings or unusable names,
        // so the work per hoster stays bounded at 64.
        if (n++ == kMaxDomains) break;
        if (!d.is_string()) continue;
        if (std::string c = CleanDomain(d.get<std::string>()); !c.empty()) one.domains.push_back(std::move(c));
      }
    }
    out.push_back(std::move(one));
  }
  return out;
}

std::string CleanDomain(std::string_view text) {
  std::string s = strings::ToLower(strings::TrimSpace(text));
  if (!s.empty() && s.back() == '.') s.pop_back();
  if (s.starts_with("www.")) s.erase(0, 4);
  if (s.size() > 253 || s.find('.') == std::string::npos) return "";
  for (char c : s)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return "";
  return s;
}

}  // namespace quillmere::debrid::remote
