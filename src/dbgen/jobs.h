// Named queries of the job queue: the tables jobs and job_attempts. Each transition names
// the states it accepts, and those a worker runs on its own job also name the lease owner,
// so a worker whose lease was taken away changes nothing (0 rows, or no row).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sqlitedb/conn.h"

namespace quillmere::dbgen {

// A row of jobs.
struct Job {
  sqlitedb::Bytes id;
  std::string type;
  std::string label;
  std::string payload;  // JSON text
  int64_t payload_version = 0;
  int64_t priority = 0;
  std::string state;
  int64_t run_at = 0;
  int64_t attempts = 0;
  int64_t max_attempts = 0;
  std::optional<std::string> lease_owner;
  std::optional<int64_t> lease_expires_at;
  std::optional<int64_t> heartbeat_at;
  int64_t cancel_requested = 0;
  std::optional<std::string> idempotency_key;
  std::optional<double> progress;
  std::optional<std::string> last_error;  // JSON of the queue's error record
  std::optional<std::string> result;      // JSON text
  std::optional<sqlitedb::Bytes> owner_account_id;
  int64_t created_at = 0;
  int64_t updated_at = 0;
  std::optional<int64_t> started_at;
  std::optional<int64_t> finished_at;
  std::optional<std::string> subject;  // JSON text
  std::string label_key;
  std::string label_params;  // JSON object text
};
Status ScanJob(sqlitedb::Rows& rows, Job& j);

// A row of job_attempts.
struct JobAttempt {
  sqlitedb::Bytes job_id;
  int64_t attempt = 0;
  std::string worker;
  int64_t started_at = 0;
  std::optional<int64_t> finished_at;
  std::optional<std::string> outcome;
  std::optional<std::string> error;
};
Status ScanJobAttempt(sqlitedb::Rows& rows, JobAttempt& a);

struct CountLiveJobsRow {
  std::string type;
  std::string state;
  int64_t n = 0;
  int64_t oldest_run_at = 0;
};

struct InsertJobParams {
  sqlitedb::Bytes id;
  std::string type;
  std::string label;
  std::string label_key;
  std::string label_params;
  std::string payload;
  int64_t payload_version = 1;
  int64_t priority = 50;
  int64_t run_at = 0;
  int64_t max_attempts = 5;
  std::optional<std::string> idempotency_key;
  std::optional<sqlitedb::Bytes> owner_account_id;
  std::optional<std::string> subject;
  int64_t created_at = 0;
  int64_t updated_at = 0;
};

struct GetLiveJobByKeyParams {
  std::string type;
  std::optional<std::string> idempotency_key;
};

// Each filter is off when absent; the cursor is the (created_at, id) of the last job of
// the previous page.
struct ListJobsParams {
  std::optional<std::string> state;
  std::optional<std::string> type;
  std::optional<sqlitedb::Bytes> owner;
  std::optional<int64_t> before_created;
  std::optional<sqlitedb::Bytes> before_id;
  int64_t max = 50;
};

struct SelectReadyJobsParams {
  int64_t now = 0;
  std::vector<std::string> types;
  int64_t max = 1;
};

struct LeaseJobParams {
  std::optional<std::string> worker;
  std::optional<int64_t> lease_expires_at;
  std::optional<int64_t> now;
  sqlitedb::Bytes id;
};

struct InsertAttemptParams {
  sqlitedb::Bytes job_id;
  int64_t attempt = 0;
  std::string worker;
  int64_t started_at = 0;
};

struct HeartbeatJobParams {
  std::optional<int64_t> lease_expires_at;
  std::optional<int64_t> now;
  std::optional<double> progress;  // none: the stored progress stays
  sqlitedb::Bytes id;
  std::optional<std::string> worker;
};

struct FinishAttemptParams {
  std::optional<int64_t> finished_at;
  std::optional<std::string> outcome;
  std::optional<std::string> error;
  sqlitedb::Bytes job_id;
  int64_t attempt = 0;
};

struct FinishJobParams {
  std::string state;
  std::optional<std::string> result;
  std::optional<std::string> last_error;
  std::optional<double> progress;  // none clears it
  std::optional<int64_t> now;
  sqlitedb::Bytes id;
  std::optional<std::string> worker;
};

struct RetryJobLaterParams {
  int64_t run_at = 0;
  std::optional<std::string> last_error;
  int64_t now = 0;
  sqlitedb::Bytes id;
  std::optional<std::string> worker;
};

struct ReleaseJobParams {
  int64_t now = 0;
  sqlitedb::Bytes id;
  std::optional<std::string> worker;
};

struct DeleteAttemptParams {
  sqlitedb::Bytes job_id;
  int64_t attempt = 0;
};

struct ExpireLeaseParams {
  std::string state;
  int64_t run_at = 0;
  std::optional<std::string> last_error;
  std::optional<int64_t> finished_at;
  int64_t now = 0;
  sqlitedb::Bytes id;
};

struct CancelPendingJobParams {
  std::optional<int64_t> now;
  sqlitedb::Bytes id;
};

struct RequestJobCancelParams {
  int64_t now = 0;
  sqlitedb::Bytes id;
};

struct RetryJobNowParams {
  int64_t now = 0;
  sqlitedb::Bytes id;
};

struct DismissFailedJobsParams {
  std::optional<std::string> type;  // none: every type
  int64_t max = 500;
};

struct ListFailedJobsParams {
  std::optional<std::string> type;      // none: every type
  std::optional<sqlitedb::Bytes> after;  // none: from the first id
  int64_t max = 500;
};

struct DismissFailedJobsByIDParams {
  std::vector<sqlitedb::Bytes> ids;
};

struct PurgeFinishedJobsParams {
  std::optional<int64_t> done_before;    // succeeded and cancelled; none: kept
  std::optional<int64_t> failed_before;  // failed and dead_letter; none: kept
  int64_t max = 500;
};

// Creating and reading jobs.
Status InsertJob(const Context& ctx, sqlitedb::DBTX& db, const InsertJobParams& p);
Result<Job> GetJob(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& id);
// The live (queued, running, retry_wait) job of that type and key; a null key finds none.
Result<Job> GetLiveJobByKey(const Context& ctx, sqlitedb::DBTX& db, const GetLiveJobByKeyParams& p);
// Newest first: created_at, then id, descending.
Result<std::vector<Job>> ListJobs(const Context& ctx, sqlitedb::DBTX& db, const ListJobsParams& p);
Result<std::vector<JobAttempt>> ListJobAttempts(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& job_id);
// One row per (type, state) of the live jobs, with their count and smallest run_at.
Result<std::vector<CountLiveJobsRow>> CountLiveJobs(const Context& ctx, sqlitedb::DBTX& db);

// Claiming and running.
// Ready jobs of the types (an empty list selects none): priority descending, run_at, id.
Result<std::vector<sqlitedb::Bytes>> SelectReadyJobs(const Context& ctx, sqlitedb::DBTX& db,
                                                     const SelectReadyJobsParams& p);
Result<int64_t> LeaseJob(const Context& ctx, sqlitedb::DBTX& db, const LeaseJobParams& p);
Status InsertAttempt(const Context& ctx, sqlitedb::DBTX& db, const InsertAttemptParams& p);
// The job's cancel_requested after the update; kErrNoRows when the worker no longer holds it.
Result<int64_t> HeartbeatJob(const Context& ctx, sqlitedb::DBTX& db, const HeartbeatJobParams& p);
Status FinishAttempt(const Context& ctx, sqlitedb::DBTX& db, const FinishAttemptParams& p);

// Ending a run (the worker's own job).
Result<int64_t> FinishJob(const Context& ctx, sqlitedb::DBTX& db, const FinishJobParams& p);
Result<int64_t> RetryJobLater(const Context& ctx, sqlitedb::DBTX& db, const RetryJobLaterParams& p);
Result<int64_t> ReleaseJob(const Context& ctx, sqlitedb::DBTX& db, const ReleaseJobParams& p);
Status DeleteAttempt(const Context& ctx, sqlitedb::DBTX& db, const DeleteAttemptParams& p);

// Lease expiry.
// Running jobs whose lease ended before now, oldest expiry first, at most 100.
Result<std::vector<Job>> ExpiredLeases(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Arg& now);
Result<int64_t> ExpireLease(const Context& ctx, sqlitedb::DBTX& db, const ExpireLeaseParams& p);

// Administration.
Result<int64_t> CancelPendingJob(const Context& ctx, sqlitedb::DBTX& db, const CancelPendingJobParams& p);
Result<int64_t> RequestJobCancel(const Context& ctx, sqlitedb::DBTX& db, const RequestJobCancelParams& p);
// Back to queued with the allowance raised by the attempts already made, never past the
// table's bound of 100; a job that has already made 100 attempts is not changed.
Result<int64_t> RetryJobNow(const Context& ctx, sqlitedb::DBTX& db, const RetryJobNowParams& p);
Result<int64_t> DismissFailedJob(const Context& ctx, sqlitedb::DBTX& db, const sqlitedb::Bytes& id);
Result<int64_t> DismissFailedJobs(const Context& ctx, sqlitedb::DBTX& db, const DismissFailedJobsParams& p);
// The failed and dead-lettered jobs (of one type, when given) after an id, by id: the bulk
// dismissal reads them in chunks when it must leave some of them (another account's
// private jobs) in place.
Result<std::vector<Job>> ListFailedJobs(const Context& ctx, sqlitedb::DBTX& db, const ListFailedJobsParams& p);
// Deletes those of the ids that are still failed or dead-lettered.
Result<int64_t> DismissFailedJobsByID(const Context& ctx, sqlitedb::DBTX& db, const DismissFailedJobsByIDParams& p);
Result<int64_t> PurgeFinishedJobs(const Context& ctx, sqlitedb::DBTX& db, const PurgeFinishedJobsParams& p);

}  // namespace quillmere::dbgen
