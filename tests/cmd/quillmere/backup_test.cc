/*
 * Runs backup create, verify and restore on SQLite databases in a temporary folder and checks
 * status, output, file modes and bytes. MakeDB writes rows and a counter in step, so a copy that
 * mixes two moments shows up as a mismatch. BackupCommand gives each test its own data folder and
 * runs the program as a separate process, while the usage test calls Backup directly. In these
 * tests status 2 means wrong usage or a data folder in use, and 1 means the operation itself
 * failed.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "base/format.h"
#include "cmd/quillmere/commands.h"
#include "cmd/quillmere/program.h"
#include "sqlitedb/sqlitedb.h"
#include "testing/tempdir.h"

namespace quillmere::cmd {
namespace {

namespace fs = std::filesystem;

// Follows the first line of every successful create, so the tests compare it exactly.
const std::string kSecondLine =
    "it contains the database only: media files, artwork cache and configuration are backed up separately "
    "(docs/operations/backup-restore-upgrade.md)\n";

std::string ReadAll(const std::string& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Returns the permission bits alone, without the file type. A missing file gives -1, which equals
// no mode and so fails the comparison.
int Mode(const std::string& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return -1;
  return st.st_mode & 0777;
}

std::unique_ptr<sqlitedb::Conn> Open(const std::string& path) {
  return sqlitedb::Conn::Open(sqlitedb::ParseDSN(sqlitedb::DSN(path, false, std::chrono::seconds(5))).value()).value();
}

// Reads the first column of the first row. The checks do not stop the test, so a query without
// rows is reported here and the caller goes on with -1.
int64_t QueryInt(sqlitedb::Conn& c, std::string_view sql) {
  sqlitedb::Rows rows = c.Query(Context(), sql, {}).value();
  int64_t n = -1;
  EXPECT_TRUE(rows.Next().value());
  EXPECT_TRUE(rows.Scan(n));
  return n;
}

// A database like the server's (WAL) with rows in an indexed table and, beside them, a
// counter that every write moves together with them.
void MakeDB(const std::string& path, int rows, std::string_view tag = "v") {
  auto c = Open(path);
  ASSERT_TRUE(c->ExecScript(Context(),
                            "CREATE TABLE t (id INTEGER PRIMARY KEY, v TEXT NOT NULL); CREATE INDEX t_v ON t(v);"
                            "CREATE TABLE counter (n INTEGER NOT NULL); INSERT INTO counter VALUES (0);"));
  // Each row is a transaction of its own that also adds one to the counter. After any commit,
  // count(*) on t equals n.
  for (int i = 1; i <= rows; i++) {
    ASSERT_TRUE(c->ExecScript(Context(), Sprintf("BEGIN; INSERT INTO t (v) VALUES ('%s%d'); "
                                                 "UPDATE counter SET n = n + 1; COMMIT;",
                                                 tag, i)));
  }
}

class BackupCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    data_ = tmp_.Join("data");
    ASSERT_EQ(::mkdir(data_.c_str(), 0700), 0);
    db_ = data_ + "/quillmere.db";
  }
  // Runs "quillmere backup" with args, in the test's folder.
  Ran Run(std::vector<std::string> args) {
    args.insert(args.begin(), "backup");
    // Relative names such as good.db resolve against tmp_, the working folder, and not against the
    // data folder.
    return RunProgram(args, data_, tmp_, tmp_.path());
  }

  testing::TempDir tmp_;
  std::string data_, db_;
};

// These mistakes are answered without a database or a child process. The environment file named
// here does not exist, and the answers do not depend on it. Command names are case-sensitive, so
// "Create" is unknown.
TEST(BackupCommandUsage, UsageLinesAndUnknownCommands) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const Case cases[] = {
      {{}, "usage: quillmere backup create [-o file] | verify <file> | restore <file>\n"},
      {{"verify"}, "usage: quillmere backup verify <file>\n"},
      {{"verify", "a.db", "b.db"}, "usage: quillmere backup verify <file>\n"},
      {{"restore"}, "usage: quillmere backup restore <file>\n"},
      {{"restore", "a.db", "b.db"}, "usage: quillmere backup restore <file>\n"},
      {{"Create"}, "unknown backup command \"Create\"\n"},
      {{"list"}, "unknown backup command \"list\"\n"},
  };
  for (const Case& c : cases) {
    std::ostringstream out, err;
    EXPECT_EQ(Backup(c.args, out, err, "/nonexistent/env"), 2) << c.err;
    EXPECT_EQ(err.str(), c.err);
    EXPECT_EQ(out.str(), "");
  }
  std::ostringstream out, err;
  // The exact wording for an unknown flag is left open; it is enough that the text mentions -o.
  EXPECT_EQ(Backup({"create", "-x"}, out, err, "/nonexistent/env"), 2);
  EXPECT_NE(err.str().find("-o"), std::string::npos) << err.str();  // the flag list follows the error
}

// The copy is taken while another process keeps writing: it is one consistent moment of the
// database (every row with its counter step), it verifies, and the writer is never stopped.
TEST_F(BackupCommand, CreateWhileAnotherProcessWrites) {
  // The tables are made and the connection is closed before the fork, because an SQLite connection
  // must not be carried into a child process.
  MakeDB(db_, 10);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t writer = fork();
  // The child never leaves this branch: it loops until it is killed or a write fails. Otherwise it
  // would run the rest of the test a second time.
  if (writer == 0) {
    prctl(PR_SET_PDEATHSIG, SIGKILL);  // the writer loops until killed: never past its test
    auto c = Open(db_);
    for (int i = 0;; i++) {
      // BEGIN IMMEDIATE takes the write lock at the start, so any contention shows at BEGIN and
      // not between the insert and the counter update.
      if (!c->ExecScript(Context(), Sprintf("BEGIN IMMEDIATE; INSERT INTO t (v) VALUES ('w%d'); "
                                            "UPDATE counter SET n = n + 1; COMMIT;",
                                            i))) {
        // _exit skips the exit handlers and buffered output that the child copied from the test
        // process.
        _exit(3);
      }
      // Sent once, when i is 200. By then 201 rows are committed on top of the first 10, which is
      // why the copy must hold more than 200.
      if (i == 200) (void)!write(ready[1], "y", 1);
    }
  }
  // With the parent's write end closed, the read below returns 0 if the writer dies early, instead
  // of waiting forever.
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);  // the writer is well under way

  fs::create_directory(tmp_.Join("out"));
  // The folder "nested" does not exist yet; create has to make it, closed to other users.
  Ran first = Run({"create", "-o", "out/nested/copy.db"});
  Ran second = Run({"create", "-o", "out/nested/copy.db"});  // the same name again

  int status = 0;
  // With WNOHANG, waitpid returns 0 while the child is still running. A writer that had failed and
  // exited would return its process id.
  EXPECT_EQ(waitpid(writer, &status, WNOHANG), 0) << "the writer stopped during the backup";
  // The writer is killed and reaped before the first ASSERT that follows, so a failed check cannot
  // leave it running.
  kill(writer, SIGKILL);
  waitpid(writer, &status, 0);

  const std::string copy = tmp_.Join("out/nested/copy.db");
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, "backup written and verified: out/nested/copy.db\n" + kSecondLine);
  EXPECT_EQ(Mode(copy), 0600);
  EXPECT_EQ(Mode(tmp_.Join("out/nested")), 0700);
  const std::string bytes = ReadAll(copy);

  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "backup: out/nested/copy.db already exists\n");
  EXPECT_EQ(second.out, "");
  EXPECT_EQ(ReadAll(copy), bytes);

  auto conn = Open(copy);
  int64_t rows = QueryInt(*conn, "SELECT count(*) FROM t");
  EXPECT_GT(rows, 200);
  // A copy taken in the middle of a transaction would have one row more than the counter.
  EXPECT_EQ(QueryInt(*conn, "SELECT n FROM counter"), rows);
  // Closes the test's own connection before the program opens the same file.
  conn.reset();
  Ran verified = Run({"verify", copy});
  EXPECT_EQ(verified.status, 0) << verified.err;
  EXPECT_EQ(verified.out, copy + ": ok\n");
}

TEST_F(BackupCommand, CreateWithTheDefaultNameAndWithoutADatabase) {
  Ran none = Run({"create"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "backup: no database at " + db_ + "\n");
  // SQLite by default creates a missing database when it opens one. A failed create must leave
  // neither such a file nor an empty backups folder.
  EXPECT_FALSE(fs::exists(db_));
  EXPECT_FALSE(fs::exists(data_ + "/backups"));

  MakeDB(db_, 5);
  Ran made = Run({"create", "extra", "arguments"});  // ignored after the flags
  ASSERT_EQ(made.status, 0) << made.err;
  std::smatch m;
  const std::regex line("backup written and verified: (" + data_ + "/backups/quillmere-\\d{8}T\\d{6}Z\\.db)\n");
  // The first line carries a changing time stamp and needs a pattern; the rest is fixed, so the
  // output is cut after the first newline and compared exactly.
  const std::string first_line = made.out.substr(0, made.out.find('\n') + 1);
  ASSERT_TRUE(std::regex_match(first_line, m, line)) << made.out;
  EXPECT_EQ(made.out.substr(first_line.size()), kSecondLine);
  EXPECT_EQ(Mode(m[1].str()), 0600);
  EXPECT_EQ(Mode(data_ + "/backups"), 0700);
}

// A copy with one byte changed inside its index: verify names the problems, and restore
// refuses it before anything is touched.
TEST_F(BackupCommand, VerifyAndRestoreRefuseADamagedCopy) {
  MakeDB(db_, 20);
  ASSERT_EQ(Run({"create", "-o", "good.db"}).status, 0);
  const std::string good = tmp_.Join("good.db");
  int64_t page_size = 0, root = 0;
  {
    // Asks SQLite where the index starts, so the damage does not depend on a fixed page number.
    // The block closes the connection before the bytes are read.
    auto c = Open(good);
    page_size = QueryInt(*c, "PRAGMA page_size");
    root = QueryInt(*c, "SELECT rootpage FROM sqlite_schema WHERE name = 't_v'");
  }
  std::string bytes = ReadAll(good);
  // Makes sure the page lies inside the file before a byte of it is changed.
  ASSERT_GE(static_cast<int64_t>(bytes.size()), root * page_size);
  // Pages are numbered from 1, so page r ends at byte r * page_size - 1: with pages of 4096 bytes
  // and root 3 that is byte 12287. The xor with a nonzero mask is certain to change the byte.
  bytes[root * page_size - 1] ^= 0x5a;  // inside the last entry of the index
  const std::string damaged = tmp_.Join("damaged.db");
  std::ofstream(damaged, std::ios::binary) << bytes;

  Ran verified = Run({"verify", "damaged.db"});
  EXPECT_EQ(verified.status, 1);
  EXPECT_TRUE(verified.err.starts_with("damaged.db: integrity check failed: ")) << verified.err;
  EXPECT_NE(verified.err.find("missing from index t_v"), std::string::npos) << verified.err;
  EXPECT_EQ(verified.out, "");

  // Taken before the attempt, to show that a refused restore leaves the database byte for byte the
  // same.
  const std::string before = ReadAll(db_);
  Ran restored = Run({"restore", damaged});
  EXPECT_EQ(restored.status, 1);
  EXPECT_TRUE(restored.err.starts_with("restore: backup is not usable: integrity check failed: ")) << restored.err;
  EXPECT_EQ(restored.out, "");
  EXPECT_EQ(ReadAll(db_), before);
  // A restore that goes through keeps the old database under this name. Finding none shows the
  // refusal came before the database was moved aside.
  for (const auto& e : fs::directory_iterator(data_)) {
    EXPECT_EQ(e.path().filename().string().find(".before-restore-"), std::string::npos) << e.path();
  }

  Ran missing = Run({"verify", "missing.db"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.err.starts_with("missing.db: ")) << missing.err;
}

TEST_F(BackupCommand, RestoreKeepsThePreviousFilesAndNeedsTheLock) {
  const std::string backup = tmp_.Join("backup.db");
  // The two databases differ in row count and in text, so the byte comparisons below can tell
  // which one is in place.
  MakeDB(backup, 7, "backup");
  MakeDB(db_, 3, "old");
  const std::string old = ReadAll(db_);

  {
    // The test process holds the lock while the program runs in another one, which must refuse
    // with status 2. The lock is released at the end of the block, before the restore that has to
    // succeed.
    auto lock = sqlitedb::AcquireInstanceLock(Context(), data_).value();
    Ran refused = Run({"restore", backup});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(refused.err,
              "restore: another quillmere process is using this data directory (stop the server before migrating or "
              "restoring)\n");
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(ReadAll(db_), old);
  }

  Ran restored = Run({"restore", "backup.db"});
  ASSERT_EQ(restored.status, 0) << restored.err;
  // The pattern captures the path of the kept file, whose name ends in a time stamp, so its
  // contents can be compared below.
  const std::regex lines("previous file kept: (" + db_ +
                         "\\.before-restore-\\d{8}T\\d{6}Z)\n"
                         "database restored from backup\\.db; start the server to apply any pending migrations\n");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(restored.out, m, lines)) << restored.out;
  EXPECT_EQ(ReadAll(m[1].str()), old);
  EXPECT_EQ(ReadAll(db_), ReadAll(backup));
  EXPECT_EQ(Mode(db_), 0600);
  // A write-ahead log left from the old database would not belong to the restored file, and SQLite
  // could try to apply it there.
  EXPECT_FALSE(fs::exists(db_ + "-wal"));
  EXPECT_FALSE(fs::exists(db_ + "-shm"));
}

}  // namespace
}  // namespace quillmere::cmd
