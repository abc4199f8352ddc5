/*
 * Opens, migrates and prunes a data directory on real files under a temporary folder. Upto builds
 * a migration list, and a test passes lists of different lengths to MigrateUp and
 * OpenCoordinatorDB to play an older or newer build over the same database. An open coordinator
 * database holds the directory's lock, so a test that starts twice has to close the first handle
 * before the second start can succeed.
 */
#include "app/datadir/datadir.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "dbgen/instance.h"
#include "testing/tempdir.h"

namespace quillmere::datadir {
namespace {

namespace fs = std::filesystem;

// Keeps the permission bits and drops the file type. A path that cannot be read gives -1, which
// equals no mode the tests expect, so a missing file fails the comparison.
int Mode(const std::string& p) {
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return -1;
  return st.st_mode & 0777;
}

// The first embedded file (settings and server instance) and small tables after it.
class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.data_dir = tmp_.Join("data/dir");
    for (int v = 2; v <= 5; v++) {
      texts_.push_back(Sprintf("-- migrate:up\nCREATE TABLE t%d (a INTEGER);\n-- migrate:down\nDROP TABLE t%d;\n", v, v));
    }
  }
  // The files 00001 to last.
  Files Upto(int last) {
    // The real first file is needed because the tests read the instance row back. texts_ begins at
    // version 2, hence v - 2: Upto(4) adds texts_[0] to texts_[2] as 00002_t2.sql to 00004_t4.sql.
    // SetUp fills versions 2 to 5, so last must not exceed 5.
    Files f = {migrations::Files().front()};
    for (int v = 2; v <= last; v++) f.push_back({Sprintf("%05d_t%d.sql", v, v), texts_[v - 2]});
    return f;
  }

  testing::TempDir tmp_;
  config::Config cfg_;
  Context ctx_;
  logging::Logger log_;
  std::vector<std::string> texts_;
};

TEST_F(DataDirTest, FreshDirectoryThenSecondStart) {
  auto c = OpenCoordinatorDB(ctx_, log_, cfg_, nullptr, Upto(3)).value();
  EXPECT_EQ(Mode(cfg_.data_dir), 0700);
  EXPECT_EQ(Mode(cfg_.DatabasePath()), 0600);
  EXPECT_FALSE(fs::exists(cfg_.BackupDir()));  // a new database is migrated without a backup
  dbgen::GetInstanceRow first = dbgen::GetInstance(ctx_, c->db().Reader()).value();
  EXPECT_EQ(first.created_at, first.last_started_at);
  EXPECT_EQ(id::FromBytes(std::span<const uint8_t>(first.instance_id)).value(), c->instance());
  // Another server is refused on the lock before it looks at the schema.
  Result<std::unique_ptr<CoordinatorDB>> second = OpenCoordinatorDB(ctx_, log_, cfg_, nullptr, Upto(3));
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), sqlitedb::kErrInstanceLocked));
  ASSERT_TRUE(c->Close());
  ASSERT_TRUE(c->Close());

  // Lets the clock move on, since last_started_at must be strictly greater after the reopening.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  auto again = OpenCoordinatorDB(ctx_, log_, cfg_, nullptr, Upto(3)).value();
  dbgen::GetInstanceRow later = dbgen::GetInstance(ctx_, again->db().Reader()).value();
  EXPECT_EQ(later.instance_id, first.instance_id);
  EXPECT_EQ(later.created_at, first.created_at);
  EXPECT_GT(later.last_started_at, first.last_started_at);
}

TEST_F(DataDirTest, OlderSchemaNeedsMigrateUpWhichBacksUpFirst) {
  // Leaves a database at version 2 and gives the lock back, so the open below fails on the schema
  // and not on the lock.
  ASSERT_FALSE(MigrateUp(ctx_, log_, cfg_, Upto(2)).error);
  Result<std::unique_ptr<CoordinatorDB>> c = OpenCoordinatorDB(ctx_, log_, cfg_, nullptr, Upto(4));
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), kErrSchemaOutOfDate));
  EXPECT_EQ(c.error().Message(),
            "database schema is out of date: version 2, this build needs 4 — run `quillmere migrate up` (a backup is "
            "taken first) or set QUILLMERE_AUTO_MIGRATE=true");

  MigrationOutcome out = MigrateUp(ctx_, log_, cfg_, Upto(4));
  ASSERT_FALSE(out.error) << out.error.Message();
  EXPECT_EQ(out.from, 2);
  EXPECT_EQ(out.to, 4);
  EXPECT_EQ(out.applied.size(), 2u);
  ASSERT_FALSE(out.backup.empty());
  EXPECT_TRUE(fs::path(out.backup).filename().string().starts_with("pre-migrate-v2-"));
  EXPECT_EQ(Mode(out.backup), 0600);
  EXPECT_TRUE(sqlitedb::Verify(ctx_, out.backup));
  EXPECT_TRUE(OpenCoordinatorDB(ctx_, log_, cfg_, nullptr, Upto(4)));
}

TEST_F(DataDirTest, AutoMigrateMigratesAtStart) {
  ASSERT_FALSE(MigrateUp(ctx_, log_, cfg_, Upto(2)).error);
  cfg_.auto_migrate = true;
  auto c = OpenCoordinatorDB(ctx_, log_, cfg_, nullptr, Upto(4)).value();
  // The prefix is 15 characters long and carries the version before the migration, not the one
  // reached. Without a backup folder the iterator throws, which also fails the test.
  EXPECT_EQ(fs::directory_iterator(cfg_.BackupDir())->path().filename().string().substr(0, 15), "pre-migrate-v2-");
}

TEST_F(DataDirTest, NewerSchemaIsRefusedAndNeverReportedAsMigrated) {
  ASSERT_FALSE(MigrateUp(ctx_, log_, cfg_, Upto(4)).error);
  const std::string newer =
      "database schema version 4 is newer than this build supports (3): downgrades are not supported, run a newer "
      "quillmere or restore a backup";
  Result<std::unique_ptr<CoordinatorDB>> c = OpenCoordinatorDB(ctx_, log_, cfg_, nullptr, Upto(3));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Message(), newer);
  // The refusal still fills in the outcome: from and to both stay at 4, the version found, and no
  // backup is named because nothing was about to change.
  MigrationOutcome out = MigrateUp(ctx_, log_, cfg_, Upto(3));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error.Message(), newer);
  EXPECT_EQ(out.from, 4);
  EXPECT_EQ(out.to, 4);
  EXPECT_TRUE(out.backup.empty());
}

TEST_F(DataDirTest, SecretsKeyCheckFailureClosesEverything) {
  Error refused = Error::New("secrets: key missing");
  Result<std::unique_ptr<CoordinatorDB>> c =
      OpenCoordinatorDB(ctx_, log_, cfg_, [&](const Context&, const std::string&, sqlitedb::DB&) -> Status {
        return Fail(refused);
      }, Upto(2));
  ASSERT_FALSE(c);
  // SameAs asks for the callback's own error, so opening must hand it back and not replace it with
  // one of its own.
  EXPECT_TRUE(c.error().SameAs(refused));
  // The lock was released.
  EXPECT_TRUE(sqlitedb::AcquireInstanceLock(ctx_, cfg_.data_dir));
}

TEST_F(DataDirTest, PruneKeepsTheNewestStamps) {
  fs::create_directories(cfg_.BackupDir());
  // Five files match the pattern and three are kept, chosen by stamp and not by version: v1
  // (April), v2 (March) and v58 (February 2025) stay, v9 and v60 go. Ordering by version would
  // have kept v60, v58 and v9.
  for (std::string name : {"pre-migrate-v9-20250101T000000Z.db", "pre-migrate-v2-20250301T000000Z.db",
                           "pre-migrate-v58-20250201T000000Z.db", "pre-migrate-v1-20250401T000000Z.db",
                           "pre-migrate-v60-20240101T000000Z.db", "quillmere-20200101T000000Z.db", "notes.txt"}) {
    std::ofstream(fs::path(cfg_.BackupDir()) / name) << "x";
  }
  // A directory with a matching name and the oldest stamp of all: it must be neither removed nor
  // counted among the three.
  fs::create_directory(fs::path(cfg_.BackupDir()) / "pre-migrate-v1-20200101T000000Z.db");
  std::vector<std::string> removed = PruneMigrationBackups(cfg_.BackupDir(), 3);
  std::sort(removed.begin(), removed.end());
  ASSERT_EQ(removed.size(), 2u);
  EXPECT_EQ(fs::path(removed[0]).filename(), "pre-migrate-v60-20240101T000000Z.db");
  EXPECT_EQ(fs::path(removed[1]).filename(), "pre-migrate-v9-20250101T000000Z.db");
  EXPECT_TRUE(fs::exists(fs::path(cfg_.BackupDir()) / "quillmere-20200101T000000Z.db"));
  EXPECT_TRUE(fs::exists(fs::path(cfg_.BackupDir()) / "pre-migrate-v1-20200101T000000Z.db"));
  EXPECT_TRUE(PruneMigrationBackups(cfg_.BackupDir(), 3).empty());
  EXPECT_TRUE(PruneMigrationBackups("/no/such/dir", 3).empty());
}

TEST_F(DataDirTest, StatusWithoutADatabaseLeavesNoFile) {
  testing::TempDir scratch;
  // Any temporary database the status call makes lands in scratch, so the emptiness check at the
  // end would reveal one left behind.
  setenv("TMPDIR", scratch.path().c_str(), 1);
  std::vector<sqlitedb::MigrationState> st = MigrationStatus(ctx_, cfg_, Upto(3)).value();
  unsetenv("TMPDIR");
  ASSERT_EQ(st.size(), 3u);
  for (const auto& s : st) EXPECT_FALSE(s.applied);
  EXPECT_FALSE(fs::exists(cfg_.data_dir));
  EXPECT_TRUE(fs::is_empty(scratch.path()));
}

}  // namespace
}  // namespace quillmere::datadir
