// The rules of a manifest, checked in a fixed order: the first broken one is the answer and
// a manifest that breaks one is never used.
#include <arpa/inet.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "base/format.h"
#include "base/strings.h"
#include "modules/external/external.h"
#include "modules/protocol/protocol.h"

namespace quillmere::modules::external {

namespace {

// Cleans, checks and converts the definition of an external module. Definition::Clean rewrites the
// display texts in place, Definition::Validate reads the result without changing it, and
// Definition::Manifest copies an accepted definition into the form the rest of the server reads.
// Validate measures texts that Clean may change, so cleaning has to come first for the limits to
// hold on what is shown. TRY passes the first failed helper straight up. Some rules look into a
// section that is checked later, such as a network use naming a setting, so a helper can't assume
// that its whole input is already valid.
constexpr size_t kMaxWhy = 200;
constexpr size_t kMaxHosts = 32;
constexpr size_t kMaxSettings = 64;
constexpr size_t kMaxTextDefault = 4096;
constexpr size_t kMaxIcons = 8;
constexpr size_t kMaxPaths = 8;
constexpr size_t kMaxPath = 1024;
// Counted over the paths of one icon together: 8 paths of 1024 bytes pass the per-path limits but
// make 8192 bytes, and this limit refuses them.
constexpr size_t kMaxIconBytes = 4096;
constexpr size_t kMaxSurfaces = 16;
// Counted in runes, where kMaxPath and kMaxIconBytes count bytes, so a letter of two bytes costs
// one.
constexpr size_t kMaxLabelRunes = 60;

// The patterns, compiled once.
struct Patterns {
  // The pattern has no anchors and no length limit: Validate supplies both with RE2::FullMatch and
  // a size of 2 to 64. "metadata.tmdb" matches; "metadata." and "Metadata" don't.
  RE2 id{R"([a-z][a-z0-9_]*(\.[a-z0-9_]+)*)"};
  // One first character and up to 127 more, with no slash and no leading dot, so "../tool" can't
  // match and the value stays a file name within one directory.
  RE2 program{R"([A-Za-z0-9][A-Za-z0-9._-]{0,127})"};
  RE2 setting_key{R"([a-z][a-z0-9_]{0,63})"};
  RE2 host{R"([a-z0-9]([a-z0-9-]*[a-z0-9])?(\.[a-z0-9]([a-z0-9-]*[a-z0-9])?)+)"};
  RE2 icon_name{R"([a-z][a-z0-9-]{0,31})"};
  // An ordinary string rather than a raw one: each doubled backslash reaches RE2 as a single one.
  // The first character must be a move command, so an empty path doesn't match.
  RE2 path_data{"[Mm][MLHVCSQTAZmlhvcsqtaz0-9eE.,+\\- \\t\\n\\r\\f]*"};
  // The outer group captures the whole number for IconNumbersFit. A sign or a second point starts
  // a new number, so "1.5.5-2" is read as 1.5, .5 and -2.
  RE2 number{R"(([+-]?(?:[0-9]+(?:\.[0-9]+)?|\.[0-9]+)(?:[eE][+-]?[0-9]+)?))"};
  RE2 surface_name{R"([a-z][a-z0-9_]{0,31})"};
};
const Patterns& P() {
  // Built on first use, which the language makes safe between threads, and deliberately never
  // destroyed, so the patterns stay usable while the process is exiting.
  static const Patterns* p = new Patterns();
  return *p;
}

constexpr std::string_view kCategories[] = {"acquisition", "live_tv", "metadata", "music"};
constexpr std::string_view kSupports[] = {"validated", "experimental"};
constexpr std::string_view kTypes[] = {kTypeBool, kTypeInt, kTypeText, kTypeChoice, kTypeSecret};
constexpr std::string_view kPlacements[] = {"nav", "home", "title", "title.action", "player", "settings"};
constexpr std::string_view kAudiences[] = {"everyone", "admins", "downloads_allowed", "live_tv_allowed"};
constexpr std::string_view kClients[] = {"tv", "web", "mobile"};
constexpr std::string_view kIcons[] = {
    "alert-triangle", "bell", "book-open", "calendar", "check", "clock", "download", "film",
    "folder", "heart", "history", "image", "info", "list", "music", "pause",
    "play", "plus", "radio", "refresh-cw", "search", "settings", "sparkles", "star",
    "subtitles", "trash-2", "tv", "upload", "user", "users", "x", "zap"};

// The roles and the category each gives a module.
struct RoleRow {
  std::string_view role, category;
};
constexpr RoleRow kRoles[] = {
    {"search", "acquisition"}, {"transfer", "acquisition"}, {"debrid", "acquisition"},
    {"downloads", "acquisition"}, {"subtitles", "metadata"}, {"metadata", "metadata"},
    {"music", "music"}, {"tv", "live_tv"}, {"recordings", "live_tv"}};

template <size_t N>
bool OneOf(std::string_view v, const std::string_view (&set)[N]) {
  return std::find(std::begin(set), std::end(set), v) != std::end(set);
}

bool Contains(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

std::unexpected<quillmere::Error> Refusef(std::string msg) { return Fail(quillmere::Error::New(std::move(msg))); }

// The caller passes the whole message because each one names a different subject. An empty reason
// is refused like one that is too long.
Status ValidWhy(std::string_view why, std::string message) {
  if (why.empty() || why.size() > kMaxWhy) return Refusef(std::move(message));
  return Ok();
}

// What a described module may send to a destination.
Status ValidReceives(const Definition& d, std::string_view where, const std::vector<std::string>& list) {
  // An empty list passes for every kind of module; the rules below concern only those that declare
  // something.
  if (list.empty()) return Ok();
  if (!d.IsDescribed()) return Refusef(Sprintf("manifest: %s: only a described module says what a host receives", where));
  for (size_t i = 0; i < list.size(); ++i) {
    const std::string& e = list[i];
    // The roles themselves are checked later by ValidateRoles. An invalid list of roles may let
    // "account" through here, but the manifest is still refused there.
    bool valid = e == "viewing" || (e == "account" && Contains(d.roles, "debrid"));
    if (!valid && e.starts_with("secret:")) {
      // 7 is the length of "secret:". For "secret:api_key" the key is "api_key", and the module
      // must declare a setting of that key whose type is secret; a text setting of the same key
      // doesn't count.
      std::string_view key = std::string_view(e).substr(7);
      valid = std::any_of(d.settings.begin(), d.settings.end(),
                          [&](const SettingDef& s) { return s.key == key && s.type == kTypeSecret; });
    }
    // Searches only the entries before this one, so the first occurrence passes and the second is
    // refused.
    bool repeated = std::find(list.begin(), list.begin() + static_cast<ptrdiff_t>(i), e) != list.begin() + static_cast<ptrdiff_t>(i);
    if (!valid || repeated)
      return Refusef(Sprintf("manifest: %s receives %q: neither %q nor a secret setting", where, e, "viewing"));
  }
  return Ok();
}

bool InFormats(int64_t f) { return f >= kMinFormat && f <= kMaxFormat; }

// Serves both sides: each format an engine lists and the one format a described module asks for.
// Both bounds are included.
Status ValidFormat(int64_t f) {
  if (!InFormats(f)) return Refusef(Sprintf("manifest: graph format %d, this server reads %d to %d", f, kMinFormat, kMaxFormat));
  return Ok();
}

// Splits definitions into three cases: the engine, a described module that runs on the engine, and
// a module with its own program. An empty kind is accepted, and the rules that follow then depend
// on IsEngine and IsDescribed.
Status ValidateKind(const Definition& d) {
  if (!d.kind.empty() && d.kind != kKindEngine) return Refusef(Sprintf("manifest: unknown kind %q", d.kind));
  const Capabilities& c = d.capabilities;
  if (d.IsEngine()) {
    if (d.id != kEngineID) return Refusef(Sprintf("manifest: the only engine is %s", kEngineID));
    if (d.engine || !d.settings.empty() || !d.surfaces.empty() || !c.network_hosts.empty() || c.network_raw ||
        c.network_configured || c.network_public)
      return Refusef("manifest: an engine has no capabilities, settings or surfaces of its own");
    // The engine branch returns on its own, so the refusal of formats at the end applies only to
    // the other two cases.
    if (d.formats.empty()) return Refusef("manifest: an engine says the graph formats it reads");
    for (int64_t f : d.formats) TRY(ValidFormat(f));
    return Ok();
  }
  if (d.IsDescribed()) {
    if (!d.program.empty()) return Refusef("manifest: a described module has an engine, not a program");
    // Reads engine directly, so IsDescribed must be true only when engine holds a value.
    if (d.engine->id != kEngineID) return Refusef(Sprintf("manifest: unknown engine %q", d.engine->id));
    TRY(ValidFormat(d.engine->format));
    if (c.network_raw) return Refusef("manifest: a described module has no direct network access");
  }
  if (!d.formats.empty()) return Refusef("manifest: formats are an engine's");
  return Ok();
}

Status ValidateRoles(const Definition& d) {
  for (size_t i = 0; i < d.roles.size(); ++i) {
    const std::string& role = d.roles[i];
    // Stays null when the table has no such role. That test comes before the category test below,
    // which reads through the pointer.
    const RoleRow* row = nullptr;
    for (const RoleRow& r : kRoles)
      if (r.role == role) row = &r;
    bool repeated = std::find(d.roles.begin(), d.roles.begin() + static_cast<ptrdiff_t>(i), role) !=
                    d.roles.begin() + static_cast<ptrdiff_t>(i);
    if (!row || repeated) return Refusef(Sprintf("manifest: unknown role %q", role));
    if (!d.IsDescribed())
      return Refusef("manifest: roles are a described module's; any other module is found for a role by its id");
    // Every role has to agree with the single category of the module, so roles combine only within
    // one category: "search" and "debrid" go together under "acquisition", while "search" and
    // "music" can't both pass.
    if (row->category != d.category)
      return Refusef(Sprintf("manifest: role %s makes a module of category %s", role, row->category));
  }
  return Ok();
}

Status ValidateIcons(const Definition& d) {
  if (d.icons.size() > kMaxIcons) return Refusef(Sprintf("manifest: %d icons at most", kMaxIcons));
  for (const auto& [name, paths] : d.icons) {
    if (!RE2::FullMatch(name, P().icon_name)) return Refusef(Sprintf("manifest: bad icon name %q", name));
    if (paths.empty() || paths.size() > kMaxPaths)
      return Refusef(Sprintf("manifest: icon %s: 1 to %d paths", name, kMaxPaths));
    // Starts again for each icon, so the limit on bytes is per icon and not for the whole
    // manifest.
    size_t total = 0;
    for (const std::string& p : paths) {
      // The size is tested first, so the pattern and the reading of numbers run only on paths of
      // bounded length.
      if (p.size() > kMaxPath || !RE2::FullMatch(p, P().path_data) || !IconNumbersFit(p))
        return Refusef(Sprintf("manifest: icon %s: a path is SVG path data, %d bytes at most", name, kMaxPath));
      total += p.size();
    }
    if (total > kMaxIconBytes) return Refusef(Sprintf("manifest: icon %s: %d bytes at most", name, kMaxIconBytes));
  }
  // Runs before ValidateSurfaces, so the names used in these messages haven't been checked yet. An
  // empty custom_icon means that none is asked for.
  for (const SurfaceDef& s : d.surfaces) {
    if (!s.custom_icon.empty() && !d.icons.contains(s.custom_icon))
      return Refusef(Sprintf("manifest: surface %s: no icon %q in icons", s.name, s.custom_icon));
  }
  return Ok();
}

Status ValidateSurfaces(const Definition& d) {
  if (d.surfaces.size() > kMaxSurfaces) return Refusef(Sprintf("manifest: %d surfaces at most", kMaxSurfaces));
  for (size_t i = 0; i < d.surfaces.size(); ++i) {
    const SurfaceDef& s = d.surfaces[i];
    // Compares with earlier surfaces only; comparing with the whole list would make each surface
    // its own duplicate.
    bool repeated = std::any_of(d.surfaces.begin(), d.surfaces.begin() + static_cast<ptrdiff_t>(i),
                                [&](const SurfaceDef& o) { return o.name == s.name; });
    if (!RE2::FullMatch(s.name, P().surface_name) || repeated)
      return Refusef(Sprintf("manifest: bad surface name %q", s.name));
    if (!OneOf(s.placement, kPlacements))
      return Refusef(Sprintf("manifest: surface %s: unknown placement %q", s.name, s.placement));
    if (!OneOf(s.audience, kAudiences))
      return Refusef(Sprintf("manifest: surface %s: unknown audience %q", s.name, s.audience));
    // 0 is accepted apart from the range: 4 is refused, 5 and 86400 pass, and so does 0.
    if (s.refresh_s != 0 && (s.refresh_s < 5 || s.refresh_s > 86400))
      return Refusef(Sprintf("manifest: surface %s: refresh_s is 0, or 5 to 86400", s.name));
    // Required even when custom_icon is set: a surface has to name one of the built-in icons in
    // either case.
    if (!OneOf(s.icon, kIcons)) return Refusef(Sprintf("manifest: surface %s: unknown icon %q", s.name, s.icon));
    if (s.since < 0 || s.since > 100) return Refusef(Sprintf("manifest: surface %s: bad since", s.name));
    if (s.clients.empty())
      return Refusef(Sprintf("manifest: surface %s: say on which clients it shows by default", s.name));
    for (const auto& [client, shown] : s.clients) {
      // Only the client's name is checked. The flag may be false, so a surface that shows nowhere
      // by default is still valid.
      if (!OneOf(client, kClients)) return Refusef(Sprintf("manifest: surface %s: unknown client %q", s.name, client));
    }
    for (std::string_view lang : {"fr", "en"}) {
      auto it = s.label.find(std::string(lang));
      if (it == s.label.end() || it->second.empty() || strings::RuneCount(it->second) > kMaxLabelRunes)
        return Refusef(Sprintf("manifest: surface %s: a %s label of at most %d characters is required", s.name, lang,
                               kMaxLabelRunes));
    }
    // Both languages were found above, so a size of 2 proves that there is no third one. Adding
    // "de" to them makes 3 and is refused.
    if (s.label.size() != 2) return Refusef(Sprintf("manifest: surface %s: labels are fr and en", s.name));
  }
  return Ok();
}

// A number read from the JSON text of a default, when it has a whole value that fits in
// 64 bits.
std::optional<int64_t> WholeNumber(std::string_view tok) {
  // The integer reading comes first because it is exact: 9007199254740993 would become
  // 9007199254740992 as a double.
  int64_t v = 0;
  auto [end, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), v);
  // The whole token must be consumed. For "1e3" the integer reading stops after the 1, so the
  // double reading below takes over and gives 1000; "2.0" gives 2 and "2.5" gives nothing.
  if (ec == std::errc() && end == tok.data() + tok.size()) return v;
  double d = 0;
  auto [dend, dec] = std::from_chars(tok.data(), tok.data() + tok.size(), d);
  if (dec != std::errc() || dend != tok.data() + tok.size() || !std::isfinite(d) || std::trunc(d) != d) return std::nullopt;
  // 2^63 is the first double beyond the range.
  if (d < -9223372036854775808.0 || d >= 9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(d);
}

// The decoded text of a default that is a JSON text.
std::optional<std::string> TextDefault(std::string_view raw) {
  // The quote must be the very first byte, so a text with leading white space is refused and a
  // number or a list is never parsed here.
  if (raw.empty() || raw.front() != '"') return std::nullopt;
  // Parsing without exceptions turns malformed text into a discarded value, which isn't a string
  // and so gives no result.
  nlohmann::json j = nlohmann::json::parse(raw, nullptr, false);
  if (!j.is_string()) return std::nullopt;
  return j.get<std::string>();
}

}  // namespace

// A JSON null counts as no default, exactly like an absent one. DefaultFits and Manifest both rely
// on this, and on a true result meaning that the text has a first character to look at.
bool SettingDef::HasDefault() const { return !default_json.empty() && default_json != "null"; }

// Decides on the raw JSON text by type. A setting without a default fits, whatever its type;
// Validate checks the type itself beforehand so that an unknown one gets its own message.
bool SettingDef::DefaultFits() const {
  if (!HasDefault()) return true;
  std::string_view raw = default_json;
  if (type == kTypeBool) return raw == "true" || raw == "false";
  if (type == kTypeInt) {
    // Keeps out the words "inf" and "nan", which from_chars accepts for a double although they
    // aren't JSON numbers. "-inf" gets past this line and is stopped by the finite test in
    // WholeNumber.
    if (raw.front() != '-' && (raw.front() < '0' || raw.front() > '9')) return false;
    std::optional<int64_t> v = WholeNumber(raw);
    // The bounds are inclusive and an absent one sets no limit: with min 1 and max 10, the default
    // 10 fits and 11 doesn't.
    return v && (!min || *v >= *min) && (!max || *v <= *max);
  }
  if (type == kTypeText) {
    std::optional<std::string> t = TextDefault(raw);
    return t && t->size() <= kMaxTextDefault;
  }
  if (type == kTypeChoice) {
    std::optional<std::string> t = TextDefault(raw);
    // Compared with the stored value of a choice, not its label. With no choices declared, no
    // default fits.
    return t && std::any_of(choices.begin(), choices.end(), [&](const ChoiceOption& c) { return c.value == *t; });
  }
  return false;  // a secret has no default; an unknown type fits nothing
}

Status ValidHost(std::string_view host) {
  if (host.size() > 253 || !RE2::FullMatch(host, P().host))
    return Refusef(Sprintf("manifest: bad host %q (a plain name, in lower case)", host));
  in_addr a4{};
  if (inet_pton(AF_INET, std::string(host).c_str(), &a4) == 1)
    return Refusef(Sprintf("manifest: host %q is an address, a name is expected", host));
  return Ok();
}

bool IconNumbersFit(std::string_view path) {
  // A view that FindAndConsume moves past each match. The search isn't anchored, so command
  // letters and separators between numbers are skipped.
  re2::StringPiece rest(path.data(), path.size());
  std::string tok;
  while (RE2::FindAndConsume(&rest, P().number, &tok)) {
    // An exponent can make a short token huge: "1e999" becomes infinity and is refused. The bound
    // applies to both signs, so in "M10-1001" the 10 passes and the -1001 fails.
    double v = std::strtod(tok.c_str(), nullptr);
    if (!std::isfinite(v) || std::fabs(v) > 1000) return false;
  }
  return true;
}

// Touches display texts only. Identifiers, setting keys, hosts and the values of choices are left
// as they came, so that a bad one is refused by Validate or simply doesn't match, rather than
// being silently changed into another.
void Definition::Clean() {
  name = protocol::Text(name);
  description = protocol::Text(description);
  version = protocol::Text(version);
  for (SurfaceDef& s : surfaces)
    for (auto& [lang, text] : s.label) text = protocol::Text(text);
  for (Use& u : capabilities.network_hosts) u.why = protocol::Text(u.why);
  if (capabilities.network_raw) capabilities.network_raw->why = protocol::Text(capabilities.network_raw->why);
  if (capabilities.network_configured)
    capabilities.network_configured->why = protocol::Text(capabilities.network_configured->why);
  if (capabilities.network_public) capabilities.network_public->why = protocol::Text(capabilities.network_public->why);
  for (SettingDef& s : settings) {
    s.label = protocol::Text(s.label);
    s.help = protocol::Text(s.help);
    for (ChoiceOption& c : s.choices) c.label = protocol::Text(c.label);
  }
}

Status Definition::Validate() const {
  const Patterns& p = P();
  // Comes first so that a manifest written for another protocol is reported as such, and not by
  // whichever later rule it happens to break.
  if (protocol != kProtocol) return Refusef(Sprintf("manifest: protocol %d, this server speaks %d", protocol, kProtocol));
  if (id.size() < 2 || id.size() > 64 || !RE2::FullMatch(id, p.id)) return Refusef(Sprintf("manifest: bad id %q", id));
  // A described module skips this test because it must have no program at all, which ValidateKind
  // enforces.
  if (!IsDescribed() && !RE2::FullMatch(program, p.program))
    return Refusef(Sprintf("manifest: program must be a plain file name, not %q", program));
  if (name.empty() || name.size() > 80) return Refusef("manifest: a name of at most 80 characters is required");
  if (description.size() > 1000) return Refusef("manifest: description too long");
  if (version.size() > 32) return Refusef("manifest: version too long");
  if (!OneOf(category, kCategories)) return Refusef(Sprintf("manifest: unknown category %q", category));
  if (!OneOf(support, kSupports)) return Refusef(Sprintf("manifest: unknown support %q", support));
  const Capabilities& c = capabilities;
  if (c.network_hosts.size() > kMaxHosts) return Refusef("manifest: too many hosts");
  if (settings.size() > kMaxSettings) return Refusef("manifest: too many settings");
  for (const Use& u : c.network_hosts) {
    TRY(ValidHost(u.host));
    TRY(ValidWhy(u.why, Sprintf("manifest: say why %s is contacted, in %d characters at most", u.host, kMaxWhy)));
    TRY(ValidReceives(*this, u.host, u.receives));
  }
  if (!IsDescribed() && (c.storage || c.timer_min != 0))
    return Refusef("manifest: storage and timer_min are a described module's");
  // Reached with a negative value only by a described module, since the rule above has refused any
  // other value than 0 for the rest.
  if (c.timer_min < 0) return Refusef("manifest: timer_min");
  if (c.network_raw)
    TRY(ValidWhy(c.network_raw->why,
                 Sprintf("manifest: say why direct network access is needed, in %d characters at most", kMaxWhy)));
  if (const std::optional<ConfiguredUse>& u = c.network_configured) {
    TRY(ValidWhy(u->why, Sprintf("manifest: say why these addresses are contacted, in %d characters at most", kMaxWhy)));
    // The address must come from an administrator: a required setting without a default leaves the
    // module waiting for setup until someone fills it in. A default here would let the manifest
    // choose the address itself.
    bool fits = std::any_of(settings.begin(), settings.end(), [&](const SettingDef& s) {
      return s.key == u->setting && s.type == kTypeText && s.required && !s.HasDefault();
    });
    if (!fits)
      return Refusef(Sprintf("manifest: network_configured needs a required text setting %q, without default", u->setting));
    TRY(ValidReceives(*this, "network_configured", u->receives));
  }
  if (const std::optional<PublicUse>& u = c.network_public) {
    TRY(ValidWhy(u->why, Sprintf("manifest: say why any public address is reached, in %d characters at most", kMaxWhy)));
    TRY(ValidReceives(*this, "network_public", u->receives));
  }
  TRY(ValidateIcons(*this));
  TRY(ValidateSurfaces(*this));
  TRY(ValidateKind(*this));
  TRY(ValidateRoles(*this));
  // Only the form of the identifier is checked, not whether such a module exists.
  for (const std::string& r : requires_) {
    if (!RE2::FullMatch(r, p.id)) return Refusef(Sprintf("manifest: bad requirement %q", r));
  }
  for (size_t i = 0; i < settings.size(); ++i) {
    const SettingDef& s = settings[i];
    bool used = std::any_of(settings.begin(), settings.begin() + static_cast<ptrdiff_t>(i),
                            [&](const SettingDef& o) { return o.key == s.key; });
    // kLocalNetwork is reserved because Manifest adds a setting under that key itself; a declared
    // one would appear twice.
    if (!RE2::FullMatch(s.key, p.setting_key) || s.key == "enabled" || s.key == kLocalNetwork || used)
      return Refusef(Sprintf("manifest: bad setting key %q", s.key));
    if (s.label.empty() || s.label.size() > 120 || s.help.size() > 500)
      return Refusef(Sprintf("manifest: setting %s: label or help", s.key));
    if (!OneOf(s.type, kTypes)) return Refusef(Sprintf("manifest: setting %s: unknown type %q", s.key, s.type));
    if (!s.DefaultFits()) return Refusef(Sprintf("manifest: setting %s: the default does not fit its type", s.key));
  }
  return Ok();
}

// Copies without checking, so it expects a definition that Validate has accepted. The data
// directory comes from the caller because the definition doesn't hold it.
modules::Manifest Definition::Manifest(std::string_view data_dir) const {
  modules::Manifest m;
  m.id = id;
  m.name = name;
  m.description = description;
  m.category = category;
  m.support = support;
  m.requires_ = requires_;
  m.network = capabilities.network_hosts;
  // The three special uses have no host of their own, so a fixed marker takes its place. They
  // follow the named hosts in the list.
  if (capabilities.network_raw) m.network.push_back({.host = std::string(kRawHost), .why = capabilities.network_raw->why});
  if (const auto& u = capabilities.network_configured)
    m.network.push_back({.host = std::string(kConfiguredHost), .why = u->why, .receives = u->receives});
  if (const auto& u = capabilities.network_public)
    m.network.push_back({.host = std::string(kPublicHost), .why = u->why, .receives = u->receives});
  if (IsDescribed()) {
    // A described module is run by the engine, so the engine is the process it declares. The
    // engine's own manifest matches neither branch and lists no process.
    m.processes = {engine->id};
  } else if (!IsEngine()) {
    m.processes = {program};
  }
  m.storage = {std::string(data_dir)};
  for (const SettingDef& s : settings) {
    Setting out{.key = s.key, .label = s.label, .help = s.help, .type = s.type, .min = s.min, .max = s.max,
                .choices = s.choices, .required = s.required};
    // Only a scalar default ever passes the check; anything else is left out, never decoded.
    if (s.HasDefault() && s.default_json.front() != '[' && s.default_json.front() != '{') {
      // Read through WholeNumber so that the value is an integer: "1e3" becomes 1000 here, where
      // the JSON parser would give a double.
      if (s.type == kTypeInt) {
        if (std::optional<int64_t> v = WholeNumber(s.default_json)) out.default_value = *v;
      } else {
        nlohmann::json j = nlohmann::json::parse(s.default_json, nullptr, false);
        if (!j.is_discarded()) out.default_value = std::move(j);
      }
    }
    m.settings.push_back(std::move(out));
  }
  // Added by the server and not by the module, after the declared settings and off by default, so
  // access to the local network takes a deliberate choice by an administrator.
  if (capabilities.network_configured) {
    m.settings.push_back(Setting{
        .key = std::string(kLocalNetwork),
        .label = "Cette adresse est sur mon réseau local",
        .help = "Cochez seulement si le service tourne chez vous (une box, un NAS, ce serveur) : le module pourra "
                "alors joindre votre réseau local, à cette adresse seulement. Laissez décoché pour un service sur "
                "Internet.",
        .type = std::string(kTypeBool),
        .default_value = false});
  }
  return m;
}

}  // namespace quillmere::modules::external
