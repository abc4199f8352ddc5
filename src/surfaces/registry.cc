// The registry: providers, declarations, administrators' choices and who sees what.
#include <algorithm>

#include "base/format.h"
#include "base/strings.h"
#include "surfaces/surfaces.h"

namespace quillmere::surfaces {

// Visible gives this one answer for an unknown, disabled, unoffered or forbidden surface, so a
// caller cannot learn from it that a hidden surface exists.
const Error kErrNotFound = NewCodedError("surfaces.Error", "not_found", 404, "no such surface here");
const Error kErrRateLimited = NewCodedError("surfaces.Error", "rate_limited", 429, "too many actions: wait a minute");
const Error kErrModuleFailed = NewCodedError("surfaces.Error", "module_failed", 502, "the module could not answer");
const Error kErrNoSuchAsset = Error::Fixed("surfaces: no such asset");

Error ValidationError(std::string message) {
  return NewCodedError("surfaces.Error", "validation_failed", 422, std::move(message));
}

namespace {

constexpr std::string_view kChoicePrefix = "surface.";
constexpr Duration kDefaultTimeout = std::chrono::seconds(2);

std::string BracketList(const std::vector<std::string>& values) {
  return "[" + strings::Join(values, " ") + "]";
}

// A stored choice; none when the value is not one (a damaged setting is ignored).
std::optional<Choice> ParseChoice(const std::string& raw) {
  nlohmann::json j = nlohmann::json::parse(raw, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::nullopt;
  Choice c;
  // JSON null is a valid choice that overrides nothing; it differs from nullopt, which makes
  // ReadChoices skip the row.
  if (j.is_null()) return c;
  if (!j.is_object()) return std::nullopt;
  if (auto e = j.find("enabled"); e != j.end() && !e->is_null()) {
    // One field of the wrong type discards the whole choice: {"enabled":"yes","audience":"admins"}
    // loses its audience too.
    if (!e->is_boolean()) return std::nullopt;
    c.enabled = e->get<bool>();
  }
  if (auto a = j.find("audience"); a != j.end() && !a->is_null()) {
    if (!a->is_string()) return std::nullopt;
    c.audience = a->get<std::string>();
  }
  return c;
}

std::string ChoiceJSON(const Choice& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (c.enabled) j["enabled"] = *c.enabled;
  if (c.audience) j["audience"] = *c.audience;
  return j.dump();
}

bool Contains(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

}  // namespace

bool IsClient(std::string_view name) {
  return std::find(kClientNames.begin(), kClientNames.end(), name) != kClientNames.end();
}

// For module "weather", name "today" and client "web" the key is "surface.weather/today/web".
// Resolve and Choose must build it the same way, and ReadChoices loads rows by its prefix.
std::string SettingKey(std::string_view module, std::string_view name, std::string_view client) {
  return std::string(kChoicePrefix) + std::string(module) + "/" + std::string(name) + "/" + std::string(client);
}

// An audience not named here admits administrators alone, so a misspelt one narrows access and
// never widens it.
bool May(const identity::Principal& who, std::string_view audience) {
  if (audience == "everyone") return true;
  if (audience == "downloads_allowed") return who.IsAdmin() || who.policy.downloads_allowed;
  if (audience == "live_tv_allowed") return who.IsAdmin() || who.policy.live_tv_allowed;
  return who.IsAdmin();
}

// The declared audience comes first, then the narrower ones an administrator may pick. The two
// policy audiences do not contain each other, so neither lists the other. An unknown value falls
// to admins, in line with May.
std::vector<std::string> Audiences(std::string_view declared) {
  if (declared == "everyone") return {"everyone", "downloads_allowed", "live_tv_allowed", "admins"};
  if (declared == "downloads_allowed") return {"downloads_allowed", "admins"};
  if (declared == "live_tv_allowed") return {"live_tv_allowed", "admins"};
  return {"admins"};
}

// Returns the declared default and whether the client is offered at all. Mobile follows web unless
// it has its own entry: {web: true} gives mobile (true, true), while {web: true, mobile: false}
// gives (false, true), off by default but still open to an administrator's choice.
std::pair<bool, bool> Offered(const Decl& d, std::string_view client) {
  if (auto it = d.clients.find(std::string(client)); it != d.clients.end()) return {it->second, true};
  if (client == "mobile") {
    if (auto it = d.clients.find("web"); it != d.clients.end()) return {it->second, true};
  }
  return {false, false};
}

std::string Label(std::string_view locale, const Decl& d) {
  std::string lang = strings::ToLower(locale);
  // Keeps the language alone: "pt-BR" gives "pt". A separator in first place is left, as cutting
  // there would empty the string.
  if (size_t i = lang.find_first_of("-_"); i != std::string::npos && i > 0) lang.resize(i);
  for (const std::string& l : {lang, std::string("fr"), std::string("en")}) {
    if (auto it = d.label.find(l); it != d.label.end() && !it->second.empty()) return Cut(it->second, 60);
  }
  // With no usable label in the three languages, the first one in the map serves, whatever its
  // language, or the surface's name if the map is empty.
  if (d.label.empty()) return d.name;
  return Cut(d.label.begin()->second, 60);
}

Registry::Registry(Options o) : o_(std::move(o)) {
  if (o_.timeout <= Duration::zero()) o_.timeout = kDefaultTimeout;
  if (!o_.now) o_.now = [] { return Now(); };
}

std::shared_ptr<Registry> New(Options o) { return std::make_shared<Registry>(std::move(o)); }

void Registry::SetItemImage(PersonItemImage f) {
  std::lock_guard lock(mu_);
  o_.item_image = std::move(f);
}

// Returns a copy, so the caller can run the function without holding mu_ while SetItemImage
// replaces it.
PersonItemImage Registry::ItemImage() const {
  std::lock_guard lock(mu_);
  return o_.item_image;
}

void Registry::Add(std::shared_ptr<Provider> p) {
  if (p == nullptr) return;
  // The provider is asked before mu_ is taken, so a slow answer holds up no reader. The first
  // declaration names the module for the whole provider; Decls later drops declarations that name
  // another.
  std::vector<Decl> decls = p->Surfaces();
  if (decls.empty()) return;  // an earlier provider of the module stays
  std::string module = decls.front().module;
  std::lock_guard lock(mu_);
  providers_[module] = std::move(p);
  // Drops the pages cached from a replaced provider. The closing NUL keeps module "tv" from
  // clearing "tvguide".
  Forget(module + std::string(1, '\0'));
}

void Registry::Remove(std::string_view module) {
  std::lock_guard lock(mu_);
  if (auto it = providers_.find(module); it != providers_.end()) providers_.erase(it);
  Forget(std::string(module) + std::string(1, '\0'));
}

// The copied map lets callers walk it without mu_, and its shared pointers keep a provider alive
// even if Remove runs meanwhile.
std::map<std::string, std::shared_ptr<Provider>, std::less<>> Registry::All() const {
  std::lock_guard lock(mu_);
  return providers_;
}

std::vector<Declared> Registry::Decls() const {
  std::vector<Declared> out;
  for (const auto& [module, p] : All()) {
    for (Decl& d : p->Surfaces()) {
      if (d.module != module || !ValidName(d.name)) continue;
      // A version of 0 counts as 1. A refresh below 5 s is raised to 5, except 0, which is kept as
      // it is.
      if (d.since == 0) d.since = 1;
      if (d.refresh_s != 0 && d.refresh_s < 5) d.refresh_s = 5;
      out.push_back({std::move(d), p});
    }
  }
  // Stable, so two declarations with the same module and name keep the provider's order and Find
  // returns the first.
  std::stable_sort(out.begin(), out.end(), [](const Declared& a, const Declared& b) {
    if (a.decl.module != b.decl.module) return a.decl.module < b.decl.module;
    return a.decl.name < b.decl.name;
  });
  return out;
}

std::optional<Declared> Registry::Find(std::string_view module, std::string_view name) const {
  for (Declared& d : Decls()) {
    if (d.decl.module == module && d.decl.name == name) return std::move(d);
  }
  return std::nullopt;
}

Result<Choices> Registry::ReadChoices(const Context& ctx) const {
  std::map<std::string, std::string> rows = TRY(o_.store->Settings(ctx, kChoicePrefix));
  Choices out;
  for (auto& [key, raw] : rows) {
    if (std::optional<Choice> c = ParseChoice(raw)) out.emplace(key, std::move(*c));
  }
  return out;
}

// Starts from the declaration and lays the stored choice over it. The choice is looked up under
// the client itself: mobile inherits web's declared default, but not a choice stored for web.
Resolved Registry::Resolve(std::string_view client, const Choices& choices, const Decl& d) {
  auto [def, offered] = Offered(d, client);
  if (!offered) return {};
  Resolved r{.enabled = def, .audience = d.audience, .declared_default = def, .offered = true};
  auto it = choices.find(SettingKey(d.module, d.name, client));
  if (it == choices.end()) return r;
  if (it->second.enabled) r.enabled = *it->second.enabled;
  // A stored audience outside the narrower ones is damage, never a wider audience.
  if (it->second.audience && Contains(Audiences(d.audience), *it->second.audience)) r.audience = *it->second.audience;
  return r;
}

bool Registry::Enabled(const Context& ctx, std::string_view module) const {
  return !o_.enabled || o_.enabled(ctx, module);
}

Result<Declared> Registry::Visible(const Context& ctx, std::string_view client, int block_version,
                                   std::string_view module, std::string_view name,
                                   const identity::Principal& who) const {
  std::optional<Declared> d = Find(module, name);
  if (!d) return Fail(kErrNotFound);
  // An essential surface passes even when the app's block version is too low; its blocks still go
  // through Strip, which can put a notice in place of those the app cannot show.
  if (block_version < d->decl.since && !d->decl.essential) return Fail(kErrNotFound);
  if (!Enabled(ctx, module)) return Fail(kErrNotFound);
  Choices choices = TRY(ReadChoices(ctx));
  Resolved r = Resolve(client, choices, d->decl);
  if (!r.offered || !r.enabled) return Fail(kErrNotFound);
  if (!May(who, r.audience)) return Fail(kErrNotFound);
  // The returned copy shares ownership of the provider, so a render can finish even after Remove.
  return std::move(*d);
}

Result<std::vector<Summary>> Registry::List(const Context& ctx, std::string_view client, int block_version,
                                            std::string_view locale, const identity::Principal& who) {
  Choices choices = TRY(ReadChoices(ctx));
  std::map<std::string, bool, std::less<>> enabled;
  std::map<std::string, Origin, std::less<>> origins;
  std::vector<Summary> out;
  for (const Declared& item : Decls()) {
    const Decl& d = item.decl;
    if (block_version < d.since && !d.essential) continue;
    Resolved r = Resolve(client, choices, d);
    if (!r.offered || !r.enabled || !May(who, r.audience)) continue;
    auto e = enabled.find(d.module);
    // Enablement and origin are asked once per module and remembered for this call, however many
    // surfaces the module declares. Modules whose surfaces are all filtered out above are not
    // asked about.
    if (e == enabled.end()) e = enabled.emplace(d.module, Enabled(ctx, d.module)).first;
    if (!e->second) continue;
    Summary s = Summary::object();
    s["module"] = d.module;
    if (o_.origin) {
      auto o = origins.find(d.module);
      if (o == origins.end()) o = origins.emplace(d.module, o_.origin(ctx, d.module)).first;
      if (!o->second.name.empty()) s["module_name"] = o->second.name;
      if (!o->second.source.empty()) s["module_source"] = o->second.source;
    }
    s["name"] = d.name;
    s["placement"] = d.placement;
    s["label"] = Label(locale, d);
    s["icon"] = ValidIcon(d.icon) ? d.icon : "info";
    if (!d.icon_paths.empty()) s["icon_paths"] = d.icon_paths;
    s["refresh_s"] = d.refresh_s;
    out.push_back(std::move(s));
  }
  return out;
}

// Unlike List, this reports disabled surfaces and modules too, so that they can be switched back
// on; clients to which the surface is not offered are left out.
AdminSurface Registry::AdminOf(const Context& ctx, const Decl& d, const Choices& choices,
                               std::string_view locale) const {
  AdminSurface a = AdminSurface::object();
  a["module"] = d.module;
  a["name"] = d.name;
  a["placement"] = d.placement;
  a["label"] = Label(locale, d);
  a["icon"] = d.icon;
  if (!d.icon_paths.empty()) a["icon_paths"] = d.icon_paths;
  a["module_enabled"] = Enabled(ctx, d.module);
  a["audiences"] = Audiences(d.audience);
  AdminSurface clients = AdminSurface::object();
  for (std::string_view client : kClientNames) {
    Resolved r = Resolve(client, choices, d);
    if (!r.offered) continue;
    AdminSurface state = AdminSurface::object();
    state["enabled"] = r.enabled;
    state["audience"] = r.audience;
    state["default"] = AdminSurface{{"enabled", r.declared_default}, {"audience", d.audience}};
    clients[std::string(client)] = std::move(state);
  }
  a["clients"] = std::move(clients);
  return a;
}

Result<std::vector<AdminSurface>> Registry::Admin(const Context& ctx, std::string_view module,
                                                  std::string_view locale) {
  Choices choices = TRY(ReadChoices(ctx));
  std::vector<AdminSurface> out;
  for (const Declared& item : Decls()) {
    if (!module.empty() && item.decl.module != module) continue;
    out.push_back(AdminOf(ctx, item.decl, choices, locale));
  }
  return out;
}

// The nested optionals carry three cases: outer empty keeps the stored field, outer set with inner
// empty clears it back to the declared default, and a full value replaces it. With
// {"enabled":false,"audience":"admins"} stored, clearing enabled writes {"audience":"admins"}.
Result<AdminSurface> Registry::Choose(const Context& ctx, std::string_view module, std::string_view name,
                                      std::string_view client, std::optional<std::optional<bool>> enabled,
                                      std::optional<std::optional<std::string>> audience, id::ID by,
                                      std::string_view locale) {
  std::optional<Declared> found = Find(module, name);
  if (!found) return Fail(kErrNotFound);
  const Decl& d = found->decl;
  if (!Offered(d, client).second) return Fail(ValidationError(Sprintf("this surface is not offered on %q", client)));
  Choices choices = TRY(ReadChoices(ctx));
  const std::string key = SettingKey(d.module, d.name, client);
  Choice next;
  if (auto it = choices.find(key); it != choices.end()) next = it->second;
  if (enabled) next.enabled = *enabled;
  if (audience) {
    // Only the audience sent now is tested: a stored one carried over stays as it was.
    const std::vector<std::string> allowed = Audiences(d.audience);
    if (audience->has_value() && !Contains(allowed, **audience)) {
      return Fail(ValidationError("audience: one of " + BracketList(allowed)));
    }
    next.audience = *audience;
  }
  std::optional<std::string> value;
  if (next.enabled || next.audience) value = ChoiceJSON(next);
  TRY(o_.store->Put(ctx, {{key, value}}, by, o_.now()));
  if (value) {
    // The map in memory follows the write, so AdminOf can report the new state without reading the
    // store again.
    choices[key] = next;
  } else {
    choices.erase(key);
  }
  // Published after Put has succeeded, so listeners that read again find the new choice. No cached
  // page is dropped: Read and Live resolve choices before they reach the cache.
  if (o_.bus) {
    o_.bus->Publish("modules", "updated", nlohmann::json::object(), events::Audience{.admins = true});
    o_.bus->Publish("surface", "updated", nlohmann::json{{"module", d.module}, {"name", d.name}},
                    events::Audience{.everyone = true});
  }
  return AdminOf(ctx, d, choices, locale);
}

}  // namespace quillmere::surfaces
