/*
 * Runs fixed SQL over artwork_assets and the tables around it, binding values by position and
 * scanning rows by position, so a statement, its argument list and its scanner have to change
 * together. Tone analysis is a loop over shared state: ArtworkToAnalyze hands out rows whose
 * analyzed_at is null, SetArtworkTone fills that column and so takes a row out of the loop, and
 * UpsertLocalArtwork clears it again when an image is replaced.
 */
#include "dbgen/artwork.h"

namespace quillmere::dbgen {

using sqlitedb::Rows;

// ScanArtworkAsset reads this column list and the one in kArtworkToAnalyze, so both must keep the
// same columns in the same order.
constexpr std::string_view kGetArtwork = R"sql(-- name: GetArtwork :one
SELECT id, item_id, kind, source, remote_path, language, width, height, created_at, locked, dominant_color, focus_x,
       analyzed_at
FROM artwork_assets WHERE id = ?)sql";

Result<ArtworkAsset> GetArtwork(const Context& ctx, sqlitedb::DBTX& db, const Bytes& id) {
  return sqlitedb::QueryOne<ArtworkAsset>(ctx, db, kGetArtwork, {id}, ScanArtworkAsset);
}

// Paging goes by id instead of an offset because analysed rows leave the result between pages; an
// offset would then skip rows. A row that stays unanalysed is passed once the caller moves after
// beyond its id, so it cannot hold up the walk.
constexpr std::string_view kArtworkToAnalyze = R"sql(-- name: ArtworkToAnalyze :many
SELECT id, item_id, kind, source, remote_path, language, width, height, created_at, locked, dominant_color, focus_x,
       analyzed_at
FROM artwork_assets WHERE analyzed_at IS NULL AND id > ?
ORDER BY id LIMIT ?)sql";

Result<std::vector<ArtworkAsset>> ArtworkToAnalyze(const Context& ctx, sqlitedb::DBTX& db,
                                                   const ArtworkToAnalyzeParams& p) {
  return sqlitedb::QueryMany<ArtworkAsset>(ctx, db, kArtworkToAnalyze, {p.after, p.max_rows}, ScanArtworkAsset);
}

// If the image was replaced while it was being analysed, the path no longer matches, no row
// changes, and the old picture's tone is not stored on the new one.
constexpr std::string_view kSetArtworkTone = R"sql(-- name: SetArtworkTone :exec
UPDATE artwork_assets SET dominant_color = ?, focus_x = ?, analyzed_at = ?
WHERE id = ? AND remote_path = ?)sql";

Status SetArtworkTone(const Context& ctx, sqlitedb::DBTX& db, const SetArtworkToneParams& p) {
  return sqlitedb::Exec(ctx, db, kSetArtworkTone, {p.dominant_color, p.focus_x, p.analyzed_at, p.id, p.remote_path});
}

// An item with two present files gives two rows. The parent is a LEFT JOIN so that films without
// one stay in the result: episode 5 under a parent numbered 2 gives 5 and 2, a film with neither
// number gives 0 and 0.
constexpr std::string_view kLocalArtworkWorks = R"sql(-- name: LocalArtworkWorks :many
SELECT f.source_id, s.root_path, f.rel_path, i.id, i.kind, i.root_id, i.parent_id, coalesce(i.index_number, 0),
       coalesce(p.index_number, 0)
FROM library_sources s
JOIN media_files f ON f.source_id = s.id AND f.presence = 'present'
JOIN media_versions v ON v.id = f.version_id
JOIN editions e ON e.id = v.edition_id
JOIN media_items i ON i.id = e.item_id AND i.kind IN ('movie', 'episode')
LEFT JOIN media_items p ON p.id = i.parent_id
WHERE s.library_id = ?
ORDER BY f.rel_path)sql";

Result<std::vector<LocalArtworkWorksRow>> LocalArtworkWorks(const Context& ctx, sqlitedb::DBTX& db,
                                                            const Bytes& library_id) {
  return sqlitedb::QueryMany<LocalArtworkWorksRow>(
      ctx, db, kLocalArtworkWorks, {library_id}, [](Rows& rows, LocalArtworkWorksRow& r) {
        return rows.Scan(r.source_id, r.root_path, r.rel_path, r.item_id, r.kind, r.root_id, r.parent_id,
                         r.index_number, r.season_index);
      });
}

constexpr std::string_view kLibraryLocalArtwork = R"sql(-- name: LibraryLocalArtwork :many
SELECT a.id, a.item_id, a.kind, a.source, a.remote_path
FROM artwork_assets a JOIN media_items i ON i.id = a.item_id
WHERE i.library_id = ? AND a.source LIKE 'local:%')sql";

Result<std::vector<LibraryLocalArtworkRow>> LibraryLocalArtwork(const Context& ctx, sqlitedb::DBTX& db,
                                                                const Bytes& library_id) {
  return sqlitedb::QueryMany<LibraryLocalArtworkRow>(
      ctx, db, kLibraryLocalArtwork, {library_id}, [](Rows& rows, LibraryLocalArtworkRow& r) {
        return rows.Scan(r.id, r.item_id, r.kind, r.source, r.remote_path);
      });
}

// created_at is absent from the update, so a replaced image keeps its first creation time. The id
// does change, so a lookup by the old id finds nothing afterwards.
constexpr std::string_view kUpsertLocalArtwork = R"sql(-- name: UpsertLocalArtwork :exec
INSERT INTO artwork_assets (id, item_id, kind, source, remote_path, created_at) VALUES (?, ?, ?, ?, ?, ?)
ON CONFLICT (item_id, kind, source) DO UPDATE SET
  id = excluded.id, remote_path = excluded.remote_path, dominant_color = '', focus_x = NULL, analyzed_at = NULL)sql";

Status UpsertLocalArtwork(const Context& ctx, sqlitedb::DBTX& db, const UpsertLocalArtworkParams& p) {
  return sqlitedb::Exec(ctx, db, kUpsertLocalArtwork, {p.id, p.item_id, p.kind, p.source, p.remote_path, p.created_at});
}

constexpr std::string_view kDeleteArtwork = R"sql(-- name: DeleteArtwork :exec
DELETE FROM artwork_assets WHERE id = ?)sql";

Status DeleteArtwork(const Context& ctx, sqlitedb::DBTX& db, const Bytes& id) {
  return sqlitedb::Exec(ctx, db, kDeleteArtwork, {id});
}

constexpr std::string_view kSourceRootPath = R"sql(-- name: SourceRootPath :one
SELECT root_path FROM library_sources WHERE id = ?)sql";

Result<std::string> SourceRootPath(const Context& ctx, sqlitedb::DBTX& db, const Bytes& source_id) {
  return sqlitedb::QueryOne<std::string>(ctx, db, kSourceRootPath, {source_id},
                                         [](Rows& rows, std::string& s) { return rows.Scan(s); });
}

}  // namespace quillmere::dbgen
