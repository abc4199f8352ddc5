/*
 * Reads and writes the rows of offline_copies as a copy moves from preparing to ready or failed. A
 * row is inserted without a job, can be given one by SetOfflineCopyJob, and is closed by
 * MarkOfflineCopyReady or MarkOfflineCopyFailed; OfflineCopiesAbandoned finds the rows stuck on
 * that path. The updates match on id alone and do not look at the current state, so the order of
 * calls rests with the caller.
 */
#include "dbgen/offline.h"

namespace quillmere::dbgen {

using sqlitedb::Rows;

// The thirteen columns are read by position. A new column has to be added here and, at the same
// place, in the three SELECT lists that use this function. job_id and ready_at are read into
// optionals because both may be NULL.
Status ScanOfflineCopy(Rows& rows, OfflineCopy& c) {
  return rows.Scan(c.id, c.account_id, c.item_id, c.file_id, c.version_id, c.mode, c.quality, c.state, c.job_id,
                   c.size_bytes, c.error, c.created_at, c.ready_at);
}

// The version is not part of the match: a copy made from another version of the file is returned
// too, and the caller can tell by its version_id.
constexpr std::string_view kOfflineCopyOnce = R"sql(-- name: OfflineCopyOnce :one
SELECT id, account_id, item_id, file_id, version_id, mode, quality, state, job_id, size_bytes, error, created_at, ready_at
FROM offline_copies WHERE account_id = ? AND file_id = ? AND quality = ?)sql";

Result<OfflineCopy> OfflineCopyOnce(const Context& ctx, sqlitedb::DBTX& db, const OfflineCopyOnceParams& p) {
  return sqlitedb::QueryOne<OfflineCopy>(ctx, db, kOfflineCopyOnce, {p.account_id, p.file_id, p.quality},
                                         ScanOfflineCopy);
}

// Thirteen columns but eleven bound values, since job_id and error are literals in the statement.
// The job is attached afterwards with SetOfflineCopyJob.
constexpr std::string_view kInsertOfflineCopy = R"sql(-- name: InsertOfflineCopy :exec
INSERT INTO offline_copies (id, account_id, item_id, file_id, version_id, mode, quality, state, job_id, size_bytes,
                            error, created_at, ready_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, NULL, ?, '', ?, ?))sql";

Status InsertOfflineCopy(const Context& ctx, sqlitedb::DBTX& db, const OfflineCopy& c) {
  return sqlitedb::Exec(ctx, db, kInsertOfflineCopy,
                        {c.id, c.account_id, c.item_id, c.file_id, c.version_id, c.mode, c.quality, c.state,
                         c.size_bytes, c.created_at, c.ready_at});
}

// An id that matches no row is not an error; the statement then deletes nothing.
constexpr std::string_view kDeleteOfflineCopy = R"sql(-- name: DeleteOfflineCopy :exec
DELETE FROM offline_copies WHERE id = ?)sql";

Status DeleteOfflineCopy(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& id) {
  return sqlitedb::Exec(ctx, db, kDeleteOfflineCopy, {id});
}

// With another account's id nothing is deleted and the status is still a success, so the caller
// cannot learn from it whether a row went.
constexpr std::string_view kDeleteOfflineCopyOfAccount = R"sql(-- name: DeleteOfflineCopyOfAccount :exec
DELETE FROM offline_copies WHERE id = ? AND account_id = ?)sql";

Status DeleteOfflineCopyOfAccount(const Context& ctx, sqlitedb::DBTX& db, const DeleteOfflineCopyOfAccountParams& p) {
  return sqlitedb::Exec(ctx, db, kDeleteOfflineCopyOfAccount, {p.id, p.account_id});
}

// A count without GROUP BY yields one row even when nothing matches, so an account without copies
// gives 0 and not kErrNoRows.
constexpr std::string_view kCountOfflineCopies = R"sql(-- name: CountOfflineCopies :one
SELECT count(*) FROM offline_copies WHERE account_id = ?)sql";

Result<int64_t> CountOfflineCopies(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& account_id) {
  return sqlitedb::QueryOne<int64_t>(ctx, db, kCountOfflineCopies, {account_id},
                                     [](Rows& rows, int64_t& n) { return rows.Scan(n); });
}

// Works as an existence test on the id: 0 means the row is gone, with no kErrNoRows to handle.
constexpr std::string_view kOfflineCopyCount = R"sql(-- name: OfflineCopyCount :one
SELECT count(*) FROM offline_copies WHERE id = ?)sql";

Result<int64_t> OfflineCopyCount(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& id) {
  return sqlitedb::QueryOne<int64_t>(ctx, db, kOfflineCopyCount, {id},
                                     [](Rows& rows, int64_t& n) { return rows.Scan(n); });
}

constexpr std::string_view kOfflineCopyOfAccount = R"sql(-- name: OfflineCopyOfAccount :one
SELECT id, account_id, item_id, file_id, version_id, mode, quality, state, job_id, size_bytes, error, created_at, ready_at
FROM offline_copies WHERE id = ? AND account_id = ?)sql";

Result<OfflineCopy> OfflineCopyOfAccount(const Context& ctx, sqlitedb::DBTX& db, const OfflineCopyOfAccountParams& p) {
  return sqlitedb::QueryOne<OfflineCopy>(ctx, db, kOfflineCopyOfAccount, {p.id, p.account_id}, ScanOfflineCopy);
}

// There is no filter, limit or order: the ids of the whole table are loaded into one vector, in no
// promised sequence.
constexpr std::string_view kOfflineCopyIDs = R"sql(-- name: OfflineCopyIDs :many
SELECT id FROM offline_copies)sql";

Result<std::vector<sqlitedb::Bytes>> OfflineCopyIDs(const Context& ctx, sqlitedb::DBTX& db) {
  return sqlitedb::QueryMany<sqlitedb::Bytes>(ctx, db, kOfflineCopyIDs, {},
                                              [](Rows& rows, sqlitedb::Bytes& id) { return rows.Scan(id); });
}

// Newest first rests on ids that sort by creation; created_at is not consulted.
constexpr std::string_view kOfflineCopiesOfAccount = R"sql(-- name: OfflineCopiesOfAccount :many
SELECT id, account_id, item_id, file_id, version_id, mode, quality, state, job_id, size_bytes, error, created_at, ready_at
FROM offline_copies WHERE account_id = ? ORDER BY id DESC)sql";

Result<std::vector<OfflineCopy>> OfflineCopiesOfAccount(const Context& ctx, sqlitedb::DBTX& db,
                                                        const sqlitedb::Bytes& account_id) {
  return sqlitedb::QueryMany<OfflineCopy>(ctx, db, kOfflineCopiesOfAccount, {account_id}, ScanOfflineCopy);
}

// Only the state and the error change; size_bytes, ready_at and job_id keep what they held.
constexpr std::string_view kMarkOfflineCopyFailed = R"sql(-- name: MarkOfflineCopyFailed :exec
UPDATE offline_copies SET state = 'failed', error = ? WHERE id = ?)sql";

Status MarkOfflineCopyFailed(const Context& ctx, sqlitedb::DBTX& db, const MarkOfflineCopyFailedParams& p) {
  return sqlitedb::Exec(ctx, db, kMarkOfflineCopyFailed, {p.error, p.id});
}

// Clearing the error keeps the text of an earlier failure from staying on a copy that is now
// ready.
constexpr std::string_view kMarkOfflineCopyReady = R"sql(-- name: MarkOfflineCopyReady :exec
UPDATE offline_copies SET state = 'ready', size_bytes = ?, ready_at = ?, error = '' WHERE id = ?)sql";

Status MarkOfflineCopyReady(const Context& ctx, sqlitedb::DBTX& db, const MarkOfflineCopyReadyParams& p) {
  return sqlitedb::Exec(ctx, db, kMarkOfflineCopyReady, {p.size_bytes, p.ready_at, p.id});
}

// The state is left alone. Once a job is set, OfflineCopiesAbandoned judges the row by that job
// and no longer by its age.
constexpr std::string_view kSetOfflineCopyJob = R"sql(-- name: SetOfflineCopyJob :exec
UPDATE offline_copies SET job_id = ? WHERE id = ?)sql";

Status SetOfflineCopyJob(const Context& ctx, sqlitedb::DBTX& db, const SetOfflineCopyJobParams& p) {
  return sqlitedb::Exec(ctx, db, kSetOfflineCopyJob, {p.job_id, p.id});
}

// Counts rows across files, qualities and states: one item kept in both high and low gives 2.
constexpr std::string_view kOfflineCopiesOfItem = R"sql(-- name: OfflineCopiesOfItem :one
SELECT count(*) FROM offline_copies WHERE account_id = ? AND item_id = ?)sql";

Result<int64_t> OfflineCopiesOfItem(const Context& ctx, sqlitedb::DBTX& db, const OfflineCopiesOfItemParams& p) {
  return sqlitedb::QueryOne<int64_t>(ctx, db, kOfflineCopiesOfItem, {p.account_id, p.item_id},
                                     [](Rows& rows, int64_t& n) { return rows.Scan(n); });
}

// Newest means the greatest id, and the state is not checked, so a failed or still preparing copy
// can supply the version.
constexpr std::string_view kNewestOfflineVersion = R"sql(-- name: NewestOfflineVersion :one
SELECT version_id FROM offline_copies WHERE account_id = ? AND item_id = ? ORDER BY id DESC LIMIT 1)sql";

Result<sqlitedb::Bytes> NewestOfflineVersion(const Context& ctx, sqlitedb::DBTX& db,
                                             const OfflineCopiesOfItemParams& p) {
  return sqlitedb::QueryOne<sqlitedb::Bytes>(ctx, db, kNewestOfflineVersion, {p.account_id, p.item_id},
                                             [](Rows& rows, sqlitedb::Bytes& v) { return rows.Scan(v); });
}

// The LEFT JOIN keeps copies whose job row is gone; an inner join would drop them. j.id is also
// NULL for a copy that never had a job, so job_id is tested first to tell the two apart. Copies
// without a job get time to receive one: with created_before 5000, one created at 4999 is listed
// and one created at 5000 is not. A copy whose job is in another state is not listed, however old
// it is.
constexpr std::string_view kOfflineCopiesAbandoned = R"sql(-- name: OfflineCopiesAbandoned :many
SELECT o.id FROM offline_copies o
LEFT JOIN jobs j ON j.id = o.job_id
WHERE o.state = 'preparing'
  AND ((o.job_id IS NOT NULL AND (j.id IS NULL OR j.state IN ('succeeded', 'failed', 'cancelled', 'dead_letter')))
       OR (o.job_id IS NULL AND o.created_at < ?)))sql";

Result<std::vector<sqlitedb::Bytes>> OfflineCopiesAbandoned(const Context& ctx, sqlitedb::DBTX& db,
                                                           int64_t created_before) {
  return sqlitedb::QueryMany<sqlitedb::Bytes>(ctx, db, kOfflineCopiesAbandoned, {created_before},
                                              [](Rows& rows, sqlitedb::Bytes& id) { return rows.Scan(id); });
}

}  // namespace quillmere::dbgen
