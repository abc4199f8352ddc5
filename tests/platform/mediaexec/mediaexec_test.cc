#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <filesystem>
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
    dir_ = fs::temp_directory_path() / ("qm-cpus-" + std::to_string(getpid()));
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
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
  const Case cases[] = {
      {"exactly twice", {"1024", "1024", "1024", "1024", "512", "512", "512", "512"}, {0, 1, 2, 3}},
      {"less than twice", {"1024\n", "600\n"}, {}},
      {"all equal", {"1024", "1024"}, {}},
      {"unreadable value", {"1024", "512", "n/a"}, {}},
      {"zero capacity", {"1024", "0"}, {}},
      {"little cores first", {"400", "400", "1024", "1024"}, {2, 3}},
  };
  for (const auto& c : cases) {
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
  const std::vector<int> wanted = {own[2], own[3]};

  int out = memfd_create("out", MFD_CLOEXEC);
  Command cmd;
  cmd.path = "/bin/sh";
  cmd.args = {"sh", "-c", "grep Cpus_allowed_list /proc/self/status; sleep 2"};
  cmd.stdout_fd = out;
  auto p = StartOn(cmd, wanted);
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(OwnCPUs(), own) << "the starting thread is back on its own set";

  auto seen = CallerCPUs(p->pid());
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(*seen, wanted);
  EXPECT_FALSE(CallerCPUs(getpid()).has_value()) << "the same set as the caller's gives nothing";
  ASSERT_TRUE(p->Signal(SIGKILL).has_value());
  (void)p->Wait();
  close(out);

  // Processors outside the thread's set leave the child on the thread's own set.
  Command plain;
  plain.path = "/bin/true";
  auto q = StartOn(plain, {CPU_SETSIZE + 5, -1});
  ASSERT_TRUE(q.has_value());
  EXPECT_TRUE(q->Wait()->Success());
}

}  // namespace
}  // namespace quillmere::mediaexec
