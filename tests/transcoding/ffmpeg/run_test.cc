// Engine runs, confined through the launcher as serve confines them: the real engine on
// tiny generated clips, and fake engines (scripts) where a test needs an engine that
// misbehaves on purpose.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "platform/logging/logger.h"
#include "platform/mediaexec/confine.h"
#include "testing/eventually.h"
#include "testing/tempdir.h"
#include "transcoding/ffmpeg/args.h"
#include "transcoding/ffmpeg/ffmpeg.h"

namespace quillmere::ffmpeg {
namespace {

namespace fs = std::filesystem;
using transcoding::Spec;
using transcoding::VideoEncode;

// The tests that convert real clips skip themselves when either program is missing, because some
// of them read the result back with ffprobe. Tests built on a fake engine do not ask.
bool HaveEngine() { return access("/usr/bin/ffmpeg", X_OK) == 0 && access("/usr/bin/ffprobe", X_OK) == 0; }

// A file that cannot be opened reads as an empty string, so a test may poll a file the engine has
// not created yet.
std::string Slurp(const std::string& f) {
  std::ifstream in(f);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Every test works in a temporary folder of its own: sources lie in lib, the run writes to run,
// and scripts posing as the engine go to bin. The environment and the confinement settings belong
// to the whole process, so SetUp and TearDown have to mirror each other.
class RunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* d : {"lib", "run", "bin"}) fs::create_directories(tmp_.Join(d));
    setenv("TMPDIR", tmp_.path().c_str(), 1);
    ASSERT_TRUE(mediaexec::Configure(QM_BINARY_DIR "/quillmere"));
    // The launcher is expected beside the given binary, under that binary's name with "-engine"
    // added. A fatal failure here keeps the test body from running without confinement.
    ASSERT_EQ(mediaexec::Current()->launcher, QM_BINARY_DIR "/quillmere-engine");
  }
  void TearDown() override {
    // Withdraws the settings that Configure put in force, so that tests without this fixture do
    // not inherit them.
    mediaexec::detail::Publish(nullptr);
    unsetenv("TMPDIR");
  }
  // A clip made by the engine itself in the library folder.
  void MakeClip(const std::string& name, const std::vector<std::string>& sources) {
    // The clip is made by a plain command, not through Engine, so a fault in the code under test
    // cannot spoil the source.
    Command c;
    c.path = "/usr/bin/ffmpeg";
    c.args = {"ffmpeg", "-v", "error", "-y"};
    c.args.insert(c.args.end(), sources.begin(), sources.end());
    c.args.push_back(tmp_.Join("lib/" + name));
    Result<ExitStatus> st = Start(c)->Wait();
    // A fatal assertion in a helper leaves the helper, not the test; the clip's name in the
    // message tells which source is missing when later checks fail too.
    ASSERT_TRUE(st && st->Success()) << name;
  }
  // A fake engine: a script whose version line is "ffmpeg version 7.1 fake" and whose
  // conversion is body.
  std::string FakeEngine(const std::string& body) {
    // Any call whose second argument is not -version falls through to body. The script has one
    // fixed path, so a second call in the same test replaces the first engine.
    const std::string p = tmp_.Join("bin/ffmpeg");
    std::ofstream(p) << "#!/bin/sh\n"
                        "if [ \"$2\" = -version ]; then echo 'ffmpeg version 7.1 fake'; exit 0; fi\n"
                     << body;
    // The stream above was a temporary and is closed by now. That matters because Linux refuses to
    // execute a file that is still open for writing.
    fs::permissions(p, fs::perms(0755));
    return p;
  }
  // Source and output have the same size, so no scaling is asked for. The stream numbers fit clips
  // from MakeClip, whose first input is the picture and whose second is the sound.
  Spec Processor(const std::string& clip, int w, int h, int channels) {
    Spec s;
    s.root = tmp_.Join("lib");
    s.rel_path = clip;
    s.video_index = 0;
    s.video_codec = "h264";
    s.encode = VideoEncode{.width = w, .height = h, .source_width = w, .source_height = h, .bitrate = 8000000};
    s.audio_index = 1;
    s.audio_channels = channels;
    s.audio_sample_rate = 48000;
    return s;
  }

  testing::TempDir tmp_;
};

TEST_F(RunTest, TheWorkedExampleWritesAPlayableHLSOutput) {
  if (!HaveEngine()) GTEST_SKIP() << "ffmpeg is not installed";
  // Fixed processor facts, so that the run does not depend on the machine the test happens to run
  // on.
  detail::SetCPU({.intel = false, .logical = 12, .cores = 6});
  // Three seconds at 24 frames per second give the 72 frames counted at the end. The sine source
  // is spread over six channels to match the channel count given to Processor.
  MakeClip("clip.mkv", {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=24:d=3", "-f", "lavfi", "-i",
                        "sine=d=3", "-ac", "6", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"});
  Engine engine{"/usr/bin/ffmpeg", {}};
  Result<std::shared_ptr<transcoding::Run>> run =
      engine.Start(Context(), Processor("clip.mkv", 1920, 1080, 6), tmp_.Join("run"));
  ASSERT_TRUE(run) << run.error().Message();
  // Start returns while the engine is still at work; Err gives the outcome once it has ended. It
  // comes before the checks of the position and the files, which need a finished run.
  Error err = (*run)->Err();
  ASSERT_FALSE(err) << err.Message();
  EXPECT_GT((*run)->Position(), seconds(2));
  EXPECT_GT((*run)->Speed(), 0);

  EXPECT_TRUE(fs::exists(tmp_.Join("run/init.mp4")));
  EXPECT_TRUE(fs::exists(tmp_.Join("run/seg00000.m4s")));
  std::string playlist = Slurp(tmp_.Join("run/index.m3u8"));
  std::vector<double> lengths;
  std::regex extinf(R"(#EXTINF:([0-9.]+),)");
  for (auto it = std::sregex_iterator(playlist.begin(), playlist.end(), extinf); it != std::sregex_iterator(); ++it) {
    lengths.push_back(std::stod((*it)[1].str()));
  }
  // With no segment longer than 2 s, a clip of 3 s cannot fit into one.
  ASSERT_GE(lengths.size(), 2u) << playlist;
  // The first segment is shorter than the limit for the others: 1 s and then up to 2 s covers the
  // 3 s clip.
  EXPECT_DOUBLE_EQ(lengths[0], 1.0) << playlist;
  for (double l : lengths) EXPECT_LE(l, 2.0) << playlist;
  // Without this tag a player takes the playlist for a live one and keeps asking for more
  // segments.
  EXPECT_NE(playlist.find("#EXT-X-ENDLIST"), std::string::npos);

  // ffprobe reads the playlist to its end.
  Command probe;
  probe.path = "/usr/bin/ffprobe";
  // Counting makes ffprobe decode the frames instead of trusting a figure in a header, so a
  // damaged or missing segment shows as a lower number.
  probe.args = {"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                "stream=nb_read_frames", "-of", "csv=p=0", tmp_.Join("run/index.m3u8")};
  Result<std::string> frames = Output(Context(), probe);
  ASSERT_TRUE(frames) << frames.error().Message();
  EXPECT_GE(std::stoi(*frames), 72) << "3 s at 24 frames per second";
}

TEST_F(RunTest, ALiveRunReportsPausesResumesAndStops) {
  if (!HaveEngine()) GTEST_SKIP() << "ffmpeg is not installed";
  // The real engine, reading its input at its own pace so that the run lasts.
  const std::string engine_path = tmp_.Join("bin/ffmpeg");
  // The -re option makes 20 s of input last about 20 s. With exec the shell is replaced by the
  // engine, so signals sent to the process reach the engine itself and not a waiting shell.
  std::ofstream(engine_path) << "#!/bin/sh\nexec /usr/bin/ffmpeg -re \"$@\"\n";
  fs::permissions(engine_path, fs::perms(0755));
  MakeClip("long.mkv", {"-f", "lavfi", "-i", "testsrc2=size=160x120:rate=10:d=20", "-f", "lavfi", "-i", "sine=d=20",
                        "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"});
  Engine engine{engine_path, {}};
  Spec spec = Processor("long.mkv", 160, 120, 2);
  spec.encode->bitrate = 300000;
  Result<std::shared_ptr<transcoding::Run>> run = engine.Start(Context(), spec, tmp_.Join("run"));
  ASSERT_TRUE(run) << run.error().Message();
  transcoding::Run& r = **run;
  // Both figures must have arrived: a position past 1.5 s shows that reports keep coming, and the
  // speed is a report line of its own.
  ASSERT_TRUE(testing::Eventually([&] { return r.Position() > milliseconds(1500) && r.Speed() > 0; }));

  // Pausing is a separate interface beside Run, so a caller has to ask whether a run offers it.
  auto* pauser = dynamic_cast<transcoding::Pauser*>(&r);
  ASSERT_NE(pauser, nullptr);
  pauser->Pause();
  std::this_thread::sleep_for(milliseconds(500));  // a report already written may still arrive
  Duration paused = r.Position();
  // At the pace set by -re, two seconds would move the position by about two seconds if the engine
  // were still working.
  std::this_thread::sleep_for(milliseconds(2000));
  EXPECT_EQ(r.Position(), paused) << "no progress while paused";
  pauser->Resume();
  EXPECT_TRUE(testing::Eventually([&] { return r.Position() > paused; }));

  r.Stop();  // the engine ends with 255 on SIGTERM: asked for, so no error
  EXPECT_FALSE(r.Err()) << r.Err().Message();
  EXPECT_TRUE(r.Done().Done());
  // The spec asks for no seek, so the output begins at the start of the source.
  EXPECT_EQ(r.Offset(), Duration{0});
}

TEST_F(RunTest, ProgressResizeAndAKillAfterAnIgnoredSIGTERM) {
  // The empty trap makes the shell ignore SIGTERM. Of the reports, N/A and the negative time must
  // leave the position alone, the speed has a blank before its number, and 7200000 microseconds is
  // the 7.2 s awaited below.
  const std::string engine_path = FakeEngine(
      "trap '' TERM\n"
      "echo out_time_us=N/A; echo out_time_us=-5000; echo 'speed= 1.25x'; echo out_time_us=7200000\n"
      "while :; do sleep 0.05; done\n");
  // The content does not matter to a fake engine, but the source must exist, as Start refuses a
  // missing one.
  std::ofstream(tmp_.Join("lib/clip.mkv")) << "any";
  Engine engine{engine_path, {}};
  Spec spec = Processor("clip.mkv", 640, 360, 2);
  spec.seek = seconds(30);
  // Without in_run the run refuses Resize, as the next test shows.
  spec.keep_up = transcoding::KeepUp{.rungs = {}, .in_run = true};
  auto [ctx, cancel] = WithCancel(Context());
  Result<std::shared_ptr<transcoding::Run>> run = engine.Start(ctx, spec, tmp_.Join("run"));
  ASSERT_TRUE(run) << run.error().Message();
  transcoding::Run& r = **run;
  ASSERT_TRUE(testing::Eventually([&] { return r.Position() == milliseconds(7200) && r.Speed() == 1.25; }))
      << r.Position().count() << " " << r.Speed();

  // Resizes land on segment boundaries ahead of the output, two segments apart at least.
  auto* resizer = dynamic_cast<transcoding::Resizer*>(&r);
  ASSERT_NE(resizer, nullptr);
  // The answer is in source time and the file in output time. With a seek of 30 s and 7.2 s
  // written, the change lands at output second 10, so pts is 10000000 microseconds and the caller
  // is told 30 + 10 = 40 s. The second request follows at once and goes 2 s later, to 42 s,
  // instead of onto the same boundary.
  EXPECT_EQ(resizer->Resize(1280, 720, 3000000).value(), seconds(40));
  EXPECT_EQ(resizer->Resize(960, 540, 2000000).value(), seconds(42));
  // A refused size must add no line to the file, which is why exactly two lines are expected
  // below.
  EXPECT_EQ(resizer->Resize(0, 540, 2000000).error().Message(), "ffmpeg: invalid size 0x540 at 2000000 b/s");
  // The buffer is twice the bit rate: 3000000 gives 6000000.
  EXPECT_EQ(Slurp(tmp_.Join("run/reinit.txt")),
            "pts=10000000|video_size=1280x720:b=3000000:maxrate=3000000:bufsize=6000000:force_reinit=1\n"
            "pts=12000000|video_size=960x540:b=2000000:maxrate=2000000:bufsize=4000000:force_reinit=1\n");

  // The caller's end: SIGTERM, ignored, then the kill; not asked by Stop, so a failure.
  cancel();
  Error err = r.Err();
  ASSERT_TRUE(err);
  const Failure* f = As<Failure>(err);
  ASSERT_NE(f, nullptr) << err.Message();
  // A process ended by a signal has no exit status of its own, hence -1, and the cause names the
  // signal.
  EXPECT_EQ(f->exit_code, -1);
  EXPECT_EQ(f->cause.Message(), "signal: killed");
  // The same error answers to its detailed type and to the general kind that callers test for.
  EXPECT_TRUE(Is(err, transcoding::kErrConversionFailed));
}

TEST_F(RunTest, PauseTwiceSignalsOnceAndStopEndsAPausedRun) {
  // Trapping SIGTSTP records the signal instead of suspending the script, so it can be counted.
  // The file is written to the working directory, which is the run folder. Status 255 on SIGTERM
  // is what the real engine gives too.
  const std::string engine_path = FakeEngine(
      "trap 'echo TSTP >> signals.txt' TSTP\n"
      "trap 'exit 255' TERM\n"
      "echo out_time_us=1000000\n"
      "while :; do sleep 0.05; done\n");
  std::ofstream(tmp_.Join("lib/clip.mkv")) << "any";
  Engine engine{engine_path, {}};
  Result<std::shared_ptr<transcoding::Run>> run =
      engine.Start(Context(), Processor("clip.mkv", 640, 360, 2), tmp_.Join("run"));
  ASSERT_TRUE(run) << run.error().Message();
  ASSERT_TRUE(testing::Eventually([&] { return (*run)->Position() == seconds(1); }));
  auto* pauser = dynamic_cast<transcoding::Pauser*>(run->get());
  pauser->Pause();
  pauser->Pause();
  ASSERT_TRUE(testing::Eventually([&] { return Slurp(tmp_.Join("run/signals.txt")) == "TSTP\n"; }));
  // The script handles signals between sleeps of 50 ms, so 300 ms leave room for a second one to
  // show up.
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(Slurp(tmp_.Join("run/signals.txt")), "TSTP\n");
  (*run)->Stop();
  // Status 255 would be a failure had the engine ended by itself; after Stop it is the expected
  // end.
  EXPECT_FALSE((*run)->Err());
  // A run without the resize option cannot be resized, and writes nothing.
  auto* resizer = dynamic_cast<transcoding::Resizer*>(run->get());
  EXPECT_EQ(resizer->Resize(1280, 720, 1).error().Message(), "ffmpeg: this run was not started to be resized");
  EXPECT_FALSE(fs::exists(tmp_.Join("run/reinit.txt")));
}

TEST_F(RunTest, ACorruptInputIsUnreadable) {
  if (!HaveEngine()) GTEST_SKIP() << "ffmpeg is not installed";
  std::ofstream(tmp_.Join("lib/bad.mkv")) << std::string(4096, 'x');
  Engine engine{"/usr/bin/ffmpeg", {}};
  Result<std::shared_ptr<transcoding::Run>> run =
      engine.Start(Context(), Processor("bad.mkv", 640, 360, 2), tmp_.Join("run"));
  // The file exists and can be opened, so Start succeeds. That its content is no video comes out
  // when the engine has tried, through Err.
  ASSERT_TRUE(run) << run.error().Message();
  Error err = (*run)->Err();
  ASSERT_TRUE(err);
  EXPECT_TRUE(Is(err, transcoding::kErrUnreadable)) << err.Message();
  EXPECT_TRUE(err.Message().starts_with("transcoding: the file could not be read: ")) << err.Message();

  std::ostringstream out;
  logging::Logger log = logging::NewWith(logging::StreamSink(out), "json", nullptr, nullptr);
  // The failure is wrapped once more before it is logged, so error_detail has to be found through
  // the chain of causes and not on the outermost error.
  log.Warn("transcoding: conversion failed", logging::Err(Errorf("manager: %w", err)));
  nlohmann::json line = nlohmann::json::parse(out.str());
  ASSERT_TRUE(line.contains("error_detail")) << out.str();
  const nlohmann::json& detail = line["error_detail"];
  EXPECT_EQ(detail["engine"], "ffmpeg");
  // The logged command is the one really run: the launcher's, with the engine as its argument.
  EXPECT_TRUE(detail["command"].get<std::string>().starts_with("ffmpeg module-exec --engine")) << detail;
  EXPECT_NE(detail["exit_code"], 0);
  EXPECT_NE(detail["stderr"].get<std::string>().find("Invalid data"), std::string::npos) << detail;
}

TEST_F(RunTest, Refusals) {
  // An engine without a path cannot be started at all, which is a different kind from a bad
  // source.
  EXPECT_TRUE(Is(Engine{}.Start(Context(), Spec{}, tmp_.Join("run")).error(), transcoding::kErrNotStarted));
  Engine engine{FakeEngine("exit 0\n"), {}};
  // Unlike a corrupt file, a missing one is refused by Start itself, before there is a run.
  Result<std::shared_ptr<transcoding::Run>> missing =
      engine.Start(Context(), Processor("missing.mkv", 640, 360, 2), tmp_.Join("run"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), transcoding::kErrUnreadable));
  // This file does exist, as FakeEngine has just written it. It is refused because the path climbs
  // out of the library folder.
  Spec outside = Processor("../bin/ffmpeg", 640, 360, 2);
  EXPECT_TRUE(Is(engine.Start(Context(), outside, tmp_.Join("run")).error(), transcoding::kErrUnreadable));
}

TEST_F(RunTest, SelfTestAndAge) {
  // The checks on the installed engine are optional; the rest of the test uses scripts and runs on
  // any machine.
  if (HaveEngine()) {
    Status ok = Engine{"/usr/bin/ffmpeg", {}}.SelfTest(Context());
    EXPECT_TRUE(ok) << ok.error().Message();
    EXPECT_FALSE(TooOld(Context(), "/usr/bin/ffmpeg").old);
  }
  // The message names the encoder that was tried and then the engine's own complaint, so both
  // texts have to appear.
  Status failed = Engine{FakeEngine("echo 'Unknown encoder libx264' >&2; exit 1\n"), {}}.SelfTest(Context());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "transcoding: the conversion failed: libx264: Unknown encoder libx264");
  EXPECT_TRUE(Is(Engine{}.SelfTest(Context()).error(), transcoding::kErrNotStarted));

  struct Case {
    std::string line;
    std::string version;
    bool old;
  };
  // The version is cut to major and minor, and 5.1 is the first one here that is not too old. A
  // leading "n" is dropped. A build named by a commit yields no version and is not called old,
  // since its age cannot be told.
  const Case cases[] = {{"ffmpeg version 5.0.1 Copyright", "5.0", true},
                        {"ffmpeg version 4.4.2-0ubuntu0.22.04.1 Copyright", "4.4", true},
                        {"ffmpeg version n5.1.2 Copyright", "5.1", false},
                        {"ffmpeg version N-113000-g0123456 Copyright", "", false}};
  int n = 0;
  for (const Case& c : cases) {
    const std::string p = tmp_.Join("bin/old" + std::to_string(++n));
    std::ofstream(p) << "#!/bin/sh\necho '" << c.line << "'\n";
    fs::permissions(p, fs::perms(0755));
    Age age = TooOld(Context(), p);
    EXPECT_EQ(age.version, c.version) << c.line;
    EXPECT_EQ(age.old, c.old) << c.line;
  }
  // A program that cannot be run gives an empty version, not an error.
  EXPECT_EQ(TooOld(Context(), tmp_.Join("bin/none")).version, "");
}

TEST_F(RunTest, TheTestDriverConverts) {
  if (!HaveEngine()) GTEST_SKIP() << "ffmpeg is not installed";
  MakeClip("clip.mkv", {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=24:d=2", "-f", "lavfi", "-i", "sine=d=2",
                        "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac"});
  Command driver;
  driver.path = QM_BINARY_DIR "/tests/transcoding/driver/transcoding_driver";
  driver.args = {"transcoding_driver", "convert", "-height", "720", tmp_.Join("lib/clip.mkv"), tmp_.Join("run")};
  // The driver is a separate process and is handed its environment explicitly, so the temporary
  // folder has to be passed along.
  driver.env = std::vector<std::string>{"TMPDIR=" + tmp_.path()};
  Result<Collected> ran = Collect(Context(), driver, 1 << 20, true);
  ASSERT_TRUE(ran) << ran.error().Message();
  EXPECT_TRUE(ran->status.Success()) << ran->out;
  EXPECT_TRUE(ran->out.ends_with("\ndone\n")) << ran->out;
  EXPECT_TRUE(ran->out.starts_with("position_ms=")) << ran->out;
  Command probe;
  probe.path = "/usr/bin/ffprobe";
  probe.args = {"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "stream=height", "-of", "csv=p=0",
                tmp_.Join("run/index.m3u8")};
  // The 1080-line source must come out with 720 lines. A failed probe turns into an empty string
  // and fails the check.
  EXPECT_TRUE(Output(Context(), probe).value_or("").starts_with("720\n"));

  // The copy keeps the program path and the environment; just the arguments change.
  Command tone = driver;
  tone.args = {"transcoding_driver", "tone", "1000", tmp_.Join("run")};
  EXPECT_EQ(Output(Context(), tone).value_or(""), "done\n");
  EXPECT_EQ(fs::file_size(tmp_.Join("run/tone.cube")), 3176572u);
}

TEST(FailureTest, MasksLibraryPaths) {
  // The path holds blanks and parentheses and must be matched literally, at each place it occurs.
  // The "file:" prefix stays, and so do inputs given by descriptor, since they reveal no path.
  auto [args, messages] =
      MaskInput({"/usr/bin/ffmpeg", "-i", "file:/srv/films/Film (2020).mkv", "-i", "fd:", "-i", "file:/dev/fd/3"},
                "/srv/films/Film (2020).mkv: Invalid data; again /srv/films/Film (2020).mkv");
  EXPECT_EQ(args, (std::vector<std::string>{"/usr/bin/ffmpeg", "-i", "file:<input>", "-i", "fd:", "-i",
                                            "file:/dev/fd/3"}));
  EXPECT_EQ(messages, "<input>: Invalid data; again <input>");

  Tail tail;
  tail.Write("first line of many\n");
  // 2000 lines are far more than is kept. Last gives 20 of them, joined by 19 line breaks; at up
  // to 36 characters a line that is at most 739 bytes, so the number of lines and not the 2048
  // bytes sets the limit here.
  for (int i = 0; i < 2000; ++i) tail.Write("line " + std::to_string(i) + " of the engine's complaints\n");
  std::string last = tail.Last();
  EXPECT_LE(last.size(), 2048u);
  EXPECT_TRUE(last.ends_with("line 1999 of the engine's complaints")) << last;
  EXPECT_EQ(std::count(last.begin(), last.end(), '\n'), 19);
  // The first line of what is kept: the first ones written are gone.
  EXPECT_TRUE(tail.First().ends_with("complaints")) << tail.First();
  EXPECT_NE(tail.First(), "first line of many");

  Tail one;
  // First skips the empty line and trims the indentation, which leaves the text expected in the
  // message.
  one.Write("\n  moov atom not found\nmore\n");
  Error e = MakeFailure(ExitStatus{.code = 1}, Error(), nullptr, one, false);
  EXPECT_TRUE(Is(e, transcoding::kErrUnreadable));
  EXPECT_EQ(e.Message(), "transcoding: the file could not be read: moov atom not found");
  // Without an exit status the given cause becomes the message. The tail still speaks of a broken
  // file, yet the error counts as a failed conversion and not as an unreadable source.
  Error waited = MakeFailure(std::nullopt, Error::New("copy: broken pipe"), nullptr, one, false);
  EXPECT_EQ(waited.Message(), "transcoding: the conversion failed: copy: broken pipe");
  EXPECT_TRUE(Is(waited, transcoding::kErrConversionFailed));
}

TEST(ProgressTest, Lines) {
  // Both values start off zero, so a line that is ignored can be told from one that resets them.
  std::atomic<int64_t> pos{5};
  std::atomic<double> speed{2};
  struct Case {
    const char* line;
    int64_t pos;
    double speed;
  };
  // The rows build on each other: the expected values are those left by all lines so far.
  // Positions are kept in nanoseconds, so 1500000 microseconds become 1500000000.
  const Case cases[] = {
      {"out_time_us=N/A", 5, 2},       {"out_time_us=-5000", 5, 2},   {"out_time_us=1500000", 1500000000, 2},
      {"speed=N/A", 1500000000, 2},    {"speed= 1.25x", 1500000000, 1.25}, {"frame=12", 1500000000, 1.25},
      {"no equals sign", 1500000000, 1.25},
  };
  for (const Case& c : cases) {
    ApplyProgress(c.line, pos, speed);
    EXPECT_EQ(pos.load(), c.pos) << c.line;
    EXPECT_EQ(speed.load(), c.speed) << c.line;
  }
}

TEST(ClaimTest, OnlyALoneLightRunIsPinned) {
  detail::SetFastCPUs({2, 3});
  Spec copied;  // no encode: light
  Spec heavy;
  heavy.encode = VideoEncode{};
  Spec card;
  card.encode = VideoEncode{.hw_decode = true, .hardware = "nvidia"};
  {
    Claim first = ClaimCPUs(copied);
    EXPECT_EQ(first.cpus, (std::vector<int>{2, 3}));
    // The processors belong to a run that is alone. A second claim is still valid and must be
    // released, but it pins nothing.
    Claim second = ClaimCPUs(copied);
    EXPECT_TRUE(second.cpus.empty()) << "another run is live";
    second.release();
    first.release();
    first.release();  // once only
  }
  // No other run is live any more, so the empty list comes from the encode on the processor.
  Claim h = ClaimCPUs(heavy);
  EXPECT_TRUE(h.cpus.empty());
  h.release();
}

TEST(ClaimTest, ACardRunIsLight) {
  detail::SetFastCPUs({2, 3});
  Spec card;
  card.encode = VideoEncode{.hw_decode = true, .hardware = "nvidia"};
  Claim c = ClaimCPUs(card);
  EXPECT_EQ(c.cpus, (std::vector<int>{2, 3}));
  // Released before the next claim; otherwise the empty list below could come from a live run
  // instead of from deinterlacing.
  c.release();
  // Deinterlacing alone makes the same card run too heavy to be pinned.
  card.encode->deinterlace = true;
  Claim d = ClaimCPUs(card);
  EXPECT_TRUE(d.cpus.empty());
  d.release();
}

}  // namespace
}  // namespace quillmere::ffmpeg
