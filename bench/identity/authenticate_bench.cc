// What authenticating a request costs with 64 callers at once on a real database: p50 and
// p99 of Authenticate (with the touch writes of its sessions) against the bare look-up of
// a session by its token in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <thread>

#include "identity/service.h"
#include "identity/sqlstore/sqlstore.h"
#include "testing/migrated_db.h"
#include "testing/tempdir.h"

namespace {

using namespace quillmere;
using namespace quillmere::identity;

constexpr int kCallers = 64;
constexpr int kCallsEach = 300;

struct Percentiles {
  double p50 = 0, p99 = 0;
};

// Runs f(caller) kCallsEach times on each of kCallers threads; the latencies in
// microseconds.
template <class F>
Percentiles Measure(F f) {
  std::vector<std::vector<double>> each(kCallers);
  std::vector<std::thread> ts;
  for (int c = 0; c < kCallers; ++c) {
    ts.emplace_back([&, c] {
      for (int i = 0; i < kCallsEach; ++i) {
        auto start = std::chrono::steady_clock::now();
        f(c);
        each[c].push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
      }
    });
  }
  for (auto& t : ts) t.join();
  std::vector<double> all;
  for (auto& v : each) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  return {all[all.size() / 2], all[all.size() * 99 / 100]};
}

// state.range(0): 1 when every request records its use (a touch write each time), 0 for the
// default of one touch a minute.
void BM_Authenticate64(benchmark::State& state) {
  testing::TempDir tmp;
  Context ctx;
  auto db = testing::OpenMigrated(ctx, tmp.Join("quillmere.db"), 0);
  auto store = sqlstore::New(*db);
  Config cfg;
  if (state.range(0) == 1) cfg.touch_every = std::chrono::milliseconds(1);
  auto hasher = std::make_shared<Hasher>(Argon2Params{.memory_kib = 64, .iterations = 1, .parallelism = 1});
  auto svc = *NewService(store, {.config = cfg, .hasher = hasher, .meters = telemetry::MeterProvider::New()});
  Account a{.id = id::New(), .email = "bench@example.org", .display_name = "Bench", .color = "#000000",
            .locale = "fr", .role = "adult"};
  (void)store->CreateAccount(ctx, a, *hasher->Hash(ctx, "Kx9#mPq2vL"), Now());
  (void)store->PutPolicy(ctx, a.id, DefaultPolicy("adult"), Now());
  RequestMeta meta{*net::Addr::Parse("192.168.1.2"), "local"};
  std::vector<std::string> tokens;
  for (int c = 0; c < kCallers; ++c) {
    tokens.push_back(svc->Login(ctx, "bench@example.org", "Kx9#mPq2vL", "", {"TV", "web", ""}, meta)->token);
  }
  Percentiles auth, lookup;
  for (auto _ : state) {
    auth = Measure([&](int c) { benchmark::DoNotOptimize(svc->Authenticate(ctx, tokens[c], meta)); });
    lookup = Measure([&](int c) { benchmark::DoNotOptimize(store->GetSessionByTokenHash(ctx, HashSecret(tokens[c]))); });
  }
  state.counters["auth_p50_us"] = auth.p50;
  state.counters["auth_p99_us"] = auth.p99;
  state.counters["lookup_p50_us"] = lookup.p50;
  state.counters["lookup_p99_us"] = lookup.p99;
  state.counters["ratio_p50"] = auth.p50 / lookup.p50;
  state.counters["ratio_p99"] = auth.p99 / lookup.p99;
}
BENCHMARK(BM_Authenticate64)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
