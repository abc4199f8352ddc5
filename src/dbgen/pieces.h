// SQL put together at compile time from named pieces, for statements that share long
// clauses; each statement is still one constant beginning with its "-- name:" line. Only
// for the sources of dbgen.
#pragma once

#include <algorithm>
#include <array>
#include <string_view>

namespace quillmere::dbgen {

template <const std::string_view&... Parts>
struct Joined {
  static constexpr auto kChars = [] {
    std::array<char, (Parts.size() + ...)> a{};
    size_t n = 0;
    ((std::copy(Parts.begin(), Parts.end(), a.begin() + n), n += Parts.size()), ...);
    return a;
  }();
  static constexpr std::string_view kText{kChars.data(), kChars.size()};
};

// The 19 columns of media_items (the fields of MediaItem, in order) of the item i.
inline constexpr std::string_view kItemColumns = R"sql(
SELECT i.id, i.library_id, i.kind, i.parent_id, i.root_id, i.index_number, i.match_key, i.title, i.sort_title,
       i.original_title, i.year, i.synopsis, i.age_min, i.genres, i.match_state, i.added_at, i.created_at,
       i.updated_at, i.provider_checked_at)sql";

// Some item under the work i has a file neither missing nor deleted.
inline constexpr std::string_view kOnDisk = R"sql(
  AND EXISTS (
        SELECT 1 FROM media_items d
        JOIN editions e ON e.item_id = d.id
        JOIN media_versions v ON v.edition_id = e.id
        JOIN media_files f ON f.version_id = v.id
        WHERE d.root_id = i.id AND f.presence NOT IN ('missing', 'deleted')))sql";

}  // namespace quillmere::dbgen
