// The conversion settings: the power mode, the placement, hybrid decoding, what to do when
// the server is too slow and the release lead; kept in the settings table through the store
// and applied to the conversion manager at start and at every change.
#include "playback/settings.h"

#include "base/format.h"
#include "base/strings.h"
#include "playback/placement.h"
#include "playback/service.h"

namespace quillmere::playback {

// Checks, stores and applies the administrator's choices, and builds the JSON that shows them.
// When policy_ is set, placement, hybrid and release lead travel together as one stored policy;
// without it they have keys of their own and reach the manager through hybrid_ and runner_. A
// change is validated, then written to the store, then handed to the manager, so a failed write
// leaves the running settings as they were. Named modes are worked out from the detected chains
// and the bench, at start in a task that may wait for detection. The counter policy_gen_ lets a
// save made meanwhile cancel that task's result.
const quillmere::Error kErrNoConversions = NewError("unavailable", 503, "no conversions on this server");
const quillmere::Error kErrBadPlacement = NewError(
    "bad_request", 400, "placement: at most 16 chains named, of 1 to 128 characters, and 1 to 64 conversions each");
const quillmere::Error kErrBadMode = NewError("validation_failed", 422, "mode must be eco, balanced, max or custom");
const quillmere::Error kErrReleaseAhead =
    NewError("validation_failed", 422, "release_ahead_minutes must be between 2 and 30");
const quillmere::Error kErrWhenTooSlow =
    NewError("validation_failed", 422, "when_too_slow must be best_quality or never_pause");

namespace {

// These three limits also stand as numbers in the text of kErrBadPlacement, so a change here needs
// the same change there.
constexpr size_t kMaxNames = 16;
constexpr size_t kMaxNameChars = 128;
constexpr int kMaxCount = 64;

// Steps through the text one decoded character at a time, so a two-byte letter counts once. The
// step is at least 1 because a decoded size of 0 would keep the loop on the same byte for good.
size_t Characters(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += std::max<size_t>(1, strings::DecodeRune(s.substr(i)).size);
  return n;
}

// The limit counts characters, not bytes: 128 two-byte letters take 256 bytes and still pass,
// while an empty name fails.
bool GoodName(const std::string& name) {
  size_t n = Characters(name);
  return n >= 1 && n <= kMaxNameChars;
}

// Drops the part of a minute: 150 seconds become 2.
int WholeMinutes(Duration d) { return static_cast<int>(d / minutes(1)); }

// Both ends belong to the range: 2 and 30 pass, 1 and 31 fail. The same numbers stand in
// kErrReleaseAhead.
bool MinutesInRange(int m) { return m >= 2 && m <= 30; }

std::string ChainName(const transcoding::ChainState& row) {
  return row.chain.kind == "processor" ? "processor" : row.chain.hardware.name;
}

nlohmann::ordered_json ChainsJSON(const std::vector<transcoding::ChainState>& chains) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const transcoding::ChainState& row : chains) out.push_back(ChainView(row));
  return out;
}

}  // namespace

// Copies without checking, so SetPolicySettings tests the ranges itself. The placement's own
// hybrid flag is left out of the initializer on purpose of form: hybrid decoding is carried by the
// policy's field.
transcoding::Policy PolicySettings::ToPolicy() const {
  transcoding::Policy p;
  p.mode = mode;
  p.placement = transcoding::Placement{.all_cards = all_cards, .disabled = disabled, .order = order,
                                       .max_encodes = max_encodes, .reserve = reserve, .processor = processor};
  p.hybrid = hybrid;
  p.release = release;
  p.release_ahead = minutes(release_ahead_minutes);
  return p;
}

// The way back from ToPolicy, with two things left behind: seconds beyond the whole minute and the
// placement's own hybrid flag. SamePolicy compares through this form and so ignores both.
PolicySettings SettingsOf(const transcoding::Policy& p) {
  return PolicySettings{.mode = p.mode,
                        .all_cards = p.placement.all_cards,
                        .disabled = p.placement.disabled,
                        .order = p.placement.order,
                        .max_encodes = p.placement.max_encodes,
                        .reserve = p.placement.reserve,
                        .processor = p.placement.processor,
                        .hybrid = p.hybrid,
                        .release = p.release,
                        .release_ahead_minutes = WholeMinutes(p.release_ahead)};
}

nlohmann::ordered_json ToJSON(const PolicySettings& s) {
  nlohmann::ordered_json j;
  j["mode"] = s.mode;
  j["all_cards"] = s.all_cards;
  j["disabled"] = s.disabled;
  j["order"] = s.order;
  // Set before the loop so that settings without limits give an empty object; otherwise the key
  // would be missing.
  j["max_encodes"] = nlohmann::ordered_json::object();
  for (const auto& [name, n] : s.max_encodes) j["max_encodes"][name] = n;
  j["reserve"] = s.reserve;
  j["processor"] = s.processor;
  j["hybrid"] = s.hybrid;
  j["release"] = s.release;
  j["release_ahead_minutes"] = s.release_ahead_minutes;
  return j;
}

// Compares the settings forms, so leads of 10 minutes and of 10 minutes 30 seconds count as equal.
// Lists are compared in sequence: the same names in another order make a different policy.
bool SamePolicy(const transcoding::Policy& a, const transcoding::Policy& b) {
  PolicySettings x = SettingsOf(a), y = SettingsOf(b);
  x.mode = y.mode;
  return x.all_cards == y.all_cards && x.disabled == y.disabled && x.order == y.order &&
         x.max_encodes == y.max_encodes && x.reserve == y.reserve && x.processor == y.processor &&
         x.hybrid == y.hybrid && x.release == y.release && x.release_ahead_minutes == y.release_ahead_minutes;
}

// Checks sizes and form, not whether a named chain exists, so a placement may name a chain that is
// not detected at the moment.
bool ValidPlacement(const transcoding::Placement& p) {
  if (p.disabled.size() > kMaxNames || p.order.size() > kMaxNames || p.max_encodes.size() > kMaxNames) return false;
  for (const auto* list : {&p.disabled, &p.order}) {
    for (const std::string& name : *list) {
      if (!GoodName(name)) return false;
    }
  }
  // Counts of 1 and 64 pass, 0 and 65 fail.
  for (const auto& [name, n] : p.max_encodes) {
    if (!GoodName(name) || n < 1 || n > kMaxCount) return false;
  }
  return true;
}

// Values that are not known are shown in two ways: driver, memory budget and free system memory
// are left out when empty or 0, while capacity stays as a key with null.
nlohmann::ordered_json ChainView(const transcoding::ChainState& row) {
  const transcoding::Hardware& hw = row.chain.hardware;
  nlohmann::ordered_json j;
  j["name"] = ChainName(row);
  j["label"] = row.chain.label;
  j["kind"] = row.chain.kind;
  if (!row.chain.driver.empty()) j["driver"] = row.chain.driver;
  j["integrated"] = row.chain.integrated;
  j["enabled"] = row.enabled;
  j["abilities"] = transcoding::Abilities(hw);
  j["exclusives"] = row.exclusives;
  // JSON has no number for infinity, so a room of 1e300 or more is written as null. A room of 2.5
  // is written as 2.5.
  if (row.room < 1e300) {
    j["capacity"] = row.room;
  } else {
    j["capacity"] = nullptr;
  }
  j["max_runs"] = row.max_runs;
  j["measured_max_encodes"] = hw.max_encodes;
  j["load"] = row.load;
  j["runs"] = row.runs;
  j["hybrid"] = row.hybrid;
  j["memory_used_bytes"] = row.memory;
  if (row.chain.memory_budget != 0) j["memory_budget_bytes"] = row.chain.memory_budget;
  j["system_memory"] = row.chain.system_memory;
  if (row.free_system != 0) j["free_system_bytes"] = row.free_system;
  j["awake"] = row.awake;
  j["hybrid_decode"] = hw.hybrid_decode;
  return j;
}

nlohmann::ordered_json ToJSON(const PlacementView& v) {
  nlohmann::ordered_json j;
  j["saved"] = v.saved;
  j["settings"] = transcoding::ToJSON(v.settings);
  j["default_order"] = v.default_order;
  j["chains"] = ChainsJSON(v.chains);
  return j;
}

nlohmann::ordered_json ToJSON(const PolicyView& v) {
  nlohmann::ordered_json j;
  j["settings"] = ToJSON(v.settings);
  j["estimate"] = transcoding::ToJSON(v.estimate);
  // Made an array first, so that a view without modes gives an empty list and not null.
  j["modes"] = nlohmann::ordered_json::array();
  for (const ModeView& m : v.modes) {
    // The inner braces hold pairs that begin with a text, which nlohmann turns into an object
    // instead of an array.
    j["modes"].push_back(
        {{"mode", m.mode}, {"settings", ToJSON(m.settings)}, {"estimate", transcoding::ToJSON(m.estimate)}});
  }
  j["chains"] = ChainsJSON(v.chains);
  j["default_order"] = v.default_order;
  j["hybrid_available"] = v.hybrid_available;
  // Both branches are wrapped as JSON because the conditional needs one common type for a text and
  // null.
  j["bench_at"] = v.bench_at ? nlohmann::ordered_json(FormatRFC3339(*v.bench_at)) : nlohmann::ordered_json(nullptr);
  return j;
}

nlohmann::ordered_json ToJSON(const TranscodeSettings& t) {
  return {{"hybrid_decode", t.hybrid_decode},
          {"hybrid_available", t.hybrid_available},
          {"when_too_slow", t.when_too_slow},
          {"release_ahead_minutes", t.release_ahead_minutes}};
}

// --- The service ---

Status Service::ApplyTranscodeSettings(const Context& ctx, const Spawn& go) {
  // The stored policy already holds hybrid and lead, so the separate keys below are not applied as
  // well.
  if (policy_) return ApplyPolicy(ctx, go);
  // A key without a stored value leaves the manager's own value in place. The placement is not
  // handled here; LoadPlacement brings it.
  if (hybrid_) {
    std::optional<int> minutes_saved = TRY(store_->ReleaseAhead(ctx));
    if (minutes_saved) hybrid_->SetReleaseAhead(minutes(*minutes_saved));
    std::optional<bool> on = TRY(store_->TranscodeHybrid(ctx));
    if (on) hybrid_->SetHybrid(*on);
  }
  return Ok();
}

Status Service::ApplyPolicy(const Context& ctx, const Spawn& go) {
  if (!policy_) return Ok();
  std::optional<transcoding::Policy> saved = TRY(store_->TranscodePolicy(ctx));
  // The first start with a policy manager finds no policy and builds one from the separate keys.
  // Saving it means the next start reads the policy and skips this step. The zero id marks the
  // server itself as the writer.
  if (!saved) {
    saved = TRY(LegacyPolicy(ctx));
    TRY(store_->SetTranscodePolicy(ctx, *saved, id::ID{}, Clock()));
    log_.Info(ctx, "transcoding: power mode set from the older settings", logging::String("mode", saved->mode));
  }
  std::optional<transcoding::Bench> bench = TRY(store_->TranscodeBench(ctx));
  policy_->SetBench(bench);
  // Custom values stand in the stored policy in full and can be applied at once. A named mode
  // depends on the hardware and has to wait for it.
  if (saved->mode == "custom") {
    policy_->SetPolicy(*saved);
    return Ok();
  }
  // Read before the task starts. If it is 0 here and SavePolicy raises it to 1 during the wait,
  // the task finds 1, not 0, and drops its preset, so the administrator's newer choice stays.
  const uint64_t gen = policy_gen_->load();
  // The task captures copies and not this object or the local variables, because go may run it
  // after this method has returned.
  auto task = [runner = policy_, gens = policy_gen_, gen, mode = saved->mode, bench](const Context& c) {
    // The wait for the detection ends with the run.
    if (!runner->WaitDetected(c) || c.Done()) return;
    // Chains waits for detection without taking a context, so it is called after WaitDetected has
    // returned true.
    std::vector<transcoding::ChainState> chains = runner->Chains();
    transcoding::Policy preset = transcoding::Preset(mode, chains, bench);
    if (gens->load() == gen) runner->SetPolicy(preset);
  };
  // With an empty go the task runs right here, and the call then lasts until the hardware is
  // detected or ctx ends.
  if (go) {
    go("power mode", std::move(task));
  } else {
    task(ctx);
  }
  return Ok();
}

// Starts from the default policy and lays the stored keys over it. A missing hybrid key falls back
// to the manager's present value, not to the default policy's.
quillmere::Result<transcoding::Policy> Service::LegacyPolicy(const Context& ctx) {
  transcoding::Policy p = transcoding::DefaultPolicy();
  std::optional<bool> hybrid = TRY(store_->TranscodeHybrid(ctx));
  p.hybrid = hybrid ? *hybrid : policy_->Policy().hybrid;
  std::optional<int> ahead = TRY(store_->ReleaseAhead(ctx));
  if (ahead) p.release_ahead = minutes(*ahead);
  std::optional<transcoding::Placement> placement = TRY(store_->TranscodePlacement(ctx));
  if (placement) {
    p.placement = *placement;
    // Hybrid decoding has just been set in the policy itself, so the flag inside the old placement
    // is cleared.
    p.placement.hybrid = false;
  }
  // Anything that differs from the default must be kept as custom, since ApplyPolicy works named
  // modes out afresh and would lose the stored values.
  if (!SamePolicy(p, transcoding::DefaultPolicy())) p.mode = "custom";
  return p;
}

// The store comes first, so a failed write returns with counter and manager untouched. The counter
// is raised before SetPolicy: in the other order a waiting task could still pass its check after
// the new policy was set and replace it. Callers make sure that policy_ is set.
Status Service::SavePolicy(const Context& ctx, const identity::Principal& p, const transcoding::Policy& policy) {
  TRY(store_->SetTranscodePolicy(ctx, policy, p.account_id, Clock()));
  policy_gen_->fetch_add(1);
  policy_->SetPolicy(policy);
  log_.Info(ctx, "transcoding: power mode changed", logging::String("by", id::Encode("acc", p.account_id)),
            logging::String("mode", policy.mode), logging::Bool("all_cards", policy.placement.all_cards),
            logging::Bool("hybrid", policy.hybrid), logging::Bool("release", policy.release));
  return Ok();
}

// Applies the change to a copy and saves if a setting differs. In eco mode with hybrid on,
// switching hybrid on again writes nothing and stays eco; switching it off saves custom with eco's
// other values kept. The caller must have checked policy_.
Status Service::ChangePolicy(const Context& ctx, const identity::Principal& p,
                             const std::function<void(transcoding::Policy&)>& change) {
  const transcoding::Policy current = policy_->Policy();
  transcoding::Policy next = current;
  change(next);
  if (SamePolicy(next, current)) return Ok();
  next.mode = "custom";
  return SavePolicy(ctx, p, next);
}

// A runner that is not a Placer, or no runner at all, gives a view with the saved flag and empty
// lists.
PlacementView Service::PlacementViewOf(bool saved) {
  PlacementView v;
  v.saved = saved;
  auto* placer = dynamic_cast<Placer*>(runner_.get());
  if (!placer) return v;
  v.settings = placer->Placement();
  v.chains = placer->Chains();
  // The order is cleared on a copy, so Preference ranks the chains without the administrator's
  // order while the view still shows that order.
  transcoding::Placement unordered = v.settings;
  unordered.order.clear();
  v.default_order = Preference(v.chains, unordered);
  return v;
}

quillmere::Result<PolicyView> Service::PolicySettings(const Context& ctx, const identity::Principal& p) {
  if (!p.IsAdmin()) return Fail(kErrAdminsOnly);
  if (!policy_) return Fail(kErrNoConversions);
  std::optional<transcoding::Bench> bench = TRY(store_->TranscodeBench(ctx));
  std::vector<transcoding::ChainState> chains = policy_->Chains();
  const transcoding::Policy current = policy_->Policy();
  // Used for its chains and default order; its saved flag does not enter the policy view.
  PlacementView place = PlacementViewOf(true);
  PolicyView v;
  v.settings = SettingsOf(current);
  v.estimate = policy_->Estimate(current);
  // The presets are worked out on the spot from the same chains and bench, so their estimates can
  // be compared with one another and with the current policy's.
  for (const char* mode : {"eco", "balanced", "max"}) {
    transcoding::Policy preset = transcoding::Preset(mode, chains, bench);
    v.modes.push_back(ModeView{.mode = mode, .settings = SettingsOf(preset), .estimate = policy_->Estimate(preset)});
  }
  v.chains = std::move(place.chains);
  v.default_order = std::move(place.default_order);
  // The second part of the pair tells whether hybrid decoding is available; the first, whether it
  // is switched on.
  v.hybrid_available = hybrid_ && hybrid_->HybridState().second;
  // A bench with a zero time counts as undated, and bench_at then becomes null in the JSON.
  if (bench && bench->at != Time{}) v.bench_at = bench->at;
  return v;
}

// For eco, balanced and max the remaining fields of s are ignored: eco sent with other values
// saves the plain eco preset. Custom takes the fields as given, and they are checked before
// anything is written.
quillmere::Result<PolicyView> Service::SetPolicySettings(const Context& ctx, const identity::Principal& p,
                                                         const playback::PolicySettings& s) {
  if (!p.IsAdmin()) return Fail(kErrAdminsOnly);
  if (!policy_) return Fail(kErrNoConversions);
  transcoding::Policy policy;
  if (s.mode == "custom") {
    policy = s.ToPolicy();
    if (!ValidPlacement(policy.placement)) return Fail(kErrBadPlacement);
    if (!MinutesInRange(s.release_ahead_minutes)) return Fail(kErrReleaseAhead);
  } else if (s.mode == "eco" || s.mode == "balanced" || s.mode == "max") {
    std::optional<transcoding::Bench> bench = TRY(store_->TranscodeBench(ctx));
    policy = transcoding::Preset(s.mode, policy_->Chains(), bench);
  } else {
    return Fail(kErrBadMode);
  }
  TRY(SavePolicy(ctx, p, policy));
  return PolicySettings(ctx, p);
}

// With a policy manager, saved means custom mode, whichever setting led to it; otherwise it means
// that a placement is stored.
quillmere::Result<PlacementView> Service::PlacementSettings(const Context& ctx, const identity::Principal& p) {
  if (!p.IsAdmin()) return Fail(kErrAdminsOnly);
  bool saved = false;
  if (policy_) {
    saved = policy_->Policy().mode == "custom";
  } else {
    saved = TRY(store_->TranscodePlacement(ctx)).has_value();
  }
  return PlacementViewOf(saved);
}

quillmere::Result<PlacementView> Service::SetPlacementSettings(const Context& ctx, const identity::Principal& p,
                                                               const transcoding::Placement& placement) {
  if (!p.IsAdmin()) return Fail(kErrAdminsOnly);
  if (!ValidPlacement(placement)) return Fail(kErrBadPlacement);
  transcoding::Placement given = placement;
  // Hybrid decoding has its own setting, so a flag sent along with the placement is dropped.
  given.hybrid = false;
  if (policy_) {
    TRY(ChangePolicy(ctx, p, [&](transcoding::Policy& pol) { pol.placement = given; }));
  } else {
    // Stored first, then handed to a runner that can take it; with another runner the placement
    // just stays in the store.
    TRY(store_->SetTranscodePlacement(ctx, given, p.account_id, Clock()));
    if (auto* taker = dynamic_cast<PlacementTaker*>(runner_.get())) taker->SetPlacement(given);
  }
  return PlacementViewOf(true);
}

quillmere::Result<playback::TranscodeSettings> Service::TranscodeSettings(const Context& ctx,
                                                                          const identity::Principal& p) {
  if (!p.IsAdmin()) return Fail(kErrAdminsOnly);
  std::optional<bool> hybrid = TRY(store_->TranscodeHybrid(ctx));
  std::string when = TRY(store_->WhenTooSlow(ctx));
  playback::TranscodeSettings t;
  // These are the values for a server without a policy manager; the policy branch below replaces
  // the hybrid value.
  t.hybrid_decode = hybrid.value_or(false);
  // The store gives an empty text when nothing was saved, which is shown as best_quality.
  t.when_too_slow = when.empty() ? "best_quality" : when;
  if (policy_) {
    const transcoding::Policy current = policy_->Policy();
    t.hybrid_decode = current.hybrid;
    t.release_ahead_minutes = WholeMinutes(current.release_ahead);
    t.hybrid_available = hybrid_ && hybrid_->HybridState().second;
  } else if (hybrid_) {
    t.hybrid_available = hybrid_->HybridState().second;
    t.release_ahead_minutes = WholeMinutes(hybrid_->ReleaseAhead());
  } else {
    // Without a manager to ask, the stored lead is shown, or 10 minutes if there is none.
    t.release_ahead_minutes = TRY(store_->ReleaseAhead(ctx)).value_or(10);
  }
  return t;
}

quillmere::Result<playback::TranscodeSettings> Service::SetTranscodeSettings(const Context& ctx,
                                                                             const identity::Principal& p,
                                                                             const TranscodeChange& change) {
  if (!p.IsAdmin()) return Fail(kErrAdminsOnly);
  // The checks come before the first write, so a wrong lead also stops a valid hybrid value sent
  // with it.
  if (change.when_too_slow && *change.when_too_slow != "best_quality" && *change.when_too_slow != "never_pause") {
    return Fail(kErrWhenTooSlow);
  }
  if (change.release_ahead_minutes && !MinutesInRange(*change.release_ahead_minutes)) return Fail(kErrReleaseAhead);
  std::optional<bool> hybrid = change.hybrid_decode;
  std::optional<int> ahead = change.release_ahead_minutes;
  const std::string by = id::Encode("acc", p.account_id);
  // Hybrid and lead go into one policy change, hence one write. Both are then reset so that the
  // branches below do not write the separate keys too; when_too_slow is not part of the policy and
  // keeps its own key.
  if (policy_ && (hybrid || ahead)) {
    TRY(ChangePolicy(ctx, p, [&](transcoding::Policy& pol) {
      if (hybrid) pol.hybrid = *hybrid;
      if (ahead) pol.release_ahead = minutes(*ahead);
    }));
    hybrid.reset();
    ahead.reset();
  }
  if (hybrid) {
    TRY(store_->SetTranscodeHybrid(ctx, *hybrid, p.account_id, Clock()));
    if (hybrid_) hybrid_->SetHybrid(*hybrid);
    log_.Info(ctx, "transcoding settings changed", logging::String("by", by), logging::Bool("hybrid_decode", *hybrid));
  }
  if (change.when_too_slow) {
    TRY(store_->SetWhenTooSlow(ctx, *change.when_too_slow, p.account_id, Clock()));
    log_.Info(ctx, "transcoding settings changed", logging::String("by", by),
              logging::String("when_too_slow", *change.when_too_slow));
  }
  if (ahead) {
    TRY(store_->SetReleaseAhead(ctx, *ahead, p.account_id, Clock()));
    if (hybrid_) hybrid_->SetReleaseAhead(minutes(*ahead));
    log_.Info(ctx, "transcoding settings changed", logging::String("by", by),
              logging::Int("release_ahead_minutes", *ahead));
  }
  return TranscodeSettings(ctx, p);
}

// With a policy manager the placement arrives inside the policy, so loading the old key here would
// put it over the policy's. With nothing saved, the runner keeps the placement it has.
Status Service::LoadPlacement(const Context& ctx) {
  if (policy_) return Ok();
  auto* taker = dynamic_cast<PlacementTaker*>(runner_.get());
  if (!taker) return Ok();
  std::optional<transcoding::Placement> saved = TRY(store_->TranscodePlacement(ctx));
  if (saved) taker->SetPlacement(*saved);
  return Ok();
}

}  // namespace quillmere::playback
