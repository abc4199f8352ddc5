/*
 * Keeps the list of modules, turns stored rows into their configuration and reports each one's
 * state as a View. Rows pass through ConfigOf, whose result feeds the module's Configure, the
 * search for missing settings and MakeView. Update validates changes, writes them in one go, reads
 * them back, reconfigures the module and checks it. Check outcomes are kept in health_ and setup_,
 * which share mu_ with the module list. Start gives the modules their first configuration, so it
 * belongs before the other calls.
 */
#include "modules/service.h"

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/base64.h"
#include "base/format.h"
#include "base/strings.h"

namespace quillmere::modules {

using nlohmann::json;

namespace {

constexpr Duration kCheckTimeout = std::chrono::seconds(30);
// In bytes, measured before trimming. The message in Validate spells the number out, so the two
// must change together.
constexpr size_t kMaxText = 4096;
constexpr std::string_view kRequiredPrefix = "Réglage requis : ";

// The final dot matters for prefix reads: "module.ab." does not match the keys of a module called
// "abc".
std::string Prefix(std::string_view id) { return "module." + std::string(id) + "."; }

// Whether a declared key can be a setting. Its stored key is module.<id>.<key>: "enabled"
// would be the module's flag, a leading "_" the keys the server keeps for the module, and
// a "." the settings of another module whose identifier extends this one.
bool Usable(const Setting& s) {
  return !s.key.empty() && s.key != "enabled" && s.key[0] != '_' && s.key.find('.') == std::string::npos;
}

// The pointers lead into m.settings, so the manifest must outlive the result. Callers therefore
// keep their own copy of it.
std::vector<const Setting*> Declared(const Manifest& m) {
  std::vector<const Setting*> out;
  for (const Setting& s : m.settings) {
    if (Usable(s)) out.push_back(&s);
  }
  return out;
}

// The label of the first required setting without a value, or empty.
template <class C>
std::string Missing(const Manifest& m, const C& cfg) {
  for (const Setting* s : Declared(m)) {
    if (!s->required) continue;
    auto it = cfg.values.find(s->key);
    // Only an absent value or an empty string is missing; false and 0 are values. A default counts
    // too, because ConfigOf has already put it into values.
    if (it == cfg.values.end() || (it->second.is_string() && it->second.template get_ref<const std::string&>().empty())) {
      return s->label;
    }
  }
  return {};
}

// The stored form of one value, or validation_failed.
Result<json> Validate(const Setting& s, std::string_view raw) {
  // Parsing without exceptions: malformed text gives a discarded value, which each branch below
  // refuses with its own message.
  json v = json::parse(raw, nullptr, false);
  bool ok = !v.is_discarded();
  if (s.type == kTypeInt) {
    // Integers above INT64_MAX are refused before the conversion, which would wrap them:
    // 9223372036854775808 would turn negative and could pass a setting that has only a maximum. A
    // number written as 2.0 is not an integer here. Both bounds are inclusive.
    if (ok && v.is_number_integer() && !(v.is_number_unsigned() && v.get<uint64_t>() > INT64_MAX)) {
      int64_t n = v.get<int64_t>();
      if ((!s.min || n >= *s.min) && (!s.max || n <= *s.max)) return json(n);
    }
    return Fail(ErrValidation(Sprintf("%s: an integer within bounds is expected", s.key)));
  }
  if (s.type == kTypeBool) {
    if (ok && v.is_boolean()) return v;
    return Fail(ErrValidation(Sprintf("%s: a boolean is expected", s.key)));
  }
  if (s.type == kTypeChoice) {
    if (ok && v.is_string()) {
      for (const ChoiceOption& c : s.choices) {
        if (c.value == v.get_ref<const std::string&>()) return v;
      }
    }
    return Fail(ErrValidation(Sprintf("%s: not one of the choices", s.key)));
  }
  // Secrets and the remaining types are handled as text from here on.
  if (!ok || !v.is_string() || v.get_ref<const std::string&>().size() > kMaxText) {
    return Fail(ErrValidation(Sprintf("%s: a text of at most 4096 bytes is expected", s.key)));
  }
  std::string_view trimmed = strings::TrimSpace(v.get_ref<const std::string&>());
  if (trimmed.empty()) return Fail(ErrValidation(Sprintf("%s: empty value (use null to remove it)", s.key)));
  return json(std::string(trimmed));
}

bool Contains(const std::vector<std::string>& v, std::string_view s) { return std::find(v.begin(), v.end(), s) != v.end(); }

}  // namespace

// Sealing and opening must use the same bytes. Update passes the full stored key and ConfigOf the
// key of the row it read, for example "settings.value:module.x.token", which ties a sealed value
// to its setting.
secretbox::Bytes SettingAD(std::string_view settings_key) {
  std::string ad = "settings.value:";
  ad += settings_key;
  return secretbox::Bytes(ad.begin(), ad.end());
}

// Checks started without the composition root's task runner: finished threads are joined
// when the next one starts, the rest when the service goes.
struct Service::Background {
  struct Task {
    std::thread thread;
    // Shared with the thread because the Task itself moves when the vector grows or loses an
    // element.
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu;
  std::vector<Task> tasks;

  void Go(std::function<void()> work) {
    std::vector<Task> finished;
    {
      std::lock_guard l(mu);
      for (auto it = tasks.begin(); it != tasks.end();) {
        if (it->done->load()) {
          finished.push_back(std::move(*it));
          it = tasks.erase(it);
        } else {
          ++it;
        }
      }
      auto done = std::make_shared<std::atomic<bool>>(false);
      tasks.push_back({std::thread([work = std::move(work), done] {
                         work();
                         done->store(true);
                       }),
                       done});
    }
    // Joined after the lock is released. Their work is already done, so each join waits only for
    // the thread's last steps.
    for (Task& t : finished) t.thread.join();
  }
  ~Background() {
    std::vector<Task> ts;
    {
      std::lock_guard l(mu);
      // Takes the tasks out under the lock and joins them without it; here a check that is still
      // running is waited for.
      ts.swap(tasks);
    }
    for (Task& t : ts) t.thread.join();
  }
};

Service::Service(Options opts)
    : opts_(std::move(opts)),
      log_(opts_.log.With(logging::String("component", "modules"))),
      mods_(std::make_shared<const std::vector<std::shared_ptr<Module>>>(opts_.modules)),
      background_(std::make_unique<Background>()) {
  // From here on mods_ is the only list. A second copy would keep replaced modules alive.
  opts_.modules.clear();
}

// Joins the background threads first, while the mutex and the maps that RunCheck writes to still
// exist.
Service::~Service() { background_.reset(); }

// The service has to be held by a shared_ptr, since CheckInBackground obtains its own reference
// through weak_from_this.
std::shared_ptr<Service> NewService(Options opts) { return std::make_shared<Service>(std::move(opts)); }

// Holds the lock just long enough to copy the pointer. The copy keeps that list and its modules
// alive even if Replace publishes another one meanwhile.
Service::List_ Service::Mods() const {
  std::lock_guard l(mu_);
  return mods_;
}

std::shared_ptr<Module> Service::Find(std::string_view id) const {
  List_ mods = Mods();
  for (const auto& m : *mods) {
    if (m->Manifest().id == id) return m;
  }
  return nullptr;
}

// The prefix may also bring rows of modules whose identifier extends this one. They do no harm, as
// ConfigOf looks up exact keys.
Result<Service::Config> Service::ReadConfig(const Context& ctx, const modules::Manifest& m) const {
  std::map<std::string, std::string> rows = TRY(opts_.store->Settings(ctx, Prefix(m.id)));
  return ConfigOf(rows, m);
}

// Each declared setting ends in one of three ways: without a row it takes its default, if it has
// one; with an unreadable row it has no value at all; otherwise it has the stored value and is
// marked in stored.
Service::Config Service::ConfigOf(const std::map<std::string, std::string>& rows, const modules::Manifest& m) const {
  std::string prefix = Prefix(m.id);
  Config cfg;
  if (auto it = rows.find(prefix + "enabled"); it != rows.end()) {
    json v = json::parse(it->second, nullptr, false);
    // A missing or malformed flag means disabled. The type is tested first because get<bool>
    // throws on anything else.
    cfg.enabled = v.is_boolean() && v.get<bool>();
  }
  for (const Setting* s : Declared(m)) {
    auto it = rows.find(prefix + s->key);
    if (it == rows.end()) {
      if (s->default_value) cfg.values[s->key] = *s->default_value;
      continue;
    }
    json v = json::parse(it->second, nullptr, false);
    if (v.is_discarded()) continue;
    if (s->type == kTypeSecret) {
      // A secret that does not open (the key changed) has no value at all, not its default.
      if (!v.is_string() || !opts_.sealer) continue;
      Result<std::vector<uint8_t>> sealed = DecodeBase64(v.get_ref<const std::string&>());
      if (!sealed) continue;
      Result<secretbox::Bytes> clear = opts_.sealer->Open(*sealed, SettingAD(it->first));
      if (!clear) continue;
      v = std::string(clear->begin(), clear->end());
    }
    cfg.values[s->key] = std::move(v);
    // Marks only values that came from a row and could be read, not defaults. MakeView relies on
    // this to tell whether a secret is set.
    cfg.stored[s->key] = true;
  }
  return cfg;
}

void Service::Publish() const {
  // The event carries no data: it only tells administrators that something changed. Without a bus
  // nothing is sent.
  if (opts_.bus) opts_.bus->Publish("modules", "updated", json::object(), events::Audience{.admins = true});
}

Status Service::RunCheck(const Context& ctx, Module& mod, const std::string& id) {
  auto [cctx, cancel] = WithTimeout(ctx, kCheckTimeout);
  Status s = mod.Check(cctx);
  cancel();
  {
    std::lock_guard l(mu_);
    // Written after Check has returned, so a slow module does not hold the lock. Success is stored
    // as an empty string, which MakeView treats like no entry; a SetupNeeded error is noted apart,
    // to show as missing setup instead of an error.
    health_[id] = s ? std::string() : s.error().Message();
    setup_[id] = !s && As<SetupNeeded>(s.error()) != nullptr;
  }
  if (!s) log_.Debug(ctx, "modules: check failed", logging::String("module", id), logging::Err(s.error()));
  // Comes after the outcome is recorded, so a reader that reacts to the event finds the new state.
  Publish();
  return s;
}

void Service::CheckInBackground(const Context& ctx, std::shared_ptr<Module> mod) {
  std::string id = mod->Manifest().id;
  // The check may go on after the caller's context has ended; RunCheck still gives it its own time
  // limit.
  Context detached = WithoutCancel(ctx);
  if (opts_.go) {
    // The role's task may outlive the caller's reference: it keeps the service alive.
    std::shared_ptr<Service> self = weak_from_this().lock();
    opts_.go(detached, "module check " + id, [this, self, mod, id](const Context& c) { (void)RunCheck(c, *mod, id); });
    return;
  }
  // The service's own threads are joined by its destructor, so they hold no reference.
  background_->Go([this, mod, id, detached] { (void)RunCheck(detached, *mod, id); });
}

Status Service::Start(const Context& ctx) {
  List_ mods = Mods();
  for (const auto& mod : *mods) {
    modules::Manifest m = mod->Manifest();
    Config cfg = TRY(ReadConfig(ctx, m));
    // Disabled modules are configured too, and learn from the flag that they are off. The checks
    // run in the background so that one slow module does not delay the others.
    mod->Configure(ctx, cfg.enabled, cfg.values);
    if (cfg.enabled && mod->Unavailable().empty() && Missing(m, cfg).empty()) CheckInBackground(ctx, mod);
  }
  return Ok();
}

Status Service::Swap(const Context& ctx, std::shared_ptr<Module> module) {
  modules::Manifest m = module->Manifest();
  Replace(m.id, module);
  Config cfg = TRY(ReadConfig(ctx, m));
  module->Configure(ctx, cfg.enabled, cfg.values);
  if (cfg.enabled) {
    if (std::string reason = module->Unavailable(); !reason.empty()) {
      Publish();
      return Fail(quillmere::Error::New(reason));
    }
    // Unlike Update, this returns the check's outcome to the caller. RunCheck publishes by itself,
    // which is why only the other paths call Publish.
    if (Missing(m, cfg).empty()) return RunCheck(ctx, *module, m.id);
  }
  Publish();
  return Ok();
}

// Removes the module with this identifier and appends the new one; with a null module it only
// removes. The old check outcome goes as well, since it says nothing about the newcomer.
void Service::Replace(const std::string& id, std::shared_ptr<Module> module) {
  std::lock_guard l(mu_);
  // The list is never changed in place: readers walk the one they took without the lock.
  auto next = std::make_shared<std::vector<std::shared_ptr<Module>>>();
  for (const auto& old : *mods_) {
    if (old->Manifest().id != id) next->push_back(old);
  }
  if (module) next->push_back(std::move(module));
  mods_ = std::move(next);
  health_.erase(id);
  setup_.erase(id);
}

bool Service::Has(std::string_view id) const { return Find(id) != nullptr; }

bool Service::IsCore(std::string_view id) const {
  std::shared_ptr<Module> mod = Find(id);
  return mod != nullptr && mod->Manifest().core;
}

Result<View> Service::MakeView(const Context& ctx, Module& mod) const {
  // Every module's rows at once: the view also reads the flags of the modules that require
  // this one.
  std::map<std::string, std::string> rows = TRY(opts_.store->Settings(ctx, "module."));
  return MakeView(rows, mod);
}

// Works on rows already read, so List can build all its views from one read. The rows must cover
// every module, not just this one, or required_by would be incomplete.
View Service::MakeView(const std::map<std::string, std::string>& rows, Module& mod) const {
  modules::Manifest m = mod.Manifest();
  Config cfg = ConfigOf(rows, m);
  View v{.id = m.id, .name = m.name, .description = m.description, .category = m.category, .support = m.support};
  v.requires_ = m.requires_;
  v.capabilities = Capabilities{.network = m.network, .listens = m.listens, .processes = m.processes, .storage = m.storage};
  for (const Setting* s : Declared(m)) {
    SettingView sv{.key = s->key, .label = s->label, .help = s->help, .type = s->type};
    sv.min = s->min;
    sv.max = s->max;
    sv.choices = s->choices;
    if (s->type == kTypeSecret) {
      // A secret's value and default stay out of the view, which only says whether one is set. One
      // that no longer opens shows as not set.
      sv.has_value = cfg.stored.contains(s->key);
    } else {
      if (auto it = cfg.values.find(s->key); it != cfg.values.end()) sv.value = it->second;
      sv.default_value = s->default_value;
    }
    v.settings.push_back(std::move(sv));
  }
  if (auto* n = dynamic_cast<const Noticer*>(&mod)) v.notices = n->Notices();
  if (auto* i = dynamic_cast<const Installed*>(&mod)) v.installation = i->Installation();

  List_ mods = Mods();
  for (const auto& other : *mods) {
    modules::Manifest om = other->Manifest();
    if (!Contains(om.requires_, m.id)) continue;
    if (ConfigOf(rows, om).enabled) v.required_by.push_back(om.id);
  }

  std::string unavailable = mod.Unavailable();
  std::string missing = Missing(m, cfg);
  // The first matching case wins: unavailable, then disabled, then a missing required setting, and
  // only then the last check. A disabled module therefore does not show an old check error.
  if (!unavailable.empty()) {
    v.state = kStateUnavailable;
    v.state_detail = unavailable;
  } else if (!cfg.enabled) {
    v.state = kStateDisabled;
  } else if (!missing.empty()) {
    v.state = kStateNeedsSetup;
    v.state_detail = std::string(kRequiredPrefix) + missing;
  } else {
    std::lock_guard l(mu_);
    auto h = health_.find(m.id);
    auto st = setup_.find(m.id);
    // No outcome yet also counts as enabled, for example after Start while the background check is
    // still running.
    if (h == health_.end() || h->second.empty()) {
      v.state = kStateEnabled;
    } else {
      v.state = st != setup_.end() && st->second ? kStateNeedsSetup : kStateError;
      v.state_detail = h->second;
    }
  }
  return v;
}

Result<View> Service::Get(const Context& ctx, std::string_view id) const {
  std::shared_ptr<Module> mod = Find(id);
  if (!mod) return Fail(ErrNotFound());
  return MakeView(ctx, *mod);
}

Result<std::vector<View>> Service::List(const Context& ctx) const {
  List_ mods = Mods();
  // One read of every module's settings for the whole list.
  std::map<std::string, std::string> rows = TRY(opts_.store->Settings(ctx, "module."));
  std::vector<View> out;
  out.reserve(mods->size());
  for (const auto& mod : *mods) {
    // Core modules are left out here and reached through Feature, which in turn refuses the
    // others.
    if (mod->Manifest().core) continue;
    out.push_back(MakeView(rows, *mod));
  }
  // Sorted by identifier because Replace appends, so the list's own order changes when a module is
  // swapped.
  std::sort(out.begin(), out.end(), [](const View& a, const View& b) { return a.id < b.id; });
  return out;
}

// Goes by the full state and not the stored flag: a module that is switched on but failed its last
// check is not active.
Result<std::vector<std::string>> Service::Active(const Context& ctx) const {
  std::vector<View> views = TRY(List(ctx));
  std::vector<std::string> out;
  for (View& v : views) {
    if (v.state == kStateEnabled) out.push_back(std::move(v.id));
  }
  return out;
}

Result<modules::Feature> Service::Feature(const Context& ctx, std::string_view id) const {
  std::shared_ptr<Module> mod = Find(id);
  if (!mod || !mod->Manifest().core) return Fail(ErrNotFound());
  View v = TRY(MakeView(ctx, *mod));
  return modules::Feature{.id = std::move(v.id),
                          .name = std::move(v.name),
                          .description = std::move(v.description),
                          .state = std::move(v.state),
                          .state_detail = std::move(v.state_detail),
                          .capabilities = std::move(v.capabilities),
                          .settings = std::move(v.settings),
                          .notices = std::move(v.notices)};
}

bool Service::Enabled(const Context& ctx, std::string_view id) const {
  std::shared_ptr<Module> mod = Find(id);
  if (!mod) return false;
  Result<View> v = MakeView(ctx, *mod);
  // A failed read of the settings counts as not enabled.
  return v && v->state == kStateEnabled;
}

Result<View> Service::Update(const Context& ctx, std::string_view id, std::optional<bool> enabled,
                             const std::map<std::string, std::string>& settings, std::optional<id::ID> by) {
  std::shared_ptr<Module> mod = Find(id);
  if (!mod) return Fail(ErrNotFound());
  modules::Manifest m = mod->Manifest();
  std::string prefix = Prefix(m.id);
  std::vector<const Setting*> declared = Declared(m);

  // Collects the changes under their stored keys, with nullopt for a row to delete. Nothing is
  // written until all of them have passed, so one bad setting leaves the store as it was.
  std::map<std::string, std::optional<std::string>> writes;
  for (const auto& [key, raw] : settings) {
    auto s = std::find_if(declared.begin(), declared.end(), [&](const Setting* d) { return d->key == key; });
    if (s == declared.end()) return Fail(ErrValidation(Sprintf("unknown setting %q", key)));
    std::string stored_key = prefix + key;
    std::string_view trimmed = strings::TrimSpace(raw);
    // Blank text or null removes the row, after which ConfigOf falls back to the default. A quoted
    // empty string is not caught here and is refused by Validate.
    if (trimmed.empty() || trimmed == "null") {
      writes[stored_key] = std::nullopt;
      continue;
    }
    json value = TRY(Validate(**s, raw));
    if ((*s)->type == kTypeSecret) {
      if (!opts_.sealer) return Fail(quillmere::Error::New("modules: no secret box to seal a secret setting"));
      const std::string& text = value.get_ref<const std::string&>();
      secretbox::Bytes sealed = TRY(opts_.sealer->Seal(secretbox::AsBytes(text), SettingAD(stored_key)));
      // Sealed bytes are stored as base64 inside a JSON string, so the row parses like the others;
      // ConfigOf undoes the steps in reverse.
      writes[stored_key] = json(EncodeBase64(sealed)).dump();
    } else {
      writes[stored_key] = value.dump();
    }
  }

  // Checked only when switching on. Each required module must be present and have its stored flag
  // set; whether its own last check succeeded is not considered.
  if (enabled && *enabled) {
    if (std::string reason = mod->Unavailable(); !reason.empty()) return Fail(ErrUnavailable(reason));
    for (const std::string& req : m.requires_) {
      std::shared_ptr<Module> other = Find(req);
      if (!other) return Fail(ErrDependency());
      Config ocfg = TRY(ReadConfig(ctx, other->Manifest()));
      if (!ocfg.enabled) return Fail(ErrDependency());
    }
  }
  // Goes into the same Put as the settings. The words are JSON, as ConfigOf expects.
  if (enabled) writes[prefix + "enabled"] = *enabled ? "true" : "false";
  TRY(opts_.store->Put(ctx, writes, by, Now()));

  // Read back instead of built from writes, because the module needs its whole configuration:
  // untouched settings, defaults and opened secrets included.
  Config cfg = TRY(ReadConfig(ctx, m));
  mod->Configure(ctx, cfg.enabled, cfg.values);
  {
    std::lock_guard l(mu_);
    // The old outcome was reached with the earlier settings. It must go even when no new check
    // follows, or it could reappear later.
    health_.erase(m.id);
    setup_.erase(m.id);
  }
  // The check's outcome shows in the view; it never fails the update.
  if (cfg.enabled && mod->Unavailable().empty() && Missing(m, cfg).empty()) {
    (void)RunCheck(ctx, *mod, m.id);
  } else {
    Publish();
  }
  return MakeView(ctx, *mod);
}

void Service::Recheck(const Context& ctx, std::string_view id) {
  std::shared_ptr<Module> mod = Find(id);
  if (!mod) return;
  modules::Manifest m = mod->Manifest();
  Result<Config> cfg = ReadConfig(ctx, m);
  // The same conditions under which Start and Update run a check. A failed read ends the call
  // quietly, since there is nobody to report it to.
  if (!cfg || !cfg->enabled || !mod->Unavailable().empty() || !Missing(m, *cfg).empty()) return;
  CheckInBackground(ctx, mod);
}

Result<std::vector<std::string>> Service::StoredKeys(const Context& ctx, std::string_view id) const {
  // Returns full stored keys, the flag and the "_" keys included. For "metadata" the prefix is 16
  // characters long: "module.metadata.language" has no dot after it and is kept, while
  // "module.metadata.tmdb.token" has one at position 20 and is left out.
  std::string prefix = Prefix(id);
  std::map<std::string, std::string> rows = TRY(opts_.store->Settings(ctx, prefix));
  std::vector<std::string> keys;
  for (const auto& [key, value] : rows) {
    // The keys of a module whose identifier extends this one ("metadata.tmdb" for
    // "metadata") hold a further dot.
    if (key.find('.', prefix.size()) == std::string::npos) keys.push_back(key);
  }
  return keys;
}

Status Service::Purge(const Context& ctx, std::string_view id, std::string_view confirmation, std::optional<id::ID> by,
                      const std::function<Status(const Context&)>& before) {
  std::shared_ptr<Module> mod = Find(id);
  if (!mod) return Fail(ErrNotFound());
  if (confirmation != id) return Fail(ErrConfirmationRequired());
  modules::Manifest m = mod->Manifest();
  Config cfg = TRY(ReadConfig(ctx, m));
  auto* installed = dynamic_cast<const Installed*>(mod.get());
  // A broken installed module can be erased without being disabled first.
  if (cfg.enabled && !(installed != nullptr && !mod->Unavailable().empty())) return Fail(ErrEnabled());
  // Both steps run before any row is deleted. If either fails, the settings are still there and
  // the call can be repeated.
  if (before) TRY(before(ctx));
  if (auto* purger = dynamic_cast<Purger*>(mod.get())) TRY(purger->Purge(ctx));

  std::string prefix = Prefix(m.id);
  std::map<std::string, std::optional<std::string>> deletes;
  // The flag and the server's own keys are not declared settings, so they are named here.
  for (std::string_view own : {"enabled", "_subject", "_forget"}) deletes[prefix + std::string(own)] = std::nullopt;
  for (const Setting* s : Declared(m)) deletes[prefix + s->key] = std::nullopt;
  std::map<std::string, std::string> surfaces = TRY(opts_.store->Settings(ctx, "surface." + m.id + "/"));
  for (const auto& [key, value] : surfaces) deletes[key] = std::nullopt;
  if (installed != nullptr) {
    // Adds every remaining key of an installed module, such as one for a setting its manifest does
    // not declare.
    std::vector<std::string> keys = TRY(StoredKeys(ctx, m.id));
    for (const std::string& key : keys) deletes[key] = std::nullopt;
  }
  TRY(opts_.store->Put(ctx, deletes, by, Now()));

  if (installed != nullptr) {
    Replace(m.id, nullptr);
  } else {
    // Read again after the deletion, so the module is left switched off with nothing but its
    // defaults.
    Config now = TRY(ReadConfig(ctx, m));
    mod->Configure(ctx, false, now.values);
    std::lock_guard l(mu_);
    health_.erase(m.id);
    setup_.erase(m.id);
  }
  Publish();
  return Ok();
}

// Needs only the identifier, so it also works when no such module is in the list. It changes the
// store alone: no module is reconfigured and no event is sent.
Status Service::ClearSettings(const Context& ctx, std::string_view id) {
  std::vector<std::string> keys = TRY(StoredKeys(ctx, id));
  if (keys.empty()) return Ok();
  std::map<std::string, std::optional<std::string>> deletes;
  for (const std::string& key : keys) deletes[key] = std::nullopt;
  return opts_.store->Put(ctx, deletes, std::nullopt, Now());
}

}  // namespace quillmere::modules
