// The container launcher over a temporary app volume, with shell children standing in for
// the server: the hold handshake, the choice of program and the exit statuses.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "testing/eventually.h"
#include "testing/signer.h"
#include "testing/tempdir.h"
#include "updates/launcher.h"
#include "updates/updates.h"

namespace quillmere::updates {
namespace {

namespace fs = std::filesystem;
using testing::Eventually;
using testing::ReadWholeFile;

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir_.Join("app"));
    l_.app_dir = dir_.Join("app");
    l_.data_dir = dir_.Join("data");
    l_.program = "/bin/sh";
    l_.version = "1.2.0";
    l_.poll = std::chrono::milliseconds(50);
    l_.grace = std::chrono::milliseconds(300);
    l_.logf = [this](const std::string& line) {
      std::lock_guard lock(mu_);
      log_.push_back(line);
    };
  }
  // The child: a shell script run by the image's program.
  void Script(const std::string& body) { l_.args = {"-c", body}; }
  std::string Held() { return dir_.Join("data/updates/held"); }
  std::string Hold() { return dir_.Join("app/hold"); }
  int Count(const std::string& line) {
    std::lock_guard lock(mu_);
    return static_cast<int>(std::count(log_.begin(), log_.end(), line));
  }
  // Runs the launcher in a task of its own until cancelled or ended.
  std::future<int> Go() {
    return std::async(std::launch::async, [this] { return l_.Run(ctx_); });
  }

  testing::TempDir dir_;
  Launcher l_;
  std::mutex mu_;
  std::vector<std::string> log_;
  std::pair<Context, CancelFunc> cc_ = WithCancel(Context());
  Context ctx_ = cc_.first;
};

TEST_F(LauncherTest, TheChildsEndGivesTheStatus) {
  struct {
    std::string script;
    int want;
  } cases[] = {{"exit 0", 0}, {"exit 3", 3}, {"kill -KILL $$", 1}};
  for (const auto& c : cases) {
    Script(c.script);
    EXPECT_EQ(l_.Run(Context()), c.want) << c.script;
  }
  EXPECT_EQ(Count("launch: version 1.2.0, from the image"), 3);
  l_.program = dir_.Join("missing");
  EXPECT_EQ(l_.Run(Context()), 1);
}

TEST_F(LauncherTest, StoppingEndsTheChild) {
  // A child that leaves on SIGTERM with its own status, and one that ignores it.
  Script("trap 'exit 7' TERM; touch " + dir_.Join("up") + "; while :; do sleep 0.05; done");
  std::future<int> f = Go();
  ASSERT_TRUE(Eventually([&] { return fs::exists(dir_.Join("up")); }));
  cc_.second();
  EXPECT_EQ(f.get(), 7);

  cc_ = WithCancel(Context());
  ctx_ = cc_.first;
  fs::remove(dir_.Join("up"));
  Script("trap '' TERM; touch " + dir_.Join("up") + "; while :; do sleep 0.05; done");
  f = Go();
  ASSERT_TRUE(Eventually([&] { return fs::exists(dir_.Join("up")); }));
  cc_.second();
  EXPECT_EQ(f.get(), 1);  // killed
}

TEST_F(LauncherTest, AHoldStopsTheServerAndItsEndRestartsIt) {
  // Each start records whether the acknowledgement was still there; SIGTERM is noted before
  // the child leaves, a moment later. The trap is set before the start is recorded, so a stop
  // that follows the record at once always meets it; the grace is long enough for the trap
  // to run on a loaded machine (nothing here is killed).
  l_.grace = std::chrono::seconds(10);
  std::string starts = dir_.Join("starts"), ended = dir_.Join("ended");
  Script("trap 'sleep 0.2; echo x >> " + ended + "; exit 0' TERM; if [ -e " + Held() + " ]; then echo held >> " +
         starts + "; else echo clear >> " + starts + "; fi; while :; do sleep 0.05; done");
  std::future<int> f = Go();
  ASSERT_TRUE(Eventually([&] { return ReadWholeFile(starts) == "clear\n"; }));

  std::ofstream(Hold()).close();
  ASSERT_TRUE(Eventually([&] { return fs::exists(Held()); }));
  // The acknowledgement comes only once the server has ended.
  EXPECT_EQ(ReadWholeFile(ended), "x\n");
  struct stat st {};
  ASSERT_EQ(::stat(Held().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(Count("launch: held for an update"), 1);

  fs::remove(Hold());
  ASSERT_TRUE(Eventually([&] { return ReadWholeFile(starts) == "clear\nclear\n"; }));
  EXPECT_FALSE(fs::exists(Held()));
  cc_.second();
  EXPECT_EQ(f.get(), 0);
}

TEST_F(LauncherTest, AHoldAtStartStartsNothing) {
  std::ofstream(Hold()).close();
  Script("touch " + dir_.Join("started"));
  std::future<int> f = Go();
  ASSERT_TRUE(Eventually([&] { return fs::exists(Held()); }));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(dir_.Join("started")));
  EXPECT_EQ(Count("launch: held for an update"), 1);
  cc_.second();
  EXPECT_EQ(f.get(), 0);
  EXPECT_FALSE(fs::exists(dir_.Join("started")));
}

TEST_F(LauncherTest, ANewerReleaseOfTheAppVolumeRuns) {
  std::string release = dir_.Join("app/release");
  fs::create_directories(release + "/web");
  std::string out = dir_.Join("env");
  std::ofstream(release + "/quillmere") << "#!/bin/sh\necho \"volume $1 web=$QUILLMERE_WEB_DIR clients=$QUILLMERE_CLIENTS_DIR\" > "
                                        << out << "\n";
  fs::permissions(release + "/quillmere", fs::perms::owner_all);
  l_.args = {"-c", "exit 5"};
  auto record = [&](const std::string& v) { ASSERT_TRUE(WriteRelease(release, v)); };

  record("1.3.0");
  EXPECT_EQ(l_.Run(Context()), 0);
  EXPECT_EQ(ReadWholeFile(out), "volume -c web=" + release + "/web clients=\n");
  EXPECT_EQ(Count("launch: version 1.3.0, from the app volume"), 1);

  fs::create_directories(release + "/clients");
  EXPECT_EQ(l_.Run(Context()), 0);
  EXPECT_EQ(ReadWholeFile(out), "volume -c web=" + release + "/web clients=" + release + "/clients\n");

  // An equal or older release leaves the image's program (here the shell).
  for (std::string v : {"1.2.0", "1.1.9"}) {
    fs::remove(out);
    record(v);
    EXPECT_EQ(l_.Run(Context()), 5) << v;
    EXPECT_FALSE(fs::exists(out)) << v;
  }
}

}  // namespace
}  // namespace quillmere::updates
