/*
 * Starts real programs and checks what the child sees and how its end is reported back. A Command
 * describes the child, Start gives a handle to it, and Wait or a signal ends the story; Output
 * wraps all of this for a command whose text is wanted. The tests rely on Linux features such as
 * /proc, memfd and processor affinity, and on /bin/sh and /bin/sleep being there.
 */
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "testing/eventually.h"

namespace quillmere {
namespace {

// Reads everything behind fd from its beginning, wherever earlier writes left the offset, and
// leaves the offset at the end. A failed read ends the loop just as the end of the file does.
std::string Contents(int fd) {
  std::string s;
  lseek(fd, 0, SEEK_SET);
  char buf[1024];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<size_t>(n));
  return s;
}

TEST(ProcessTest, StreamsExtraFilesEnvironmentAndFolder) {
  int out = memfd_create("out", MFD_CLOEXEC);
  int a = memfd_create("a", MFD_CLOEXEC), b = memfd_create("b", MFD_CLOEXEC);
  ASSERT_EQ(write(a, "first", 5), 5);
  ASSERT_EQ(write(b, "second", 6), 6);
  // An inherited descriptor shares its offset with this one, so without rewinding cat would start
  // at the end and print nothing.
  lseek(a, 0, SEEK_SET);
  lseek(b, 0, SEEK_SET);
  Command cmd;
  cmd.path = "/bin/sh";
  // Handed in reverse order of their numbers, to catch one placement undoing another.
  cmd.args = {"sh", "-c", "cat <&3; echo; cat <&4; echo; echo \"$ONLY\" \"$HOME\"; pwd; ls /proc/self/fd | wc -l"};
  // A given environment replaces the inherited one entirely, which is why $HOME prints as nothing
  // after "yes ".
  cmd.env = std::vector<std::string>{"ONLY=yes"};
  cmd.dir = "/tmp";
  cmd.stdout_fd = out;
  // Extra files are numbered from 3 in list order: b becomes 3 and a becomes 4, so "second" is
  // printed first.
  cmd.extra_files = {b, a};
  auto p = Start(cmd);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  auto st = p->Wait();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->Success());
  // 0-4 and the descriptor ls reads the folder with: nothing else of this process leaks in.
  EXPECT_EQ(Contents(out), "second\nfirst\nyes \n/tmp\n6\n");
  close(out);
  close(a);
  close(b);
}

TEST(ProcessTest, ExitStatusesAndErrors) {
  Command fail;
  fail.path = "/bin/sh";
  fail.args = {"sh", "-c", "exit 3"};
  auto st = Start(fail)->Wait();
  EXPECT_EQ(st->code, 3);
  EXPECT_TRUE(st->Exited());
  EXPECT_FALSE(st->Success());

  Command sleeper;
  sleeper.path = "/bin/sleep";
  sleeper.args = {"sleep", "30"};
  auto p = Start(sleeper);
  ASSERT_TRUE(p->Signal(SIGTERM).has_value());
  auto killed = p->Wait();
  // A child ended by a signal reports that signal and does not count as exited, whereas exit 3
  // gives a code.
  EXPECT_EQ(killed->signal, SIGTERM);
  EXPECT_FALSE(killed->Exited());
  EXPECT_FALSE(p->Wait().has_value()) << "a child is waited for once";

  Command missing;
  missing.path = "/nonexistent/program";
  auto m = Start(missing);
  ASSERT_FALSE(m.has_value());
  // A program that cannot be run is reported by Start itself, not later as an exit status from
  // Wait.
  EXPECT_EQ(m.error().Message(), "start /nonexistent/program: no such file or directory");
}

// Field n (1-based) of /proc/<pid>/stat, "" when the process is gone.
std::string StatField(pid_t pid, int n) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The second field is the command name in parentheses, which may itself hold spaces or
  // parentheses, so counting starts after the last closing one.
  size_t close_paren = all.rfind(')');
  if (close_paren == std::string::npos) return "";
  std::istringstream rest(all.substr(close_paren + 2));
  std::string field;
  // The text now begins at field 3, the state, so n = 5 reads three words; an n below 3 gives "".
  for (int i = 3; i <= n && rest >> field; ++i) {
  }
  return field;
}

TEST(ProcessTest, OwnProcessGroupProcessorsAndSignalsDuringAWait) {
  Command sleeper;
  sleeper.path = "/bin/sleep";
  sleeper.args = {"sleep", "30"};
  sleeper.own_process_group = true;
  cpu_set_t own;
  ASSERT_EQ(sched_getaffinity(0, sizeof own, &own), 0);
  // Picks a processor this process may already use, since a restricted machine or container may
  // not allow number 0.
  int first = -1;
  for (int i = 0; i < CPU_SETSIZE && first < 0; ++i)
    if (CPU_ISSET(i, &own)) first = i;
  sleeper.cpus = {first};
  auto p = Start(sleeper);
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(StatField(p->pid(), 5), std::to_string(p->pid())) << "the child leads its own group";
  cpu_set_t child;
  ASSERT_EQ(sched_getaffinity(p->pid(), sizeof child, &child), 0);
  EXPECT_EQ(CPU_COUNT(&child), 1);
  EXPECT_TRUE(CPU_ISSET(first, &child));

  // One thread waits while another signals the group.
  Result<ExitStatus> ended = Fail(Error::New("not yet"));
  // The thread waits through a copy of the handle; the refusals further down show that the
  // original learns of it too. The result is read only after join, so it needs no lock.
  std::thread waiter([&, proc = *p]() mutable { ended = proc.Wait(); });
  ASSERT_TRUE(p->SignalGroup(SIGTERM));
  waiter.join();
  ASSERT_TRUE(ended) << ended.error().Message();
  EXPECT_EQ(ended->signal, SIGTERM);
  EXPECT_FALSE(p->Signal(SIGTERM)) << "a child waited for is never signalled again";
  EXPECT_FALSE(p->SignalGroup(SIGTERM));
}

TEST(ProcessTest, KilledWithTheProcessThatStartedIt) {
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t helper = fork();
  if (helper == 0) {
    // A process of its own that starts a long child, tells its number, and ends.
    close(pipefd[0]);
    Command sleeper;
    sleeper.path = "/bin/sleep";
    sleeper.args = {"sleep", "60"};
    sleeper.kill_with_parent = true;
    auto p = Start(sleeper);
    pid_t pid = p ? p->pid() : -1;
    (void)!write(pipefd[1], &pid, sizeof pid);
    // Leaves without running exit handlers or flushing buffers copied from the test process by
    // fork.
    _exit(0);
  }
  // With its own write end closed, the read below meets the end of the pipe, instead of blocking,
  // if the helper dies before writing.
  close(pipefd[1]);
  pid_t child = -1;
  ASSERT_EQ(read(pipefd[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  close(pipefd[0]);
  // The helper sends -1 when Start fails, and kill with -1 would address every process this one
  // may signal.
  ASSERT_GT(child, 0);
  waitpid(helper, nullptr, 0);
  // The orphan is killed (and reaped by whoever adopted it, or left a zombie).
  EXPECT_TRUE(testing::Eventually([&] { return kill(child, 0) != 0 || StatField(child, 3) == "Z"; }));
}

TEST(ProcessTest, OutputOfACommand) {
  Command echo;
  echo.path = "/bin/sh";
  echo.args = {"sh", "-c", "echo one; echo two >&2; echo three"};
  Result<std::string> out = Output(Context(), echo);
  ASSERT_TRUE(out) << out.error().Message();
  // Only standard output is collected; the line "two" went to standard error.
  EXPECT_EQ(*out, "one\nthree\n");
  Command fails = echo;
  fails.args = {"sh", "-c", "echo some; exit 4"};
  Result<std::string> failed = Output(Context(), fails);
  ASSERT_FALSE(failed);
  // A non-zero exit turns the whole result into an error, even though the command had printed
  // something first.
  EXPECT_EQ(failed.error().Message(), "exec /bin/sh: exit status 4");
}

}  // namespace
}  // namespace quillmere
