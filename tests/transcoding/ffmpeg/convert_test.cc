// Whole-file conversion: its argument lists, its progress, and the real engine, confined
// through the launcher as serve confines it, on tiny generated clips.
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "base/strings.h"
#include "platform/mediaexec/confine.h"
#include "testing/tempdir.h"
#include "transcoding/ffmpeg/ffmpeg.h"

namespace quillmere::ffmpeg {
namespace {

namespace fs = std::filesystem;
using transcoding::ConvertSpec;

std::string Joined(const std::vector<std::string>& v) { return strings::Join(v, " "); }

TEST(ConvertArgsTest, Table) {
  // The mapping already ends in yuv420p, so a tone-mapped row expects no further format after the
  // scale.
  const std::string tone =
      "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=hable:desat=0,format=gbrp16le,"
      "zscale=t=bt709:m=bt709:r=tv,format=yuv420p";
  // +faststart has ffmpeg move the index to the front once the media data is written.
  const std::string tail = "-sn -dn -map_metadata -1 -movflags +faststart -f mp4 out.mp4";
  struct Case {
    const char* name;
    ConvertSpec spec;
    std::string want;
  };
  // The video bitrate has a floor of 500000, so 300000 is raised; -maxrate is then 1.5 times it,
  // 750000, and -bufsize twice it, 1000000. Audio gets 128000 for stereo and 384000 for six or
  // eight channels, and -ar appears for 96000 but not for 48000. A height of 0 adds no scale, and
  // -2 lets ffmpeg choose an even width that keeps the shape.
  const Case cases[] = {
      {"low bitrate raised, stereo by default",
       {.video_index = 0, .height = 480, .video_bitrate = 300000, .audio_index = 1, .audio_channels = 0,
        .audio_sample_rate = 48000},
       "-map 0:0 -map 0:1 -vf scale=-2:480,format=yuv420p -c:v libx264 -preset veryfast -profile:v high "
       "-b:v 500000 -maxrate 750000 -bufsize 1000000 -c:a aac -ac 2 -b:a 128000 " + tail},
      {"eight channels at 96 kHz",
       {.video_index = 0, .copy_video = true, .audio_index = 2, .audio_channels = 8, .audio_sample_rate = 96000},
       "-map 0:0 -map 0:2 -c:v copy -c:a aac -ac 8 -b:a 384000 -ar 48000 " + tail},
      {"tone mapping with a height, no second format",
       {.video_index = 1, .height = 720, .video_bitrate = 3000000, .tone_map = true, .audio_index = 0,
        .copy_audio = true},
       "-map 0:1 -map 0:0 -vf " + tone + ",scale=-2:720 -c:v libx264 -preset veryfast -profile:v high -b:v 3000000 "
       "-maxrate 4500000 -bufsize 6000000 -c:a copy " + tail},
      {"deinterlaced, source height kept",
       {.video_index = 0, .video_bitrate = 6000000, .deinterlace = true},
       "-map 0:0 -vf bwdif=mode=send_frame,format=yuv420p -c:v libx264 -preset veryfast -profile:v high "
       "-b:v 6000000 -maxrate 9000000 -bufsize 12000000 " + tail},
      {"no video", {.video_index = -1, .audio_index = 0, .audio_channels = 6, .audio_sample_rate = 48000},
       "-map 0:0 -c:a aac -ac 6 -b:a 384000 " + tail},
      {"nothing mapped", {}, tail},
  };
  for (const Case& c : cases) EXPECT_EQ(Joined(ConvertArgs("out.mp4", c.spec)), c.want) << c.name;
}

TEST(ConvertProgressTest, Fractions) {
  const Duration d = seconds(10);
  struct Case {
    std::string_view line;
    Duration duration;
    std::optional<double> want;
  };
  // 2.5 s of 10 is 0.25, and 12 s of 10 is held at 0.99, so a report alone never says the work is
  // finished. A negative, empty or N/A time gives no value, and neither does a duration of 0,
  // which could not be divided by.
  const Case cases[] = {
      {"out_time_us=2500000", d, 0.25},   {"out_time_us=12000000", d, 0.99}, {"out_time_us=N/A", d, std::nullopt},
      {"out_time_us=-1", d, std::nullopt}, {"out_time_us=", d, std::nullopt}, {"out_time_ms=2500000", d, std::nullopt},
      {"frame=10", d, std::nullopt},       {"out_time_us=2500000", Duration{0}, std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ConvertFraction(c.line, c.duration), c.want) << c.line;

  // Reports split across pieces; a duration of 0 never calls the function.
  for (Duration dur : {d, Duration{0}}) {
    std::vector<double> got;
    ConvertProgress reports(dur, [&](double f) { got.push_back(f); });
    // The cuts fall inside a key and inside a number. The third piece must wait for its newline:
    // read at once it would give 0.5, whereas with the fourth it is 50000000, 50 s of 10, and is
    // held at 0.99.
    for (std::string_view piece : {"frame=1\nout_time", "_us=1000000\nprogress=continue\n", "out_time_us=5000000",
                                   "0\nprogress=end\n"}) {
      reports.Write(piece);
    }
    if (dur > Duration{0}) {
      EXPECT_EQ(got, (std::vector<double>{0.1, 0.99}));
    } else {
      EXPECT_TRUE(got.empty());
    }
  }
}

bool HaveEngine() { return access("/usr/bin/ffmpeg", X_OK) == 0 && access("/usr/bin/ffprobe", X_OK) == 0; }

class ConvertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveEngine()) GTEST_SKIP() << "ffmpeg is not installed";
    for (const char* d : {"lib", "work", "bin"}) fs::create_directories(tmp_.Join(d));
    ASSERT_TRUE(mediaexec::Configure(QM_BINARY_DIR "/quillmere"));
  }
  // The confinement is shared by the process, so it is cleared for the next test; gtest calls this
  // after a skipped SetUp too.
  void TearDown() override { mediaexec::detail::Publish(nullptr); }
  void Make(const std::string& args) {
    ASSERT_EQ(std::system(("/usr/bin/ffmpeg -v error -y " + args).c_str()), 0) << args;
  }
  // The parser is told not to throw, so bad output gives a discarded value and a failed run gives
  // null. contains("streams") is false for both, which is why a caller tests that first.
  nlohmann::json Probe(const std::string& file) {
    Command c;
    c.path = "/usr/bin/ffprobe";
    c.args = {"ffprobe", "-v", "error", "-show_streams", "-show_format", "-of", "json", file};
    Result<std::string> out = quillmere::Output(Context(), std::move(c));
    return out ? nlohmann::json::parse(*out, nullptr, false) : nlohmann::json();
  }
  // Whether the MP4's index box comes before its media data.
  static bool FastStart(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), {});
    size_t moov = data.find("moov"), mdat = data.find("mdat");
    return moov != std::string::npos && mdat != std::string::npos && moov < mdat;
  }
  // A script answering the version question as an engine 7.1 does, then running body.
  void FakeEngine(const std::string& body) {
    // The version question has -version as its second argument; other calls run body. The
    // temporary stream closes at the end of the statement, so the script is complete before it is
    // made executable.
    std::ofstream(tmp_.Join("bin/ffmpeg")) << "#!/bin/sh\n"
                                              "if [ \"$2\" = -version ]; then echo 'ffmpeg version 7.1 fake'; exit 0; fi\n"
                                           << body;
    fs::permissions(tmp_.Join("bin/ffmpeg"), fs::perms(0755));
  }
  testing::TempDir tmp_;
};

// One real conversion per quality of an offline copy: an HEVC film in Matroska with 5.1
// sound at 96 kHz becomes H.264 and AAC, faststart, at the asked height.
TEST_F(ConvertTest, EachQualityGivesAFastStartMP4) {
  Make("-f lavfi -i testsrc2=size=1280x720:rate=10 -f lavfi -i sine=d=2:sample_rate=96000 -t 2 -ac 6 "
       "-c:v libx265 -preset ultrafast -x265-params log-level=none -c:a flac " + tmp_.Join("lib/film.mkv"));
  // The requests as an offline copy makes them of a 720-line source: never scaled up.
  struct Case {
    const char* quality;
    int height;
    int64_t bitrate;
    int want_height;
  };
  // A height of 0 keeps the source's 720 lines, and the 720 asked by medium equals them, so low is
  // the one row that changes the size.
  const Case cases[] = {{"original", 0, 0, 720}, {"high", 0, 6000000, 720},
                        {"medium", 720, 3000000, 720}, {"low", 480, 1200000, 480}};
  for (const Case& c : cases) {
    // The duration is the clip's two seconds, the divisor for the reported fractions.
    ConvertSpec s{.root = tmp_.Join("lib"), .rel_path = "film.mkv", .video_index = 0, .height = c.height,
                  .video_bitrate = c.bitrate, .audio_index = 1, .audio_channels = 2, .audio_sample_rate = 96000,
                  .duration = seconds(2)};
    std::mutex mu;
    std::vector<double> fractions;
    const std::string out = std::string(c.quality) + ".mp4";
    Status st = Engine{"/usr/bin/ffmpeg"}.Convert(Context(), s, tmp_.Join("work"), out, [&](double f) {
      std::lock_guard l(mu);
      fractions.push_back(f);
    });
    ASSERT_TRUE(st) << c.quality << ": " << st.error().Message();
    const std::string file = tmp_.Join("work/" + out);
    ASSERT_TRUE(FastStart(file)) << c.quality;
    nlohmann::json probe = Probe(file);
    ASSERT_TRUE(probe.contains("streams")) << c.quality;
    ASSERT_EQ(probe["streams"].size(), 2u) << probe.dump();
    EXPECT_EQ(probe["streams"][0]["codec_name"], "h264") << c.quality;
    EXPECT_EQ(probe["streams"][0]["height"], c.want_height) << c.quality;
    EXPECT_EQ(probe["streams"][1]["codec_name"], "aac") << c.quality;
    EXPECT_EQ(probe["streams"][1]["channels"], 2) << c.quality;
    // 96000 is above the 48000 limit, so the sound is brought down to it, as in the argument
    // table.
    EXPECT_EQ(probe["streams"][1]["sample_rate"], "48000") << c.quality;
    EXPECT_EQ(std::stoll(probe["format"]["size"].get<std::string>()), static_cast<int64_t>(fs::file_size(file)));
    for (double f : fractions) EXPECT_LE(f, 0.99);
  }
}

TEST_F(ConvertTest, FailuresAreKindsAndTheEngineRunsAtNiceTen) {
  ConvertSpec s{.root = tmp_.Join("lib"), .rel_path = "missing.mkv", .video_index = 0};
  Engine engine{"/usr/bin/ffmpeg"};
  // A missing file and, below, 4096 letters that are no media are both reported as unreadable
  // input, while an Engine with no program path gives kErrConversionFailed. The progress function
  // may be nullptr.
  Status missing = engine.Convert(Context(), s, tmp_.Join("work"), "out.mp4", nullptr);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), transcoding::kErrUnreadable)) << missing.error().Message();

  std::ofstream(tmp_.Join("lib/junk.mkv")) << std::string(4096, 'x');
  s.rel_path = "junk.mkv";
  Status junk = engine.Convert(Context(), s, tmp_.Join("work"), "out.mp4", nullptr);
  ASSERT_FALSE(junk);
  EXPECT_TRUE(Is(junk.error(), transcoding::kErrUnreadable)) << junk.error().Message();
  EXPECT_NE(As<Failure>(junk.error()), nullptr);

  Status none = Engine{}.Convert(Context(), s, tmp_.Join("work"), "out.mp4", nullptr);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), transcoding::kErrConversionFailed)) << none.error().Message();

  // A fake engine (unconfined) that writes its own niceness where the output would be. The
  // priority is lowered just after the start, so the fake waits (a generous bound) until it
  // sees a change.
  mediaexec::detail::Publish(nullptr);
  const std::string fake = tmp_.Join("bin/ffmpeg");
  // The output is the last argument, so the loop over the arguments leaves it in last. Field 19 of
  // /proc/PID/stat is the niceness, and 200 tries of 0.05 s allow about ten seconds for it to
  // leave 0.
  FakeEngine(
      "for a; do last=$a; done\n"
      "for i in $(seq 200); do n=$(awk '{print $19}' /proc/$$/stat); [ \"$n\" != 0 ] && break; sleep 0.05; done\n"
      "echo \"$n\" > \"$last\"\n");
  std::ofstream(tmp_.Join("lib/any.mkv")) << "x";
  s.rel_path = "any.mkv";
  ASSERT_TRUE(Engine{fake}.Convert(Context(), s, tmp_.Join("work"), "nice.txt", nullptr));
  std::ifstream in(tmp_.Join("work/nice.txt"));
  // Starts at a value other than 10, so a file that could not be opened fails the check.
  int nice = -1;
  in >> nice;
  EXPECT_EQ(nice, 10);
}

TEST_F(ConvertTest, TheEndOfTheContextStopsTheEngine) {
  mediaexec::detail::Publish(nullptr);
  const std::string fake = tmp_.Join("bin/ffmpeg");
  // 1000000 microseconds of 4 s is the 0.25 expected below. exec replaces the shell with sleep, so
  // stopping that one process ends the wait and leaves no child holding the pipe.
  FakeEngine("echo out_time_us=1000000\nexec sleep 60\n");
  std::ofstream(tmp_.Join("lib/any.mkv")) << "x";
  ConvertSpec s{.root = tmp_.Join("lib"), .rel_path = "any.mkv", .video_index = 0, .duration = seconds(4)};
  auto [ctx, cancel] = WithCancel(Context());
  std::mutex mu;
  std::vector<double> got;
  // Cancels only after the first report, which proves that the engine is running; a cancel before
  // the start would test something else. The lambda owns its own copy of cancel.
  std::thread stop([&, cancel = cancel] {
    for (;;) {
      {
        std::lock_guard l(mu);
        if (!got.empty()) break;
      }
      std::this_thread::sleep_for(milliseconds(10));
    }
    cancel();
  });
  Status st = Engine{fake}.Convert(ctx, s, tmp_.Join("work"), "out.mp4", [&](double f) {
    // The polling thread reads got at the same time, hence the lock; after the join none is
    // needed.
    std::lock_guard l(mu);
    got.push_back(f);
  });
  stop.join();
  ASSERT_FALSE(st);
  // A stopped run must be told apart from a failed one, so the error is kCanceled.
  EXPECT_TRUE(Is(st.error(), kCanceled)) << st.error().Message();
  EXPECT_EQ(got, std::vector<double>{0.25});
}

}  // namespace
}  // namespace quillmere::ffmpeg
