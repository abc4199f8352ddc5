// What live TV's store costs against the bare database work it stands on, measured side by
// side in one run:
// - a guide of 300,000 programmes through ReplaceGuide (slices of 2,000, each its own write
//   transaction) against the same rows inserted by plain statements in 2,000-row
//   transactions; the figure (ratio) is how many times slower the store is, and
//   ms_longest_hold_* the longest another writer waited meanwhile (a probe writing every
//   millisecond), which must stay near one slice's time;
// - reading 5,000 channels with sealed variants (each opened with the box) against a plain
//   SELECT of the same rows;
// - the service's channel list of those 5,000 channels with 12 hours of guide each (sources,
//   gates, the variant each caller may watch, what is on now and next, the views) against
//   plain SELECTs of the same channels and programmes;
// - importing a list of 5,000 entries with StorePlaylist (identifiers kept by address,
//   variants sealed, the source marked synced) against bare inserts of the same rows in one
//   transaction.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "../catalog/bench_util.h"
#include "dbgen/livetv.h"
#include "livetv/livetv.h"
#include "livetv/sqlstore/sqlstore.h"
#include "platform/secretbox/secretbox.h"
#include "sqlitedb/sqlitedb.h"

namespace {

using namespace quillmere;
using Clock = std::chrono::steady_clock;

// The fixture the benchmarks share: one database with one source and its 5,000 channels. The
// channels also stay in memory so that guides can be generated with their identifiers.
struct Bench {
  bench::MigratedDB migrated;
  // Points into migrated, so it has to be declared after it.
  sqlitedb::DB* db = &migrated.db();
  std::shared_ptr<livetv::sqlstore::Store> store;
  livetv::Source source;
  std::vector<livetv::Channel> channels;

  Bench() {
    Context ctx;
    store = livetv::sqlstore::New(*db, secretbox::Box::New(std::vector<uint8_t>(32, 3)).value());
    source = {.id = id::New(), .kind = "m3u", .name = "Bench", .url = "http://u:p@iptv.example.net/get.php",
              .state = "active", .max_streams = 0, .created_at = Now(), .updated_at = Now()};
    // The source goes in before its channels, which carry its identifier.
    bench::Must(store->SaveSource(ctx, source), "bench_livetv");
    // Two variants per channel give 10,000 sealed addresses; the sealed read benchmark checks for
    // exactly two on the first channel it gets back.
    for (int i = 1; i <= 5000; i++) {
      channels.push_back({.id = id::New(), .source_id = source.id, .number = i, .name = "Chaîne",
                          .variants = {{"hd", "http://u:p@iptv.example.net/live/" + std::to_string(i) + ".ts"},
                                       {"sd", "http://u:p@iptv.example.net/live/" + std::to_string(i) + "-sd.ts"}}});
    }
    bench::Must(store->ReplaceChannels(ctx, source.id, channels), "bench_livetv");
  }
};

// Builds the fixture on first use and hands the same one to each benchmark, so rows that one of
// them leaves behind are seen by the next.
Bench& Shared() {
  static Bench* b = [] {
    auto* x = new Bench();
    // The heap object would otherwise never be destroyed. The handler calls Shared() again, which
    // is sound because it runs at exit, long after b has been set.
    std::atexit([] { delete &Shared(); });
    return x;
  }();
  return *b;
}

// Writes a setting every millisecond until stopped; keeps the longest wait for the writer.
class Probe {
 public:
  // The thread starts writing as soon as the object is built and keeps a reference to db, which
  // must outlive it.
  explicit Probe(sqlitedb::DB& db) : thread_([this, &db] {
    Context ctx;
    while (!stop_) {
      // The time covers getting the writer and the small upsert itself. If another transaction
      // holds the writer for 40 ms, the probe records one sample of about 40 ms, not forty short
      // ones.
      Clock::time_point t0 = Clock::now();
      (void)sqlitedb::Exec(ctx, db.Writer(),
                           "INSERT INTO settings (key, value, updated_at) VALUES ('bench.probe', '1', 0) "
                           "ON CONFLICT (key) DO UPDATE SET updated_at = updated_at + 1");
      double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
      // A separate compare and store is enough, as only the probe thread writes this value.
      if (ms > longest_) longest_ = ms;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }) {}
  // Call it exactly once before the object goes away: destroying a thread that was not joined ends
  // the process, and joining twice throws. The join lets the write in progress finish, so its wait
  // is counted too.
  double Stop() {
    stop_ = true;
    thread_.join();
    return longest_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<double> longest_{0};
  // Declared last so that stop_ and longest_ are initialised before the thread begins to read
  // them.
  std::thread thread_;
};

// Builds n half-hour programmes, filling one time slot across all channels before moving to the
// next. The channel list must not be empty, because its size is used as a divisor.
std::vector<livetv::Programme> Guide(const std::vector<livetv::Channel>& channels, size_t n) {
  std::vector<livetv::Programme> out;
  out.reserve(n);
  Time start = FromUnixMilli(1'800'000'000'000);
  for (size_t i = 0; i < n; ++i) {
    const livetv::Channel& c = channels[i % channels.size()];
    // With 5,000 channels, programme 5,001 belongs to channel index 1 and slot 1, so it starts 30
    // minutes after the guide does. 300,000 programmes make 60 slots, or 30 hours.
    Time at = start + minutes(30) * static_cast<int64_t>(i / channels.size());
    out.push_back({.id = id::New(), .channel_id = c.id, .start = at, .end = at + minutes(30), .title = "Journal",
                   .description = "Les informations de la mi-journée."});
  }
  return out;
}

void BM_ReplaceGuideAgainstBareInserts(benchmark::State& state) {
  Bench& b = Shared();
  Context ctx;
  // Generated once, before the loop, so neither side is charged for it and both store the same
  // programmes.
  std::vector<livetv::Programme> guide = Guide(b.channels, 300'000);
  double store_ns = 0, bare_ns = 0, store_hold = 0, bare_hold = 0;
  for (auto _ : state) {
    // The probe runs before the clock starts and is stopped after the clock is read, so waiting
    // for its thread to end is not counted as store time.
    Probe p1(*b.db);
    Clock::time_point t0 = Clock::now();
    if (!b.store->ReplaceGuide(ctx, b.source.id, guide)) state.SkipWithError("replace");
    store_ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    store_hold = std::max(store_hold, p1.Stop());

    (void)sqlitedb::Exec(ctx, b.db->Writer(), "DELETE FROM tv_programmes");
    // A new probe, started after the table was emptied, keeps that large delete out of the bare
    // side's longest wait. The emptying itself lets the bare inserts start without the store's
    // 300,000 rows.
    Probe p2(*b.db);
    t0 = Clock::now();
    // 150 transactions of 2,000 rows. The writer is released between them, which gives the probe
    // its chance to get in.
    for (size_t at = 0; at < guide.size(); at += 2000) {
      Status st = b.db->WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
        for (size_t i = at; i < std::min(guide.size(), at + 2000); ++i) {
          const livetv::Programme& p = guide[i];
          TRY(sqlitedb::Exec(ctx, tx,
                             "INSERT INTO tv_programmes (id, channel_id, start_at, end_at, title, subtitle, "
                             "description, category, icon) VALUES (?, ?, ?, ?, ?, '', ?, '', '')",
                             {p.id.Bytes(), p.channel_id.Bytes(), UnixMilli(p.start), UnixMilli(p.end), p.title,
                              p.description}));
        }
        return Ok();
      });
      if (!st) state.SkipWithError("bare");
    }
    bare_ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    bare_hold = std::max(bare_hold, p2.Stop());
    (void)sqlitedb::Exec(ctx, b.db->Writer(), "DELETE FROM tv_programmes");
  }
  // Times are summed in nanoseconds, so dividing by 1e6 and then by n gives milliseconds per
  // iteration. The two longest waits are maxima over the run and are not averaged.
  const double n = static_cast<double>(state.iterations());
  state.counters["ms_store"] = store_ns / 1e6 / n;
  state.counters["ms_bare"] = bare_ns / 1e6 / n;
  state.counters["ratio"] = bare_ns > 0 ? store_ns / bare_ns : 0;
  state.counters["ms_longest_hold_store"] = store_hold;
  state.counters["ms_longest_hold_bare"] = bare_hold;
}
// A single iteration already stores the guide twice. Real time is reported because the work
// competes with the probe's thread for the writer.
BENCHMARK(BM_ReplaceGuideAgainstBareInserts)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_SealedChannelsAgainstPlainSelect(benchmark::State& state) {
  Bench& b = Shared();
  Context ctx;
  double store_ns = 0, plain_ns = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    Result<std::vector<livetv::Channel>> got = b.store->Channels(ctx);
    // t1 closes the store's interval and opens the plain one, so the checks below fall outside
    // both.
    Clock::time_point t1 = Clock::now();
    Result<std::vector<dbgen::TvChannel>> rows = dbgen::ListTVChannels(ctx, b.db->Reader());
    Clock::time_point t2 = Clock::now();
    // The size is tested before front(), so an empty list is never dereferenced. Exactly 5,000
    // channels are expected, so the database must hold only the fixture's own when this runs.
    if (!got || !rows || got->size() != 5000 || got->front().variants.size() != 2) state.SkipWithError("read");
    store_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    plain_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ms_store"] = store_ns / 1e6 / n;
  state.counters["ms_plain"] = plain_ns / 1e6 / n;
  state.counters["ratio"] = plain_ns > 0 ? store_ns / plain_ns : 0;
}
BENCHMARK(BM_SealedChannelsAgainstPlainSelect)->Unit(benchmark::kMillisecond)->UseRealTime();

// The caller the channel list is built for. The benchmark expects all 5,000 channels back, so this
// principal has to pass every gate the service applies.
identity::Principal Viewer() {
  identity::Principal p;
  p.role = identity::kRoleAdult;
  p.policy.live_tv_allowed = true;
  p.network = std::string(identity::kNetworkLocal);
  return p;
}

void BM_ChannelListAgainstPlainSelect(benchmark::State& state) {
  Bench& b = Shared();
  Context ctx;
  // 12 hours of guide per channel, from half an hour ago: what is on now and next.
  const Time now = Now();
  // 25 slots of 30 minutes for 5,000 channels make 125,000 programmes. Slot 0 ends at now, slot 1
  // is the one on air, and slot 24 ends 12 hours from now.
  std::vector<livetv::Programme> guide;
  guide.reserve(b.channels.size() * 25);
  for (int slot = 0; slot < 25; slot++) {
    const Time at = now - minutes(30) + minutes(30) * slot;
    for (const livetv::Channel& c : b.channels)
      guide.push_back({.id = id::NewAt(at), .channel_id = c.id, .start = at, .end = at + minutes(30),
                       .title = "Journal", .icon = "https://img.example.org/p.jpg"});
  }
  // Setup, outside the timing: this puts the generated guide in place for the shared source, so
  // that the service has something to show as now and next.
  bench::Must(b.store->ReplaceGuide(ctx, b.source.id, guide), "bench_livetv");
  livetv::Service svc(livetv::Config{.store = b.store});
  svc.SetIPTV(true);
  const identity::Principal viewer = Viewer();
  double svc_ns = 0, plain_ns = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    Result<std::vector<livetv::ChannelView>> got = svc.Channels(ctx, viewer);
    Clock::time_point t1 = Clock::now();
    Result<std::vector<dbgen::TvChannel>> rows = dbgen::ListTVChannels(ctx, b.db->Reader());
    // Taken again in each iteration so the plain query's window starts at the current time, as the
    // service's answer does. The 12 hours are 43,200,000 ms, which fits an int before being added.
    const int64_t from = UnixMilli(Now());
    Result<std::vector<dbgen::TvProgramme>> on =
        dbgen::ListTVProgrammes(ctx, b.db->Reader(), {.from_ms = from, .to_ms = from + 12 * 3600 * 1000});
    Clock::time_point t2 = Clock::now();
    // Requiring both now and next on the first channel shows that the service really consulted the
    // guide; without it the ratio would compare unequal work.
    if (!got || !rows || !on || got->size() != 5000 || !got->front().now || !got->front().next)
      state.SkipWithError("read");
    svc_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    plain_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ms_service"] = svc_ns / 1e6 / n;
  state.counters["ms_plain"] = plain_ns / 1e6 / n;
  state.counters["ratio"] = plain_ns > 0 ? svc_ns / plain_ns : 0;
}
BENCHMARK(BM_ChannelListAgainstPlainSelect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StorePlaylistAgainstBareInserts(benchmark::State& state) {
  Bench& b = Shared();
  Context ctx;
  livetv::Service svc(livetv::Config{.store = b.store});
  livetv::Source src{.id = id::New(), .kind = "m3u", .name = "Import", .url = "http://iptv.example.net/list.m3u",
                     .state = "active", .max_streams = 0, .created_at = Now(), .updated_at = Now()};
  bench::Must(b.store->SaveSource(ctx, src), "bench_livetv");
  livetv::m3u::Playlist list;
  for (int i = 1; i <= 5000; i++) {
    list.entries.push_back({.name = "Chaîne " + std::to_string(i), .number = i, .guide_id = "c" + std::to_string(i),
                            .logo = "https://logos.example.org/" + std::to_string(i) + ".png", .group = "Info",
                            .url = "http://u:p@iptv.example.net/live/" + std::to_string(i) + ".ts"});
  }
  // A second source with its own identifier receives the bare rows, so they can be deleted after
  // each round without touching what the service stored.
  livetv::Source bare = src;
  bare.id = id::New();
  bench::Must(b.store->SaveSource(ctx, bare), "bench_livetv");
  const id::ID bare_source = bare.id;
  double store_ns = 0, bare_ns = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    // Nothing clears src between rounds, so from the second iteration on the import meets channels
    // it has already stored, while the bare side inserts into an emptied source each time.
    if (!svc.StorePlaylist(ctx, list, src)) state.SkipWithError("store");
    store_ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();

    t0 = Clock::now();
    Status st = b.db->WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
      // The variants column gets its JSON by joining text, with the address left unsealed. That
      // works because the addresses built above contain no quotes or backslashes.
      for (const livetv::m3u::Entry& e : list.entries) {
        TRY(sqlitedb::Exec(ctx, tx,
                           "INSERT INTO tv_channels (id, source_id, number, name, service, variants, logo, grp, "
                           "guide_id, updated_at) VALUES (?, ?, ?, ?, '', ?, ?, ?, ?, 0)",
                           {id::New().Bytes(), bare_source.Bytes(), e.number, e.name,
                            R"([{"quality":"auto","url":")" + e.url + R"("}])", e.logo, e.group, e.guide_id}));
      }
      return Ok();
    });
    // Read before the status check and the delete that follows, so clearing the bare rows is not
    // timed.
    bare_ns += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    if (!st) state.SkipWithError("bare");
    (void)sqlitedb::Exec(ctx, b.db->Writer(), "DELETE FROM tv_channels WHERE source_id = ?", {bare_source.Bytes()});
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ms_store"] = store_ns / 1e6 / n;
  state.counters["ms_bare"] = bare_ns / 1e6 / n;
  state.counters["ratio"] = bare_ns > 0 ? store_ns / bare_ns : 0;
}
// Registered after the read benchmarks because it leaves its own channels in the shared database,
// and those benchmarks expect exactly 5,000.
BENCHMARK(BM_StorePlaylistAgainstBareInserts)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
