// The short engine jobs (thumbnail, cover, subtitle cues, audio fingerprint) and preview
// sheet runs: the real engine confined through the launcher on generated files, scripts
// where an engine must misbehave on purpose, and the pure pieces (SubRip parsing, the raw
// fingerprint, the preview filter).
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/strings.h"
#include "platform/mediaexec/confine.h"
#include "testing/eventually.h"
#include "testing/fake_engine.h"
#include "testing/tempdir.h"
#include "transcoding/ffmpeg/ffmpeg.h"

namespace quillmere::ffmpeg {
namespace {

namespace fs = std::filesystem;

// Tests on real media skip themselves where this is false; those that use a script engine run
// everywhere.
bool HaveEngine() { return access("/usr/bin/ffmpeg", X_OK) == 0; }

// Reads in binary mode so that no byte is changed. A file that cannot be opened gives an empty
// string, which then fails the comparison at the caller.
std::string Slurp(const std::string& f) {
  std::ifstream in(f, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Width and height of a baseline or progressive JPEG, from its frame header.
std::pair<int, int> JpegSize(const std::string& b) {
  // Starts behind the two-byte start marker and goes from segment to segment. The bound keeps the
  // furthest byte read below, b[i + 8], inside the data, so a cut-off picture ends in {0, 0}.
  for (size_t i = 2; i + 9 < b.size();) {
    if (static_cast<unsigned char>(b[i]) != 0xFF) return {0, 0};
    const unsigned char m = static_cast<unsigned char>(b[i + 1]);
    const size_t len = static_cast<unsigned char>(b[i + 2]) << 8 | static_cast<unsigned char>(b[i + 3]);
    // 0xC0 opens a baseline frame and 0xC2 a progressive one; other segments are skipped.
    if (m == 0xC0 || m == 0xC2) {
      auto u16 = [&](size_t k) { return static_cast<unsigned char>(b[k]) << 8 | static_cast<unsigned char>(b[k + 1]); };
      // The header stores the height at i + 5 and the width at i + 7, so the two are read in
      // reverse to return the width first. The bytes 0x00 0xC8 give 0 << 8 | 200 = 200.
      return {u16(i + 7), u16(i + 5)};
    }
    // The stored length counts its own two bytes but not the two of the marker. A segment of
    // length 16 at offset 2 therefore leads to 2 + 2 + 16 = 20.
    i += 2 + len;
  }
  return {0, 0};
}

TEST(SubRip, ReadsTheVariantsEnginesWrite) {
  struct Case {
    std::string name, text;
    std::vector<transcoding::Cue> want;
  };
  // Digits after the separator are a decimal fraction and not a count of milliseconds:
  // "00:01:02,5" is 62500 and "00:00:00,05" is 50. A cue without text is kept with an empty one,
  // while a block without a timing line is dropped.
  std::vector<Case> cases = {
      {"comma and two lines", "1\n00:00:01,000 --> 00:00:02,500\nHello\nthere\n\n2\n00:00:03,000 --> 00:00:04,000\nBye\n",
       {{1000, 2500, "Hello\nthere"}, {3000, 4000, "Bye"}}},
      {"dot separator", "1\n00:00:01.250 --> 00:00:02.000\nDot\n", {{1250, 2000, "Dot"}}},
      {"no text", "1\n00:00:05,000 --> 00:00:06,000\n\n2\n00:00:07,000 --> 00:00:08,000\nAfter\n",
       {{5000, 6000, ""}, {7000, 8000, "After"}}},
      {"CR LF", "1\r\n00:00:01,000 --> 00:00:02,500\r\nHello\r\nthere\r\n\r\n2\r\n00:00:03,000 --> 00:00:04,000\r\nBye\r\n",
       {{1000, 2500, "Hello\nthere"}, {3000, 4000, "Bye"}}},
      {"short fractions", "1\n00:01:02,5 --> 01:00:00.123\nx\n\n2\n00:00:00,05 --> 00:00:01,0\ny\n",
       {{62500, 3600123, "x"}, {50, 1000, "y"}}},
      {"block without timing skipped", "garbage\nmore\n\n1\n00:00:01,000-->00:00:02,000\nok\n", {{1000, 2000, "ok"}}},
      {"timing not on the first line", "\n\n7\nnote\n00:00:09,000 --> 00:00:10,000 X1:0\nlate\n", {{9000, 10000, "late"}}},
      {"empty", "", {}},
  };
  for (const Case& c : cases) {
    std::vector<transcoding::Cue> got = ParseSRT(c.text);
    // The sizes must match before the loop, which uses the same index for both lists.
    ASSERT_EQ(got.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].start_ms, c.want[i].start_ms) << c.name << " " << i;
      EXPECT_EQ(got[i].end_ms, c.want[i].end_ms) << c.name << " " << i;
      EXPECT_EQ(got[i].text, c.want[i].text) << c.name << " " << i;
    }
  }
}

TEST(Fingerprint, ReadsLittleEndianValuesAndDropsAPartialOne) {
  // The length is given because the bytes contain zeros, at which a string built from the pointer
  // alone would end. Ten bytes are two values of four bytes, lowest byte first, and two left over
  // that are dropped.
  const std::string raw("\x01\x00\x00\x00\xff\xff\xff\xff\x07\x08", 10);
  EXPECT_EQ(FingerprintValues(raw), (std::vector<uint32_t>{1, 0xffffffffu}));
  EXPECT_TRUE(FingerprintValues("abc").empty());
}

TEST(PreviewRun, FilterAndSheetsAsked) {
  transcoding::PreviewLayout l{.interval_ms = 10000, .tile_width = 320, .tile_height = 180, .columns = 10, .rows = 10,
                               .frames = 570};
  // One picture every 10000 ms, written as the fraction 1000/10000 so that the interval needs no
  // rounding.
  EXPECT_EQ(PreviewFilter(l, false), "fps=1000/10000,scale=320:180,tile=10x10");
  EXPECT_EQ(PreviewFilter(l, true),
            "fps=1000/10000,zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=hable:desat=0,"
            "format=gbrp16le,zscale=t=bt709:m=bt709:r=tv,format=yuv420p,scale=320:180,tile=10x10");
  // A sheet holds 10 x 10 = 100 frames, and one sheet more than needed is asked for: 570 frames
  // fill 6 sheets and give 7, and 101 fill 2 and give 3. An unknown count, zero or below, asks for
  // the limit of 500, which also caps the 601 that 60000 frames would give.
  for (auto [frames, want] : std::vector<std::pair<int, int>>{{570, 7}, {0, 500}, {-3, 500}, {100, 2}, {101, 3},
                                                              {60000, 500}}) {
    l.frames = frames;
    EXPECT_EQ(PreviewSheetsAsked(l), want) << frames;
  }
}

// Keeps the media in "lib", the script engine and its log in "bin" and the preview sheets in
// "out". Tests run the real engine confined until they call Script, which switches confinement
// off.
class OneShotTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"lib", "bin", "out"}) fs::create_directories(tmp_.Join(d));
    setenv("TMPDIR", tmp_.path().c_str(), 1);
    // The launcher is the program from the build folder. If this fails, the test body is not run
    // at all, so no engine is started without the confinement under test.
    ASSERT_TRUE(mediaexec::Configure(QM_BINARY_DIR "/quillmere"));
  }
  void TearDown() override {
    mediaexec::detail::Publish(nullptr);
    unsetenv("TMPDIR");
  }
  // A file made by the real engine in the library folder.
  void Make(const std::string& name, const std::vector<std::string>& args) {
    // Runs ffmpeg directly and not through Engine, so making the test files does not depend on the
    // code being tested.
    Command c;
    c.path = "/usr/bin/ffmpeg";
    c.args = {"ffmpeg", "-v", "error", "-y"};
    // The output name goes last, because ffmpeg applies options to the file that follows them.
    c.args.insert(c.args.end(), args.begin(), args.end());
    c.args.push_back(tmp_.Join("lib/" + name));
    Result<Collected> r = Collect(ctx_, c, 1 << 16, true);
    ASSERT_TRUE(r && r->status.Success()) << name << ": " << (r ? r->out : r.error().Message());
  }
  // A script engine whose every run is body (the arguments are appended to "calls"); it
  // runs unconfined, since a confined engine writes nowhere but its working folder.
  std::string Script(const std::string& body) {
    // Nothing turns confinement back on before the next SetUp, so a real engine used later in the
    // same test runs unconfined as well.
    mediaexec::detail::Publish(nullptr);
    const std::string p = tmp_.Join("bin/ffmpeg");
    // The -version query is answered before the line that writes the log, so Calls counts the real
    // jobs only. The log lies next to the script and is appended to: a second Script in one test
    // replaces the program but keeps the earlier calls.
    testing::WriteExecutable(p, "#!/bin/sh\ncase \"$*\" in *-version*) echo 'ffmpeg version 5.1-fake'; exit 0;; esac\n"
                                "printf '%s\\n' \"$*\" >> \"$(dirname \"$0\")/calls\"\n" +
                                    body + "\n");
    return p;
  }
  std::vector<std::string> Calls() { return testing::FakeLines(tmp_.Join("bin/calls")); }
  std::string Lib() { return tmp_.Join("lib"); }

  Context ctx_;
  testing::TempDir tmp_;
};

TEST_F(OneShotTest, ThumbnailsNeverEnlargeAndRefuseAWidthOfZero) {
  if (!HaveEngine()) GTEST_SKIP() << "no ffmpeg";
  Make("photo.png", {"-f", "lavfi", "-i", "testsrc2=size=200x150:duration=1", "-frames:v", "1"});
  Make("film.mkv", {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=5:duration=2", "-c:v", "libx264", "-preset",
                    "ultrafast"});
  Engine e("/usr/bin/ffmpeg");
  Result<std::string> kept = e.Thumbnail(ctx_, Lib(), "photo.png", 320);
  ASSERT_TRUE(kept) << kept.error().Message();
  // 320 was asked for, but the picture is only 200 wide and keeps its size.
  EXPECT_EQ(JpegSize(*kept), std::make_pair(200, 150));
  Result<std::string> small = e.Thumbnail(ctx_, Lib(), "film.mkv", 160);
  ASSERT_TRUE(small) << small.error().Message();
  // The width shrinks to a quarter, 640 to 160, and the height follows: 360 / 4 = 90.
  EXPECT_EQ(JpegSize(*small), std::make_pair(160, 90));

  Engine fake(Script("exit 0"));
  Result<std::string> zero = fake.Thumbnail(ctx_, Lib(), "photo.png", 0);
  ASSERT_FALSE(zero);
  EXPECT_TRUE(Is(zero.error(), transcoding::kErrNotStarted));
  // The width is refused before the engine is started, so the script has logged nothing.
  EXPECT_TRUE(Calls().empty());
  // A file that is not a picture is unreadable, with the engine's own report.
  std::ofstream(tmp_.Join("lib/text.png")) << "not a picture at all\n";
  Result<std::string> text = e.Thumbnail(ctx_, Lib(), "text.png", 320);
  ASSERT_FALSE(text);
  EXPECT_TRUE(Is(text.error(), transcoding::kErrUnreadable)) << text.error().Message();
  EXPECT_NE(As<Failure>(text.error()), nullptr);
  // A file outside the library folder is never handed to the engine.
  Result<std::string> outside = e.Thumbnail(ctx_, Lib(), "../bin/ffmpeg", 320);
  // The file named does exist, because Script has just written it. The refusal is therefore about
  // leaving the library folder and not about a missing file.
  ASSERT_FALSE(outside);
  EXPECT_TRUE(transcoding::IsUnopened(outside.error()));
}

TEST_F(OneShotTest, PicturesStayWithinTheirByteBudget) {
  // 8 MiB exactly is still a thumbnail; one byte more is refused as too large.
  std::ofstream(tmp_.Join("lib/a.png")) << "x";
  struct Case {
    size_t bytes;
    bool ok;
  };
  for (Case c : {Case{8388608, true}, Case{8388609, false}}) {
    // The script never reads a.png, which only has to exist to be opened; the size of the output
    // is what counts. 8388608 is 8 * 1024 * 1024.
    Engine fake(Script("head -c " + std::to_string(c.bytes) + " /dev/zero"));
    Result<std::string> r = fake.Thumbnail(ctx_, Lib(), "a.png", 320);
    EXPECT_EQ(r.has_value(), c.ok) << c.bytes;
    if (r) {
      EXPECT_EQ(r->size(), c.bytes);
    } else {
      EXPECT_TRUE(Is(r.error(), transcoding::kErrUnreadable)) << r.error().Message();
    }
  }
  // Fingerprints past 1 MiB break the engine's output and say why.
  Engine big(Script("head -c 2000000 /dev/zero"));
  // Too much output is a failed conversion here and not an unreadable file as with a picture, and
  // the message names the limit of 1048576 bytes.
  Result<std::vector<uint32_t>> fp = big.AudioFingerprint(ctx_, Lib(), "a.png", 0, seconds(0), seconds(10));
  ASSERT_FALSE(fp);
  EXPECT_TRUE(Is(fp.error(), transcoding::kErrConversionFailed));
  EXPECT_NE(fp.error().Message().find("engine output past 1048576 bytes"), std::string::npos) << fp.error().Message();
}

TEST_F(OneShotTest, AStoppedPictureIsNoVerdictOnTheFile) {
  // The engine ends on SIGTERM; the caller who went away gets its own reason back, not an
  // unreadable picture.
  std::ofstream(tmp_.Join("lib/a.png")) << "x";
  // exec lets the signal reach sleep itself; a shell waiting for a child would not pass it on.
  Engine slow(Script("exec sleep 30"));
  auto [ctx, cancel] = WithCancel(ctx_);
  // Waits for the script's first log line, so the cancellation hits an engine that is running and
  // not a job that has yet to start.
  std::thread stopper([&, cancel = cancel] {
    (void)testing::Eventually([&] { return !Calls().empty(); });
    cancel();
  });
  Result<std::string> r = slow.Thumbnail(ctx, Lib(), "a.png", 320);
  // Joined before the first ASSERT: leaving the test with a joinable thread would end the whole
  // program.
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kCanceled)) << r.error().Message();
  EXPECT_FALSE(Is(r.error(), transcoding::kErrUnreadable));
}

TEST_F(OneShotTest, CoverIsCopiedAsItIs) {
  if (!HaveEngine()) GTEST_SKIP() << "no ffmpeg";
  Make("cover.jpg", {"-f", "lavfi", "-i", "testsrc2=size=300x300:duration=1", "-frames:v", "1"});
  // The -map options put the sound at index 0 and the picture at index 1, the index asked for
  // below. The picture is copied into the song, so its bytes can be compared with the original.
  Make("song.mp3", {"-f", "lavfi", "-i", "sine=frequency=440:duration=2", "-i", tmp_.Join("lib/cover.jpg"), "-map",
                    "0:a", "-map", "1:v", "-c:a", "libmp3lame", "-c:v", "copy", "-id3v2_version", "3",
                    "-disposition:v", "attached_pic"});
  Engine e("/usr/bin/ffmpeg");
  Result<std::string> cover = e.ExtractCover(ctx_, Lib(), "song.mp3", 1);
  ASSERT_TRUE(cover) << cover.error().Message();
  EXPECT_EQ(*cover, Slurp(tmp_.Join("lib/cover.jpg")));
  // The audio stream is no picture.
  Result<std::string> audio = e.ExtractCover(ctx_, Lib(), "song.mp3", 7);
  // The song holds the streams 0 and 1, so index 7 names none; that too is answered as unreadable.
  ASSERT_FALSE(audio);
  EXPECT_TRUE(Is(audio.error(), transcoding::kErrUnreadable));
}

TEST_F(OneShotTest, SubtitleCuesOfTheFirstMinutes) {
  if (!HaveEngine()) GTEST_SKIP() << "no ffmpeg";
  std::ofstream(tmp_.Join("subs.srt")) << "1\n00:00:01,000 --> 00:00:03,000\n<i>Previously on Testville</i>\n\n"
                                          "2\n00:00:04,000 --> 00:00:06,500\nTwo lines\nof text\n\n"
                                          "3\n00:00:40,000 --> 00:00:42,000\nToo late\n";
  // The subtitles are mapped third and so have index 2. The film lasts 50 seconds, longer than the
  // cue at 40 seconds, so the limit of 30 seconds is what leaves that cue out.
  Make("episode.mkv", {"-f", "lavfi", "-i", "color=size=64x36:rate=1:duration=50", "-f", "lavfi", "-i",
                       "anullsrc=r=8000:cl=mono", "-i", tmp_.Join("subs.srt"), "-map", "0", "-map", "1", "-map", "2",
                       "-t", "50", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "flac", "-c:s", "srt"});
  Engine e("/usr/bin/ffmpeg");
  Result<std::vector<transcoding::Cue>> cues = e.SubtitleCues(ctx_, Lib(), "episode.mkv", 2, seconds(30));
  ASSERT_TRUE(cues) << cues.error().Message();
  ASSERT_EQ(cues->size(), 2u);
  EXPECT_EQ((*cues)[0].start_ms, 1000);
  EXPECT_EQ((*cues)[0].text, "<i>Previously on Testville</i>");
  EXPECT_EQ((*cues)[1].end_ms, 6500);
  EXPECT_EQ((*cues)[1].text, "Two lines\nof text");

  // The limit travels as "-t" with three decimals.
  Engine fake(Script("printf '1\\n00:00:01,000 --> 00:00:02,000\\nx\\n'"));
  ASSERT_TRUE(fake.SubtitleCues(ctx_, Lib(), "episode.mkv", 2, minutes(10)));
  ASSERT_EQ(Calls().size(), 1u);
  // Ten minutes become "600.000", and the job writes SubRip to its standard output, from which the
  // cues are parsed.
  EXPECT_NE(Calls()[0].find("-t 600.000 -map 0:2 -vn -an -dn -f srt pipe:1"), std::string::npos) << Calls()[0];
}

TEST_F(OneShotTest, FingerprintMatchesFpcalc) {
  if (!HaveEngine() || access("/usr/bin/fpcalc", X_OK) != 0) GTEST_SKIP() << "no ffmpeg or fpcalc";
  // The tone changes four times a second, 220, 605, 385, 770 Hz and so on, so the fingerprint has
  // changes to follow. The clip lasts 40 seconds, longer than the 30 that are compared.
  Make("clip.mkv", {"-f", "lavfi", "-i", "aevalsrc='0.4*sin(2*PI*t*(220+55*mod(floor(t*4)*7,11)))':d=40:s=22050",
                    "-c:a", "flac"});
  Engine e("/usr/bin/ffmpeg");
  Result<std::vector<uint32_t>> fp = e.AudioFingerprint(ctx_, Lib(), "clip.mkv", 0, seconds(0), seconds(30));
  ASSERT_TRUE(fp) << fp.error().Message();
  Command c;
  c.path = "/usr/bin/fpcalc";
  c.args = {"fpcalc", "-raw", "-length", "30", tmp_.Join("lib/clip.mkv")};
  Result<std::string> out = Output(ctx_, c);
  ASSERT_TRUE(out) << out.error().Message();
  std::vector<uint32_t> want;
  std::string_view list = strings::CutAt(*out, "FINGERPRINT=").after;
  for (std::string_view v : strings::Split(strings::TrimSpace(list), ",")) want.push_back(std::stoul(std::string(v)));
  // Guards the comparison below, which would prove little on a short list.
  ASSERT_GT(want.size(), 200u);
  EXPECT_EQ(*fp, want);
  // A later window is read from an input-side seek.
  Result<std::vector<uint32_t>> later = e.AudioFingerprint(ctx_, Lib(), "clip.mkv", 0, seconds(20), seconds(20));
  ASSERT_TRUE(later) << later.error().Message();
  // The 30-second window gave more than 200 values. Staying under 162 shows that the later window
  // keeps to its own 20 seconds.
  EXPECT_GT(later->size(), 100u);
  EXPECT_LT(later->size(), 162u);
}

TEST_F(OneShotTest, PreviewsRetryWithoutToneMappingOnce) {
  std::ofstream(tmp_.Join("lib/hdr.mkv")) << "x";
  transcoding::PreviewSource src{.root = Lib(), .rel_path = "hdr.mkv", .video_index = 0, .tone_map = true};
  transcoding::PreviewLayout l{.interval_ms = 10000, .tile_width = 320, .tile_height = 180, .columns = 10,
                               .rows = 10, .frames = 30};
  // Fails just the runs that carry the tone-mapping filter, as an engine that cannot map this
  // source would.
  Engine fake(Script("case \"$*\" in *tonemap=hable*) exit 1;; esac\nexit 0"));
  ASSERT_TRUE(fake.GeneratePreviews(ctx_, src, l, tmp_.Join("out")));
  std::vector<std::string> calls = Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_NE(calls[0].find("tonemap=hable"), std::string::npos);
  EXPECT_EQ(calls[1].find("zscale"), std::string::npos);
  EXPECT_NE(calls[1].find("-skip_frame nokey"), std::string::npos);
  // 30 frames fill one sheet of 100, and with the extra one that makes 2.
  EXPECT_NE(calls[1].find("-frames:v 2 -f image2 sheet%03d.jpg"), std::string::npos) << calls[1];

  // A caller that has gone away gets no second run.
  fs::remove(tmp_.Join("bin/calls"));
  auto [done, cancel] = WithCancel(ctx_);
  cancel();
  Status s = fake.GeneratePreviews(done, src, l, tmp_.Join("out"));
  ASSERT_FALSE(s);
  EXPECT_TRUE(Is(s.error(), kCanceled)) << s.error().Message();
  // Allows for a first run that was started and stopped, but a call without the filter would be
  // the retry that must not happen.
  for (const std::string& c : Calls()) EXPECT_NE(c.find("tonemap=hable"), std::string::npos);

  // No engine: nothing is opened or run.
  Status none = Engine("").GeneratePreviews(ctx_, {.root = "/nonexistent"}, l, tmp_.Join("out"));
  ASSERT_FALSE(none);
  // The root does not exist, yet the error is about the engine, so the engine is checked before
  // the folder is opened.
  EXPECT_TRUE(Is(none.error(), transcoding::kErrNotStarted));
}

}  // namespace
}  // namespace quillmere::ffmpeg
