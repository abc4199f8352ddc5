/*
 * Runs the job queue queries against a migrated database and follows a job from insertion through
 * lease, heartbeat and finish, retry, release or expiry to its deletion. Most state changes answer
 * with the number of rows they touched, so 0 means that the job was not in the required state or
 * not held by the given worker. A heartbeat differs: it answers with the cancel flag, or
 * kErrNoRows when the worker does not hold the job. The tests pass every time in as a plain
 * number, so limits can be checked to the millisecond without a clock. Where a state would take
 * many steps to reach, plain SQL sets it directly.
 */
#include <gtest/gtest.h>

#include "dbgen/fixture.h"
#include "dbgen/jobs.h"
#include "testing/accounts.h"

namespace quillmere::dbgen {
namespace {

using sqlitedb::Bytes;

// An id whose last byte orders it among the others (ids compare as blobs).
Bytes ID(uint8_t n) {
  Bytes b(16, 0);
  // The helpers read the number back from this byte, so expected results can be written as small
  // integers.
  b[15] = n;
  return b;
}

// The defaults of the helpers fit together: a job is created and due at 1000 and leased from 1000
// until 61000.
class JobsQueriesTest : public DbgenTest {
 protected:
  // The key is empty by default, so jobs of one type can be queued side by side; OneLiveJobPerKey
  // passes one to provoke the conflict.
  void Insert(uint8_t n, std::string type = "library.scan", int64_t priority = 50, int64_t run_at = 1000,
              int64_t created_at = 1000, std::optional<std::string> key = {}) {
    ASSERT_TRUE(InsertJob(ctx_, db_->Writer(),
                          {.id = ID(n), .type = type, .label = "L", .label_key = type, .label_params = "{}",
                           .payload = "{}", .payload_version = 1, .priority = priority, .run_at = run_at,
                           .max_attempts = 3, .idempotency_key = key, .created_at = created_at,
                           .updated_at = created_at}));
  }
  // Returns the rows changed: 1 when the job was taken, 0 when it was not. The query wants the end
  // of the lease before the current time, and both are plain integers, so a swap would still
  // compile.
  int64_t Lease(uint8_t n, std::string worker = "w1", int64_t now = 1000, int64_t until = 61000) {
    return LeaseJob(ctx_, db_->Writer(), {worker, until, now, ID(n)}).value();
  }
  Job Get(uint8_t n) { return GetJob(ctx_, db_->Reader(), ID(n)).value(); }
  // Keeps the order in which the query returned the ids, because the order is what the tests
  // compare.
  std::vector<uint8_t> Ready(int64_t now, std::vector<std::string> types, int64_t max) {
    std::vector<uint8_t> out;
    auto ids = SelectReadyJobs(ctx_, db_->Reader(), {now, types, max}).value();
    for (const Bytes& id : ids) out.push_back(id[15]);
    return out;
  }
};

TEST_F(JobsQueriesTest, InsertedJobStartsQueuedWithDefaults) {
  Insert(1);
  Job j = Get(1);
  EXPECT_EQ(j.state, "queued");
  EXPECT_EQ(j.attempts, 0);
  EXPECT_EQ(j.cancel_requested, 0);
  // These columns must all be empty until a lease, a finish or an owner fills them.
  EXPECT_FALSE(j.lease_owner || j.lease_expires_at || j.heartbeat_at || j.progress || j.last_error || j.result ||
               j.owner_account_id || j.started_at || j.finished_at || j.subject);
  EXPECT_TRUE(Is(GetJob(ctx_, db_->Reader(), ID(9)).error(), sqlitedb::kErrNoRows));
}

TEST_F(JobsQueriesTest, ReadySelectionOrder) {
  Insert(1, "library.scan", 50, 1000);
  Insert(2, "library.scan", 50, 1000);
  Insert(3, "library.scan", 100, 1000, 2000);  // newer but more urgent
  Insert(4, "library.scan", 50, 900);          // due longer
  Insert(5, "library.scan", 50, 1001);         // one millisecond too late
  Insert(6, "media.analyze", 50, 500);
  Insert(7, "library.scan", 50, 1000);
  ASSERT_EQ(Lease(7), 1);  // running: not ready
  // At 1000, job 3 leads by priority, then 4 by its earlier due time, then 1 and 2, which differ
  // only in id. Adding media.analyze puts 6 (due at 500) before 4 (due at 900). The maximum cuts
  // the list after sorting, and an empty list of types selects nothing.
  struct Case {
    int64_t now;
    std::vector<std::string> types;
    int64_t max;
    std::vector<uint8_t> want;
  } cases[] = {
      {1000, {"library.scan"}, 10, {3, 4, 1, 2}},
      {1001, {"library.scan"}, 10, {3, 4, 1, 2, 5}},
      {1000, {"library.scan", "media.analyze"}, 3, {3, 6, 4}},
      {1000, {"library.scan", "media.analyze"}, 2, {3, 6}},
      {1000, {}, 10, {}},
      {1000, {"other"}, 10, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Ready(c.now, c.types, c.max), c.want) << c.now << " max " << c.max;
}

TEST_F(JobsQueriesTest, LeaseTakesQueuedOrRetryWaitOnly) {
  Insert(1);
  ASSERT_EQ(Lease(1, "w1", 1000, 61000), 1);
  Job j = Get(1);
  EXPECT_EQ(j.state, "running");
  EXPECT_EQ(j.lease_owner, "w1");
  // The lease itself counts the attempt, so a job that is running for the first time already shows
  // 1.
  EXPECT_EQ(j.attempts, 1);
  EXPECT_EQ(j.started_at, 1000);
  // A second worker cannot take a running job, and nothing changes.
  EXPECT_EQ(Lease(1, "w2", 2000, 62000), 0);
  Job again = Get(1);
  EXPECT_EQ(again.lease_owner, "w1");
  EXPECT_EQ(again.attempts, 1);
  EXPECT_EQ(again.updated_at, 1000);
  // After a retry wait, the second lease keeps the first start time.
  ASSERT_EQ(RetryJobLater(ctx_, db_->Writer(), {5000, "{}", 3000, ID(1), "w1"}).value(), 1);
  // The retry wait runs until 5000, so at 6000 the job is due again, and a different worker may
  // take it.
  ASSERT_EQ(Lease(1, "w2", 6000, 66000), 1);
  EXPECT_EQ(Get(1).started_at, 1000);
  EXPECT_EQ(Get(1).attempts, 2);
}

TEST_F(JobsQueriesTest, HeartbeatAndFinishProgress) {
  Insert(1);
  ASSERT_EQ(Lease(1), 1);
  // The 0 is the cancel flag and not a row count: the heartbeat was stored, and nobody has asked
  // for a cancel.
  ASSERT_EQ(HeartbeatJob(ctx_, db_->Writer(), {70000, 10000, 0.4, ID(1), "w1"}).value(), 0);
  EXPECT_EQ(Get(1).progress, 0.4);
  // Without progress the stored value stays.
  ASSERT_EQ(HeartbeatJob(ctx_, db_->Writer(), {80000, 20000, std::nullopt, ID(1), "w1"}).value(), 0);
  Job j = Get(1);
  EXPECT_EQ(j.progress, 0.4);
  EXPECT_EQ(j.lease_expires_at, 80000);
  EXPECT_EQ(j.heartbeat_at, 20000);
  // Another worker's heartbeat finds no row; a cancel request shows in the next answer.
  EXPECT_TRUE(Is(HeartbeatJob(ctx_, db_->Writer(), {80000, 20000, 0.9, ID(1), "w2"}).error(), sqlitedb::kErrNoRows));
  // For a running job the request only sets the flag. The job stays with its worker, which learns
  // of it from the 1 in its next heartbeat.
  ASSERT_EQ(RequestJobCancel(ctx_, db_->Writer(), {21000, ID(1)}).value(), 1);
  EXPECT_EQ(HeartbeatJob(ctx_, db_->Writer(), {90000, 22000, std::nullopt, ID(1), "w1"}).value(), 1);
  // A finish with no progress clears it; another worker's finish changes nothing.
  EXPECT_EQ(FinishJob(ctx_, db_->Writer(), {"failed", {}, "{}", std::nullopt, 23000, ID(1), "w2"}).value(), 0);
  ASSERT_EQ(FinishJob(ctx_, db_->Writer(), {"failed", {}, "{\"code\":\"x\"}", std::nullopt, 23000, ID(1), "w1"}).value(),
            1);
  j = Get(1);
  EXPECT_EQ(j.state, "failed");
  EXPECT_FALSE(j.progress);
  EXPECT_FALSE(j.lease_owner);
  EXPECT_EQ(j.finished_at, 23000);
  // And with progress it is written.
  Insert(2);
  ASSERT_EQ(Lease(2), 1);
  ASSERT_EQ(FinishJob(ctx_, db_->Writer(), {"succeeded", "{\"n\":1}", {}, 1.0, 24000, ID(2), "w1"}).value(), 1);
  EXPECT_EQ(Get(2).progress, 1.0);
  EXPECT_EQ(Get(2).result, "{\"n\":1}");
}

TEST_F(JobsQueriesTest, ReleaseAndAttempts) {
  Insert(1);
  ASSERT_EQ(Lease(1), 1);
  ASSERT_TRUE(InsertAttempt(ctx_, db_->Writer(), {ID(1), 1, "w1", 1000}));
  // A release gives the attempt back: the lease raised the counter to 1, and it returns to 0.
  // Deleting the attempt row as well frees number 1 for the next lease.
  ASSERT_EQ(ReleaseJob(ctx_, db_->Writer(), {2000, ID(1), "w1"}).value(), 1);
  ASSERT_TRUE(DeleteAttempt(ctx_, db_->Writer(), {ID(1), 1}));
  Job j = Get(1);
  EXPECT_EQ(j.state, "queued");
  EXPECT_EQ(j.attempts, 0);
  EXPECT_TRUE(ListJobAttempts(ctx_, db_->Reader(), ID(1)).value().empty());
  // Attempts come back in order, closed ones with their outcome.
  ASSERT_EQ(Lease(1), 1);
  ASSERT_TRUE(InsertAttempt(ctx_, db_->Writer(), {ID(1), 1, "w1", 3000}));
  ASSERT_TRUE(FinishAttempt(ctx_, db_->Writer(), {4000, "retry", "{\"code\":\"x\"}", ID(1), 1}));
  // The second attempt is stored without a lease, as only the listing is under test; it stays open
  // and so has no outcome.
  ASSERT_TRUE(InsertAttempt(ctx_, db_->Writer(), {ID(1), 2, "w1", 5000}));
  auto attempts = ListJobAttempts(ctx_, db_->Reader(), ID(1)).value();
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_EQ(attempts[0].outcome, "retry");
  EXPECT_EQ(attempts[0].finished_at, 4000);
  EXPECT_FALSE(attempts[1].outcome);
  // A release of a job whose counter is already 0 leaves 0.
  ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), "UPDATE jobs SET attempts = 0 WHERE id = ?", {ID(1)}));
  // The job is still leased by w1 here, so the release applies, and the counter stops at 0 instead
  // of becoming -1.
  ASSERT_EQ(ReleaseJob(ctx_, db_->Writer(), {6000, ID(1), "w1"}).value(), 1);
  EXPECT_EQ(Get(1).attempts, 0);
}

TEST_F(JobsQueriesTest, ExpireLeaseTestsTheExpiryAgain) {
  Insert(1);
  Insert(2);
  Insert(3);
  ASSERT_EQ(Lease(1, "w1", 1000, 5000), 1);
  ASSERT_EQ(Lease(2, "w1", 1000, 4000), 1);
  ASSERT_EQ(Lease(3, "w1", 1000, 9000), 1);
  auto expired = ExpiredLeases(ctx_, db_->Reader(), 6000).value();
  // At 6000 the leases that ended at 5000 and 4000 have expired, and the one until 9000 has not.
  // Job 2 comes first because its lease ended earlier.
  ASSERT_EQ(expired.size(), 2u);
  EXPECT_EQ(expired[0].id, ID(2));
  EXPECT_EQ(expired[1].id, ID(1));
  EXPECT_TRUE(ExpiredLeases(ctx_, db_->Reader(), 4000).value().empty());  // strictly earlier
  // A heartbeat moved job 1's lease to now: the expiry no longer holds.
  ASSERT_EQ(HeartbeatJob(ctx_, db_->Writer(), {6000, 5500, std::nullopt, ID(1), "w1"}).value(), 0);
  // The update compares the lease with the given time once more. Job 1's lease now ends at 6000,
  // which is not earlier than 6000, so a job listed a moment ago is left running.
  EXPECT_EQ(ExpireLease(ctx_, db_->Writer(), {"retry_wait", 7000, "{}", std::nullopt, 6000, ID(1)}).value(), 0);
  EXPECT_EQ(Get(1).state, "running");
  // A dead letter is final and gets a finish time; the retry_wait call above passes none.
  ASSERT_EQ(ExpireLease(ctx_, db_->Writer(), {"dead_letter", 7000, "{}", 6000, 6000, ID(2)}).value(), 1);
  Job j = Get(2);
  EXPECT_EQ(j.state, "dead_letter");
  EXPECT_EQ(j.finished_at, 6000);
  EXPECT_FALSE(j.lease_owner);
}

TEST_F(JobsQueriesTest, CancelRetryAndDismissTransitions) {
  Insert(1);  // queued
  Insert(2);  // running
  ASSERT_EQ(Lease(2), 1);
  // The two cancels divide the states between them: a waiting job is cancelled at once, a running
  // one can only be asked. Each changes nothing on the other's job.
  EXPECT_EQ(CancelPendingJob(ctx_, db_->Writer(), {2000, ID(2)}).value(), 0);
  EXPECT_EQ(RequestJobCancel(ctx_, db_->Writer(), {2000, ID(1)}).value(), 0);
  ASSERT_EQ(CancelPendingJob(ctx_, db_->Writer(), {2000, ID(1)}).value(), 1);
  EXPECT_EQ(Get(1).state, "cancelled");
  EXPECT_EQ(Get(1).finished_at, 2000);
  // Retry of a dead letter after 5 of 5 gives 10; of a succeeded job nothing.
  ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(),
                             "UPDATE jobs SET state = 'dead_letter', lease_owner = NULL, lease_expires_at = NULL, "
                             "attempts = 5, max_attempts = 5, finished_at = 3000, progress = 0.5 WHERE id = ?",
                             {ID(2)}));
  // The attempts made stay at 5 and the allowance grows instead, so the history is kept and the
  // job has five more tries.
  ASSERT_EQ(RetryJobNow(ctx_, db_->Writer(), {4000, ID(2)}).value(), 1);
  Job j = Get(2);
  EXPECT_EQ(j.state, "queued");
  EXPECT_EQ(j.attempts, 5);
  EXPECT_EQ(j.max_attempts, 10);
  EXPECT_EQ(j.run_at, 4000);
  EXPECT_FALSE(j.finished_at || j.progress);
  Insert(3);
  ASSERT_EQ(Lease(3), 1);
  ASSERT_EQ(FinishJob(ctx_, db_->Writer(), {"succeeded", {}, {}, 1.0, 2000, ID(3), "w1"}).value(), 1);
  EXPECT_EQ(RetryJobNow(ctx_, db_->Writer(), {4000, ID(3)}).value(), 0);
  // The allowance stays within the table's bound; 100 attempts made leave nothing to give.
  struct Case {
    // The rows field is the number of jobs the retry should change, and want_max the allowance
    // afterwards. Growing as 5 did to 10, 60 would become 120 and is held at 100; 99 gets a single
    // extra try.
    int64_t attempts, max_attempts;
    int64_t rows, want_max;
  } cases[] = {{60, 60, 1, 100}, {99, 99, 1, 100}, {100, 100, 0, 100}};
  for (const Case& c : cases) {
    // Each round sets the job to failed again, because a successful retry has put it back in the
    // queue.
    ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(),
                               "UPDATE jobs SET state = 'failed', attempts = ?, max_attempts = ? WHERE id = ?",
                               {c.attempts, c.max_attempts, ID(3)}));
    EXPECT_EQ(RetryJobNow(ctx_, db_->Writer(), {5000, ID(3)}).value(), c.rows) << c.attempts;
    EXPECT_EQ(Get(3).max_attempts, c.want_max) << c.attempts;
  }
  // Dismissal deletes failed and dead-lettered jobs only, attempts with them.
  ASSERT_TRUE(InsertAttempt(ctx_, db_->Writer(), {ID(3), 1, "w1", 1000}));
  ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), "UPDATE jobs SET state = 'failed' WHERE id = ?", {ID(3)}));
  // Job 1 was cancelled, not failed, so dismissal leaves it.
  EXPECT_EQ(DismissFailedJob(ctx_, db_->Writer(), ID(1)).value(), 0);
  EXPECT_EQ(DismissFailedJob(ctx_, db_->Writer(), ID(3)).value(), 1);
  EXPECT_TRUE(ListJobAttempts(ctx_, db_->Reader(), ID(3)).value().empty());
}

TEST_F(JobsQueriesTest, BulkDeletesStopAtMaxAndSpareLiveJobs) {
  const char* states[] = {"queued", "running", "retry_wait", "succeeded", "cancelled", "failed", "dead_letter"};
  for (uint8_t i = 0; i < 7; i++) {
    for (uint8_t k = 0; k < 3; k++) {
      // Ids run from 0 to 62 without overlap: the tens give the state and the units the copy. Each
      // state gets two library.scan jobs and one media.analyze job, 21 in all.
      uint8_t n = static_cast<uint8_t>(i * 10 + k);
      Insert(n, k == 2 ? "media.analyze" : "library.scan");
      std::string st = states[i];
      // Only the running rows get a lease. All rows get finished_at = 100, so the cut-offs below
      // are tested against one known time.
      ASSERT_TRUE(sqlitedb::Exec(
          ctx_, db_->Writer(),
          "UPDATE jobs SET state = ?1, lease_owner = CASE WHEN ?1 = 'running' THEN 'w' END, "
          "lease_expires_at = CASE WHEN ?1 = 'running' THEN 1 END, finished_at = 100 WHERE id = ?2",
          {st, ID(n)}));
    }
  }
  // Live jobs stay whatever the cut-offs, even with a finished_at set by hand.
  EXPECT_EQ(PurgeFinishedJobs(ctx_, db_->Writer(), {std::nullopt, std::nullopt, 500}).value(), 0);
  EXPECT_EQ(PurgeFinishedJobs(ctx_, db_->Writer(), {100, 100, 500}).value(), 0);  // strictly before
  // The first cut-off covers succeeded and cancelled jobs, six in all. The maximum of 4 leaves two
  // for the next call, and the empty second cut-off spares the failed ones.
  EXPECT_EQ(PurgeFinishedJobs(ctx_, db_->Writer(), {101, std::nullopt, 4}).value(), 4);
  EXPECT_EQ(PurgeFinishedJobs(ctx_, db_->Writer(), {101, std::nullopt, 500}).value(), 2);
  EXPECT_EQ(DismissFailedJobs(ctx_, db_->Writer(), {"media.analyze", 500}).value(), 2);
  // After the two media.analyze jobs are dismissed, four failed or dead-lettered library.scan jobs
  // remain for the second cut-off.
  EXPECT_EQ(PurgeFinishedJobs(ctx_, db_->Writer(), {1 << 30, 1 << 30, 500}).value(), 4);
  auto left = CountLiveJobs(ctx_, db_->Reader()).value();
  int64_t live = 0;
  for (const auto& r : left) live += r.n;
  // Of 21 jobs, 6 + 2 + 4 are deleted, which leaves the three live states with three jobs each.
  EXPECT_EQ(live, 9);
  EXPECT_EQ(left.size(), 6u);  // two types in three states
}

TEST_F(JobsQueriesTest, ListPagesContinueAfterTheCursor) {
  // Three jobs share one millisecond: the id breaks the tie.
  int64_t created[] = {100, 200, 200, 200, 300, 400};
  // Odd numbers are library.scan and even ones media.analyze, so the type filter has a simple
  // expected answer.
  for (uint8_t n = 1; n <= 6; n++) Insert(n, n % 2 ? "library.scan" : "media.analyze", 50, 1000, created[n - 1]);
  ASSERT_TRUE(testing::InsertAccount(ctx_, db_->Writer(), Bytes(16, 0xAA)));
  ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), "UPDATE jobs SET owner_account_id = ? WHERE id IN (?, ?)",
                             {Bytes(16, 0xAA), ID(2), ID(4)}));
  auto page = [&](ListJobsParams p) {
    std::vector<uint8_t> out;
    auto jobs = ListJobs(ctx_, db_->Reader(), p).value();
    for (const Job& j : jobs) out.push_back(j.id[15]);
    return out;
  };
  // Newest first, so this page ends at job 4, in the middle of the three that share 200.
  EXPECT_EQ(page({.max = 3}), (std::vector<uint8_t>{6, 5, 4}));
  // The cursor is the time and id of the last job seen. With the time alone, the next page would
  // either skip jobs 3 and 2 or show job 4 again.
  EXPECT_EQ(page({.before_created = 200, .before_id = ID(4), .max = 3}), (std::vector<uint8_t>{3, 2, 1}));
  EXPECT_EQ(page({.before_created = 200, .before_id = ID(3), .max = 3}), (std::vector<uint8_t>{2, 1}));
  EXPECT_EQ(page({.type = "library.scan", .max = 10}), (std::vector<uint8_t>{5, 3, 1}));
  EXPECT_EQ(page({.owner = Bytes(16, 0xAA), .max = 10}), (std::vector<uint8_t>{4, 2}));
  EXPECT_EQ(page({.state = "running", .max = 10}), (std::vector<uint8_t>{}));
}

TEST_F(JobsQueriesTest, OneLiveJobPerKey) {
  Insert(1, "library.scan", 50, 1000, 1000, "scan:a");
  EXPECT_EQ(GetLiveJobByKey(ctx_, db_->Reader(), {"library.scan", "scan:a"}).value().id, ID(1));
  // An empty key matches no job, not even one stored without a key.
  EXPECT_TRUE(Is(GetLiveJobByKey(ctx_, db_->Reader(), {"library.scan", std::nullopt}).error(), sqlitedb::kErrNoRows));
  // InsertJob is called directly because the Insert helper asserts success, and here the error is
  // the expected result.
  Status dup = InsertJob(ctx_, db_->Writer(),
                         {.id = ID(2), .type = "library.scan", .label_params = "{}", .payload = "{}",
                          .idempotency_key = "scan:a"});
  EXPECT_TRUE(sqlitedb::IsUniqueViolation(dup.error()));
  ASSERT_EQ(CancelPendingJob(ctx_, db_->Writer(), {2000, ID(1)}).value(), 1);
  EXPECT_TRUE(Is(GetLiveJobByKey(ctx_, db_->Reader(), {"library.scan", "scan:a"}).error(), sqlitedb::kErrNoRows));
  // Cancelling job 1 ended its hold on the key, so the same key is accepted again. The refused
  // insert left no row behind, so ID(2) is free too.
  Insert(2, "library.scan", 50, 1000, 1000, "scan:a");
}

}  // namespace
}  // namespace quillmere::dbgen
