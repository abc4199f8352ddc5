// The supervisor through the real launcher (quillmere module-exec) and the probe program,
// with short back-offs; a shell stands for a launcher that refuses in the tests of its
// standard error.
#include <poll.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/strings.h"
#include "testing/eventually.h"
#include "modules/sandbox/supervisor.h"

namespace quillmere::sandbox {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The macro is a string literal, joined to the next one at compile time.
const std::string kServer = QM_BINARY_DIR "/quillmere";

// A line read from a descriptor within a few seconds ("" when none came).
std::string ReadLine(int fd) {
  std::string line;
  auto end = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    // Waiting in slices of 100 ms lets the loop check its deadline even when nothing arrives.
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    // Reading one byte at a time leaves whatever follows the newline in the descriptor. At the end
    // of the stream or on an error, the part read so far is returned.
    if (read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return line;
}

// The state of a process in /proc: its letter ('Z' for a zombie), or 0 when it is gone.
char ProcState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return 0;
  // The name in parentheses may itself contain spaces and parentheses, so the last ')' is the
  // reliable mark. In "12 (a) b) S 1" the state letter stands two characters after it.
  size_t close = stat.rfind(')');
  return close == std::string::npos || close + 2 >= stat.size() ? 0 : stat[close + 2];
}

// Gives each test a folder tree of its own, with the probe copied to bin and an empty data folder
// beside it. A test fills a Supervisor through Prepare, adjusts it, and passes it to RunUntil,
// which returns the final Standing.
class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep tests that run in parallel out of each other's
    // folders.
    root_ = fs::temp_directory_path() / ("qm-supervisor-" + std::to_string(getpid()) + "-" +
                                         ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(root_);
    fs::create_directories(root_ / "bin");
    fs::create_directories(root_ / "data");
    fs::copy_file(QM_PROBE, Probe());
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string Bin() const { return (root_ / "bin").string(); }
  std::string Data() const { return (root_ / "data").string(); }
  std::string Probe() const { return (root_ / "bin" / "probe").string(); }

  // A supervisor of the probe under the real launcher, with short waits.
  void Prepare(Supervisor& s, std::vector<std::string> requests) {
    s.launcher = kServer;
    s.prefix = {"module-exec"};
    s.program = Probe();
    s.args = std::move(requests);
    s.policy = {.exec_dir = Bin(), .data_dir = Data(), .memory_mib = 256};
    s.min_backoff = 20ms;
    s.max_backoff = 2s;
  }
  // Runs the supervisor on its own thread until it gives up, or until done says so and
  // the context is ended.
  Standing RunUntil(Supervisor& s, const std::function<bool(const Standing&)>& done = nullptr) {
    // Without done nothing cancels the context before the join, so the supervisor must give up by
    // itself or the test hangs. With done, the status is polled every 10 ms for up to 60 s, and
    // the context is cancelled even when the condition was not reached, so that the join can
    // return.
    auto [ctx, cancel] = WithCancel(Context());
    std::thread t([&, c = ctx] { s.Run(c); });
    if (done) {
      auto end = std::chrono::steady_clock::now() + 60s;
      bool reached = false;
      while (!(reached = done(s.Status())) && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(reached) << s.Status().state << " " << s.Status().reason;
      cancel();
    }
    t.join();
    cancel();
    return s.Status();
  }
  // The start times the probe's "runs" request wrote, in milliseconds.
  std::vector<long long> Runs() {
    // The probe opens "runs" relative to its working folder, so finding it here relies on the
    // program being started in the data folder.
    std::ifstream in(Data() + "/runs");
    std::vector<long long> out;
    for (long long t; in >> t;) out.push_back(t);
    return out;
  }

  fs::path root_;
};

TEST_F(SupervisorTest, TheCommandLineCarriesThePolicy) {
  Supervisor s;
  s.launcher = "/usr/bin/quillmere";
  s.prefix = {"module-exec"};
  s.program = "/data/modules/x.a/bin/a";
  s.policy = {.exec_dir = "/data/modules/x.a/bin", .data_dir = "/data/modules/x.a/data", .memory_mib = 1024};
  // Fields left at their defaults produce no flag: neither -net nor -fsize appears.
  EXPECT_EQ(s.CommandLine(),
            (std::vector<std::string>{"/usr/bin/quillmere", "module-exec", "-exec-dir", "/data/modules/x.a/bin", "-data",
                                      "/data/modules/x.a/data", "-mem", "1024", "--", "/data/modules/x.a/bin/a"}));
  Policy every = {.exec_dir = "/e", .data_dir = "", .data_fd = 4, .read_only = {"/r1", "/r2"}, .network = true,
                  .devices = {"/dev/dri"}, .engine = true, .own_proc = true, .signal_filter = true,
                  .landlock_abi = 3, .memory_mib = 5, .file_mib = 6};
  // The order is part of the expectation. The empty data path is still passed as an argument of
  // its own, read_only repeats its flag for each folder, and devices, engine and data_fd add
  // nothing to this list.
  EXPECT_EQ(LauncherFlags(every),
            (std::vector<std::string>{"-exec-dir", "/e", "-data", "", "-ro", "/r1", "-ro", "/r2", "-net",
                                      "-signal-filter", "-own-proc", "-landlock-abi", "3", "-mem", "5", "-fsize", "6"}));
}

TEST_F(SupervisorTest, TheProgramFindsItsChannelOnDescriptorThree) {
  Supervisor s;
  Prepare(s, {"fds", "hold"});
  std::mutex mu;
  std::vector<int> ends;
  // The callback may run on the supervisor's thread while the test thread polls, hence the lock.
  // The descriptor it receives is the test's to close.
  s.on_start = [&](int fd) {
    std::lock_guard lock(mu);
    ends.push_back(fd);
  };
  std::string greeting;
  Standing st = RunUntil(s, [&](const Standing& now) {
    std::lock_guard lock(mu);
    if (ends.empty() || now.state != kRunning) return false;
    greeting = ReadLine(ends[0]);
    return true;
  });
  // Equal pids show that the program runs in the very process the supervisor started. The pid can
  // still be read from the status after the stop.
  EXPECT_EQ(greeting, "ready " + std::to_string(s.Status().pid));
  EXPECT_EQ(st.state, kStopped);
  EXPECT_EQ(st.reason, "");
  EXPECT_EQ(st.starts, 1);
  // Closing the channel would end "hold" by itself, so the ends stay open until the supervisor has
  // stopped the program.
  for (int fd : ends) close(fd);
}

TEST_F(SupervisorTest, QuickFailuresRestartAtDoublingWaitsUntilTheLimit) {
  Supervisor s;
  Prepare(s, {"runs:qqqqq"});
  s.min_backoff = 50ms;
  Standing st = RunUntil(s);
  EXPECT_EQ(st.state, kError);
  EXPECT_EQ(st.reason, "stopped after 5 failures in a row");
  // The fifth failure is the last one allowed and is followed by no wait, so five starts have four
  // gaps between them.
  EXPECT_EQ(st.starts, 5);
  std::vector<long long> runs = Runs();
  ASSERT_EQ(runs.size(), 5u);
  // Each wait at least doubles the one before: 50, 100, 200, 400 ms.
  for (size_t i = 1; i < runs.size(); ++i) EXPECT_GE(runs[i] - runs[i - 1], 50LL << (i - 1)) << i;
}

TEST_F(SupervisorTest, AStableRunEndsTheSeriesOfFailures) {
  Supervisor s;
  Prepare(s, {"runs:qqsqqq"});
  // The first two runs are failures 1 and 2. The third lasts 600 ms, beyond the 400 ms that count
  // as stable, so its own end is failure 1 of a new series. Runs 4 and 5 bring that to 3, which
  // makes five starts and leaves the sixth letter unused.
  s.max_crashes = 3;
  s.stable_after = 400ms;
  Standing st = RunUntil(s);
  // Without the stable third run the third failure would have been the last.
  EXPECT_EQ(st.state, kError);
  EXPECT_EQ(st.reason, "stopped after 3 failures in a row");
  EXPECT_EQ(st.starts, 5);
}

TEST_F(SupervisorTest, GivesUpOrRestartsAsTheStartGoes) {
  struct Case {
    std::string name;
    std::function<void(Supervisor&)> edit;
    std::string state;
    std::string reason;  // a prefix when it ends with "…"
    int64_t starts;
  } cases[] = {
      {"a data folder inside the program folder",
       [&](Supervisor& s) { s.policy.data_dir = Bin() + "/data"; }, std::string(kUnavailable),
       "exec and data folders must not overlap: a module could write what it then runs", 0},
      {"a missing launcher", [](Supervisor& s) { s.launcher = "/nonexistent/quillmere"; }, std::string(kUnavailable),
       "cannot start: start /nonexistent/quillmere: …", 0},
      {"a refusal before the start",
       [](Supervisor& s) { s.before_start = [] { return Status(Fail(Error::New("les fichiers ont changé"))); }; },
       std::string(kUnavailable), "les fichiers ont changé", 0},
      {"a sandbox that cannot be entered",
       [](Supervisor& s) {
         // The final "sh" becomes $0 of the script, and the flags the supervisor appends become
         // positional parameters that the script ignores. Of the three lines on standard error,
         // only the one starting with "sandbox: " gives the reason, without that prefix.
         s.launcher = "/bin/sh";
         s.prefix = {"-c", "echo first >&2; echo 'sandbox: x' >&2; echo after >&2; exit 78", "sh"};
       },
       std::string(kUnavailable), "x", 1},
      {"exit 78 without a reason",
       [](Supervisor& s) {
         s.launcher = "/bin/sh";
         s.prefix = {"-c", "exit 78", "sh"};
       },
       std::string(kUnavailable), "", 1},
      {"a reason followed by less than 4096 bytes",
       [&](Supervisor& s) {
         s.launcher = "/bin/sh";
         // The reason line takes 11 bytes, so with 4000 more it still fits in the last 4096 bytes
         // of output. The next case writes 4096 bytes after it, and the reason is lost while the
         // state stays the same.
         s.prefix = {"-c", "echo 'sandbox: x' >&2; " + Probe() + " stderr:4000; exit 78", "sh"};
       },
       std::string(kUnavailable), "x", 1},
      {"a reason pushed out by 4096 further bytes",
       [&](Supervisor& s) {
         s.launcher = "/bin/sh";
         s.prefix = {"-c", "echo 'sandbox: x' >&2; " + Probe() + " stderr:4096; exit 78", "sh"};
       },
       std::string(kUnavailable), "", 1},
      {"exit 0 counts as a failure", [](Supervisor& s) { s.args = {"exit:0"}; }, std::string(kError),
       "stopped after 5 failures in a row", 5},
  };
  for (const Case& c : cases) {
    Supervisor s;
    Prepare(s, {"exit:1"});
    // Runs after Prepare, so that each case overrides only what it is about.
    c.edit(s);
    Standing st = RunUntil(s);
    EXPECT_EQ(st.state, c.state) << c.name;
    if (c.reason.ends_with("…")) {
      // The ellipsis is one character but three bytes in UTF-8, hence the 3. The text after it
      // comes from the system and is not compared.
      EXPECT_TRUE(st.reason.starts_with(c.reason.substr(0, c.reason.size() - 3))) << c.name << ": " << st.reason;
    } else {
      EXPECT_EQ(st.reason, c.reason) << c.name;
    }
    EXPECT_EQ(st.starts, c.starts) << c.name;
  }
}

TEST_F(SupervisorTest, AKillBySignalReadsExitMinusOne) {
  Supervisor s;
  Prepare(s, {"killed"});
  // The wait must far outlast the 10 ms polling, or the restarting state could pass unseen.
  s.min_backoff = 60s;
  std::string reason;
  Standing st = RunUntil(s, [&](const Standing& now) {
    // Taken while the supervisor runs, because stopping clears the reason.
    reason = now.reason;
    return now.state == kRestarting;
  });
  EXPECT_EQ(reason, "failure 1: exit -1");
  EXPECT_EQ(st.state, kStopped) << "the end of the context ends the wait at once";
  EXPECT_EQ(st.reason, "");
  EXPECT_EQ(st.starts, 1);
}

TEST_F(SupervisorTest, StoppingEndsTheWholeGroupEvenWhenItIgnoresSIGTERM) {
  Supervisor s;
  Prepare(s, {"stay"});
  std::mutex mu;
  int end = -1;
  s.on_start = [&](int fd) {
    std::lock_guard lock(mu);
    end = fd;
  };
  pid_t leader = 0, child = 0;
  Standing st = RunUntil(s, [&](const Standing&) {
    std::lock_guard lock(mu);
    if (end < 0) return false;
    // The probe reports its own pid and its child's only after SIGTERM is ignored, so the stop
    // that follows meets both processes in that state.
    std::istringstream(ReadLine(end)) >> leader >> child;
    return true;
  });
  EXPECT_EQ(st.state, kStopped);
  ASSERT_GT(leader, 0);
  ASSERT_GT(child, 0);
  // A process that died without being waited for would still be listed as 'Z', so 0 shows that it
  // was reaped.
  EXPECT_EQ(ProcState(leader), 0) << "the program was waited for";
  // The group's SIGKILL is delivered as the child is next scheduled: on a loaded machine it
  // may still read as running for a moment.
  char c = 0;
  EXPECT_TRUE(testing::Eventually([&] {
    c = ProcState(child);
    // A zombie is accepted here because the child belongs to the program and not to the
    // supervisor, so some other process has to reap it.
    return c == 0 || c == 'Z';
  })) << "the program's own child is left running: " << c;
  close(end);
}

}  // namespace
}  // namespace quillmere::sandbox
