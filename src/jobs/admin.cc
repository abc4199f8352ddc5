// Maintenance and administration of the queue: the reaper, the purge, the attempt
// history, cancellation, retry, dismissal and the paged list. Each write is one transaction
// per call or per chunk, conditional on the state, so it resolves against a concurrent
// worker or reaper by whichever commits first.
#include "base/base64.h"
#include "base/format.h"
#include "dbgen/jobs.h"
#include "jobs/internal.h"
#include "jobs/queue.h"

namespace quillmere::jobs {

namespace {

// Rows per transaction. DeleteInChunks takes a smaller count as the end, so its statements must
// use this same limit.
constexpr int64_t kChunk = 500;
constexpr int kMaxAttemptsBound = 100;
constexpr int kDefaultLimit = 50;
constexpr int kMaxLimit = 200;

const JobError kLeaseExpired("lease_expired", "the worker stopped reporting (crash, hang or lost connection)", true);

// The cursor: base64url without padding of created_at (8 bytes, big-endian) and the id.
std::string EncodeCursor(const Job& last) {
  std::vector<uint8_t> b(24);
  uint64_t ms = static_cast<uint64_t>(UnixMilli(last.created_at));
  // Most significant byte first: 1000 ms is 0x3E8, so bytes 6 and 7 hold 03 and E8 and the others
  // 0.
  for (int i = 0; i < 8; i++) b[static_cast<size_t>(i)] = static_cast<uint8_t>(ms >> (56 - 8 * i));
  const auto& raw = last.id.Raw();
  std::copy(raw.begin(), raw.end(), b.begin() + 8);
  return EncodeBase64URL(b);
}

struct Cursor {
  int64_t created_at = 0;
  sqlitedb::Bytes id;
};

// Only the encoding and the length of 24 bytes are checked. The result is a position in the list,
// so the job it was made from need not exist any more.
Result<Cursor> DecodeCursor(std::string_view text) {
  Result<std::vector<uint8_t>> b = DecodeBase64URL(text);
  if (!b || b->size() != 24) return Fail(kErrMalformedCursor);
  uint64_t ms = 0;
  for (size_t i = 0; i < 8; i++) ms = (ms << 8) | (*b)[i];
  return Cursor{static_cast<int64_t>(ms), sqlitedb::Bytes(b->begin() + 8, b->end())};
}

// The state error, or the not-found error when no job has the id.
Error StateOrNotFound(const Context& ctx, sqlitedb::DBTX& db, const id::ID& job) {
  // Meant for use after a conditional write changed no row, and in the same transaction, so that
  // the answer fits the state the write met.
  Result<dbgen::Job> row = dbgen::GetJob(ctx, db, job.Bytes());
  if (!row) return NotFoundOr(row.error());
  return kErrInvalidState;
}

// Runs one deleting statement per transaction until one deletes fewer than a chunk; what
// the chunks before an error deleted stays deleted and is counted.
Deleted DeleteInChunks(const Context& ctx, sqlitedb::DB& db, const std::function<Result<int64_t>(sqlitedb::Tx&)>& chunk) {
  // With 1200 matching rows the chunks delete 500, 500 and 200, and the last one ends the loop;
  // with exactly 1000 a third, empty chunk does. SQLite has one writer at a time, so short
  // transactions let others write in between.
  Deleted out;
  while (true) {
    int64_t n = 0;
    Status st = db.WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
      n = TRY(chunk(tx));
      return Ok();
    });
    if (!st) {
      out.error = st.error();
      return out;
    }
    // Added only after the commit, so rows of a chunk that was rolled back are not counted.
    out.count += n;
    if (n < kChunk) return out;
  }
}

}  // namespace

// Changes all expired leases in one transaction and collects them in reaped; logging, counting and
// publishing wait until it has committed, so nothing is announced that was rolled back.
Result<int> Queue::Reap(const Context& ctx) {
  Time now = Clock();
  struct Reaped {
    Job job;
    State state;
  };
  std::vector<Reaped> reaped;
  std::string err_json = kLeaseExpired.JSON();
  TRY(db_.WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    // Emptied first, so that running this body again could not list a job twice.
    reaped.clear();
    std::vector<dbgen::Job> rows = TRY(dbgen::ExpiredLeases(ctx, tx, UnixMilli(now)));
    for (const dbgen::Job& row : rows) {
      Job job = TRY(FromRow(row));
      // After attempt 2 of 3 the job waits for Backoff(2) and runs again; after attempt 3 of 3 it
      // is a dead letter and gets a finish time.
      State next = job.attempts < job.max_attempts ? State::kRetryWait : State::kDeadLetter;
      Time run_at = now + Backoff(job.attempts);
      std::optional<int64_t> finished;
      if (next == State::kDeadLetter) finished = UnixMilli(now);
      int64_t changed = TRY(dbgen::ExpireLease(
          ctx, tx, {std::string(StateName(next)), UnixMilli(run_at), err_json, finished, UnixMilli(now), row.id}));
      // The row no longer qualified: its attempt is not closed here and the job is not reported.
      if (changed == 0) continue;
      TRY(dbgen::FinishAttempt(ctx, tx, {UnixMilli(now), "lease_expired", err_json, row.id, row.attempts}));
      // A recurring job that ends as a dead letter has no retry to carry it on, so its next run is
      // scheduled here, in the same transaction as its end.
      if (next == State::kDeadLetter && job.idempotency_key == kRecurringKey) TRY(ScheduleNext(ctx, tx, job.type, now));
      reaped.push_back({std::move(job), next});
    }
    return Ok();
  }));
  for (const Reaped& r : reaped) {
    // r.job was read before the update, so lease_owner still names the worker that lost the lease.
    log_.Warn(ctx, "job lease expired", logging::String("job_id", id::Encode(kIDPrefix, r.job.id)),
              logging::String("type", r.job.type), logging::String("worker", r.job.lease_owner),
              logging::String("state", std::string(StateName(r.state))));
    if (Terminal(r.state)) RecordFinish(r.job.type, r.state);
    // Read again because r.job holds the state before the expiry. If the read fails, only the
    // publication is skipped.
    if (Result<Job> j = Get(ctx, r.job.id)) Publish(*j);
  }
  return static_cast<int>(reaped.size());
}

Deleted Queue::Purge(const Context& ctx, Time done_before, Time failed_before) {
  return DeleteInChunks(ctx, db_, [&](sqlitedb::Tx& tx) {
    return dbgen::PurgeFinishedJobs(ctx, tx, {UnixMilli(done_before), UnixMilli(failed_before), kChunk});
  });
}

// Does not check that the job exists: an id without attempts gives an empty list.
Result<std::vector<Attempt>> Queue::Attempts(const Context& ctx, const id::ID& job) {
  std::vector<dbgen::JobAttempt> rows = TRY(dbgen::ListJobAttempts(ctx, db_.Reader(), job.Bytes()));
  std::vector<Attempt> out;
  out.reserve(rows.size());
  for (const dbgen::JobAttempt& r : rows) {
    Attempt a;
    a.attempt = static_cast<int>(r.attempt);
    a.worker = r.worker;
    a.started_at = FromUnixMilli(r.started_at);
    // An attempt without a finish time keeps finished_at unset, and a missing outcome reads as the
    // empty string.
    if (r.finished_at) a.finished_at = FromUnixMilli(*r.finished_at);
    a.outcome = r.outcome.value_or("");
    if (r.error) a.error = JobError::Parse(*r.error);
    out.push_back(std::move(a));
  }
  return out;
}

Result<Job> Queue::Cancel(const Context& ctx, const id::ID& job) {
  Time now = Clock();
  bool cancelled = false;
  TRY(db_.WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    // A pending job is cancelled at once. Otherwise the second statement only records the request,
    // and the job ends later; that is why cancelled stays false and no finish is counted below.
    if (TRY(dbgen::CancelPendingJob(ctx, tx, {UnixMilli(now), job.Bytes()})) == 1) {
      cancelled = true;
      return Ok();
    }
    if (TRY(dbgen::RequestJobCancel(ctx, tx, {UnixMilli(now), job.Bytes()})) == 1) return Ok();
    return quillmere::Fail(StateOrNotFound(ctx, tx, job));
  }));
  // Read after the commit, so a worker may already have moved the job on.
  Job out = TRY(Get(ctx, job));
  if (cancelled) RecordFinish(out.type, State::kCancelled);
  Publish(out);
  return out;
}

Result<Job> Queue::Retry(const Context& ctx, const id::ID& job) {
  Time now = Clock();
  TRY(db_.WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    Result<int64_t> changed = dbgen::RetryJobNow(ctx, tx, {UnixMilli(now), job.Bytes()});
    if (!changed) {
      // Another live job of the same type holds the same idempotency key.
      if (sqlitedb::IsUniqueViolation(changed.error())) return quillmere::Fail(kErrInvalidState);
      return quillmere::Fail(changed.error());
    }
    if (*changed == 1) return Ok();
    // Nothing was changed; the row is read only to choose the error. A failed job with 100
    // attempts gets the invalid-state error together with the attempts-spent one, a running job
    // the invalid-state error alone.
    Result<dbgen::Job> row = dbgen::GetJob(ctx, tx, job.Bytes());
    if (!row) return quillmere::Fail(NotFoundOr(row.error()));
    std::optional<State> st = ParseState(row->state);
    bool finished = st && (*st == State::kFailed || *st == State::kDeadLetter || *st == State::kCancelled);
    if (finished && row->attempts >= kMaxAttemptsBound) {
      return quillmere::Fail(Errorf("%w (%w)", kErrInvalidState, kErrAttemptsSpent));
    }
    return quillmere::Fail(kErrInvalidState);
  }));
  // Only after the commit, when the runner can see the job as due.
  WakeRunner();
  Job out = TRY(Get(ctx, job));
  Publish(out);
  return out;
}

Status Queue::Dismiss(const Context& ctx, const id::ID& job) {
  return db_.WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    if (TRY(dbgen::DismissFailedJob(ctx, tx, job.Bytes())) == 1) return Ok();
    return quillmere::Fail(StateOrNotFound(ctx, tx, job));
  });
}

Deleted Queue::DismissFailed(const Context& ctx, const std::string& type, const std::optional<id::ID>& by) {
  Deleted out;
  std::optional<std::string> type_arg;
  if (!type.empty()) type_arg = type;
  bool private_rule;
  {
    // Only whether a rule is set is copied under the lock, so the mutex is not held during the
    // database work.
    std::lock_guard lock(mu_);
    private_rule = static_cast<bool>(privacy_);
  }
  if (!private_rule) {
    return DeleteInChunks(ctx, db_,
                          [&](sqlitedb::Tx& tx) { return dbgen::DismissFailedJobs(ctx, tx, {type_arg, kChunk}); });
  }
  // With private spaces, each failed job is checked first: those working for another
  // account's private space are not this administrator's to delete.
  std::optional<sqlitedb::Bytes> after;
  while (true) {
    Result<std::vector<dbgen::Job>> rows = dbgen::ListFailedJobs(ctx, db_.Reader(), {type_arg, after, kChunk});
    if (!rows) {
      out.error = rows.error();
      return out;
    }
    std::vector<sqlitedb::Bytes> ids;
    for (const dbgen::Job& row : *rows) {
      // Moves on before any skip below. Otherwise a full chunk of rows that must stay would be
      // listed again without end.
      after = row.id;
      Result<Job> job = FromRow(row);
      // A row that cannot be read stays in the table and does not stop the others.
      if (!job) continue;
      Result<std::optional<id::ID>> owner = PrivateOwner(ctx, *job);
      // Without a known owner the run stops: this chunk's ids are not deleted, while earlier
      // chunks stay deleted and counted.
      if (!owner) {
        out.error = owner.error();
        return out;
      }
      // A job with no private owner passes. If by is empty it differs from every owner, so all
      // private jobs are kept.
      if (*owner && *owner != by) continue;
      ids.push_back(row.id);
    }
    if (!ids.empty()) {
      int64_t n = 0;
      Status st = db_.WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
        n = TRY(dbgen::DismissFailedJobsByID(ctx, tx, {ids}));
        return Ok();
      });
      if (!st) {
        out.error = st.error();
        return out;
      }
      out.count += n;
    }
    // Tests the rows listed, not those deleted: a full chunk with only 3 deletable jobs must still
    // be followed by the next.
    if (static_cast<int64_t>(rows->size()) < kChunk) return out;
  }
}

Result<Page> Queue::List(const Context& ctx, const ListFilter& filter) {
  // A limit out of range falls back to the default and is not clamped: 500 gives 50, not 200.
  int limit = filter.limit < 1 || filter.limit > kMaxLimit ? kDefaultLimit : filter.limit;
  dbgen::ListJobsParams p;
  if (!filter.cursor.empty()) {
    Cursor c = TRY(DecodeCursor(filter.cursor));
    p.before_created = c.created_at;
    // The id separates jobs created in the same millisecond, so a page can end between them.
    p.before_id = c.id;
  }
  if (filter.state) p.state = std::string(StateName(*filter.state));
  if (!filter.type.empty()) p.type = filter.type;
  if (filter.owner) p.owner = filter.owner->Bytes();
  // One row more than the page shows whether another follows: with a limit of 50, a 51st row is
  // dropped and the cursor is made from the 50th; exactly 50 rows give no cursor.
  p.max = limit + 1;
  std::vector<dbgen::Job> rows = TRY(dbgen::ListJobs(ctx, db_.Reader(), p));
  Page page;
  bool more = static_cast<int>(rows.size()) > limit;
  if (more) rows.resize(static_cast<size_t>(limit));
  page.jobs.reserve(rows.size());
  // Unlike in DismissFailed, one unreadable row fails the whole page.
  for (const dbgen::Job& row : rows) page.jobs.push_back(TRY(FromRow(row)));
  if (more && !page.jobs.empty()) page.next_cursor = EncodeCursor(page.jobs.back());
  return page;
}

}  // namespace quillmere::jobs
