// The conversion policy the administrator chooses (a power mode or a placement set by hand)
// and the stored measurements of the encode chains, as the playback settings keep them
// (settings "transcoding.policy" and "transcoding.bench"); the presets "balanced", "eco" and
// "max", and the estimate of what a policy serves (viewers at 4K and 1080p, watts, share of
// the processor). The manager applies a policy with SetPolicy and estimates one with
// Estimate; the functions below are pure, over the chain rows of Manager::Chains.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/time.h"
#include "transcoding/manager.h"

namespace quillmere::transcoding {

struct Policy {
  std::string mode;        // "balanced", "eco", "max", or "custom"
  Placement placement;     // its hybrid flag is never written
  bool hybrid = false;     // decoding on the processor for a card
  bool release = false;    // release ahead is on
  Duration release_ahead{};  // the lead beyond which a conversion may give up its place
  bool operator==(const Policy&) const = default;
};
// {"mode", the six keys of the placement, "hybrid", "release", "release_ahead" (integer
// nanoseconds)}.
nlohmann::ordered_json ToJSON(const Policy& p);
Result<Policy> PolicyFromJSON(const nlohmann::json& j);

// The measured figures of one chain.
struct ChainBench {
  int viewers_4k = 0;
  int viewers_1080 = 0;
  int hybrid_4k = 0;  // more 4K conversions when the processor decodes for the card
  double watts_idle = 0;
  double watts_busy = 0;
  bool watts_measured = false;
  double cpu_share = 0;             // 0 to 1
  std::vector<std::string> limits;  // what bounds the figures
  bool operator==(const ChainBench&) const = default;
};
nlohmann::ordered_json ToJSON(const ChainBench& b);

// The measurements of every chain ("processor" holds the processor's figures).
struct Bench {
  std::string fingerprint;
  Time at{};
  std::map<std::string, ChainBench> chains;
  bool operator==(const Bench&) const = default;
};
// {"fingerprint", "at" (RFC 3339), "chains" (by name, sorted; null when there is none)}.
nlohmann::ordered_json ToJSON(const Bench& b);
Result<Bench> BenchFromJSON(const nlohmann::json& j);

// What a policy serves at once, and what it draws.
struct Estimate {
  int viewers_4k = 0;
  int viewers_1080 = 0;
  double watts_idle = 0;
  double watts_busy = 0;
  double cpu_share = 0;             // at most 1
  std::vector<std::string> limits;  // what bounds it, sorted, without repeats
  bool measured = false;            // every figure of the used cards was measured
  bool operator==(const Estimate&) const = default;
};
// {"viewers_4k", "viewers_1080", "watts_idle", "watts_busy", "cpu_share", "limits" (left out
// when empty), "measured"}.
nlohmann::ordered_json ToJSON(const Estimate& e);

// Mode "balanced": the default placement, hybrid off, release on 10 minutes ahead.
Policy DefaultPolicy();
// The policy of a preset mode, compared exactly: "eco" and "max"; any other name gives the
// balanced policy.
Policy Preset(std::string_view mode, const std::vector<ChainState>& chains, const std::optional<Bench>& bench);
// The card that draws the least when busy (measured, else by kind; an integrated card counts
// half a watt less; the first wins a tie).
std::optional<std::string> Thriftiest(const std::vector<ChainState>& chains, const std::optional<Bench>& bench);
// The card rows a policy uses, in the order it uses them.
std::vector<ChainState> UsedChains(const std::vector<ChainState>& chains, const Policy& p);
// (idle, busy) watts of a chain row: measured, else by its kind.
std::pair<double, double> ChainWatts(const ChainState& row, const std::optional<Bench>& bench);
// What the chains serve under a policy, n the logical processors. The rows' room and run
// cap are those of the placement in force; of the policy only its disabled chains, order,
// all_cards, processor, hybrid and release count.
Estimate EstimateOf(const std::vector<ChainState>& chains, const std::optional<Bench>& bench, int n,
                    const Policy& p);

}  // namespace quillmere::transcoding
