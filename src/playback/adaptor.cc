/*
 * Turns progress reports into advice to lower or raise the bitrate, at most one piece at a time.
 * Observe leaves its advice in the state as pending and stays silent until Started collects it for
 * the next session. Both reach the state through Get while holding mu_. Failed rises are
 * remembered across sessions and lengthen the wait before the next one.
 */
#include "playback/adaptor.h"

#include <algorithm>
#include <array>

namespace quillmere::playback {

namespace {

// The descending order matters: a forward scan finds the highest rung that fits, a reverse scan
// the lowest one above.
constexpr std::array<int64_t, 6> kLadder = {20000000, 12000000, 8000000, 4000000, 2000000, 1200000};
constexpr Duration kQuiet = seconds(20);
constexpr Duration kStallWindow = seconds(45);
constexpr Duration kFailedUp = seconds(120);
constexpr Duration kGoodFor = seconds(30);
constexpr Duration kForgotten = minutes(30);
constexpr size_t kMaxStates = 4095;

bool IsZero(Time t) { return t == Time{}; }

}  // namespace

nlohmann::ordered_json ToJSON(const Advice& a) {
  nlohmann::ordered_json j;
  j["max_bitrate_bps"] = a.max_bitrate_bps;
  j["direction"] = a.direction;
  j["reason"] = a.reason;
  if (a.throughput_bps != 0) j["throughput_bps"] = a.throughput_bps;
  return j;
}

Adaptor::State& Adaptor::Get(Time now, const Key& k) {
  // Pruning comes before the lookup, because clearing the map afterwards would invalidate the
  // returned reference.
  if (state_.size() > kMaxStates) {
    std::erase_if(state_, [&](const auto& e) { return now - e.second.seen > kForgotten; });
    if (state_.size() > kMaxStates) state_.clear();
  }
  State& s = state_[k];
  if (!IsZero(s.seen) && now - s.seen > kForgotten) s = State{};
  s.seen = now;
  return s;
}

std::optional<AdaptNote> Adaptor::Started(Time now, const Key& k) {
  std::lock_guard lk(mu_);
  State& s = Get(now, k);
  s.last_change = now;
  s.stalls.clear();
  s.good_since = Time{};
  std::optional<AdaptNote> note = std::move(s.pending);
  // A moved-from optional still holds a value, so without the reset Observe would stay silent.
  s.pending.reset();
  return note;
}

std::optional<Advice> Adaptor::Observe(Time now, const Key& k, const Report& r) {
  if (r.playing_bps <= 0 || !r.active) return std::nullopt;
  std::lock_guard lk(mu_);
  State& s = Get(now, k);
  if (s.pending || (!IsZero(s.last_change) && now - s.last_change < kQuiet)) return std::nullopt;
  if (r.buffering) {
    s.stalls.push_back(now);
    s.good_since = Time{};
  }
  std::erase_if(s.stalls, [&](Time t) { return now - t > kStallWindow; });
  const size_t stalls = s.stalls.size();
  const double playing = static_cast<double>(r.playing_bps);
  const bool low = r.throughput_bps > 0 && 1.1 * playing > static_cast<double>(r.throughput_bps) &&
                   r.buffer_ms >= 0 && r.buffer_ms < 10000;

  if (low || stalls >= 2) {
    std::optional<int64_t> rung;
    for (int64_t b : kLadder) {
      // Playing 8000000 with 6000000 measured allows up to 4200000, which picks 4000000.
      if (b < r.playing_bps && (r.throughput_bps <= 0 || static_cast<double>(b) <= 0.7 * r.throughput_bps)) {
        rung = b;
        break;
      }
    }
    if (!rung && r.throughput_bps > 0 && kLadder.back() < r.playing_bps) rung = kLadder.back();
    if (!rung) return std::nullopt;
    // Going down within 120 seconds of a rise counts that rise as failed.
    if (!IsZero(s.last_up) && now - s.last_up < kFailedUp) ++s.up_fails;
    s.last_change = now;
    s.stalls.clear();
    s.good_since = Time{};
    std::string reason = low ? "throughput_low" : "stalls";
    s.pending = AdaptNote{.direction = "down", .reason = reason, .from_bps = r.playing_bps, .to_bps = *rung};
    return Advice{*rung, "down", reason, r.throughput_bps};
  }

  bool may_rise = r.limit_bps > 0 &&
                  (r.source_bps <= 0 || playing < 0.9 * static_cast<double>(r.source_bps)) &&
                  r.throughput_bps > 0 && r.buffer_ms >= 20000 && stalls == 0;
  if (may_rise) {
    double reference = static_cast<double>(std::max(r.playing_bps, r.limit_bps));
    std::optional<int64_t> rung;
    for (auto it = kLadder.rbegin(); it != kLadder.rend(); ++it) {
      if (static_cast<double>(*it) > 1.1 * reference) {
        rung = *it;
        break;
      }
    }
    std::optional<int64_t> target, limit;  // the bitrate tested, and the limit advised
    // With a source of 10000000 and a limit of 8000000, the next rung is 12000000. The source
    // itself is then tested, and limit 0 lifts the cap.
    if ((rung && r.source_bps > 0 && *rung >= r.source_bps) || (!rung && r.source_bps > 0)) {
      target = r.source_bps;
      limit = 0;
    } else if (rung) {
      target = limit = *rung;
    }
    // A target of 8000000 needs at least 14400000 measured.
    if (!target || static_cast<double>(r.throughput_bps) < 1.8 * static_cast<double>(*target)) {
      s.good_since = Time{};
      return std::nullopt;
    }
    if (IsZero(s.good_since)) s.good_since = now;
    // No failures wait 60 seconds, three wait 480, four or more 960. Capping the shift at 8
    // prevents overflow.
    Duration backoff = std::min<Duration>(seconds(60) * (int64_t{1} << std::min(s.up_fails, 8)), seconds(960));
    if (now - s.good_since < kGoodFor || now - s.last_change < backoff) return std::nullopt;
    s.last_change = s.last_up = now;
    s.good_since = Time{};
    s.pending = AdaptNote{.direction = "up", .reason = "throughput_high", .from_bps = r.playing_bps, .to_bps = *limit};
    return Advice{*limit, "up", "throughput_high", r.throughput_bps};
  }
  s.good_since = Time{};
  return std::nullopt;
}

}  // namespace quillmere::playback
