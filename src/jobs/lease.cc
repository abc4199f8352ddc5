// The lease protocol: claim, heartbeat, complete, fail and release. Each is one write
// transaction whose updates are conditional on the state and the lease owner, so a worker
// that lost its lease, the reaper and an administrator can never both act on one lease.
#include <cmath>

#include "dbgen/jobs.h"
#include "jobs/internal.h"
#include "jobs/queue.h"

namespace quillmere::jobs {

namespace {

std::optional<std::string> WorkerOf(const WorkerInfo& w) {
  // An empty id is written as NULL, which the table refuses for a running job.
  if (w.id.empty()) return std::nullopt;
  return w.id;
}

}  // namespace

// What the finishing step writes: the new state, the attempt's outcome, and the columns.
struct Queue::Decision {
  State state = State::kSucceeded;
  std::string outcome;
  std::optional<std::string> result;
  // It goes into both the job row and the row of the attempt.
  std::optional<std::string> error;  // JSON of the JobError
  std::optional<double> progress;
};

// Picks up to n ready job ids, leases them one by one and returns a Lease for each row it won, so
// the result may hold fewer than n, or none. An error on one row ends the closure, and the caller
// then gets no leases at all.
Result<std::vector<Lease>> Queue::Claim(const Context& ctx, const WorkerInfo& worker,
                                        const std::vector<std::string>& types, int n) {
  std::vector<Lease> leases;
  if (types.empty() || n < 1) return leases;
  Time now = Clock();
  Time until = now + opts_.lease_duration;
  std::vector<Job> claimed;
  TRY(db_.WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    // Both lists live outside the closure, so it empties them first: a second run of it would
    // otherwise add the same jobs twice.
    leases.clear();
    claimed.clear();
    std::vector<sqlitedb::Bytes> ids = TRY(dbgen::SelectReadyJobs(ctx, tx, {UnixMilli(now), types, n}));
    for (const sqlitedb::Bytes& jid : ids) {
      int64_t changed = TRY(dbgen::LeaseJob(ctx, tx, {WorkerOf(worker), UnixMilli(until), UnixMilli(now), jid}));
      // The conditional update matched nothing, so this worker does not hold the job: no attempt
      // row is written and no Lease is returned.
      if (changed == 0) continue;
      // Read after LeaseJob, so the attempt row and the Lease carry the attempt number as it
      // stands once the lease is written.
      dbgen::Job row = TRY(dbgen::GetJob(ctx, tx, jid));
      TRY(dbgen::InsertAttempt(ctx, tx, {jid, row.attempts, worker.id, UnixMilli(now)}));
      Job job = TRY(FromRow(row));
      leases.push_back(Lease{.job_id = job.id,
                             .type = job.type,
                             .payload = job.payload,
                             .payload_version = job.payload_version,
                             .attempt = job.attempts,
                             .max_attempts = job.max_attempts,
                             .expires_at = until});
      claimed.push_back(std::move(job));
    }
    return Ok();
  }));
  // Published only after WithTx has succeeded, so clients do not hear of a lease that was not
  // stored.
  for (const Job& job : claimed) Publish(job);
  return leases;
}

// Moves the lease's end to lease_duration from now and returns true when the row's cancel flag is
// 1, which is how the worker learns of a cancellation request.
Result<bool> Queue::Heartbeat(const Context& ctx, const WorkerInfo& worker, const id::ID& job,
                              std::optional<double> progress) {
  if (progress) {
    // std::clamp would let a NaN through, because its comparisons with a NaN are false; a NaN
    // therefore counts as no report. Otherwise 1.7 becomes 1.0 and -0.2 becomes 0.0.
    if (std::isnan(*progress)) {
      progress.reset();
    } else {
      progress = std::clamp(*progress, 0.0, 1.0);
    }
  }
  Time now = Clock();
  int64_t cancel = 0;
  TRY(db_.WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    Result<int64_t> r = dbgen::HeartbeatJob(
        ctx, tx, {UnixMilli(now + opts_.lease_duration), UnixMilli(now), progress, job.Bytes(), WorkerOf(worker)});
    if (!r) return quillmere::Fail(Is(r.error(), sqlitedb::kErrNoRows) ? kErrLeaseLost : r.error());
    cancel = *r;
    return Ok();
  }));
  // The lease is already extended here, so a failed read only skips the event and the heartbeat
  // still succeeds. A heartbeat without progress publishes nothing.
  if (progress) {
    if (Result<Job> j = Get(ctx, job)) Publish(*j);
  }
  return cancel == 1;
}

Status Queue::Complete(const Context& ctx, const WorkerInfo& worker, const id::ID& job, std::string_view result) {
  // Checked before Finish, so a malformed result changes nothing: the job stays running under its
  // lease and the worker can still call Fail.
  if (!result.empty() && !nlohmann::json::accept(result)) return quillmere::Fail(Error::New("jobs: result is not valid JSON"));
  return Finish(ctx, worker, job, [&](const dbgen::Job&) {
    Decision d;
    d.state = State::kSucceeded;
    d.outcome = "succeeded";
    if (!result.empty()) d.result = std::string(result);
    d.progress = 1.0;
    return d;
  });
}

Status Queue::Fail(const Context& ctx, const WorkerInfo& worker, const id::ID& job, const JobError& err) {
  std::string json = err.JSON();
  return Finish(ctx, worker, job, [&](const dbgen::Job& row) {
    Decision d;
    d.error = json;
    d.progress = row.progress;
    // Both conditions are needed. A "cancelled" error that nobody requested falls through to the
    // next tests; as built by ToJobError it is not retryable, so the job ends as failed.
    if (row.cancel_requested == 1 && err.code == "cancelled") {
      d.state = State::kCancelled;
      d.outcome = "cancelled";
    } else if (!err.retryable) {
      d.state = State::kFailed;
      d.outcome = "failed";
    } else if (row.attempts < row.max_attempts) {
      // With max_attempts 5, a retryable error on attempt 4 lands here, and one on attempt 5 goes
      // to dead_letter below.
      d.state = State::kRetryWait;
      d.outcome = "retry";
    } else {
      d.state = State::kDeadLetter;
      d.outcome = "failed";
    }
    return d;
  });
}

// The common end of Complete and Fail: decide turns the row just read into a Decision, which is
// written to the job and its attempt in one transaction.
Status Queue::Finish(const Context& ctx, const WorkerInfo& worker, const id::ID& job,
                     const std::function<Decision(const dbgen::Job&)>& decide) {
  Time now = Clock();
  Job out;
  Decision d;
  TRY(db_.WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    Result<dbgen::Job> row = dbgen::GetJob(ctx, tx, job.Bytes());
    if (!row) return quillmere::Fail(NotFoundOr(row.error()));
    if (row->state != StateName(State::kRunning) || row->lease_owner != worker.id) return quillmere::Fail(kErrLeaseLost);
    d = decide(*row);
    int64_t changed = 0;
    if (d.state == State::kRetryWait) {
      Time run_at = now + Backoff(static_cast<int>(row->attempts));
      changed = TRY(dbgen::RetryJobLater(ctx, tx, {UnixMilli(run_at), d.error, UnixMilli(now), job.Bytes(), WorkerOf(worker)}));
    } else {
      changed = TRY(dbgen::FinishJob(ctx, tx,
                                     {std::string(StateName(d.state)), d.result, d.error, d.progress, UnixMilli(now),
                                      job.Bytes(), WorkerOf(worker)}));
    }
    if (changed == 0) return quillmere::Fail(kErrLeaseLost);
    // The row was read before the update, so its attempts still names the attempt being closed.
    TRY(dbgen::FinishAttempt(ctx, tx, {UnixMilli(now), d.outcome, d.error, job.Bytes(), row->attempts}));
    // This comes after FinishJob because the next run has the same type and key, and only one such
    // job may be live. Sharing the transaction stores the end of one run together with the row of
    // the next.
    if (Terminal(d.state) && row->idempotency_key == kRecurringKey) TRY(ScheduleNext(ctx, tx, row->type, now));
    out = TRY(FromRow(TRY(dbgen::GetJob(ctx, tx, job.Bytes()))));
    return Ok();
  }));
  if (Terminal(d.state)) RecordFinish(out.type, d.state);
  Publish(out);
  return Ok();
}

// Hands a claimed job back without an outcome: the attempt row is deleted rather than finished,
// and the runner is woken because the job may be ready again.
Status Queue::Release(const Context& ctx, const WorkerInfo& worker, const id::ID& job) {
  Time now = Clock();
  Job out;
  TRY(db_.WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    Result<dbgen::Job> row = dbgen::GetJob(ctx, tx, job.Bytes());
    if (!row) return quillmere::Fail(NotFoundOr(row.error()));
    int64_t changed = TRY(dbgen::ReleaseJob(ctx, tx, {UnixMilli(now), job.Bytes(), WorkerOf(worker)}));
    if (changed == 0) return quillmere::Fail(kErrLeaseLost);
    TRY(dbgen::DeleteAttempt(ctx, tx, {job.Bytes(), row->attempts}));
    out = TRY(FromRow(TRY(dbgen::GetJob(ctx, tx, job.Bytes()))));
    return Ok();
  }));
  Publish(out);
  WakeRunner();
  return Ok();
}

}  // namespace quillmere::jobs
