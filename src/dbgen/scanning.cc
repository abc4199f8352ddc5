/*
 * Records scan runs and moves file rows through their presence states. A run is inserted as
 * running and later overwritten with its outcome, while LiveFiles supplies the known rows of a
 * source to compare with. A file row can go from present to missing and back through
 * UpdateFileSeen, but from missing to deleted only once. Each function runs one statement, so
 * grouping several into a transaction is left to the caller, and the updates return a status
 * without telling whether a row matched.
 */
#include "dbgen/scanning.h"

namespace quillmere::dbgen {

using sqlitedb::Bytes;
using sqlitedb::Rows;

// Reads by position, so a query using it must select these fifteen columns in the order
// kLastScanRuns lists them.
Status ScanScanRun(Rows& rows, ScanRun& r) {
  return rows.Scan(r.id, r.source_id, r.kind, r.state, r.abort_reason, r.files_seen, r.files_new, r.files_changed,
                   r.files_moved, r.files_missing, r.files_deleted, r.files_settling, r.errors, r.started_at,
                   r.finished_at);
}

// Scan runs and sources.

constexpr std::string_view kStartScanRun = R"sql(-- name: StartScanRun :exec
INSERT INTO scan_runs (id, source_id, kind, state, started_at) VALUES (?, ?, ?, 'running', ?))sql";

Status StartScanRun(const Context& ctx, sqlitedb::DBTX& db, const StartScanRunParams& p) {
  return sqlitedb::Exec(ctx, db, kStartScanRun, {p.id, p.source_id, p.kind, p.started_at});
}

// Counters are replaced and not added to, so the caller passes final totals. The state is not
// tested, so finishing a run twice keeps the later values. The placeholders bind in text order,
// which puts the id last.
constexpr std::string_view kFinishScanRun = R"sql(-- name: FinishScanRun :exec
UPDATE scan_runs
SET state = ?, abort_reason = ?, files_seen = ?, files_new = ?, files_changed = ?, files_moved = ?,
    files_missing = ?, files_deleted = ?, files_settling = ?, errors = ?, finished_at = ?
WHERE id = ?)sql";

Status FinishScanRun(const Context& ctx, sqlitedb::DBTX& db, const FinishScanRunParams& p) {
  return sqlitedb::Exec(ctx, db, kFinishScanRun,
                        {p.state, p.abort_reason, p.files_seen, p.files_new, p.files_changed, p.files_moved,
                         p.files_missing, p.files_deleted, p.files_settling, p.errors, p.finished_at, p.id});
}

// Runs still in progress are included, with finished_at empty.
constexpr std::string_view kLastScanRuns = R"sql(-- name: LastScanRuns :many
SELECT id, source_id, kind, state, abort_reason, files_seen, files_new, files_changed, files_moved, files_missing,
       files_deleted, files_settling, errors, started_at, finished_at
FROM scan_runs WHERE source_id = ? ORDER BY started_at DESC LIMIT ?)sql";

Result<std::vector<ScanRun>> LastScanRuns(const Context& ctx, sqlitedb::DBTX& db, const LastScanRunsParams& p) {
  return sqlitedb::QueryMany<ScanRun>(ctx, db, kLastScanRuns, {p.source_id, p.limit}, ScanScanRun);
}

constexpr std::string_view kSetSourceFullScan = R"sql(-- name: SetSourceFullScan :exec
UPDATE library_sources SET last_full_scan_at = ? WHERE id = ?)sql";

Status SetSourceFullScan(const Context& ctx, sqlitedb::DBTX& db, const SetSourceFullScanParams& p) {
  return sqlitedb::Exec(ctx, db, kSetSourceFullScan, {p.last_full_scan_at, p.id});
}

// File rows.

constexpr std::string_view kLiveFiles = R"sql(-- name: LiveFiles :many
SELECT f.id, f.rel_path, f.size_bytes, f.mtime, f.quick_fingerprint, f.presence, f.presence_since, f.missed_scans
FROM media_files f
WHERE f.source_id = ? AND f.presence <> 'deleted'
  AND NOT EXISTS (SELECT 1 FROM media_arrivals a WHERE a.file_id = f.id))sql";

// Missing files are returned too, which lets a file that reappears be matched to its old row and
// keep its id. The rows come in no set order.
Result<std::vector<LiveFilesRow>> LiveFiles(const Context& ctx, sqlitedb::DBTX& db, const Bytes& source_id) {
  return sqlitedb::QueryMany<LiveFilesRow>(ctx, db, kLiveFiles, {source_id}, [](Rows& rows, LiveFilesRow& r) {
    return rows.Scan(r.id, r.rel_path, r.size_bytes, r.mtime, r.quick_fingerprint, r.presence, r.presence_since,
                     r.missed_scans);
  });
}

// Thirteen columns but twelve arguments: missed_scans is the literal 0, so the arguments after
// presence_since skip that column.
constexpr std::string_view kInsertFile = R"sql(-- name: InsertFile :exec
INSERT INTO media_files (id, source_id, rel_path, size_bytes, mtime, quick_fingerprint, presence, presence_since,
                         missed_scans, first_seen_at, last_seen_at, created_at, updated_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?, ?, ?))sql";

Status InsertFile(const Context& ctx, sqlitedb::DBTX& db, const InsertFileParams& p) {
  return sqlitedb::Exec(ctx, db, kInsertFile,
                        {p.id, p.source_id, p.rel_path, p.size_bytes, p.mtime, p.quick_fingerprint, p.presence,
                         p.presence_since, p.first_seen_at, p.last_seen_at, p.created_at, p.updated_at});
}

// Parameters are numbered because ?7 fills both last_seen_at and updated_at. presence_since is
// stored as given, so a caller that leaves presence unchanged must pass the old time back. With
// content_changed an analysis_version of 4 becomes 0; after a mere move it stays 4.
constexpr std::string_view kUpdateFileSeen = R"sql(-- name: UpdateFileSeen :exec
UPDATE media_files
SET rel_path = ?1, size_bytes = ?2, mtime = ?3, quick_fingerprint = ?4, presence = ?5, presence_since = ?6,
    missed_scans = 0, last_seen_at = ?7, updated_at = ?7,
    analysis_version = CASE WHEN ?8 = 1 THEN 0 ELSE analysis_version END
WHERE id = ?9 AND presence <> 'deleted')sql";

Status UpdateFileSeen(const Context& ctx, sqlitedb::DBTX& db, const UpdateFileSeenParams& p) {
  return sqlitedb::Exec(ctx, db, kUpdateFileSeen,
                        {p.rel_path, p.size_bytes, p.mtime, p.quick_fingerprint, p.presence, p.presence_since, p.now,
                         p.content_changed, p.id});
}

// The right-hand sides read the row as it was before the update, so the CASE still sees the old
// presence. A present file marked at 500 gets presence_since 500 and one more missed scan; marked
// again at 900, it keeps 500 and only the count and updated_at move on.
constexpr std::string_view kMarkFileMissing = R"sql(-- name: MarkFileMissing :exec
UPDATE media_files
SET presence = 'missing',
    presence_since = CASE WHEN presence = 'missing' THEN presence_since ELSE ?1 END,
    missed_scans = missed_scans + 1, updated_at = ?1
WHERE id = ?2 AND presence <> 'deleted')sql";

Status MarkFileMissing(const Context& ctx, sqlitedb::DBTX& db, const MarkFileMissingParams& p) {
  return sqlitedb::Exec(ctx, db, kMarkFileMissing, {p.now, p.id});
}

// The test for 'missing' protects a file that was seen again in the meantime. The time of going
// missing is overwritten with the time of deletion. Afterwards UpdateFileSeen and MarkFileMissing
// pass the row by, so a file that returns later needs a new row with a new id.
constexpr std::string_view kMarkFileDeleted = R"sql(-- name: MarkFileDeleted :exec
UPDATE media_files SET presence = 'deleted', presence_since = ?1, updated_at = ?1
WHERE id = ?2 AND presence = 'missing')sql";

Status MarkFileDeleted(const Context& ctx, sqlitedb::DBTX& db, const MarkFileDeletedParams& p) {
  return sqlitedb::Exec(ctx, db, kMarkFileDeleted, {p.now, p.id});
}

}  // namespace quillmere::dbgen
