#include "platform/logging/crash.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "platform/fatal/fatal.h"
#include "platform/logging/recent.h"
#include "testing/tempdir.h"

namespace quillmere::logging {
namespace {

using nlohmann::json;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// The address is read at run time, so that the compiler cannot see the fault coming.
volatile uintptr_t g_bad_address = 0;

[[gnu::noinline]] void CrashBySegfault() { *reinterpret_cast<volatile int*>(g_bad_address) = 1; }

[[gnu::noinline]] void CrashByAbort() { std::abort(); }

[[gnu::noinline]] void ThrowOnFire() { throw std::runtime_error("the disk is\non fire"); }

// Nothing catches an exception that leaves a thread's function: the process terminates
// with the throwing frames still on the stack.
void CrashByThrow() { std::thread(ThrowOnFire).join(); }

// Runs crash in a child process whose crash reports go to path; returns the wait status.
template <class F>
int CrashChild(const std::string& path, F crash) {
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDERR_FILENO);  // keep the test output readable
    fatal::Install();
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || !fatal::SetCrashOutput(fd)) _exit(100);
    close(fd);
    crash();
    _exit(101);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return status;
}

struct Logged {
  std::ostringstream out;
  std::shared_ptr<Recent> recent = NewRecent();
  Logger log = NewWith(StreamSink(out), "json", nullptr, recent);
  std::vector<json> Lines() const {
    std::vector<json> lines;
    std::istringstream in(out.str());
    for (std::string l; std::getline(in, l);) lines.push_back(json::parse(l));
    return lines;
  }
};

TEST(CrashTest, FatalSignalsAndUncaughtExceptionsLeaveAReportThatTheNextStartLogs) {
  testing::TempDir dir;
  struct Case {
    const char* name;
    void (*crash)();
    int signal;
    std::string reason;
    std::string function;
  };
  const Case cases[] = {
      {"segfault", CrashBySegfault, SIGSEGV, "fatal signal SIGSEGV: segmentation violation", "CrashBySegfault"},
      {"abort", CrashByAbort, SIGABRT, "fatal signal SIGABRT: aborted", "CrashByAbort"},
      {"throw", CrashByThrow, SIGABRT, "uncaught exception std::runtime_error: the disk is on fire", "ThrowOnFire"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    std::string path = dir.path() + "/data/crash.log";
    mkdir((dir.path() + "/data").c_str(), 0700);
    int status = CrashChild(path, tc.crash);
    ASSERT_TRUE(WIFSIGNALED(status)) << status;
    EXPECT_EQ(WTERMSIG(status), tc.signal);
    std::string report = ReadFile(path);
    ASSERT_EQ(report.substr(0, report.find('\n')), tc.reason) << report;
    EXPECT_NE(report.find("\nthread "), std::string::npos) << report;

    Logged l;
    auto watched = WatchCrashes(path, l.log);
    ASSERT_TRUE(watched) << watched.error().Message();
    auto lines = l.Lines();
    ASSERT_EQ(lines.size(), 1u) << l.out.str();
    EXPECT_EQ(lines[0]["level"], "ERROR");
    EXPECT_EQ(lines[0]["msg"], "server crashed (previous run)");
    EXPECT_EQ(lines[0]["reason"], tc.reason);
    EXPECT_EQ(lines[0]["stack"], report);
    std::string function = lines[0]["source"]["function"];
    EXPECT_NE(function.find(tc.function), std::string::npos) << report;
    EXPECT_EQ(lines[0]["source"]["file"], "logging/crash_test.cc") << report;
    EXPECT_GT(lines[0]["source"]["line"].get<int>(), 0);
    // Emptied and armed; a second start logs nothing.
    EXPECT_EQ(ReadFile(path), "");
    (*watched)->Close();
    Logged again;
    ASSERT_TRUE(WatchCrashes(path, again.log));
    EXPECT_EQ(again.out.str(), "");
    ASSERT_EQ(l.recent->Snapshot(kError).groups.size(), 1u);
  }
}

TEST(CrashTest, AfterCloseACrashLeavesTheFileAsItWas) {
  testing::TempDir dir;
  std::string path = dir.path() + "/crash.log";
  pid_t pid = fork();
  if (pid == 0) {
    int devnull = open("/dev/null", O_WRONLY);
    dup2(devnull, STDERR_FILENO);
    fatal::Install();
    auto watched = WatchCrashes(path, Logger());
    if (!watched) _exit(100);
    (*watched)->Close();
    CrashBySegfault();
    _exit(101);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFSIGNALED(status)) << status;
  EXPECT_EQ(ReadFile(path), "");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(CrashTest, WatchCrashesCreatesFoldersAndReportsWhatFails) {
  testing::TempDir dir;
  std::string path = dir.path() + "/a/b/crash.log";
  Logged l;
  auto watched = WatchCrashes(path, l.log);
  ASSERT_TRUE(watched);
  struct stat st {};
  ASSERT_EQ(stat((dir.path() + "/a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(l.out.str(), "");  // no old file: nothing logged
  (*watched)->Close();
  WriteFile(dir.path() + "/plain", "x");
  EXPECT_FALSE(WatchCrashes(dir.path() + "/plain/crash.log", l.log));
  // Only blank lines: nothing logged, file emptied.
  WriteFile(path, "\n  \n\t\n");
  auto blank = WatchCrashes(path, l.log);
  ASSERT_TRUE(blank);
  EXPECT_EQ(l.out.str(), "");
  EXPECT_EQ(ReadFile(path), "");
}

TEST(CrashTest, ParseCrash) {
  using crash_detail::ParseCrash;
  std::string report =
      "fatal signal SIGSEGV: segmentation violation\n"
      "signal 11 code=1 addr=0x0 pc=0x1234\n"
      "\n"
      "thread 7 [sleeping]:\n"
      "quillmere::other::Wait()\n"
      "\t/src/other/wait.cc:3 pc=0x1\n"
      "\n"
      "thread 8 [running]:\n"
      "quillmere::fatal::(anonymous namespace)::OnSignal(int, siginfo_t*, void*)\n"
      "\t/src/platform/fatal/fatal.cc:150 pc=0x2\n"
      "__restore_rt()\n"
      "\t?:0 pc=0x3\n"
      "quillmere::jobs::Runner::Run(quillmere::Context const&)\n"
      "\t/home/u/src/internal/jobs/runner:120 +0x1a\n"
      "main()\n"
      "\t/src/main.cc:5 pc=0x5\n"
      "\n";
  crash_detail::Parsed p = ParseCrash(report);
  EXPECT_EQ(p.reason, "fatal signal SIGSEGV: segmentation violation");
  EXPECT_EQ(p.frame.function, "quillmere::jobs::Runner::Run");
  EXPECT_EQ(p.frame.file, "jobs/runner");
  EXPECT_EQ(p.frame.line, 120);

  // The function loses a package path up to its last "/".
  p = ParseCrash("boom\n\nthread 1 [running]:\nexample.org/app/internal/jobs.(*Runner).run(0x1)\n\t/a/b/c.go:9\n");
  EXPECT_EQ(p.frame.function, "jobs.(*Runner).run");
  EXPECT_EQ(p.frame.file, "b/c.go");
  EXPECT_EQ(p.frame.line, 9);

  // Reason cut to 300 bytes; no failing block: no frame.
  p = ParseCrash("\n\n  " + std::string(400, 'r') + "  \nthread 1 [sleeping]:\nf()\n\tx.cc:1\n");
  EXPECT_EQ(p.reason, std::string(300, 'r'));
  EXPECT_EQ(p.frame.function, "");
  EXPECT_EQ(p.frame.line, 0);

  // A function line at the very end has no location: no frame.
  p = ParseCrash("boom\nthread 1 [running]:\nf()");
  EXPECT_EQ(p.frame.function, "");
}

TEST(CrashTest, ParseFrameFile) {
  struct Case {
    std::string line;
    std::string file;
    int number;
  };
  const Case cases[] = {
      {"\t/home/u/src/internal/jobs/runner:120 +0x1a", "jobs/runner", 120},
      {"\t/home/u/src/x.cc", "", 0},
      {"\trunner.cc:7", "runner.cc", 7},
      {"\t/a/b.cc:notanumber", "a/b.cc", 0},
      {"  /x/y/z.cc:3 pc=0x1", "y/z.cc", 3},
  };
  for (const Case& tc : cases) {
    auto [file, number] = crash_detail::ParseFrameFile(tc.line);
    EXPECT_EQ(file, tc.file) << tc.line;
    EXPECT_EQ(number, tc.number) << tc.line;
  }
}

TEST(CrashTest, OnlyTheFirst64KiBAreReadAndLogged) {
  testing::TempDir dir;
  std::string path = dir.path() + "/crash.log";
  std::string big = "reason line\n" + std::string(70000, 'x');
  WriteFile(path, big);
  Logged l;
  ASSERT_TRUE(WatchCrashes(path, l.log));
  auto lines = l.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["stack"].get<std::string>().size(), crash_detail::kMaxReport);
  EXPECT_EQ(lines[0]["reason"], "reason line");
  // No frame: the handler's own source.
  EXPECT_EQ(lines[0]["source"]["file"], "logging/crash.cc");
}

}  // namespace
}  // namespace quillmere::logging
