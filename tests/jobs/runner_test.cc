/*
 * Runs a real job runner on its own thread against a queue that reads the real clock, and checks
 * what an attempt leaves behind: job state, attempt rows, metrics, events and log lines. A test
 * enqueues its jobs, calls Start, then polls with Eventually, because states are written from the
 * runner's threads at no fixed moment. Handlers share only atomics and gates with the test body.
 * Stop cancels the runner's context and joins its thread, and must come before the queue is torn
 * down. The handler table test builds its runners itself, without Start.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <sstream>
#include <thread>

#include "jobs/fixture.h"
#include "jobs/runner.h"
#include "platform/logging/logger.h"

namespace quillmere::jobs {
namespace {

// Waits, polling, until the condition holds; gives up (false) only after a long time, so
// that a broken runner fails the test instead of hanging it.
bool Eventually(const std::function<bool()>& cond) {
  // 6000 rounds of 5 ms give at least 30 seconds before giving up, while a condition that already
  // holds returns without sleeping.
  for (int i = 0; i < 6000; i++) {
    if (cond()) return true;
    std::this_thread::sleep_for(milliseconds(5));
  }
  return cond();
}

// A door handlers wait at until the test opens it (or their context ends).
class Gate {
 public:
  // The gate stays open once opened, so a handler that reaches Wait after Open passes straight
  // through.
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // True when opened, false when ctx ended first.
  bool Wait(const Context& ctx) {
    // The callback takes mu_ before notifying, so the wake-up cannot fall between the waiter's
    // check of ctx.Done() and its going to sleep. The registration is made before this thread
    // locks mu_, and is destroyed after the lock is released, because the callback needs the same
    // non-recursive mutex.
    DoneRegistration reg = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_ || ctx.Done(); });
    // When the gate is open and the context has ended as well, the gate wins and the result is
    // true.
    return open_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Owns one runner, the thread it runs on and the log that both the queue and the runner write to.
class RunnerTest : public QueueTest {
 protected:
  void SetUp() override {
    QueueTest::SetUp();
    // The runner works in real time: the queue reads the real clock, and retries wait a
    // few milliseconds.
    queue_ = NewQueue({.now = [] { return Now(); },
                       .logger = Logger(),
                       .backoff_base = milliseconds(2),
                       .backoff_max = milliseconds(5)});
  }
  void TearDown() override {
    // The runner thread uses the queue, so it has to end before the base fixture goes away;
    // destroying a std::thread that is still joinable would also terminate the program.
    Stop();
    QueueTest::TearDown();
  }
  // Lines written from the runner's threads and read by the test, under one lock.
  logging::Logger Logger() {
    return logging::NewWith(
        [this](std::string_view line) -> Status {
          std::lock_guard lock(log_mu_);
          log_ << line;
          return Ok();
        },
        "json", nullptr, nullptr);
  }
  std::string Logged() {
    std::lock_guard lock(log_mu_);
    return log_.str();
  }

  // Zero intervals in opts mean "not set by the test" and get short values here. The worker, wake,
  // logger and meter provider are overwritten whatever the test passed. A test that wants another
  // queue must replace queue_ before this call, since both the runner and its wake come from the
  // current one.
  void Start(std::vector<HandlerSpec> specs, RunnerOptions opts = {}) {
    opts.worker = {"test-worker", "local"};
    opts.wake = queue_->Wake();
    if (opts.poll_interval == Duration::zero()) opts.poll_interval = milliseconds(20);
    if (opts.heartbeat_every == Duration::zero()) opts.heartbeat_every = milliseconds(20);
    if (opts.stop_grace == Duration::zero()) opts.stop_grace = seconds(5);
    opts.logger = Logger();
    opts.meter_provider = meters_;
    runner_ = Runner::New(queue_, std::move(specs), std::move(opts)).value();
    auto [c, cancel] = WithCancel(ctx_);
    cancel_ = cancel;
    // The context is copied into the lambda because the thread outlives Start's local variables.
    // Run has to report success when it ends through cancellation.
    thread_ = std::thread([this, c = c] { EXPECT_TRUE(runner_->Run(c)); });
  }
  // Can be called twice: the cancel function is cleared and a joined thread is no longer joinable,
  // so TearDown may follow a test that already stopped. After the join Run has returned, and what
  // it wrote can be checked without polling.
  void Stop() {
    if (cancel_) cancel_();
    if (thread_.joinable()) thread_.join();
    cancel_ = nullptr;
  }
  State StateOf(const id::ID& id) { return Get(id).state; }
  // Number of attempts measured for this type and outcome, read as the count of the duration
  // histogram. A pair with no data point yet gives 0, so it can be polled.
  uint64_t Recorded(const std::string& type, const std::string& outcome) {
    auto data = meters_->Collect();
    const telemetry::DataPoint* p =
        telemetry::FindPoint(data, "quillmere.jobs.attempt.duration", {{"outcome", outcome}, {"type", type}});
    return p ? std::get<telemetry::HistogramPoint>(p->value).count : 0;
  }

  std::mutex log_mu_;
  std::ostringstream log_;
  std::unique_ptr<Runner> runner_;
  CancelFunc cancel_;
  std::thread thread_;
};

TEST_F(RunnerTest, ConcurrencyPerType) {
  std::atomic<int> running = 0, most = 0, done = 0;
  Gate gates[5];
  std::atomic<int> next_gate = 0;
  Handler h = [&](const Context& ctx, const Lease&, const Progress&) -> Result<std::string> {
    int now = ++running;
    int seen = most.load();
    // A failed exchange reloads seen with the current maximum, so the loop ends either when this
    // value is stored or when another handler has stored one at least as high.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Gates are handed out in the order handlers start, so gates[i] belongs to the i-th start and
    // not necessarily to ids[i]. Five jobs with one attempt each stay within the five gates.
    bool opened = gates[next_gate++].Wait(ctx);
    --running;
    ++done;
    if (!opened) return Fail(ctx.Err());
    return std::string(R"({"ok":true})");
  };
  std::vector<id::ID> ids;
  for (int i = 0; i < 5; i++) ids.push_back(Enqueue({.type = "media.analyze"}).id);
  Start({{.type = "media.analyze", .handler = h, .concurrency = 2}});
  ASSERT_TRUE(Eventually([&] { return running == 2; }));
  // A freed slot starts the next job; never three at once.
  for (int i = 0; i < 5; i++) {
    // Waits until start number i has happened. Gates 0 and 1 can be opened at once since two
    // handlers are running, but the third start needs a slot freed by an earlier gate.
    ASSERT_TRUE(Eventually([&] { return next_gate > i; }));
    gates[i].Open();
  }
  ASSERT_TRUE(Eventually([&] { return done == 5; }));
  // The counter done goes up inside the handler, before the runner stores the outcome, so the
  // stored state is polled separately.
  for (const id::ID& id : ids) ASSERT_TRUE(Eventually([&] { return StateOf(id) == State::kSucceeded; }));
  EXPECT_EQ(most, 2);
  EXPECT_EQ(Get(ids[0]).result, R"({"ok":true})");
  EXPECT_TRUE(Eventually([&] { return Recorded("media.analyze", "succeeded") == 5u; }));
  EXPECT_NE(Logged().find("\"msg\":\"job runner started\""), std::string::npos);
}

// Concurrency 0 becomes 1 and a zero timeout becomes 30 minutes.
TEST_F(RunnerTest, DefaultsOfASpec) {
  std::atomic<int> running = 0, most = 0;
  std::atomic<int64_t> limit_ms = 0;
  Handler h = [&](const Context& ctx, const Lease&, const Progress&) -> Result<std::string> {
    int now = ++running;
    if (now > most) most = now;
    limit_ms = std::chrono::duration_cast<milliseconds>(*ctx.Deadline() - Now()).count();
    // Holds the slot for 20 ms, so that a second handler running beside it would overlap and raise
    // most to 2.
    std::this_thread::sleep_for(milliseconds(20));
    --running;
    return std::string();
  };
  std::vector<id::ID> ids;
  for (int i = 0; i < 3; i++) ids.push_back(Enqueue({.type = "library.scan"}).id);
  Start({{.type = "library.scan", .handler = h, .concurrency = 0, .timeout = Duration::zero()}});
  for (const id::ID& id : ids) ASSERT_TRUE(Eventually([&] { return StateOf(id) == State::kSucceeded; }));
  EXPECT_EQ(most, 1);
  // The time left is measured inside the handler, so it is a little under 1,800,000 ms; the lower
  // bound leaves a minute of slack.
  EXPECT_GT(limit_ms, 29 * 60 * 1000);  // the 30-minute default, less the time spent
  EXPECT_LE(limit_ms, 30 * 60 * 1000);
}

TEST_F(RunnerTest, FailuresBecomeJobErrors) {
  // One row per way of failing. A zero timeout takes the default, and attempts is the number
  // expected to be used, which is below max_attempts only for the permanent error.
  struct Case {
    std::string type;
    Handler handler;
    Duration timeout;
    int max_attempts;
    State want;
    std::string code;
    int attempts;
  } cases[] = {
      {"test.permanent",
       [](const Context&, const Lease&, const Progress&) -> Result<std::string> {
         // A permanent error ends the job on its first attempt, although five are allowed, and its
         // code and message become the job's last error.
         return Fail(Permanent("bad_payload", Error::New("json: unexpected end of input")));
       },
       Duration::zero(), 5, State::kFailed, "bad_payload", 1},
      {"test.timeout",
       [](const Context& ctx, const Lease&, const Progress&) -> Result<std::string> {
         // Blocks until the 30 ms timeout ends the context. The error is wrapped with %w, and the
         // job still gets the code "timeout" in spite of the added text.
         ctx.Wait();
         return Fail(Errorf("probe: %w", ctx.Err()));
       },
       milliseconds(30), 2, State::kDeadLetter, "timeout", 2},
      {"test.crash",
       [](const Context&, const Lease&, const Progress&) -> Result<std::string> {
         throw std::runtime_error("index out of range");
       },
       Duration::zero(), 3, State::kDeadLetter, "handler_panic", 3},
  };
  std::vector<HandlerSpec> specs;
  std::vector<id::ID> ids;
  for (const Case& c : cases) {
    specs.push_back({.type = c.type, .handler = c.handler, .timeout = c.timeout});
    ids.push_back(Enqueue({.type = c.type, .max_attempts = c.max_attempts}).id);
  }
  Start(specs);
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[i];
    ASSERT_TRUE(Eventually([&] { return StateOf(ids[i]) == c.want; })) << c.type;
    Job j = Get(ids[i]);
    EXPECT_EQ(j.last_error->code, c.code) << c.type;
    EXPECT_EQ(j.attempts, c.attempts) << c.type;
    std::vector<Attempt> a = queue_->Attempts(ctx_, ids[i]).value();
    ASSERT_EQ(a.size(), static_cast<size_t>(c.attempts));
    // Writing k + 1 < size avoids an unsigned subtraction. Three attempts read retry, retry,
    // failed; a single attempt skips the loop.
    for (size_t k = 0; k + 1 < a.size(); k++) EXPECT_EQ(a[k].outcome, "retry") << c.type;
    EXPECT_EQ(a.back().outcome, "failed") << c.type;
  }
  EXPECT_EQ(Get(ids[0]).last_error->message, "json: unexpected end of input");
  // The job carries a fixed text, while the exception's type and message go to the log alone.
  EXPECT_EQ(Get(ids[2]).last_error->message, "the handler crashed");
  std::string logged = Logged();
  EXPECT_NE(logged.find("\"msg\":\"job handler panic\""), std::string::npos);
  EXPECT_NE(logged.find("std::runtime_error: index out of range"), std::string::npos);
  EXPECT_NE(logged.find("\"msg\":\"job attempt failed\""), std::string::npos);
  // The metric counts all three attempts as failed, also the two whose attempt rows say "retry".
  EXPECT_TRUE(Eventually([&] { return Recorded("test.crash", "failed") == 3u; }));
}

TEST_F(RunnerTest, CancellationSeenByAHeartbeat) {
  std::atomic<bool> started = false;
  Handler h = [&](const Context& ctx, const Lease&, const Progress& progress) -> Result<std::string> {
    progress(0.5);
    started = true;
    ctx.Wait();
    return std::string(R"({"late":true})");  // a result after the cancellation is not kept
  };
  Job j = Enqueue({.type = "offline.convert"});
  Start({{.type = "offline.convert", .handler = h}});
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  // The progress travels with every heartbeat, each one announced.
  int announced = 0;
  ASSERT_TRUE(Eventually([&] {
    for (const events::Event& ev : Events()) {
      if ((*ev.data)["progress"] == 0.5) announced++;
    }
    return announced >= 2;
  }));
  // Cancelling a running job only marks it: the state stays running, shown as cancelling, until a
  // heartbeat brings the news and the handler's context ends.
  Job running = queue_->Cancel(ctx_, j.id).value();
  EXPECT_EQ(running.state, State::kRunning);
  EXPECT_TRUE(ToView(running)["cancelling"]);
  ASSERT_TRUE(Eventually([&] { return StateOf(j.id) == State::kCancelled; }));
  Job got = Get(j.id);
  EXPECT_EQ(got.last_error, JobError("cancelled", "cancelled by an administrator", false));
  EXPECT_EQ(got.result, "");
  EXPECT_EQ(queue_->Attempts(ctx_, j.id).value().back().outcome, "cancelled");
  EXPECT_TRUE(Eventually([&] { return Recorded("offline.convert", "cancelled") == 1u; }));
}

TEST_F(RunnerTest, StopReleasesRunningJobs) {
  std::atomic<bool> started = false;
  Handler h = [&](const Context& ctx, const Lease&, const Progress&) -> Result<std::string> {
    started = true;
    ctx.Wait();
    return Fail(ctx.Err());
  };
  Job j = Enqueue({.type = "library.scan"});
  Start({{.type = "library.scan", .handler = h}});
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  ASSERT_EQ(Get(j.id).attempts, 1);
  // A stop hands the job back as if it had not been tried: the attempt count returns from 1 to 0
  // and the attempt row is gone.
  Stop();
  Job got = Get(j.id);
  EXPECT_EQ(got.state, State::kQueued);
  EXPECT_EQ(got.attempts, 0);
  EXPECT_TRUE(queue_->Attempts(ctx_, j.id).value().empty());
  EXPECT_EQ(Recorded("library.scan", "released"), 1u);
  EXPECT_NE(Logged().find("\"msg\":\"job runner stopping\""), std::string::npos);
}

TEST_F(RunnerTest, StopWaitsForAHandlerThatIgnoresItsContext) {
  Gate gate;
  std::atomic<bool> started = false, returned = false;
  Handler h = [&](const Context&, const Lease&, const Progress&) -> Result<std::string> {
    started = true;
    // A fresh context is passed instead of the handler's own, so only gate.Open() can let this
    // handler go.
    gate.Wait(Context());
    returned = true;
    return std::string();
  };
  Job j = Enqueue({.type = "library.scan"});
  Start({{.type = "library.scan", .handler = h}}, {.stop_grace = milliseconds(50)});
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  // Cancels without joining. Stop() would wait here for a handler that cannot return before the
  // gate opens further down.
  cancel_();
  // After the grace the runner still waits for the handler; the job stays running.
  ASSERT_TRUE(Eventually([&] { return Logged().find("job runner stop grace elapsed") != std::string::npos; }));
  EXPECT_FALSE(returned);
  EXPECT_EQ(StateOf(j.id), State::kRunning);
  gate.Open();
  thread_.join();
  EXPECT_TRUE(returned);
  EXPECT_EQ(StateOf(j.id), State::kRunning);  // its release was cut short: the reaper's now
}

TEST_F(RunnerTest, LostLeaseStopsTheHandlerAndReportsNothing) {
  // The 1 ms lease runs out long before the first heartbeat at 30 ms, so Reap can take the job
  // back under a live handler. The one-hour backoff then keeps it in retry wait, where the runner
  // will not pick it up again during the test.
  queue_ = NewQueue({.now = [] { return Now(); },
                     .lease_duration = milliseconds(1),
                     .backoff_base = hours(1),
                     .backoff_max = hours(1)});
  std::atomic<bool> started = false, stopped = false;
  Handler h = [&](const Context& ctx, const Lease&, const Progress&) -> Result<std::string> {
    started = true;
    ctx.Wait();
    stopped = true;
    return std::string(R"({"late":true})");
  };
  Job j = Enqueue({.type = "library.scan"});
  Start({{.type = "library.scan", .handler = h}}, {.heartbeat_every = milliseconds(30)});
  ASSERT_TRUE(Eventually([&] { return started.load(); }));
  ASSERT_TRUE(Eventually([&] { return queue_->Reap(ctx_).value() == 1; }));
  ASSERT_TRUE(Eventually([&] { return stopped.load(); }));
  ASSERT_TRUE(Eventually([&] { return Recorded("library.scan", "lease_lost") == 1; }));
  Job got = Get(j.id);
  EXPECT_EQ(got.state, State::kRetryWait);
  EXPECT_EQ(got.last_error->code, "lease_expired");
  // The handler did return a result, but its lease was gone: the job keeps the error written by
  // the reaper.
  EXPECT_EQ(got.result, "");
  EXPECT_NE(Logged().find("\"msg\":\"job lease lost, stopping the handler\""), std::string::npos);
}

TEST_F(RunnerTest, HandlerTableRules) {
  Handler h = [](const Context&, const Lease&, const Progress&) -> Result<std::string> { return std::string(); };
  EXPECT_EQ(Runner::New(queue_, {{.type = "a", .handler = h}, {.type = "a", .handler = h}}, {}).error().Message(),
            "jobs: two handlers for \"a\"");
  EXPECT_EQ(Runner::New(queue_, {{.type = "", .handler = h}}, {}).error().Message(),
            "jobs: handler spec needs a type and a handler");
  EXPECT_EQ(Runner::New(queue_, {{.type = "a"}}, {}).error().Message(),
            "jobs: handler spec needs a type and a handler");
  // A remote runner skips local-only specs; with none left it only waits for the end.
  auto remote = Runner::New(queue_, {{.type = "a", .handler = h, .local_only = true}},
                            {.worker = {"remote-1", "remote"}})
                    .value();
  Job j = Enqueue({.type = "a"});
  auto [c, cancel] = WithCancel(ctx_);
  std::thread t([&, c = c] { EXPECT_TRUE(remote->Run(c)); });
  // Leaves 50 ms in which the queued job could be taken; it must still be queued afterwards.
  std::this_thread::sleep_for(milliseconds(50));
  cancel();
  t.join();
  EXPECT_EQ(StateOf(j.id), State::kQueued);
  // A default worker id names the kind, the host, the process and 8 hex digits.
  std::string wid = NewWorkerID("local");
  EXPECT_EQ(wid.rfind("local-", 0), 0u);
  // The last hyphen plus eight digits makes nine characters.
  EXPECT_EQ(wid.size() - wid.rfind('-'), 9u);
  EXPECT_NE(wid.find("-" + std::to_string(getpid()) + "-"), std::string::npos);
  EXPECT_NE(NewWorkerID("local"), wid);
}

}  // namespace
}  // namespace quillmere::jobs
