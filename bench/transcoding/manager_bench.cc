// The conversion manager against the raw engine, side by side in the same run:
// - how many simultaneous 1080p-to-720p processor conversions each keep a speed of at least
//   0.97 through the manager, and how many raw engine runs with the same arguments do;
// - Shutdown with 5 live sessions, against killing 5 raw engine runs;
// - the watch tick's folder walk over a run folder of 10,000 segments, against
//   `find -printf %s` over the same folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/process.h"
#include "platform/mediaexec/mediaexec.h"
#include "transcoding/entry.h"
#include "transcoding/ffmpeg/args.h"
#include "transcoding/ffmpeg/ffmpeg.h"
#include "transcoding/manager.h"
#include "bench/transcoding/clip.h"
#include "testing/quick_engine.h"

namespace {

namespace fs = std::filesystem;
using namespace quillmere;
using Clock = std::chrono::steady_clock;

// Must match the d=4 of both generated sources below, since the speeds are worked out from it.
constexpr double kClipSeconds = 4;
const char* const kEngine = "/usr/bin/ffmpeg";

double Since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

using quillmere::testing::QuickEngine;

struct Fixture {
  std::string dir;
  std::string paced;  // the engine reading its input at its own pace
  Fixture() {
    std::string tmpl = (fs::temp_directory_path() / "qmbench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    Command make;
    make.path = kEngine;
    // The picture becomes stream 0 and the sound stream 1, which are the indexes Clip720p names.
    make.args = {"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=24:d=4", "-f", "lavfi",
                 "-i", "sine=d=4", "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", dir + "/clip.mkv"};
    if (!Start(make)->Wait()->Success()) std::abort();
    paced = dir + "/paced-ffmpeg";
    // The option comes before the passed arguments so that it applies to the input, and "$@" keeps
    // each argument whole. exec replaces the shell, so the process started is the engine itself.
    // The temporary stream closes at the end of this statement, before the script is ever run.
    std::ofstream(paced) << "#!/bin/sh\nexec " << kEngine << " -re \"$@\"\n";
    fs::permissions(paced, fs::perms(0755));
  }
  ~Fixture() { fs::remove_all(dir); }
  transcoding::Spec Spec() const { return bench::Clip720p(dir); }
  // Emptying the folder matters: a first segment left from an earlier round would end the wait for
  // the new one at once.
  std::string Fresh(const std::string& name) const {
    std::string out = dir + "/" + name;
    fs::remove_all(out);
    fs::create_directories(out);
    return out;
  }
};

// A raw engine run of the request into folder (not waited for).
Process RawRun(const Fixture& f, const std::string& engine, const std::string& folder) {
  // Close-on-exec keeps this descriptor out of engines that other threads start at the same
  // moment. The parent's copy can be closed right after the start because the child has its own.
  int fd = open((f.dir + "/clip.mkv").c_str(), O_RDONLY | O_CLOEXEC);
  Command cmd = bench::RawCommand(engine, f.Spec(), fd, folder);
  // A group of its own lets SignalGroup reach the engine without hitting the benchmark process.
  cmd.own_process_group = true;
  Process p = Start(cmd).value();
  close(fd);
  return p;
}

// The slowest speed of n raw runs at once: media time after the first segment per wall time.
double RawSlowest(const Fixture& f, int n) {
  std::vector<std::thread> threads;
  // Sized up front so that each thread writes its own slot without a lock; the slots are read only
  // after the joins.
  std::vector<double> speed(n);
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      std::string folder = f.Fresh("raw" + std::to_string(i));
      Process p = RawRun(f, kEngine, folder);
      std::atomic<bool> done{false};
      // Wait blocks, so it runs on its own thread while this one polls for the first segment. The
      // flag also ends the polling if the engine exits without writing one.
      std::thread waiter([&] {
        (void)p.Wait();
        done = true;
      });
      while (!fs::exists(folder + "/seg00000.m4s") && !done) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      Clock::time_point first = Clock::now();
      waiter.join();
      // The first segment holds one second, leaving 3 s of media: finishing them in 3 s is a speed
      // of 1.0, while 3.2 s gives 0.94 and misses the 0.97 mark.
      speed[i] = (kClipSeconds - 1) / Since(first);
    });
  }
  for (auto& t : threads) t.join();
  return *std::min_element(speed.begin(), speed.end());
}

double ManagedSlowest(const Fixture& f, int n) {
  // Both limits sit one above n, leaving room for the n sessions to run at the same time.
  transcoding::Options o{.dir = f.Fresh("conv"), .max_runs = n + 1, .max_encodes = n + 1};
  auto m = transcoding::NewManager(std::make_shared<QuickEngine>(kEngine), o).value();
  std::vector<std::thread> threads;
  std::vector<double> speed(n);
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&, i] {
      const id::ID s = id::New();
      if (!m->Start(Context(), s, f.Spec())) std::abort();
      // The clock starts when Start returns, with no separate wait for a segment, and the same 3 s
      // of media are divided by the time until the session has ended.
      Clock::time_point first = Clock::now();
      while (!m->Info(s)->ended) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      speed[i] = (kClipSeconds - 1) / Since(first);
    });
  }
  for (auto& t : threads) t.join();
  // Shutdown comes after the joins because the threads ask the manager about their sessions until
  // the end.
  m->Shutdown();
  return *std::min_element(speed.begin(), speed.end());
}

// The largest count whose slowest run keeps 0.97: doubling, then halving the gap.
template <class F>
int MostAtSpeed(F slowest) {
  // good is the largest count known to hold the speed and bad the smallest known to miss it; 0
  // means none found yet. If 5 is the true answer, 1, 2 and 4 pass and 8 fails, then 6 fails and 5
  // passes, and 5 is returned. If even 1 fails, the result is 0.
  int good = 0, bad = 0;
  for (int n = 1; n <= 64; n *= 2) {
    if (slowest(n) >= 0.97) {
      good = n;
    } else {
      bad = n;
      break;
    }
  }
  // Nothing failed up to 64, so there is no gap to narrow and 64 is the answer.
  if (bad == 0) return good;
  while (bad - good > 1) {
    int mid = (good + bad) / 2;
    (slowest(mid) >= 0.97 ? good : bad) = mid;
  }
  return good;
}

void BM_SimultaneousConversions(benchmark::State& state) {
  static Fixture f;
  int raw = 0, managed = 0;
  for (auto _ : state) {
    // The two searches run one after the other, so raw and managed conversions do not compete for
    // the processor.
    raw = MostAtSpeed([&](int n) { return RawSlowest(f, n); });
    managed = MostAtSpeed([&](int n) { return ManagedSlowest(f, n); });
  }
  state.counters["raw_runs"] = raw;
  state.counters["manager_runs"] = managed;
  state.counters["ratio"] = raw > 0 ? double(managed) / raw : 0;
}
BENCHMARK(BM_SimultaneousConversions)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_ShutdownFiveSessions(benchmark::State& state) {
  static Fixture f;
  double managed = 0, raw = 0;
  for (auto _ : state) {
    {
      // The inner block destroys the manager before the raw runs start. Starting the five sessions
      // is left out of the time.
      transcoding::Options o{.dir = f.Fresh("conv"), .max_runs = 6, .max_encodes = 6};
      // The paced engine takes about 4 s over the clip, so the sessions are still converting when
      // Shutdown is called; at full speed they might already have finished.
      auto m = transcoding::NewManager(std::make_shared<QuickEngine>(f.paced), o).value();
      for (int i = 0; i < 5; ++i) {
        if (!m->Start(Context(), id::New(), f.Spec())) std::abort();
      }
      Clock::time_point t = Clock::now();
      m->Shutdown();
      managed += Since(t);
    }
    std::vector<Process> runs;
    std::vector<std::string> folders;
    for (int i = 0; i < 5; ++i) {
      folders.push_back(f.Fresh("raw" + std::to_string(i)));
      runs.push_back(RawRun(f, f.paced, folders.back()));
    }
    // Waiting for a first segment from each run makes sure the kill meets engines that are really
    // converting.
    for (const std::string& folder : folders) {
      while (!fs::exists(folder + "/seg00000.m4s")) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    Clock::time_point t = Clock::now();
    // Signal the five groups first and wait afterwards, so the engines die side by side instead of
    // one after another.
    for (Process& p : runs) (void)p.SignalGroup(SIGKILL);
    for (Process& p : runs) (void)p.Wait();
    // The folders go only after the waits, when the engines can no longer write into them. Their
    // removal is part of the measured time.
    for (const std::string& folder : folders) fs::remove_all(folder);
    raw += Since(t);
  }
  state.counters["shutdown_ms"] = managed / state.iterations() * 1000;
  state.counters["kill_ms"] = raw / state.iterations() * 1000;
  state.counters["ratio"] = managed / raw;
}
BENCHMARK(BM_ShutdownFiveSessions)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FolderWalk(benchmark::State& state) {
  static Fixture f;
  // Built once and kept for later calls, since making 10,000 files takes long. The lambda can use
  // f without capturing it because f is static.
  static const std::string folder = [] {
    std::string d = f.Fresh("walk");
    const std::string chunk(1024, 'x');
    for (int i = 0; i < 10000; ++i) {
      char name[32];
      // The name brings its own slash, as in "/seg00042.m4s", so it is appended directly to the
      // folder.
      snprintf(name, sizeof name, "/seg%05d.m4s", i);
      std::ofstream(d + name) << chunk;
    }
    return d;
  }();
  double walk = 0, find = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    benchmark::DoNotOptimize(transcoding::DirSize(folder));
    Clock::time_point t1 = Clock::now();
    Command cmd;
    cmd.path = "/usr/bin/find";
    cmd.args = {"find", folder, "-printf", "%s\n"};
    if (!Output(Context(), cmd)) std::abort();
    walk += std::chrono::duration<double>(t1 - t0).count();
    // This time includes launching find and collecting its output, one size per line, so the ratio
    // compares an in-process walk with a whole external command.
    find += Since(t1);
  }
  state.counters["walk_ms"] = walk / state.iterations() * 1000;
  state.counters["find_ms"] = find / state.iterations() * 1000;
  state.counters["ratio"] = walk / find;
}
BENCHMARK(BM_FolderWalk)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
