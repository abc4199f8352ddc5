// The ffprobe runner with fake ffprobe programs: what is a result about the file, what is a
// failure of the attempt, and which detail runs are made with which arguments.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "mediaanalysis/ffprobe/ffprobe.h"
#include "storage/root.h"
#include "testing/eventually.h"
#include "testing/tempdir.h"

namespace quillmere::mediaanalysis::ffprobe {
namespace {

class ProberTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(tmp_.Join("lib"));
    std::ofstream(tmp_.Join("lib/film.mkv")) << "MAGIC and the rest";
    root_ = storage::OpenRoot(tmp_.Join("lib")).value();
  }
  void TearDown() override { (void)root_.Close(); }

  // A fake ffprobe: answers -version like ffprobe 5.1, and runs body for any other call.
  std::string Fake(const std::string& name, const std::string& body) {
    std::string path = tmp_.Join(name);
    std::ofstream(path) << "#!/bin/sh\n"
                        << "case \"$*\" in *-version*) echo 'ffprobe version 5.1-fake Copyright'; exit 0;; esac\n"
                        << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }
  quillmere::Result<Analysis> Probe(const std::string& program, Duration timeout = kTimeout) {
    std::shared_ptr<Prober> p = New(ctx_, program, timeout);
    EXPECT_EQ(p->Engine(), "ffprobe 5.1-fake");
    return p->Probe(ctx_, root_, "film.mkv");
  }
  std::vector<std::string> Lines(const std::string& file) {
    std::ifstream in(file);
    std::vector<std::string> out;
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  Context ctx_;
  testing::TempDir tmp_;
  storage::Root root_;
};

TEST_F(ProberTest, WhatIsAResultAboutTheFileAndWhatIsAFailedAttempt) {
  const std::string big = tmp_.Join("big.json");
  {
    std::ofstream out(big);
    out << "{\"streams\": [{\"index\": 0, \"codec_type\": \"audio\", \"title\": \"";
    out << std::string(kMaxOutput, 'x') << "\"}]}";
  }
  struct Case {
    std::string name, body;
    Error kind;  // none: not classified
    std::string message;
  } cases[] = {
      {"ffprobe refuses the file",
       "echo '  fd:: Invalid data found when processing input' >&2; echo second >&2; exit 1", kErrUnreadable,
       "mediaanalysis: the file could not be read as media: fd:: Invalid data found when processing input"},
      {"death by a signal", "kill -SEGV $$", kErrUnreadable,
       "mediaanalysis: the file could not be read as media: killed by signal 11"},
      {"garbage on its output", "echo garbage", Error(), "ffprobe: unexpected output: malformed JSON"},
      {"no stream", "echo '{\"streams\": [], \"format\": {\"format_name\": \"mp3\"}}'", kErrUnreadable,
       "mediaanalysis: the file could not be read as media: no stream found"},
      {"output over 16 MiB", "/bin/cat " + big, kErrUnreadable,
       "mediaanalysis: the file could not be read as media: ffprobe output too large"},
      {"the sandbox cannot be entered", "echo 'sandbox: landlock refused' >&2; exit 78", kErrEngineFailed,
       "mediaanalysis: the engine could not be run: sandbox: landlock refused"},
      {"the media service cannot be used", "exit 125", kErrEngineFailed,
       "mediaanalysis: the engine could not be run: exit status 125"},
      {"the media service refuses or is busy", "echo 'media service: too many runs' >&2; exit 1", kErrEngineFailed,
       "mediaanalysis: the engine could not be run: media service: too many runs"},
  };
  for (const Case& c : cases) {
    quillmere::Result<Analysis> r = Probe(Fake("ffprobe-" + std::to_string(&c - cases), c.body));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Message(), c.message) << c.name;
    for (const Error& kind : {kErrUnreadable, kErrEngineFailed, kErrUnavailable}) {
      EXPECT_EQ(Is(r.error(), kind), kind.SameAs(c.kind)) << c.name << ": " << kind.Message();
    }
  }
}

TEST_F(ProberTest, ProgramsThatCannotRun) {
  // Nothing configured, or a bare name the search path does not resolve: analysis is off.
  for (std::string path : {"", "quillmere-no-such-ffprobe"}) {
    std::shared_ptr<Prober> p = New(ctx_, path);
    EXPECT_EQ(p->Engine(), "");
    quillmere::Result<Analysis> r = p->Probe(ctx_, root_, "film.mkv");
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), kErrUnavailable)) << r.error().Message();
  }
  // An absolute path that went away: the attempt failed, the file is not at fault.
  std::string gone = Fake("gone", "exit 0");
  std::shared_ptr<Prober> p = New(ctx_, gone);
  std::filesystem::remove(gone);
  quillmere::Result<Analysis> r = p->Probe(ctx_, root_, "film.mkv");
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrEngineFailed)) << r.error().Message();
  EXPECT_FALSE(Is(r.error(), kErrUnreadable));
  // A version line without the version word gives no engine.
  std::string odd = tmp_.Join("odd");
  std::ofstream(odd) << "#!/bin/sh\necho ffprobe\n";
  ::chmod(odd.c_str(), 0755);
  EXPECT_EQ(New(ctx_, odd)->Engine(), "");
}

TEST_F(ProberTest, FilesThatCannotBeOpenedInTheRoot) {
  std::string ok = Fake("ok", "echo '{\"streams\": [{\"codec_type\": \"audio\"}]}'");
  std::shared_ptr<Prober> p = New(ctx_, ok);
  std::filesystem::create_directories(tmp_.Join("lib/folder.mkv"));
  std::filesystem::create_symlink("/etc/passwd", tmp_.Join("lib/out.mkv"));
  for (std::string rel : {"vanished.mkv", "folder.mkv", "out.mkv", "../film.mkv"}) {
    quillmere::Result<Analysis> r = p->Probe(ctx_, root_, rel);
    ASSERT_FALSE(r) << rel;
    EXPECT_TRUE(r.error().Message().starts_with("ffprobe: open " + rel + ": ")) << r.error().Message();
    EXPECT_FALSE(Is(r.error(), kErrUnreadable));
  }
}

TEST_F(ProberTest, TimeoutAndCancellation) {
  std::string started = tmp_.Join("started");
  std::string slow = Fake("slow", "/usr/bin/touch " + started + "; /bin/sleep 600");
  quillmere::Result<Analysis> r = Probe(slow, milliseconds(300));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "ffprobe: timed out after 300ms");
  EXPECT_FALSE(Is(r.error(), kErrUnreadable));

  // The job cancelled in the middle of a probe: the context's error, nothing else.
  std::filesystem::remove(started);
  auto [ctx, cancel] = WithCancel(ctx_);
  std::thread canceller([&, cancel = cancel] {
    testing::Eventually([&] { return std::filesystem::exists(started); });
    cancel();
  });
  std::shared_ptr<Prober> p = New(ctx_, slow);
  quillmere::Result<Analysis> c = p->Probe(ctx, root_, "film.mkv");
  canceller.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(Is(c.error(), kCanceled)) << c.error().Message();
  EXPECT_FALSE(Is(c.error(), kErrUnreadable));
}

TEST_F(ProberTest, DetailRuns) {
  // Each fake logs its arguments with the first bytes of descriptor 3, and answers the
  // main run and the detail runs from two files.
  const std::string log = tmp_.Join("calls.log");
  auto recorder = [&](const std::string& name, const std::string& main_json, const std::string& detail_json) {
    std::ofstream(tmp_.Join(name + ".main")) << main_json;
    std::ofstream(tmp_.Join(name + ".detail")) << detail_json;
    std::filesystem::remove(log);
    return Fake(name, "echo \"$* <$(/usr/bin/head -c 5 /dev/fd/3)>\" >> " + log +
                          "\ncase \"$*\" in *-select_streams*) /bin/cat " + tmp_.Join(name + ".detail") +
                          ";; *) /bin/cat " + tmp_.Join(name + ".main") + ";; esac");
  };
  const std::string input = "-protocol_whitelist file -format_whitelist " + std::string(
      "matroska,mov,avi,mpegts,mpegtsraw,mpeg,mpegvideo,asf,flv,ogg,nut,mxf,dv,rm,ivf,obu,av1,h264,hevc,vvc,m4v,vc1,mp3,"
      "flac,wav,w64,aac,ac3,eac3,dts,dtshd,truehd,mlp,aiff,ape,wv,dsf,tta,mpc,mpc8,amr,amrnb,amrwb,au,caf,xwma,opus,"
      "image2,jpeg_pipe,png_pipe,webp_pipe,bmp_pipe,gif,gif_pipe,tiff_pipe,srt,ass,webvtt,microdvd,subviewer,"
      "subviewer1,sami,mpl2,pjs,realtext,stl,jacosub,vplayer,lrc,sup,scc") + " -i file:/dev/fd/3 <MAGIC>";

  // A 10-bit HEVC stream whose header has no transfer: one detail run with both entry lists.
  std::string dump = "\n00000000: 0102 2000  ..\n";  // not a configuration record: no WPP
  std::string frame = nlohmann::json{
      {"frames", {{{"color_transfer", "smpte2084"}, {"color_primaries", "bt2020"},
                   {"side_data_list", {{{"side_data_type", "Content light level metadata"}, {"max_content", 1000}}}}}}},
      {"streams", {{{"extradata", dump}}}}}.dump();
  std::string p = recorder(
      "hevc",
      R"({"streams": [{"index": 0, "codec_type": "audio"}, {"index": 1, "codec_type": "video", "codec_name": "hevc",
          "pix_fmt": "yuv420p10le"}], "format": {"format_name": "matroska,webm"}})",
      frame);
  quillmere::Result<Analysis> r = Probe(p);
  ASSERT_TRUE(r) << r.error().Message();
  const Stream& v = r->streams[1];
  EXPECT_EQ(v.color_transfer, "smpte2084");
  EXPECT_EQ(v.hdr, "hdr10");
  EXPECT_EQ(v.color_primaries, "bt2020");
  EXPECT_DOUBLE_EQ(v.hdr_peak_nits, 1000);
  EXPECT_FALSE(v.wpp);
  EXPECT_EQ(r->engine, "ffprobe 5.1-fake");
  std::vector<std::string> calls = Lines(log);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0], "-hide_banner -v error -print_format json -show_format -show_streams -show_chapters " + input);
  EXPECT_EQ(calls[1],
            "-hide_banner -v error -print_format json -select_streams 1 -read_intervals %+#1 -show_entries "
            "stream=extradata:frame=color_primaries,color_transfer,color_space:frame_side_data=side_data_type,"
            "max_content,max_luminance -show_data " + input);

  // An 8-bit H.264 stream: no detail run.
  p = recorder("h264",
               R"({"streams": [{"index": 0, "codec_type": "video", "codec_name": "h264", "pix_fmt": "yuv420p"}]})",
               "{}");
  ASSERT_TRUE(Probe(p));
  EXPECT_EQ(Lines(log).size(), 1u);

  // 8-bit HEVC with its transfer: the extra data only.
  p = recorder("hevc8",
               R"({"streams": [{"index": 0, "codec_type": "video", "codec_name": "hevc", "pix_fmt": "yuv420p",
                   "color_transfer": "bt709"}]})",
               "{}");
  ASSERT_TRUE(Probe(p));
  calls = Lines(log);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], "-hide_banner -v error -print_format json -select_streams 0 -show_entries stream=extradata "
                      "-show_data " + input);

  // Dolby Vision whose header had no transfer: the frame fills it, the kind and profile stay.
  p = recorder("dv",
               R"({"streams": [{"index": 0, "codec_type": "video", "codec_name": "av1", "pix_fmt": "yuv420p10le",
                   "side_data_list": [{"side_data_type": "DOVI configuration record", "dv_profile": 10}]}]})",
               frame);
  r = Probe(p);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->streams[0].hdr, "dolby_vision");
  EXPECT_EQ(r->streams[0].dv_profile, 10);
  EXPECT_EQ(r->streams[0].color_transfer, "smpte2084");

  // A detail run that fails gives no detail; the probe still succeeds.
  p = Fake("failing-detail",
           "case \"$*\" in *-select_streams*) echo broken >&2; exit 1;; esac\n"
           R"(echo '{"streams": [{"index": 0, "codec_type": "video", "codec_name": "hevc", "pix_fmt": "yuv420p10le"}]}')");
  r = Probe(p);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->streams[0].hdr, "none");

  // A detail run the engine could not make fails the attempt: stored without its details,
  // the file would never be looked at again.
  p = Fake("busy-detail",
           "case \"$*\" in *-select_streams*) echo 'media service: busy' >&2; exit 1;; esac\n"
           R"(echo '{"streams": [{"index": 0, "codec_type": "video", "codec_name": "hevc", "pix_fmt": "yuv420p"}]}')");
  r = Probe(p);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), kErrEngineFailed)) << r.error().Message();
}

}  // namespace
}  // namespace quillmere::mediaanalysis::ffprobe
