// The conversion manager over the real engine: tiny generated clips, read at the engine's
// own pace so that runs last while the test looks at them.
#include <dirent.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/process.h"
#include "manager_peer.h"
#include "testing/eventually.h"
#include "testing/quick_engine.h"
#include "testing/tempdir.h"
#include "transcoding/ffmpeg/ffmpeg.h"
#include "transcoding/fmp4.h"
#include "transcoding/manager.h"

namespace quillmere::transcoding {
namespace {

namespace fs = std::filesystem;

bool HaveEngine() { return access("/usr/bin/ffmpeg", X_OK) == 0; }

using quillmere::testing::QuickEngine;

// One fake card chain "A" whose runs are the real engine's with the processor's encoder in
// place of the card's: the same outputs, first segment number and seek.
class CardOnProcessor final : public Engine, public ChainDetector {
 public:
  explicit CardOnProcessor(std::string path) : engine_(std::move(path)) {}
  Result<transcoding::Hardware> Hardware(const Context&) const override { return transcoding::Hardware{}; }
  Status SelfTest(const Context&) const override { return Ok(); }
  std::vector<Chain> Chains(const Context&) const override {
    Chain a;
    a.hardware.name = "A";
    a.hardware.max_encodes = 2;
    a.kind = "nvidia";
    return {a};
  }
  Result<std::shared_ptr<Run>> Start(const Context& ctx, const Spec& spec, const std::string& folder) const override {
    Spec s = spec;
    s.chain.clear();
    s.encode->hardware.clear();
    s.encode->hw_decode = false;
    return engine_.Start(ctx, s, folder);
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
        NewManager(std::make_shared<QuickEngine>(engine_path_),
                   // Two encodes at once whatever the machine's size: the share of a small
                   // machine's processor is one, and the shutdown test starts two.
                   {.dir = tmp_.Join("conv"), .max_encodes = 2});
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

// Keep-up over the real engine: the test ticks the watch with its own clock, five seconds
// a tick while the engine, reading at its own pace, makes about half a second of media, so
// that the conversion is behind and steps down to a much smaller size.
// An 8 s clip at 320x240 with sound, "short.mkv".
void ShortClip(const std::string& folder) {
  Command c;
  c.path = "/usr/bin/ffmpeg";
  c.args = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc2=size=320x240:rate=25:d=8", "-f", "lavfi",
            "-i", "sine=d=8", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-c:a", "aac",
            folder + "/short.mkv"};
  ASSERT_TRUE(Output(Context(), c));
}

// The joined playlist of a finished conversion is read to the end of the 8 s clip and
// decodes; the playlist's text is answered.
std::string DecodesToTheEnd(const std::string& playlist) {
  std::ifstream in(playlist);
  const std::string joined((std::istreambuf_iterator<char>(in)), {});
  Command probe;
  probe.path = "/usr/bin/ffprobe";
  probe.args = {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=pts_time",
                "-of", "csv=p=0", playlist};
  Result<std::string> packets = Output(Context(), probe, 4 << 20);
  EXPECT_TRUE(packets) << packets.error().Message();
  double last = 0;
  std::istringstream lines(packets.value_or(""));
  for (std::string l; std::getline(lines, l);) last = std::max(last, std::strtod(l.c_str(), nullptr));
  EXPECT_GT(last, 7.5) << "the 8 s clip to its end\n" << joined;
  Command decode;
  decode.path = "/usr/bin/ffmpeg";
  decode.args = {"ffmpeg", "-v", "error", "-i", playlist, "-f", "null", "-"};
  EXPECT_TRUE(Output(Context(), decode)) << joined;
  return joined;
}

TEST_F(ManagerEngineTest, ASteppedDownConversionPlaysAsOneStream) {
  ShortClip(tmp_.Join("lib"));
  std::atomic<int64_t> clock{nanoseconds(seconds(5000)).count()};
  auto now = [&] { return Time{nanoseconds(clock.load())}; };
  Result<std::shared_ptr<Manager>> made = NewManager(
      std::make_shared<QuickEngine>(engine_path_), {.dir = tmp_.Join("conv2"), .watch_every = hours(1), .now = now});
  ASSERT_TRUE(made);
  Manager& m = **made;
  const id::ID s = id::New();
  Spec spec = Clip();
  spec.rel_path = "short.mkv";
  spec.encode->width = spec.encode->source_width = 320;
  spec.encode->height = spec.encode->source_height = 240;
  spec.encode->bitrate = 600000;
  spec.keep_up = KeepUp{.rungs = {{320, 240, 600000}, {64, 48, 100000}}};
  Status st = m.Start(Context(), s, spec);
  ASSERT_TRUE(st) << st.error().Message();
  auto current = [&] { return ManagerPeer::Read(m, s, [](Entry& e) { return e.run; }); };
  const std::shared_ptr<transcoding::Run> first = current();
  bool replaced = false;
  for (int i = 0; i < 6 && !replaced; ++i) {
    const Duration before = first->Position();
    ASSERT_TRUE(testing::Eventually([&] { return first->Position() > before; }));
    clock += nanoseconds(seconds(5)).count();
    replaced = ManagerPeer::Tick(m, s, now());
  }
  ASSERT_TRUE(replaced);
  ASSERT_EQ(ManagerPeer::Read(m, s, [](Entry& e) { return std::make_pair(e.part, e.rung); }), std::make_pair(1, 1));
  const std::shared_ptr<transcoding::Run> part = current();
  part->Done().Wait();
  ASSERT_FALSE(part->Err()) << part->Err().Message();

  const std::string dir = tmp_.Join("conv2/" + s.String() + "/1");
  ASSERT_EQ(m.File(s, "index.m3u8").value_or(""), dir + "/index.m3u8");
  const std::string joined = DecodesToTheEnd(dir + "/index.m3u8");
  EXPECT_NE(joined.find("#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"init1.mp4\""), std::string::npos) << joined;
  EXPECT_TRUE(joined.ends_with("#EXT-X-ENDLIST\n")) << joined;
  Command decode;
  decode.path = "/usr/bin/ffmpeg";

  // Each part decodes on its own without an error line.
  const std::vector<PlaylistPart> kept = ManagerPeer::Read(m, s, [](Entry& e) { return e.kept; });
  ASSERT_EQ(kept.size(), 1u);
  PlaylistPart alone = kept[0];
  alone.ended = true;
  std::ofstream(dir + "/first.m3u8") << JoinPlaylist({alone});
  for (const char* pl : {"first.m3u8", "part1.m3u8"}) {
    decode.args = {"ffmpeg", "-v", "error", "-i", dir + "/" + pl, "-f", "null", "-"};
    Result<Collected> out = Collect(Context(), decode, 1 << 20, true);
    ASSERT_TRUE(out && out->status.Success()) << pl;
    EXPECT_EQ(out->out, "") << pl;
  }

  // Where the kept sound ends: the last audio packet of its last segment, as ffprobe reads it.
  std::ifstream init(dir + "/init.mp4", std::ios::binary), seg(dir + "/" + kept[0].segs.back().uri, std::ios::binary);
  std::ofstream(dir + "/last.mp4", std::ios::binary) << init.rdbuf() << seg.rdbuf();
  Command probe;
  probe.path = "/usr/bin/ffprobe";
  probe.args = {"ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "packet=pts_time,duration_time",
                "-of", "csv=p=0", dir + "/last.mp4"};
  Result<std::string> sound = Output(Context(), probe, 4 << 20);
  ASSERT_TRUE(sound) << sound.error().Message();
  double end = 0;
  std::istringstream audio(*sound);
  for (std::string l; std::getline(audio, l);) {
    const size_t comma = l.find(',');
    if (comma == std::string::npos) continue;
    end = std::max(end, std::strtod(l.c_str(), nullptr) + std::strtod(l.c_str() + comma + 1, nullptr));
  }
  std::optional<Duration> kept_end = KeptSoundEnd(dir, kept);
  ASSERT_TRUE(kept_end);
  EXPECT_NEAR(static_cast<double>(kept_end->count()) / 1e9, end, 2e-6);
  m.Shutdown();
}

// Release ahead over the real engine on a fake card chain: parked after its first
// segments, the conversion goes on as a new part and the joined playlist plays to the end.
TEST_F(ManagerEngineTest, AParkedConversionGoesOnAsOneStream) {
  ShortClip(tmp_.Join("lib"));
  std::atomic<int64_t> clock{nanoseconds(seconds(5000)).count()};
  Result<std::shared_ptr<Manager>> made =
      NewManager(std::make_shared<CardOnProcessor>(engine_path_),
                 {.dir = tmp_.Join("conv3"), .watch_every = hours(1), .now = [&] { return Time{nanoseconds(clock.load())}; }});
  ASSERT_TRUE(made);
  Manager& m = **made;
  const id::ID s = id::New();
  Spec spec = Clip();
  spec.rel_path = "short.mkv";
  spec.chain = "A";
  spec.load = 0.4;
  spec.encode->hw_decode = true;
  Status st = m.Start(Context(), s, spec);
  ASSERT_TRUE(st) << st.error().Message();
  ASSERT_TRUE(ManagerPeer::Read(m, s, [](Entry& e) { return e.releasable; }));
  const std::shared_ptr<transcoding::Run> first = ManagerPeer::Read(m, s, [](Entry& e) { return e.run; });
  ASSERT_TRUE(testing::Eventually([&] { return first->Position() >= seconds(3); }));
  m.Report(s, Duration{0}, false);
  ASSERT_TRUE(ManagerPeer::ParkNow(m, s));
  bool warned = false;
  ASSERT_TRUE(ManagerPeer::Return(m, s, warned)) << "the player is near: it goes on";
  const std::shared_ptr<transcoding::Run> part = ManagerPeer::Read(m, s, [](Entry& e) { return e.run; });
  ASSERT_NE(part, first);
  part->Done().Wait();
  ASSERT_FALSE(part->Err()) << part->Err().Message();
  const std::string dir = tmp_.Join("conv3/" + s.String() + "/1");
  ASSERT_EQ(m.File(s, "index.m3u8").value_or(""), dir + "/index.m3u8");
  const std::string joined = DecodesToTheEnd(dir + "/index.m3u8");
  EXPECT_NE(joined.find("#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"init1.mp4\""), std::string::npos) << joined;
  EXPECT_TRUE(joined.ends_with("#EXT-X-ENDLIST\n")) << joined;
  m.Shutdown();
}

}  // namespace
}  // namespace quillmere::transcoding
