/*
 * Checks how the health of a library folder is named. Classify maps an error to a state word, and
 * Probe looks at a real folder and returns that word with the error, the number of entries sampled
 * and the kind of filesystem. The permission case needs a child process, because root can read
 * everything.
 */
#include "storage/probe.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/format.h"
#include "testing/tempdir.h"

namespace quillmere::storage {
namespace {

namespace fs = std::filesystem;

TEST(Classify, StatesOfErrors) {
  EXPECT_EQ(Classify(Error()), "online");
  EXPECT_EQ(Classify(Error::PathErrno("stat", "/x", ENOENT)), "unavailable");
  // The errno must still be found when the error is wrapped in another one.
  EXPECT_EQ(Classify(Errorf("probe: %w", Error::PathErrno("open", "/x", ENOTDIR))), "unavailable");
  EXPECT_EQ(Classify(Error::PathErrno("open", "/x", EACCES)), "permission_denied");
  EXPECT_EQ(Classify(Error::Errno(EPERM)), "permission_denied");
  EXPECT_EQ(Classify(Error::PathErrno("readdir", "/x", EIO)), "io_error");
  EXPECT_EQ(Classify(Error::New("something else")), "io_error");
}

TEST(Probe, MissingFileAndFolder) {
  testing::TempDir tmp;
  Check c = Probe(tmp.Join("missing"));
  EXPECT_EQ(c.state, "unavailable");
  EXPECT_EQ(ErrnoOf(c.err), ENOENT);
  EXPECT_EQ(c.sampled, 0);

  std::ofstream(tmp.Join("file")) << "x";
  c = Probe(tmp.Join("file"));
  EXPECT_EQ(c.state, "unavailable");
  EXPECT_EQ(c.err.Message(), tmp.Join("file") + ": not a directory");
  EXPECT_EQ(Classify(c.err), "unavailable");

  // The two sizes lie on either side of the sampling limit: 3 entries are all counted, 60 stop at
  // 50.
  for (int n : {3, 60}) {
    std::string dir = tmp.Join(Sprintf("d%d", n));
    fs::create_directories(dir);
    for (int i = 0; i < n; ++i) std::ofstream(dir + Sprintf("/f%d", i)) << "";
    c = Probe(dir);
    EXPECT_EQ(c.state, "online");
    EXPECT_FALSE(c.err);
    EXPECT_EQ(c.sampled, n > 50 ? 50 : n);
    EXPECT_EQ(c.filesystem.kind, fsinfo::Kind::kLocal);
  }
}

// Probes a folder that is not readable to an unprivileged user, from a child process that
// drops to that user (the tests run as root, who reads everything).
TEST(Probe, UnreadableFolderIsPermissionDenied) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  testing::TempDir tmp;
  // Others must be able to pass through the parent, or the refusal would come from there and prove
  // nothing about "locked".
  ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
  std::string dir = tmp.Join("locked");
  fs::create_directories(dir);
  // Mode 0311 lets others enter the folder but not list it.
  ASSERT_EQ(chmod(dir.c_str(), 0311), 0);
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipefd[0]);
    // Groups go first and the user last, since giving up root's user id also gives up the right to
    // change groups.
    if (setgroups(0, nullptr) != 0 || setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0) _exit(3);
    std::string state = Probe(dir).state;
    if (write(pipefd[1], state.data(), state.size()) < 0) _exit(4);
    // _exit runs no destructors, so the child does not delete the TempDir the parent still uses.
    _exit(0);
  }
  // With its own write end closed, the parent's read ends even if the child dies without writing.
  close(pipefd[1]);
  char buf[64] = {};
  ssize_t n = read(pipefd[0], buf, sizeof buf - 1);
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child failed to drop privileges";
  EXPECT_EQ(std::string(buf, n > 0 ? n : 0), "permission_denied");
}

}  // namespace
}  // namespace quillmere::storage
