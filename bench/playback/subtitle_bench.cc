// Converting a 16 MiB SubRip file (the largest sidecar served) to WebVTT, against the
// engine's own conversion of the same file (`ffmpeg -i x.srt x.vtt`) in the same run. The
// conversion runs on the request of a player asking for a sidecar track.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/format.h"
#include "playback/webvtt.h"

namespace {

using namespace quillmere;
using Clock = std::chrono::steady_clock;

// Cues of two lines with a little markup, in Windows-1252, up to 16 MiB.
std::string BigSRT() {
  std::string out;
  out.reserve(16 << 20);
  for (int i = 1; out.size() < (16u << 20) - 200; ++i) {
    int64_t ms = int64_t{i} * 2000;
    out += Sprintf("%d\r\n%02d:%02d:%02d,%03d --> %02d:%02d:%02d,%03d\r\n<i>R\xE9plique</i> num\xE9ro %d & suite\r\n"
                   "seconde ligne\r\n\r\n",
                   i, ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000, (ms + 1500) / 3600000,
                   (ms + 1500) / 60000 % 60, (ms + 1500) / 1000 % 60, (ms + 1500) % 1000, i);
  }
  return out;
}

void BM_ConvertSubtitle(benchmark::State& state) {
  if (std::system("command -v ffmpeg >/dev/null 2>&1") != 0) {
    state.SkipWithError("ffmpeg is not installed");
    return;
  }
  const std::string srt = BigSRT();
  char tmpl[] = "/tmp/qm-subtitle-bench-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::ofstream(dir + "/x.srt", std::ios::binary) << srt;
  const std::string ffmpeg = "ffmpeg -v error -y -sub_charenc CP1252 -i " + dir + "/x.srt " + dir + "/x.vtt";
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    std::string vtt = playback::ConvertSubtitle("srt", srt);
    benchmark::DoNotOptimize(vtt);
    Clock::time_point t1 = Clock::now();
    if (std::system(ffmpeg.c_str()) != 0) state.SkipWithError("ffmpeg failed");
    Clock::time_point t2 = Clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    theirs += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["ours_ms"] = ours * 1000 / static_cast<double>(state.iterations());
  state.counters["ffmpeg_ms"] = theirs * 1000 / static_cast<double>(state.iterations());
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
  std::system(("rm -rf " + dir).c_str());
}
BENCHMARK(BM_ConvertSubtitle)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
