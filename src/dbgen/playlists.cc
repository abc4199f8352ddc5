/*
 * Runs the fixed SQL statements that read and change playlists and their entries. Each function
 * binds its parameters by position and hands the statement to a sqlitedb helper: QueryOne and
 * QueryMany fill row structs through a scan function, Exec reports only success or failure, and
 * ExecRows reports a row count. The statements that write entries, measure a playlist or touch it
 * go by playlist id without comparing the account, so the caller has to settle ownership first,
 * for instance with PlaylistOf. No function opens a transaction; steps that belong together need
 * one held by the caller on the same db.
 */
#include "dbgen/playlists.h"

#include "dbgen/pieces.h"

namespace quillmere::dbgen {

using sqlitedb::Rows;

namespace {

Status ScanCount(Rows& rows, int64_t& n) { return rows.Scan(n); }

}  // namespace

// Reads by position, so every SELECT that uses it must list id, name, created_at, updated_at in
// this order. The two times have the same type, so swapping them would compile and go unnoticed.
Status ScanPlaylist(Rows& rows, Playlist& p) { return rows.Scan(p.id, p.name, p.created_at, p.updated_at); }

constexpr std::string_view kCountPlaylists = R"sql(-- name: CountPlaylists :one
SELECT count(*) FROM playlists WHERE account_id = ?)sql";

// An aggregate without GROUP BY yields exactly one row, so an account without playlists gives 0
// and not a missing-row error.
Result<int64_t> CountPlaylists(const Context& ctx, sqlitedb::DBTX& db, const Bytes& account_id) {
  return sqlitedb::QueryOne<int64_t>(ctx, db, kCountPlaylists, {account_id}, ScanCount);
}

constexpr std::string_view kInsertPlaylist = R"sql(-- name: InsertPlaylist :exec
INSERT INTO playlists (id, account_id, name, created_at, updated_at) VALUES (?, ?, ?, ?, ?))sql";

Status InsertPlaylist(const Context& ctx, sqlitedb::DBTX& db, const InsertPlaylistParams& p) {
  return sqlitedb::Exec(ctx, db, kInsertPlaylist, {p.id, p.account_id, p.name, p.created_at, p.updated_at});
}

constexpr std::string_view kPlaylistsOf = R"sql(-- name: PlaylistsOf :many
SELECT id, name, created_at, updated_at FROM playlists WHERE account_id = ?
ORDER BY updated_at DESC, id)sql";

// The id in the ORDER BY settles equal updated_at values, which keeps the order stable between
// calls.
Result<std::vector<Playlist>> PlaylistsOf(const Context& ctx, sqlitedb::DBTX& db, const Bytes& account_id) {
  return sqlitedb::QueryMany<Playlist>(ctx, db, kPlaylistsOf, {account_id}, ScanPlaylist);
}

constexpr std::string_view kPlaylistOf = R"sql(-- name: PlaylistOf :one
SELECT id, name, created_at, updated_at FROM playlists WHERE id = ? AND account_id = ?)sql";

// Another account's playlist looks the same as one that does not exist: no row matches both ids.
Result<Playlist> PlaylistOf(const Context& ctx, sqlitedb::DBTX& db, const PlaylistOfParams& p) {
  return sqlitedb::QueryOne<Playlist>(ctx, db, kPlaylistOf, {p.id, p.account_id}, ScanPlaylist);
}

constexpr std::string_view kRenamePlaylist = R"sql(-- name: RenamePlaylist :execrows
UPDATE playlists SET name = ?, updated_at = ? WHERE id = ? AND account_id = ?)sql";

// The result is 0 when the id is unknown or belongs to another account, otherwise 1. The bound
// values follow the placeholders, with the SET values before the keys; id and account_id are both
// Bytes, so exchanging them would compile and match nothing.
Result<int64_t> RenamePlaylist(const Context& ctx, sqlitedb::DBTX& db, const RenamePlaylistParams& p) {
  return sqlitedb::ExecRows(ctx, db, kRenamePlaylist, {p.name, p.updated_at, p.id, p.account_id});
}

constexpr std::string_view kDeletePlaylist = R"sql(-- name: DeletePlaylist :execrows
DELETE FROM playlists WHERE id = ? AND account_id = ?)sql";

// The SQL names only the playlists table, so the removal of the entries is left to the schema.
Result<int64_t> DeletePlaylist(const Context& ctx, sqlitedb::DBTX& db, const PlaylistOfParams& p) {
  return sqlitedb::ExecRows(ctx, db, kDeletePlaylist, {p.id, p.account_id});
}

constexpr std::string_view kTouchPlaylist = R"sql(-- name: TouchPlaylist :exec
UPDATE playlists SET updated_at = ? WHERE id = ?)sql";

// Moves the playlist up in PlaylistsOf, which sorts by updated_at. The entry statements below
// leave that column alone, so a change of entries shows there only if this is called too.
Status TouchPlaylist(const Context& ctx, sqlitedb::DBTX& db, const TouchPlaylistParams& p) {
  return sqlitedb::Exec(ctx, db, kTouchPlaylist, {p.updated_at, p.id});
}

constexpr std::string_view kPlaylistEntriesOf = R"sql(-- name: PlaylistEntriesOf :many
SELECT e.id, e.track_id FROM playlist_entries e JOIN playlists p ON p.id = e.playlist_id
WHERE e.playlist_id = ? AND p.account_id = ?
ORDER BY e.position, e.id)sql";

// The join to playlists is there for the account check alone; no column of it is selected. An
// empty vector therefore means either an empty playlist or one that is not the account's.
Result<std::vector<PlaylistEntryRow>> PlaylistEntriesOf(const Context& ctx, sqlitedb::DBTX& db,
                                                        const PlaylistOfParams& p) {
  return sqlitedb::QueryMany<PlaylistEntryRow>(ctx, db, kPlaylistEntriesOf, {p.id, p.account_id},
                                               [](Rows& rows, PlaylistEntryRow& r) { return rows.Scan(r.id, r.track_id); });
}

// Without entries max(position) is NULL, which ifnull turns into 0. Count and greatest position
// can differ: positions 1, 2 and 5 give entries 3 and last_position 5, so an entry appended at the
// end belongs at 6, not 4.
constexpr std::string_view kPlaylistFill = R"sql(-- name: PlaylistFill :one
SELECT count(*), ifnull(max(position), 0) FROM playlist_entries WHERE playlist_id = ?)sql";

Result<PlaylistFillRow> PlaylistFill(const Context& ctx, sqlitedb::DBTX& db, const Bytes& playlist_id) {
  return sqlitedb::QueryOne<PlaylistFillRow>(ctx, db, kPlaylistFill, {playlist_id}, [](Rows& rows, PlaylistFillRow& r) {
    return rows.Scan(r.entries, r.last_position);
  });
}

constexpr std::string_view kInsertPlaylistEntry = R"sql(-- name: InsertPlaylistEntry :exec
INSERT INTO playlist_entries (id, playlist_id, track_id, position, added_at) VALUES (?, ?, ?, ?, ?))sql";

Status InsertPlaylistEntry(const Context& ctx, sqlitedb::DBTX& db, const InsertPlaylistEntryParams& p) {
  return sqlitedb::Exec(ctx, db, kInsertPlaylistEntry, {p.id, p.playlist_id, p.track_id, p.position, p.added_at});
}

constexpr std::string_view kDeletePlaylistEntry = R"sql(-- name: DeletePlaylistEntry :execrows
DELETE FROM playlist_entries WHERE id = ? AND playlist_id = ?)sql";

// The remaining positions are not closed up: deleting the middle one of 1, 2, 3 leaves 1 and 3,
// and the order still holds.
Result<int64_t> DeletePlaylistEntry(const Context& ctx, sqlitedb::DBTX& db, const DeletePlaylistEntryParams& p) {
  return sqlitedb::ExecRows(ctx, db, kDeletePlaylistEntry, {p.id, p.playlist_id});
}

constexpr std::string_view kShiftPlaylistEntries = R"sql(-- name: ShiftPlaylistEntries :exec
UPDATE playlist_entries SET position = position + ? WHERE playlist_id = ?)sql";

// All entries move by the same amount, so their relative order stays: by = 10 turns 1, 2, 3 into
// 11, 12, 13. A negative value moves them down.
Status ShiftPlaylistEntries(const Context& ctx, sqlitedb::DBTX& db, const ShiftPlaylistEntriesParams& p) {
  return sqlitedb::Exec(ctx, db, kShiftPlaylistEntries, {p.by, p.playlist_id});
}

constexpr std::string_view kSetEntryPosition = R"sql(-- name: SetEntryPosition :execrows
UPDATE playlist_entries SET position = ? WHERE id = ? AND playlist_id = ?)sql";

// The playlist id in the WHERE clause keeps an entry of another playlist from being moved; such a
// call returns 0. Entries that end up sharing a position are ordered by id in PlaylistEntriesOf.
Result<int64_t> SetEntryPosition(const Context& ctx, sqlitedb::DBTX& db, const SetEntryPositionParams& p) {
  return sqlitedb::ExecRows(ctx, db, kSetEntryPosition, {p.position, p.id, p.playlist_id});
}

// The leading comma continues the select list, so this piece must directly follow
// kMusicTrackColumns.
constexpr std::string_view kPlaylistAlbumTitle = R"sql(
, a.title)sql";
// An age limit of 99 or more switches the age test off. Below that an album without age_min is
// hidden: with limit 12, an album rated 12 passes, while 16 and NULL do not. In the sort, the
// comparison with 'present' is 0 for present files and 1 for others, so present files at 320 and
// 128 come before a missing one at 1000.
constexpr std::string_view kPlaylistTracksWhere = R"sql(
JOIN media_items a ON a.id = t.parent_id
WHERE t.kind = 'track' AND t.id IN (SELECT unhex(value) FROM json_each(?3))
  AND a.kind = 'album' AND a.parent_id IS NULL
  AND a.library_id IN (SELECT unhex(value) FROM json_each(?1))
  AND (?2 >= 99 OR (a.age_min IS NOT NULL AND a.age_min <= ?2))
ORDER BY t.id, f.presence <> 'present', ifnull(an.bit_rate, 0) DESC)sql";
constexpr std::string_view kPlaylistTracksHead = "-- name: PlaylistTracks :many";
constexpr std::string_view kPlaylistTracks =
    Joined<kPlaylistTracksHead, kMusicTrackColumns, kPlaylistAlbumTitle, kMusicTrackFrom, kPlaylistTracksWhere>::kText;

// The numbered parameters are bound as ?1 libs, ?2 age_limit, ?3 tracks, although ?3 appears first
// in the text. The list '[]' for either JSON argument matches nothing. A requested track that
// fails a condition is simply absent, so match results by track id, not by place in the list.
Result<std::vector<SearchMusicTracksRow>> PlaylistTracks(const Context& ctx, sqlitedb::DBTX& db,
                                                         const PlaylistTracksParams& p) {
  return sqlitedb::QueryMany<SearchMusicTracksRow>(ctx, db, kPlaylistTracks, {p.libs, p.age_limit, p.tracks},
                                                   ScanMusicTrackHit);
}

}  // namespace quillmere::dbgen
