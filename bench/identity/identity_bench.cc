// What a password check costs, alone and under a burst, and what the four derivation slots
// keep the memory at; and what the failure throttle's bookkeeping costs with a large table,
// against a small one in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "identity/hasher.h"
#include "identity/throttle.h"

namespace {

using quillmere::Context;
using quillmere::identity::Hasher;
using quillmere::identity::Throttle;

// The peak resident memory since the last reset, in KiB (VmHWM); resetting it needs
// /proc/self/clear_refs, else the figures are the process's peak so far.
long PeakKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// The peak while n callers hash at once, after a reset.
long PeakWith(Hasher& h, int n) {
  ResetPeak();
  std::vector<std::thread> ts;
  for (int i = 0; i < n; ++i) ts.emplace_back([&] { benchmark::DoNotOptimize(h.Hash(Context(), "password")); });
  for (auto& t : ts) t.join();
  return PeakKiB();
}

void BM_Hash(benchmark::State& state) {
  static Hasher h;
  for (auto _ : state) benchmark::DoNotOptimize(h.Hash(Context(), "correct horse battery"));
}
BENCHMARK(BM_Hash)->Threads(1)->Threads(16)->UseRealTime();

void BM_Verify(benchmark::State& state) {
  static Hasher h;
  static const std::string stored = *h.Hash(Context(), "correct horse battery");
  for (auto _ : state) benchmark::DoNotOptimize(h.Verify(Context(), "correct horse battery", stored));
}
BENCHMARK(BM_Verify)->Threads(1)->Threads(16)->UseRealTime();

// 16 callers at once against one: the slots keep the peak near 4 derivations of 19 MiB.
void BM_HashPeakMemory(benchmark::State& state) {
  Hasher h;
  long one = 0, sixteen = 0;
  for (auto _ : state) {
    one = PeakWith(h, 1);
    sixteen = PeakWith(h, 16);
  }
  state.counters["peak_one_mib"] = static_cast<double>(one) / 1024;
  state.counters["peak_16_mib"] = static_cast<double>(sixteen) / 1024;
  state.counters["ratio_16_to_one"] = one > 0 ? static_cast<double>(sixteen) / static_cast<double>(one) : 0;
}
BENCHMARK(BM_HashPeakMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

// Begin, Fail and release on keys of a table of n entries; the same done on a table of 100
// in the same run gives the ratio.
double ThrottleNanos(size_t n, int ops) {
  quillmere::Time now = quillmere::FromUnixMilli(1'700'000'000'000);
  Throttle t([&] { return now; });
  t.max_keys = n + 1000;  // hold the whole table: measure the size, not the pruning
  std::vector<std::string> keys;
  for (size_t i = 0; i < n; ++i) {
    keys.push_back("ip:10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
                   std::to_string(i % 256));
    t.Fail({keys.back()});
  }
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < ops; ++i) {
    const std::string& k = keys[static_cast<size_t>(i * 7919) % n];
    Throttle::Attempt a = t.Begin({k});
    t.Fail({k});
    if (a.release) a.release();
    now += std::chrono::milliseconds(1);
  }
  return std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count() / ops;
}

void BM_ThrottleBeginFail(benchmark::State& state) {
  size_t n = static_cast<size_t>(state.range(0));
  double large = 0, small = 0;
  for (auto _ : state) {
    large = ThrottleNanos(n, 20000);
    small = ThrottleNanos(100, 20000);
  }
  state.counters["ns_per_attempt"] = large;
  state.counters["ratio_vs_100_keys"] = large / small;
}
BENCHMARK(BM_ThrottleBeginFail)->Arg(10000)->Arg(50000)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
