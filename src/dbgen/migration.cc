/*
 * Supplies the lookups that match outside viewing records to items and accounts already in the
 * database, then stores those records as progress, watch history and list entries. Items can be
 * found by file path, by provider id, or by series, season and episode number. The three import
 * statements return the number of rows written, and repeating one with the same record writes
 * nothing, so an import can be run again.
 */
#include "dbgen/migration.h"

namespace quillmere::dbgen {

using sqlitedb::Rows;

// Roots of private and music libraries are left out.
constexpr std::string_view kMigrationRoots = R"sql(-- name: MigrationRoots :many
SELECT s.id, s.root_path
FROM library_sources s
JOIN libraries l ON l.id = s.library_id
WHERE l.owner_account_id IS NULL AND l.kind IN ('movies', 'series', 'personal')
ORDER BY s.created_at, s.id)sql";

Result<std::vector<MigrationRootsRow>> MigrationRoots(const Context& ctx, sqlitedb::DBTX& db) {
  return sqlitedb::QueryMany<MigrationRootsRow>(ctx, db, kMigrationRoots, {}, [](Rows& rows, MigrationRootsRow& r) {
    return rows.Scan(r.id, r.root_path);
  });
}

// A file reaches its item through its version and edition, and the inner joins drop a file that
// lacks any of these links. Files that are merely missing are kept; only deleted ones are
// excluded. An item with two files gives two rows.
constexpr std::string_view kMigrationFiles = R"sql(-- name: MigrationFiles :many
SELECT f.source_id, f.rel_path, f.size_bytes, i.id, i.root_id
FROM media_files f
JOIN media_versions v ON v.id = f.version_id
JOIN editions e ON e.id = v.edition_id
JOIN media_items i ON i.id = e.item_id
JOIN libraries l ON l.id = i.library_id
WHERE f.presence <> 'deleted' AND i.kind IN ('movie', 'episode') AND l.owner_account_id IS NULL
ORDER BY f.source_id, f.rel_path)sql";

Result<std::vector<MigrationFilesRow>> MigrationFiles(const Context& ctx, sqlitedb::DBTX& db) {
  return sqlitedb::QueryMany<MigrationFilesRow>(ctx, db, kMigrationFiles, {}, [](Rows& rows, MigrationFilesRow& r) {
    return rows.Scan(r.source_id, r.rel_path, r.size_bytes, r.item_id, r.root_id);
  });
}

// An item known to two providers gives two rows. Episodes are not covered here; they are reached
// from the series id through MigrationEpisodes.
constexpr std::string_view kMigrationExternalIDs = R"sql(-- name: MigrationExternalIDs :many
SELECT x.provider, x.external_id, i.kind, i.id
FROM external_ids x
JOIN media_items i ON i.id = x.item_id
JOIN libraries l ON l.id = i.library_id
WHERE i.kind IN ('movie', 'series') AND l.owner_account_id IS NULL)sql";

Result<std::vector<MigrationExternalIDsRow>> MigrationExternalIDs(const Context& ctx, sqlitedb::DBTX& db) {
  return sqlitedb::QueryMany<MigrationExternalIDsRow>(
      ctx, db, kMigrationExternalIDs, {},
      [](Rows& rows, MigrationExternalIDsRow& r) { return rows.Scan(r.provider, r.external_id, r.kind, r.item_id); });
}

// The table is joined to itself: the parent row gives the season number. An episode with index 5
// under a parent with index 2 yields its root_id, 2, 5 and its own id. An episode without a parent
// is dropped.
constexpr std::string_view kMigrationEpisodes = R"sql(-- name: MigrationEpisodes :many
SELECT e.root_id, s.index_number, e.index_number, e.id
FROM media_items e
JOIN media_items s ON s.id = e.parent_id
WHERE e.kind = 'episode')sql";

Result<std::vector<MigrationEpisodesRow>> MigrationEpisodes(const Context& ctx, sqlitedb::DBTX& db) {
  return sqlitedb::QueryMany<MigrationEpisodesRow>(
      ctx, db, kMigrationEpisodes, {},
      [](Rows& rows, MigrationEpisodesRow& r) { return rows.Scan(r.series_id, r.season, r.episode, r.item_id); });
}

constexpr std::string_view kMigrationAccounts = R"sql(-- name: MigrationAccounts :many
SELECT id, display_name, email FROM accounts WHERE state = 'active' ORDER BY display_name)sql";

Result<std::vector<MigrationAccountsRow>> MigrationAccounts(const Context& ctx, sqlitedb::DBTX& db) {
  return sqlitedb::QueryMany<MigrationAccountsRow>(
      ctx, db, kMigrationAccounts, {},
      [](Rows& rows, MigrationAccountsRow& r) { return rows.Scan(r.id, r.display_name, r.email); });
}

// The later client event wins, whatever updated_at says. With 1000 stored, an incoming 900 or 1000
// changes nothing and returns 0, while 1200 replaces the whole position, even turning completed
// back to false.
constexpr std::string_view kImportProgress = R"sql(-- name: ImportProgress :execrows
INSERT INTO playback_progress (account_id, item_id, position_ms, duration_ms, completed, client_event_at, updated_at)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)
ON CONFLICT (account_id, item_id) DO UPDATE SET
  position_ms = excluded.position_ms, duration_ms = excluded.duration_ms, completed = excluded.completed,
  client_event_at = excluded.client_event_at, updated_at = excluded.updated_at
WHERE excluded.client_event_at > playback_progress.client_event_at)sql";

Result<int64_t> ImportProgress(const Context& ctx, sqlitedb::DBTX& db, const ImportProgressParams& p) {
  return sqlitedb::ExecRows(ctx, db, kImportProgress,
                            {p.account_id, p.item_id, p.position_ms, p.duration_ms, p.completed, p.client_event_at,
                             p.updated_at});
}

// The duplicate test ignores the id, so the same viewing under a fresh id is still skipped. The
// SELECT without a table yields one row or none. Numbered parameters let both parts share the same
// bound values.
constexpr std::string_view kImportWatchHistory = R"sql(-- name: ImportWatchHistory :execrows
INSERT INTO watch_history (id, account_id, item_id, watched_at)
SELECT ?1, ?2, ?3, ?4
WHERE NOT EXISTS (SELECT 1 FROM watch_history WHERE account_id = ?2 AND item_id = ?3 AND watched_at = ?4))sql";

Result<int64_t> ImportWatchHistory(const Context& ctx, sqlitedb::DBTX& db, const ImportWatchHistoryParams& p) {
  return sqlitedb::ExecRows(ctx, db, kImportWatchHistory, {p.id, p.account_id, p.item_id, p.watched_at});
}

// An entry already on the list keeps its first added_at, and the call returns 0.
constexpr std::string_view kImportListEntry = R"sql(-- name: ImportListEntry :execrows
INSERT OR IGNORE INTO account_lists (account_id, item_id, added_at) VALUES (?1, ?2, ?3))sql";

Result<int64_t> ImportListEntry(const Context& ctx, sqlitedb::DBTX& db, const ImportListEntryParams& p) {
  return sqlitedb::ExecRows(ctx, db, kImportListEntry, {p.account_id, p.item_id, p.added_at});
}

}  // namespace quillmere::dbgen
