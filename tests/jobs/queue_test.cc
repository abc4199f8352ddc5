/*
 * Runs the queue against a real database through the life of a job: enqueueing and its
 * deduplication by key, planning of recurring runs, and the lease protocol from claim through
 * heartbeat to completion, failure or release. Time moves only when a test advances the clock, so
 * run times, lease ends and backoff delays are compared exactly. Generated queries and plain SQL
 * set up states directly, such as earlier attempts, cancel requests or an expired lease. Events
 * and wake-ups are shared state that piles up, so tests drain them before a step whose effects
 * they count.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "jobs/fixture.h"
#include "testing/accounts.h"

namespace quillmere::jobs {
namespace {

using sqlitedb::Bytes;

// A request with all the descriptive fields filled in. An empty key means no deduplication, and a
// default Time counts as not given, so the job is due at once.
EnqueueRequest Scan(std::string key = "", Time run_at = {}) {
  return {.type = "library.scan",
          .label = "Scan incrémental de /srv/films",
          .label_params = {{"path", "/srv/films"}},
          .payload = nlohmann::json{{"source_id", "src_1"}},
          .run_at = run_at,
          .idempotency_key = key,
          .subject = Subject{"source", "src_1", "lib_1"}};
}

// --- Enqueue ---

TEST_F(QueueTest, EnqueueStoresTheRequest) {
  Enqueued e = queue_->Enqueue(ctx_, Scan()).value();
  EXPECT_TRUE(e.created);
  Job j = Get(e.job.id);
  EXPECT_EQ(j.state, State::kQueued);
  EXPECT_EQ(j.run_at, kT0);
  EXPECT_EQ(j.created_at, kT0);
  // The payload is stored as compact JSON text, while the label parameters come back as a map.
  EXPECT_EQ(j.payload, R"({"source_id":"src_1"})");
  EXPECT_EQ(j.label_key, "library.scan");
  EXPECT_EQ(j.label_params.at("path"), "/srv/films");
  EXPECT_EQ(j.subject, (Subject{"source", "src_1", "lib_1"}));
  EXPECT_EQ(j.priority, 50);
  EXPECT_EQ(j.max_attempts, 5);
  // Nothing given: an empty payload and no parameters are both "{}".
  Job bare = Enqueue({.type = "maintenance.purge_jobs"});
  auto row = dbgen::GetJob(ctx_, db_->Reader(), bare.id.Bytes()).value();
  EXPECT_EQ(row.payload, "{}");
  EXPECT_EQ(row.label_params, "{}");
  EXPECT_FALSE(row.idempotency_key);
  EXPECT_FALSE(row.subject);
  // A validation error writes nothing.
  EXPECT_FALSE(queue_->Enqueue(ctx_, {.type = "x", .priority = 101}));
  // The byte 0xff is not valid UTF-8, and nlohmann's dump throws on it by default. Enqueue has to
  // report this as an ordinary error.
  EXPECT_FALSE(queue_->Enqueue(ctx_, {.type = "x", .payload = nlohmann::json("\xff")}));
  EXPECT_EQ(dbgen::CountLiveJobs(ctx_, db_->Reader()).value().size(), 2u);
}

TEST_F(QueueTest, SameKeyWhileLiveReturnsTheSameJob) {
  // For each way the first job can end, a second request made while it was live got it
  // back (no event, no wake-up), and one made after the end inserts a new job.
  struct Case {
    std::string name;
    // Called on a job that w1 has claimed, because Complete and Fail accept only the worker
    // holding the lease.
    std::function<void(const Job&)> end;
  } cases[] = {
      {"succeeded", [&](const Job& j) { ASSERT_TRUE(queue_->Complete(ctx_, {"w1"}, j.id, "")); }},
      {"failed", [&](const Job& j) { ASSERT_TRUE(queue_->Fail(ctx_, {"w1"}, j.id, {"bad_payload", "x", false})); }},
      {"cancelled",
       [&](const Job& j) {
         // The request has to be recorded before the failure: a "cancelled" error without one
         // would end the job as failed, not cancelled.
         ASSERT_EQ(dbgen::RequestJobCancel(ctx_, db_->Writer(), {UnixMilli(kT0), j.id.Bytes()}).value(), 1);
         ASSERT_TRUE(queue_->Fail(ctx_, {"w1"}, j.id, {"cancelled", "x", false}));
         ASSERT_EQ(Get(j.id).state, State::kCancelled);
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case uses its own key, so the cases cannot deduplicate against each other.
    std::string key = "scan:" + std::to_string(n++);
    Job first = Enqueue(Scan(key));
    // Discards the event of the first insert, and the next line takes its wake-up, so the loop
    // sees only what the repeated requests cause.
    Events();
    ASSERT_TRUE(queue_->Wake()->TryTake());
    // Queued, then running: the same job either way.
    for (int i = 0; i < 2; i++) {
      Enqueued again = queue_->Enqueue(ctx_, Scan(key)).value();
      EXPECT_FALSE(again.created) << c.name;
      EXPECT_EQ(again.job.id, first.id) << c.name;
      EXPECT_TRUE(Events().empty()) << c.name;
      EXPECT_FALSE(queue_->Wake()->TryTake()) << c.name;
      // After the first pass the job is claimed, so the second pass meets it running. The claim
      // publishes an event of its own, which is drained here.
      if (i == 0) {
        ASSERT_EQ(Claim({"library.scan"}, 1).size(), 1u);
        Events();
      }
    }
    c.end(first);
    // The key blocks new jobs only while its holder is live; once the job has ended, the same key
    // can be used again.
    Enqueued after = queue_->Enqueue(ctx_, Scan(key)).value();
    EXPECT_TRUE(after.created) << c.name;
    EXPECT_NE(after.job.id, first.id) << c.name;
    // Clean up: the new one is cancelled while queued.
    ASSERT_TRUE(dbgen::CancelPendingJob(ctx_, db_->Writer(), {UnixMilli(kT0), after.job.id.Bytes()}).value());
  }
  // A request without a key always inserts.
  EXPECT_NE(Enqueue(Scan()).id, Enqueue(Scan()).id);
}

// A past run time is raised to now, and a later one loses its fraction of a millisecond: one hour
// plus 1500 µs is stored as one hour plus 1 ms. Only a job that is due at once notifies the wake
// signal.
TEST_F(QueueTest, RunAtAndWakeUp) {
  struct Case {
    Duration offset;
    bool set;
    Time want;
    bool wakes;
  } cases[] = {
      {Duration::zero(), false, kT0, true},
      {-hours(1), true, kT0, true},
      {hours(1) + microseconds(1500), true, kT0 + hours(1) + milliseconds(1), false},
  };
  for (const Case& c : cases) {
    // Clears a wake-up left pending by an earlier step, which would otherwise be mistaken for this
    // case's.
    queue_->Wake()->TryTake();
    Job j = Enqueue(Scan("", c.set ? kT0 + c.offset : Time{}));
    EXPECT_EQ(j.run_at, c.want);
    EXPECT_EQ(queue_->Wake()->TryTake(), c.wakes);
  }
}

// --- Recurring jobs ---

TEST_F(QueueTest, EnsureRecurringKeepsThePlannedRun) {
  const std::string type = "maintenance.purge_jobs", label = "Nettoyage de l'historique des tâches";
  ASSERT_TRUE(queue_->EnsureRecurring(ctx_, type, label, hours(24)));
  // Claimable straight away, since with no live run the first one is inserted due now.
  std::vector<Lease> l = Claim({type}, 1);
  ASSERT_EQ(l.size(), 1u);
  // Moves the finish away from the start, so the check below can tell which of the two the period
  // is counted from.
  Advance(seconds(3));
  ASSERT_TRUE(queue_->Complete(ctx_, {"w1"}, l[0].job_id, R"({"purged":0})"));
  // The next run is planned inside the finishing transaction, one period after the end.
  auto live = dbgen::GetLiveJobByKey(ctx_, db_->Reader(), {type, "recurring"}).value();
  // The job finished at kT0 + 3 s, so the next run is due 24 hours after that and not at kT0 + 24
  // h. A late or slow run therefore shifts the following ones.
  EXPECT_EQ(live.run_at, UnixMilli(kT0 + seconds(3) + hours(24)));
  EXPECT_EQ(live.priority, 10);
  EXPECT_EQ(live.max_attempts, 3);
  EXPECT_EQ(live.label, label);
  EXPECT_EQ(live.label_key, type);
  // A later start keeps that run and its time.
  std::shared_ptr<Queue> restarted = NewQueue();
  // The key "recurring" is still held by the planned run, so this adds no second one and does not
  // bring it forward.
  ASSERT_TRUE(restarted->EnsureRecurring(ctx_, type, label, hours(24)));
  auto still = dbgen::GetLiveJobByKey(ctx_, db_->Reader(), {type, "recurring"}).value();
  EXPECT_EQ(still.id, live.id);
  EXPECT_EQ(still.run_at, live.run_at);
  // With no live run, a start inserts one due now.
  ASSERT_TRUE(dbgen::CancelPendingJob(ctx_, db_->Writer(), {UnixMilli(kT0), live.id}).value());
  // Cancelling did not plan a successor, unlike a finish through Complete or Fail, so the type has
  // no live run until this call.
  ASSERT_TRUE(restarted->EnsureRecurring(ctx_, type, label, hours(24)));
  auto fresh = dbgen::GetLiveJobByKey(ctx_, db_->Reader(), {type, "recurring"}).value();
  EXPECT_NE(fresh.id, live.id);
  // Compared with the current clock, which stands at kT0 + 3 s by now.
  EXPECT_EQ(fresh.run_at, UnixMilli(Clock()));
}

// The next run is planned when the current one ends for good. A retry keeps the same row live
// under the "recurring" key, so nothing new is planned for it.
TEST_F(QueueTest, RecurringNextRunOnEveryTerminalFinish) {
  const std::string type = "library.probe_sources";
  struct Case {
    std::string name;
    JobError err;
    // Recurring jobs get 3 attempts. With 2 already made, the claim below is the third, and a
    // retryable error then ends in the dead letter state.
    int attempts_before;  // attempts already made before this one
    bool planned;
  } cases[] = {
      {"failed", {"bad_payload", "x", false}, 0, true},
      {"retry", {"handler_error", "x", true}, 0, false},
      {"dead_letter", {"handler_error", "x", true}, 2, true},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(queue_->EnsureRecurring(ctx_, type, "Vérification des sources", minutes(2)));
    auto row = dbgen::GetLiveJobByKey(ctx_, db_->Reader(), {type, "recurring"}).value();
    // Sets the attempt count directly instead of playing the earlier attempts through, and keeps
    // the job due so that it can be claimed.
    ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), "UPDATE jobs SET attempts = ?, run_at = ? WHERE id = ?",
                               {c.attempts_before, UnixMilli(Clock()), row.id}));
    ASSERT_EQ(Claim({type}, 1).size(), 1u) << c.name;
    ASSERT_TRUE(queue_->Fail(ctx_, {"w1"}, id::FromBytes(row.id).value(), c.err)) << c.name;
    // The lookup finds the live holder of the key: a new row after a terminal finish, the same row
    // after a retry.
    auto next = dbgen::GetLiveJobByKey(ctx_, db_->Reader(), {type, "recurring"}).value();
    if (c.planned) {
      EXPECT_NE(next.id, row.id) << c.name;
      EXPECT_EQ(next.run_at, UnixMilli(Clock() + minutes(2))) << c.name;
    } else {
      EXPECT_EQ(next.id, row.id) << c.name;
      EXPECT_EQ(next.state, "retry_wait") << c.name;
    }
    // Removes the live run, whether planned or waiting for its retry, so the next case's
    // EnsureRecurring inserts a fresh one that is due now.
    ASSERT_TRUE(dbgen::CancelPendingJob(ctx_, db_->Writer(), {0, next.id}).value());
  }
  // A process that did not register the type plans nothing, and the finish still succeeds.
  std::shared_ptr<Queue> other = NewQueue();
  // Uses the type and key of a real recurring run, so the only difference is that this queue never
  // called EnsureRecurring. The period is thus known per queue object and is not read from the
  // database.
  Job j = other->Enqueue(ctx_, {.type = type, .idempotency_key = "recurring"}).value().job;
  std::vector<Lease> l = other->Claim(ctx_, {"w2"}, {type}, 1).value();
  ASSERT_EQ(l.size(), 1u);
  ASSERT_TRUE(other->Complete(ctx_, {"w2"}, j.id, ""));
  EXPECT_TRUE(Is(dbgen::GetLiveJobByKey(ctx_, db_->Reader(), {type, "recurring"}).error(), sqlitedb::kErrNoRows));
}

// --- Leases ---

TEST_F(QueueTest, ClaimOrderAndAttemptRows) {
  Job a = Enqueue({.type = "library.scan", .priority = 50, .run_at = kT0 - seconds(5)});
  Job b = Enqueue({.type = "library.scan", .priority = 50});
  Job c = Enqueue({.type = "library.scan", .priority = 60});
  Job later = Enqueue({.type = "library.scan", .priority = 90, .run_at = kT0 + milliseconds(1)});
  Job other = Enqueue({.type = "media.analyze", .priority = 100});
  Events();
  // Asking for no jobs or giving no types is not an error; it simply claims nothing.
  EXPECT_TRUE(Claim({"library.scan"}, 0).empty());
  EXPECT_TRUE(Claim({}, 5).empty());
  // a and b share run_at kT0 (a's past time is stored as now): the smaller id first.
  const id::ID first = std::min(a.id, b.id), second = std::max(a.id, b.id);
  std::vector<Lease> l = Claim({"library.scan"}, 2);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0].job_id, c.id);
  EXPECT_EQ(l[1].job_id, first);
  EXPECT_EQ(l[0].attempt, 1);
  // A lease lasts 60 seconds from the claim when the options leave it at the default.
  EXPECT_EQ(l[0].expires_at, kT0 + seconds(60));
  // Up to 5 are asked for but one is left: the priority 90 job is not due yet and the priority 100
  // job is of another type.
  std::vector<Lease> rest = Claim({"library.scan"}, 5);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].job_id, second);
  (void)later;
  (void)other;
  // Each claimed job is running under the worker with its attempt row open, and was
  // announced in claim order.
  Job running = Get(c.id);
  EXPECT_EQ(running.state, State::kRunning);
  EXPECT_EQ(running.lease_owner, "w1");
  EXPECT_EQ(running.started_at, kT0);
  auto rows = AttemptRows(c.id);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].attempt, 1);
  EXPECT_EQ(rows[0].worker, "w1");
  // The outcome stays empty until the attempt ends.
  EXPECT_FALSE(rows[0].outcome);
  std::vector<events::Event> evs = Events();
  // One event for each claimed job: two from the first claim and one from the second.
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ((*evs[0].data)["id"], id::Encode("job", c.id));
  EXPECT_EQ((*evs[2].data)["state"], "running");
}

TEST_F(QueueTest, HeartbeatClampsProgressAndFindsLostLeases) {
  Job j = Enqueue(Scan());
  ASSERT_EQ(Claim({"library.scan"}, 1).size(), 1u);
  Events();
  // Progress is clamped to 0..1, so 1.7 is stored as 1.0 and -0.2 as 0.0. A heartbeat without
  // progress keeps the last value, still renews the lease and publishes nothing.
  struct Case {
    std::optional<double> progress;
    std::optional<double> stored;
    bool published;
  } cases[] = {{1.7, 1.0, true}, {-0.2, 0.0, true}, {0.5, 0.5, true}, {std::nullopt, 0.5, false}};
  for (const Case& c : cases) {
    // The four steps add up to 80 s, more than one 60 s lease, so the expiry has to be counted
    // from the latest heartbeat.
    Advance(seconds(20));
    EXPECT_FALSE(queue_->Heartbeat(ctx_, {"w1"}, j.id, c.progress).value());
    Job got = Get(j.id);
    EXPECT_EQ(got.progress, c.stored);
    EXPECT_EQ(got.lease_expires_at, Clock() + seconds(60));
    EXPECT_EQ(Events().size(), c.published ? 1u : 0u);
  }
  // Another worker, and the owner once the reaper moved the job on, have lost the lease.
  EXPECT_TRUE(Is(queue_->Heartbeat(ctx_, {"w2"}, j.id, 0.9).error(), kErrLeaseLost));
  Advance(seconds(61));
  // Does the reaper's work by hand: with the lease expired, the row moves to retry_wait and w1 no
  // longer holds it. Each lease operation by w1 must then be refused.
  ASSERT_EQ(dbgen::ExpireLease(ctx_, db_->Writer(),
                               {"retry_wait", UnixMilli(Clock()), "{}", std::nullopt, UnixMilli(Clock()), j.id.Bytes()})
                .value(),
            1);
  EXPECT_TRUE(Is(queue_->Heartbeat(ctx_, {"w1"}, j.id, std::nullopt).error(), kErrLeaseLost));
  EXPECT_TRUE(Is(queue_->Complete(ctx_, {"w1"}, j.id, "").error(), kErrLeaseLost));
  EXPECT_TRUE(Is(queue_->Fail(ctx_, {"w1"}, j.id, {"x", "y", true}).error(), kErrLeaseLost));
  EXPECT_TRUE(Is(queue_->Release(ctx_, {"w1"}, j.id).error(), kErrLeaseLost));
  // An id that matches no job gives a different error from a lost lease, so a caller can tell the
  // two apart.
  EXPECT_TRUE(Is(queue_->Complete(ctx_, {"w1"}, id::New(), "").error(), kErrJobNotFound));
  // None of the refused calls changed the job.
  EXPECT_EQ(Get(j.id).state, State::kRetryWait);
}

TEST_F(QueueTest, CompleteStoresResult) {
  Job j = Enqueue(Scan());
  ASSERT_EQ(Claim({"library.scan"}, 1).size(), 1u);
  // A partial value, so that the 1.0 expected after completion must come from Complete.
  ASSERT_TRUE(queue_->Heartbeat(ctx_, {"w1"}, j.id, 0.3));
  // The result is checked before anything is written, so the job stays running and the same worker
  // can still finish it.
  EXPECT_EQ(queue_->Complete(ctx_, {"w1"}, j.id, "{not json").error().Message(), "jobs: result is not valid JSON");
  EXPECT_EQ(Get(j.id).state, State::kRunning);
  Advance(milliseconds(1999));
  // An empty result is accepted and means there is none, although an empty text is not valid JSON.
  ASSERT_TRUE(queue_->Complete(ctx_, {"w1"}, j.id, ""));
  Job done = Get(j.id);
  EXPECT_EQ(done.state, State::kSucceeded);
  EXPECT_EQ(done.result, "");
  EXPECT_EQ(done.progress, 1.0);
  EXPECT_FALSE(done.last_error);
  // Started at kT0 and finished 1999 ms later.
  EXPECT_EQ(ToView(done)["duration_ms"], 1999);
  auto rows = AttemptRows(j.id);
  EXPECT_EQ(rows[0].outcome, "succeeded");
  EXPECT_EQ(rows[0].finished_at, UnixMilli(Clock()));
  EXPECT_FALSE(rows[0].error);
}

// A "cancelled" error ends as cancelled only if a request was recorded. Otherwise an error that is
// not retryable fails the job at once, and a retryable one waits for another attempt until the
// limit is reached, then goes to the dead letter state.
TEST_F(QueueTest, FailDecidesByAttemptsAndRetryability) {
  // After attempt 1 the delay lies between 5 and 10 s, so the middle is 7.5 s; after attempt 4 it
  // lies between 40 and 80 s, giving 60 s.
  jitter_ = 500;  // the middle of the jitter's range
  struct Case {
    std::string name;
    int attempts_before;  // attempts already made; this claim is the next one
    int max_attempts;
    JobError err;
    bool cancel_requested;
    State want;
    // Recorded on the attempt row, which is coarser than the job's state: a dead letter and a
    // permanent failure are both "failed".
    std::string outcome;
    Duration delay;  // from now to run_at, for retry_wait
  } cases[] = {
      {"first retry", 0, 5, {"handler_error", "x", true}, false, State::kRetryWait, "retry", milliseconds(7500)},
      {"fourth of five", 3, 5, {"handler_error", "x", true}, false, State::kRetryWait, "retry", seconds(60)},
      {"last attempt", 4, 5, {"handler_error", "x", true}, false, State::kDeadLetter, "failed", {}},
      {"permanent", 0, 5, {"bad_payload", "x", false}, false, State::kFailed, "failed", {}},
      {"cancelled without a request", 0, 5, {"cancelled", "x", false}, false, State::kFailed, "failed", {}},
      {"cancelled on request", 0, 5, {"cancelled", "x", false}, true, State::kCancelled, "cancelled", {}},
  };
  for (const Case& c : cases) {
    Job j = Enqueue({.type = "media.analyze", .max_attempts = c.max_attempts});
    ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), "UPDATE jobs SET attempts = ? WHERE id = ?",
                               {c.attempts_before, j.id.Bytes()}));
    // The job claimed must be this case's own. Earlier ones are finished or wait for a retry, the
    // nearest due 7.5 s after the start, while the last case claims at 5 s.
    ASSERT_EQ(Claim({"media.analyze"}, 1).size(), 1u) << c.name;
    ASSERT_TRUE(queue_->Heartbeat(ctx_, {"w1"}, j.id, 0.25));
    // Set after the claim, because claiming clears a request recorded earlier.
    if (c.cancel_requested) {
      ASSERT_EQ(dbgen::RequestJobCancel(ctx_, db_->Writer(), {UnixMilli(Clock()), j.id.Bytes()}).value(), 1);
    }
    ASSERT_TRUE(queue_->Fail(ctx_, {"w1"}, j.id, c.err)) << c.name;
    Job got = Get(j.id);
    EXPECT_EQ(got.state, c.want) << c.name;
    // The error is kept on the job in every case, including one that will be retried.
    EXPECT_EQ(got.last_error, c.err) << c.name;
    EXPECT_EQ(got.progress, 0.25) << c.name;  // kept by every failure
    EXPECT_TRUE(got.lease_owner.empty()) << c.name;
    if (c.want == State::kRetryWait) {
      EXPECT_EQ(got.run_at, Clock() + c.delay) << c.name;
      EXPECT_FALSE(got.finished_at) << c.name;
    } else {
      EXPECT_EQ(got.finished_at, Clock()) << c.name;
    }
    auto rows = AttemptRows(j.id);
    // A single row even where earlier attempts are pretended, since those were set as a number and
    // never claimed.
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows.back().outcome, c.outcome) << c.name;
    EXPECT_EQ(rows.back().error, c.err.JSON()) << c.name;
    Advance(seconds(1));
  }
}

// The upper bound starts at 10 s, doubles with each attempt and is capped at an hour; the lower
// bound is half of it. Attempt 9 gives 10 s * 2^8 = 2560 s, and attempt 10 would give 5120 s, so
// it is cut to 3600 s. Attempt 0 is treated as attempt 1.
TEST_F(QueueTest, BackoffIsJitteredCappedAndBounded) {
  struct Case {
    int attempts;
    Duration low, high;
  } cases[] = {
      {0, seconds(5), seconds(10)},       {1, seconds(5), seconds(10)},       {2, seconds(10), seconds(20)},
      {4, seconds(40), seconds(80)},      {9, seconds(1280), seconds(2560)},  {10, seconds(1800), seconds(3600)},
      {21, seconds(1800), seconds(3600)}, {100, seconds(1800), seconds(3600)},
  };
  for (const Case& c : cases) {
    jitter_ = 0;
    EXPECT_EQ(queue_->Backoff(c.attempts), c.low) << c.attempts;
    // The largest draw has to reach the upper bound exactly and not go past the cap.
    jitter_ = 1000;
    EXPECT_EQ(queue_->Backoff(c.attempts), c.high) << c.attempts;
  }
  // A base so large that the shift overflows is capped too; attempt 100 equals attempt 21.
  std::shared_ptr<Queue> q = NewQueue({.backoff_base = hours(24 * 365), .backoff_max = hours(2)});
  jitter_ = 1000;
  // Even with a yearly base the result is the 2 hour cap, not a negative or wrapped value.
  EXPECT_EQ(q->Backoff(100), hours(2));
  EXPECT_EQ(q->Backoff(100), q->Backoff(21));
  // The process-wide draw stays within its range.
  for (int i = 0; i < 100; i++) {
    // The bound is inclusive, so a draw of 3 is allowed.
    int64_t v = RandomUpTo(3);
    EXPECT_TRUE(v >= 0 && v <= 3);
  }
  // A range of zero leaves one possible value, and asking for it must not fail.
  EXPECT_EQ(RandomUpTo(0), 0);
}

// A release gives the job back as if the attempt had not been made: the count drops to 0 and the
// attempt row is deleted, so it does not use up a try. Progress, the first start time and a cancel
// request stay on the job.
TEST_F(QueueTest, ReleaseUndoesTheAttempt) {
  Job j = Enqueue(Scan());
  ASSERT_EQ(Claim({"library.scan"}, 1).size(), 1u);
  ASSERT_TRUE(queue_->Heartbeat(ctx_, {"w1"}, j.id, 0.4));
  ASSERT_EQ(dbgen::RequestJobCancel(ctx_, db_->Writer(), {UnixMilli(Clock()), j.id.Bytes()}).value(), 1);
  // Takes the wake-up left by the enqueue, so the one checked later must come from the release.
  queue_->Wake()->TryTake();
  Events();
  // Separates the release from the original run time. The job keeps kT0 and is therefore due at
  // once.
  Advance(seconds(5));
  ASSERT_TRUE(queue_->Release(ctx_, {"w1"}, j.id));
  Job got = Get(j.id);
  EXPECT_EQ(got.state, State::kQueued);
  EXPECT_EQ(got.attempts, 0);
  EXPECT_EQ(got.run_at, kT0);
  EXPECT_EQ(got.progress, 0.4);
  EXPECT_TRUE(got.cancel_requested);
  // The request is still stored, but the view shows a job as cancelling only while it runs.
  EXPECT_FALSE(ToView(got)["cancelling"]);
  EXPECT_TRUE(AttemptRows(j.id).empty());
  EXPECT_TRUE(queue_->Wake()->TryTake());
  EXPECT_EQ(Events().size(), 1u);
  // The next claim reuses attempt 1 and clears the old request.
  std::vector<Lease> l = Claim({"library.scan"}, 1);
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].attempt, 1);
  EXPECT_FALSE(Get(j.id).cancel_requested);
  // Attempt number 1 could be inserted again because the release had deleted its first row, so
  // there is still just one.
  EXPECT_EQ(AttemptRows(j.id).size(), 1u);
  // The second claim happens at kT0 + 5 s but keeps the start time of the first, so the duration
  // counts from there.
  EXPECT_EQ(Get(j.id).started_at, kT0);
}

// --- Concurrency ---

TEST_F(QueueTest, ConcurrentClaimsNeverShareAJob) {
  // Six threads take up to 3 jobs at a time from 120, split evenly between two types, so their
  // claims compete for the same rows.
  constexpr int kJobs = 120;
  for (int i = 0; i < kJobs; i++) Enqueue({.type = i % 2 ? "library.scan" : "media.analyze"});
  std::mutex mu;
  std::vector<id::ID> claimed;
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; t++) {
    threads.emplace_back([&, t] {
      WorkerInfo w{"w" + std::to_string(t), "local"};
      while (true) {
        Result<std::vector<Lease>> got = queue_->Claim(ctx_, w, {"library.scan", "media.analyze"}, 3);
        // A failed assertion here returns from the lambda only. That thread stops, the others go
        // on, and the failure is still recorded for the test.
        ASSERT_TRUE(got) << got.error().Message();
        // Nothing is enqueued or released meanwhile, so an empty claim means that no job is left
        // for this thread.
        if (got->empty()) return;
        // Guards only the shared list. The claims run outside the lock, otherwise the threads
        // would take turns and the test would prove nothing.
        std::lock_guard lock(mu);
        for (const Lease& l : *got) claimed.push_back(l.job_id);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  // The total shows that no job was lost, and the set below that none was handed out twice.
  EXPECT_EQ(claimed.size(), static_cast<size_t>(kJobs));
  EXPECT_EQ(std::set<id::ID>(claimed.begin(), claimed.end()).size(), static_cast<size_t>(kJobs));
}

// --- Events ---

TEST_F(QueueTest, EventsGoToAdminsAndTheOwnerOrThePrivateOwnerAlone) {
  Bytes owner_bytes(16, 0x11), private_bytes(16, 0x22);
  // Only the owner gets an account row. The private owner is not stored on a job in this test; it
  // appears just as the audience of an event.
  ASSERT_TRUE(testing::InsertAccount(ctx_, db_->Writer(), owner_bytes));
  id::ID owner = id::FromBytes(owner_bytes).value(), private_owner = id::FromBytes(private_bytes).value();

  Job j = Enqueue({.type = "downloads.fetch", .owner = owner});
  std::vector<events::Event> evs = Events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].topic, "jobs");
  EXPECT_EQ(evs[0].type, "updated");
  EXPECT_TRUE(evs[0].audience.admins);
  EXPECT_EQ(evs[0].audience.account, owner);
  EXPECT_FALSE(evs[0].audience.everyone);
  EXPECT_EQ((*evs[0].data)["state"], "queued");

  // A rule naming a private owner: that account alone; a failing rule: no event at all.
  queue_->SetPrivacy([&](const Context&, const Job& job) -> Result<std::optional<id::ID>> {
    if (job.type == "broken.rule") return Fail(Error::New("rule failed"));
    if (job.subject && job.subject->library_id == "lib_private") return std::optional(private_owner);
    // An empty answer means that the rule does not apply, and the default audience is used.
    return std::optional<id::ID>();
  });
  Job p = Enqueue({.type = "library.scan", .owner = owner, .subject = Subject{"source", "src_9", "lib_private"}});
  evs = Events();
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_FALSE(evs[0].audience.admins);
  // The private owner replaces the job's own owner as well as the admins, so `owner` does not see
  // this event.
  EXPECT_EQ(evs[0].audience.account, private_owner);
  // The job is stored although the rule failed; only its event is held back.
  EXPECT_TRUE(queue_->Enqueue(ctx_, {.type = "broken.rule"}));
  EXPECT_TRUE(Events().empty());

  // Each committed change of the lease protocol is announced once; a heartbeat without
  // progress is not.
  ASSERT_EQ(Claim({"downloads.fetch"}, 1).size(), 1u);
  ASSERT_TRUE(queue_->Heartbeat(ctx_, {"w1"}, j.id, std::nullopt));
  ASSERT_TRUE(queue_->Complete(ctx_, {"w1"}, j.id, R"({"ok":true})"));
  evs = Events();
  // Claim and Complete account for both; the heartbeat between them adds none.
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ((*evs[0].data)["state"], "running");
  EXPECT_EQ((*evs[1].data)["state"], "succeeded");
  // A refused operation publishes nothing.
  EXPECT_FALSE(queue_->Complete(ctx_, {"w1"}, j.id, ""));
  EXPECT_TRUE(Events().empty());
  (void)p;
}

}  // namespace
}  // namespace quillmere::jobs
