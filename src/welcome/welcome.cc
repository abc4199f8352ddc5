/*
 * Runs the welcome module: it holds the public address and greeting in memory, and takes in the
 * connection measures guests send. Settings arrive through the module, are cleaned, and replace
 * the previous ones under a lock that readers share. A measure is checked against the module's
 * state and fixed bounds, stamped with the time and handed to the store. Administrators read the
 * stored measures back through the same service.
 */
#include "welcome/welcome.h"

#include <mutex>

#include "base/strings.h"
#include "base/url.h"

namespace quillmere::welcome {

namespace {

quillmere::Error NewError(std::string code, int status, std::string msg) {
  return quillmere::Error::Make(Error(std::move(code), status, std::move(msg)));
}

// The match is exact and case-sensitive. An empty device passes, so a client may leave it unnamed.
bool KnownDevice(std::string_view d) {
  return d.empty() || d == "tv" || d == "phone" || d == "computer" || d == "other";
}

// Both limits are inclusive: a round trip of exactly 60000 ms is accepted, 60001 is refused.
constexpr int64_t kMaxDownBps = 100'000'000'000;
constexpr int64_t kMaxRttMs = 60'000;

// The first n characters of s.
std::string_view FirstRunes(std::string_view s, size_t n) {
  size_t bytes = 0;
  for (size_t i = 0; i < n && bytes < s.size(); ++i) {
    // Advancing by at least one byte keeps the loop moving even if the decoder reports size 0. For
    // "été" and n = 2 the sizes 2 and 1 add up to 3 bytes, giving "ét".
    bytes += std::max<size_t>(1, strings::DecodeRune(s.substr(bytes)).size);
  }
  return s.substr(0, bytes);
}

Check ToCheck(const Measure& m) {
  return Check{.account = m.account, .at = m.at, .down_bps = m.down_bps, .rtt_ms = m.rtt_ms,
               .network = m.network, .device = m.device, .display_name = m.display_name};
}

}  // namespace

const quillmere::Error kErrDisabled = NewError("module_disabled", 403, "the welcome module is off");
const quillmere::Error kErrInvalidMeasure = NewError("validation_failed", 422, "invalid measure");
const quillmere::Error kErrForbidden = NewError("forbidden", 403, "administrators only");

nlohmann::ordered_json Info::ToJSON() const {
  return nlohmann::ordered_json{{"public_url", public_url}, {"message", message}};
}

nlohmann::ordered_json Check::ToJSON() const {
  nlohmann::ordered_json j{
      {"account_id", id::Encode("acc", account)},
      {"at", FormatRFC3339(at)},
      {"down_bps", down_bps},
      {"rtt_ms", rtt_ms},
      {"network", network},
      {"device", device},
  };
  // Left out when empty, as in the answer to Record, whose measure carries no display name.
  if (!display_name.empty()) j["display_name"] = display_name;
  return j;
}

std::string CleanURL(std::string_view text) {
  Result<Url> u = ParseURL(strings::TrimSpace(text));
  if (!u) return "";
  if (u->scheme != "http" && u->scheme != "https") return "";
  if (!u->has_authority || u->Hostname().empty() || u->has_user) return "";
  std::string_view path = u->path;
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return u->scheme + "://" + u->host + std::string(path);
}

Service::Service(std::shared_ptr<Store> store, std::function<Time()> now)
    : store_(std::move(store)), now_(now ? std::move(now) : [] { return Now(); }) {}

// Copies both values under one lock, so the pair comes from a single configuration.
std::pair<Info, bool> Service::Current() const {
  std::shared_lock lock(mu_);
  return {info_, on_};
}

// Builds the new settings before taking the lock, then replaces them together. A missing or
// non-string setting becomes empty rather than keeping its old value.
void Service::Configure(bool enabled, const modules::Values& settings) {
  Info info;
  bool bad = false;
  if (auto it = settings.find("public_url"); it != settings.end() && it->second.is_string()) {
    std::string_view raw = strings::TrimSpace(it->second.get_ref<const std::string&>());
    if (!raw.empty()) {
      info.public_url = CleanURL(raw);
      // Only a non-blank address that CleanURL refused counts as bad; a blank one is a valid
      // choice. The module stays on either way, and CheckHealth reports the problem.
      bad = info.public_url.empty();
    }
  }
  if (auto it = settings.find("message"); it != settings.end() && it->second.is_string()) {
    // Blanks are trimmed before the cut, so leading ones don't use up the allowed length.
    info.message = std::string(FirstRunes(strings::TrimSpace(it->second.get_ref<const std::string&>()), kMaxMessage));
  }
  std::unique_lock lock(mu_);
  on_ = enabled;
  info_ = std::move(info);
  bad_url_ = bad;
}

Status Service::CheckHealth() const {
  std::shared_lock lock(mu_);
  if (bad_url_) return Fail(quillmere::Error::New("l’adresse publique doit commencer par https:// ou http://"));
  return Ok();
}

Result<Check> Service::Record(const Context& ctx, const identity::Principal& p, int64_t down_bps, int64_t rtt_ms,
                              std::string_view device) {
  if (!Current().second) return Fail(kErrDisabled);
  if (down_bps < 0 || down_bps > kMaxDownBps || rtt_ms < 0 || rtt_ms > kMaxRttMs) return Fail(kErrInvalidMeasure);
  if (!KnownDevice(device)) return Fail(kErrInvalidMeasure);
  // The time is cut to milliseconds, the precision the store keeps, so the check returned here
  // matches a later listing. Any network other than the local one is recorded as "remote".
  Measure m{.account = p.account_id,
            .at = TruncateToMillis(now_()),
            .down_bps = down_bps,
            .rtt_ms = rtt_ms,
            .network = p.network == identity::kNetworkLocal ? "local" : "remote",
            .device = std::string(device)};
  TRY(store_->Record(ctx, m, kKeep));
  return ToCheck(m);
}

// The administrator test comes first, so other accounts get "forbidden" whether the module is on
// or off.
Result<std::vector<Check>> Service::Latest(const Context& ctx, const identity::Principal& p) {
  if (!p.IsAdmin()) return Fail(kErrForbidden);
  if (!Current().second) return Fail(kErrDisabled);
  std::vector<Measure> measures = TRY(store_->Latest(ctx));
  std::vector<Check> out;
  out.reserve(measures.size());
  for (const Measure& m : measures) out.push_back(ToCheck(m));
  return out;
}

// Does not look at the enabled flag, so measures can be erased while the module is off.
Status Service::Purge(const Context& ctx) { return store_->Purge(ctx); }

Status Module::Check(const Context&) { return s_->CheckHealth(); }

void Module::Configure(const Context&, bool enabled, const modules::Values& settings) {
  s_->Configure(enabled, settings);
}

Status Module::Purge(const Context& ctx) { return s_->Purge(ctx); }

// The setting keys must match those Service::Configure looks up, since an unknown key is ignored
// there without an error. The 500 in the help text is written by hand, while the cut uses
// kMaxMessage, so change them together.
modules::Manifest Module::Manifest() const {
  return modules::Manifest{
      .id = "welcome",
      .name = "Accueil des proches",
      .description = "Des invitations prêtes à envoyer, avec un lien, un QR code et votre mot d’accueil. À son "
                     "arrivée, l’invité mesure sa connexion et suit un guide pour son appareil. Vous voyez ensuite "
                     "ce que sa connexion permet.",
      .category = "system",
      .support = "experimental",
      .storage = {"la base : le débit mesuré par chaque invité à son arrivée"},
      .settings =
          {
              modules::Setting{.key = "public_url",
                               .label = "Adresse publique du serveur",
                               .help = "Celle que vos proches ouvrent, par exemple https://films.example.fr. Vide : "
                                       "l’adresse depuis laquelle vous créez l’invitation.",
                               .type = std::string(modules::kTypeText)},
              modules::Setting{.key = "message",
                               .label = "Mot d’accueil",
                               .help = "Affiché sur l’invitation et à l’arrivée, 500 caractères au plus.",
                               .type = std::string(modules::kTypeText)},
          },
  };
}

}  // namespace quillmere::welcome
