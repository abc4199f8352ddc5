// What the launcher and the run control cost a live conversion: a 1080p H.264 clip
// converted to 720p on the processor, through Engine::Start (confined as serve confines
// engines) and by the raw engine with the same arguments, alternately in the same run.
// Figures: the time to the first segment and the steady speed (media time per wall time
// after the first segment), each with its ratio to the raw run.
// Also: the detection's wall time (engine self-tests and processor timing) against one raw
// 1080p encode of 120 frames, and the tone table's computation and write against writing
// the same number of bytes from memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "platform/mediaexec/confine.h"
#include "platform/mediaexec/mediaexec.h"
#include "transcoding/ffmpeg/args.h"
#include "transcoding/ffmpeg/ffmpeg.h"
#include "bench/transcoding/clip.h"

namespace {

namespace fs = std::filesystem;
using namespace quillmere;
using Clock = std::chrono::steady_clock;

constexpr double kClipSeconds = 8;
const char* const kEngine = "/usr/bin/ffmpeg";

struct Fixture {
  std::string dir;
  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "qmbench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    setenv("TMPDIR", dir.c_str(), 1);
    if (!mediaexec::Configure(QM_BINARY_DIR "/quillmere")) std::abort();
    Command make;
    make.path = kEngine;
    make.args = {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=24:d=8", "-f", "lavfi",
                 "-i", "sine=d=8", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", dir + "/clip.mkv"};
    if (!Start(make)->Wait()->Success()) std::abort();
  }
  ~Fixture() { fs::remove_all(dir); }
  transcoding::Spec Spec() const { return bench::Clip720p(dir); }
  std::string Fresh(const std::string& name) const {
    std::string out = dir + "/" + name;
    fs::remove_all(out);
    fs::create_directories(out);
    return out;
  }
};

struct Timing {
  double first_segment = 0;  // seconds
  double steady_speed = 0;   // media seconds per wall second after the first segment
};

// Waits for the first segment, then for the end.
template <typename Ended>
Timing Watch(const std::string& folder, Clock::time_point start, Ended ended) {
  Timing t;
  while (!fs::exists(folder + "/seg00000.m4s") && !ended()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  Clock::time_point first = Clock::now();
  t.first_segment = std::chrono::duration<double>(first - start).count();
  while (!ended()) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  double rest = std::chrono::duration<double>(Clock::now() - first).count();
  t.steady_speed = (kClipSeconds - 1) / rest;  // the first segment holds one second
  return t;
}

Timing Raw(const Fixture& f) {
  std::string folder = f.Fresh("raw");
  int fd = open((f.dir + "/clip.mkv").c_str(), O_RDONLY | O_CLOEXEC);
  Command cmd = bench::RawCommand(kEngine, f.Spec(), fd, folder);
  Clock::time_point start = Clock::now();
  Process p = Start(cmd).value();
  close(fd);
  std::atomic<bool> done{false};
  std::thread waiter([&] {
    (void)p.Wait();
    done = true;
  });
  Timing t = Watch(folder, start, [&] { return done.load(); });
  waiter.join();
  return t;
}

Timing Driven(const Fixture& f) {
  std::string folder = f.Fresh("engine");
  ffmpeg::Engine engine(kEngine);
  Clock::time_point start = Clock::now();
  std::shared_ptr<transcoding::Run> run = engine.Start(Context(), f.Spec(), folder).value();
  Timing t = Watch(folder, start, [&] { return run->Done().Done(); });
  if (run->Err()) std::abort();
  return t;
}

void BM_ConvertTo720p(benchmark::State& state) {
  static Fixture f;
  Timing raw_sum, engine_sum;
  int rounds = 0;
  for (auto _ : state) {
    Timing r = Raw(f), e = Driven(f);
    raw_sum.first_segment += r.first_segment;
    raw_sum.steady_speed += r.steady_speed;
    engine_sum.first_segment += e.first_segment;
    engine_sum.steady_speed += e.steady_speed;
    ++rounds;
  }
  state.counters["first_segment_raw_ms"] = raw_sum.first_segment / rounds * 1000;
  state.counters["first_segment_engine_ms"] = engine_sum.first_segment / rounds * 1000;
  state.counters["first_segment_ratio"] = engine_sum.first_segment / raw_sum.first_segment;
  state.counters["speed_raw"] = raw_sum.steady_speed / rounds;
  state.counters["speed_engine"] = engine_sum.steady_speed / rounds;
  state.counters["speed_ratio"] = engine_sum.steady_speed / raw_sum.steady_speed;
}
BENCHMARK(BM_ConvertTo720p)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

// Detection as the manager runs it at start, against the raw engine encoding the timing's
// 120 frames of 1080p once.
void BM_Detection(benchmark::State& state) {
  static Fixture f;
  double detect = 0, raw = 0;
  int max_height = 0;
  for (auto _ : state) {
    Command cmd;
    cmd.path = kEngine;
    cmd.args = {kEngine, "-nostdin", "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                "testsrc2=size=1920x1080:rate=24", "-frames:v", "120", "-vf", "loop=loop=-1:size=8:start=0"};
    std::vector<std::string> codec =
        ffmpeg::CodecArgs(transcoding::VideoEncode{.width = 1920, .height = 1080, .bitrate = 8000000});
    cmd.args.insert(cmd.args.end(), codec.begin(), codec.end());
    cmd.args.insert(cmd.args.end(), {"-f", "null", "-"});
    Clock::time_point t0 = Clock::now();
    if (!Start(cmd)->Wait()->Success()) std::abort();
    Clock::time_point t1 = Clock::now();
    std::vector<transcoding::Chain> chains = ffmpeg::Engine(kEngine).Chains(Context());
    Clock::time_point t2 = Clock::now();
    raw += std::chrono::duration<double>(t1 - t0).count();
    detect += std::chrono::duration<double>(t2 - t1).count();
    if (!chains.empty()) max_height = chains[0].hardware.max_height;
  }
  state.counters["detection_s"] = detect / state.iterations();
  state.counters["raw_encode_s"] = raw / state.iterations();
  state.counters["ratio"] = detect / raw;
  state.counters["max_height"] = max_height;
}
BENCHMARK(BM_Detection)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The tone table of a conversion start, against writing 3,176,572 bytes already in memory.
void BM_ToneTable(benchmark::State& state) {
  static Fixture f;
  const std::string bytes(3176572, '0');
  double table = 0, plain = 0;
  for (auto _ : state) {
    std::string a = f.Fresh("tone"), b = f.Fresh("plain");
    Clock::time_point t0 = Clock::now();
    if (!ffmpeg::WriteToneTable(a, 1000)) std::abort();
    Clock::time_point t1 = Clock::now();
    int fd = open((b + "/tone.cube").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0 || write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
    close(fd);
    Clock::time_point t2 = Clock::now();
    table += std::chrono::duration<double>(t1 - t0).count();
    plain += std::chrono::duration<double>(t2 - t1).count();
  }
  state.counters["table_ms"] = table / state.iterations() * 1000;
  state.counters["write_ms"] = plain / state.iterations() * 1000;
  state.counters["ratio"] = table / plain;
}
BENCHMARK(BM_ToneTable)->Iterations(10)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
