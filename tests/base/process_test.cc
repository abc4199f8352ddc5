#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "base/process.h"

namespace quillmere {
namespace {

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
  lseek(a, 0, SEEK_SET);
  lseek(b, 0, SEEK_SET);
  Command cmd;
  cmd.path = "/bin/sh";
  // Handed in reverse order of their numbers, to catch one placement undoing another.
  cmd.args = {"sh", "-c", "cat <&3; echo; cat <&4; echo; echo \"$ONLY\" \"$HOME\"; pwd; ls /proc/self/fd | wc -l"};
  cmd.env = std::vector<std::string>{"ONLY=yes"};
  cmd.dir = "/tmp";
  cmd.stdout_fd = out;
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
  EXPECT_EQ(killed->signal, SIGTERM);
  EXPECT_FALSE(killed->Exited());
  EXPECT_FALSE(p->Wait().has_value()) << "a child is waited for once";

  Command missing;
  missing.path = "/nonexistent/program";
  auto m = Start(missing);
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().Message(), "start /nonexistent/program: no such file or directory");
}

}  // namespace
}  // namespace quillmere
