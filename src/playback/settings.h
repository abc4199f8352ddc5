// The conversion settings of the administrator as the playback service keeps and applies
// them: the power mode (a policy: eco, balanced, max, or custom settings), the placement of
// conversions on the chains, hybrid decoding, what to do when the server is too slow and how
// far ahead a conversion may run; the views the administration screens read. The conversion
// manager is reached through the capabilities below (ManagerRunner offers them all).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "transcoding/manager.h"
#include "transcoding/policy.h"

namespace quillmere::playback {

extern const quillmere::Error kErrNoConversions;  // unavailable 503 "no conversions on this server"
extern const quillmere::Error kErrBadPlacement;   // bad_request 400 "placement: at most 16 chains named, ..."
extern const quillmere::Error kErrBadMode;        // validation_failed 422 "mode must be eco, balanced, max or custom"
extern const quillmere::Error kErrReleaseAhead;   // validation_failed 422 "release_ahead_minutes must be between 2 and 30"
extern const quillmere::Error kErrWhenTooSlow;    // validation_failed 422 "when_too_slow must be best_quality or never_pause"

// The conversion manager's hybrid switch and release lead.
class HybridSwitch {
 public:
  virtual ~HybridSwitch() = default;
  // (switched on, available: detected hardware that can decode for hybrid conversions).
  virtual std::pair<bool, bool> HybridState() = 0;
  virtual void SetHybrid(bool on) = 0;
  virtual Duration ReleaseAhead() = 0;
  virtual void SetReleaseAhead(Duration d) = 0;
};

// The conversion manager's power policy.
class PolicyRunner {
 public:
  virtual ~PolicyRunner() = default;
  virtual transcoding::Policy Policy() = 0;
  virtual void SetPolicy(const transcoding::Policy& p) = 0;
  virtual void SetBench(const std::optional<transcoding::Bench>& b) = 0;
  // Waits until the hardware has been detected.
  virtual std::vector<transcoding::ChainState> Chains() = 0;
  // Waits until the hardware has been detected or ctx ends; whether it was detected.
  virtual bool WaitDetected(const Context&) { return true; }
  virtual transcoding::Estimate Estimate(const transcoding::Policy& p) = 0;
};

// A runner that takes the administrator's placement (found with dynamic_cast).
class PlacementTaker {
 public:
  virtual ~PlacementTaker() = default;
  virtual void SetPlacement(const transcoding::Placement& p) = 0;
};

// The administrator's form of a policy.
struct PolicySettings {
  std::string mode;  // "eco", "balanced", "max" or "custom"
  bool all_cards = false;
  std::vector<std::string> disabled;
  std::vector<std::string> order;
  std::map<std::string, int> max_encodes;
  bool reserve = false;
  bool processor = false;
  bool hybrid = false;
  bool release = false;
  int release_ahead_minutes = 0;
  // The policy (the placement's own hybrid flag off, minutes as a duration).
  transcoding::Policy ToPolicy() const;
};
// The settings form of a policy (whole minutes).
PolicySettings SettingsOf(const transcoding::Policy& p);
// Every key; lists and the map never missing.
nlohmann::ordered_json ToJSON(const PolicySettings& s);
// Whether two policies have the same settings, their mode aside.
bool SamePolicy(const transcoding::Policy& a, const transcoding::Policy& b);
// At most 16 names in disabled, in order and in max_encodes; each name of 1 to 128
// characters (a byte that is not UTF-8 counts as one); every count from 1 to 64.
bool ValidPlacement(const transcoding::Placement& p);

// One chain as the administration shows it.
nlohmann::ordered_json ChainView(const transcoding::ChainState& row);

struct ModeView {
  std::string mode;
  PolicySettings settings;
  transcoding::Estimate estimate;
};

struct PlacementView {
  bool saved = false;  // the administrator's own placement is in force
  transcoding::Placement settings;
  std::vector<std::string> default_order;
  std::vector<transcoding::ChainState> chains;
};
// {"saved", "settings", "default_order", "chains"}.
nlohmann::ordered_json ToJSON(const PlacementView& v);

struct PolicyView {
  PolicySettings settings;
  transcoding::Estimate estimate;
  std::vector<ModeView> modes;  // eco, balanced, max
  std::vector<transcoding::ChainState> chains;
  std::vector<std::string> default_order;
  bool hybrid_available = false;
  std::optional<Time> bench_at;
};
// {"settings", "estimate", "modes", "chains", "default_order", "hybrid_available", "bench_at"}.
nlohmann::ordered_json ToJSON(const PolicyView& v);

struct TranscodeSettings {
  bool hybrid_decode = false;
  bool hybrid_available = false;
  std::string when_too_slow;
  int release_ahead_minutes = 0;
};
nlohmann::ordered_json ToJSON(const TranscodeSettings& t);

// A change of the transcoding settings; an absent field is left as it is.
struct TranscodeChange {
  std::optional<bool> hybrid_decode;
  std::optional<std::string> when_too_slow;
  std::optional<int> release_ahead_minutes;
};

}  // namespace quillmere::playback
