/*
 * Marks a media file as deleted and supports rewriting film titles taken from file names, each
 * with one SQL statement on the handle passed in. FilenameTitles pairs a stored title with a file
 * path, and SetFilenameTitle replaces the value for that row's item.
 */
#include "dbgen/curation.h"

namespace quillmere::dbgen {

using sqlitedb::Rows;

// ?1 fills both time columns, so two bound values cover three places.
constexpr std::string_view kMarkRemovedFile = R"sql(-- name: MarkRemovedFile :exec
UPDATE media_files SET presence = 'deleted', presence_since = ?1, updated_at = ?1 WHERE id = ?2)sql";

Status MarkRemovedFile(const Context& ctx, sqlitedb::DBTX& db, const RemovedFileParams& p) {
  return sqlitedb::Exec(ctx, db, kMarkRemovedFile, {p.now, p.id});
}

// The joins multiply rows: a film with two files on disk gives its title twice, one with none
// gives no row.
constexpr std::string_view kFilenameTitles = R"sql(-- name: FilenameTitles :many
SELECT i.id, v.value, f.rel_path
FROM metadata_values v
JOIN media_items i ON i.id = v.item_id AND i.parent_id IS NULL AND i.kind = 'movie'
JOIN editions e ON e.item_id = i.id
JOIN media_versions mv ON mv.edition_id = e.id
JOIN media_files f ON f.version_id = mv.id AND f.presence NOT IN ('missing', 'deleted')
WHERE v.field = 'title' AND v.source = 'filename'
ORDER BY i.id, f.rel_path)sql";

Result<std::vector<FilenameTitleRow>> FilenameTitles(const Context& ctx, sqlitedb::DBTX& db) {
  return sqlitedb::QueryMany<FilenameTitleRow>(ctx, db, kFilenameTitles, {}, [](Rows& rows, FilenameTitleRow& r) {
    return rows.Scan(r.item_id, r.value, r.rel_path);
  });
}

// Update only: an item without a "filename" title gets no new row.
constexpr std::string_view kSetFilenameTitle = R"sql(-- name: SetFilenameTitle :exec
UPDATE metadata_values SET value = ?, collected_at = ?
WHERE item_id = ? AND field = 'title' AND source = 'filename')sql";

Status SetFilenameTitle(const Context& ctx, sqlitedb::DBTX& db, const SetFilenameTitleParams& p) {
  return sqlitedb::Exec(ctx, db, kSetFilenameTitle, {p.value, p.collected_at, p.item_id});
}

}  // namespace quillmere::dbgen
