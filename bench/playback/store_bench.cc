// Touches of playback sessions as media requests make them: 50 sessions, each touched 20
// times a second (one per segment or range served), while another thread writes progress
// reports without pause for 50 other sessions. Two forms run side by side in the same process over a fresh
// database each: the store's Touch (the activity read on the pool, a write transaction only
// when one is due) and the plain form that opens a write transaction for every touch.
//
// Figures per form: the touch latency (p50 and p95, microseconds), the write transactions
// taken by touches per second, and the progress reports written per second; then the ratios
// store ÷ plain of the p95 latency and of the write transactions.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <vector>

#include "base/format.h"
#include "bench/catalog/bench_util.h"
#include "bench/playback/seed.h"
#include "dbgen/playback.h"
#include "playback/sqlstore/sqlstore.h"

namespace quillmere {
namespace {

using bench::Must;
using namespace std::chrono_literals;

constexpr int kSessions = 50;
constexpr int kTouchThreads = 10;  // 5 sessions each
constexpr auto kTouchEvery = 50ms;  // 20 touches a second per session
constexpr auto kRun = 3s;

// Session ids; every other row of the fixture has the zero id.
id::ID Num(int n) {
  std::array<uint8_t, 16> b{};
  b[0] = 0x42;
  b[14] = static_cast<uint8_t>(n >> 8);
  b[15] = static_cast<uint8_t>(n);
  return id::ID(b);
}

struct Figures {
  double p50 = 0, p95 = 0;
  double writes_per_s = 0;   // write transactions taken by touches
  double reports_per_s = 0;  // progress reports written meanwhile
};

double Percentile(std::vector<double> v, int pct) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * pct / 100)];
}

// One run over a fresh database. plain: a write transaction for every touch.
Figures Run(bool plain) {
  bench::MigratedDB mdb;
  sqlitedb::DB& db = mdb.db();
  Context ctx;
  const char* p = "bench_playback_store";
  auto exec = [&](const std::string& sql) { Must(sqlitedb::Exec(ctx, db.Writer(), sql, {}), p); };
  bench::SeedOneFilm(db, p);
  // Touches that wrote: an update of the activity alone (a progress report moves seq too).
  exec("CREATE TABLE bench_touch_writes (n INTEGER NOT NULL)");
  exec("INSERT INTO bench_touch_writes VALUES (0)");
  exec("CREATE TRIGGER bench_touch AFTER UPDATE OF last_activity_at ON playback_sessions "
       "WHEN NEW.seq = OLD.seq BEGIN UPDATE bench_touch_writes SET n = n + 1; END");

  auto store = playback::sqlstore::New(db);
  // The touched sessions, then as many that only report progress (their players keep the
  // writer busy).
  std::vector<playback::Record> sessions;
  std::mt19937 rng(7);
  for (int k = 0; k < 2 * kSessions; k++) {
    playback::Record r;
    r.id = Num(k + 1);
    r.mode = "remux";
    r.plan.mode = "remux";
    r.network = "local";
    // The sessions' last activity spread over the past 15 s, as in a steady state.
    r.started_at = Now() - std::chrono::milliseconds(rng() % 15000);
    Must(store->Create(ctx, r), p);
    sessions.push_back(r);
  }

  std::atomic<bool> stop{false};
  std::atomic<int64_t> reports{0};
  std::thread reporter([&] {
    int64_t seq = 0;
    while (!stop.load()) {
      for (size_t k = kSessions; k < sessions.size(); k++) {
        const playback::Record& r = sessions[k];
        if (stop.load()) break;
        Time now = Now();
        playback::Update u{.session_id = r.id, .position_ms = seq, .state = "playing", .seq = seq,
                           .client_event_at = now, .save = true, .now = now};
        Result<bool> applied = store->Progress(ctx, r, u, false);
        if (!applied) Must(Fail(applied.error()), p);
        reports++;
      }
      seq++;
    }
  });

  std::vector<std::vector<double>> latencies(kTouchThreads);
  std::vector<std::thread> touchers;
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < kTouchThreads; t++) {
    touchers.emplace_back([&, t] {
      auto next = start;
      while (std::chrono::steady_clock::now() - start < kRun) {
        for (int k = t; k < kSessions; k += kTouchThreads) {
          const id::ID session = Num(k + 1);
          double us = bench::Micros([&] {
            if (plain) {
              Must(db.WithTx(ctx,
                             [&](sqlitedb::Tx& tx) {
                               return dbgen::TouchPlaybackSession(
                                   ctx, tx, {.now = UnixMilli(Now()), .id = session.Bytes()});
                             }),
                   p);
            } else {
              Must(store->Touch(ctx, session, Now()), p);
            }
          });
          latencies[t].push_back(us);
        }
        next += kTouchEvery;
        std::this_thread::sleep_until(next);
      }
    });
  }
  for (std::thread& th : touchers) th.join();
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  stop = true;
  reporter.join();

  std::vector<double> all;
  for (const auto& v : latencies) all.insert(all.end(), v.begin(), v.end());
  int64_t touch_writes = 0;
  {
    auto rows = db.Reader().QueryContext(ctx, "SELECT n FROM bench_touch_writes", {}).value();
    if (rows.Next().value_or(false)) (void)rows.Scan(touch_writes);
  }
  Figures f;
  f.p50 = Percentile(all, 50);
  f.p95 = Percentile(all, 95);
  // The plain form takes the writer for every touch, whether or not it changes the row.
  f.writes_per_s = (plain ? static_cast<double>(all.size()) : static_cast<double>(touch_writes)) / seconds;
  f.reports_per_s = static_cast<double>(reports.load()) / seconds;
  return f;
}

void BM_TouchUnderProgressReports(benchmark::State& state) {
  Figures store, plain;
  for (auto _ : state) {
    plain = Run(true);
    store = Run(false);
  }
  state.counters["touch_p50_us"] = store.p50;
  state.counters["touch_p95_us"] = store.p95;
  state.counters["touch_writes_per_s"] = store.writes_per_s;
  state.counters["reports_per_s"] = store.reports_per_s;
  state.counters["plain_touch_p50_us"] = plain.p50;
  state.counters["plain_touch_p95_us"] = plain.p95;
  state.counters["plain_touch_writes_per_s"] = plain.writes_per_s;
  state.counters["plain_reports_per_s"] = plain.reports_per_s;
  state.counters["p95_ratio"] = plain.p95 > 0 ? store.p95 / plain.p95 : 0;
  state.counters["writes_ratio"] = plain.writes_per_s > 0 ? store.writes_per_s / plain.writes_per_s : 0;
}
BENCHMARK(BM_TouchUnderProgressReports)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace quillmere

BENCHMARK_MAIN();
