// Detection, the tone table and the copied-video alignment.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/strings.h"
#include "platform/mediaexec/confine.h"
#include "testing/tempdir.h"
#include "transcoding/ffmpeg/args.h"
#include "transcoding/ffmpeg/ffmpeg.h"

namespace quillmere::ffmpeg {
namespace {

namespace fs = std::filesystem;
using transcoding::VideoEncode;

bool HaveEngine() { return access("/usr/bin/ffmpeg", X_OK) == 0 && access("/usr/bin/ffprobe", X_OK) == 0; }

// The entry line of grid point (r, g, b).
std::string Entry(const std::string& table, int r, int g, int b) {
  size_t line = 3 + static_cast<size_t>(b) * 2401 + static_cast<size_t>(g) * 49 + static_cast<size_t>(r);
  size_t at = 0;
  for (size_t i = 0; i < line; ++i) at = table.find('\n', at) + 1;
  return table.substr(at, table.find('\n', at) - at);
}

TEST(ToneTableTest, GoldenLines) {
  const std::string t = ToneTable(1000);
  // The header takes 15 + 17 + 17 = 49 bytes and each of the 117,649 entries takes 27, so 49 +
  // 3,176,523 gives the size. The peak changes the values but not the length.
  EXPECT_EQ(t.size(), 3176572u);
  EXPECT_TRUE(t.starts_with("LUT_3D_SIZE 49\nDOMAIN_MIN 0 0 0\nDOMAIN_MAX 1 1 1\n"));
  EXPECT_EQ(Entry(t, 0, 0, 0), "0.000000 0.000000 0.000000");
  EXPECT_EQ(Entry(t, 48, 48, 48), "1.000000 1.000000 1.000000");
  EXPECT_EQ(Entry(t, 48, 0, 0), "1.000000 0.000000 0.000000");
  EXPECT_EQ(Entry(t, 24, 24, 24), "0.600046 0.600046 0.600046");
  // Entries are compared as text, so a change in the last digit fails. Green differs from red and
  // blue by one millionth here although the input is grey, which pins the exact arithmetic and not
  // just the curve.
  EXPECT_EQ(Entry(ToneTable(4000), 24, 24, 24), "0.551714 0.551715 0.551714");
  // Every entry line is 27 bytes; 3 + 117,649 lines.
  std::vector<std::string_view> lines = strings::Split(std::string_view(t).substr(0, t.size() - 1), "\n");
  // 117,649 is 49 cubed. The final line feed was cut off before the split, so that no empty piece
  // after it can add to the count.
  ASSERT_EQ(lines.size(), 3u + 117649u);
  for (size_t i = 3; i < lines.size(); ++i) {
    ASSERT_EQ(lines[i].size(), 26u) << i;  // and the line feed
  }
  // Peaks are held to a range: 50 gives the same table as 100, and 20000 the same as 10000.
  EXPECT_EQ(ToneTable(50), ToneTable(100));
  EXPECT_EQ(ToneTable(10000), ToneTable(20000));
  EXPECT_DOUBLE_EQ(PQToLinear(0), 0);
  // The top of the PQ signal stands for 10,000 nits, so a result of 100 means that a linear value
  // of 1 is 100 nits.
  EXPECT_NEAR(PQToLinear(1), 100, 1e-9);
}

TEST(ToneTableTest, WrittenOncePerFolder) {
  testing::TempDir dir;
  ASSERT_TRUE(WriteToneTable(dir.path(), 1000));
  EXPECT_EQ(fs::file_size(dir.Join("tone.cube")), 3176572u);
  EXPECT_EQ(fs::status(dir.Join("tone.cube")).permissions(), fs::perms(0644));
  // A leftover temporary name would mean that the table was not moved to its final name.
  EXPECT_FALSE(fs::exists(dir.Join("tone.cube.tmp")));
  std::ofstream(dir.Join("tone.cube"), std::ios::trunc);  // an empty one is left as it is
  // Another peak is asked for on purpose. The file staying at zero bytes while the call succeeds
  // shows that its mere existence decides, not its size or the peak it was made for.
  ASSERT_TRUE(WriteToneTable(dir.path(), 4000));
  EXPECT_EQ(fs::file_size(dir.Join("tone.cube")), 0u);
  // A folder that does not exist is reported as a failure; it is not created.
  EXPECT_FALSE(WriteToneTable(dir.Join("missing"), 1000));
}

TEST(ToneFilterTest, Texts) {
  struct Case {
    VideoEncode e;
    std::string want;
  };
  // The peak is written as a whole number and left out when unset. HLG wins over all else and
  // drops peak, dynamic and Dolby Vision; Dolby Vision drops the peak but keeps dynamic when there
  // is no HLG.
  const Case cases[] = {
      {{.tone_peak_nits = 1000}, "tonemap_quillmere=peak=1000"},
      {{.tone_peak_nits = 1000.4}, "tonemap_quillmere=peak=1000"},
      {{.tone_peak_nits = 1000, .tone_dynamic = true}, "tonemap_quillmere=peak=1000:dynamic=1"},
      {{.tone_dynamic = true}, "tonemap_quillmere=dynamic=1"},
      {{}, "tonemap_quillmere"},
      {{.tone_peak_nits = 4000, .tone_hlg = true, .tone_dynamic = true, .tone_dovi = true}, "tonemap_quillmere=trc=hlg"},
      {{.tone_dynamic = true, .tone_dovi = true}, "tonemap_quillmere=trc=dovi:dynamic=1"},
      {{.tone_peak_nits = 1000, .tone_dovi = true}, "tonemap_quillmere=trc=dovi"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToneFilterText(c.e), c.want);
  // The path is read twice by the engine, once as part of the filter graph and once as an option
  // value. The single quotes serve the first reading, and the backslashes inside them survive it
  // to protect colons and backslashes in the second.
  EXPECT_EQ(EscapeFilterPath("/tmp/quillmere-tone1/tone.cube"), "'/tmp/quillmere-tone1/tone.cube'");
  EXPECT_EQ(EscapeFilterPath("/srv/a:b/tone.cube"), "'/srv/a\\:b/tone.cube'");
  // A quote cannot stand inside a quoted part. The text holds a backslash for the second reading,
  // closes the quotes, adds an escaped quote and opens them again, so the second reading sees it's
  // with its quote escaped.
  EXPECT_EQ(EscapeFilterPath("/x/it's"), "'/x/it\\'\\''s'");
  EXPECT_EQ(EscapeFilterPath("c:\\t"), "'c\\:\\\\t'");
}

TEST(AlignTest, Framecrc) {
  const std::string head = "#software: Lavf59.27.100\n#tb 0: 1/1000\n#media_type 0: video\n#codec_id 0: h264\n"
                           "#dimensions 0: 320x240\n#sar 0: 1/1\n#stream#, dts,    pts, duration,     size, hash\n";
  struct Case {
    std::string out;
    std::optional<Duration> want;
  };
  // The time is the first data row multiplied by the time base of the #tb line: 83125 ticks of
  // 1/1000 s are 83.125 s, and the row at 83167 is ignored. A missing, zero or slashless time
  // base, a short row or a tick that is no number gives no value. 30 ticks of 1001/30000 s are
  // expected one nanosecond below 1.001 s, so a change in rounding shows here.
  const Case cases[] = {
      {head + "0,      83125,      83125,       42,     1234, 0x1234abcd\n0, 83167, 83167, 42, 99, 0x1\n",
       milliseconds(83125)},
      {"#tb 0: 0/1000\n0, 83125, 83125, 42, 1, 0x1\n", std::nullopt},
      {"0, 83125, 83125, 42, 1, 0x1\n", std::nullopt},
      {"#tb 0: 1001/30000\n0, 30, 30, 1, 1, 0x1\n", nanoseconds(1000999999)},
      {"#tb 0: 1/1000\n0, 83125\n", std::nullopt},
      {"#tb 0: 1/1000\n0, x, 1, 1, 1, 0x1\n", std::nullopt},
      {"#tb 0: 1000\n0, 1, 1, 1, 1, 0x1\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ParseFramecrc(c.out), c.want) << c.out;
}

TEST(AlignTest, AudioGraph) {
  std::vector<std::string> before = {"-nostdin", "-ss", "83.200"};
  std::vector<std::string> after = {"-map", "0:1", "-af", "aresample=rematrix_maxval=8:out_chlayout=stereo", "-c:a",
                                    "aac", "-f", "hls", "index.m3u8"};
  // The start of the copied video, 83.125 s, sets the alignment, not the 83.200 s that was asked
  // for with -ss. With -copyts the input keeps its own times, and the negative output offset
  // brings them back to zero.
  AlignAudio(before, after, milliseconds(83125));
  EXPECT_EQ(before.back(), "-copyts");
  // The existing -af value is taken out and put at the head of the new chain, since a second -af
  // would replace the first. Everything is inserted before the last argument, which must stay the
  // output name. first_pts counts samples at 48000 per second: 83.125 × 48000 = 3990000, and 1024
  // more.
  EXPECT_EQ(strings::Join(after, " "),
            "-map 0:1 -c:a aac -f hls -output_ts_offset -83.125000 -af "
            "aresample=rematrix_maxval=8:out_chlayout=stereo,aresample=48000,aresample=async=1:min_hard_comp=0.001:"
            "first_pts=3991024 index.m3u8");
  std::vector<std::string> plain_before, plain = {"-c:a", "aac", "part2.m3u8"};
  // Without an -af of its own the list gets the alignment filters alone. Here first_pts is 1.5 ×
  // 48000 + 1024 = 73024.
  AlignAudio(plain_before, plain, milliseconds(1500));
  EXPECT_EQ(strings::Join(plain, " "),
            "-c:a aac -output_ts_offset -1.500000 -af aresample=48000,aresample=async=1:min_hard_comp=0.001:"
            "first_pts=73024 part2.m3u8");
}

TEST(DetectTest, PureParts) {
  struct Height {
    double r0;
    int want;
  };
  // The limits follow the pixel count: 240 for 2160 lines, four ninths of it (106.67) for 1440 and
  // a quarter (60) for 1080. A value on a limit gets the greater height, and 720 is the floor
  // however low the value.
  for (Height h : {Height{240, 2160}, Height{239.9, 1440}, Height{106.67, 1440}, Height{106.6, 1080},
                   Height{60, 1080}, Height{59.9, 720}, Height{1, 720}}) {
    EXPECT_EQ(MaxHeightFor(h.r0), h.want) << h.r0;
  }
  EXPECT_EQ(VaapiLabel("i915", "/dev/dri/renderD128"), "Intel \u00b7 renderD128");
  EXPECT_EQ(VaapiLabel("amdgpu", "/dev/dri/renderD129"), "AMD \u00b7 renderD129");
  // With no driver name the label falls back to VA-API, and a driver without a vendor name of its
  // own appears as it is.
  EXPECT_EQ(VaapiLabel("", "/dev/dri/renderD130"), "VA-API \u00b7 renderD130");
  EXPECT_EQ(VaapiLabel("nouveau", "/dev/dri/renderD131"), "nouveau \u00b7 renderD131");

  // The text puts blanks around the name and a second line after the first; the result must be
  // trimmed and come from the first line alone.
  SMI smi = ParseSMI(" NVIDIA GeForce RTX 3060 , 8192, 512\nsecond card\n");
  EXPECT_TRUE(smi.ok);
  EXPECT_EQ(smi.name, "NVIDIA GeForce RTX 3060");
  // The figures arrive in MiB and are kept in bytes: 8192 - 512 = 7680 MiB is 8053063680, less
  // 419430400 (400 MiB) is 7633633280.
  EXPECT_EQ(smi.total - smi.used - 419430400, 7633633280);
  // A total of zero counts as unreadable, as do a missing field and a word in place of a number.
  for (const char* bad : {"card, 0, 0", "card, 8192", "card, lots, 1", ""}) EXPECT_FALSE(ParseSMI(bad).ok) << bad;

  testing::TempDir sys;
  // Builds the sysfs layout under a temporary root. One file ends in a line feed and the other
  // does not, so both forms must parse.
  auto card = [&](const std::string& node, const std::string& total, const std::string& used) {
    const std::string dev = sys.Join("class/drm/" + node + "/device");
    fs::create_directories(dev);
    std::ofstream(dev + "/mem_info_vram_total") << total << "\n";
    std::ofstream(dev + "/mem_info_vram_used") << used;
  };
  // The limit for memory of its own is 2 GiB, that is 2147483648 bytes: one byte less does not
  // count, the exact value does.
  card("renderD128", "2147483647", "0");
  card("renderD129", "2147483648", "1000");
  EXPECT_FALSE(VramOf("/dev/dri/renderD128", sys.path()).own);
  VRAM own = VramOf("/dev/dri/renderD129", sys.path());
  EXPECT_TRUE(own.own);
  EXPECT_EQ(own.used, 1000);
  EXPECT_EQ(VramOf("/dev/dri/renderD200", sys.path()).total, 0);

  testing::TempDir hls;
  std::ofstream(hls.Join("index.m3u8")) << "#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\"\n#EXTINF:1,\nseg00000.m4s\n"
                                           "#EXT-X-DISCONTINUITY\n#EXT-X-MAP:URI=\"init1.mp4\"\n#EXTINF:1,\nseg00001.m4s\n";
  EXPECT_FALSE(ResizedPlaylist(hls.path())) << "init1.mp4 is missing";
  std::ofstream(hls.Join("init1.mp4")) << "x";
  // init.mp4 was not written either, yet the answer turns true, so it rests on the second map and
  // the file that map names.
  EXPECT_TRUE(ResizedPlaylist(hls.path()));

  // An engine without a path gives empty answers instead of failing. Hardware still returns
  // something that can be dereferenced.
  Engine none;
  EXPECT_TRUE(none.Chains(Context()).empty());
  EXPECT_TRUE(none.Hardware(Context())->name.empty());
  EXPECT_EQ(none.Processor(Context()).max_height, 0);
}

class ConfinedTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HaveEngine()) GTEST_SKIP() << "ffmpeg is not installed";
    // TMPDIR is set before Configure so that scratch folders land in this fixture's own folder,
    // where ExpectNoLeftovers can look for them.
    setenv("TMPDIR", tmp_.path().c_str(), 1);
    ASSERT_TRUE(mediaexec::Configure(QM_BINARY_DIR "/quillmere"));
  }
  void TearDown() override {
    // Runs after a skipped SetUp too. The environment and the published configuration belong to
    // the whole process, and left in place they would reach the tests that follow.
    mediaexec::detail::Publish(nullptr);
    unsetenv("TMPDIR");
  }
  // Nothing but the scratch folder of confinement may stay behind.
  void ExpectNoLeftovers() {
    for (const auto& e : fs::directory_iterator(tmp_.path())) {
      EXPECT_TRUE(e.path().filename().string().starts_with("quillmere-media-")) << e.path();
    }
  }
  testing::TempDir tmp_;
};

TEST_F(ConfinedTest, TheProcessorIsTheOnlyChainHere) {
  Engine engine{"/usr/bin/ffmpeg"};
  std::vector<transcoding::Chain> chains = engine.Chains(Context());
  // Holds on a machine where probing finds no hardware chain. It is an ASSERT because chains[0] is
  // used next.
  ASSERT_EQ(chains.size(), 1u);
  const transcoding::Chain& c = chains[0];
  EXPECT_EQ(c.kind, "processor");
  EXPECT_EQ(c.label, "processor");
  const transcoding::Hardware& hw = c.hardware;
  EXPECT_TRUE(hw.name.empty());
  EXPECT_TRUE(hw.soft_tone_map);
  EXPECT_TRUE(hw.tone_table) << "the table check runs in its own folder, which a confined engine may read";
  EXPECT_FALSE(hw.tone_filter);
  EXPECT_FALSE(hw.tone_filter_dynamic);
  EXPECT_FALSE(hw.resize_in_run);
  // These are the four results MaxHeightFor can give. Which one depends on the speed of the
  // machine, so the speeds below are checked only for being above zero.
  EXPECT_TRUE(hw.max_height == 720 || hw.max_height == 1080 || hw.max_height == 1440 || hw.max_height == 2160)
      << hw.max_height;
  EXPECT_GT(hw.software_encode, 0);
  EXPECT_GT(hw.software_encode_faster[0], 0);
  EXPECT_GT(hw.software_encode_faster[1], 0);
  EXPECT_TRUE(hw.software_decode.contains("h264"));
  EXPECT_GT(hw.software_scale, 0);
  EXPECT_EQ(hw.software_tone, 0) << "no dynamic tone filter in a stock engine";
  ExpectNoLeftovers();
}

TEST_F(ConfinedTest, SelfTestsAndTheTableStage) {
  Engine engine{"/usr/bin/ffmpeg"};
  // No lavfi source has this name, so the engine itself exits with an error, and the message must
  // carry the conversion prefix.
  Status failed = engine.SelfTestIn(Context(), "", {"-f", "lavfi", "-i", "nosuchsource"}, {"-f", "null", "-"});
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("transcoding: the conversion failed: ")) << failed.error().Message();
  EXPECT_TRUE(engine.FilterSays(Context(), "lut3d", "interp"));
  EXPECT_FALSE(engine.FilterSays(Context(), "tonemap_quillmere", "Dolby Vision profile 5"));
  EXPECT_FALSE(engine.ResizeWorks(Context()));
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  EXPECT_FALSE(engine.ToneTableWorks(ctx)) << "a check whose time is up fails";
  // The same engine object passes once the context is live, so the failure under the cancelled
  // context must not be remembered.
  EXPECT_TRUE(engine.ToneTableWorks(Context()));
  // Has to come before the work folder is made, because that name lacks the scratch prefix and
  // would be reported.
  ExpectNoLeftovers();

  // The table stage applied to an HDR10 clip by the real engine, in a conversion's folder.
  const std::string work = tmp_.Join("work");
  fs::create_directories(work);
  Command make;
  make.path = "/usr/bin/ffmpeg";
  // One second of 10-bit video tagged with the PQ curve and BT.2020 colours, which is what the
  // tone stage expects as input.
  make.args = {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=320x180:rate=24:d=1", "-pix_fmt",
               "yuv420p10le", "-c:v", "libx265", "-preset", "ultrafast", "-x265-params", "log-level=error",
               "-color_trc", "smpte2084", "-color_primaries", "bt2020", "-colorspace", "bt2020nc", work + "/hdr.mkv"};
  ASSERT_TRUE(Start(make)->Wait()->Success());
  ASSERT_TRUE(WriteToneTable(work, 1000));
  VideoEncode e{.width = 320, .height = 180, .bitrate = 1000000, .tone_map = true, .soft_tone_map = true,
                .tone_peak_nits = 1000};
  std::vector<std::string> out = EncodeArgs(e);
  out.insert(out.end(), {"-f", "null", "-"});
  // hdr.mkv is named without a folder, so it is found only when the engine runs inside work,
  // beside the tone.cube written there. The null output decodes, filters and encodes but writes no
  // file.
  Status applied = engine.SelfTestIn(Context(), work, {"-i", "hdr.mkv"}, out);
  EXPECT_TRUE(applied) << applied.error().Message();
}

TEST_F(ConfinedTest, FirstCopiedFrameOfASeek) {
  const std::string lib = tmp_.Join("lib");
  fs::create_directories(lib);
  // Key frames every 2 s: a seek to 5 s starts the copy at 4 s.
  Command make;
  make.path = "/usr/bin/ffmpeg";
  // 48 frames at 24 per second make the 2 s. Equal -g and -keyint_min with scene cuts switched off
  // keep key frames from appearing anywhere else.
  make.args = {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=24:d=8", "-c:v", "libx264",
               "-preset", "ultrafast", "-g", "48", "-keyint_min", "48", "-sc_threshold", "0", lib + "/clip.mkv"};
  ASSERT_TRUE(Start(make)->Wait()->Success());
  // No encode is set, so the video is copied, and a copy can begin only at a key frame.
  transcoding::Spec spec;
  spec.root = lib;
  spec.rel_path = "clip.mkv";
  spec.video_index = 0;
  spec.seek = seconds(5);
  Engine engine{"/usr/bin/ffmpeg"};
  EXPECT_EQ(engine.FirstFrame(Context(), spec), seconds(4));
  // The run reports that frame as its start.
  fs::create_directories(tmp_.Join("run"));
  Result<std::shared_ptr<transcoding::Run>> run = engine.Start(Context(), spec, tmp_.Join("run"));
  ASSERT_TRUE(run) << run.error().Message();
  // The offset is the 4 s of the key frame and not the 5 s asked for, so that a player can place
  // the copied video correctly.
  EXPECT_EQ((*run)->Offset(), seconds(4));
  EXPECT_FALSE((*run)->Err()) << (*run)->Err().Message();
}

}  // namespace
}  // namespace quillmere::ffmpeg
