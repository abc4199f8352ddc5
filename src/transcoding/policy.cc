/*
 * Converts policies and benchmarks to and from JSON, builds the preset policies, and works out how
 * many viewers a policy can serve and what it draws. UsedChains narrows the chain rows to the
 * cards a policy allows; EstimateOf then sums figures over them, measured where the bench has an
 * entry and derived elsewhere. The Manager methods link this to live state: mode_, place_ and
 * bench_ are read under mu_, while the hybrid, release and lead settings are loaded and stored
 * without it.
 */
#include "transcoding/policy.h"

#include <algorithm>
#include <cmath>
#include <set>

#include "base/format.h"
#include "transcoding/jsonfield.h"

namespace quillmere::transcoding {

using detail::Field;

// The placement's keys sit flat beside the policy's own, which is why PolicyFromJSON hands the
// whole object to PlacementFromJSON.
nlohmann::ordered_json ToJSON(const Policy& p) {
  nlohmann::ordered_json j;
  j["mode"] = p.mode;
  nlohmann::ordered_json placement = ToJSON(p.placement);
  for (auto it = placement.begin(); it != placement.end(); ++it) j[it.key()] = *it;
  j["hybrid"] = p.hybrid;
  j["release"] = p.release;
  j["release_ahead"] = p.release_ahead.count();
  return j;
}

Result<Policy> PolicyFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(quillmere::Error::New("transcoding: a policy is an object"));
  Policy p;
  TRY(Field(j, "policy", "mode", p.mode));
  p.placement = TRY(PlacementFromJSON(j));
  TRY(Field(j, "policy", "hybrid", p.hybrid));
  TRY(Field(j, "policy", "release", p.release));
  // The lead travels as a plain count with no range check here; Manager::SetReleaseAhead clamps it
  // when the policy is applied.
  int64_t ns = 0;
  TRY(Field(j, "policy", "release_ahead", ns));
  p.release_ahead = Duration(ns);
  return p;
}

nlohmann::ordered_json ToJSON(const ChainBench& b) {
  nlohmann::ordered_json j;
  j["viewers_4k"] = b.viewers_4k;
  j["viewers_1080"] = b.viewers_1080;
  if (b.hybrid_4k != 0) j["hybrid_4k"] = b.hybrid_4k;
  j["watts_idle"] = b.watts_idle;
  j["watts_busy"] = b.watts_busy;
  j["watts_measured"] = b.watts_measured;
  j["cpu_share"] = b.cpu_share;
  if (!b.limits.empty()) j["limits"] = b.limits;
  return j;
}

namespace {

Result<ChainBench> ChainBenchFromJSON(const nlohmann::json& j, const std::string& name) {
  if (!j.is_object()) return Fail(Errorf("transcoding: bench: chain %q is not an object", name));
  ChainBench b;
  TRY(Field(j, "bench", "viewers_4k", b.viewers_4k));
  TRY(Field(j, "bench", "viewers_1080", b.viewers_1080));
  TRY(Field(j, "bench", "hybrid_4k", b.hybrid_4k));
  TRY(Field(j, "bench", "watts_idle", b.watts_idle));
  TRY(Field(j, "bench", "watts_busy", b.watts_busy));
  TRY(Field(j, "bench", "watts_measured", b.watts_measured));
  TRY(Field(j, "bench", "cpu_share", b.cpu_share));
  TRY(Field(j, "bench", "limits", b.limits));
  return b;
}

}  // namespace

nlohmann::ordered_json ToJSON(const Bench& b) {
  nlohmann::ordered_json j;
  j["fingerprint"] = b.fingerprint;
  j["at"] = FormatRFC3339(b.at);
  // An empty map is written as null, and BenchFromJSON takes null, a missing key and an empty
  // object alike as no chains.
  if (b.chains.empty()) {
    j["chains"] = nullptr;
  } else {
    nlohmann::ordered_json chains = nlohmann::ordered_json::object();
    for (const auto& [name, c] : b.chains) chains[name] = ToJSON(c);
    j["chains"] = std::move(chains);
  }
  return j;
}

Result<Bench> BenchFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return Fail(quillmere::Error::New("transcoding: a bench is an object"));
  Bench b;
  TRY(Field(j, "bench", "fingerprint", b.fingerprint));
  std::string at;
  TRY(Field(j, "bench", "at", at));
  if (!at.empty()) b.at = TRY_WRAP(ParseRFC3339(at), "transcoding: bench: \"at\": %w");
  auto chains = j.find("chains");
  if (chains != j.end() && !chains->is_null()) {
    if (!chains->is_object()) return Fail(quillmere::Error::New("transcoding: bench: \"chains\" has the wrong type"));
    for (auto it = chains->begin(); it != chains->end(); ++it)
      b.chains.emplace(it.key(), TRY(ChainBenchFromJSON(it.value(), it.key())));
  }
  return b;
}

nlohmann::ordered_json ToJSON(const Estimate& e) {
  nlohmann::ordered_json j;
  j["viewers_4k"] = e.viewers_4k;
  j["viewers_1080"] = e.viewers_1080;
  j["watts_idle"] = e.watts_idle;
  j["watts_busy"] = e.watts_busy;
  j["cpu_share"] = e.cpu_share;
  if (!e.limits.empty()) j["limits"] = e.limits;
  j["measured"] = e.measured;
  return j;
}

namespace {

const std::string& NameOf(const ChainState& row) { return row.chain.hardware.name; }

// A card: a named row that is not the processor.
bool IsCard(const ChainState& row) {
  return !NameOf(row).empty() && NameOf(row) != "processor" && row.chain.kind != "processor";
}

// The pointer leads into the bench passed in, so it holds only while that bench lives unchanged.
// Null means no bench or no entry.
const ChainBench* BenchOf(const std::optional<Bench>& bench, const std::string& name) {
  if (!bench) return nullptr;
  auto it = bench->chains.find(name);
  return it == bench->chains.end() ? nullptr : &it->second;
}

bool Has(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// Whole viewers of a room at one load (a tiny margin keeps 2.0 / 0.4 at 5).
int ViewersOf(double room, double load) { return static_cast<int>(std::floor(room / load + 1e-9)); }

}  // namespace

Policy DefaultPolicy() {
  return Policy{.mode = "balanced", .placement = DefaultPlacement(), .hybrid = false, .release = true,
                .release_ahead = minutes(10)};
}

// Measured watts count only when the entry is marked watts_measured; an entry with viewer figures
// alone still gets the fixed pair of its kind. The integrated flag is tested before the nvidia
// kind, so it wins over it.
std::pair<double, double> ChainWatts(const ChainState& row, const std::optional<Bench>& bench) {
  const ChainBench* b = BenchOf(bench, NameOf(row));
  if (b && b->watts_measured) return {b->watts_idle, b->watts_busy};
  if (row.chain.kind == "processor") return {0, 45};
  if (row.chain.integrated) return {1, 15};
  if (row.chain.kind == "nvidia") return {10, 75};
  return {8, 60};
}

// Only busy watts are compared. An integrated card at 15 W counts as 14.5 and so beats another
// card measured at 15, even one listed before it. The strict comparison keeps the earlier row when
// two are equal. The result is empty when no row is a card.
std::optional<std::string> Thriftiest(const std::vector<ChainState>& chains, const std::optional<Bench>& bench) {
  std::optional<std::string> best;
  double lowest = 0;
  for (const ChainState& row : chains) {
    if (!IsCard(row)) continue;
    double busy = ChainWatts(row, bench).second - (row.chain.integrated ? 0.5 : 0);
    if (!best || busy < lowest) {
      best = NameOf(row);
      lowest = busy;
    }
  }
  return best;
}

Policy Preset(std::string_view mode, const std::vector<ChainState>& chains, const std::optional<Bench>& bench) {
  Policy p = DefaultPolicy();
  if (mode == "eco") {
    p.mode = "eco";
    p.placement = Placement{.reserve = true};
    p.release_ahead = minutes(2);
    if (std::optional<std::string> card = Thriftiest(chains, bench)) {
      // With all_cards set, the disabled list is what narrows the choice to one card: of cards A,
      // B and C with B the thriftiest, A and C are disabled and order holds B.
      p.placement.all_cards = true;
      for (const ChainState& row : chains) {
        if (IsCard(row) && NameOf(row) != *card) p.placement.disabled.push_back(NameOf(row));
      }
      p.placement.order = {*card};
    }
  } else if (mode == "max") {
    p.mode = "max";
    p.placement = Placement{.all_cards = true, .reserve = true, .processor = true};
    p.hybrid = true;
  }
  return p;
}

// Filters, sorts, then cuts. The cut must come last so that the preferred card is the one that
// stays: with cards A, B and C, B disabled, order {C} and all_cards off, the steps give A C, then
// C A, then C.
std::vector<ChainState> UsedChains(const std::vector<ChainState>& chains, const Policy& p) {
  std::vector<ChainState> used;
  for (const ChainState& row : chains) {
    if (IsCard(row) && !Has(p.placement.disabled, NameOf(row))) used.push_back(row);
  }
  if (!p.placement.order.empty()) {
    auto rank = [&](const ChainState& row) {
      auto it = std::find(p.placement.order.begin(), p.placement.order.end(), NameOf(row));
      return it - p.placement.order.begin();  // names not listed: after every listed one
    };
    // Unlisted cards share one rank, the length of the order list, so the sort must be stable to
    // keep them in row order.
    std::stable_sort(used.begin(), used.end(),
                     [&](const ChainState& a, const ChainState& b) { return rank(a) < rank(b); });
  }
  if (!p.placement.all_cards && used.size() > 1) used.resize(1);
  return used;
}

Estimate EstimateOf(const std::vector<ChainState>& chains, const std::optional<Bench>& bench, int n,
                    const Policy& p) {
  const std::vector<ChainState> used = UsedChains(chains, p);
  Estimate e;
  e.measured = bench.has_value() && !used.empty();
  std::set<std::string> limits;
  size_t cards = 0;
  // Disabled cards count too, so the comparison with used.size() at the end tells whether the
  // policy leaves a card out.
  for (const ChainState& row : chains) cards += IsCard(row) ? 1 : 0;
  const double load4k = Load(3840, 2160, 24);
  const double load1080 = Load(1920, 1080, 24);
  for (const ChainState& row : used) {
    auto [idle, busy] = ChainWatts(row, bench);
    e.watts_idle += idle;
    e.watts_busy += busy;
    ChainBench fig;
    if (const ChainBench* b = BenchOf(bench, NameOf(row))) {
      fig = *b;
    } else {
      e.measured = false;
      const Hardware& hw = row.chain.hardware;
      const int cap = std::max(row.max_runs, hw.max_encodes);
      // A room without bound (a count set in the placement) holds as many as the chain may
      // run at once, at 4K as at 1080p.
      const bool unbounded = row.room >= 1e300 || !std::isfinite(row.room);
      const double room = row.room > 0 ? row.room : std::max(1, hw.max_encodes);
      // An unbounded room takes the cap without reaching ViewersOf, where the quotient would not
      // fit an int.
      fig.viewers_4k = unbounded ? cap : ViewersOf(room, load4k);
      fig.viewers_1080 = unbounded ? cap : std::min(ViewersOf(room, load1080), cap);
      fig.limits = row.chain.kind == "nvidia" ? std::vector<std::string>{"decoder", "nvenc_sessions"}
                                              : std::vector<std::string>{"decoder"};
      if (p.hybrid && hw.hybrid_decode) {
        // One extra 4K conversion per 8 logical processors, at least one, each costing 4 of them:
        // n = 16 gives w = 2 and a share of 0.5; n = 2 gives w = 1 and a share of 2, which the
        // final min lowers to 1.
        const int w = std::max(1, n / 8);
        fig.hybrid_4k = w;
        fig.cpu_share = 4.0 * w / std::max(1, n);
      }
    }
    int v4k = fig.viewers_4k;
    int v1080 = fig.viewers_1080;
    if (p.hybrid) {
      e.cpu_share += fig.cpu_share;
      v4k += fig.hybrid_4k;
    }
    // Half again per card, rounded down card by card after the hybrid extras are in: two cards of
    // 5 viewers give 7 each, 14 in all, where rounding the sum would give 15.
    if (p.release) {
      v4k = static_cast<int>(std::floor(v4k * 1.5));
      v1080 = static_cast<int>(std::floor(v1080 * 1.5));
    }
    e.viewers_4k += v4k;
    e.viewers_1080 += v1080;
    limits.insert(fig.limits.begin(), fig.limits.end());
  }
  // The processor joins when the policy allows it, or as the fallback when no card is used. Beside
  // cards it adds nothing without a bench entry, and the hybrid and release steps above do not
  // touch its figures.
  if (p.placement.processor || used.empty()) {
    if (const ChainBench* b = BenchOf(bench, "processor")) {
      e.viewers_4k += b->viewers_4k;
      e.viewers_1080 += b->viewers_1080;
      e.cpu_share += b->cpu_share;
      e.watts_busy += b->watts_busy;
    } else if (used.empty()) {
      e.measured = false;
      e.viewers_1080 += std::max(1, n / 4);
      e.cpu_share = 1;
      e.watts_busy += 45;
    }
    if (used.empty()) limits.insert("cpu");
  }
  if (used.size() < cards) limits.insert("chains");
  e.cpu_share = std::min(e.cpu_share, 1.0);
  e.limits.assign(limits.begin(), limits.end());
  return e;
}

// --- The manager's policy ---

Policy Manager::Policy() {
  transcoding::Policy p;
  {
    std::lock_guard lock(mu_);
    p.mode = mode_;
    p.placement = place_;
  }
  // The policy carries its own hybrid flag, so the placement's copy is cleared here and in
  // SetPolicy; otherwise two equal policies could compare as different.
  p.placement.hybrid = false;
  p.hybrid = hybrid_.load();
  p.release = release_.load();
  p.release_ahead = ReleaseAhead();
  return p;
}

void Manager::SetPolicy(const transcoding::Policy& p) {
  {
    // The lock covers only mode_ and is released before SetPlacement, which is called last, once
    // the other settings are stored.
    std::lock_guard lock(mu_);
    mode_ = p.mode;
  }
  release_.store(p.release);
  SetReleaseAhead(p.release_ahead);
  hybrid_.store(p.hybrid);
  transcoding::Placement place = p.placement;
  place.hybrid = false;
  SetPlacement(place);
}

void Manager::SetBench(const std::optional<Bench>& b) {
  // The copy is made before locking, so mu_ is not held while the map is duplicated. An empty
  // optional clears the bench.
  std::shared_ptr<const Bench> held = b ? std::make_shared<const Bench>(*b) : nullptr;
  std::lock_guard lock(mu_);
  bench_ = std::move(held);
}

Estimate Manager::Estimate(const transcoding::Policy& p) {
  std::optional<Bench> bench;
  {
    std::lock_guard lock(mu_);
    if (bench_) bench = *bench_;
  }
  return EstimateOf(Chains(), bench, LogicalProcessors(), p);
}

Duration Manager::ReleaseAhead() const { return Duration(ahead_ns_.load()); }

void Manager::SetReleaseAhead(Duration d) {
  // A lead out of range moves to the nearer end without an error: 45 minutes becomes 30, and zero
  // becomes 2.
  d = std::clamp<Duration>(d, minutes(2), minutes(30));
  ahead_ns_.store(d.count());
}

}  // namespace quillmere::transcoding
