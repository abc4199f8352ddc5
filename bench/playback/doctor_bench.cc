// The playback doctor's work on each progress report, with 2,000 sessions measured at once
// (its eviction size), as a ratio to the automatic-quality adaptor's work on the same
// report in the same run: both sit on the progress path of every player, under one lock.
// The store is kept in memory, so the figure is the doctor's own cost.
#include <benchmark/benchmark.h>

#include <chrono>
#include <map>
#include <mutex>
#include <vector>

#include "playback/adaptor.h"
#include "playback/doctor.h"
#include "playback/service.h"

namespace {

using namespace quillmere;
using Clock = std::chrono::steady_clock;

class MemoryHealth final : public playback::HealthStore {
 public:
  Result<std::optional<playback::Health>> Health(const Context&, const id::ID&) override {
    return std::optional<playback::Health>();
  }
  Status PurgeHealth(const Context&) override { return Ok(); }
  Status SaveHealth(const Context&, const id::ID& s, const playback::Health& h) override {
    std::lock_guard lk(mu_);
    rows_[s] = h;
    return Ok();
  }

 private:
  std::mutex mu_;
  std::map<id::ID, playback::Health> rows_;
};

void BM_DoctorObserve(benchmark::State& state) {
  constexpr int kSessions = 2000;
  auto doc = std::make_shared<playback::Doctor>(std::make_shared<MemoryHealth>());
  doc->SetOn(true);
  playback::Adaptor adapt;
  std::vector<playback::Record> recs(kSessions);
  for (playback::Record& r : recs) {
    r.id = id::New();
    r.account_id = id::New();
    r.plan.mode = "transcode";
    r.plan.media_bitrate = 20'000'000;
    r.plan.tracks = {playback::Track{.kind = "video", .action = "transcode", .out_bitrate = 8'000'000}};
  }
  Context ctx;
  logging::Logger log;
  Time t0 = Now();
  // Every session once, so that the reports measured are those of known sessions.
  for (const playback::Record& r : recs) {
    doc->Observe(ctx, log, std::nullopt, t0, r, playback::ProgressEvent{.state = "playing"});
  }
  double doctor = 0, adaptor = 0;
  int64_t i = 0;
  for (auto _ : state) {
    const playback::Record& r = recs[size_t(i % kSessions)];
    Time now = t0 + std::chrono::milliseconds(i / kSessions * 10'000 + 1);
    playback::ProgressEvent ev{.position_ms = i, .state = "playing", .throughput_bps = 9'000'000 + i % 5'000'000,
                               .buffer_ms = 12'000};
    playback::ConversionState conv{.speed = 1.4, .produced = std::chrono::seconds(60)};
    Clock::time_point a = Clock::now();
    doc->Observe(ctx, log, conv, now, r, ev);
    Clock::time_point b = Clock::now();
    auto advice = adapt.Observe(now, {r.account_id, r.account_id, r.id},
                                {.playing_bps = 8'000'000, .source_bps = 20'000'000, .active = true,
                                 .throughput_bps = ev.throughput_bps, .buffer_ms = 12'000});
    Clock::time_point c = Clock::now();
    benchmark::DoNotOptimize(advice);
    doctor += std::chrono::duration<double>(b - a).count();
    adaptor += std::chrono::duration<double>(c - b).count();
    ++i;
  }
  state.counters["doctor_us"] = doctor / state.iterations() * 1e6;
  state.counters["adaptor_us"] = adaptor / state.iterations() * 1e6;
  state.counters["ratio"] = doctor / adaptor;
}
BENCHMARK(BM_DoctorObserve)->Unit(benchmark::kMicrosecond);

}  // namespace
