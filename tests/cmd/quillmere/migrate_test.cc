/*
 * Checks the migrate command, calling it in process for usage errors and as a child process for
 * the rest. The main test takes one data folder through status, up, up again and status, and each
 * step relies on what the one before left on disk. The last test holds the folder's lock itself to
 * see that up refuses to run.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include "cmd/quillmere/commands.h"
#include "cmd/quillmere/program.h"
#include "sqlitedb/sqlitedb.h"
#include "testing/tempdir.h"

namespace quillmere::cmd {
namespace {

TEST(MigrateCommand, UsageComesBeforeTheConfiguration) {
  // No word, an unknown word, two valid words at once, and a valid word in the wrong case.
  for (std::vector<std::string> args :
       std::vector<std::vector<std::string>>{{}, {"down"}, {"up", "status"}, {"UP"}}) {
    std::ostringstream out, err;
    EXPECT_EQ(Migrate(args, out, err, "/nonexistent/env"), 2);
    EXPECT_EQ(err.str(), "usage: quillmere migrate up|status\n");
    EXPECT_EQ(out.str(), "");
  }
}

TEST(MigrateCommand, UpOnAFreshDirectoryThenStatusThenUpToDate) {
  testing::TempDir tmp;
  std::string dir = tmp.Join("data");
  Ran status = RunProgram({"migrate", "status"}, dir, tmp);
  EXPECT_EQ(status.status, 0) << status.err;
  std::istringstream lines(status.out);
  std::string line;
  std::getline(lines, line);
  EXPECT_EQ(line, "VERSION  STATE    APPLIED AT  FILE");
  std::getline(lines, line);
  // Only the first migration is pinned, so adding later ones does not break this test.
  EXPECT_EQ(line, "1        pending  -           00001_init.sql");
  struct stat st;
  EXPECT_NE(stat(dir.c_str(), &st), 0);  // status made no data directory

  Ran up = RunProgram({"migrate", "up"}, dir, tmp);
  ASSERT_EQ(up.status, 0) << up.err;
  EXPECT_TRUE(up.out.starts_with("schema migrated from version 0 to ")) << up.out;
  EXPECT_EQ(up.out.find("backup"), std::string::npos);
  ASSERT_EQ(stat(dir.c_str(), &st), 0);
  // The mask drops the file type bits that stat also puts in st_mode.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((dir + "/quillmere.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto c = sqlitedb::Conn::Open(sqlitedb::ParseDSN(dir + "/quillmere.db").value()).value();
  // SQLite keeps WAL mode in the database file, so a fresh connection sees what up chose.
  sqlitedb::Rows rows = c->Query(Context(), "PRAGMA journal_mode", {}).value();
  ASSERT_TRUE(rows.Next().value());
  std::string mode;
  ASSERT_TRUE(rows.Scan(mode));
  EXPECT_EQ(mode, "wal");
  ASSERT_TRUE(rows.Close());
  // Lets go of the database before the next child opens it.
  c.reset();

  // The target version is read from the output instead of being fixed here: "…from version 0 to
  // 7\n" would leave "7".
  std::string target = up.out.substr(std::string("schema migrated from version 0 to ").size());
  target.pop_back();  // newline
  Ran again = RunProgram({"migrate", "up"}, dir, tmp);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "schema already up to date (version " + target + ")\n");

  Ran listed = RunProgram({"migrate", "status"}, dir, tmp);
  // The leading newline ties the match to the start of a row, and "20" is the start of the year it
  // was applied.
  EXPECT_NE(listed.out.find("\n1        applied  20"), std::string::npos) << listed.out;
  EXPECT_EQ(listed.out.find("pending"), std::string::npos);
}

TEST(MigrateCommand, AnotherHolderOfTheLockMakesUpExit2) {
  testing::TempDir tmp;
  std::string dir = tmp.Join("data");
  // Made by hand because the lock is taken before any command has had a chance to create the
  // folder.
  mkdir(dir.c_str(), 0700);
  // Must stay held until the child has finished, or up would find the folder free.
  auto lock = sqlitedb::AcquireInstanceLock(Context(), dir).value();
  Ran up = RunProgram({"migrate", "up"}, dir, tmp);
  EXPECT_EQ(up.status, 2);
  EXPECT_NE(up.err.find("migrate up: another quillmere process is using this data directory (stop the server before "
                        "migrating or restoring)\n"),
            std::string::npos)
      << up.err;
  EXPECT_EQ(up.out, "");
}

}  // namespace
}  // namespace quillmere::cmd
