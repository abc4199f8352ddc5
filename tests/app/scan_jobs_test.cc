// The scan job handlers of the composition root: library.scan and library.scan_all, over a
// migrated database, the library service, the scanner and the queue.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/jobs.h"
#include "base/format.h"
#include "jobs/queue.h"
#include "library/library.h"
#include "library/sqlstore/sqlstore.h"
#include "scanner/scanner.h"
#include "scanner/sqlstore/sqlstore.h"
#include "scanner/watcher.h"
#include "testing/accounts.h"
#include "testing/migrated_db.h"
#include "testing/tempdir.h"

namespace quillmere::app {
namespace {

class ScanJobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::OpenMigrated(ctx_, tmp_.Join("quillmere.db"));
    queue_ = jobs::Queue::New(*db_, {.meter_provider = telemetry::MeterProvider::New()}).value();
    library_ = std::make_shared<library::Service>(library::sqlstore::New(*db_), library::Options{});
    scanner_ = std::make_shared<scanner::Scanner>(scanner::sqlstore::New(*db_), scanner::Options{});
    in_ = HandlerInputs{.queue = queue_, .db = db_.get(), .library = library_, .scanner = scanner_};
    ASSERT_TRUE(testing::InsertAccount(ctx_, db_->Writer(), owner_.Bytes()));
  }
  void TearDown() override { library_->Close(); }

  // A library of that kind over a new folder, with one online source; the source's id.
  id::ID Source(std::string folder, std::string kind = "movies") {
    id::ID lib = id::New(), src = id::New();
    std::string root = tmp_.Join(folder);
    std::filesystem::create_directories(root);
    Exec("INSERT INTO libraries (id, name, kind, owner_account_id, created_at, updated_at) VALUES (?, ?, ?, ?, 1, 1)",
         {lib.Bytes(), folder, kind, kind == "private" ? sqlitedb::Arg(owner_.Bytes()) : sqlitedb::Arg()});
    Exec("INSERT INTO library_sources (id, library_id, root_path, state, state_since, created_at) "
         "VALUES (?, ?, ?, 'online', 1, 1)",
         {src.Bytes(), lib.Bytes(), root});
    return src;
  }
  void Exec(std::string sql, sqlitedb::Args args = {}) { ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), sql, args)); }
  void Write(std::string rel, Duration age = hours(1)) {
    std::string p = tmp_.Join(rel);
    std::ofstream(p) << rel;
    Time t = Now() - age;
    struct timespec ts[2] = {{UnixSeconds(t), 0}, {UnixSeconds(t), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
  }
  const jobs::HandlerSpec& Spec(std::string type) {
    specs_ = ScanHandlers(in_);
    for (const jobs::HandlerSpec& s : specs_) {
      if (s.type == type) return s;
    }
    ADD_FAILURE() << "no handler for " << type;
    return specs_[0];
  }
  Result<std::string> Scan(const std::string& payload) {
    jobs::Lease lease{.job_id = id::New(), .type = "library.scan", .payload = payload, .attempt = 1};
    return Spec("library.scan").handler(ctx_, lease, nullptr);
  }
  static std::string Payload(const id::ID& src, bool full = false, bool force = false) {
    return nlohmann::json{{"source_id", id::Encode("src", src)}, {"full", full}, {"force", force}}.dump();
  }
  // "code|message" of a failure that retrying cannot mend.
  static std::string Permanent(const Result<std::string>& r) {
    if (r) return "succeeded";
    const jobs::JobError* e = As<jobs::JobError>(r.error());
    if (e == nullptr || e->retryable) return "retryable: " + r.error().Message();
    return e->code + "|" + e->message;
  }
  // The live jobs as "type key", with run_at relative to now rounded to seconds for delayed ones.
  std::vector<std::string> Queued() {
    auto rows = sqlitedb::QueryMany<std::tuple<std::string, std::string, int64_t>>(
                    ctx_, db_->Reader(),
                    "SELECT type, coalesce(idempotency_key, ''), run_at FROM jobs WHERE state = 'queued' "
                    "ORDER BY type, idempotency_key",
                    {}, [](sqlitedb::Rows& r, auto& t) { return r.Scan(std::get<0>(t), std::get<1>(t), std::get<2>(t)); })
                    .value();
    std::vector<std::string> out;
    for (auto& [type, key, run_at] : rows) out.push_back(type + " " + key.substr(0, key.find(':')));
    return out;
  }
  int64_t Count(std::string sql) {
    return sqlitedb::QueryOne<int64_t>(ctx_, db_->Reader(), sql, {},
                                       [](sqlitedb::Rows& r, int64_t& n) { return r.Scan(n); })
        .value();
  }

  testing::TempDir tmp_;
  Context ctx_;
  std::unique_ptr<sqlitedb::DB> db_;
  std::shared_ptr<jobs::Queue> queue_;
  std::shared_ptr<library::Service> library_;
  std::shared_ptr<scanner::Scanner> scanner_;
  HandlerInputs in_;
  std::vector<jobs::HandlerSpec> specs_;
  id::ID owner_ = id::New();
};

TEST_F(ScanJobTest, ScansAndAsksWhatFollows) {
  id::ID src = Source("films");
  Write("films/a.mkv");
  Write("films/b.mkv");
  Write("films/fresh.mkv", seconds(1));
  Time before = Now();
  Result<std::string> r = Scan(Payload(src, true));
  ASSERT_TRUE(r) << r.error().Message();
  nlohmann::json result = nlohmann::json::parse(*r);
  EXPECT_TRUE(result["run"].get<std::string>().starts_with("job_"));
  // The result keeps the counters' order.
  EXPECT_NE(r->find(R"("counters":{"Seen":3,"New":2,"Changed":0,"Moved":0,"Missing":0,"Deleted":0,"Settling":1})"),
            std::string::npos)
      << *r;
  EXPECT_EQ(result["errors"], 0);
  // A settle scan 2 min 30 s later, and the identification of the source.
  EXPECT_EQ(Queued(), (std::vector<std::string>{"catalog.identify identify", "library.scan settle"}));
  int64_t run_at = Count("SELECT run_at FROM jobs WHERE idempotency_key LIKE 'settle:%'");
  EXPECT_GE(run_at, UnixMilli(before + seconds(150)));
  EXPECT_LE(run_at, UnixMilli(Now() + seconds(150)));
  EXPECT_EQ(Count("SELECT count(*) FROM library_sources WHERE last_full_scan_at IS NOT NULL"), 1);

  // The handler table holds both types with their limits.
  std::vector<jobs::HandlerSpec> table = HandlerTable(in_);
  for (auto [type, limit] : {std::pair<std::string, Duration>{"library.scan", hours(6)}, {"library.scan_all", minutes(5)}}) {
    auto it = std::find_if(table.begin(), table.end(), [&](const auto& s) { return s.type == type; });
    ASSERT_NE(it, table.end()) << type;
    EXPECT_EQ(it->timeout, limit);
  }
  EXPECT_TRUE(ScanHandlers(HandlerInputs{.queue = queue_}).empty());
}

TEST_F(ScanJobTest, RefusalsThatRetryingCannotMend) {
  id::ID src = Source("films");
  for (int i = 0; i < 20; ++i) Write(Sprintf("films/f%02d.mkv", i));
  ASSERT_TRUE(Scan(Payload(src)));
  id::ID gone = Source("gone");
  std::filesystem::remove_all(tmp_.Join("gone"));
  Exec("DELETE FROM scan_runs");
  struct Case {
    std::string payload, want;
  } cases[] = {
      {"not json", "bad_payload|payload: not a JSON object"},
      {R"({"source_id": "lib_x"})", "bad_payload|id: malformed identifier"},
      {R"({"source_id": ")" + id::Encode("src", src) + R"(", "full": "yes"})",
       "bad_payload|payload: full: a boolean is required"},
      {Payload(id::New()), "source_gone|library not found"},
      {Payload(gone), "source_offline|scanner: source is not online; nothing scanned (unavailable)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Permanent(Scan(c.payload)), c.want) << c.payload;
  EXPECT_EQ(Count("SELECT count(*) FROM scan_runs"), 0);  // an offline source leaves no run

  for (int i = 0; i < 11; ++i) std::filesystem::remove(tmp_.Join(Sprintf("films/f%02d.mkv", i)));
  EXPECT_EQ(Permanent(Scan(Payload(src))),
            "mass_disappearance|most files vanished at once: check the disk or share. If they were really removed, "
            "run a scan with force.");
  for (int i = 11; i < 20; ++i) std::filesystem::remove(tmp_.Join(Sprintf("films/f%02d.mkv", i)));
  Exec("DELETE FROM jobs");
  EXPECT_EQ(Permanent(Scan(Payload(src))),
            "empty_root|the folder lists no file although files were known: the disk or share is probably not "
            "mounted. Nothing was changed.");
  EXPECT_TRUE(Queued().empty());  // an aborted scan asks for nothing
  EXPECT_EQ(Count("SELECT count(*) FROM media_files WHERE presence = 'present'"), 20);
  // Forced, the findings apply.
  ASSERT_TRUE(Scan(Payload(src, false, true)));
  EXPECT_EQ(Count("SELECT count(*) FROM media_files WHERE presence = 'missing'"), 20);
}

TEST_F(ScanJobTest, PrivateLibrariesAreAlwaysForced) {
  id::ID src = Source("mine", "private");
  Write("mine/a.mkv");
  ASSERT_TRUE(Scan(Payload(src)));
  std::filesystem::remove(tmp_.Join("mine/a.mkv"));
  Result<std::string> r = Scan(Payload(src));
  ASSERT_TRUE(r) << Permanent(r);
  EXPECT_EQ(nlohmann::json::parse(*r)["counters"]["Missing"], 1);
}

TEST_F(ScanJobTest, DailyFullScanOfOnlineSources) {
  Source("a");
  Source("b");
  id::ID off = Source("c");
  Exec("UPDATE library_sources SET state = 'unavailable' WHERE id = ?", {off.Bytes()});
  jobs::Lease lease{.job_id = id::New(), .type = "library.scan_all", .payload = "{}", .attempt = 1};
  Result<std::string> r = Spec("library.scan_all").handler(ctx_, lease, nullptr);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, R"({"scans_enqueued":2})");
  EXPECT_EQ(Count("SELECT count(*) FROM jobs WHERE type = 'library.scan' AND payload LIKE '%\"full\":true%'"), 2);
}

// The watcher of the scanner role watches the online sources on local disks only, and asks
// for an incremental scan of a source that changed.
TEST_F(ScanJobTest, SourceWatcherWatchesLocalOnlineSources) {
  id::ID local = Source("local");
  id::ID share = Source("share");
  id::ID off = Source("off");
  Exec("UPDATE library_sources SET filesystem = 'local (ssd)' WHERE id IN (?, ?)", {local.Bytes(), off.Bytes()});
  Exec("UPDATE library_sources SET filesystem = 'network (nfs)' WHERE id = ?", {share.Bytes()});
  Exec("UPDATE library_sources SET state = 'unavailable' WHERE id = ?", {off.Bytes()});
  std::unique_ptr<scanner::Watcher> w = NewSourceWatcher(library_, queue_, logging::Logger());
  w->Use(scanner::Notifier::New().value());
  w->Refresh(ctx_);
  EXPECT_EQ(w->WatchedDirs(), 1u);
  EXPECT_TRUE(w->Dirty(local));
  w->Fire(ctx_, Now() + hours(1));
  EXPECT_EQ(Count("SELECT count(*) FROM jobs WHERE type = 'library.scan' AND idempotency_key = 'scan:" +
                  local.String() + "' AND payload LIKE '%\"full\":false%'"),
            1);
}

}  // namespace
}  // namespace quillmere::app
