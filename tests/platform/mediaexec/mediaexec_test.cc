/*
 * Tests the helpers that prepare and start media engines: driver variables, the choice of fast
 * processors, starting a child on given processors, and the engine version with the input
 * arguments that follow from it. The capacity and version tests write small folders and shell
 * scripts with known contents and point the functions at them. The processor set test starts real
 * children and is skipped when its thread has fewer than four processors. Version answers are kept
 * per path, so each fake engine gets a folder of its own.
 */
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/mediaexec/mediaexec.h"

namespace quillmere::mediaexec {
namespace {

namespace fs = std::filesystem;

TEST(DriversTest, VADriversEnv) {
  const std::string engine = "/opt/q/bin/ffmpeg";
  struct Case {
    const char* drivers;
    std::vector<std::string> want;
  };
  const std::vector<std::string> two = {"LIBVA_DRIVERS_PATH=/usr/lib/dri", "ONEVPL_SEARCH_PATH=/opt/q/lib"};
  // One entry that is not accepted empties the whole result instead of being left out: an unknown
  // folder, a trailing slash or a trailing colon is enough. The search path /opt/q/lib comes from
  // the engine's own path, /opt/q/bin/ffmpeg, with lib in place of bin.
  const Case cases[] = {
      {"", {}},
      {"/usr/lib/dri", two},
      {"/usr/lib/dri:/opt/x", {}},
      {"/usr/lib/dri/", {}},
      {"/usr/lib/dri:", {}},
      {"/opt/q/lib/dri:/usr/lib/x86_64-linux-gnu/dri",
       {"LIBVA_DRIVERS_PATH=/opt/q/lib/dri:/usr/lib/x86_64-linux-gnu/dri", "ONEVPL_SEARCH_PATH=/opt/q/lib"}},
  };
  for (const auto& c : cases) EXPECT_EQ(VADriversEnv(engine, c.drivers), c.want) << c.drivers;
}

class CpuFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test programs running side by side out of each other's folder.
    dir_ = fs::temp_directory_path() / ("qm-cpus-" + std::to_string(getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  // The capacity is text rather than a number, so a row can hold a trailing newline or something
  // unreadable.
  void Set(int cpu, const std::string& capacity) {
    fs::create_directories(dir_ / ("cpu" + std::to_string(cpu)));
    std::ofstream(dir_ / ("cpu" + std::to_string(cpu)) / "cpu_capacity") << capacity;
  }
  fs::path dir_;
};

TEST_F(CpuFolder, FastCPUs) {
  struct Case {
    const char* what;
    std::vector<std::string> capacities;  // by processor number
    std::vector<int> want;
  };
  // The top capacity must be at least twice the lowest: 1024 against 512 qualifies, 1024 against
  // 600 does not. A zero or unreadable value voids the answer, even where the other values alone
  // would qualify.
  const Case cases[] = {
      {"exactly twice", {"1024", "1024", "1024", "1024", "512", "512", "512", "512"}, {0, 1, 2, 3}},
      {"less than twice", {"1024\n", "600\n"}, {}},
      {"all equal", {"1024", "1024"}, {}},
      {"unreadable value", {"1024", "512", "n/a"}, {}},
      {"zero capacity", {"1024", "0"}, {}},
      {"little cores first", {"400", "400", "1024", "1024"}, {2, 3}},
  };
  for (const auto& c : cases) {
    // Without this, cpu2 to cpu7 of the first row would still be there and count in the second,
    // which has two processors.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "cpufreq");  // not a processor: ignored
    for (size_t i = 0; i < c.capacities.size(); ++i) Set(static_cast<int>(i), c.capacities[i]);
    EXPECT_EQ(FastCPUsIn(dir_.string()), c.want) << c.what;
  }
  fs::remove_all(dir_);
  EXPECT_EQ(FastCPUsIn(dir_.string()), std::vector<int>{}) << "no folder at all";
}

std::vector<int> OwnCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // Zero means the calling thread, not the whole process, which is the set that StartOn must put
  // back.
  sched_getaffinity(0, sizeof set, &set);
  std::vector<int> out;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) out.push_back(i);
  }
  return out;
}

TEST(ProcessorSetsTest, StartOnNarrowsOnlyTheChild) {
  const std::vector<int> own = OwnCPUs();
  if (own.size() < 4) GTEST_SKIP() << "needs at least four processors in this thread's set";
  // Taken from the thread's own list, since its numbers may have gaps. Two out of at least four
  // also makes the child's set differ from the caller's.
  const std::vector<int> wanted = {own[2], own[3]};

  int out = memfd_create("out", MFD_CLOEXEC);
  Command cmd;
  cmd.path = "/bin/sh";
  // The sleep keeps the child alive while its processor set is read from outside.
  cmd.args = {"sh", "-c", "grep Cpus_allowed_list /proc/self/status; sleep 2"};
  cmd.stdout_fd = out;
  auto p = StartOn(cmd, wanted);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  // A child inherits the set of the thread that starts it, so a thread left narrowed would pass
  // these two processors on to its later children.
  EXPECT_EQ(OwnCPUs(), own) << "the starting thread is back on its own set";

  auto seen = CallerCPUs(p->pid());
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, wanted);
  EXPECT_FALSE(CallerCPUs(getpid()).has_value()) << "the same set as the caller's gives nothing";
  // This ends the sleep early; the Wait that follows collects the child, which would otherwise
  // stay behind as a zombie.
  ASSERT_TRUE(p->Signal(SIGKILL).has_value());
  (void)p->Wait();
  close(out);

  // Processors outside the thread's set leave the child on the thread's own set.
  Command plain;
  plain.path = "/bin/true";
  // One number lies beyond what cpu_set_t can hold and one is negative. Both are passed over,
  // which leaves nothing to narrow to, and the start still succeeds.
  auto q = StartOn(plain, {CPU_SETSIZE + 5, -1});
  ASSERT_TRUE(q.has_value());
  EXPECT_TRUE(q->Wait()->Success());
}


TEST(VersionTest, VersionAtLeast) {
  struct Case {
    const char* line;
    int major, minor;
    bool want;
  };
  // The major number is compared first, then the minor, and a leading n is skipped: n6.1-3 counts
  // as 6.1, which meets 6.1 but not 6.2. A line without a readable number passes even for 99.0.
  const Case cases[] = {
      {"ffmpeg version 7.1.1 Copyright (c) 2000-2025", 6, 0, true},
      {"ffmpeg version 7.1.1 Copyright (c) 2000-2025", 7, 1, true},
      {"ffmpeg version 7.1.1 Copyright (c) 2000-2025", 7, 2, false},
      {"ffmpeg version n6.1-3-gabcdef Copyright", 6, 1, true},
      {"ffmpeg version n6.1-3-gabcdef Copyright", 6, 2, false},
      {"ffmpeg version 5.1.9-0+deb12u1 Copyright", 6, 0, false},
      {"ffmpeg version 5.1.9-0+deb12u1 Copyright", 5, 1, true},
      {"ffmpeg version 5.0.3 Copyright", 5, 1, false},
      {"ffmpeg version N-113000-g1234abcd Copyright", 99, 0, true},  // a development build
      {"", 99, 0, true},                                              // nothing known
  };
  for (const Case& c : cases) {
    EXPECT_EQ(VersionAtLeast(c.line, c.major, c.minor), c.want) << c.line << " >= " << c.major << "." << c.minor;
  }
}

// A fake engine that prints the version line kept in a file beside it (engines get an
// empty environment).
class FakeEngine : public ::testing::Test {
 protected:
  std::string Make(const std::string& name, const std::string& line) {
    fs::create_directories(dir_ / name);
    std::ofstream(dir_ / name / "version.txt") << line << "\nconfiguration: --enable-everything\n";
    const fs::path program = dir_ / name / "ffmpeg";
    std::ofstream(program) << "#!/bin/sh\ncat \"$(dirname \"$0\")/version.txt\"\n";
    fs::permissions(program, fs::perms::owner_all);
    return program.string();
  }
  void SetUp() override {
    // mkdtemp writes the final name into this array, so it cannot be a pointer to a literal.
    char tmpl[] = "/tmp/qmtest-version-XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(FakeEngine, EngineAtLeastAsksOncePerPath) {
  const std::string seven = Make("seven", "ffmpeg version 7.1.1 Copyright (c) 2000-2025 the FFmpeg developers");
  EXPECT_TRUE(EngineAtLeast(seven, 7, 1));
  EXPECT_FALSE(EngineAtLeast(seven, 7, 2));
  // The answer is kept: a changed engine at the same path is not asked again.
  std::ofstream(dir_ / "seven" / "version.txt") << "ffmpeg version 4.4 Copyright\n";
  // The file now says 4.4, so asking again would give false.
  EXPECT_TRUE(EngineAtLeast(seven, 7, 1));

  EXPECT_TRUE(EngineAtLeast(Make("dev", "ffmpeg version N-113000-g0123456789 Copyright"), 8, 0));
  // No version line can be had here, which counts as new enough, like the empty line in the table
  // above.
  EXPECT_TRUE(EngineAtLeast((dir_ / "missing" / "ffmpeg").string(), 8, 0)) << "an engine that cannot run";
}

TEST_F(FakeEngine, InputArgsFollowTheEngineVersion) {
  const std::string six = Make("six", "ffmpeg version 6.0 Copyright");
  // From 6.0 on the input goes through the fd protocol with the number as an option, which has to
  // stand before -i to apply to that input. Older engines open /dev/fd/3 as a file. Either way
  // only the protocol in use is allowed.
  const std::vector<std::string> fd = {"-protocol_whitelist", "fd", "-format_whitelist", std::string(kInputFormats),
                                       "-fd", "3", "-i", "fd:"};
  EXPECT_EQ(InputArgs(six), fd);
  const std::vector<std::string> file = {"-protocol_whitelist", "file", "-format_whitelist",
                                         std::string(kInputFormats), "-i", "file:/dev/fd/3"};
  EXPECT_EQ(InputArgs(Make("five", "ffmpeg version 5.1.9-0+deb12u1 Copyright")), file);
  if (access("/usr/bin/ffmpeg", X_OK) == 0 && !EngineAtLeast("/usr/bin/ffmpeg", 6, 0)) {
    EXPECT_EQ(InputArgs("/usr/bin/ffmpeg"), file) << "the installed engine";
  }
  EXPECT_EQ(PipeInputArgs(), (std::vector<std::string>{"-protocol_whitelist", "pipe", "-format_whitelist",
                                                        std::string(kInputFormats), "-i", "pipe:0"}));
  // Commas plus one is the number of formats, so adding or removing one means changing the 71 too.
  EXPECT_EQ(std::count(kInputFormats.begin(), kInputFormats.end(), ',') + 1, 71);
}

}  // namespace
}  // namespace quillmere::mediaexec
