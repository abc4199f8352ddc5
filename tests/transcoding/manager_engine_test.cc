// The conversion manager over the real engine: tiny generated clips, read at the engine's
// own pace so that runs last while the test looks at them.
#include <dirent.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/process.h"
#include "testing/eventually.h"
#include "testing/tempdir.h"
#include "transcoding/ffmpeg/ffmpeg.h"
#include "transcoding/manager.h"

namespace quillmere::transcoding {
namespace {

namespace fs = std::filesystem;

bool HaveEngine() { return access("/usr/bin/ffmpeg", X_OK) == 0; }

// The real engine's runs, with detection answered at once (the processor, untimed).
class QuickEngine final : public Engine {
 public:
  explicit QuickEngine(std::string path) : engine_(std::move(path)) {}
  Result<transcoding::Hardware> Hardware(const Context&) const override { return transcoding::Hardware{}; }
  Status SelfTest(const Context&) const override { return Ok(); }
  Result<std::shared_ptr<Run>> Start(const Context& ctx, const Spec& spec, const std::string& folder) const override {
    return engine_.Start(ctx, spec, folder);
  }

 private:
  ffmpeg::Engine engine_;
};

// Processes whose command line or working folder lies under dir.
int EnginesUnder(const std::string& dir) {
  int n = 0;
  DIR* d = opendir("/proc");
  while (dirent* de = readdir(d)) {
    if (de->d_name[0] < '0' || de->d_name[0] > '9') continue;
    const std::string base = std::string("/proc/") + de->d_name;
    std::error_code ec;
    std::string cwd = fs::read_symlink(base + "/cwd", ec).string();
    std::ifstream in(base + "/cmdline");
    std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cwd.starts_with(dir) || cmdline.find(dir) != std::string::npos) ++n;
  }
  closedir(d);
  return n;
}

class ManagerEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveEngine()) GTEST_SKIP() << "ffmpeg is not installed";
    fs::create_directories(tmp_.Join("lib"));
    fs::create_directories(tmp_.Join("bin"));
    engine_path_ = tmp_.Join("bin/ffmpeg");
    std::ofstream(engine_path_) << "#!/bin/sh\nexec /usr/bin/ffmpeg -re \"$@\"\n";
    fs::permissions(engine_path_, fs::perms(0755));
    Command c;
    c.path = "/usr/bin/ffmpeg";
    c.args = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=100:d=20", "-f",
              "lavfi", "-i", "sine=d=20", "-c:v", "libx264", "-preset", "ultrafast", "-g", "100", "-c:a", "aac",
              tmp_.Join("lib/clip.mkv")};
    Result<ExitStatus> st = quillmere::Start(c)->Wait();
    ASSERT_TRUE(st && st->Success());
    Result<std::shared_ptr<Manager>> m =
        NewManager(std::make_shared<QuickEngine>(engine_path_), {.dir = tmp_.Join("conv")});
    ASSERT_TRUE(m) << m.error().Message();
    m_ = *m;
  }
  Spec Clip(Duration seek = Duration{0}) const {
    Spec s;
    s.root = tmp_.Join("lib");
    s.rel_path = "clip.mkv";
    s.seek = seek;
    s.video_index = 0;
    s.video_codec = "h264";
    s.encode = VideoEncode{.width = 160, .height = 120, .source_width = 160, .source_height = 120, .bitrate = 300000};
    s.audio_index = 1;
    s.audio_channels = 1;
    s.audio_sample_rate = 44100;
    return s;
  }

  testing::TempDir tmp_;
  std::string engine_path_;
  std::shared_ptr<Manager> m_;
};

TEST_F(ManagerEngineTest, StartsServesSeeksAndStops) {
  const id::ID s = id::New();
  Status st = m_->Start(Context(), s, Clip());
  ASSERT_TRUE(st) << st.error().Message();
  const std::string g1 = tmp_.Join("conv/" + s.String() + "/1");
  EXPECT_TRUE(fs::exists(g1 + "/index.m3u8"));
  EXPECT_TRUE(fs::exists(g1 + "/seg00000.m4s"));
  EXPECT_EQ(m_->File(s, "seg00000.m4s").value(), g1 + "/seg00000.m4s");
  EXPECT_FALSE(m_->Info(s)->ended);

  st = m_->Start(Context(), s, Clip(seconds(10)));
  ASSERT_TRUE(st) << st.error().Message();
  const std::string g2 = tmp_.Join("conv/" + s.String() + "/2");
  EXPECT_TRUE(fs::exists(g2 + "/seg00000.m4s"));
  EXPECT_TRUE(testing::Eventually([&] { return !fs::exists(g1); })) << "once the first run has exited";
  EXPECT_EQ(m_->File(s, "index.m3u8").value(), g2 + "/index.m3u8");
  EXPECT_EQ(m_->Info(s)->offset, seconds(10));

  m_->Stop(s);
  EXPECT_FALSE(fs::exists(tmp_.Join("conv/" + s.String())));
  EXPECT_EQ(EnginesUnder(tmp_.path()), 0);
}

TEST_F(ManagerEngineTest, ShutdownLeavesNoEngineBehind) {
  for (int i = 0; i < 2; ++i) {
    Status st = m_->Start(Context(), id::New(), Clip());
    ASSERT_TRUE(st) << st.error().Message();
  }
  EXPECT_GE(EnginesUnder(tmp_.path()), 2);
  m_->Shutdown();
  EXPECT_EQ(EnginesUnder(tmp_.path()), 0);
  EXPECT_TRUE(fs::is_empty(tmp_.Join("conv")));
}

}  // namespace
}  // namespace quillmere::transcoding
