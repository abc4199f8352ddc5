/*
 * Builds small real SQLite databases in a temporary folder and checks three operations on them:
 * copying to a new file, testing integrity, and putting a backup in the place of a live database.
 * Helpers create, damage, read and count the files, and the tests then judge the returned message,
 * the errno carried by the error, and what is left on disk. The restore tests share a fixture with
 * one ready backup; some of them go through RestoreWith, which takes a replaceable clock and
 * rename call, so that kept names and failures are predictable.
 */
#include "sqlitedb/backup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/format.h"
#include "sqlitedb/sqlitedb.h"
#include "testing/tempdir.h"

namespace quillmere::sqlitedb {
namespace {

namespace fs = std::filesystem;

// Keeps only the permission bits, so results compare directly with literals such as 0600. The -1
// for a failed stat equals no permission value, so a missing file fails such a comparison.
int Mode(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return st.st_mode & 0777;
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string ReadAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The temporary stream is destroyed at the end of the statement, which flushes and closes the file
// before the caller goes on. Existing content is replaced.
void WriteAll(const std::string& p, const std::string& data) { std::ofstream(p, std::ios::binary) << data; }

std::unique_ptr<Conn> Open(const std::string& path) {
  return Conn::Open(ParseDSN(DSN(path, false, std::chrono::seconds(5))).value()).value();
}

// A database in WAL mode, like the server's, with n rows in an indexed table.
void MakeDB(const std::string& path, int n, std::string_view tag = "v") {
  auto c = Open(path);
  // ASSERT_TRUE returns from this helper only; the calling test carries on after a failure here.
  ASSERT_TRUE(c->ExecScript(Context(), "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL); CREATE INDEX t_v ON t(v);"));
  // Ids start at 1 in the empty table, so row i holds the tag followed by i: "v1", "v2" and so on.
  // The "row N missing" checks depend on this numbering.
  for (int i = 1; i <= n; i++) ASSERT_TRUE(c->Exec(Context(), "INSERT INTO t (v) VALUES (?)", {Sprintf("%s%d", tag, i)}));
}

int64_t Count(const std::string& path) {
  auto c = Open(path);
  Rows rows = c->Query(Context(), "SELECT count(*) FROM t", {}).value();
  // Starts at -1 so that a failed read cannot pass for an empty table.
  int64_t n = -1;
  EXPECT_TRUE(rows.Next().value());
  EXPECT_TRUE(rows.Scan(n));
  return n;
}

// A database whose index no longer matches its rows: the integrity check names each of the n
// rows as missing from the index.
void MakeDamagedDB(const std::string& path, int n) {
  MakeDB(path, n);
  auto c = Open(path);
  // Only the schema text changes; the index entries stay as they were. For row 1 the index still
  // holds "v1", while the new definition makes the check look for "v1x". Dropping and recreating
  // the index would rebuild its entries and leave nothing to report.
  ASSERT_TRUE(c->ExecScript(Context(),
                            "PRAGMA writable_schema = ON;"
                            "UPDATE sqlite_schema SET sql = 'CREATE INDEX t_v ON t(v || ''x'')' WHERE name = 't_v';"
                            "PRAGMA writable_schema = OFF;"));
}

TEST(SqlitedbBackup, CopiesIntoNewPrivateFileAndFolders) {
  testing::TempDir tmp;
  const std::string db = tmp.Join("quillmere.db");
  MakeDB(db, 50);
  // Neither "a" nor "a/b" exists yet, so the copy has to create both levels, and each one's mode
  // is checked.
  const std::string dest = tmp.Join("a/b/copy.db");
  ASSERT_TRUE(Backup(Context(), db, dest));
  EXPECT_EQ(Mode(tmp.Join("a")), 0700);
  EXPECT_EQ(Mode(tmp.Join("a/b")), 0700);
  EXPECT_EQ(Mode(dest), 0600);
  EXPECT_EQ(Count(dest), 50);
  EXPECT_TRUE(Verify(Context(), dest));
}

TEST(SqlitedbBackup, RefusesExistingDestinationAndMissingDatabase) {
  testing::TempDir tmp;
  const std::string db = tmp.Join("quillmere.db");
  MakeDB(db, 3);
  const std::string dest = tmp.Join("taken.db");
  WriteAll(dest, "keep me");
  Status s = Backup(Context(), db, dest);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "backup: " + dest + " already exists");
  EXPECT_EQ(ReadAll(dest), "keep me");

  // A dangling link is something at the destination too: nothing is written through it.
  const std::string link = tmp.Join("link.db");
  // The target does not exist, so a test that follows links would take this path for a free one.
  fs::create_symlink(tmp.Join("elsewhere.db"), link);
  ASSERT_FALSE(Backup(Context(), db, link));
  EXPECT_FALSE(fs::exists(tmp.Join("elsewhere.db")));

  // No database: nothing is created in its place, and no copy is left.
  const std::string missing = tmp.Join("none/quillmere.db");
  s = Backup(Context(), missing, tmp.Join("out.db"));
  ASSERT_FALSE(s);
  EXPECT_EQ(ErrnoOf(s.error()), ENOENT) << s.error().Message();
  EXPECT_FALSE(fs::exists(missing));
  EXPECT_FALSE(fs::exists(tmp.Join("out.db")));
}

TEST(SqlitedbBackup, FailedCopyLeavesNoFile) {
  testing::TempDir tmp;
  const std::string db = tmp.Join("quillmere.db");
  // The source exists, so this gets past the missing-database case and fails in the vacuum step,
  // as the expected prefix shows.
  WriteAll(db, std::string(4096, 'x'));  // not a database
  const std::string dest = tmp.Join("copy.db");
  Status s = Backup(Context(), db, dest);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("backup: vacuum into " + dest + ": ")) << s.error().Message();
  EXPECT_FALSE(fs::exists(dest));
}

TEST(SqlitedbVerify, ReportsProblemsInSQLiteWords) {
  testing::TempDir tmp;
  struct Case {
    int rows;
    int listed;    // problems named
    int counted;   // "… N more", 0 when absent
  };
  // At most five problems are named. Seven damaged rows give five named entries plus "… 2 more",
  // six entries in all; five rows give five and no summary.
  for (const Case& c : {Case{2, 2, 0}, Case{5, 5, 0}, Case{7, 5, 2}}) {
    const std::string db = tmp.Join(Sprintf("damaged-%d.db", c.rows));
    MakeDamagedDB(db, c.rows);
    Status s = Verify(Context(), db);
    ASSERT_FALSE(s) << c.rows;
    const std::string msg = s.error().Message();
    const std::string prefix = "integrity check failed: ";
    ASSERT_TRUE(msg.starts_with(prefix)) << msg;
    std::vector<std::string> entries;
    std::string rest = msg.substr(prefix.size());
    // Each pass cuts off one entry and its two-character separator. The last entry has no
    // separator after it, so it is added after the loop.
    for (size_t at; (at = rest.find("; ")) != std::string::npos; rest = rest.substr(at + 2)) {
      entries.push_back(rest.substr(0, at));
    }
    entries.push_back(rest);
    ASSERT_EQ(entries.size(), static_cast<size_t>(c.listed + (c.counted ? 1 : 0))) << msg;
    for (int i = 0; i < c.listed; i++) {
      EXPECT_EQ(entries[i], Sprintf("row %d missing from index t_v", i + 1)) << msg;
    }
    if (c.counted) {
      EXPECT_EQ(entries.back(), Sprintf("… %d more", c.counted));
    }
  }
}

TEST(SqlitedbVerify, MissingFileAndNonDatabase) {
  testing::TempDir tmp;
  const std::string missing = tmp.Join("missing.db");
  Status s = Verify(Context(), missing);
  ASSERT_FALSE(s);
  EXPECT_EQ(ErrnoOf(s.error()), ENOENT);
  // A file that cannot be opened must not be reported as one that failed its check.
  EXPECT_EQ(s.error().Message().find("integrity"), std::string::npos) << s.error().Message();
  EXPECT_FALSE(fs::exists(missing));

  const std::string junk = tmp.Join("junk.db");
  WriteAll(junk, std::string(8192, 'j'));
  s = Verify(Context(), junk);
  ASSERT_FALSE(s);
  // "integrity check: " means the check could not run, as opposed to "integrity check failed: ",
  // which introduces problems it found.
  EXPECT_TRUE(s.error().Message().starts_with("integrity check: ")) << s.error().Message();
}

// Prepares a 20-row backup. The database itself is only a path until a test creates it, so
// restoring over nothing can be tested as well.
class SqlitedbRestore : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = tmp_.Join("quillmere.db");
    backup_ = tmp_.Join("backup.db");
    MakeDB(backup_, 20, "backup");
  }
  // A fixed clock: 16 December 2026, 18:45:00 UTC.
  static Time At() { return FromUnixMilli(1797446700000); }
  // Replaces the clock alone; the other operations keep their defaults unless a test overrides
  // them.
  detail::RestoreOps Ops() {
    detail::RestoreOps ops;
    ops.now = At;
    return ops;
  }
  // The stamp is At() written out, so the two must be changed together.
  std::string Kept(const std::string& name) { return name + ".before-restore-20261216T184500Z"; }

  testing::TempDir tmp_;
  std::string db_, backup_;
};

TEST_F(SqlitedbRestore, ReplacesDatabaseAndKeepsPresentFilesInOrder) {
  MakeDB(db_, 3, "old");
  const std::string old_db = ReadAll(db_);
  WriteAll(db_ + "-wal", "old wal");  // a "-wal" but no "-shm"
  RestoreResult r = detail::RestoreWith(Context(), backup_, db_, Ops());
  ASSERT_FALSE(r.error) << r.error.Message();
  // The comparison is order-sensitive: the database comes first, then "-wal". The absent "-shm"
  // adds no entry.
  EXPECT_EQ(r.kept, (std::vector<std::string>{Kept(db_), Kept(db_ + "-wal")}));
  EXPECT_EQ(ReadAll(Kept(db_)), old_db);
  EXPECT_EQ(ReadAll(Kept(db_ + "-wal")), "old wal");
  EXPECT_EQ(ReadAll(db_), ReadAll(backup_));
  EXPECT_EQ(Mode(db_), 0600);
  EXPECT_FALSE(fs::exists(db_ + "-wal"));
  EXPECT_FALSE(fs::exists(db_ + "-shm"));
  EXPECT_FALSE(fs::exists(db_ + ".restoring"));
}

TEST_F(SqlitedbRestore, NoDatabaseYetKeepsNothing) {
  RestoreResult r = Restore(Context(), backup_, db_);
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_TRUE(r.kept.empty());
  EXPECT_EQ(Count(db_), 20);
}

TEST_F(SqlitedbRestore, DamagedBackupTouchesNothing) {
  MakeDB(db_, 3, "old");
  const std::string old_db = ReadAll(db_);
  const std::string damaged = tmp_.Join("damaged.db");
  MakeDamagedDB(damaged, 7);
  RestoreResult r = Restore(Context(), damaged, db_);
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error.Message().starts_with("restore: backup is not usable: integrity check failed: row 1 missing"))
      << r.error.Message();
  EXPECT_TRUE(r.kept.empty());
  EXPECT_EQ(ReadAll(db_), old_db);
  // Restore uses its own clock here, so the exact stamp is unknown and the folder is searched for
  // the fixed part of a kept name.
  for (const auto& e : fs::directory_iterator(tmp_.path())) {
    EXPECT_EQ(e.path().string().find("before-restore"), std::string::npos) << e.path();
  }
}

TEST_F(SqlitedbRestore, LeftoverCopyFailsOnceThenIsGone) {
  MakeDB(db_, 3, "old");
  WriteAll(db_ + ".restoring", "from an interrupted restore");
  RestoreResult r = detail::RestoreWith(Context(), backup_, db_, Ops());
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(r.error.Message().starts_with("restore: ")) << r.error.Message();
  EXPECT_EQ(ErrnoOf(r.error), EEXIST);
  EXPECT_TRUE(r.kept.empty());
  EXPECT_FALSE(fs::exists(db_ + ".restoring"));
  EXPECT_EQ(Count(db_), 3);

  // The same fixed clock gives the same kept names again. They are still free, because the first
  // attempt stopped before moving anything.
  r = detail::RestoreWith(Context(), backup_, db_, Ops());
  ASSERT_FALSE(r.error) << r.error.Message();
  EXPECT_EQ(Count(db_), 20);
}

// A failure after files were moved aside puts them back: the database never goes missing.
TEST_F(SqlitedbRestore, FailureAfterMovingPutsKeptFilesBack) {
  const std::string wal = db_ + "-wal", shm = db_ + "-shm", restoring = db_ + ".restoring";
  struct Case {
    std::string fail_from;  // the rename of this file fails
    std::string message_start;
    std::vector<std::string> kept;  // left under kept names
    std::string fail_back;          // the putting back of this kept file fails too
  };
  // The first case fails while "-shm" is being moved aside, the second while the new copy is being
  // renamed into place. The third also fails to return "-wal", which therefore stays under its
  // kept name and is listed in the result.
  const Case cases[] = {
      {shm, "restore: keep " + shm + ": rename " + shm + ": ", {}, ""},
      {restoring, "restore: rename " + restoring + ": ", {}, ""},
      {restoring, "restore: rename " + restoring + ": ", {Kept(wal)}, Kept(wal)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fail_from + " " + c.fail_back);
    // The cases share their paths, so leftovers go first: MakeDB cannot create its table in a
    // database that already has one. Removing a file that is not there is no error.
    fs::remove(Kept(wal));
    fs::remove(wal);
    fs::remove(db_);
    MakeDB(db_, 3, "old");
    const std::string old_db = ReadAll(db_);
    WriteAll(wal, "old wal");
    WriteAll(shm, "old shm");
    detail::RestoreOps ops = Ops();
    ops.rename = [&](const std::string& from, const std::string& to) {
      // The source name tells the directions apart: moving aside starts from the live name,
      // putting back from the kept one. An empty fail_back matches no path.
      if (from == c.fail_from || from == c.fail_back) {
        errno = EIO;
        return -1;
      }
      return ::rename(from.c_str(), to.c_str());
    };
    RestoreResult r = detail::RestoreWith(Context(), backup_, db_, ops);
    ASSERT_TRUE(r.error);
    EXPECT_TRUE(r.error.Message().starts_with(c.message_start)) << r.error.Message();
    EXPECT_EQ(ErrnoOf(r.error), EIO);
    EXPECT_EQ(r.kept, c.kept);
    EXPECT_EQ(ReadAll(db_), old_db);
    EXPECT_EQ(ReadAll(shm), "old shm");
    // Whichever name the file ends up under, its content must survive.
    EXPECT_EQ(ReadAll(c.fail_back.empty() ? wal : Kept(wal)), "old wal");
    EXPECT_FALSE(fs::exists(db_ + ".restoring"));
  }
}

TEST(SqlitedbBackupStamp, UTCCompactForm) {
  // The stamp has whole seconds and zero-padded fields, so its length is the same for both times.
  EXPECT_EQ(BackupStamp(FromUnixMilli(1797446700000)), "20261216T184500Z");
  EXPECT_EQ(BackupStamp(FromUnixMilli(0)), "19700101T000000Z");
}

}  // namespace
}  // namespace quillmere::sqlitedb
