// What a search of the index costs as the catalogue grows: a word query and a trigram query
// over 50,000 indexed works, each run side by side with the same query over 5,000 works.
// The figure is the ratio of the two 95th percentiles (p95_ratio): the index is reached by
// its full-text tables, so ten times the works should cost far less than ten times the time.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <mutex>

#include "base/format.h"
#include "bench/catalog/bench_util.h"
#include "catalog/sqlstore/internal.h"

namespace {

using namespace quillmere;

constexpr std::array<std::string_view, 32> kWords = {
    "nuit", "ombre",  "amour",  "retour",  "dernier", "secret", "ville", "mer",       "guerre", "enfant", "soleil",
    "noir", "jardin", "voyage", "lumière", "silence", "été",    "hiver", "frontière", "rêve",   "chemin", "feu",
    "île",  "forêt",  "cœur",   "étoile",  "mémoire", "vent",   "loup",  "pluie",     "miroir", "tempête"};

// A catalogue of n works, each indexed through the store's own writer, removed at exit.
class Catalogue {
 public:
  explicit Catalogue(int n) {
    Context ctx;
    sqlitedb::Bytes lib(16, 1);
    Must(sqlitedb::Exec(
        ctx, db_.db().Writer(),
        "INSERT INTO libraries (id, name, kind, created_at, updated_at) VALUES (?, 'Films', 'movies', 1, 1)", {lib}));
    uint64_t seed = 42;
    auto next = [&] {
      seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
      return static_cast<size_t>(seed >> 33);
    };
    constexpr int kBatch = 1000;
    for (int start = 0; start < n; start += kBatch) {
      Must(db_.db().WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
        for (int k = start; k < std::min(n, start + kBatch); k++) {
          std::string title;
          for (size_t w = 0, words = 2 + next() % 3; w < words; w++) {
            if (w > 0) title += ' ';
            title += kWords[next() % kWords.size()];
          }
          title += Sprintf(" %d", k);
          id::ID item = id::New();
          TRY(sqlitedb::Exec(ctx, tx,
                             "INSERT INTO media_items (id, library_id, kind, root_id, match_key, title, sort_title, "
                             "year, genres, match_state, added_at, created_at, updated_at) "
                             "VALUES (?1, ?2, 'movie', ?1, ?3, ?3, ?3, ?4, '[\"Drame\"]', 'auto', 1, 1, 1)",
                             {item.Bytes(), lib, title, int64_t{1950 + static_cast<int64_t>(next() % 70)}}));
          TRY(catalog::sqlstore::IndexItem(ctx, tx, item));
        }
        return Ok();
      }));
    }
  }
  sqlitedb::DB& db() { return db_.db(); }

 private:
  static void Must(const Status& s) { bench::Must(s, "bench_catalog_search"); }
  bench::MigratedDB db_;
};

Catalogue& Small() {
  static Catalogue c(5000);
  return c;
}
Catalogue& Large() {
  static Catalogue c(50000);
  return c;
}

// The first page of hits, as the catalogue search asks for them.
constexpr std::string_view kWordHits =
    "SELECT k.item_id FROM search_words JOIN search_keys k ON k.rid = search_words.rowid "
    "WHERE search_words MATCH ? ORDER BY bm25(search_words, 0, 10.0, 5.0, 1.0, 2.0) LIMIT 51";
constexpr std::string_view kTrigramHits =
    "SELECT k.item_id FROM search_trigrams JOIN search_keys k ON k.rid = search_trigrams.rowid "
    "WHERE search_trigrams MATCH ? LIMIT 51";

double RunOnce(benchmark::State& state, sqlitedb::DB& db, std::string_view sql, const std::string& match) {
  Context ctx;
  auto t0 = std::chrono::steady_clock::now();
  auto rows = sqlitedb::QueryMany<sqlitedb::Bytes>(ctx, db.Reader(), sql, {match},
                                                   [](sqlitedb::Rows& r, sqlitedb::Bytes& b) { return r.Scan(b); });
  auto t1 = std::chrono::steady_clock::now();
  if (!rows || rows->empty()) state.SkipWithError("search found nothing");
  return std::chrono::duration<double, std::micro>(t1 - t0).count();
}

double P95(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 95 / 100)];
}

void Compare(benchmark::State& state, std::string_view sql, const std::string& match) {
  sqlitedb::DB& small = Small().db();
  sqlitedb::DB& large = Large().db();
  std::vector<double> ref, big;
  for (auto _ : state) {
    ref.push_back(RunOnce(state, small, sql, match));
    big.push_back(RunOnce(state, large, sql, match));
  }
  double p_ref = P95(ref), p_big = P95(big);
  state.counters["p95_us_50000"] = p_big;
  state.counters["p95_us_5000"] = p_ref;
  state.counters["p95_ratio"] = p_ref > 0 ? p_big / p_ref : 0;
}

void BM_SearchWord(benchmark::State& state) { Compare(state, kWordHits, catalog::sqlstore::FtsQuery("ombre nui")); }
BENCHMARK(BM_SearchWord)->Unit(benchmark::kMicrosecond);

void BM_SearchTrigram(benchmark::State& state) {
  Compare(state, kTrigramHits, catalog::sqlstore::TrigramQuery("mbre de"));
}
BENCHMARK(BM_SearchTrigram)->Unit(benchmark::kMicrosecond);

}  // namespace
