// The FFmpeg runner: its argument lists, and processes played by small scripts (reading
// their input to its end, failing with a message, running until stopped) fed by the feeder
// from a loopback server.
#include "livetv/runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/tempdir.h"
#include "testing/test_server.h"

namespace quillmere::livetv {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The scheme decides who reads the source. For http and https the feeder does, FFmpeg gets the
// bytes on its standard input, and the video is copied. For RTSP, FFmpeg opens the address itself
// and encodes the video. Both ways end in the same audio and HLS options.
TEST(FFmpegArgs, ByScheme) {
  // Segments of 2 seconds, 90 of them listed, leave about 180 seconds to go back in. The file
  // names are relative, so the engine has to run in the stream's own folder.
  const std::vector<std::string> tail = {"-c:a", "aac", "-b:a", "192k", "-ac", "2", "-f", "hls", "-hls_time", "2",
                                         "-hls_list_size", "90", "-hls_flags",
                                         "delete_segments+independent_segments+omit_endlist", "-hls_segment_filename",
                                         "seg%d.ts", "index.m3u8"};
  for (const char* url : {"http://s.example/a.ts", "HTTPS://s.example/a.ts"}) {
    // An encoder is given on purpose: it must not appear in the arguments, since the video is
    // copied here.
    std::vector<std::string> args = FFmpegArgs(StreamSpec{.input_url = url, .encoder = "h264_nvenc"}).value();
    ASSERT_GE(args.size(), 14u) << url;
    // The only protocol allowed is pipe, so nothing inside the stream can make FFmpeg open an
    // address or a file of its own.
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.begin() + 8),
              (std::vector<std::string>{"-nostdin", "-hide_banner", "-loglevel", "error", "-fflags",
                                        "+genpts+discardcorrupt", "-protocol_whitelist", "pipe"}));
    EXPECT_EQ(args[8], "-format_whitelist");
    EXPECT_THAT(args[9], StartsWith("matroska,mov,avi,mpegts,"));
    // The question marks make both maps optional, so a channel without sound or without picture
    // still starts.
    EXPECT_EQ(std::vector<std::string>(args.begin() + 10, args.begin() + 18),
              (std::vector<std::string>{"-i", "pipe:0", "-map", "0:v:0?", "-map", "0:a:0?", "-c:v", "copy"}));
    EXPECT_EQ(std::vector<std::string>(args.begin() + 18, args.end()), tail);
  }
  // RTSP: read by FFmpeg as written, re-encoded with the encoder's options.
  struct Case {
    // An unknown name falls back to libx264. The part of a vaapi name after the colon is the
    // device to open. The options in before concern the input side, so they are expected ahead of
    // "-i".
    std::string encoder;
    std::vector<std::string> before;
    std::string codec;
  } cases[] = {
      {"libx264", {}, "libx264"},
      {"something else", {}, "libx264"},
      {"h264_nvenc", {}, "h264_nvenc"},
      {"h264_qsv", {}, "h264_qsv"},
      {"h264_amf", {}, "h264_amf"},
      {"h264_v4l2m2m", {"-c:v", "h264_v4l2m2m", "-num_capture_buffers", "16"}, "h264_v4l2m2m"},
      {"h264_vaapi:/dev/dri/renderD128",
       {"-init_hw_device", "vaapi=va:/dev/dri/renderD128", "-hwaccel", "vaapi", "-hwaccel_device", "va",
        "-hwaccel_output_format", "vaapi"},
       "h264_vaapi"},
  };
  const std::string rtsp = "rtsp://mafreebox.freebox.fr/fbxtv_pub/stream?namespace=1&service=201";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.encoder);
    std::vector<std::string> args = FFmpegArgs(StreamSpec{.input_url = rtsp, .encoder = c.encoder}).value();
    std::vector<std::string> want = {"-nostdin", "-hide_banner", "-loglevel", "error", "-protocol_whitelist",
                                     "rtsp,rtp,udp,tcp", "-buffer_size", "4M"};
    // The order matters: FFmpeg applies options to the next file named, so the encoder's input
    // options go before "-i" and its video options after it.
    want.insert(want.end(), c.before.begin(), c.before.end());
    want.insert(want.end(), {"-fflags", "+genpts+discardcorrupt", "-i", rtsp, "-map", "0:v:0?", "-map", "0:a:0?"});
    auto [before, video] = EncodeArgs(c.encoder);
    EXPECT_EQ(before, c.before);
    want.insert(want.end(), video.begin(), video.end());
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(args, want);
    // Searched in the video options and not in the whole line, because h264_v4l2m2m also has a
    // "-c:v" before the input, where it selects the decoder.
    auto codec = std::find(video.begin(), video.end(), "-c:v");
    ASSERT_NE(codec, video.end());
    EXPECT_EQ(*(codec + 1), c.codec);
  }
  // Text that is not a URL is told apart from a good URL with a scheme that is not accepted, as
  // with file and udp below.
  EXPECT_EQ(FFmpegArgs(StreamSpec{.input_url = "-i /etc/passwd"}).error().Message(), "livetv: invalid input URL");
  EXPECT_EQ(FFmpegArgs(StreamSpec{.input_url = "file:///etc/passwd"}).error().Message(),
            "livetv: input must be rtsp, http or https");
  EXPECT_EQ(FFmpegArgs(StreamSpec{.input_url = "udp://239.0.0.1:1234"}).error().Message(),
            "livetv: input must be rtsp, http or https");
}

// The buffer holds 8 bytes. The second write fills it by itself and pushes out "0123". One more
// byte then drops only the oldest, "4".
TEST(RingBuffer, KeepsTheLastBytes) {
  RingBuffer r(8);
  r.Write("0123");
  r.Write("456789ab");
  EXPECT_EQ(r.String(), "456789ab");
  r.Write("c");
  EXPECT_EQ(r.String(), "56789abc");
}

class FFmpegRunnerTest : public ::testing::Test {
 protected:
  // A stand-in for FFmpeg: a shell script in the test's folder.
  std::string Script(const std::string& name, const std::string& body) {
    const std::string p = tmp_.Join(name);
    // The stream is a temporary, so the file is closed at the end of this statement. Linux refuses
    // to run a file that is still open for writing.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    std::filesystem::permissions(p, std::filesystem::perms::owner_all);
    return p;
  }
  StreamSpec Spec(const std::string& url) {
    // Scripts write to relative names, which land in this folder. Creating it again for a second
    // stream does no harm.
    std::filesystem::create_directories(tmp_.Join("stream"));
    return StreamSpec{.input_url = url, .dir = tmp_.Join("stream"), .allow_local = true};
  }
  FeedLimits Quick() {
    // Two retry delays mean three attempts in all, and the sleep that returns at once keeps the
    // test from waiting between them.
    return FeedLimits{.stall = 300ms, .retry = {1ms, 1ms}, .sleep = [](const Context&, Duration) { return Ok(); }};
  }

  quillmere::testing::TempDir tmp_;
  // Declared before the server whose handler writes to it, so it outlives the server.
  int requests_ = 0;
  // Promises 900,000 bytes, sends 50,000 and closes, so the feeder sees every answer as a source
  // lost midway.
  testing::TestServer source_{[this](const testing::SeenRequest&) {
    ++requests_;
    return testing::Reply{.raw = "HTTP/1.1 200 OK\r\nContent-Length: 900000\r\n\r\n" + std::string(50'000, 'G'),
                          .close = true};
  }};
};

TEST_F(FFmpegRunnerTest, ARelativeOrMissingEngineIsUnavailable) {
  // Neither path is absolute, so the runner refuses before it starts anything, whatever the search
  // path holds.
  for (const char* path : {"", "ffmpeg"}) {
    FFmpegRunner r(path, "libx264");
    EXPECT_TRUE(Is(r.Start(Context(), Spec(source_.URL("/a.ts"))).error(), kErrUnavailable));
  }
  FFmpegRunner r("/nonexistent/ffmpeg", "libx264");
  // An absolute path passes that check. The address is judged before the engine is started, so the
  // bad address is reported and not the missing program.
  Result<std::shared_ptr<StreamProcess>> p = r.Start(Context(), Spec("-x"));
  EXPECT_EQ(p.error().Message(), "livetv: invalid input URL");
}

TEST_F(FFmpegRunnerTest, TheFeedersFailureIsTheProcesssWhenFFmpegEndsCleanly) {
  // The engine reads its input to the end (the feeder closes it once the source is lost),
  // writes what it was given, and exits 0.
  FFmpegRunner r(Script("ffmpeg", "cat > fed; echo '#EXTM3U' > index.m3u8; exit 0"), "libx264", "dev", Quick());
  std::shared_ptr<StreamProcess> p = r.Start(Context(), Spec(source_.URL("/a.ts"))).value();
  Error err = p->Err();
  ASSERT_TRUE(err);
  EXPECT_THAT(err.Message(), StartsWith("livetv: source lost: "));
  // Three attempts of 50,000 bytes each make 150,000. What arrived before each cut is passed on,
  // and the retries go into the same pipe.
  EXPECT_EQ(std::filesystem::file_size(tmp_.Join("stream/fed")), 3 * 50'000u);
  p->Stop();  // harmless after the end; the error stays
  EXPECT_TRUE(p->Err());
}

TEST_F(FFmpegRunnerTest, AnEngineFailureCarriesItsLastWords) {
  // This engine quits without reading its input. Its own exit status and message are reported,
  // whatever happens to the feeder, and the line end that echo adds is trimmed.
  FFmpegRunner r(Script("ffmpeg", "echo 'pipe:0: Invalid data found' >&2; exit 1"), "libx264", "dev", Quick());
  std::shared_ptr<StreamProcess> p = r.Start(Context(), Spec(source_.URL("/a.ts"))).value();
  EXPECT_EQ(p->Err().Message(), "ffmpeg: exit status 1: pipe:0: Invalid data found");
}

TEST_F(FFmpegRunnerTest, TheBoxsWellKnownNameGoesToTheGatewayThatAnswersAsABox) {
  // The engine writes down the address it was given to read.
  FFmpegRunner r(Script("ffmpeg", "for a; do case \"$a\" in rtsp:*) echo \"$a\" > input;; esac; done; exit 0"),
                 "libx264", "dev", Quick());
  int asked = 0;
  r.SetBoxFinder([&](const Context&) -> std::optional<net::Addr> {
    asked++;
    return net::Addr::Parse("192.168.1.254").value();
  });
  struct Case {
    // Only the bare well-known name is replaced, and the path and query are kept. The same name
    // with a port, or any other host, goes to FFmpeg as written.
    std::string input, read;
  } cases[] = {{"rtsp://mafreebox.freebox.fr/fbxtv_pub/stream?service=201", "rtsp://192.168.1.254/fbxtv_pub/stream?service=201"},
               {"rtsp://mafreebox.freebox.fr:554/x", "rtsp://mafreebox.freebox.fr:554/x"},
               {"rtsp://10.0.0.9/x", "rtsp://10.0.0.9/x"}};
  for (const Case& c : cases) {
    std::shared_ptr<StreamProcess> p = r.Start(Context(), Spec(c.input)).value();
    (void)p->Err();
    std::ifstream in(tmp_.Join("stream/input"));
    std::string read;
    std::getline(in, read);
    EXPECT_EQ(read, c.read) << c.input;
  }
  // The gateway is looked for only when the address calls for it: once for three streams.
  EXPECT_EQ(asked, 1);
}

TEST_F(FFmpegRunnerTest, StopEndsARunningEngineWithoutError) {
  // exec puts sleep in place of the shell, so the process being stopped is the one that would run
  // for 30 seconds. The address is never contacted, since the script ignores its arguments.
  FFmpegRunner r(Script("ffmpeg", "exec sleep 30"), "libx264", "dev", Quick());
  std::shared_ptr<StreamProcess> p = r.Start(Context(), Spec("rtsp://127.0.0.1:1/x")).value();
  EXPECT_FALSE(p->Done().WaitFor(100ms));
  p->Stop();
  // Checked without waiting: Stop returns only once the engine has ended. An end that was asked
  // for is not an error, even though the engine was cut short.
  EXPECT_TRUE(p->Done().Done());
  EXPECT_FALSE(p->Err());
}

}  // namespace
}  // namespace quillmere::livetv
