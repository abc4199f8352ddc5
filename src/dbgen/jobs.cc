/*
 * Keeps a job queue in two SQLite tables, one row per job and one per attempt at running it. A job
 * enters as queued; SelectReadyJobs offers ids, LeaseJob claims one, InsertAttempt records the
 * run, HeartbeatJob extends the lease, and FinishJob, RetryJobLater or ReleaseJob ends it. Runs
 * whose lease lapsed go through ExpiredLeases and ExpireLease instead. State changes test the
 * current state in their WHERE clause, so a count of 0 tells the caller that the job was not as
 * expected. Nothing here opens a transaction, so steps that must hold together need one from the
 * caller.
 */
#include "dbgen/jobs.h"

namespace quillmere::dbgen {

using sqlitedb::Arg;
using sqlitedb::Bytes;
using sqlitedb::Rows;

// Reads by column position, so the SELECT lists of GetJob, GetLiveJobByKey, ListJobs,
// ExpiredLeases and ListFailedJobs must keep this exact order. Neighbours such as created_at and
// updated_at share a type, so a swap would compile and fill the wrong fields.
Status ScanJob(Rows& rows, Job& j) {
  return rows.Scan(j.id, j.type, j.label, j.payload, j.payload_version, j.priority, j.state, j.run_at, j.attempts,
                   j.max_attempts, j.lease_owner, j.lease_expires_at, j.heartbeat_at, j.cancel_requested,
                   j.idempotency_key, j.progress, j.last_error, j.result, j.owner_account_id, j.created_at,
                   j.updated_at, j.started_at, j.finished_at, j.subject, j.label_key, j.label_params);
}

Status ScanJobAttempt(Rows& rows, JobAttempt& a) {
  return rows.Scan(a.job_id, a.attempt, a.worker, a.started_at, a.finished_at, a.outcome, a.error);
}

// The state is a literal between priority and run_at, so the eighth argument is priority and the
// ninth is run_at. Columns left out, such as attempts and cancel_requested, get the table's
// defaults.
constexpr std::string_view kInsertJob = R"sql(-- name: InsertJob :exec
INSERT INTO jobs (id, type, label, label_key, label_params, payload, payload_version, priority, state, run_at,
                  max_attempts, idempotency_key, owner_account_id, subject, created_at, updated_at)
VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'queued', ?, ?, ?, ?, ?, ?, ?))sql";

Status InsertJob(const Context& ctx, sqlitedb::DBTX& db, const InsertJobParams& p) {
  return sqlitedb::Exec(ctx, db, kInsertJob,
                        {p.id, p.type, p.label, p.label_key, p.label_params, p.payload, p.payload_version, p.priority,
                         p.run_at, p.max_attempts, p.idempotency_key, p.owner_account_id, p.subject, p.created_at,
                         p.updated_at});
}

constexpr std::string_view kGetJob = R"sql(-- name: GetJob :one
SELECT id, type, label, payload, payload_version, priority, state, run_at, attempts, max_attempts, lease_owner,
       lease_expires_at, heartbeat_at, cancel_requested, idempotency_key, progress, last_error, result,
       owner_account_id, created_at, updated_at, started_at, finished_at, subject, label_key, label_params
FROM jobs WHERE id = ?)sql";

Result<Job> GetJob(const Context& ctx, sqlitedb::DBTX& db, const Bytes& id) {
  return sqlitedb::QueryOne<Job>(ctx, db, kGetJob, {id}, ScanJob);
}

// A job that has ended no longer matches, so its type and key stop finding it once it has
// succeeded, failed or been cancelled.
constexpr std::string_view kGetLiveJobByKey = R"sql(-- name: GetLiveJobByKey :one
SELECT id, type, label, payload, payload_version, priority, state, run_at, attempts, max_attempts, lease_owner,
       lease_expires_at, heartbeat_at, cancel_requested, idempotency_key, progress, last_error, result,
       owner_account_id, created_at, updated_at, started_at, finished_at, subject, label_key, label_params
FROM jobs
WHERE type = ? AND idempotency_key = ? AND state IN ('queued', 'running', 'retry_wait'))sql";

Result<Job> GetLiveJobByKey(const Context& ctx, sqlitedb::DBTX& db, const GetLiveJobByKeyParams& p) {
  return sqlitedb::QueryOne<Job>(ctx, db, kGetLiveJobByKey, {p.type, p.idempotency_key}, ScanJob);
}

// Pages by position instead of offset, so jobs added at the top do not shift later pages. With a
// cursor of (100, B), jobs created at 99 match whatever their id, and those created at 100 match
// only with an id below B. The cursor's two halves belong together: a time without an id makes the
// comparison on id null and drops the jobs that share that time.
constexpr std::string_view kListJobs = R"sql(-- name: ListJobs :many
SELECT id, type, label, payload, payload_version, priority, state, run_at, attempts, max_attempts, lease_owner,
       lease_expires_at, heartbeat_at, cancel_requested, idempotency_key, progress, last_error, result,
       owner_account_id, created_at, updated_at, started_at, finished_at, subject, label_key, label_params
FROM jobs
WHERE (?1 IS NULL OR state = ?1)
  AND (?2 IS NULL OR type = ?2)
  AND (?3 IS NULL OR owner_account_id = ?3)
  AND (?4 IS NULL OR created_at < ?4 OR (created_at = ?4 AND id < ?5))
ORDER BY created_at DESC, id DESC
LIMIT ?6)sql";

Result<std::vector<Job>> ListJobs(const Context& ctx, sqlitedb::DBTX& db, const ListJobsParams& p) {
  return sqlitedb::QueryMany<Job>(ctx, db, kListJobs,
                                  {p.state, p.type, p.owner, p.before_created, p.before_id, p.max}, ScanJob);
}

constexpr std::string_view kListJobAttempts = R"sql(-- name: ListJobAttempts :many
SELECT job_id, attempt, worker, started_at, finished_at, outcome, error
FROM job_attempts WHERE job_id = ? ORDER BY attempt)sql";

Result<std::vector<JobAttempt>> ListJobAttempts(const Context& ctx, sqlitedb::DBTX& db, const Bytes& job_id) {
  return sqlitedb::QueryMany<JobAttempt>(ctx, db, kListJobAttempts, {job_id}, ScanJobAttempt);
}

// A type and state with no live jobs gives no row instead of a zero count. Each group therefore
// holds at least one job, from which min(run_at) is taken.
constexpr std::string_view kCountLiveJobs = R"sql(-- name: CountLiveJobs :many
SELECT type, state, count(*) AS n, min(run_at) AS oldest_run_at
FROM jobs WHERE state IN ('queued', 'running', 'retry_wait')
GROUP BY type, state)sql";

Result<std::vector<CountLiveJobsRow>> CountLiveJobs(const Context& ctx, sqlitedb::DBTX& db) {
  return sqlitedb::QueryMany<CountLiveJobsRow>(ctx, db, kCountLiveJobs, {}, [](Rows& rows, CountLiveJobsRow& r) {
    return rows.Scan(r.type, r.state, r.n, r.oldest_run_at);
  });
}

// Reads ids without claiming them, so two workers may get the same one; LeaseJob settles who runs
// it. A job waiting for a retry competes on the same terms as a queued one once its run_at has
// come.
constexpr std::string_view kSelectReadyJobs = R"sql(-- name: SelectReadyJobs :many
SELECT id FROM jobs
WHERE state IN ('queued', 'retry_wait') AND run_at <= ?1 AND type IN (/*SLICE:types*/?)
ORDER BY priority DESC, run_at, id
LIMIT ?3)sql";

Result<std::vector<Bytes>> SelectReadyJobs(const Context& ctx, sqlitedb::DBTX& db, const SelectReadyJobsParams& p) {
  return sqlitedb::QueryMany<Bytes>(ctx, db, kSelectReadyJobs, {p.now, Arg::List(p.types), p.max},
                                    [](Rows& rows, Bytes& id) { return rows.Scan(id); });
}

// The state test makes the claim exclusive: the first worker turns the job to running, and a
// second one holding the same id changes 0 rows. The attempt is counted here, at the start, so a
// run that dies without reporting still uses one up. started_at keeps the time of the first run,
// and a cancel request left from an earlier run is cleared.
constexpr std::string_view kLeaseJob = R"sql(-- name: LeaseJob :execrows
UPDATE jobs
SET state = 'running', lease_owner = ?1, lease_expires_at = ?2, heartbeat_at = ?3, attempts = attempts + 1,
    cancel_requested = 0, started_at = coalesce(started_at, ?3), updated_at = ?3
WHERE id = ?4 AND state IN ('queued', 'retry_wait'))sql";

Result<int64_t> LeaseJob(const Context& ctx, sqlitedb::DBTX& db, const LeaseJobParams& p) {
  return sqlitedb::ExecRows(ctx, db, kLeaseJob, {p.worker, p.lease_expires_at, p.now, p.id});
}

// LeaseJob reports a row count and not the new attempts value, so the caller supplies the number.
// For a job that had made 2 attempts before the lease, it is 3. The columns for the end of the run
// stay unset until FinishAttempt.
constexpr std::string_view kInsertAttempt = R"sql(-- name: InsertAttempt :exec
INSERT INTO job_attempts (job_id, attempt, worker, started_at) VALUES (?, ?, ?, ?))sql";

Status InsertAttempt(const Context& ctx, sqlitedb::DBTX& db, const InsertAttemptParams& p) {
  return sqlitedb::Exec(ctx, db, kInsertAttempt, {p.job_id, p.attempt, p.worker, p.started_at});
}

// The lease time itself is not tested, so a worker that is late but still recorded as the owner
// can renew. RETURNING hands back the cancel flag in the same statement, which is how a running
// job learns of RequestJobCancel.
constexpr std::string_view kHeartbeatJob = R"sql(-- name: HeartbeatJob :one
UPDATE jobs
SET lease_expires_at = ?1, heartbeat_at = ?2, progress = coalesce(?3, progress), updated_at = ?2
WHERE id = ?4 AND state = 'running' AND lease_owner = ?5
RETURNING cancel_requested)sql";

Result<int64_t> HeartbeatJob(const Context& ctx, sqlitedb::DBTX& db, const HeartbeatJobParams& p) {
  return sqlitedb::QueryOne<int64_t>(ctx, db, kHeartbeatJob, {p.lease_expires_at, p.now, p.progress, p.id, p.worker},
                                     [](Rows& rows, int64_t& v) { return rows.Scan(v); });
}

// Finds the row by job and attempt number without looking at the lease. A caller that must not
// write after losing the job has to learn that from the row count of the job's own update.
constexpr std::string_view kFinishAttempt = R"sql(-- name: FinishAttempt :exec
UPDATE job_attempts SET finished_at = ?, outcome = ?, error = ? WHERE job_id = ? AND attempt = ?)sql";

Status FinishAttempt(const Context& ctx, sqlitedb::DBTX& db, const FinishAttemptParams& p) {
  return sqlitedb::Exec(ctx, db, kFinishAttempt, {p.finished_at, p.outcome, p.error, p.job_id, p.attempt});
}

// The caller picks the final state. result, last_error and progress are overwritten even with
// null, unlike in HeartbeatJob, where a null progress keeps the old one. Clearing the owner also
// makes a repeated call change 0 rows.
constexpr std::string_view kFinishJob = R"sql(-- name: FinishJob :execrows
UPDATE jobs
SET state = ?1, lease_owner = NULL, lease_expires_at = NULL, result = ?2, last_error = ?3, progress = ?4,
    finished_at = ?5, updated_at = ?5
WHERE id = ?6 AND state = 'running' AND lease_owner = ?7)sql";

Result<int64_t> FinishJob(const Context& ctx, sqlitedb::DBTX& db, const FinishJobParams& p) {
  return sqlitedb::ExecRows(ctx, db, kFinishJob, {p.state, p.result, p.last_error, p.progress, p.now, p.id, p.worker});
}

// The attempt stays counted, and max_attempts is not compared here, so whether another try is
// allowed must be decided before the call. SelectReadyJobs passes the job over until the new
// run_at.
constexpr std::string_view kRetryJobLater = R"sql(-- name: RetryJobLater :execrows
UPDATE jobs
SET state = 'retry_wait', run_at = ?1, lease_owner = NULL, lease_expires_at = NULL, last_error = ?2, updated_at = ?3
WHERE id = ?4 AND state = 'running' AND lease_owner = ?5)sql";

Result<int64_t> RetryJobLater(const Context& ctx, sqlitedb::DBTX& db, const RetryJobLaterParams& p) {
  return sqlitedb::ExecRows(ctx, db, kRetryJobLater, {p.run_at, p.last_error, p.now, p.id, p.worker});
}

// Hands the job back as if the run had not been tried: attempts 2 becomes 3 at the lease and 2
// again here, with max() as a floor at 0. run_at is unchanged, so the job is ready again at once.
constexpr std::string_view kReleaseJob = R"sql(-- name: ReleaseJob :execrows
UPDATE jobs
SET state = 'queued', attempts = max(attempts - 1, 0), lease_owner = NULL, lease_expires_at = NULL, updated_at = ?1
WHERE id = ?2 AND state = 'running' AND lease_owner = ?3)sql";

Result<int64_t> ReleaseJob(const Context& ctx, sqlitedb::DBTX& db, const ReleaseJobParams& p) {
  return sqlitedb::ExecRows(ctx, db, kReleaseJob, {p.now, p.id, p.worker});
}

// Goes with ReleaseJob: the next lease counts up to the same number again, so the row of the
// released run has to go or it would stand for two runs.
constexpr std::string_view kDeleteAttempt = R"sql(-- name: DeleteAttempt :exec
DELETE FROM job_attempts WHERE job_id = ? AND attempt = ?)sql";

Status DeleteAttempt(const Context& ctx, sqlitedb::DBTX& db, const DeleteAttemptParams& p) {
  return sqlitedb::Exec(ctx, db, kDeleteAttempt, {p.job_id, p.attempt});
}

// Returns whole rows, so the caller can weigh attempts against max_attempts when it chooses the
// state for ExpireLease. The batch is a snapshot, and a job in it may still be renewed.
constexpr std::string_view kExpiredLeases = R"sql(-- name: ExpiredLeases :many
SELECT id, type, label, payload, payload_version, priority, state, run_at, attempts, max_attempts, lease_owner,
       lease_expires_at, heartbeat_at, cancel_requested, idempotency_key, progress, last_error, result,
       owner_account_id, created_at, updated_at, started_at, finished_at, subject, label_key, label_params
FROM jobs
WHERE state = 'running' AND lease_expires_at < ?
ORDER BY lease_expires_at
LIMIT 100)sql";

Result<std::vector<Job>> ExpiredLeases(const Context& ctx, sqlitedb::DBTX& db, const Arg& now) {
  return sqlitedb::QueryMany<Job>(ctx, db, kExpiredLeases, {now}, ScanJob);
}

// Tests the expiry again because a heartbeat may arrive after ExpiredLeases. If a lease that ended
// at 1000 is listed at 1010 and then renewed to 1070, 1070 < 1010 is false and the job stays with
// its worker. A null finished_at suits a job going back to wait; a final state needs a time, or
// PurgeFinishedJobs will not pick it up.
constexpr std::string_view kExpireLease = R"sql(-- name: ExpireLease :execrows
UPDATE jobs
SET state = ?1, run_at = ?2, lease_owner = NULL, lease_expires_at = NULL, last_error = ?3, finished_at = ?4,
    updated_at = ?5
WHERE id = ?6 AND state = 'running' AND lease_expires_at < ?5)sql";

Result<int64_t> ExpireLease(const Context& ctx, sqlitedb::DBTX& db, const ExpireLeaseParams& p) {
  return sqlitedb::ExecRows(ctx, db, kExpireLease, {p.state, p.run_at, p.last_error, p.finished_at, p.now, p.id});
}

// Covers jobs that no worker holds, which can end on the spot. A running job gives 0 rows here and
// is the case for RequestJobCancel.
constexpr std::string_view kCancelPendingJob = R"sql(-- name: CancelPendingJob :execrows
UPDATE jobs SET state = 'cancelled', finished_at = ?1, updated_at = ?1
WHERE id = ?2 AND state IN ('queued', 'retry_wait'))sql";

Result<int64_t> CancelPendingJob(const Context& ctx, sqlitedb::DBTX& db, const CancelPendingJobParams& p) {
  return sqlitedb::ExecRows(ctx, db, kCancelPendingJob, {p.now, p.id});
}

// Sets a flag and leaves the state and lease alone; the worker sees it at its next heartbeat and
// has to end the run itself.
constexpr std::string_view kRequestJobCancel = R"sql(-- name: RequestJobCancel :execrows
UPDATE jobs SET cancel_requested = 1, updated_at = ? WHERE id = ? AND state = 'running')sql";

Result<int64_t> RequestJobCancel(const Context& ctx, sqlitedb::DBTX& db, const RequestJobCancelParams& p) {
  return sqlitedb::ExecRows(ctx, db, kRequestJobCancel, {p.now, p.id});
}

// The allowance is raised by the attempts already made but stays within the table's bound
// of 100, and a job that has made 100 attempts has nothing left to retry with.
constexpr std::string_view kRetryJobNow = R"sql(-- name: RetryJobNow :execrows
UPDATE jobs
SET state = 'queued', max_attempts = min(attempts + max_attempts, 100), run_at = ?1, cancel_requested = 0,
    last_error = NULL, result = NULL, progress = NULL, finished_at = NULL, updated_at = ?1
WHERE id = ?2 AND state IN ('failed', 'dead_letter', 'cancelled') AND attempts < 100)sql";

// SET reads the old values, so 5 attempts of 5 give a new limit of 10, and 97 attempts with a
// limit of 97 give 100, which leaves three more. attempts itself is kept, so new runs continue the
// numbering in job_attempts. Clearing finished_at keeps the requeued job out of the purge.
Result<int64_t> RetryJobNow(const Context& ctx, sqlitedb::DBTX& db, const RetryJobNowParams& p) {
  return sqlitedb::ExecRows(ctx, db, kRetryJobNow, {p.now, p.id});
}

constexpr std::string_view kDismissFailedJob = R"sql(-- name: DismissFailedJob :execrows
DELETE FROM jobs WHERE id = ? AND state IN ('failed', 'dead_letter'))sql";

Result<int64_t> DismissFailedJob(const Context& ctx, sqlitedb::DBTX& db, const Bytes& id) {
  return sqlitedb::ExecRows(ctx, db, kDismissFailedJob, {id});
}

// The limit sits in a subquery because SQLite accepts LIMIT directly on DELETE only when built
// with that option. Without an ORDER BY, which jobs go first is open; a count below the limit
// means that no match was left.
constexpr std::string_view kDismissFailedJobs = R"sql(-- name: DismissFailedJobs :execrows
DELETE FROM jobs
WHERE id IN (SELECT id FROM jobs
             WHERE state IN ('failed', 'dead_letter') AND (?1 IS NULL OR type = ?1)
             LIMIT ?2))sql";

Result<int64_t> DismissFailedJobs(const Context& ctx, sqlitedb::DBTX& db, const DismissFailedJobsParams& p) {
  return sqlitedb::ExecRows(ctx, db, kDismissFailedJobs, {p.type, p.max});
}

// The cursor is the last id seen, not an offset: jobs dismissed between chunks would shift an
// offset and make it skip jobs, while jobs left in place are simply passed.
constexpr std::string_view kListFailedJobs = R"sql(-- name: ListFailedJobs :many
SELECT id, type, label, payload, payload_version, priority, state, run_at, attempts, max_attempts, lease_owner,
       lease_expires_at, heartbeat_at, cancel_requested, idempotency_key, progress, last_error, result,
       owner_account_id, created_at, updated_at, started_at, finished_at, subject, label_key, label_params
FROM jobs
WHERE state IN ('failed', 'dead_letter') AND (?1 IS NULL OR type = ?1) AND (?2 IS NULL OR id > ?2)
ORDER BY id
LIMIT ?3)sql";

Result<std::vector<Job>> ListFailedJobs(const Context& ctx, sqlitedb::DBTX& db, const ListFailedJobsParams& p) {
  return sqlitedb::QueryMany<Job>(ctx, db, kListFailedJobs, {p.type, p.after, p.max}, ScanJob);
}

// The state is tested again because a listed job may have been requeued by RetryJobNow in the
// meantime, so the count can be lower than the number of ids.
constexpr std::string_view kDismissFailedJobsByID = R"sql(-- name: DismissFailedJobsByID :execrows
DELETE FROM jobs WHERE id IN (/*SLICE:ids*/?) AND state IN ('failed', 'dead_letter'))sql";

Result<int64_t> DismissFailedJobsByID(const Context& ctx, sqlitedb::DBTX& db, const DismissFailedJobsByIDParams& p) {
  return sqlitedb::ExecRows(ctx, db, kDismissFailedJobsByID, {Arg::List(p.ids)});
}

// Two cutoffs let failures be kept longer than successes. With done_before 1000 and failed_before
// 500, a job finished at 700 is deleted if it succeeded and kept if it failed. Comparing with a
// null cutoff is not true in SQL, which is what switches that half off. A job finished exactly at
// its cutoff stays.
constexpr std::string_view kPurgeFinishedJobs = R"sql(-- name: PurgeFinishedJobs :execrows
DELETE FROM jobs
WHERE id IN (SELECT id FROM jobs
             WHERE finished_at IS NOT NULL
               AND ((state IN ('succeeded', 'cancelled') AND finished_at < ?1)
                 OR (state IN ('failed', 'dead_letter') AND finished_at < ?2))
             LIMIT ?3))sql";

Result<int64_t> PurgeFinishedJobs(const Context& ctx, sqlitedb::DBTX& db, const PurgeFinishedJobsParams& p) {
  return sqlitedb::ExecRows(ctx, db, kPurgeFinishedJobs, {p.done_before, p.failed_before, p.max});
}

}  // namespace quillmere::dbgen
