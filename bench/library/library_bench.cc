// What the libraries screen's statistics cost after a catalogue change: the store's
// FileStats plus ItemCounts over 100,000 files of 50,000 works in four libraries, against
// a bare count and sum over media_files timed in the same run ("ratio").
#include <benchmark/benchmark.h>
#include <chrono>

#include "library/sqlstore/sqlstore.h"
#include "tests/testing/migrated_db.h"
#include "tests/testing/tempdir.h"

namespace {

using namespace quillmere;

constexpr int kLibraries = 4;
constexpr int kWorks = 50000;

// A migrated database in its own temporary folder, seeded once, removed with the object.
class BenchDB {
 public:
  // Opens the database inside dir_, which must already exist at that point, and seeds before any
  // caller can reach db().
  BenchDB() : db_(testing::OpenMigrated(Context(), dir_.Join("quillmere.db"), 0)) { Seed(); }
  ~BenchDB() { (void)db_->Close(); }
  sqlitedb::DB& db() { return *db_; }

 private:
  // Each work has one edition and version with two files; one file in twenty is missing,
  // one work in ten is rated 16, one in five waits for a review.
  void Seed() {
    Context ctx;
    // One transaction covers all 250,008 rows, so SQLite commits once instead of once per insert.
    // TRY leaves the lambda with the first failing status.
    Status st = db_->WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
      std::vector<sqlitedb::Bytes> libs, sources;
      for (int l = 0; l < kLibraries; l++) {
        libs.push_back(id::New().Bytes());
        sources.push_back(id::New().Bytes());
        TRY(sqlitedb::Exec(ctx, tx,
                           "INSERT INTO libraries (id, name, kind, created_at, updated_at) VALUES (?, ?, 'movies', 1, 1)",
                           {libs.back(), "Films " + std::to_string(l)}));
        TRY(sqlitedb::Exec(ctx, tx,
                           "INSERT INTO library_sources (id, library_id, root_path, state, state_since, created_at) "
                           "VALUES (?, ?, ?, 'online', 1, 1)",
                           {sources.back(), libs.back(), "/srv/films" + std::to_string(l)}));
      }
      for (int i = 0; i < kWorks; i++) {
        // Works go to the libraries in turn, 12,500 each: work 6 lands in library 2, and its files
        // use the source at the same index.
        size_t l = static_cast<size_t>(i % kLibraries);
        sqlitedb::Bytes item = id::New().Bytes(), ed = id::New().Bytes(), ver = id::New().Bytes();
        std::string key = "film " + std::to_string(i);
        // Numbered parameters let five arguments fill more columns: ?1 is both id and root_id, so
        // the work is its own root, and ?3 serves as match key, title and sort title.
        TRY(sqlitedb::Exec(ctx, tx,
                           "INSERT INTO media_items (id, library_id, kind, root_id, match_key, title, sort_title, "
                           "age_min, match_state, added_at, created_at, updated_at) "
                           "VALUES (?1, ?2, 'movie', ?1, ?3, ?3, ?3, ?4, ?5, 1, 1, 1)",
                           {item, libs[l], key, i % 10 == 0 ? sqlitedb::Arg(16) : sqlitedb::Arg(),
                            i % 5 == 0 ? "pending_review" : "auto"}));
        TRY(sqlitedb::Exec(ctx, tx, "INSERT INTO editions (id, item_id, created_at) VALUES (?, ?, 1)", {ed, item}));
        TRY(sqlitedb::Exec(ctx, tx, "INSERT INTO media_versions (id, edition_id, created_at) VALUES (?, ?, 1)",
                           {ver, ed}));
        for (int f = 0; f < 2; f++) {
          // The running file number 2 * i + f picks the missing ones. Work 10 has files 20 and 21,
          // and only 20 divides by 20, so it is the first file of every tenth work: 5,000 missing
          // out of 100,000.
          TRY(sqlitedb::Exec(ctx, tx,
                             "INSERT INTO media_files (id, source_id, rel_path, size_bytes, mtime, presence, "
                             "presence_since, first_seen_at, last_seen_at, created_at, updated_at, version_id) "
                             "VALUES (?, ?, ?, ?, 1, ?, 1, 1, 1, 1, 1, ?)",
                             {id::New().Bytes(), sources[l], key + "/" + std::to_string(f) + ".mkv",
                              int64_t{1} << 30, (2 * i + f) % 20 == 0 ? "missing" : "present", ver}));
        }
      }
      return Ok();
    });
    // A constructor has no status to return, and figures from a half-filled database would mean
    // nothing, so the run ends here.
    if (!st) std::abort();
  }

  // Declared before db_ because the database path is built from it; members are destroyed in
  // reverse, so the folder also outlives the database object.
  testing::TempDir dir_;
  std::unique_ptr<sqlitedb::DB> db_;
};

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

void BM_StatsAndCountsVsCountSum(benchmark::State& state) {
  // Static because the benchmark library may call this function several times while it settles on
  // an iteration count. Seeding happens on the first call only, outside the timed loop.
  static BenchDB bdb;
  std::shared_ptr<library::sqlstore::Store> store = library::sqlstore::New(bdb.db());
  Context ctx;
  double ref_us = 0, measured_us = 0, stats_us = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto ref = sqlitedb::QueryOne<std::pair<int64_t, int64_t>>(
        ctx, bdb.db().Reader(), "SELECT count(*), sum(size_bytes) FROM media_files", {},
        [](sqlitedb::Rows& r, std::pair<int64_t, int64_t>& p) { return r.Scan(p.first, p.second); });
    ref_us += Since(t0);
    t0 = std::chrono::steady_clock::now();
    // t0 is not reset between the two calls, so measured_us includes FileStats: 300 us for it and
    // 200 us for ItemCounts add 300 to stats_us and 500 to measured_us.
    auto stats = store->FileStats(ctx);
    stats_us += Since(t0);
    auto counts = store->ItemCounts(ctx, 99);
    measured_us += Since(t0);
    // Both results must hold one entry per library, or the timings would describe a different
    // amount of work. The sizes are read only once the results are known to be good.
    if (!ref || !stats || !counts || stats->size() != kLibraries || counts->size() != kLibraries) {
      state.SkipWithError("statistics failed");
    }
  }
  // The sums are divided by the iteration count when reported. The ratio takes the two undivided
  // sums, since the count would cancel out, and stays 0 when no reference time was gathered.
  state.counters["ref_count_sum_us"] = benchmark::Counter(ref_us, benchmark::Counter::kAvgIterations);
  state.counters["stats_counts_us"] = benchmark::Counter(measured_us, benchmark::Counter::kAvgIterations);
  state.counters["file_stats_us"] = benchmark::Counter(stats_us, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = ref_us > 0 ? measured_us / ref_us : 0;
}
BENCHMARK(BM_StatsAndCountsVsCountSum)->Unit(benchmark::kMillisecond);

}  // namespace
