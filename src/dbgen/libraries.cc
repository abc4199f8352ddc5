/*
 * Stores media libraries, the source folders they are made of, and the links that tie accounts to
 * libraries, and computes totals per library. A library without an owner is shared, and one with
 * an owner is that account's private library; several queries turn on this difference. Removing a
 * library takes several calls whose order matters, because the cleanup statements find their rows
 * through tables that later steps empty. Row counts are returned where a caller may need to know
 * that nothing matched, while calls that return a Status alone do not show it.
 */
#include "dbgen/libraries.h"

namespace quillmere::dbgen {

using sqlitedb::Arg;
using sqlitedb::Bytes;
using sqlitedb::Rows;

// Fills fields by column position, so the SELECT lists of GetLibrary, GetPrivateLibrary and
// ListLibraries must keep this order. The two settings come last, after the timestamps.
Status ScanLibrary(Rows& rows, Library& l) {
  return rows.Scan(l.id, l.name, l.kind, l.owner_account_id, l.created_at, l.updated_at, l.accepts_downloads,
                   l.previews_enabled);
}

// Shared by GetSource, ListLibrarySources and ListSources, whose columns must stay in this order;
// a new column has to be added to the three queries and here together.
Status ScanLibrarySource(Rows& rows, LibrarySource& s) {
  return rows.Scan(s.id, s.library_id, s.root_path, s.state, s.state_since, s.state_detail, s.filesystem,
                   s.last_seen_online_at, s.last_full_scan_at, s.created_at);
}

// Libraries.

constexpr std::string_view kCreateLibrary = R"sql(-- name: CreateLibrary :exec
INSERT INTO libraries (id, name, kind, owner_account_id, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?))sql";

Status CreateLibrary(const Context& ctx, sqlitedb::DBTX& db, const CreateLibraryParams& p) {
  return sqlitedb::Exec(ctx, db, kCreateLibrary, {p.id, p.name, p.kind, p.owner_account_id, p.created_at, p.updated_at});
}

constexpr std::string_view kGetLibrary = R"sql(-- name: GetLibrary :one
SELECT id, name, kind, owner_account_id, created_at, updated_at, accepts_downloads, previews_enabled
FROM libraries WHERE id = ?)sql";

Result<Library> GetLibrary(const Context& ctx, sqlitedb::DBTX& db, const Bytes& id) {
  return sqlitedb::QueryOne<Library>(ctx, db, kGetLibrary, {id}, ScanLibrary);
}

// Treats an account as owning at most one library, since there is no order to choose between
// several. Shared libraries cannot match, because a null owner equals nothing in SQL.
constexpr std::string_view kGetPrivateLibrary = R"sql(-- name: GetPrivateLibrary :one
SELECT id, name, kind, owner_account_id, created_at, updated_at, accepts_downloads, previews_enabled
FROM libraries WHERE owner_account_id = ?)sql";

Result<Library> GetPrivateLibrary(const Context& ctx, sqlitedb::DBTX& db, const Bytes& account_id) {
  return sqlitedb::QueryOne<Library>(ctx, db, kGetPrivateLibrary, {account_id}, ScanLibrary);
}

// Leaves private libraries out. SQLite's built-in lower() folds ASCII letters alone, so names that
// differ in the case of an accented letter sort apart; the id gives equal names a stable order.
constexpr std::string_view kListLibraries = R"sql(-- name: ListLibraries :many
SELECT id, name, kind, owner_account_id, created_at, updated_at, accepts_downloads, previews_enabled
FROM libraries WHERE owner_account_id IS NULL ORDER BY lower(name), id)sql";

Result<std::vector<Library>> ListLibraries(const Context& ctx, sqlitedb::DBTX& db) {
  return sqlitedb::QueryMany<Library>(ctx, db, kListLibraries, {}, ScanLibrary);
}

// Counts matching rows, not list entries: the ids A, A, B give 2 when both are shared libraries. A
// caller that compares the result with the length of its list must remove duplicates first. A
// private library's id is left out just like an unknown one.
constexpr std::string_view kCountLibrariesByIDs = R"sql(-- name: CountLibrariesByIDs :one
SELECT count(*) FROM libraries WHERE owner_account_id IS NULL AND id IN (/*SLICE:ids*/?))sql";

Result<int64_t> CountLibrariesByIDs(const Context& ctx, sqlitedb::DBTX& db, const std::vector<Bytes>& ids) {
  return sqlitedb::QueryOne<int64_t>(ctx, db, kCountLibrariesByIDs, {Arg::List(ids)},
                                     [](Rows& rows, int64_t& n) { return rows.Scan(n); });
}

// Applies to private and shared libraries alike, as the owner is not tested. SQLite counts a
// matched row even if the name stays the same, so 0 means that the id does not exist.
constexpr std::string_view kRenameLibrary = R"sql(-- name: RenameLibrary :execrows
UPDATE libraries SET name = ?, updated_at = ? WHERE id = ?)sql";

Result<int64_t> RenameLibrary(const Context& ctx, sqlitedb::DBTX& db, const RenameLibraryParams& p) {
  return sqlitedb::ExecRows(ctx, db, kRenameLibrary, {p.name, p.updated_at, p.id});
}

constexpr std::string_view kSetLibraryAcceptsDownloads = R"sql(-- name: SetLibraryAcceptsDownloads :execrows
UPDATE libraries SET accepts_downloads = ?, updated_at = ? WHERE id = ?)sql";

Result<int64_t> SetLibraryAcceptsDownloads(const Context& ctx, sqlitedb::DBTX& db,
                                           const SetLibraryAcceptsDownloadsParams& p) {
  return sqlitedb::ExecRows(ctx, db, kSetLibraryAcceptsDownloads, {p.accepts_downloads, p.updated_at, p.id});
}

// Writes its own flag and the update time, so it cannot undo a download setting or name changed at
// the same moment.
constexpr std::string_view kSetLibraryPreviews = R"sql(-- name: SetLibraryPreviews :execrows
UPDATE libraries SET previews_enabled = ?, updated_at = ? WHERE id = ?)sql";

Result<int64_t> SetLibraryPreviews(const Context& ctx, sqlitedb::DBTX& db, const SetLibraryPreviewsParams& p) {
  return sqlitedb::ExecRows(ctx, db, kSetLibraryPreviews, {p.previews_enabled, p.updated_at, p.id});
}

// Names the libraries row alone. The cleanup statements below reach their rows through media_items
// and library_sources, so they have to run while those still hold the library's rows.
constexpr std::string_view kDeleteLibrary = R"sql(-- name: DeleteLibrary :execrows
DELETE FROM libraries WHERE id = ?)sql";

Result<int64_t> DeleteLibrary(const Context& ctx, sqlitedb::DBTX& db, const Bytes& id) {
  return sqlitedb::ExecRows(ctx, db, kDeleteLibrary, {id});
}

// The word index has no item id of its own here; search_keys maps an item to the rowid through
// rid. This must run before DeleteLibrarySearchKeys, or the subquery finds nothing and the
// library's words stay in the index.
constexpr std::string_view kDeleteLibraryWords = R"sql(-- name: DeleteLibraryWords :exec
DELETE FROM search_words WHERE rowid IN
  (SELECT k.rid FROM search_keys k JOIN media_items i ON i.id = k.item_id WHERE i.library_id = ?))sql";

Status DeleteLibraryWords(const Context& ctx, sqlitedb::DBTX& db, const Bytes& library_id) {
  return sqlitedb::Exec(ctx, db, kDeleteLibraryWords, {library_id});
}

// Uses the same rid as the word index, so it too has to come before the keys are deleted. Its
// order relative to DeleteLibraryWords does not matter.
constexpr std::string_view kDeleteLibraryTrigrams = R"sql(-- name: DeleteLibraryTrigrams :exec
DELETE FROM search_trigrams WHERE rowid IN
  (SELECT k.rid FROM search_keys k JOIN media_items i ON i.id = k.item_id WHERE i.library_id = ?))sql";

Status DeleteLibraryTrigrams(const Context& ctx, sqlitedb::DBTX& db, const Bytes& library_id) {
  return sqlitedb::Exec(ctx, db, kDeleteLibraryTrigrams, {library_id});
}

// The last of the three search steps, since it removes the mapping the other two depend on. It
// still needs the media_items rows to know which items belong to the library.
constexpr std::string_view kDeleteLibrarySearchKeys = R"sql(-- name: DeleteLibrarySearchKeys :exec
DELETE FROM search_keys WHERE item_id IN (SELECT id FROM media_items WHERE library_id = ?))sql";

Status DeleteLibrarySearchKeys(const Context& ctx, sqlitedb::DBTX& db, const Bytes& library_id) {
  return sqlitedb::Exec(ctx, db, kDeleteLibrarySearchKeys, {library_id});
}

// Files hang on a source, not on the library, so the library_sources rows must still exist when
// this runs.
constexpr std::string_view kDeleteLibraryFiles = R"sql(-- name: DeleteLibraryFiles :exec
DELETE FROM media_files WHERE source_id IN (SELECT id FROM library_sources WHERE library_id = ?))sql";

Status DeleteLibraryFiles(const Context& ctx, sqlitedb::DBTX& db, const Bytes& library_id) {
  return sqlitedb::Exec(ctx, db, kDeleteLibraryFiles, {library_id});
}

// Sources.

constexpr std::string_view kCreateSource = R"sql(-- name: CreateSource :exec
INSERT INTO library_sources (id, library_id, root_path, state, state_since, state_detail, filesystem,
                             last_seen_online_at, created_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?))sql";

Status CreateSource(const Context& ctx, sqlitedb::DBTX& db, const CreateSourceParams& p) {
  return sqlitedb::Exec(ctx, db, kCreateSource,
                        {p.id, p.library_id, p.root_path, p.state, p.state_since, p.state_detail, p.filesystem,
                         p.last_seen_online_at, p.created_at});
}

constexpr std::string_view kGetSource = R"sql(-- name: GetSource :one
SELECT id, library_id, root_path, state, state_since, state_detail, filesystem, last_seen_online_at,
       last_full_scan_at, created_at
FROM library_sources WHERE id = ?)sql";

Result<LibrarySource> GetSource(const Context& ctx, sqlitedb::DBTX& db, const Bytes& id) {
  return sqlitedb::QueryOne<LibrarySource>(ctx, db, kGetSource, {id}, ScanLibrarySource);
}

constexpr std::string_view kListLibrarySources = R"sql(-- name: ListLibrarySources :many
SELECT id, library_id, root_path, state, state_since, state_detail, filesystem, last_seen_online_at,
       last_full_scan_at, created_at
FROM library_sources WHERE library_id = ? ORDER BY root_path)sql";

Result<std::vector<LibrarySource>> ListLibrarySources(const Context& ctx, sqlitedb::DBTX& db, const Bytes& library_id) {
  return sqlitedb::QueryMany<LibrarySource>(ctx, db, kListLibrarySources, {library_id}, ScanLibrarySource);
}

// Sorting by library first keeps the sources of one library next to each other, so a caller can
// group them in a single pass.
constexpr std::string_view kListSources = R"sql(-- name: ListSources :many
SELECT id, library_id, root_path, state, state_since, state_detail, filesystem, last_seen_online_at,
       last_full_scan_at, created_at
FROM library_sources ORDER BY library_id, root_path)sql";

Result<std::vector<LibrarySource>> ListSources(const Context& ctx, sqlitedb::DBTX& db) {
  return sqlitedb::QueryMany<LibrarySource>(ctx, db, kListSources, {}, ScanLibrarySource);
}

// A null last-seen time keeps the stored one, so a source that goes offline does not lose the time
// it was last reachable. The other columns are replaced as given: to report the same state again
// without restarting its clock, pass the old state_since.
constexpr std::string_view kUpdateSourceState = R"sql(-- name: UpdateSourceState :exec
UPDATE library_sources
SET state = ?, state_since = ?, state_detail = ?, filesystem = ?,
    last_seen_online_at = coalesce(?, last_seen_online_at)
WHERE id = ?)sql";

Status UpdateSourceState(const Context& ctx, sqlitedb::DBTX& db, const UpdateSourceStateParams& p) {
  return sqlitedb::Exec(ctx, db, kUpdateSourceState,
                        {p.state, p.state_since, p.state_detail, p.filesystem, p.last_seen_online_at, p.id});
}

// The library must match as well, so an id that belongs to a source of another library deletes
// nothing and gives 0.
constexpr std::string_view kDeleteSource = R"sql(-- name: DeleteSource :execrows
DELETE FROM library_sources WHERE id = ? AND library_id = ?)sql";

Result<int64_t> DeleteSource(const Context& ctx, sqlitedb::DBTX& db, const DeleteSourceParams& p) {
  return sqlitedb::ExecRows(ctx, db, kDeleteSource, {p.id, p.library_id});
}

// Policy links.

constexpr std::string_view kListPolicyLibraries = R"sql(-- name: ListPolicyLibraries :many
SELECT library_id FROM policy_libraries WHERE account_id = ? ORDER BY library_id)sql";

Result<std::vector<Bytes>> ListPolicyLibraries(const Context& ctx, sqlitedb::DBTX& db, const Bytes& account_id) {
  return sqlitedb::QueryMany<Bytes>(ctx, db, kListPolicyLibraries, {account_id},
                                    [](Rows& rows, Bytes& id) { return rows.Scan(id); });
}

// Clears the account's whole set, after which AddPolicyLibrary can build a new one link by link.
// Without a surrounding transaction, a failure halfway leaves the account with part of its links.
constexpr std::string_view kDeletePolicyLibraries = R"sql(-- name: DeletePolicyLibraries :exec
DELETE FROM policy_libraries WHERE account_id = ?)sql";

Status DeletePolicyLibraries(const Context& ctx, sqlitedb::DBTX& db, const Bytes& account_id) {
  return sqlitedb::Exec(ctx, db, kDeletePolicyLibraries, {account_id});
}

// Inserts from a SELECT so that the library is checked in the same statement. An unknown or
// private library yields no row to insert and the call still succeeds; CountLibrariesByIDs can
// reveal such ids beforehand.
constexpr std::string_view kAddPolicyLibrary = R"sql(-- name: AddPolicyLibrary :exec
INSERT INTO policy_libraries (account_id, library_id)
SELECT ?1, id FROM libraries WHERE id = ?2 AND owner_account_id IS NULL)sql";

Status AddPolicyLibrary(const Context& ctx, sqlitedb::DBTX& db, const AddPolicyLibraryParams& p) {
  return sqlitedb::Exec(ctx, db, kAddPolicyLibrary, {p.account_id, p.library_id});
}

// Statistics.

constexpr std::string_view kLibraryFileStats = R"sql(-- name: LibraryFileStats :many
SELECT s.library_id, count(*), CAST(coalesce(sum(f.size_bytes), 0) AS INTEGER)
FROM library_sources s JOIN media_files f ON f.source_id = s.id AND f.presence = 'present'
GROUP BY s.library_id)sql";

Result<std::vector<LibraryFileStatsRow>> LibraryFileStats(const Context& ctx, sqlitedb::DBTX& db) {
  return sqlitedb::QueryMany<LibraryFileStatsRow>(
      ctx, db, kLibraryFileStats, {},
      [](Rows& rows, LibraryFileStatsRow& r) { return rows.Scan(r.library_id, r.files, r.bytes); });
}

// Takes the latest completed scan over the library's sources: with sources finished at 100 and 200
// the result is 200, which does not mean that both were scanned by then. Libraries without a
// completed scan have no row.
constexpr std::string_view kLibraryLastScans = R"sql(-- name: LibraryLastScans :many
SELECT s.library_id, CAST(max(r.finished_at) AS INTEGER)
FROM library_sources s JOIN scan_runs r ON r.source_id = s.id AND r.state = 'completed'
WHERE r.finished_at IS NOT NULL
GROUP BY s.library_id)sql";

Result<std::vector<LibraryLastScansRow>> LibraryLastScans(const Context& ctx, sqlitedb::DBTX& db) {
  return sqlitedb::QueryMany<LibraryLastScansRow>(
      ctx, db, kLibraryLastScans, {},
      [](Rows& rows, LibraryLastScansRow& r) { return rows.Scan(r.library_id, r.finished_at); });
}

// Counts top-level items, and EXISTS keeps a series with ten files from counting ten times. Files
// are looked for through root_id, so those of nested items count for their root. With a limit of
// 12, an item with age_min 6 is counted, while 16 or null is not; from 99 up the test is off.
// Files need only not be missing or deleted, which is looser than the 'present' of
// LibraryFileStats.
constexpr std::string_view kLibraryItemCounts = R"sql(-- name: LibraryItemCounts :many
SELECT i.library_id, count(*),
       CAST(sum(i.match_state = 'pending_review'
                OR (i.match_state = 'unmatched' AND i.kind IN ('movie', 'series')
                    AND i.provider_checked_at IS NOT NULL)) AS INTEGER)
FROM media_items i
WHERE i.parent_id IS NULL
  AND (?1 >= 99 OR (i.age_min IS NOT NULL AND i.age_min <= ?1))
  AND EXISTS (SELECT 1 FROM media_items d
              JOIN editions e ON e.item_id = d.id
              JOIN media_versions v ON v.edition_id = e.id
              JOIN media_files f ON f.version_id = v.id
              WHERE d.root_id = i.id AND f.presence NOT IN ('missing', 'deleted'))
GROUP BY i.library_id)sql";

// The second number sums comparisons that are 1 or 0: items pending review, plus unmatched movies
// and series that the provider was already asked about. An unmatched item not yet checked counts
// as an item but not as pending.
Result<std::vector<LibraryItemCountsRow>> LibraryItemCounts(const Context& ctx, sqlitedb::DBTX& db,
                                                            int64_t age_limit) {
  return sqlitedb::QueryMany<LibraryItemCountsRow>(
      ctx, db, kLibraryItemCounts, {age_limit},
      [](Rows& rows, LibraryItemCountsRow& r) { return rows.Scan(r.library_id, r.items, r.pending); });
}

}  // namespace quillmere::dbgen
