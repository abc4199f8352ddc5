/*
 * Turns a download's byte counts and rate into a percentage, a waiting time and their JSON form.
 */
#include "catalog/arrivals.h"

#include <algorithm>

namespace quillmere::catalog {

nlohmann::ordered_json ToJSON(const ArrivalView& v) {
  return {{"percent", v.percent}, {"rate_bps", v.rate_bps}, {"watchable_in_s", v.watchable_in_s}, {"paused", v.paused}};
}

double Arrival::Fraction() const {
  if (total <= 0) return 0;
  return std::clamp(static_cast<double>(done) / static_cast<double>(total), 0.0, 1.0);
}

ArrivalView Arrival::View(int64_t duration_ms) const {
  ArrivalView v;
  // In whole numbers: 100 * done / total in floating point gives 28 for 29 of 100.
  if (total > 0) v.percent = std::clamp<int64_t>(done, 0, total) * 100 / total;
  v.rate_bps = rate_bps;
  if (paused || rate_bps <= 0 || duration_ms <= 0) {
    v.watchable_in_s = -1;
    v.paused = paused;
    return v;
  }
  double remaining = static_cast<double>(std::max<int64_t>(total - done, 0)) / static_cast<double>(rate_bps);
  // For a title of one hour this is 3600 * 0.8 - 120 = 2760 seconds; with 3000 seconds left to
  // download, the wait is 240.
  double playable = static_cast<double>(duration_ms) / 1000.0 * 0.8 - 120.0;
  if (playable >= remaining) {
    v.watchable_in_s = 0;
  } else {
    // Below 150 seconds of duration playable is negative; without the floor of 0 it would lengthen
    // the wait.
    v.watchable_in_s = static_cast<int64_t>(remaining - std::max(playable, 0.0));
  }
  return v;
}

}  // namespace quillmere::catalog
