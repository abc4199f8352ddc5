/*
 * Runs the SQL behind federated copies: it records each copy's progress, finds the local files an
 * item is made of, and carries watch progress from one item to another. Functions hold no state;
 * each binds its arguments to a query constant and hands it to the sqlitedb helpers with the
 * caller's handle, so any grouping into a transaction is up to the caller. Binding and scanning go
 * by position, so a query's placeholders and column list must change together with the code beside
 * it. Path lookups take a JSON array as one text argument, which json_each unpacks inside SQLite.
 */
#include "dbgen/federation.h"

#include "dbgen/pieces.h"

namespace quillmere::dbgen {

using sqlitedb::Bytes;
using sqlitedb::Rows;

namespace {

// Shared by both listing queries below, so their SELECT lists must keep exactly this column order;
// swapping two columns of the same type would compile and silently fill the wrong fields.
Status ScanCopy(Rows& rows, FederationCopyRow& r) {
  return rows.Scan(r.id, r.link_id, r.account_id, r.remote_item, r.title, r.library_id, r.state, r.bytes_done,
                   r.bytes_total, r.error, r.created_at, r.updated_at);
}

}  // namespace

constexpr std::string_view kInsertFederationCopy = R"sql(-- name: InsertFederationCopy :exec
INSERT INTO federation_copies (id, link_id, account_id, remote_item, title, library_id, state, bytes_done,
                               bytes_total, error, created_at, updated_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?))sql";

Status InsertFederationCopy(const Context& ctx, sqlitedb::DBTX& db, const FederationCopyRow& p) {
  return sqlitedb::Exec(ctx, db, kInsertFederationCopy,
                        {p.id, p.link_id, p.account_id, p.remote_item, p.title, p.library_id, p.state, p.bytes_done,
                         p.bytes_total, p.error, p.created_at, p.updated_at});
}

// Only progress, outcome, title and updated_at can change; link, account, remote item, library and
// created_at stay as inserted. The WHERE tests no state, so a late update also overwrites a row
// that InterruptFederationCopies has already failed.
constexpr std::string_view kUpdateFederationCopy = R"sql(-- name: UpdateFederationCopy :execrows
UPDATE federation_copies SET state = ?, bytes_done = ?, bytes_total = ?, error = ?, title = ?, updated_at = ?
WHERE id = ?)sql";

// The id binds last because its placeholder sits in the WHERE clause, unlike in the insert. A
// result of 0 means no row has that id.
Result<int64_t> UpdateFederationCopy(const Context& ctx, sqlitedb::DBTX& db, const FederationCopyRow& p) {
  return sqlitedb::ExecRows(ctx, db, kUpdateFederationCopy,
                            {p.state, p.bytes_done, p.bytes_total, p.error, p.title, p.updated_at, p.id});
}

// Newest first, with id breaking ties so that rows created at the same time keep a stable order.
// Rows beyond the newest 200 are not returned.
constexpr std::string_view kFederationCopiesOfLink = R"sql(-- name: FederationCopiesOfLink :many
SELECT id, link_id, account_id, remote_item, title, library_id, state, bytes_done, bytes_total, error,
       created_at, updated_at
FROM federation_copies WHERE link_id = ? ORDER BY created_at DESC, id DESC LIMIT 200)sql";

Result<std::vector<FederationCopyRow>> FederationCopiesOfLink(const Context& ctx, sqlitedb::DBTX& db,
                                                              const Bytes& link_id) {
  return sqlitedb::QueryMany<FederationCopyRow>(ctx, db, kFederationCopiesOfLink, {link_id}, ScanCopy);
}

constexpr std::string_view kFederationCopiesOfAccount = R"sql(-- name: FederationCopiesOfAccount :many
SELECT id, link_id, account_id, remote_item, title, library_id, state, bytes_done, bytes_total, error,
       created_at, updated_at
FROM federation_copies WHERE account_id = ? ORDER BY created_at DESC, id DESC LIMIT 200)sql";

Result<std::vector<FederationCopyRow>> FederationCopiesOfAccount(const Context& ctx, sqlitedb::DBTX& db,
                                                                 const Bytes& account_id) {
  return sqlitedb::QueryMany<FederationCopyRow>(ctx, db, kFederationCopiesOfAccount, {account_id}, ScanCopy);
}

// Covers every link and account, so a copy still in progress when this runs is marked failed too.
// Byte counts are left alone and keep showing how far each copy got.
constexpr std::string_view kInterruptFederationCopies = R"sql(-- name: InterruptFederationCopies :execrows
UPDATE federation_copies SET state = 'failed', error = 'interrupted', updated_at = ?
WHERE state IN ('queued', 'running'))sql";

Result<int64_t> InterruptFederationCopies(const Context& ctx, sqlitedb::DBTX& db, int64_t now) {
  return sqlitedb::ExecRows(ctx, db, kInterruptFederationCopies, {now});
}

// The parent is a LEFT JOIN so that an item without one still yields a row, with a NULL parent
// number. The root is an inner join: an item whose root_id matches no row gives no result.
constexpr std::string_view kCopyHead = R"sql(-- name: CopyHead :one
SELECT i.kind, i.index_number, p.index_number, r.title, r.year, r.kind
FROM media_items i
JOIN media_items r ON r.id = i.root_id
LEFT JOIN media_items p ON p.id = i.parent_id
WHERE i.id = ? AND i.kind IN ('movie', 'series', 'season', 'episode'))sql";

Result<CopyHeadRow> CopyHead(const Context& ctx, sqlitedb::DBTX& db, const Bytes& item_id) {
  return sqlitedb::QueryOne<CopyHeadRow>(ctx, db, kCopyHead, {item_id}, [](Rows& rows, CopyHeadRow& r) {
    return rows.Scan(r.kind, r.number, r.parent_number, r.root_title, r.root_year, r.root_kind);
  });
}

// One id serves every level: a movie or episode matches by its own id, a season's episodes by
// parent_id, a series' episodes by root_id. The digest is returned only if its recorded size
// equals the file's current size; otherwise, or with no checksum row, the text is empty. Missing
// numbers become 0, so a movie with neither parent nor index sorts as 0, 0. An item with several
// files gives one row per file, ordered by file id.
constexpr std::string_view kCopyFiles = R"sql(-- name: CopyFiles :many
SELECT s.root_path, f.rel_path, f.size_bytes, f.mtime, d.kind,
       coalesce(p.index_number, 0), coalesce(d.index_number, 0),
       CASE WHEN c.state = 'ok' AND c.size_bytes = f.size_bytes THEN lower(hex(c.digest)) ELSE '' END
FROM media_items d
JOIN editions e ON e.item_id = d.id
JOIN media_versions v ON v.edition_id = e.id
JOIN media_files f ON f.version_id = v.id
JOIN library_sources s ON s.id = f.source_id
LEFT JOIN media_items p ON p.id = d.parent_id
LEFT JOIN file_checksums c ON c.file_id = f.id
WHERE (d.id = ?1 OR d.parent_id = ?1 OR d.root_id = ?1) AND d.kind IN ('movie', 'episode')
  AND f.presence = 'present' AND s.state = 'online' AND s.root_path NOT LIKE 'federation:%'
ORDER BY coalesce(p.index_number, 0), coalesce(d.index_number, 0), f.id)sql";

Result<std::vector<CopyFileRow>> CopyFiles(const Context& ctx, sqlitedb::DBTX& db, const Bytes& item_id) {
  return sqlitedb::QueryMany<CopyFileRow>(ctx, db, kCopyFiles, {item_id}, [](Rows& rows, CopyFileRow& r) {
    return rows.Scan(r.root_path, r.rel_path, r.size_bytes, r.mtime, r.kind, r.season, r.episode, r.sha256);
  });
}

// Carrying watch progress.

constexpr std::string_view kItemRoot = R"sql(-- name: ItemRoot :one
SELECT root_id FROM media_items WHERE id = ?)sql";

Result<Bytes> ItemRoot(const Context& ctx, sqlitedb::DBTX& db, const Bytes& item_id) {
  return sqlitedb::QueryOne<Bytes>(ctx, db, kItemRoot, {item_id}, [](Rows& rows, Bytes& b) { return rows.Scan(b); });
}

// Stored backslashes are turned into slashes before comparing, so the JSON paths must already use
// slashes: a stored 'Show\e1.mkv' matches 'Show/e1.mkv'. DISTINCT counts a path once even if two
// sources of the library hold it, so the result never exceeds the number of distinct paths passed
// in.
constexpr std::string_view kCountCopiedPaths = R"sql(-- name: CountCopiedPaths :one
SELECT count(DISTINCT replace(f.rel_path, '\', '/'))
FROM media_files f
JOIN library_sources s ON s.id = f.source_id
JOIN media_versions v ON v.id = f.version_id
JOIN editions e ON e.id = v.edition_id
WHERE s.library_id = ?1 AND replace(f.rel_path, '\', '/') IN (SELECT value FROM json_each(?2)))sql";

Result<int64_t> CountCopiedPaths(const Context& ctx, sqlitedb::DBTX& db, const Bytes& library_id,
                                 const std::string& paths) {
  return sqlitedb::QueryOne<int64_t>(ctx, db, kCountCopiedPaths, {library_id, paths},
                                     [](Rows& rows, int64_t& n) { return rows.Scan(n); });
}

// DISTINCT folds an item's several matching files into one row. Paths follow the same slash rule
// as CountCopiedPaths.
constexpr std::string_view kCopiedItems = R"sql(-- name: CopiedItems :many
SELECT DISTINCT d.id, d.kind, coalesce(p.index_number, 0), coalesce(d.index_number, 0)
FROM media_files f
JOIN library_sources s ON s.id = f.source_id
JOIN media_versions v ON v.id = f.version_id
JOIN editions e ON e.id = v.edition_id
JOIN media_items d ON d.id = e.item_id
LEFT JOIN media_items p ON p.id = d.parent_id
WHERE s.library_id = ?1 AND replace(f.rel_path, '\', '/') IN (SELECT value FROM json_each(?2))
  AND d.kind IN ('movie', 'episode'))sql";

Status ScanNumbered(Rows& rows, NumberedItemRow& r) { return rows.Scan(r.id, r.kind, r.season, r.episode); }

Result<std::vector<NumberedItemRow>> CopiedItems(const Context& ctx, sqlitedb::DBTX& db, const Bytes& library_id,
                                                 const std::string& paths) {
  return sqlitedb::QueryMany<NumberedItemRow>(ctx, db, kCopiedItems, {library_id, paths}, ScanNumbered);
}

// Gives the same columns as CopiedItems, so episodes from either query can be paired by season and
// episode number. A missing number reads as 0 and cannot be told from a real 0.
constexpr std::string_view kEpisodesOfRoot = R"sql(-- name: EpisodesOfRoot :many
SELECT d.id, d.kind, coalesce(p.index_number, 0), coalesce(d.index_number, 0)
FROM media_items d LEFT JOIN media_items p ON p.id = d.parent_id
WHERE d.root_id = ? AND d.kind = 'episode')sql";

Result<std::vector<NumberedItemRow>> EpisodesOfRoot(const Context& ctx, sqlitedb::DBTX& db, const Bytes& root_id) {
  return sqlitedb::QueryMany<NumberedItemRow>(ctx, db, kEpisodesOfRoot, {root_id}, ScanNumbered);
}

// An account with no row for the target gets one; an existing row is replaced only by a strictly
// newer client event. With source 100 and target 90 the source wins; with 100 and 100 the target
// stays and is not counted. Since client_event_at is copied along, repeating the call changes
// nothing until the source moves on. The upsert relies on a unique key over account_id and
// item_id.
constexpr std::string_view kCarryResumePoints = R"sql(-- name: CarryResumePoints :execrows
INSERT INTO playback_progress (account_id, item_id, position_ms, duration_ms, completed, client_event_at, updated_at)
SELECT account_id, ?2, position_ms, duration_ms, completed, client_event_at, updated_at
FROM playback_progress WHERE item_id = ?1
ON CONFLICT (account_id, item_id) DO UPDATE SET
  position_ms = excluded.position_ms, duration_ms = excluded.duration_ms, completed = excluded.completed,
  client_event_at = excluded.client_event_at, updated_at = excluded.updated_at
WHERE excluded.client_event_at > playback_progress.client_event_at)sql";

Result<int64_t> CarryResumePoints(const Context& ctx, sqlitedb::DBTX& db, const CarryProgressParams& p) {
  return sqlitedb::ExecRows(ctx, db, kCarryResumePoints, {p.from_item, p.to_item});
}

// Yields one row per account, holding its latest viewing of the source item. Accounts with any
// history on the target are left out, so once InsertCarriedHistory has stored a row for the
// target, that account no longer appears and a repeat adds no duplicate.
constexpr std::string_view kHistoryToCarry = R"sql(-- name: HistoryToCarry :many
SELECT h.account_id, max(h.watched_at) FROM watch_history h
WHERE h.item_id = ?1
  AND NOT EXISTS (SELECT 1 FROM watch_history o WHERE o.item_id = ?2 AND o.account_id = h.account_id)
GROUP BY h.account_id)sql";

Result<std::vector<HistoryToCarryRow>> HistoryToCarry(const Context& ctx, sqlitedb::DBTX& db,
                                                      const CarryProgressParams& p) {
  return sqlitedb::QueryMany<HistoryToCarryRow>(ctx, db, kHistoryToCarry, {p.from_item, p.to_item},
                                                [](Rows& rows, HistoryToCarryRow& r) {
                                                  return rows.Scan(r.account_id, r.watched_at);
                                                });
}

constexpr std::string_view kInsertCarriedHistory = R"sql(-- name: InsertCarriedHistory :exec
INSERT INTO watch_history (id, account_id, item_id, watched_at) VALUES (?, ?, ?, ?))sql";

// The caller supplies the new row's id, as HistoryToCarry returns only the account and time;
// item_id should be the target item, or the NOT EXISTS check there will not see the row.
Status InsertCarriedHistory(const Context& ctx, sqlitedb::DBTX& db, const InsertHistoryParams& p) {
  return sqlitedb::Exec(ctx, db, kInsertCarriedHistory, {p.id, p.account_id, p.item_id, p.watched_at});
}

}  // namespace quillmere::dbgen
