// The guardian's job wiring: the recurring disk probe, the checksum pass only while checksums
// are on, the administrators' verify-now request (one live pair of jobs for repeated asks), and
// the handler that stores the pass's counts as the job's result.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/internal.h"
#include "app/jobs.h"
#include "livetv/livetv.h"
#include "guardian/guardian.h"
#include "guardian/sqlstore/sqlstore.h"
#include "jobs/queue.h"
#include "testing/migrated_db.h"
#include "testing/tempdir.h"

namespace quillmere::app {
namespace {

// Gives each test its own migrated database and a queue over it. No worker runs here, so an
// enqueued job stays live until the test ends. The temporary directory is declared first and
// therefore removed last, after the queue and the database are gone.
class GuardianJobsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::OpenMigrated(ctx_, tmp_.Join("quillmere.db"));
    queue_ = jobs::Queue::New(*db_, {.meter_provider = telemetry::MeterProvider::New()}).value();
  }
  // Builds a new service over the same database on each call, which is how a test changes the rate
  // between two steps. A rate of 0 turns the checksum pass off.
  std::shared_ptr<guardian::Service> Guardian(int rate) {
    return guardian::New({.store = guardian::sqlstore::New(*db_), .rate_mib = rate});
  }
  // Reads the jobs table directly, so that a test sees how many rows exist and not just the one
  // job an enqueue call answers with.
  int64_t Count(const std::string& sql) {
    return sqlitedb::QueryOne<int64_t>(ctx_, db_->Reader(), sql, {},
                                       [](sqlitedb::Rows& r, int64_t& v) { return r.Scan(v); })
        .value();
  }

  testing::TempDir tmp_;
  Context ctx_;
  std::unique_ptr<sqlitedb::DB> db_;
  std::shared_ptr<jobs::Queue> queue_;
};

TEST_F(GuardianJobsTest, TheDiskProbeRecursAndTheChecksumPassOnlyWhileOn) {
  // With a rate of 0 the call still succeeds and still creates the disk probe; it merely leaves
  // the checksum job out.
  ASSERT_TRUE(EnsureGuardianJobs(ctx_, *queue_, *Guardian(0)));
  EXPECT_EQ(Count("SELECT count(*) FROM jobs WHERE type = 'guardian.checksum'"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM jobs WHERE type = 'guardian.disks' AND idempotency_key = 'recurring' "
                  "AND label = 'Santé des disques des bibliothèques'"),
            1);
  // Called twice on purpose: wiring the jobs again, as a restart would, must find the live row
  // under the key 'recurring' and add no second one. The disk probe from the call above is already
  // there too.
  ASSERT_TRUE(EnsureGuardianJobs(ctx_, *queue_, *Guardian(25)));
  ASSERT_TRUE(EnsureGuardianJobs(ctx_, *queue_, *Guardian(25)));
  EXPECT_EQ(Count("SELECT count(*) FROM jobs WHERE type = 'guardian.checksum' AND idempotency_key = 'recurring' "
                  "AND label = 'Sommes de contrôle des fichiers'"),
            1);
}

TEST_F(GuardianJobsTest, AskingAgainWhileTheJobIsLiveGivesTheSameJob) {
  GuardianRequest verify = GuardianRequester(queue_);
  std::string first = verify(ctx_).value();
  EXPECT_TRUE(first.starts_with("job_"));
  // The first job is still queued and holds the key guardian:now, so the second request answers
  // with its id and creates nothing.
  EXPECT_EQ(verify(ctx_).value(), first);
  jobs::Job j = queue_->Get(ctx_, id::Decode("job", first).value()).value();
  EXPECT_EQ(j.type, "guardian.checksum");
  EXPECT_EQ(j.priority, 10);
  // One attempt: a failed pass asked for by hand is not retried.
  EXPECT_EQ(j.max_attempts, 1);
  EXPECT_EQ(j.idempotency_key, "guardian:now");
  // The disk probe is asked for first, under the same key.
  EXPECT_EQ(Count("SELECT count(*) FROM jobs WHERE type = 'guardian.disks' AND idempotency_key = 'guardian:now' "
                  "AND priority = 10 AND max_attempts = 1"),
            1);
}

TEST_F(GuardianJobsTest, TheHandlerStoresThePassCounts) {
  // A shared library of two files.
  std::string root = tmp_.Join("films");
  // The files have to exist on disk under the source's root, because the pass reads their content;
  // the rows alone would not do.
  std::filesystem::create_directories(root);
  id::ID lib = id::New(), src = id::New();
  auto exec = [&](const std::string& sql, const sqlitedb::Args& args) {
    // A fatal assertion returns from this lambda alone, not from the test, so the statement is
    // printed to tell which insert failed.
    ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), sql, args)) << sql;
  };
  exec("INSERT INTO libraries (id, name, kind, created_at, updated_at) VALUES (?, 'Films', 'movies', 1, 1)",
       {lib.Bytes()});
  exec("INSERT INTO library_sources (id, library_id, root_path, state, state_since, created_at) "
       "VALUES (?, ?, ?, 'online', 1, 1)",
       {src.Bytes(), lib.Bytes(), root});
  for (std::string name : {"a.mkv", "b.mkv"}) {
    // The content is the file's own name, five bytes for a.mkv, which agrees with the size_bytes
    // of 5 inserted below.
    std::ofstream(root + "/" + name) << name;
    exec("INSERT INTO media_files (id, source_id, rel_path, size_bytes, mtime, presence, presence_since, "
         "first_seen_at, last_seen_at, created_at, updated_at) VALUES (?, ?, ?, 5, 1, 'present', 1, 1, 1, 1, 1)",
         {id::New().Bytes(), src.Bytes(), name});
  }
  struct Case {
    int rate;
    std::string result;
  };
  // The order of the cases matters, since both share the database. The pass at rate 0 touches
  // nothing, so both files are still without a checksum when the second one runs: it hashes 2
  // files of 5 bytes, hence 10 bytes, and leaves 0.
  for (const Case& c : {Case{0, R"({"hashed":0,"verified":0,"replaced":0,"bytes":0,"left":0})"},
                        Case{25, R"({"hashed":2,"verified":0,"replaced":0,"bytes":10,"left":0})"}}) {
    std::vector<jobs::HandlerSpec> specs = GuardianHandlers({.guardian = Guardian(c.rate)});
    ASSERT_EQ(specs.size(), 2u);
    EXPECT_EQ(specs[1].type, "guardian.disks");
    EXPECT_EQ(specs[1].timeout, minutes(2));
    EXPECT_EQ(specs[0].type, "guardian.checksum");
    EXPECT_EQ(specs[0].timeout, hours(1));
    std::vector<double> progress;
    // An empty lease is enough, as the expected counts come from the database and the rate, not
    // from a payload.
    Result<std::string> out = specs[0].handler(ctx_, jobs::Lease{}, [&](double f) { progress.push_back(f); });
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(*out, c.result);
    // Progress is reported exactly when the pass is on; with rate 0 the callback is not called at
    // all.
    EXPECT_EQ(progress.empty(), c.rate == 0);
  }
  // Without a guardian there is nothing to run, so no handler is offered.
  EXPECT_TRUE(GuardianHandlers({}).empty());
}

}  // namespace
}  // namespace quillmere::app

namespace quillmere::app {
namespace {

// A stream hub that only counts the channels it relays.
class CountingHub final : public livetv::Hub {
 public:
  explicit CountingHub(int active) : active_(active) {}
  void SetMax(int) override {}
  quillmere::Status OpenSpec(const Context&, const std::string&, const std::string&, int,
                             const livetv::StreamSpec&) override {
    return Ok();
  }
  quillmere::Result<storage::File> File(const std::string&, const std::string&) override {
    return Fail(Error::New("none"));
  }
  void StopWhere(const std::function<bool(std::string_view)>&) override {}
  void StopKey(const std::string&) override {}
  void StopAll() override {}
  // The one answer that varies between the cases below; the other overrides do nothing or fail.
  int Active() override { return active_; }

 private:
  int active_;
};

// The guardian and the update service wait while live TV relays a channel; without playback
// (stopped, or never built) nothing else keeps them waiting.
TEST(BusyHookTest, LiveTVRelaysKeepTheServerBusy) {
  Context ctx;
  // The empty first argument leaves playback out, so the result follows the hub alone: one relay
  // is busy, zero is idle, and a null hub counts as idle.
  EXPECT_TRUE(BusyHook({}, std::make_shared<CountingHub>(1))(ctx).value());
  EXPECT_FALSE(BusyHook({}, std::make_shared<CountingHub>(0))(ctx).value());
  EXPECT_FALSE(BusyHook({}, nullptr)(ctx).value());
}

}  // namespace
}  // namespace quillmere::app
