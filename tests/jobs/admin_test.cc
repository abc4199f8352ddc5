/*
 * Tests the upkeep and admin side of the job queue: taking back expired leases, purging and
 * dismissing finished jobs, cancelling, retrying, listing, attempts and metrics. A test brings
 * jobs into the state it needs, through Enqueue and Claim or by writing the columns with SQL,
 * moves the fixture's clock, calls one queue operation, and then reads back the rows, events, log
 * or metrics. The queue, database, clock and meters come from the QueueTest fixture and are shared
 * by all steps of a test, so later counts include what earlier steps did.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "base/base64.h"
#include "jobs/fixture.h"
#include "platform/logging/logger.h"
#include "testing/accounts.h"

namespace quillmere::jobs {
namespace {

using sqlitedb::Bytes;

class AdminTest : public QueueTest {
 protected:
  // A job put in a state by hand, with the columns that state needs.
  Job InState(State st, std::string type = "library.scan", std::string key = "", Time finished = kT0) {
    // The job starts as a normal queued one, so columns not set below hold what Enqueue gave them.
    Job j = Enqueue({.type = type, .idempotency_key = key});
    std::string name(StateName(st));
    bool running = st == State::kRunning;
    std::optional<int64_t> fin;
    // The finished argument matters for terminal states alone; in the others finished_at stays
    // null.
    if (Terminal(st)) fin = UnixMilli(finished);
    // Writing the row directly skips the queue's own transitions: no attempt row is made and the
    // finished counter does not move. That is why a job put in the cancelled state here is not
    // among those the cancel test counts.
    EXPECT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(),
                               "UPDATE jobs SET state = ?, lease_owner = ?, lease_expires_at = ?, finished_at = ? "
                               "WHERE id = ?",
                               {name, running ? std::optional<std::string>("w1") : std::nullopt,
                                running ? std::optional<int64_t>(UnixMilli(kT0 + hours(1))) : std::nullopt, fin,
                                j.id.Bytes()}));
    return Get(j.id);
  }
  // Reads the counter for one type and state. A series with no data point gives 0, so a job that
  // was never counted and a missing series look the same.
  int64_t Finished(const std::string& type, const std::string& state) {
    auto data = meters_->Collect();
    const telemetry::DataPoint* p =
        telemetry::FindPoint(data, "quillmere.jobs.finished", {{"state", state}, {"type", type}});
    return p ? std::get<int64_t>(p->value) : 0;
  }
};

// --- Reap ---

TEST_F(AdminTest, ReapTakesBackExpiredLeases) {
  std::ostringstream out;
  // The queue is replaced by one that logs JSON into out, so that the log line of a reaped lease
  // can be checked at the end.
  queue_ = NewQueue({.logger = logging::NewWith(logging::StreamSink(out), "json", nullptr, nullptr)});
  // Zero jitter picks the lower end of the retry delay, which makes the expected run_at an exact
  // 10 s.
  jitter_ = 0;
  struct Case {
    int attempts_before, max_attempts;
    // The claim below adds one attempt. The first job is then at 2 of 3 and may run again; the
    // second is at 3 of 3 and becomes a dead letter.
    State want;
  } cases[] = {{1, 3, State::kRetryWait}, {2, 3, State::kDeadLetter}};
  std::vector<Job> jobs;
  for (const Case& c : cases) {
    Job j = Enqueue({.type = "media.analyze", .max_attempts = c.max_attempts});
    ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), "UPDATE jobs SET attempts = ? WHERE id = ?",
                               {c.attempts_before, j.id.Bytes()}));
    jobs.push_back(j);
  }
  ASSERT_EQ(Claim({"media.analyze"}, 2, "gone-worker").size(), 2u);
  // Drops the events of the steps so far, so that the two counted below come from Reap alone, one
  // per job.
  Events();
  // A lease lasts 60 s, so this puts the clock exactly on the expiry; one millisecond more is what
  // makes it expired.
  Advance(seconds(60));
  EXPECT_EQ(queue_->Reap(ctx_).value(), 0);  // expiry equal to now is not past
  Advance(milliseconds(1));
  EXPECT_EQ(queue_->Reap(ctx_).value(), 2);
  for (size_t i = 0; i < jobs.size(); i++) {
    Job got = Get(jobs[i].id);
    EXPECT_EQ(got.state, cases[i].want);
    EXPECT_EQ(got.last_error->code, "lease_expired");
    EXPECT_TRUE(got.lease_owner.empty());
    auto rows = AttemptRows(jobs[i].id);
    EXPECT_EQ(rows.back().outcome, "lease_expired");
    if (cases[i].want == State::kRetryWait) {
      EXPECT_EQ(got.run_at, Clock() + seconds(10));  // attempt 2: 10 to 20 s
      EXPECT_FALSE(got.finished_at);
    } else {
      EXPECT_EQ(got.finished_at, Clock());
    }
  }
  // The job that waits for a retry is not finished, so reaping two jobs counts one dead letter.
  EXPECT_EQ(Finished("media.analyze", "dead_letter"), 1);
  EXPECT_EQ(Events().size(), 2u);
  std::string logged = out.str();
  EXPECT_NE(logged.find("\"msg\":\"job lease expired\""), std::string::npos) << logged;
  EXPECT_NE(logged.find("\"worker\":\"gone-worker\""), std::string::npos);
  EXPECT_NE(logged.find("\"state\":\"dead_letter\""), std::string::npos);
  // The old worker's report is refused.
  EXPECT_TRUE(Is(queue_->Complete(ctx_, {"gone-worker"}, jobs[0].id, "").error(), kErrLeaseLost));
}

TEST_F(AdminTest, ReapWorksInBatchesOfAHundred) {
  for (int i = 0; i < 150; i++) Enqueue({.type = "library.scan"});
  // Leases end one millisecond apart, in claim order.
  for (int i = 0; i < 150; i++) {
    // One job per claim, with a step of the clock after it, gives each lease its own expiry, from
    // 60.000 s to 60.149 s after kT0. Claimed together they would tie, and the order of reaping
    // could not be checked.
    ASSERT_EQ(Claim({"library.scan"}, 1).size(), 1u);
    Advance(milliseconds(1));
  }
  // The clock is now 61.150 s past kT0, later than the last expiry, so all 150 leases are up and
  // just the batch size limits the first Reap.
  Advance(seconds(61));
  EXPECT_EQ(queue_->Reap(ctx_).value(), 100);
  // The hundred oldest leases went first: those left are the 50 last claimed.
  auto left = dbgen::ExpiredLeases(ctx_, db_->Reader(), UnixMilli(Clock())).value();
  ASSERT_EQ(left.size(), 50u);
  // Leases 0 to 99 are gone, so the oldest one left was claimed 100 ms after kT0.
  EXPECT_EQ(*left.front().lease_expires_at, UnixMilli(kT0 + milliseconds(100) + seconds(60)));
  EXPECT_EQ(queue_->Reap(ctx_).value(), 50);
  EXPECT_EQ(queue_->Reap(ctx_).value(), 0);
}

TEST_F(AdminTest, ReapPlansTheNextRunOfADeadRecurringJob) {
  ASSERT_TRUE(queue_->EnsureRecurring(ctx_, "maintenance.purge_jobs", "Nettoyage", hours(24)));
  auto row = dbgen::GetLiveJobByKey(ctx_, db_->Reader(), {"maintenance.purge_jobs", "recurring"}).value();
  // With two attempts set by hand, the claim makes the last one, and the expired lease then kills
  // the job instead of sending it to a retry.
  ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), "UPDATE jobs SET attempts = 2 WHERE id = ?", {row.id}));
  ASSERT_EQ(Claim({"maintenance.purge_jobs"}, 1).size(), 1u);
  Advance(seconds(61));
  ASSERT_EQ(queue_->Reap(ctx_).value(), 1);
  auto next = dbgen::GetLiveJobByKey(ctx_, db_->Reader(), {"maintenance.purge_jobs", "recurring"}).value();
  // The dead job no longer counts as live under its key, so the lookup finds its successor: a new
  // row, due one full interval after the reaping and not after the planned time of the old run.
  EXPECT_NE(next.id, row.id);
  EXPECT_EQ(next.run_at, UnixMilli(Clock() + hours(24)));
}

// --- Purge ---

TEST_F(AdminTest, PurgeDeletesOldFinishedJobsInChunks) {
  // Forty days is past both limits used below, so these jobs go whatever their final state.
  Time old = kT0 - hours(24 * 40);
  // 1,200 purgeable jobs in one transaction, and the ones that must stay.
  ASSERT_TRUE(db_->WithTx(ctx_, [&](sqlitedb::Tx& tx) -> Status {
    for (int i = 0; i < 1200; i++) {
      // The four final states take turns, 300 jobs each.
      const char* st = i % 4 == 0 ? "succeeded" : i % 4 == 1 ? "cancelled" : i % 4 == 2 ? "failed" : "dead_letter";
      Bytes jid = id::New().Bytes();
      TRY(dbgen::InsertJob(ctx_, tx, {.id = jid, .type = "library.scan", .label_params = "{}", .payload = "{}",
                                      .created_at = UnixMilli(old), .updated_at = UnixMilli(old)}));
      TRY(sqlitedb::Exec(ctx_, tx, "UPDATE jobs SET state = ?, finished_at = ? WHERE id = ?", {st, UnixMilli(old), jid}));
      // Each old job gets one attempt row, so that the count at the end shows whether attempts go
      // with their jobs.
      TRY(dbgen::InsertAttempt(ctx_, tx, {jid, 1, "w", UnixMilli(old)}));
    }
    return Ok();
  }));
  Job recent_ok = InState(State::kSucceeded, "library.scan", "", kT0 - hours(24));
  Job failed_10d = InState(State::kFailed, "library.scan", "", kT0 - hours(24 * 10));  // kept 30 days
  Job done_10d = InState(State::kSucceeded, "library.scan", "", kT0 - hours(24 * 10));  // gone after 7
  Job queued = InState(State::kQueued);
  // A finish time alone must not make a job purgeable: this one is old enough but still queued.
  ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), "UPDATE jobs SET finished_at = ? WHERE id = ?",
                             {UnixMilli(old), queued.id.Bytes()}));
  // Over a handle of its own, to count the write transactions: 500, 500 and 201.
  auto mp = telemetry::MeterProvider::New();
  // This handle reports to a meter provider of its own, so the setup writes made through db_ do
  // not enter the count of transactions.
  auto db2 = sqlitedb::DB::Open(ctx_, db_->Path(), 1, Duration(0), mp).value();
  std::shared_ptr<Queue> q2 = Queue::New(*db2, {.meter_provider = meters_}).value();
  // The first limit applies to succeeded jobs and the second, later in age, to failed ones. The
  // 1,200 old jobs and done_10d make 1,201; failed_10d is past 7 days but not past 30, so it
  // stays.
  Deleted d = q2->Purge(ctx_, kT0 - hours(24 * 7), kT0 - hours(24 * 30));
  EXPECT_FALSE(d.error);
  EXPECT_EQ(d.count, 1201);
  auto writes = mp->Collect();
  const telemetry::DataPoint* committed =
      telemetry::FindPoint(writes, "quillmere.db.write.transactions", {{"outcome", "committed"}});
  ASSERT_TRUE(committed);
  EXPECT_EQ(std::get<int64_t>(committed->value), 3);
  // The queue works on db2, so it has to go before the database is closed.
  q2.reset();
  ASSERT_TRUE(db2->Close());
  for (const Job& kept : {recent_ok, failed_10d, queued}) EXPECT_TRUE(queue_->Get(ctx_, kept.id)) << kept.id.String();
  EXPECT_TRUE(Is(queue_->Get(ctx_, done_10d.id).error(), kErrJobNotFound));
  // The jobs that stay never had an attempt, so any row found here would be left over from a
  // purged job.
  int64_t attempts = sqlitedb::QueryOne<int64_t>(ctx_, db_->Reader(), "SELECT count(*) FROM job_attempts", {},
                                                 [](sqlitedb::Rows& r, int64_t& v) { return r.Scan(v); })
                         .value();
  EXPECT_EQ(attempts, 0);
  // A cancelled context stops at the first chunk with the error.
  auto [cctx, cancel] = WithCancel(ctx_);
  cancel();
  EXPECT_TRUE(queue_->Purge(cctx, kT0, kT0).error);
}

// --- Cancel, retry, dismiss ---

TEST_F(AdminTest, CancelRetryAndDismissByState) {
  using Op = std::function<Status(const id::ID&)>;
  // Cancel and Retry hand back the job on success; the wrappers drop it so that all three
  // operations fit one signature and one table.
  Op cancel = [&](const id::ID& id) -> Status { TRY(queue_->Cancel(ctx_, id)); return Ok(); };
  Op retry = [&](const id::ID& id) -> Status { TRY(queue_->Retry(ctx_, id)); return Ok(); };
  Op dismiss = [&](const id::ID& id) { return queue_->Dismiss(ctx_, id); };
  struct Case {
    std::string name;
    Op op;
    State from;
    std::optional<State> to;  // none: the state error, and the job as it was
  } cases[] = {
      {"cancel queued", cancel, State::kQueued, State::kCancelled},
      {"cancel retry_wait", cancel, State::kRetryWait, State::kCancelled},
      {"cancel running", cancel, State::kRunning, State::kRunning},
      {"cancel succeeded", cancel, State::kSucceeded, std::nullopt},
      {"retry failed", retry, State::kFailed, State::kQueued},
      {"retry dead_letter", retry, State::kDeadLetter, State::kQueued},
      {"retry cancelled", retry, State::kCancelled, State::kQueued},
      {"retry succeeded", retry, State::kSucceeded, std::nullopt},
      {"retry queued", retry, State::kQueued, std::nullopt},
      {"dismiss queued", dismiss, State::kQueued, std::nullopt},
      {"dismiss succeeded", dismiss, State::kSucceeded, std::nullopt},
  };
  for (const Case& c : cases) {
    Job j = InState(c.from);
    Status st = c.op(j.id);
    // A refused operation must leave the state untouched as well as report the right error.
    if (!c.to) {
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(Is(st.error(), kErrInvalidState)) << c.name;
      EXPECT_EQ(Get(j.id).state, c.from) << c.name;
      continue;
    }
    ASSERT_TRUE(st) << c.name << ": " << st.error().Message();
    Job got = Get(j.id);
    EXPECT_EQ(got.state, *c.to) << c.name;
    // A running job is not stopped by Cancel: it stays running and its view shows cancelling. A
    // pending job goes straight to cancelled, and there the flag is false.
    EXPECT_EQ(ToView(got)["cancelling"], c.from == State::kRunning) << c.name;
  }
  for (Op op : {cancel, retry, dismiss}) EXPECT_TRUE(Is(op(id::New()).error(), kErrJobNotFound));
  // Cancelling a pending job counts it; asking a running job to stop does not.
  EXPECT_EQ(Finished("library.scan", "cancelled"), 2);
  // Dismissal deletes failed and dead-lettered jobs with their attempts.
  for (State st : {State::kFailed, State::kDeadLetter}) {
    Job j = InState(st);
    ASSERT_TRUE(queue_->Dismiss(ctx_, j.id));
    EXPECT_TRUE(Is(queue_->Get(ctx_, j.id).error(), kErrJobNotFound));
  }
}

TEST_F(AdminTest, RetryAllowance) {
  // The expected limit is attempts made plus max_attempts, with a ceiling of 100: 1 and 5 give 6,
  // 5 and 5 give 10, and 60 and 60 give 100 instead of 120. At 100 attempts made nothing is left
  // to grant, so the retry is refused.
  struct Case {
    State from;
    int attempts, max_attempts;
    int want_max;  // 0: refused
  } cases[] = {
      {State::kCancelled, 0, 5, 5},   {State::kFailed, 1, 5, 6},      {State::kDeadLetter, 5, 5, 10},
      {State::kDeadLetter, 60, 60, 100}, {State::kDeadLetter, 100, 100, 0},
  };
  for (const Case& c : cases) {
    Job j = InState(c.from);
    ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), "UPDATE jobs SET attempts = ?, max_attempts = ? WHERE id = ?",
                               {c.attempts, c.max_attempts, j.id.Bytes()}));
    // Takes any wake signal left from the setup, so that the one found after the retry must come
    // from Retry.
    queue_->Wake()->TryTake();
    Result<Job> got = queue_->Retry(ctx_, j.id);
    if (c.want_max == 0) {
      ASSERT_FALSE(got);
      EXPECT_TRUE(Is(got.error(), kErrInvalidState));
      // The error matches both kinds, so a caller that checks just for the invalid state still
      // recognises it, and the message joins the two texts.
      EXPECT_TRUE(Is(got.error(), kErrAttemptsSpent));
      EXPECT_EQ(got.error().Message(),
                "job state does not allow this action (jobs: the job has already made the 100 attempts a job may have)");
      continue;
    }
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->state, State::kQueued);
    EXPECT_EQ(got->attempts, c.attempts);
    EXPECT_EQ(got->max_attempts, c.want_max);
    EXPECT_EQ(got->run_at, Clock());
    EXPECT_FALSE(got->finished_at || got->last_error);
    EXPECT_TRUE(queue_->Wake()->TryTake());
  }
  // Reviving a failed scan while another scan of the same folder is live is refused.
  Job failed = InState(State::kFailed, "library.scan", "scan:x");
  // The failed job no longer holds its key, so this makes a second job. Reviving the first would
  // then put two live jobs under one key.
  Job live = Enqueue({.type = "library.scan", .idempotency_key = "scan:x"});
  EXPECT_NE(live.id, failed.id);
  EXPECT_TRUE(Is(queue_->Retry(ctx_, failed.id).error(), kErrInvalidState));
  EXPECT_EQ(Get(failed.id).state, State::kFailed);
}

TEST_F(AdminTest, DismissFailedInBulk) {
  for (int i = 0; i < 3; i++) InState(State::kFailed, "library.scan");
  for (int i = 0; i < 2; i++) InState(State::kDeadLetter, "media.analyze");
  Job kept = InState(State::kSucceeded, "library.scan");
  // The type narrows the deletion to the two dead letters of media.analyze; despite the method's
  // name, dead letters count as failed here.
  Deleted d = queue_->DismissFailed(ctx_, "media.analyze", std::nullopt);
  EXPECT_EQ(d.count, 2);
  // An empty type means all types, so the three failed scans go too, while the succeeded job
  // stays.
  d = queue_->DismissFailed(ctx_, "", std::nullopt);
  EXPECT_EQ(d.count, 3);
  EXPECT_TRUE(queue_->Get(ctx_, kept.id));

  // With private spaces, another account's private failures stay; the caller's own go.
  Bytes me(16, 0x01), other(16, 0x02);
  id::ID me_id = id::FromBytes(me).value(), other_id = id::FromBytes(other).value();
  // The callback names the account a job is private to, or none if it is shared. A job without a
  // subject counts as shared.
  queue_->SetPrivacy([&](const Context&, const Job& job) -> Result<std::optional<id::ID>> {
    if (!job.subject) return std::optional<id::ID>();
    if (job.subject->library_id == "lib_other") return std::optional(other_id);
    if (job.subject->library_id == "lib_me") return std::optional(me_id);
    return std::optional<id::ID>();
  });
  // InState cannot set a subject, which the privacy callback needs, so the failed state is written
  // here by hand.
  auto failed_with = [&](std::string lib) {
    Job j = Enqueue({.type = "library.scan", .subject = Subject{"source", "src_1", lib}});
    EXPECT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), "UPDATE jobs SET state = 'failed', finished_at = 1 WHERE id = ?",
                               {j.id.Bytes()}));
    return j;
  };
  Job mine = failed_with("lib_me"), theirs = failed_with("lib_other"), shared = failed_with("lib_shared");
  d = queue_->DismissFailed(ctx_, "", me_id);
  EXPECT_FALSE(d.error);
  // The two are the caller's own private job and the shared one.
  EXPECT_EQ(d.count, 2);
  EXPECT_TRUE(queue_->Get(ctx_, theirs.id));
  EXPECT_FALSE(queue_->Get(ctx_, mine.id));
  EXPECT_FALSE(queue_->Get(ctx_, shared.id));
}

// --- List and attempts ---

TEST_F(AdminTest, ListPagesAndCursors) {
  // Odd numbers make scans, so of the 51 jobs 25 are scans and 26 are analyses.
  for (int i = 0; i < 51; i++) {
    Enqueue({.type = i % 2 ? "library.scan" : "media.analyze"});
    if (i % 10 == 0) Advance(milliseconds(1));  // several jobs share each millisecond
  }
  // A limit of 0 falls back to the default page of 50, which leaves one job for the next page.
  Page p = queue_->List(ctx_, {.limit = 0}).value();
  EXPECT_EQ(p.jobs.size(), 50u);
  ASSERT_FALSE(p.next_cursor.empty());
  Page rest = queue_->List(ctx_, {.cursor = p.next_cursor, .limit = 50}).value();
  ASSERT_EQ(rest.jobs.size(), 1u);
  EXPECT_TRUE(rest.next_cursor.empty());
  // Pages of 7 see every job exactly once, newest first.
  std::vector<id::ID> seen;
  std::string cursor;
  // Jobs 1 to 10 share one creation time, so a page of 7 has to end within a group of equals. A
  // cursor that held the time alone would skip or repeat jobs there.
  do {
    Page pg = queue_->List(ctx_, {.cursor = cursor, .limit = 7}).value();
    for (const Job& j : pg.jobs) seen.push_back(j.id);
    cursor = pg.next_cursor;
  } while (!cursor.empty());
  ASSERT_EQ(seen.size(), 51u);
  EXPECT_EQ(std::set<id::ID>(seen.begin(), seen.end()).size(), 51u);
  EXPECT_EQ(queue_->List(ctx_, {.type = "library.scan", .limit = 200}).value().jobs.size(), 25u);
  EXPECT_EQ(queue_->List(ctx_, {.state = State::kRunning}).value().jobs.size(), 0u);

  // A cursor is 24 bytes in unpadded base64url. One byte fewer or more is refused, as is a
  // trailing "=", while a well-formed one is accepted even if it points at no existing job.
  std::vector<uint8_t> b23(23, 1), b25(25, 1), b24(24, 1);
  for (std::string bad : std::vector<std::string>{EncodeBase64URL(b23), EncodeBase64URL(b25), EncodeBase64(b24) + "=", "not a cursor!",
                          EncodeBase64URL(b24) + "="}) {
    EXPECT_TRUE(Is(queue_->List(ctx_, {.cursor = bad}).error(), kErrMalformedCursor)) << bad;
  }
  EXPECT_TRUE(queue_->List(ctx_, {.cursor = EncodeBase64URL(b24)}));
}

TEST_F(AdminTest, ListByOwner) {
  Bytes a(16, 0x0A);
  ASSERT_TRUE(testing::InsertAccount(ctx_, db_->Writer(), a));
  id::ID owner = id::FromBytes(a).value();
  Enqueue({.type = "downloads.fetch", .owner = owner});
  // This job has no owner, so the filter has to leave it out.
  Enqueue({.type = "downloads.fetch"});
  Page p = queue_->List(ctx_, {.owner = owner}).value();
  ASSERT_EQ(p.jobs.size(), 1u);
  EXPECT_EQ(p.jobs[0].owner, owner);
}

TEST_F(AdminTest, AttemptsInOrderWithoutReleasedOnes) {
  Job j = Enqueue({.type = "library.scan"});
  ASSERT_EQ(Claim({"library.scan"}, 1).size(), 1u);
  ASSERT_TRUE(queue_->Fail(ctx_, {"w1"}, j.id, {"handler_error", "boom", true}));
  // An hour is well past the retry delay, so the job can be claimed again; that second attempt is
  // then released and must not be listed.
  Advance(hours(1));
  ASSERT_EQ(Claim({"library.scan"}, 1).size(), 1u);
  ASSERT_TRUE(queue_->Release(ctx_, {"w1"}, j.id));
  std::vector<Attempt> a = queue_->Attempts(ctx_, j.id).value();
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].attempt, 1);
  EXPECT_EQ(a[0].outcome, "retry");
  EXPECT_EQ(a[0].error, JobError("handler_error", "boom", true));
  // The clock had not moved between the claim and the failure.
  EXPECT_EQ(a[0].finished_at, kT0);
  // An unknown job gives an empty list here, not an error as Get does.
  EXPECT_TRUE(queue_->Attempts(ctx_, id::New()).value().empty());
}

// --- Metrics ---

TEST_F(AdminTest, MetricsOfLiveAndFinishedJobs) {
  // After the minute passes, these jobs have been due for 10, 5 and 1 s.
  for (int s : {10, 5, 1}) Enqueue({.type = "library.scan", .run_at = kT0 + seconds(60) - seconds(s)});
  Advance(seconds(60));
  Enqueue({.type = "library.scan"});
  ASSERT_EQ(Claim({"library.scan"}, 1).size(), 1u);  // the one due 10 s ago
  // A job due in the future counts as live and queued but has no ready age.
  Enqueue({.type = "media.analyze", .run_at = Clock() + minutes(1)});
  // A type with ready jobs both queued and waiting for a retry: its oldest age once.
  Job r = InState(State::kRetryWait, "catalog.identify");
  ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), "UPDATE jobs SET run_at = ? WHERE id = ?",
                             {UnixMilli(Clock() - seconds(30)), r.id.Bytes()}));
  // This one has been ready for 2 s and the retry for 30 s, so the type reports 30.
  Enqueue({.type = "catalog.identify", .run_at = Clock() - seconds(2)});

  auto data = meters_->Collect();
  // Both readers give -1 for a missing series, which keeps "not observed" apart from a real 0.
  // They hold data by reference and so see the new snapshot taken after Close.
  auto live = [&](std::string type, std::string state) -> int64_t {
    const telemetry::DataPoint* p = telemetry::FindPoint(data, "quillmere.jobs.live", {{"state", state}, {"type", type}});
    return p ? std::get<int64_t>(p->value) : -1;
  };
  auto age = [&](std::string type) -> double {
    const telemetry::DataPoint* p = telemetry::FindPoint(data, "quillmere.jobs.oldest_ready_age", {{"type", type}});
    return p ? std::get<double>(p->value) : -1;
  };
  EXPECT_EQ(live("library.scan", "queued"), 3);
  EXPECT_EQ(live("library.scan", "running"), 1);
  EXPECT_EQ(live("media.analyze", "queued"), 1);
  EXPECT_EQ(live("catalog.identify", "retry_wait"), 1);
  EXPECT_EQ(age("library.scan"), 5.0);  // the running job's run_at does not count
  EXPECT_EQ(age("media.analyze"), -1);  // not ready yet: no observation
  EXPECT_EQ(age("catalog.identify"), 30.0);
  size_t age_points = 0;
  for (const auto& m : data) {
    if (m.name == "quillmere.jobs.oldest_ready_age") age_points = m.points.size();
  }
  // One point each for library.scan and catalog.identify: the latter has ready jobs in two states
  // but must not be reported twice.
  EXPECT_EQ(age_points, 2u);

  // A retry adds nothing to the finished counter; the dead letter after it adds one.
  Job j = Enqueue({.type = "guardian.disks", .max_attempts = 2});
  // With two attempts allowed, the first failure leads to a retry and the second to a dead letter.
  ASSERT_EQ(Claim({"guardian.disks"}, 1).size(), 1u);
  ASSERT_TRUE(queue_->Fail(ctx_, {"w1"}, j.id, {"handler_error", "x", true}));
  EXPECT_EQ(Finished("guardian.disks", "dead_letter"), 0);
  // Moves past the retry delay, without which the next claim would find nothing.
  Advance(hours(1));
  ASSERT_EQ(Claim({"guardian.disks"}, 1).size(), 1u);
  ASSERT_TRUE(queue_->Fail(ctx_, {"w1"}, j.id, {"handler_error", "x", true}));
  EXPECT_EQ(Finished("guardian.disks", "dead_letter"), 1);
  // After Close the gauges are no longer observed.
  queue_->Close();
  data = meters_->Collect();
  EXPECT_EQ(live("library.scan", "queued"), -1);
}

}  // namespace
}  // namespace quillmere::jobs
