// The administrators' live list, which every start and every saving progress report
// rebuilds whole to publish one entry: 200 live sessions (half of them converting, with a
// runner asked about each), against the store's read of the same 200 sessions alone in the
// same run. The figure is the share of the rebuild spent beyond the read.
#include <benchmark/benchmark.h>

#include <chrono>

#include "bench/catalog/bench_util.h"
#include "bench/playback/seed.h"
#include "playback/service.h"
#include "playback/sqlstore/sqlstore.h"

namespace quillmere {
namespace {

using bench::Must;
using Clock = std::chrono::steady_clock;

// A runner that knows every conversion, as the manager would.
class Runner final : public playback::Runner {
 public:
  std::vector<id::ID> Active() override { return {}; }
  bool CanEncodeVideo() override { return true; }
  std::optional<std::string> File(const id::ID&, std::string_view) override { return std::nullopt; }
  transcoding::Hardware Hardware() override { return {}; }
  std::optional<transcoding::Info> Info(const id::ID&) override {
    return transcoding::Info{.offset = seconds(60), .speed = 1.4, .produced = seconds(300), .chain = "processor"};
  }
  Status Start(const Context&, const id::ID&, const transcoding::Spec&) override { return Ok(); }
  void Stop(const id::ID&) override {}
};

void BM_LiveList(benchmark::State& state) {
  bench::MigratedDB mdb;
  sqlitedb::DB& db = mdb.db();
  Context ctx;
  const char* p = "bench_playback_live";
  auto exec = [&](const std::string& sql) { Must(sqlitedb::Exec(ctx, db.Writer(), sql, {}), p); };
  bench::SeedOneFilm(db, p);
  exec("INSERT INTO media_streams (file_id, stream_index, kind, codec, width, height) "
       "VALUES (zeroblob(16), 0, 'video', 'hevc', 3840, 2160)");
  exec("INSERT INTO media_streams (file_id, stream_index, kind, codec, channels) "
       "VALUES (zeroblob(16), 1, 'audio', 'eac3', 6)");
  auto store = playback::sqlstore::New(db);
  Time now = Now();
  for (int k = 0; k < 200; k++) {
    playback::Record r;
    r.id = id::New();
    r.mode = k % 2 ? "transcode" : "direct_play";
    r.plan.mode = r.mode;
    r.plan.tracks = {playback::Track{.kind = "video", .stream = 0, .action = k % 2 ? "transcode" : "copy",
                                     .codec = "hevc", .out_width = 1920, .out_height = 1080, .encoder = "libx264"},
                     playback::Track{.kind = "audio", .stream = 1, .action = "transcode", .codec = "eac3"}};
    r.network = "local";
    r.started_at = r.last_activity = now;
    Must(store->Create(ctx, r), p);
  }
  playback::Options o;
  o.runner = std::make_shared<Runner>();
  auto svc = playback::NewService(store, nullptr, nullptr, std::move(o));
  identity::Principal admin{.role = "admin"};
  double list = 0, read = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    auto live = svc->LiveSessions(ctx, admin);
    Clock::time_point t1 = Clock::now();
    auto rows = store->Live(ctx, now - minutes(5), 500);
    Clock::time_point t2 = Clock::now();
    if (!live || live->size() != 200 || !rows) state.SkipWithError("live list incomplete");
    list += std::chrono::duration<double>(t1 - t0).count();
    read += std::chrono::duration<double>(t2 - t1).count();
  }
  double n = static_cast<double>(state.iterations());
  state.counters["list_ms"] = list * 1000 / n;
  state.counters["store_read_ms"] = read * 1000 / n;
  state.counters["ratio"] = read > 0 ? list / read : 0;
}
BENCHMARK(BM_LiveList)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillmere

BENCHMARK_MAIN();
