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

// The 15 columns of a music track with the file standing for it (the fields of
// MusicTrackRow, dbgen/music.h): t the track, mt its music row, v and f its version and a live
// file, an the file's analysis, s its first audio stream (kMusicTrackFrom).
inline constexpr std::string_view kMusicTrackColumns = R"sql(
SELECT t.id, t.parent_id, v.id, t.title, mt.artist, mt.disc, mt.number, ifnull(an.duration_ms, 0),
       ifnull(an.bit_rate, 0), f.presence, ifnull(s.codec, ''), ifnull(s.bit_depth, 0), ifnull(s.sample_rate, 0),
       ifnull(s.channels, 0), ifnull(s.bit_rate, 0))sql";
inline constexpr std::string_view kMusicTrackFrom = R"sql(
FROM media_items t
JOIN music_tracks mt ON mt.item_id = t.id
JOIN editions e ON e.item_id = t.id
JOIN media_versions v ON v.edition_id = e.id
JOIN media_files f ON f.version_id = v.id AND f.presence NOT IN ('missing', 'deleted')
LEFT JOIN media_analyses an ON an.file_id = f.id
LEFT JOIN media_streams s ON s.file_id = f.id AND s.kind = 'audio'
 AND s.stream_index = (SELECT min(s2.stream_index) FROM media_streams s2 WHERE s2.file_id = f.id AND s2.kind = 'audio'))sql";

}  // namespace quillmere::dbgen
