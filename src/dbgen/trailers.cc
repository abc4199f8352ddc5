/*
 * Reads and writes the extras of works in media_extras, where a row comes either from a file
 * (source 'local') or from a provider's video (source 'youtube'). For local trailers,
 * LibraryExtraFiles and LibraryWorkFiles supply the files to match, and DeleteLocalTrailers and
 * UpsertLocalTrailer store the outcome. For videos, VideosToAsk picks the works, DeleteVideos and
 * InsertVideo replace their rows, and UpsertVideoSync records the ask so that the work drops out
 * of the next pick. Arguments and scanned fields go by position.
 */
#include "dbgen/trailers.h"

namespace quillmere::dbgen {

using sqlitedb::Rows;

// The joins are LEFT because a provider's video has no file: its row must still come back, with
// the file, source and analysis columns NULL. An inner join would drop it.
constexpr std::string_view kTrailersOf = R"sql(-- name: TrailersOf :many
SELECT x.id, x.item_id, x.kind, x.source, x.name, x.language, x.external_key, x.official, x.position, x.file_id,
       s.root_path, f.rel_path, f.presence, s.state, f.mtime, f.size_bytes, a.container, a.duration_ms
FROM media_extras x
LEFT JOIN media_files f ON f.id = x.file_id
LEFT JOIN library_sources s ON s.id = f.source_id
LEFT JOIN media_analyses a ON a.file_id = f.id
WHERE x.item_id = ?
ORDER BY x.position, x.id)sql";

Result<std::vector<TrailersOfRow>> TrailersOf(const Context& ctx, sqlitedb::DBTX& db, const Bytes& item_id) {
  return sqlitedb::QueryMany<TrailersOfRow>(ctx, db, kTrailersOf, {item_id}, [](Rows& rows, TrailersOfRow& r) {
    return rows.Scan(r.id, r.item_id, r.kind, r.source, r.name, r.language, r.external_key, r.official, r.position,
                     r.file_id, r.root_path, r.rel_path, r.presence, r.source_state, r.mtime, r.size_bytes,
                     r.container, r.duration_ms);
  });
}

// The empty blob stands in the place of root_id, so that this query and LibraryWorkFiles return
// the same four columns and can share one scanner.
constexpr std::string_view kLibraryExtraFiles = R"sql(-- name: LibraryExtraFiles :many
SELECT f.id, f.source_id, x'', f.rel_path
FROM media_files f JOIN library_sources s ON s.id = f.source_id
WHERE s.library_id = ? AND f.identify_state = 'extra' AND f.presence = 'present'
ORDER BY f.source_id, f.rel_path)sql";

namespace {
Status ScanLibraryFile(Rows& rows, LibraryFileRow& r) { return rows.Scan(r.file_id, r.source_id, r.root_id, r.rel_path); }
}  // namespace

Result<std::vector<LibraryFileRow>> LibraryExtraFiles(const Context& ctx, sqlitedb::DBTX& db, const Bytes& library_id) {
  return sqlitedb::QueryMany<LibraryFileRow>(ctx, db, kLibraryExtraFiles, {library_id}, ScanLibraryFile);
}

// The inner joins climb from the file through its version and edition to the item, so a file
// without a version is left out. There is no ORDER BY: callers must not count on an order.
constexpr std::string_view kLibraryWorkFiles = R"sql(-- name: LibraryWorkFiles :many
SELECT f.id, f.source_id, i.root_id, f.rel_path
FROM media_files f
JOIN library_sources s ON s.id = f.source_id
JOIN media_versions v ON v.id = f.version_id
JOIN editions e ON e.id = v.edition_id
JOIN media_items i ON i.id = e.item_id
WHERE s.library_id = ? AND f.presence = 'present')sql";

Result<std::vector<LibraryFileRow>> LibraryWorkFiles(const Context& ctx, sqlitedb::DBTX& db, const Bytes& library_id) {
  return sqlitedb::QueryMany<LibraryFileRow>(ctx, db, kLibraryWorkFiles, {library_id}, ScanLibraryFile);
}

// An empty keep array "[]" makes NOT IN true for the rows, so the library's local trailers all go.
// Entries must be valid hex: unhex gives NULL for anything else, and a NULL in the list keeps NOT
// IN from ever being true, so nothing would be deleted.
constexpr std::string_view kDeleteLocalTrailers = R"sql(-- name: DeleteLocalTrailers :exec
DELETE FROM media_extras
WHERE source = 'local'
  AND item_id IN (SELECT id FROM media_items WHERE library_id = ?1)
  AND file_id NOT IN (SELECT unhex(value) FROM json_each(?2)))sql";

Status DeleteLocalTrailers(const Context& ctx, sqlitedb::DBTX& db, const DeleteLocalTrailersParams& p) {
  return sqlitedb::Exec(ctx, db, kDeleteLocalTrailers, {p.library_id, p.keep});
}

// The conflict target repeats the WHERE because SQLite matches it to a partial unique index on
// file_id. On a conflict the passed id and created_at are ignored.
constexpr std::string_view kUpsertLocalTrailer = R"sql(-- name: UpsertLocalTrailer :exec
INSERT INTO media_extras (id, item_id, kind, source, file_id, name, created_at)
VALUES (?1, ?2, ?3, 'local', ?4, ?5, ?6)
ON CONFLICT (file_id) WHERE file_id IS NOT NULL DO UPDATE SET
  item_id = excluded.item_id, kind = excluded.kind, name = excluded.name)sql";

Status UpsertLocalTrailer(const Context& ctx, sqlitedb::DBTX& db, const UpsertLocalTrailerParams& p) {
  return sqlitedb::Exec(ctx, db, kUpsertLocalTrailer, {p.id, p.item_id, p.kind, p.file_id, p.name, p.created_at});
}

// The provider (?2) filters both joins; in the LEFT JOIN it must stay in the ON clause, since in
// WHERE it would drop the works that have no sync row yet. The time bound is strict: with
// retry_before 1000, a work checked at 999 is asked again and one checked at 1000 is not.
constexpr std::string_view kVideosToAsk = R"sql(-- name: VideosToAsk :many
SELECT i.id, i.kind, e.external_id
FROM media_items i
JOIN external_ids e ON e.item_id = i.id AND e.provider = ?2
LEFT JOIN media_extras_sync y ON y.item_id = i.id AND y.provider = ?2
WHERE i.library_id = ?1 AND i.parent_id IS NULL AND i.kind IN ('movie', 'series')
  AND (y.item_id IS NULL OR y.external_id <> e.external_id OR y.checked_at < ?3)
ORDER BY i.added_at DESC
LIMIT ?4)sql";

Result<std::vector<VideosToAskRow>> VideosToAsk(const Context& ctx, sqlitedb::DBTX& db, const VideosToAskParams& p) {
  return sqlitedb::QueryMany<VideosToAskRow>(
      ctx, db, kVideosToAsk, {p.library_id, p.provider, p.retry_before, p.lim},
      [](Rows& rows, VideosToAskRow& r) { return rows.Scan(r.item_id, r.kind, r.external_id); });
}

constexpr std::string_view kDeleteVideos = R"sql(-- name: DeleteVideos :exec
DELETE FROM media_extras WHERE item_id = ? AND source = 'youtube' AND provider = ?)sql";

Status DeleteVideos(const Context& ctx, sqlitedb::DBTX& db, const DeleteVideosParams& p) {
  return sqlitedb::Exec(ctx, db, kDeleteVideos, {p.item_id, p.provider});
}

// A plain INSERT without a conflict clause: the earlier videos of the item and provider have to be
// removed with DeleteVideos first, or they stay beside the new ones. file_id is left out, as a
// video has no file.
constexpr std::string_view kInsertVideo = R"sql(-- name: InsertVideo :exec
INSERT INTO media_extras (id, item_id, kind, source, external_key, language, name, official, provider, position,
                          created_at)
VALUES (?, ?, ?, 'youtube', ?, ?, ?, ?, ?, ?, ?))sql";

Status InsertVideo(const Context& ctx, sqlitedb::DBTX& db, const InsertVideoParams& p) {
  return sqlitedb::Exec(ctx, db, kInsertVideo,
                        {p.id, p.item_id, p.kind, p.external_key, p.language, p.name, p.official, p.provider,
                         p.position, p.created_at});
}

// Keeps one row per item and provider. The external id is stored with the time so that VideosToAsk
// notices when the work's id at the provider has changed since.
constexpr std::string_view kUpsertVideoSync = R"sql(-- name: UpsertVideoSync :exec
INSERT INTO media_extras_sync (item_id, provider, external_id, checked_at) VALUES (?, ?, ?, ?)
ON CONFLICT (item_id, provider) DO UPDATE SET
  external_id = excluded.external_id, checked_at = excluded.checked_at)sql";

Status UpsertVideoSync(const Context& ctx, sqlitedb::DBTX& db, const UpsertVideoSyncParams& p) {
  return sqlitedb::Exec(ctx, db, kUpsertVideoSync, {p.item_id, p.provider, p.external_id, p.checked_at});
}

}  // namespace quillmere::dbgen
