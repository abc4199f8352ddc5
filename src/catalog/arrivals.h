// A film or an episode still downloading into a library's staging folder ".quillmere/":
// what the download knows of it (the name to identify it by, the TMDB id its owner gave,
// how much has arrived), shown in the catalogue with an estimate of when it can be watched.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "base/time.h"
#include "platform/id/id.h"

namespace quillmere::catalog {

// What the apps receive under "arrival".
struct ArrivalView {
  int64_t percent = 0;         // whole percent arrived
  int64_t rate_bps = 0;        // current rate, bytes per second
  int64_t watchable_in_s = 0;  // 0: now; -1: cannot be estimated
  bool paused = false;
};
// {"percent", "rate_bps", "watchable_in_s", "paused"}
nlohmann::ordered_json ToJSON(const ArrivalView& v);

// One arrival with its file.
struct Arrival {
  id::ID file_id;
  id::ID download_id;
  id::ID source_id;      // the source holding the file
  std::string rel_path;  // the file's path in the source
  std::string name;      // what the title is identified by
  int64_t tmdb = 0;      // 0: none
  int64_t total = 0;     // bytes
  int64_t done = 0;      // bytes
  int64_t rate_bps = 0;
  bool paused = false;
  Time updated_at{};

  // The share that has arrived, 0 to 1; 0 when the total is not above 0.
  double Fraction() const;
  // The view for a title of that duration (0 when unknown). The title can be started once
  // the missing bytes would arrive, at the current rate, within 80 % of its duration less
  // two minutes; a paused download, a rate of 0 or an unknown duration cannot be estimated.
  ArrivalView View(int64_t duration_ms) const;
};

}  // namespace quillmere::catalog
