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

// The works of the libraries of ?1 (a JSON list of hex ids) under each key their copies are
// matched on: item_id, library_id, key, episodes (a series' episodes with a file on disk).
inline constexpr std::string_view kTwinKeys = R"sql(
WITH works AS (
  SELECT id, library_id, kind, title, year FROM media_items
  WHERE library_id IN (SELECT unhex(value) FROM json_each(?1)) AND parent_id IS NULL AND kind IN ('movie', 'series')
),
episodes(series_id, n) AS (
  SELECT e.root_id, count(DISTINCT e.id)
  FROM media_items e
  JOIN editions ed ON ed.item_id = e.id
  JOIN media_versions v ON v.edition_id = ed.id
  JOIN media_files f ON f.version_id = v.id
  WHERE e.kind = 'episode' AND f.presence NOT IN ('missing', 'deleted')
    AND e.root_id IN (SELECT id FROM works WHERE kind = 'series')
  GROUP BY e.root_id
),
keys(item_id, library_id, key) AS (
  SELECT w.id, w.library_id, x.provider || ':' || x.external_id
  FROM works w JOIN external_ids x ON x.item_id = w.id
  WHERE x.provider IN ('tmdb', 'imdb')
  UNION ALL
  SELECT w.id, w.library_id,
         CASE WHEN EXISTS (SELECT 1 FROM external_ids x WHERE x.item_id = w.id AND x.provider IN ('tmdb', 'imdb'))
              THEN 'idtitle:' ELSE 'title:' END
         || w.kind || ':' || lower(trim(w.title)) || ':' || w.year
  FROM works w WHERE w.year IS NOT NULL AND trim(w.title) <> ''
)
SELECT k.item_id, k.library_id, k.key, coalesce(e.n, 0) AS episodes
FROM keys k LEFT JOIN episodes e ON e.series_id = k.item_id)sql";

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
