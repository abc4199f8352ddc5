// Twins: one work held in several libraries the caller sees. Lists show its best copy once
// and hide the others; a detail page lists the other copies. The copies come from a hook as
// rows keyed by what identifies the work, and are grouped here.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/result.h"
#include "platform/id/id.h"

namespace quillmere::catalog {

// One copy of a work under one key ("tmdb:603", "imdb:tt0133093", "idtitle:movie:heat:1995",
// "title:movie:heat:1995"); a work has one row per key.
struct Twin {
  id::ID item_id;
  id::ID library_id;
  std::string key;
  std::string level;     // empty: held by this server; else "copy", "play" or "view"
  int64_t episodes = 0;  // a series' episodes with a file on disk; 0 for a film
  int64_t picture = 0;   // the best version's quality + 1 (this server's copies); 0 unknown
};

// The copies of libraries.
using TwinsFunc = std::function<Result<std::vector<Twin>>(const Context&, const std::vector<id::ID>& libraries)>;

// 0 for this server's copies, then copy 1, play 2, view 3, anything else 4.
int TwinRank(std::string_view level);
// Whether a is the better copy: lower level rank; on this server more episodes, then a
// better picture; then the smaller id (by its hyphenated text).
bool BetterTwin(const Twin& a, const Twin& b);

struct TwinSet {
  std::unordered_set<id::ID> hidden;                       // copies to leave out of lists
  std::unordered_map<id::ID, std::vector<Twin>> others;    // per copy, the work's other copies
};
// Groups the rows into works: provider keys join at once, a work without provider ids
// ("title:") joins the one work with ids of its kind, title and year ("idtitle:") when there
// is exactly one. In each work every copy but the best is hidden, unless it has more
// episodes than the best.
TwinSet GroupTwins(const std::vector<Twin>& rows);


}  // namespace quillmere::catalog
