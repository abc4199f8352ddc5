// What a page of the catalogue costs as it grows: the service's List over 50,000 films of
// 4 analysed files each (200,000 files), run side by side with the same page over 5,000
// films (20,000 files). Each figure is the ratio of the two 95th percentiles (p95_ratio):
// a keyset page walks the index of its order and reads the files of its own works only,
// so ten times the works should cost far less than ten times the time.
//
//   BM_LaterPage       the fourth page of 50 by added time (a cursor, no count)
//   BM_FirstPage       the first page of 50 with its total
//   BM_SeriesPage      a page of 50 series of 100 episodes each (5,000 files under them), the
//                      same 50 series standing in both catalogues
// The first page and the series page also print p95_ratio_to_later_page: their p95 over the
// large catalogue against BM_LaterPage's in the same run. Totals and the file facts of
// series are kept for the catalogue's generation; the *AfterChange runs change the
// catalogue before each call, so they show the first computation after a change.
#include "base/format.h"
#include "bench/catalog/bench_util.h"
#include "catalog/service.h"
#include "catalog/sqlstore/store.h"

namespace {

using namespace quillmere;

void Must(const Status& s) { bench::Must(s, "bench_catalog_browse"); }

// Id ranges of the generated rows: each kind of row takes its own block of numbers.
constexpr int64_t kWorks = 0, kEditions = 10'000'000, kVersions = 20'000'000, kFiles = 30'000'000,
                  kSeries = 40'000'000, kSeasons = 41'000'000, kEpisodes = 42'000'000;

// A catalogue of n films with 4 files each and 50 series of 2 seasons of 50 episodes, made
// in SQL, removed at exit.
class Catalogue {
 public:
  explicit Catalogue(int64_t n) {
    Context ctx;
    Must(db_.db().WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
      auto exec = [&](std::string sql) { return sqlitedb::Exec(ctx, tx, sql); };
      TRY(exec("INSERT INTO libraries (id, name, kind, created_at, updated_at) "
               "VALUES (unhex(printf('%032x', 1)), 'Films', 'movies', 1, 1)"));
      TRY(exec("INSERT INTO library_sources (id, library_id, root_path, state, state_since, created_at) "
               "VALUES (unhex(printf('%032x', 2)), unhex(printf('%032x', 1)), '/m', 'online', 1, 1)"));
      // Films: a year but for one in ten, pairs added in the same millisecond.
      TRY(exec(Sprintf("WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < %d) "
                       "INSERT INTO media_items (id, library_id, kind, root_id, match_key, title, sort_title, year, "
                       "age_min, genres, match_state, added_at, created_at, updated_at) "
                       "SELECT unhex(printf('%%032x', %d + k)), unhex(printf('%%032x', 1)), 'movie', "
                       "unhex(printf('%%032x', %d + k)), 'f' || k, 'Film ' || k, 'film ' || (k / 3), "
                       "CASE WHEN k %% 10 = 0 THEN NULL ELSE 1950 + k %% 70 END, 12, '[\"Drame\"]', 'auto', "
                       "k / 2, 1, 1 FROM n",
                       n, kWorks, kWorks)));
      // Series, seasons and episodes.
      TRY(exec(Sprintf("WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 50) "
                       "INSERT INTO media_items (id, library_id, kind, root_id, match_key, title, sort_title, year, "
                       "age_min, match_state, added_at, created_at, updated_at) "
                       "SELECT unhex(printf('%%032x', %d + k)), unhex(printf('%%032x', 1)), 'series', "
                       "unhex(printf('%%032x', %d + k)), 's' || k, 'Série ' || k, 'serie ' || k, 2000, 12, 'auto', "
                       "k, 1, 1 FROM n",
                       kSeries, kSeries)));
      TRY(exec(Sprintf("WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM n WHERE k < 99) "
                       "INSERT INTO media_items (id, library_id, kind, parent_id, root_id, index_number, title, "
                       "sort_title, match_state, added_at, created_at, updated_at) "
                       "SELECT unhex(printf('%%032x', %d + k)), unhex(printf('%%032x', 1)), 'season', "
                       "unhex(printf('%%032x', %d + 1 + k / 2)), unhex(printf('%%032x', %d + 1 + k / 2)), 1 + k %% 2, "
                       "'Saison', 'saison', 'auto', 1, 1, 1 FROM n",
                       kSeasons, kSeries, kSeries)));
      TRY(exec(Sprintf("WITH RECURSIVE n(k) AS (SELECT 0 UNION ALL SELECT k + 1 FROM n WHERE k < 4999) "
                       "INSERT INTO media_items (id, library_id, kind, parent_id, root_id, index_number, title, "
                       "sort_title, match_state, added_at, created_at, updated_at) "
                       "SELECT unhex(printf('%%032x', %d + k)), unhex(printf('%%032x', 1)), 'episode', "
                       "unhex(printf('%%032x', %d + k / 50)), unhex(printf('%%032x', %d + 1 + k / 100)), "
                       "1 + k %% 50, 'Épisode', 'episode', 'auto', 1, 1, 1 FROM n",
                       kEpisodes, kSeasons, kSeries)));
      // One edition per film or episode; 4 versions of one file per film, 1 per episode.
      TRY(exec(Sprintf("INSERT INTO editions (id, item_id, label, created_at) "
                       "SELECT unhex(printf('%%032x', %d + row_number() OVER (ORDER BY id))), id, '', 1 "
                       "FROM media_items WHERE kind IN ('movie', 'episode')",
                       kEditions)));
      TRY(exec(Sprintf("INSERT INTO media_versions (id, edition_id, created_at) "
                       "SELECT unhex(printf('%%032x', %d + 4 * (e.rn - 1) + v.j)), e.id, v.j "
                       "FROM (SELECT e.id, i.kind, row_number() OVER (ORDER BY e.id) AS rn FROM editions e "
                       "      JOIN media_items i ON i.id = e.item_id) e "
                       "JOIN (SELECT 0 AS j UNION ALL SELECT 1 UNION ALL SELECT 2 UNION ALL SELECT 3) v "
                       "  ON e.kind = 'movie' OR v.j = 0",
                       kVersions)));
      TRY(exec(Sprintf("INSERT INTO media_files (id, source_id, rel_path, size_bytes, mtime, presence, "
                       "presence_since, first_seen_at, last_seen_at, created_at, updated_at, version_id, "
                       "identify_state, analysis_version) "
                       "SELECT unhex(printf('%%032x', %d + row_number() OVER (ORDER BY id))), "
                       "unhex(printf('%%032x', 2)), hex(id) || '.mkv', 1000000, 1, 'present', 1, 1, 1, 1, 1, id, "
                       "'linked', 6 FROM media_versions",
                       kFiles)));
      TRY(exec("INSERT INTO media_analyses (file_id, status, container, duration_ms, bit_rate, parser_version, "
               "analyzed_at) SELECT id, 'ok', 'matroska', 5400000, 8000000, 6, 1 FROM media_files"));
      TRY(exec("INSERT INTO media_streams (file_id, stream_index, kind, codec, width, height, hdr) "
               "SELECT id, 0, 'video', 'hevc', 3840, 1600, 'hdr10' FROM media_files"));
      return exec("INSERT INTO media_streams (file_id, stream_index, kind, codec, channels) "
                  "SELECT id, 1, 'audio', 'eac3', 6 FROM media_files");
    }));
    store_ = catalog::sqlstore::New(db_.db());
    std::array<uint8_t, 16> lib{};
    lib[15] = 1;
    svc_ = catalog::NewService(store_, [lib = id::ID(lib)](const Context&, const identity::Principal&)
                                           -> Result<std::vector<id::ID>> { return std::vector<id::ID>{lib}; });
  }
  catalog::Service& svc() { return *svc_; }
  // A change the answers do not show (one audio stream's bit rate), which still moves the
  // catalogue's generation: the next call computes again what it had kept.
  void Change() {
    Context ctx;
    Must(db_.db().WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
      return sqlitedb::Exec(ctx, tx, Sprintf("UPDATE media_streams SET bit_rate = coalesce(bit_rate, 0) + 1 "
                                             "WHERE file_id = unhex(printf('%%032x', %d + 1)) AND stream_index = 1",
                                             kFiles));
    }));
  }

 private:
  bench::MigratedDB db_;
  std::shared_ptr<catalog::sqlstore::Store> store_;
  std::shared_ptr<catalog::Service> svc_;
};

Catalogue& Small() {
  static Catalogue c(5000);
  return c;
}
Catalogue& Large() {
  static Catalogue c(50000);
  return c;
}

identity::Principal Caller() {
  identity::Principal p;
  p.policy.age_limit = "16";
  return p;
}

// The query of the fourth page of films (the cursor after three pages of 50).
catalog::Query LaterPage(catalog::Service& svc) {
  catalog::Query q{.kind = "movie", .limit = 50};
  for (int page = 0; page < 3; page++) q.cursor = svc.List(Context(), Caller(), q).value().next_cursor;
  return q;
}

double RunOnce(benchmark::State& state, catalog::Service& svc, const catalog::Query& q) {
  Result<catalog::Page> page;
  double us = bench::Micros([&] { page = svc.List(Context(), Caller(), q); });
  if (!page || page->items.size() != 50) state.SkipWithError("not a page of 50");
  return us;
}

bench::Figures Compare(benchmark::State& state, const catalog::Query& large_q, const catalog::Query& small_q) {
  return bench::CompareP95(
      state, [&] { return RunOnce(state, Small().svc(), small_q); },
      [&] { return RunOnce(state, Large().svc(), large_q); });
}

double later_page_large = 0;

void BM_LaterPage(benchmark::State& state) {
  later_page_large = Compare(state, LaterPage(Large().svc()), LaterPage(Small().svc())).large;
}
BENCHMARK(BM_LaterPage)->Unit(benchmark::kMicrosecond);

void ToLaterPage(benchmark::State& state, const bench::Figures& f) {
  if (later_page_large > 0) state.counters["p95_ratio_to_later_page"] = f.large / later_page_large;
}

// The same query against both catalogues, each changed first when changed is set.
bench::Figures Same(benchmark::State& state, const catalog::Query& q, bool changed) {
  if (!changed) {  // what is kept is computed once, then read
    RunOnce(state, Small().svc(), q);
    RunOnce(state, Large().svc(), q);
  }
  return bench::CompareP95(
      state,
      [&] {
        if (changed) Small().Change();
        return RunOnce(state, Small().svc(), q);
      },
      [&] {
        if (changed) Large().Change();
        return RunOnce(state, Large().svc(), q);
      });
}

void BM_FirstPage(benchmark::State& state) {
  ToLaterPage(state, Same(state, catalog::Query{.kind = "movie", .limit = 50}, false));
}
BENCHMARK(BM_FirstPage)->Unit(benchmark::kMicrosecond);

void BM_FirstPageAfterChange(benchmark::State& state) {
  ToLaterPage(state, Same(state, catalog::Query{.kind = "movie", .limit = 50}, true));
}
BENCHMARK(BM_FirstPageAfterChange)->Unit(benchmark::kMicrosecond)->Iterations(5);

void BM_SeriesPage(benchmark::State& state) {
  ToLaterPage(state, Same(state, catalog::Query{.kind = "series", .limit = 50}, false));
}
BENCHMARK(BM_SeriesPage)->Unit(benchmark::kMicrosecond);

void BM_SeriesPageAfterChange(benchmark::State& state) {
  ToLaterPage(state, Same(state, catalog::Query{.kind = "series", .limit = 50}, true));
}
BENCHMARK(BM_SeriesPageAfterChange)->Unit(benchmark::kMicrosecond)->Iterations(5);

}  // namespace
