/*
 * Fetches radio candidates and an account's track plays. The four candidate queries are built at
 * compile time from the same column, source and album pieces, and each adds only its own filter
 * and order. The shared album piece takes ?1 and ?2, so the filters number their own parameters
 * from ?3, and the argument lists must follow those numbers. An album with no known age passes
 * only when the limit is 99 or more, and one without a music row or artist row drops out.
 * TrackPlays shares none of these pieces and tests neither library nor age.
 */
#include "dbgen/radio.h"

#include "dbgen/pieces.h"

namespace quillmere::dbgen {

using sqlitedb::Rows;

namespace {

// Opens with a comma because it continues the select list of kMusicTrackColumns. A file without
// the tag yields '' instead of NULL, since RadioRow::video is a plain string.
constexpr std::string_view kRadioColumns = R"sql(
, al.title, ar.name, ar.match_key, al.genres, al.year, ifnull(json_extract(f.tags, '$.youtube'), ''))sql";
// The album (al), its music row (ma) and its artist (ar) of a visible album.
constexpr std::string_view kRadioAlbum = R"sql(
JOIN media_items al ON al.id = t.parent_id
JOIN music_albums ma ON ma.item_id = al.id
JOIN music_artists ar ON ar.id = ma.artist_id
WHERE t.kind = 'track' AND al.kind = 'album' AND al.parent_id IS NULL
  AND al.library_id IN (SELECT unhex(value) FROM json_each(?1))
  AND (?2 >= 99 OR (al.age_min IS NOT NULL AND al.age_min <= ?2)))sql";

// Reads by position: fifteen track columns, then the six of kRadioColumns. A column added to or
// moved in either piece needs the same change here.
Status ScanRadio(Rows& rows, RadioRow& r) {
  MusicTrackRow& t = r.track;
  return rows.Scan(t.id, t.album_id, t.version_id, t.title, t.artist, t.disc, t.number, t.duration_ms,
                   t.file_bit_rate, t.presence, t.codec, t.bit_depth, t.sample_rate, t.channels, t.stream_bit_rate,
                   r.album_title, r.album_artist, r.artist_key, r.genres, r.year, r.video);
}

}  // namespace

constexpr std::string_view kRadioTracksHead = "-- name: RadioTracks :many";
// The parentheses around the three alternatives matter: without them OR would let rows past the
// library, age and presence tests. An empty list "[]" matches nothing, so any of the three can be
// left unused. The sort by random() covers every match before LIMIT cuts it, so the cost grows
// with the matches and not with lim.
constexpr std::string_view kRadioTracksWhere = R"sql(
  AND f.presence = 'present'
  AND (ar.match_key IN (SELECT value FROM json_each(?3))
    OR lower(trim(mt.artist)) IN (SELECT value FROM json_each(?4))
    OR EXISTS (SELECT 1 FROM json_each(al.genres) g WHERE lower(g.value) IN (SELECT value FROM json_each(?5))))
ORDER BY random()
LIMIT ?6)sql";
// The order of the pieces is fixed: kRadioAlbum starts with joins and ends inside the WHERE
// clause, so it follows the sources and the filter after it must begin with AND.
constexpr std::string_view kRadioTracks =
    Joined<kRadioTracksHead, kMusicTrackColumns, kRadioColumns, kMusicTrackFrom, kRadioAlbum, kRadioTracksWhere>::kText;

Result<std::vector<RadioRow>> RadioTracks(const Context& ctx, sqlitedb::DBTX& db, const RadioTracksParams& p) {
  return sqlitedb::QueryMany<RadioRow>(ctx, db, kRadioTracks,
                                       {p.libs, p.age_limit, p.artist_keys, p.names, p.genres, p.lim}, ScanRadio);
}

constexpr std::string_view kRadioTracksByIDHead = "-- name: RadioTracksByID :many";
// Unlike the other candidate queries, this one also returns files that are not present. The
// presence comparison gives 0 for a present file and 1 otherwise, so for one track a present file
// at 128000 comes before a missing one at 900000, and a present one without a bit rate, counted as
// 0, falls between them.
constexpr std::string_view kRadioTracksByIDWhere = R"sql(
  AND t.id IN (SELECT unhex(value) FROM json_each(?3))
ORDER BY t.id, f.presence <> 'present', ifnull(an.bit_rate, 0) DESC)sql";
constexpr std::string_view kRadioTracksByID = Joined<kRadioTracksByIDHead, kMusicTrackColumns, kRadioColumns,
                                                     kMusicTrackFrom, kRadioAlbum, kRadioTracksByIDWhere>::kText;

Result<std::vector<RadioRow>> RadioTracksByID(const Context& ctx, sqlitedb::DBTX& db, const RadioTracksByIDParams& p) {
  return sqlitedb::QueryMany<RadioRow>(ctx, db, kRadioTracksByID, {p.libs, p.age_limit, p.tracks}, ScanRadio);
}

constexpr std::string_view kTracksOfVideosHead = "-- name: TracksOfVideos :many";
// Tests the raw tag and not the '' of kRadioColumns: a missing tag is NULL here, so a "" in the
// list does not bring in untagged files.
constexpr std::string_view kTracksOfVideosWhere = R"sql(
  AND f.presence = 'present'
  AND json_extract(f.tags, '$.youtube') IN (SELECT value FROM json_each(?3))
ORDER BY t.id, ifnull(an.bit_rate, 0) DESC)sql";
constexpr std::string_view kTracksOfVideos = Joined<kTracksOfVideosHead, kMusicTrackColumns, kRadioColumns,
                                                    kMusicTrackFrom, kRadioAlbum, kTracksOfVideosWhere>::kText;

Result<std::vector<RadioRow>> TracksOfVideos(const Context& ctx, sqlitedb::DBTX& db, const TracksOfVideosParams& p) {
  return sqlitedb::QueryMany<RadioRow>(ctx, db, kTracksOfVideos, {p.libs, p.age_limit, p.videos}, ScanRadio);
}

constexpr std::string_view kTracksOfTitlesHead = "-- name: TracksOfTitles :many";
// An exact comparison without case folding or trimming, so the keys must already have the form
// stored in sort_title.
constexpr std::string_view kTracksOfTitlesWhere = R"sql(
  AND f.presence = 'present'
  AND t.sort_title IN (SELECT value FROM json_each(?3))
ORDER BY t.id, ifnull(an.bit_rate, 0) DESC)sql";
constexpr std::string_view kTracksOfTitles = Joined<kTracksOfTitlesHead, kMusicTrackColumns, kRadioColumns,
                                                    kMusicTrackFrom, kRadioAlbum, kTracksOfTitlesWhere>::kText;

Result<std::vector<RadioRow>> TracksOfTitles(const Context& ctx, sqlitedb::DBTX& db, const TracksOfTitlesParams& p) {
  return sqlitedb::QueryMany<RadioRow>(ctx, db, kTracksOfTitles, {p.libs, p.age_limit, p.titles}, ScanRadio);
}

// The joins drop sessions of other kinds before LIMIT applies, so lim counts track plays alone. A
// play started exactly at the given time is left out, and the session id settles the order of
// equal start times.
constexpr std::string_view kTrackPlays = R"sql(-- name: TrackPlays :many
SELECT s.item_id, mt.artist, ar.name, s.started_at, s.position_ms, s.completed
FROM playback_sessions s
JOIN media_items t ON t.id = s.item_id AND t.kind = 'track'
JOIN music_tracks mt ON mt.item_id = t.id
JOIN music_albums ma ON ma.item_id = t.parent_id
JOIN music_artists ar ON ar.id = ma.artist_id
WHERE s.account_id = ? AND s.started_at < ?
ORDER BY s.started_at DESC, s.id DESC
LIMIT ?)sql";

Result<std::vector<TrackPlayRow>> TrackPlays(const Context& ctx, sqlitedb::DBTX& db, const TrackPlaysParams& p) {
  return sqlitedb::QueryMany<TrackPlayRow>(
      ctx, db, kTrackPlays, {p.account_id, p.before, p.lim}, [](Rows& rows, TrackPlayRow& r) {
        return rows.Scan(r.track_id, r.artist, r.album_artist, r.started_at, r.position_ms, r.completed);
      });
}

}  // namespace quillmere::dbgen
