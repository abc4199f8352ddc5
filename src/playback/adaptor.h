// Automatic quality: from the progress reports of sessions started with quality "auto", the
// adaptor advises the player to start again at a lower or higher bitrate. One state per
// account, device and item, shared by successive sessions, in memory only.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "platform/id/id.h"
#include "playback/plan.h"

namespace quillmere::playback {

// A change the player should make: start again under max_bitrate_bps (0: no limit).
struct Advice {
  int64_t max_bitrate_bps = 0;
  std::string direction;  // "down" or "up"
  std::string reason;     // "throughput_low", "stalls", "throughput_high"
  int64_t throughput_bps = 0;
  bool operator==(const Advice&) const = default;
};
// {"max_bitrate_bps", "direction", "reason", "throughput_bps" (left out when 0)}.
nlohmann::ordered_json ToJSON(const Advice& a);

class Adaptor {
 public:
  struct Key {
    id::ID account, device, item;
    auto operator<=>(const Key&) const = default;
  };
  // What one report says.
  struct Report {
    int64_t playing_bps = 0;  // the bitrate being played
    int64_t source_bps = 0;   // the source's; 0: unknown
    int64_t limit_bps = 0;    // the player's own limit; 0: none
    bool active = false;      // not paused
    bool buffering = false;
    int64_t throughput_bps = 0;  // 0: not measured
    int64_t buffer_ms = -1;      // -1: unknown
  };

  // A session starts for the key: the advice it follows, if one was given.
  std::optional<AdaptNote> Started(Time now, const Key& k);
  std::optional<Advice> Observe(Time now, const Key& k, const Report& r);

 private:
  struct State {
    Time last_change{}, last_up{};
    int up_fails = 0;
    std::vector<Time> stalls;
    Time good_since{};
    Time seen{};
    std::optional<AdaptNote> pending;
  };
  State& Get(Time now, const Key& k);

  std::mutex mu_;
  std::map<Key, State> state_;
};

}  // namespace quillmere::playback
