// The conversion policy the administrator chooses (a power mode or a placement set by hand)
// and the stored measurements of the encode chains, as the playback settings keep them
// (settings "transcoding.policy" and "transcoding.bench"). The presets, applying a policy
// and the capacity estimate come with the power policy.
#pragma once

#include <cstdint>
#include <map>
#include <string>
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

}  // namespace quillmere::transcoding
