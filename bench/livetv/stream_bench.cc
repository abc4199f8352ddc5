// What relaying a channel costs against doing the same work directly, side by side in one
// run, over a 20-second MPEG-TS made once by FFmpeg and served by a loopback server:
// - opening a stream through the hub (the runner starts FFmpeg, the feeder pipes the source,
//   the hub polls for the first playlist) against plain FFmpeg reading the same address and
//   writing the same HLS, timed until its playlist exists; the figure (ratio) is how many
//   times longer the hub takes;
// - the feeder copying the source into a sink that drops it, against `curl -o /dev/null` of
//   the same address; ratio is the feeder's time over curl's.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "livetv/feeder.h"
#include "livetv/hub.h"
#include "livetv/runner.h"
#include "testing/test_server.h"

namespace {

using namespace quillmere;
using Clock = std::chrono::steady_clock;

constexpr const char* kFFmpeg = "/usr/bin/ffmpeg";

struct Source {
  std::string dir;
  std::string body;
  std::unique_ptr<testing::TestServer> server;

  Source() {
    char tmpl[] = "/tmp/qm-stream-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    Command make;
    make.path = kFFmpeg;
    make.args = {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=640x360:rate=25:duration=20", "-f",
                 "lavfi", "-i", "sine=frequency=440:duration=20", "-c:v", "libx264", "-preset", "ultrafast", "-g",
                 "25", "-c:a", "aac", "-f", "mpegts", dir + "/src.ts"};
    if (!Output(Context(), make)) std::abort();
    std::ifstream in(dir + "/src.ts", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    body = ss.str();
    server = std::make_unique<testing::TestServer>(
        [this](const testing::SeenRequest&) { return testing::Reply{.headers = {{"Content-Type", "video/mp2t"}}, .body = body}; });
  }
  ~Source() { std::filesystem::remove_all(dir); }
};

Source& Shared() {
  static Source* s = new Source();
  return *s;
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

void BM_WatchAgainstPlainFFmpeg(benchmark::State& state) {
  if (access(kFFmpeg, X_OK) != 0) return state.SkipWithError("no ffmpeg");
  Source& src = Shared();
  const std::string url = src.server->URL("/src.ts");
  auto hub = livetv::NewHub(src.dir + "/live", std::make_shared<livetv::FFmpegRunner>(kFFmpeg, "libx264"), 0, {})
                 .value();
  double hub_ms = 0, plain_ms = 0;
  int n = 0;
  for (auto _ : state) {
    const std::string key = "k" + std::to_string(n++);
    Clock::time_point t0 = Clock::now();
    Status st = hub->OpenSpec(Context(), key, "g", 0, livetv::StreamSpec{.input_url = url, .allow_local = true});
    hub_ms += Ms(Clock::now() - t0);
    if (!st) state.SkipWithError(st.error().Message().c_str());
    hub->StopKey(key);

    const std::string out = src.dir + "/plain-" + key;
    std::filesystem::create_directories(out);
    Command plain;
    plain.path = kFFmpeg;
    plain.args = {"ffmpeg", "-nostdin", "-v", "error", "-i", url, "-map", "0:v:0?", "-map", "0:a:0?", "-c:v", "copy",
                  "-c:a", "aac", "-b:a", "192k", "-ac", "2", "-f", "hls", "-hls_time", "2", "-hls_list_size", "90",
                  "-hls_flags", "delete_segments+independent_segments+omit_endlist", "-hls_segment_filename",
                  "seg%d.ts", "index.m3u8"};
    plain.dir = out;
    t0 = Clock::now();
    Process p = Start(plain).value();
    struct stat sb;
    while (::stat((out + "/index.m3u8").c_str(), &sb) != 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    plain_ms += Ms(Clock::now() - t0);
    (void)p.Signal(SIGKILL);
    (void)p.Wait();
    std::filesystem::remove_all(out);
  }
  hub->Close();
  state.counters["ms_hub"] = hub_ms / n;
  state.counters["ms_plain"] = plain_ms / n;
  state.counters["ratio"] = plain_ms > 0 ? hub_ms / plain_ms : 0;
}
BENCHMARK(BM_WatchAgainstPlainFFmpeg)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FeederAgainstCurl(benchmark::State& state) {
  if (access("/usr/bin/curl", X_OK) != 0) return state.SkipWithError("no curl");
  Source& src = Shared();
  const std::string url = src.server->URL("/src.ts");
  livetv::Feeder feeder(livetv::StreamHTTPClient(true));
  double feed_ms = 0, curl_ms = 0;
  int64_t bytes = 0;
  int n = 0;
  for (auto _ : state) {
    n++;
    Clock::time_point t0 = Clock::now();
    Status st = feeder.Run(Context(), url, [&](std::string_view d) {
      bytes += static_cast<int64_t>(d.size());
      return Ok();
    });
    feed_ms += Ms(Clock::now() - t0);
    if (!st) state.SkipWithError(st.error().Message().c_str());
    Command curl;
    curl.path = "/usr/bin/curl";
    curl.args = {"curl", "-s", "-o", "/dev/null", url};
    t0 = Clock::now();
    if (!Output(Context(), curl)) state.SkipWithError("curl");
    curl_ms += Ms(Clock::now() - t0);
  }
  state.counters["bytes"] = static_cast<double>(bytes) / n;
  state.counters["ms_feeder"] = feed_ms / n;
  state.counters["ms_curl"] = curl_ms / n;
  state.counters["ratio"] = curl_ms > 0 ? feed_ms / curl_ms : 0;
}
BENCHMARK(BM_FeederAgainstCurl)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
