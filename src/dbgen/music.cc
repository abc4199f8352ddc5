/*
 * Runs the catalogue's SQL on the database handle the caller passes, so a transaction is the
 * caller's to open and close. The writes are single statements; the larger reads are joined at
 * compile time from shared fragments, with ?1 the libraries and ?2 the age ceiling wherever
 * visibility is tested. From ?3 on a number means something else in each statement, so fragments,
 * argument list and scan function have to be changed together. Arguments are bound in placeholder
 * order and columns are scanned in select order.
 */
#include "dbgen/music.h"

#include "dbgen/pieces.h"

namespace quillmere::dbgen {

using sqlitedb::Rows;

// --- Writes of a link.

constexpr std::string_view kFindMusicArtist = R"sql(-- name: FindMusicArtist :one
SELECT id FROM music_artists WHERE library_id = ? AND match_key = ?)sql";

// The key is bound as given, with no folding here, so it must be made the same way as the one
// stored by InsertMusicArtist. It is looked up per library: the same key in two libraries means
// two artists.
Result<Bytes> FindMusicArtist(const Context& ctx, sqlitedb::DBTX& db, const FindMusicArtistParams& p) {
  return sqlitedb::QueryOne<Bytes>(ctx, db, kFindMusicArtist, {p.library_id, p.match_key},
                                   [](Rows& rows, Bytes& b) { return rows.Scan(b); });
}

// There is no conflict clause: a row that breaks a constraint makes the statement fail instead of
// being skipped, so FindMusicArtist belongs before it.
constexpr std::string_view kInsertMusicArtist = R"sql(-- name: InsertMusicArtist :exec
INSERT INTO music_artists (id, library_id, name, sort_name, match_key, musicbrainz_id, created_at)
VALUES (?, ?, ?, ?, ?, ?, ?))sql";

Status InsertMusicArtist(const Context& ctx, sqlitedb::DBTX& db, const InsertMusicArtistParams& p) {
  return sqlitedb::Exec(ctx, db, kInsertMusicArtist,
                        {p.id, p.library_id, p.name, p.sort_name, p.match_key, p.musicbrainz_id, p.created_at});
}

// Reads the music row alone, without its item or artist, so it tests neither visibility nor files.
constexpr std::string_view kGetMusicAlbum = R"sql(-- name: GetMusicAlbum :one
SELECT artist_id, artist_tagged FROM music_albums WHERE item_id = ?)sql";

Result<GetMusicAlbumRow> GetMusicAlbum(const Context& ctx, sqlitedb::DBTX& db, const Bytes& item_id) {
  return sqlitedb::QueryOne<GetMusicAlbumRow>(ctx, db, kGetMusicAlbum, {item_id}, [](Rows& rows, GetMusicAlbumRow& r) {
    return rows.Scan(r.artist_id, r.artist_tagged);
  });
}

// The album reads use inner joins, so an album item stays out of them until this row exists and
// its artist_id names a stored artist.
constexpr std::string_view kInsertMusicAlbum = R"sql(-- name: InsertMusicAlbum :exec
INSERT INTO music_albums (item_id, artist_id, artist_tagged, compilation, musicbrainz_id) VALUES (?, ?, ?, ?, ?))sql";

Status InsertMusicAlbum(const Context& ctx, sqlitedb::DBTX& db, const InsertMusicAlbumParams& p) {
  return sqlitedb::Exec(ctx, db, kInsertMusicAlbum,
                        {p.item_id, p.artist_id, p.artist_tagged, p.compilation, p.musicbrainz_id});
}

// Artist and compilation flag change in one statement, so no reader sees one without the other.
// artist_tagged keeps its value.
constexpr std::string_view kSetAlbumVarious = R"sql(-- name: SetAlbumVarious :exec
UPDATE music_albums SET artist_id = ?, compilation = 1 WHERE item_id = ?)sql";

Status SetAlbumVarious(const Context& ctx, sqlitedb::DBTX& db, const SetAlbumVariousParams& p) {
  return sqlitedb::Exec(ctx, db, kSetAlbumVarious, {p.artist_id, p.item_id});
}

// The visibility test hides an unknown age below ceiling 99, while 0 passes. With a ceiling of 12
// an album without an age becomes visible, but one already set to 16 keeps 16 and stays hidden,
// because of the IS NULL test.
constexpr std::string_view kSetAlbumAllAges = R"sql(-- name: SetAlbumAllAges :exec
UPDATE media_items SET age_min = 0 WHERE id = ? AND age_min IS NULL)sql";

Status SetAlbumAllAges(const Context& ctx, sqlitedb::DBTX& db, const Bytes& item_id) {
  return sqlitedb::Exec(ctx, db, kSetAlbumAllAges, {item_id});
}

// A second link of the same item overwrites all four values, also with empty ones: an artist
// stored earlier is lost when the new parameters carry "". Nothing is merged.
constexpr std::string_view kUpsertMusicTrack = R"sql(-- name: UpsertMusicTrack :exec
INSERT INTO music_tracks (item_id, disc, number, artist, musicbrainz_id) VALUES (?, ?, ?, ?, ?)
ON CONFLICT (item_id) DO UPDATE SET disc = excluded.disc, number = excluded.number, artist = excluded.artist,
                                    musicbrainz_id = excluded.musicbrainz_id)sql";

Status UpsertMusicTrack(const Context& ctx, sqlitedb::DBTX& db, const UpsertMusicTrackParams& p) {
  return sqlitedb::Exec(ctx, db, kUpsertMusicTrack, {p.item_id, p.disc, p.number, p.artist, p.musicbrainz_id});
}

// --- Reads.

namespace {

// The albums of the reads: i the album item, m its music row, a its artist.
constexpr std::string_view kAlbumColumns = R"sql(
SELECT i.id, i.library_id, i.title, i.year, i.genres, i.added_at, m.artist_id, a.name, m.compilation)sql";
// Brings the aliases i, m and a that the conditions and column lists rely on. It yields rows per
// album, not per artist, which is why the artist reads below have to group or count distinct.
constexpr std::string_view kAlbumFrom = R"sql(
FROM media_items i
JOIN music_albums m ON m.item_id = i.id
JOIN music_artists a ON a.id = m.artist_id)sql";
// The visible-album condition on ?1 (libraries) and ?2 (age ceiling), kOnDisk after it.
constexpr std::string_view kVisibleAlbum = R"sql(
WHERE i.kind = 'album' AND i.parent_id IS NULL
  AND i.library_id IN (SELECT unhex(value) FROM json_each(?1))
  AND (?2 >= 99 OR (i.age_min IS NOT NULL AND i.age_min <= ?2)))sql";
// The same for the album pages: the library test is written on +i.library_id so that SQLite
// walks the index of the page's order (added time, sort title) and stops at its limit.
constexpr std::string_view kVisibleAlbumPage = R"sql(
WHERE i.kind = 'album' AND i.parent_id IS NULL
  AND +i.library_id IN (SELECT unhex(value) FROM json_each(?1))
  AND (?2 >= 99 OR (i.age_min IS NOT NULL AND i.age_min <= ?2)))sql";
// The album filters ?3 (artist), ?4 (genre) and ?5 (sort title pattern).
constexpr std::string_view kAlbumFilters = R"sql(
  AND (?3 IS NULL OR m.artist_id = ?3)
  AND (?4 IS NULL OR EXISTS (SELECT 1 FROM json_each(i.genres) g WHERE lower(g.value) = lower(?4)))
  AND (?5 IS NULL OR i.sort_title LIKE ?5 ESCAPE '\'))sql";

// The artists of the visible albums, ?3 a pattern on the sort name.
constexpr std::string_view kArtistColumns = R"sql(
SELECT a.id, a.name, count(*),
       (SELECT c.item_id FROM music_albums c JOIN media_items ci ON ci.id = c.item_id
        WHERE c.artist_id = a.id ORDER BY ci.year IS NULL, ci.year DESC, ci.id LIMIT 1))sql";
// A null ?3 switches the test off. The escape makes a wildcard literal: a\_% finds names starting
// with "a_" but not "ab". The text begins with AND, so it can only follow a fragment that has
// opened the WHERE.
constexpr std::string_view kArtistFilter = R"sql(
  AND (?3 IS NULL OR a.sort_name LIKE ?3 ESCAPE '\'))sql";

// Fills ?1 to ?5 in the order the visibility and filter fragments number them. A statement with
// further parameters appends them from ?6.
sqlitedb::Args AlbumArgs(const MusicAlbumFilter& f) { return {f.libs, f.age_limit, f.artist_id, f.genre, f.pattern}; }

// Matches kArtistColumns: id, name, count, cover.
Status ScanArtist(Rows& rows, MusicArtistRow& r) { return rows.Scan(r.id, r.name, r.albums, r.cover); }

}  // namespace

// Serves each read built on kAlbumColumns; a column added there needs its field here at the same
// place. A null year is kept apart from a number by the optional.
Status ScanMusicAlbum(Rows& rows, MusicAlbumRow& r) {
  return rows.Scan(r.id, r.library_id, r.title, r.year, r.genres, r.added_at, r.artist_id, r.artist_name,
                   r.compilation);
}

// Neighbouring columns are often plain integers, so two swapped fields would still scan without an
// error and only give wrong values.
Status ScanMusicTrack(Rows& rows, MusicTrackRow& r) {
  return rows.Scan(r.id, r.album_id, r.version_id, r.title, r.artist, r.disc, r.number, r.duration_ms,
                   r.file_bit_rate, r.presence, r.codec, r.bit_depth, r.sample_rate, r.channels, r.stream_bit_rate);
}

// SearchMusicTracks writes out its own column list, so its order must be kept equal to the one
// here by hand, apart from the other track reads.
Status ScanMusicTrackHit(Rows& rows, SearchMusicTracksRow& r) {
  MusicTrackRow& t = r.track;
  return rows.Scan(t.id, t.album_id, t.version_id, t.title, t.artist, t.disc, t.number, t.duration_ms,
                   t.file_bit_rate, t.presence, t.codec, t.bit_depth, t.sample_rate, t.channels, t.stream_bit_rate,
                   r.album_title);
}

constexpr std::string_view kCountMusicAlbumsHead = R"sql(-- name: CountMusicAlbums :one
SELECT count(*))sql";
// Counts with kVisibleAlbum while the list uses kVisibleAlbumPage. The unary plus there affects
// only the choice of index, not the result, so the total fits the pages; a change to one condition
// must be made to the other as well.
constexpr std::string_view kCountMusicAlbums =
    Joined<kCountMusicAlbumsHead, kAlbumFrom, kVisibleAlbum, kOnDisk, kAlbumFilters>::kText;

Result<int64_t> CountMusicAlbums(const Context& ctx, sqlitedb::DBTX& db, const MusicAlbumFilter& p) {
  return sqlitedb::QueryOne<int64_t>(ctx, db, kCountMusicAlbums, AlbumArgs(p),
                                     [](Rows& rows, int64_t& n) { return rows.Scan(n); });
}

// The name line is an SQL comment running to the end of its line. The line break that opens
// kAlbumColumns ends it; without that the SELECT would be swallowed.
constexpr std::string_view kListMusicAlbumsHead = "-- name: ListMusicAlbums :many";
constexpr std::string_view kListMusicAlbums =
    Joined<kListMusicAlbumsHead, kAlbumColumns, kAlbumFrom, kVisibleAlbumPage, kOnDisk, kAlbumFilters>::kText;

Result<std::vector<MusicAlbumRow>> ListMusicAlbums(const Context& ctx, sqlitedb::DBTX& db,
                                                   const ListMusicAlbumsParams& p, std::string_view order) {
  // A sort clause cannot be a bound parameter, since a bound value would be one constant for all
  // rows, so it is put into the text. Pages neither repeat nor skip albums only if the clause ends
  // in a unique column such as the id.
  std::string sql = std::string(kListMusicAlbums) + "\nORDER BY " + std::string(order) + "\nLIMIT ?6 OFFSET ?7";
  sqlitedb::Args args = AlbumArgs(p.f);
  // The limit must be pushed before the offset to become ?6 and ?7: 20 and 40 give the 41st to the
  // 60th album.
  args.push_back(p.lim);
  args.push_back(p.off);
  return sqlitedb::QueryMany<MusicAlbumRow>(ctx, db, sql, args, ScanMusicAlbum);
}

constexpr std::string_view kMusicAlbumByIDHead = "-- name: MusicAlbumByID :one";
// No library, age or file test is made, so a caller answering for an account has to check those
// itself. The kind test makes the id of a track or another item find nothing.
constexpr std::string_view kMusicAlbumByIDWhere = R"sql(
WHERE i.id = ? AND i.kind = 'album')sql";
constexpr std::string_view kMusicAlbumByID =
    Joined<kMusicAlbumByIDHead, kAlbumColumns, kAlbumFrom, kMusicAlbumByIDWhere>::kText;

Result<MusicAlbumRow> MusicAlbumByID(const Context& ctx, sqlitedb::DBTX& db, const Bytes& id) {
  return sqlitedb::QueryOne<MusicAlbumRow>(ctx, db, kMusicAlbumByID, {id}, ScanMusicAlbum);
}

constexpr std::string_view kRecentMusicAlbumsHead = "-- name: RecentMusicAlbums :many";
// Grouping by the track's root_id leaves one row per album, so an album with many played tracks is
// not repeated. Tracks updated at 100 and 300 give 300, which puts the album ahead of one at 200.
// Here ?3 is the account, so kAlbumFilters, where it is the artist, cannot be joined to this
// statement.
constexpr std::string_view kRecentPlayed = R"sql(
JOIN (SELECT t.root_id AS album_id, max(pp.updated_at) AS played
      FROM playback_progress pp JOIN media_items t ON t.id = pp.item_id AND t.kind = 'track'
      WHERE pp.account_id = ?3
      GROUP BY t.root_id) r ON r.album_id = i.id)sql";
// The limit works on what passed the visibility tests, so hidden albums use up no places. The id
// settles equal times and keeps the order stable.
constexpr std::string_view kRecentOrder = R"sql(
ORDER BY r.played DESC, i.id
LIMIT ?4)sql";
constexpr std::string_view kRecentMusicAlbums = Joined<kRecentMusicAlbumsHead, kAlbumColumns, kAlbumFrom,
                                                       kRecentPlayed, kVisibleAlbum, kOnDisk, kRecentOrder>::kText;

Result<std::vector<MusicAlbumRow>> RecentMusicAlbums(const Context& ctx, sqlitedb::DBTX& db,
                                                     const RecentMusicAlbumsParams& p) {
  return sqlitedb::QueryMany<MusicAlbumRow>(ctx, db, kRecentMusicAlbums, {p.libs, p.age_limit, p.account_id, p.lim},
                                            ScanMusicAlbum);
}

constexpr std::string_view kMusicTracksOfHead = "-- name: MusicTracksOf :many";
// A comparison sorts as 0 or 1: mt.number = 0 puts tracks 1 and 2 before an unnumbered one, and
// presence <> 'present' puts present files first. A track with two files gives two neighbouring
// rows, the preferred one first, so a reader wanting one file takes the first row of each track.
constexpr std::string_view kMusicTracksOfWhere = R"sql(
WHERE t.kind = 'track' AND t.parent_id IN (SELECT unhex(value) FROM json_each(?1))
ORDER BY t.parent_id, mt.disc, mt.number = 0, mt.number, t.sort_title, t.id, f.presence <> 'present',
         ifnull(an.bit_rate, 0) DESC)sql";
constexpr std::string_view kMusicTracksOf =
    Joined<kMusicTracksOfHead, kMusicTrackColumns, kMusicTrackFrom, kMusicTracksOfWhere>::kText;

// Visibility is not tested, so the albums passed must already have been checked for the account.
// The list "[]" gives no tracks.
Result<std::vector<MusicTrackRow>> MusicTracksOf(const Context& ctx, sqlitedb::DBTX& db, const std::string& albums) {
  return sqlitedb::QueryMany<MusicTrackRow>(ctx, db, kMusicTracksOf, {albums}, ScanMusicTrack);
}

// The track's present file of highest bit rate stands for it, as in the album's track list.
constexpr std::string_view kSearchMusicTracksHead = R"sql(-- name: SearchMusicTracks :many
SELECT id, parent_id, version_id, title, artist, disc, number, duration_ms, file_bit_rate, presence, codec, bit_depth,
       sample_rate, channels, stream_bit_rate, album_title
FROM (SELECT t.id, t.parent_id, v.id AS version_id, t.title, mt.artist, mt.disc, mt.number,
             ifnull(an.duration_ms, 0) AS duration_ms, ifnull(an.bit_rate, 0) AS file_bit_rate, f.presence,
             ifnull(s.codec, '') AS codec, ifnull(s.bit_depth, 0) AS bit_depth, ifnull(s.sample_rate, 0) AS sample_rate,
             ifnull(s.channels, 0) AS channels, ifnull(s.bit_rate, 0) AS stream_bit_rate, i.title AS album_title,
             t.sort_title,
             row_number() OVER (PARTITION BY t.id ORDER BY f.presence <> 'present', ifnull(an.bit_rate, 0) DESC) AS n)sql";
// The first WHERE closes the inner select; n is tested outside because a window function's result
// cannot be used in the WHERE of its own level. With a missing file at 900000 and present ones at
// 320000 and 256000, the 320000 file gets n = 1. The limit therefore counts tracks, not files.
constexpr std::string_view kSearchMusicTracksWhere = R"sql(
JOIN media_items i ON i.id = t.parent_id
WHERE t.kind = 'track' AND t.sort_title LIKE ?3 ESCAPE '\'
  AND i.kind = 'album' AND i.parent_id IS NULL
  AND i.library_id IN (SELECT unhex(value) FROM json_each(?1))
  AND (?2 >= 99 OR (i.age_min IS NOT NULL AND i.age_min <= ?2)))
WHERE n = 1
ORDER BY sort_title, id
LIMIT ?4)sql";
constexpr std::string_view kSearchMusicTracks =
    Joined<kSearchMusicTracksHead, kMusicTrackFrom, kSearchMusicTracksWhere>::kText;

// Unlike the optional patterns of the other filters, ?3 has no null branch here: a pattern is
// required.
Result<std::vector<SearchMusicTracksRow>> SearchMusicTracks(const Context& ctx, sqlitedb::DBTX& db,
                                                            const SearchMusicTracksParams& p) {
  return sqlitedb::QueryMany<SearchMusicTracksRow>(
      ctx, db, kSearchMusicTracks, {p.libs, p.age_limit, p.pattern, p.lim}, ScanMusicTrackHit);
}

// The joins give one row per album, so an artist with three visible albums would count three times
// without DISTINCT.
constexpr std::string_view kCountMusicArtistsHead = R"sql(-- name: CountMusicArtists :one
SELECT count(DISTINCT a.id))sql";
constexpr std::string_view kCountMusicArtists =
    Joined<kCountMusicArtistsHead, kAlbumFrom, kVisibleAlbum, kOnDisk, kArtistFilter>::kText;

Result<int64_t> CountMusicArtists(const Context& ctx, sqlitedb::DBTX& db, const MusicArtistFilter& p) {
  return sqlitedb::QueryOne<int64_t>(ctx, db, kCountMusicArtists, {p.libs, p.age_limit, p.pattern},
                                     [](Rows& rows, int64_t& n) { return rows.Scan(n); });
}

constexpr std::string_view kListMusicArtistsHead = "-- name: ListMusicArtists :many";
// Grouping folds an artist's album rows into one, and count(*) becomes the number of its visible
// albums. For the cover, year IS NULL sorts dated albums first: of 2019, 2021 and an undated one,
// 2021 is taken.
constexpr std::string_view kListMusicArtistsTail = R"sql(
GROUP BY a.id
ORDER BY a.sort_name, a.id
LIMIT ?4 OFFSET ?5)sql";
constexpr std::string_view kListMusicArtists = Joined<kListMusicArtistsHead, kArtistColumns, kAlbumFrom, kVisibleAlbum,
                                                      kOnDisk, kArtistFilter, kListMusicArtistsTail>::kText;

Result<std::vector<MusicArtistRow>> ListMusicArtists(const Context& ctx, sqlitedb::DBTX& db,
                                                     const ListMusicArtistsParams& p) {
  return sqlitedb::QueryMany<MusicArtistRow>(ctx, db, kListMusicArtists,
                                             {p.f.libs, p.f.age_limit, p.f.pattern, p.lim, p.off}, ScanArtist);
}

constexpr std::string_view kVisibleMusicArtistHead = "-- name: VisibleMusicArtist :one";
// The grouping matters even for a single artist: without it count(*) would return one row with a
// count of 0 when nothing matches, and a hidden artist would look found. With it there is no row.
constexpr std::string_view kVisibleMusicArtistTail = R"sql(
  AND a.id = ?4
GROUP BY a.id)sql";
constexpr std::string_view kVisibleMusicArtist = Joined<kVisibleMusicArtistHead, kArtistColumns, kAlbumFrom,
                                                        kVisibleAlbum, kOnDisk, kArtistFilter,
                                                        kVisibleMusicArtistTail>::kText;

// A pattern set in the filter applies too, so leave it unset to look up by id alone. ?4 is the
// artist here but the limit in ListMusicArtists.
Result<MusicArtistRow> VisibleMusicArtist(const Context& ctx, sqlitedb::DBTX& db, const VisibleMusicArtistParams& p) {
  return sqlitedb::QueryOne<MusicArtistRow>(ctx, db, kVisibleMusicArtist,
                                            {p.f.libs, p.f.age_limit, p.f.pattern, p.artist_id}, ScanArtist);
}

}  // namespace quillmere::dbgen
