// The composition root's job wiring: the enqueue functions, the daily maintenance job with
// the history retention, and the recovery of a job whose worker died.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <thread>

#include "app/jobs.h"
#include "base/process.h"
#include "dbgen/jobs.h"
#include "jobs/queue.h"
#include "testing/accounts.h"
#include "testing/migrated_db.h"
#include "testing/tempdir.h"

// POSIX leaves this declaration to the program; the crash test copies these variables for its
// child process.
extern char** environ;

namespace quillmere::app {
namespace {

using sqlitedb::Bytes;

// Counts rows through the reader connection, with optional bound arguments for the blob ids used
// by the retention tests.
int64_t Count(sqlitedb::DB& db, const std::string& sql, const sqlitedb::Args& args = {}) {
  return sqlitedb::QueryOne<int64_t>(Context(), db.Reader(), sql, args,
                                     [](sqlitedb::Rows& r, int64_t& v) { return r.Scan(v); })
      .value();
}

// A migrated database with a queue over it and no worker, so that enqueued jobs can be inspected
// exactly as they were stored. tmp_ is declared first so that its directory outlives both.
class JobWiringTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::OpenMigrated(ctx_, tmp_.Join("quillmere.db"));
    queue_ = jobs::Queue::New(*db_, {.meter_provider = telemetry::MeterProvider::New()}).value();
  }
  // Decodes the public job_ id and loads the job again, which checks the stored row and not what
  // the enqueue function had in memory.
  jobs::Job Job(const std::string& public_id) {
    return queue_->Get(ctx_, id::Decode("job", public_id).value()).value();
  }

  testing::TempDir tmp_;
  Context ctx_;
  std::unique_ptr<sqlitedb::DB> db_;
  std::shared_ptr<jobs::Queue> queue_;
};

// --- Enqueue functions ---

TEST_F(JobWiringTest, EnqueueFunctionsFixEachJob) {
  id::ID src = id::New(), lib = id::New();
  std::string root = "/srv/médias/films";
  std::string s = id::Encode("src", src), l = id::Encode("lib", lib);
  // The calls are wrapped in functions so that each one runs inside the loop, next to the checks
  // of its own job.
  struct Case {
    std::function<Result<std::string>()> enqueue;
    std::string type, label, label_key, key;
    int priority;
    nlohmann::json payload;
  } cases[] = {
      {[&] { return EnqueueScan(ctx_, *queue_, src, lib, root, true, false, "scan:" + src.String(), std::nullopt); },
       "library.scan", "Scan complet de " + root, "library.scan.full", "scan:" + src.String(), 60,
       {{"source_id", s}, {"full", true}, {"force", false}}},
      {[&] {
         // A start time in the future turns the same scan into a pending one: another label and
         // label key, while type, priority and payload shape stay the same. The key prefix settle:
         // keeps it apart from the live scan: job of that source.
         return EnqueueScan(ctx_, *queue_, src, lib, root, false, false, "settle:" + src.String(), Now() + minutes(3));
       },
       "library.scan", "Fichiers tout juste modifiés, nouveau scan à venir : " + root, "library.scan.pending",
       "settle:" + src.String(), 60, {{"source_id", s}, {"full", false}, {"force", false}}},
      {[&] { return EnqueueAnalysis(ctx_, *queue_, src, lib, root); }, "media.analyze",
       "Analyse des fichiers de " + root, "media.analyze", "analyze:" + src.String(), 40, {{"source_id", s}}},
      {[&] { return EnqueueIdentify(ctx_, *queue_, src, lib, root); }, "catalog.identify",
       "Identification des fichiers de " + root, "catalog.identify", "identify:" + src.String(), 50,
       {{"source_id", s}}},
  };
  for (const Case& c : cases) {
    std::string jid = c.enqueue().value();
    jobs::Job j = Job(jid);
    EXPECT_EQ(j.type, c.type);
    EXPECT_EQ(j.label, c.label);
    EXPECT_EQ(j.label_key, c.label_key);
    // The root is also kept as a parameter beside the French label, so the text can be built again
    // from label_key.
    EXPECT_EQ(j.label_params.at("path"), root);
    EXPECT_EQ(j.idempotency_key, c.key);
    EXPECT_EQ(j.priority, c.priority);
    EXPECT_EQ(j.max_attempts, 3);
    EXPECT_EQ(nlohmann::json::parse(j.payload), c.payload);
    // The subject names the source and, as its third part, the library it belongs to.
    EXPECT_EQ(j.subject, (jobs::Subject{"source", s, l}));
    EXPECT_FALSE(j.owner);
  }
  // Previews and markers answer only an error; their jobs are there all the same.
  ASSERT_TRUE(EnqueuePreviews(ctx_, *queue_, src, lib, root));
  ASSERT_TRUE(EnqueueMarkers(ctx_, *queue_, lib, "Séries"));
  // No job id comes back from this enqueue, so the job is looked up by its type and idempotency
  // key.
  auto markers = dbgen::GetLiveJobByKey(ctx_, db_->Reader(), {"media.markers", "markers:" + lib.String()}).value();
  EXPECT_EQ(markers.label, "Génériques de Séries");
  EXPECT_EQ(markers.priority, 20);
  EXPECT_EQ(nlohmann::json::parse(markers.payload), (nlohmann::json{{"library_id", l}}));
  // Markers are worked out for a whole library, so the library is both the subject and its own
  // library_id.
  EXPECT_EQ(nlohmann::json::parse(*markers.subject), (nlohmann::json{{"kind", "library"}, {"id", l}, {"library_id", l}}));
  EXPECT_TRUE(dbgen::GetLiveJobByKey(ctx_, db_->Reader(), {"media.previews", "previews:" + src.String()}));
}

TEST_F(JobWiringTest, ScanRequestsShareOneLiveJobPerSource) {
  id::ID src = id::New(), lib = id::New();
  ScanRequest request = ScanRequester(queue_);
  std::string first = request(ctx_, src, lib, "/srv/films", false, false).value();
  // A full request while the incremental one is queued gets that job, unchanged.
  EXPECT_EQ(request(ctx_, src, lib, "/srv/films", true, true).value(), first);
  // Still the first request's payload: the full and force flags of the second one were dropped,
  // not merged into the queued job.
  EXPECT_EQ(nlohmann::json::parse(Job(first).payload)["full"], false);
  // A settle scan waits beside it, and says a new scan is coming.
  std::string settle =
      EnqueueScan(ctx_, *queue_, src, lib, "/srv/films", false, false, "settle:" + src.String(), Now() + minutes(2))
          .value();
  // Its key differs from the ordinary scan's, so it is a job of its own and not the one already
  // queued.
  EXPECT_NE(settle, first);
  EXPECT_EQ(Job(settle).label_key, "library.scan.pending");
  // A long root: the label is cut at 200 bytes on a character boundary, the parameter keeps it.
  std::string root = "/srv/" + std::string(150, 'x') + "/Vidéos de vacances/" + std::string(100, 'y');
  // The root is 276 bytes long and "Scan complet de " adds 16, so an uncut label would take 292
  // bytes.
  jobs::Job j = Job(request(ctx_, id::New(), lib, root, true, false).value());
  EXPECT_LE(j.label.size(), 200u);
  EXPECT_EQ(j.label.rfind("Scan complet de /srv/", 0), 0u);
  EXPECT_EQ(j.label_params.at("path"), root);
}

// --- History retention and the maintenance job ---

class RetentionTest : public JobWiringTest {
 protected:
  // Read once per test and also handed to PurgeHistory, so row ages and retention limits are
  // measured from the same instant.
  Time now_ = Now();
  // A negative count gives a time in the future: Ago(-10) is ten days from now.
  int64_t Ago(int days) { return UnixMilli(now_ - hours(24 * days)); }
  Bytes account_ = Bytes(16, 0xAC);

  // The base comes first because it opens the database; the account must exist before sessions are
  // attached to it.
  void SetUp() override {
    JobWiringTest::SetUp();
    ASSERT_TRUE(testing::InsertAccount(ctx_, db_->Writer(), account_));
  }
  // The byte n fills both the id and the secret hash, so distinct numbers give distinct rows and
  // Exists can find a row again by n.
  void Device(uint8_t n, int seen_days_ago) {
    ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(),
                               "INSERT INTO devices (id, secret_hash, name, client, created_at, last_seen_at, "
                               "last_network) VALUES (?, ?, 'TV', 'app', ?, ?, 'local')",
                               {Bytes(16, n), Bytes(32, n), Ago(seen_days_ago), Ago(seen_days_ago)}));
  }
  // A session of the device: its state, last use and the expiries, in days ago (negative:
  // in the future).
  void Session(uint8_t n, uint8_t device, std::string state, int used, int idle, int absolute) {
    // The used argument sets both the creation and the last use, so a session is never younger
    // than its last use suggests.
    ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(),
                               "INSERT INTO account_sessions (id, token_hash, account_id, device_id, state, created_at, "
                               "last_used_at, idle_expires_at, absolute_expires_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
                               {Bytes(16, n), Bytes(32, n), account_, Bytes(16, device), state, Ago(used), Ago(used),
                                Ago(idle), Ago(absolute)}));
  }
  // A table name cannot be a bound parameter, so it is joined into the statement; callers pass
  // literals.
  bool Exists(const std::string& table, uint8_t n) {
    return Count(*db_, "SELECT count(*) FROM " + table + " WHERE id = ?", {Bytes(16, n)}) == 1;
  }
};

TEST_F(RetentionTest, HistoryRulesInTheirOrder) {
  Device(1, 10);
  Session(1, 1, "revoked", 40, -10, -100);  // revoked, last used 40 days ago: deleted
  Session(2, 1, "revoked", 10, -10, -100);  // revoked but used 10 days ago: kept
  Session(3, 1, "active", 60, 35, -100);    // idle expiry 35 days ago, used 60 days ago: deleted
  Device(2, 401);
  Session(4, 2, "revoked", 40, -10, -100);  // the only session of an old device: both go
  Device(3, 401);
  Session(5, 3, "active", 1, -10, -100);    // an old device with a live session stays
  Device(4, 401);                           // no session at all: deleted
  ASSERT_TRUE(db_->WithTx(ctx_, [&](sqlitedb::Tx& tx) -> Status {
    // These 4500 events are 366 days old and must go, while the single one of 300 days inserted
    // after them must stay. One transaction holds them all, and TRY hands a failed insert back to
    // WithTx.
    for (int i = 0; i < 4500; i++) {
      TRY(sqlitedb::Exec(ctx_, tx, "INSERT INTO audit_events (id, at, action) VALUES (?, ?, 'x')",
                         {id::New().Bytes(), Ago(366)}));
    }
    TRY(sqlitedb::Exec(ctx_, tx, "INSERT INTO audit_events (id, at, action) VALUES (?, ?, 'x')",
                       {id::New().Bytes(), Ago(300)}));
    return Ok();
  }));
  // Sessions have to be purged before devices: device 2 can go in this same run only because its
  // last session, number 4, was deleted a step earlier.
  HistoryPurge p = PurgeHistory(ctx_, *db_, now_);
  ASSERT_FALSE(p.error) << p.error.Message();
  // A vector of pairs, so the order of the rules is compared as well as the numbers. The 3
  // sessions are 1, 3 and 4; the 2 devices are 2 and 4.
  std::vector<std::pair<std::string, int64_t>> want = {{"dead_sessions", 3},     {"idle_devices", 2},
                                                      {"audit_events", 4500},   {"playback_sessions", 0},
                                                      {"guardian_settled", 0}, {"guardian_info", 0}};
  EXPECT_EQ(p.counts, want);
  EXPECT_TRUE(Exists("account_sessions", 2));
  EXPECT_TRUE(Exists("account_sessions", 5));
  EXPECT_TRUE(Exists("devices", 1));
  EXPECT_TRUE(Exists("devices", 3));
  EXPECT_FALSE(Exists("devices", 2));
  EXPECT_FALSE(Exists("devices", 4));
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM audit_events"), 1);
}

TEST_F(RetentionTest, AFailingRuleStopsTheRunWithItsName) {
  Device(4, 401);
  // Without its table the third rule fails, after the session and device rules have done their
  // work.
  ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), "DROP TABLE audit_events"));
  HistoryPurge p = PurgeHistory(ctx_, *db_, now_);
  ASSERT_TRUE(p.error);
  EXPECT_EQ(p.error.Message().rfind("purge audit_events: ", 0), 0u) << p.error.Message();
  // The failing rule has an entry of its own, which makes three with dead_sessions and
  // idle_devices; the three later rules have none.
  ASSERT_EQ(p.counts.size(), 3u);  // the rules before it ran; the ones after wait
  // Device 4 is gone although the run ended in an error: what earlier rules deleted is not rolled
  // back.
  EXPECT_EQ(p.counts[1], (std::pair<std::string, int64_t>{"idle_devices", 1}));
}

TEST_F(RetentionTest, PurgeJobDeletesOldJobsAndHistory) {
  // Forty days, past the 30 for which finished jobs are kept.
  int64_t old = Ago(40);
  ASSERT_TRUE(db_->WithTx(ctx_, [&](sqlitedb::Tx& tx) -> Status {
    for (int i = 0; i < 1100; i++) {
      Bytes jid = id::New().Bytes();
      TRY(dbgen::InsertJob(ctx_, tx, {.id = jid, .type = "library.scan", .label_params = "{}", .payload = "{}",
                                      .created_at = old, .updated_at = old}));
      // The insert sets neither a state nor a finish time, so both are written here. Odd rows
      // become succeeded and even ones dead_letter, 550 of each, since both kinds must be purged.
      TRY(sqlitedb::Exec(ctx_, tx, "UPDATE jobs SET state = ?, finished_at = ? WHERE id = ?",
                         {i % 2 ? "succeeded" : "dead_letter", old, jid}));
    }
    // Failed 10 days ago: kept for 30 days.
    Bytes recent = id::New().Bytes();
    TRY(dbgen::InsertJob(ctx_, tx, {.id = recent, .type = "library.scan", .label_params = "{}", .payload = "{}",
                                    .created_at = old, .updated_at = old}));
    // Created 40 days ago like the others but finished 10 days ago, which shows that age is
    // counted from finished_at.
    TRY(sqlitedb::Exec(ctx_, tx, "UPDATE jobs SET state = 'failed', finished_at = ? WHERE id = ?", {Ago(10), recent}));
    return Ok();
  }));
  // With nothing but a queue and a database, the table shrinks to the maintenance job: handlers
  // whose inputs are absent are left out.
  std::vector<jobs::HandlerSpec> table = HandlerTable({.queue = queue_, .db = db_.get()});
  ASSERT_EQ(table.size(), 1u);
  EXPECT_EQ(table[0].type, "maintenance.purge_jobs");
  EXPECT_EQ(table[0].timeout, minutes(10));
  EXPECT_TRUE(table[0].local_only);
  std::string result = table[0].handler(ctx_, jobs::Lease{}, [](double) {}).value();
  // One object holds the number of purged jobs and, under the rule names, the history counts.
  // Those are all zero here, as no history was inserted.
  nlohmann::json r = nlohmann::json::parse(result);
  EXPECT_EQ(r["purged"], 1100);
  for (const char* k : {"dead_sessions", "idle_devices", "audit_events", "playback_sessions", "guardian_settled",
                        "guardian_info"}) {
    EXPECT_EQ(r[k], 0) << k;
  }
  // The job that failed ten days ago is the one left.
  EXPECT_EQ(Count(*db_, "SELECT count(*) FROM jobs"), 1);
}

// --- A worker that dies ---

// Runs a worker over the database named by QM_CHILD_DB until it is killed; skipped in a
// normal run.
TEST(CrashRecoveryChild, Worker) {
  const char* path = getenv("QM_CHILD_DB");
  if (path == nullptr) GTEST_SKIP() << "started only by CrashRecovery.ReaperTakesTheJobBack";
  Context ctx;
  auto db = sqlitedb::DB::Open(ctx, path).value();
  // A short lease, so that the parent does not wait long after the kill for it to run out.
  auto queue = jobs::Queue::New(*db, {.lease_duration = seconds(2)}).value();
  // Never finishes by itself: it blocks until its context is cancelled, which keeps the job
  // running until the process is killed.
  jobs::Handler slow = [](const Context& c, const jobs::Lease&, const jobs::Progress&) -> Result<std::string> {
    c.Wait();
    return Fail(c.Err());
  };
  (void)RunLocalWorker(ctx, queue, {{.type = "test.slow", .handler = slow, .local_only = true}}, logging::Logger());
}

// Enqueues a job, lets a second process lease it, kills that process and checks that the reaper
// makes the job available again. The parent runs no worker, so the job can be taken by the child
// alone.
TEST(CrashRecovery, ReaperTakesTheJobBack) {
  testing::TempDir tmp;
  Context ctx;
  std::string path = tmp.Join("quillmere.db");
  auto db = testing::OpenMigrated(ctx, path);
  std::ostringstream out;
  // The log is written from the reaper's thread and read by the test, so both sides take this lock
  // around the stream.
  std::mutex out_mu;
  logging::Logger log = logging::NewWith(
      [&](std::string_view line) -> Status {
        std::lock_guard lock(out_mu);
        out << line;
        return Ok();
      },
      "json", nullptr, nullptr);
  auto queue = jobs::Queue::New(*db, {.logger = log, .meter_provider = telemetry::MeterProvider::New()}).value();
  // Three attempts, so that losing the first leaves some over and the job goes to retry instead of
  // being given up.
  jobs::Job job = queue->Enqueue(ctx, {.type = "test.slow", .max_attempts = 3}).value().job;

  // Starts this same test binary again through Linux's /proc, with a filter that selects just the
  // worker test above.
  Command cmd{.path = "/proc/self/exe", .args = {"jobs-child", "--gtest_filter=CrashRecoveryChild.Worker"}};
  std::vector<std::string> env;
  // The array ends with a null pointer. The child gets all of the parent's variables plus
  // QM_CHILD_DB, without which its test would skip itself.
  for (char** e = environ; *e; e++) env.emplace_back(*e);
  env.push_back("QM_CHILD_DB=" + path);
  cmd.env = env;
  // The child does not stop on its own, so it must not survive a parent that leaves early on a
  // failed assertion.
  cmd.kill_with_parent = true;
  Process child = Start(cmd).value();
  // Tries up to 3000 times with 10 ms pauses, about 30 seconds, then answers with a last check of
  // the condition.
  auto poll = [](const std::function<bool()>& cond) {
    for (int i = 0; i < 3000 && !cond(); i++) std::this_thread::sleep_for(milliseconds(10));
    return cond();
  };
  // The kill must wait until the child holds the lease; before that there would be nothing to
  // recover.
  ASSERT_TRUE(poll([&] { return queue->Get(ctx, job.id).value().state == jobs::State::kRunning; }));
  // Noted while the child is alive, to be matched later with the worker named in the log line.
  std::string worker = queue->Get(ctx, job.id).value().lease_owner;
  EXPECT_EQ(worker.rfind("local-", 0), 0u);
  // SIGKILL cannot be caught, so the worker has no chance to hand the job back; the lease must run
  // out.
  ASSERT_TRUE(child.Signal(SIGKILL));
  EXPECT_EQ(child.Wait().value().signal, SIGKILL);

  auto [rctx, stop] = WithCancel(ctx);
  // The thread takes its own copy of the context. RunReaper looks every 200 ms and is expected to
  // return success once that context is cancelled.
  std::thread reaper([&, rctx = rctx] { EXPECT_TRUE(RunReaper(rctx, *queue, log, milliseconds(200))); });
  // The last attempt tells that the lease was taken back, a more precise sign than the job's state
  // alone.
  bool back = poll([&] {
    std::vector<jobs::Attempt> a = queue->Attempts(ctx, job.id).value();
    return !a.empty() && a.back().outcome == "lease_expired";
  });
  // Stop and join come before the assertion on purpose: a fatal failure returns from the test, and
  // destroying a thread that is still joinable ends the whole program.
  stop();
  reaper.join();
  ASSERT_TRUE(back);
  jobs::Job got = queue->Get(ctx, job.id).value();
  // One attempt of three is used up, so the job waits for its next try, with the lost lease
  // recorded as its last error.
  EXPECT_EQ(got.state, jobs::State::kRetryWait);
  EXPECT_EQ(got.last_error->code, "lease_expired");
  std::lock_guard lock(out_mu);
  std::string logged = out.str();
  EXPECT_NE(logged.find("\"msg\":\"job lease expired\""), std::string::npos) << logged;
  // The log line must name the killed worker by the same lease owner that was read from the job.
  EXPECT_NE(logged.find("\"worker\":\"" + worker + "\""), std::string::npos);
}

}  // namespace
}  // namespace quillmere::app
