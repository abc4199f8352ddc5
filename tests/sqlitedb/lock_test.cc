/*
 * Checks the lock that keeps two processes off one data directory, and the rule that this
 * directory must not be on a network filesystem. The lock tests take the lock twice in one
 * process, in a forked child that is then killed, and on a missing directory; the first two then
 * open the lock file as a SQLite database and read the pid of the last holder. The filesystem test
 * feeds made-up detection results to the decision code, then runs the real check on a temporary
 * folder.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/path.h"
#include "sqlitedb/sqlitedb.h"
#include "testing/tempdir.h"

namespace quillmere::sqlitedb {
namespace {

// Counts the rows of the holder table and leaves the pid of the last one in pid, which stays
// untouched when there is none. It is called after the release: with a busy timeout of 0 a locked
// file fails at once instead of waiting.
int64_t HolderRows(const std::string& dir, int64_t* pid) {
  auto c = Conn::Open(ParseDSN(dir + "/quillmere.lock?_busy_timeout=0").value()).value();
  Rows rows = c->Query(Context(), "SELECT pid FROM holder", {}).value();
  int64_t n = 0;
  while (rows.Next().value()) {
    EXPECT_TRUE(rows.Scan(*pid));
    n++;
  }
  return n;
}

TEST(SqlitedbInstanceLock, SecondHolderIsRefusedUntilRelease) {
  testing::TempDir tmp;
  Context ctx;
  auto first = AcquireInstanceLock(ctx, tmp.path()).value();
  Result<std::unique_ptr<InstanceLock>> second = AcquireInstanceLock(ctx, tmp.path());
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), kErrInstanceLocked));
  EXPECT_EQ(second.error().Message(),
            "another quillmere process is using this data directory (stop the server before migrating or restoring)");
  ASSERT_TRUE(first->Release());
  EXPECT_TRUE(first->Release());  // twice is fine
  auto again = AcquireInstanceLock(ctx, tmp.path()).value();
  ASSERT_TRUE(again->Release());
  int64_t pid = 0;
  EXPECT_EQ(HolderRows(tmp.path(), &pid), 1);
  EXPECT_EQ(pid, getpid());
}

TEST(SqlitedbInstanceLock, KilledHolderLeavesNoStaleLock) {
  testing::TempDir tmp;
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  if (child == 0) {
    auto lock = AcquireInstanceLock(Context(), tmp.path());
    char c = lock ? 'y' : 'n';
    (void)!write(ready[1], &c, 1);
    // The child keeps the lock until the signal ends it, so no destructor gets to release it.
    pause();
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  Result<std::unique_ptr<InstanceLock>> refused = AcquireInstanceLock(Context(), tmp.path());
  EXPECT_TRUE(!refused && Is(refused.error(), kErrInstanceLocked));
  kill(child, SIGKILL);
  // Reaping the child makes sure its process is gone before the next attempt.
  waitpid(child, nullptr, 0);
  auto lock = AcquireInstanceLock(Context(), tmp.path());
  ASSERT_TRUE(lock) << lock.error().Message();
  ASSERT_TRUE((*lock)->Release());
  int64_t pid = 0;
  EXPECT_EQ(HolderRows(tmp.path(), &pid), 1);
  EXPECT_EQ(pid, getpid());
  close(ready[0]);
  close(ready[1]);
}

TEST(SqlitedbInstanceLock, MissingDirectoryIsAnotherFailure) {
  Result<std::unique_ptr<InstanceLock>> r = AcquireInstanceLock(Context(), "/no/such/dir");
  ASSERT_FALSE(r);
  EXPECT_FALSE(Is(r.error(), kErrInstanceLocked));
  EXPECT_TRUE(r.error().Message().starts_with("instance lock: ")) << r.error().Message();
}

TEST(SqlitedbLocalFS, DecisionTable) {
  struct Case {
    std::string what;
    Result<fsinfo::Info> detected;
    fsinfo::Kind kind;
    bool refused;
  };
  std::vector<Case> cases;
  cases.push_back({"nfs", fsinfo::Info{fsinfo::Kind::kNetwork, "nfs", ""}, fsinfo::Kind::kNetwork, true});
  cases.push_back({"cifs", fsinfo::Info{fsinfo::Kind::kNetwork, "cifs", ""}, fsinfo::Kind::kNetwork, true});
  cases.push_back({"fuse", fsinfo::Info{fsinfo::Kind::kUncertain, "fuse", ""}, fsinfo::Kind::kUncertain, false});
  cases.push_back({"ext4", fsinfo::Info{fsinfo::Kind::kLocal, "", "ssd"}, fsinfo::Kind::kLocal, false});
  // A failed detection counts as uncertain, and uncertain is not refused.
  cases.push_back({"statfs failed", Fail(Error::Errno(EACCES)), fsinfo::Kind::kUncertain, false});
  std::string cwd = path::Abs(".").value();
  for (const Case& c : cases) {
    std::string seen;
    // The fake detector records the path it gets, which shows that a relative directory is made
    // absolute before detection.
    LocalFSCheck r = detail::CheckLocalFSWith("rel/data", [&](const std::string& p) {
      seen = p;
      return c.detected;
    });
    EXPECT_EQ(seen, cwd + "/rel/data") << c.what;
    EXPECT_EQ(r.info.kind, c.kind) << c.what;
    EXPECT_EQ(bool(r.error), c.refused) << c.what;
    if (c.refused) {
      EXPECT_EQ(r.error.Message(), "data directory " + cwd + "/rel/data is on a network filesystem (" + c.what +
                                       "); the SQLite database must be on a local disk — move QUILLMERE_DATA_DIR "
                                       "(media libraries can stay on the network share)");
      EXPECT_EQ(r.info.name, c.what);
    }
  }
  // The real check on a test folder passes.
  testing::TempDir tmp;
  EXPECT_FALSE(CheckLocalFS(tmp.path()).error);
}

}  // namespace
}  // namespace quillmere::sqlitedb
