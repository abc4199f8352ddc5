// What a link's catalogue costs the holding server: Export of 10,000 films and 2,000
// series of 50 episodes (each with a file, its analysis and two streams) and the encoding of
// its pages, and Fingerprint of the same shares, against a plain SELECT of the same item
// rows in the same run. Figures: milliseconds of each, the bytes of the pages, and the
// ratios to the plain SELECT.
#include <benchmark/benchmark.h>

#include <chrono>

#include "../catalog/bench_util.h"
#include "base/format.h"
#include "federation/catalog.h"
#include "federation/sqlstore/sqlstore.h"

namespace {

using namespace quillmere;
using namespace quillmere::federation;

// Fills a database with a synthetic catalogue, then measures three reads of it in turn: the export
// with its page encoding, the fingerprint, and a plain query. Seed derives each id from a number,
// so a row can name its parent by arithmetic without looking it up. The benchmark shares both
// seeded libraries, and the export and the fingerprint get the same arguments. It aborts unless
// the export and the plain query return equally many items, which keeps the ratios comparable.
constexpr const char* kProgram = "bench_federation_export";

// n rows numbered 1..n, as a recursive CTE ahead of an INSERT … SELECT.
std::string Numbers(int n) {
  // The bound is tested before adding one, so n = 3 yields 1, 2, 3. The trailing space matters, as
  // callers append their INSERT directly.
  return Sprintf("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d) ", n);
}

// Items numbered from base: ids hex(base + i); one edition, version, file, analysis and two
// streams under each item whose kind takes files.
void Seed(const Context& ctx, sqlitedb::DB& db) {
  // Takes no arguments: each value is written into the SQL text, and the first statement that
  // fails goes to Must under this program's name.
  auto exec = [&](const std::string& sql) { bench::Must(sqlitedb::Exec(ctx, db.Writer(), sql, {}), kProgram); };
  // The benchmark rebuilds these two ids byte by byte to ask for the libraries, so a change here
  // must be made there too.
  exec("INSERT INTO libraries (id, name, kind, created_at, updated_at) VALUES "
       "(x'00000000000000000000000000000001', 'Films', 'movies', 1, 1), "
       "(x'00000000000000000000000000000002', 'Séries', 'series', 1, 1)");
  // The sources' ids, ending in 11 and 12, are repeated as literals in the loop that adds the
  // files.
  exec("INSERT INTO library_sources (id, library_id, root_path, state, state_since, created_at) VALUES "
       "(x'00000000000000000000000000000011', x'00000000000000000000000000000001', '/m', 'online', 1, 1), "
       "(x'00000000000000000000000000000012', x'00000000000000000000000000000002', '/s', 'online', 1, 1)");
  // Films 1e6+i, series 2e6+s, their season 3e6+s, episodes 4e6+i (50 per series).
  exec(Numbers(10'000) +
       "INSERT INTO media_items (id, library_id, kind, root_id, match_key, title, sort_title, year, age_min, genres, "
       "match_state, added_at, created_at, updated_at) SELECT unhex(printf('%032x', 1000000 + i)), x'00000000000000000000000000000001', 'movie', "
       "unhex(printf('%032x', 1000000 + i)), 'f' || i, 'Film ' || i, 'film ' || i, 1990 + i % 30, 12, '[\"Drame\"]', "
       "'unmatched', i, 1, 1 FROM n");
  // A series is its own root, like a film: root_id repeats the id, and no parent is set.
  exec(Numbers(2'000) +
       "INSERT INTO media_items (id, library_id, kind, root_id, match_key, title, sort_title, match_state, added_at, "
       "created_at, updated_at) SELECT unhex(printf('%032x', 2000000 + i)), x'00000000000000000000000000000002', 'series', "
       "unhex(printf('%032x', 2000000 + i)), 's' || i, 'Série ' || i, 'série ' || i, 'unmatched', i, 1, 1 FROM n");
  // One season per series, with the same i on both sides: season 3000007 has series 2000007 as
  // parent and as root.
  exec(Numbers(2'000) +
       "INSERT INTO media_items (id, library_id, kind, parent_id, root_id, index_number, title, sort_title, "
       "match_state, added_at, created_at, updated_at) SELECT unhex(printf('%032x', 3000000 + i)), x'00000000000000000000000000000002', 'season', "
       "unhex(printf('%032x', 2000000 + i)), unhex(printf('%032x', 2000000 + i)), 1, 'Saison 1', 'saison 1', "
       "'unmatched', i, 1, 1 FROM n");
  // Integer division groups the episodes by 50: i = 50 is number 50 of season 3000001, i = 51 is
  // number 1 of season 3000002, and i = 100000 ends season 3002000. Both 50s and the 2,000 series
  // above must change together.
  exec(Numbers(100'000) +
       "INSERT INTO media_items (id, library_id, kind, parent_id, root_id, index_number, title, sort_title, "
       "match_state, added_at, created_at, updated_at) SELECT unhex(printf('%032x', 4000000 + i)), x'00000000000000000000000000000002', 'episode', "
       "unhex(printf('%032x', 3000000 + (i - 1) / 50 + 1)), unhex(printf('%032x', 2000000 + (i - 1) / 50 + 1)), "
       "(i - 1) % 50 + 1, 'Épisode ' || i, 'épisode ' || i, 'unmatched', i, 1, 1 FROM n");
  // Files of films (base 1e6) and episodes (base 4e6): edition +1e7, version +2e7, file +3e7.
  for (auto [base, count, source] : {std::tuple{1'000'000, 10'000, "x'00000000000000000000000000000011'"},
                                  std::tuple{4'000'000, 100'000, "x'00000000000000000000000000000012'"}}) {
    // %%032x passes through Sprintf as %032x, which SQLite's printf then turns into 32 hex digits,
    // the 16 bytes of an id. Film 1 is item 1000001 and gets edition 11000001.
    exec(Numbers(count) + Sprintf("INSERT INTO editions (id, item_id, created_at) SELECT unhex(printf('%%032x', %d + "
                                  "i)), unhex(printf('%%032x', %d + i)), 1 FROM n",
                                  base + 10'000'000, base));
    // Continues the chain: version 21000001 belongs to edition 11000001.
    exec(Numbers(count) + Sprintf("INSERT INTO media_versions (id, edition_id, created_at) SELECT "
                                  "unhex(printf('%%032x', %d + i)), unhex(printf('%%032x', %d + i)), 1 FROM n",
                                  base + 20'000'000, base + 10'000'000));
    // File 31000001 belongs to version 21000001. The offsets keep the id ranges apart: film files
    // begin at 31000001, episode files at 34000001. Paths such as f1.mkv occur for both kinds, but
    // under different sources.
    exec(Numbers(count) +
         Sprintf("INSERT INTO media_files (id, source_id, rel_path, size_bytes, mtime, presence, presence_since, "
                 "first_seen_at, last_seen_at, created_at, updated_at, version_id, identify_state) SELECT "
                 "unhex(printf('%%032x', %d + i)), %s, 'f' || i || '.mkv', 1000000000, 1, 'present', 1, 1, 1, 1, 1, "
                 "unhex(printf('%%032x', %d + i)), 'linked' FROM n",
                 base + 30'000'000, source, base + 20'000'000));
    exec(Numbers(count) + Sprintf("INSERT INTO media_analyses (file_id, status, container, duration_ms, bit_rate, "
                                  "parser_version, analyzed_at) SELECT unhex(printf('%%032x', %d + i)), 'ok', "
                                  "'matroska', 2700000, 8000000, 6, 1 FROM n",
                                  base + 30'000'000));
    // Video and audio streams take separate statements because they fill different columns.
    // Indexes 0 and 1 keep the two apart within a file.
    exec(Numbers(count) + Sprintf("INSERT INTO media_streams (file_id, stream_index, kind, codec, width, height) "
                                  "SELECT unhex(printf('%%032x', %d + i)), 0, 'video', 'hevc', 1920, 1080 FROM n",
                                  base + 30'000'000));
    exec(Numbers(count) + Sprintf("INSERT INTO media_streams (file_id, stream_index, kind, codec, channels, language) "
                                  "SELECT unhex(printf('%%032x', %d + i)), 1, 'audio', 'eac3', 6, 'fre' FROM n",
                                  base + 30'000'000));
  }
}

double Ms(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void BM_ExportAgainstPlainSelect(benchmark::State& state) {
  bench::MigratedDB db;
  Context ctx;
  Seed(ctx, db.db());
  auto store = sqlstore::New(db.db());
  // Zeroed arrays with only the last byte set give the same 16 bytes as the literals ending in 01
  // and 02 in Seed.
  std::array<uint8_t, 16> f{}, s{};
  f[15] = 1;
  s[15] = 2;
  const std::vector<id::ID> libs = {id::ID(f), id::ID(s)};
  const std::vector<Grant> grants = {{"library", id::ID(f), "play"}, {"library", id::ID(s), "copy"}};
  // These are overwritten in each iteration and not added up, so the counters show the last one
  // only. The earlier one acts as a warm-up.
  double export_ms = 0, fp_ms = 0, select_ms = 0;
  size_t bytes = 0, items = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    Result<Catalog> c = store->Export(ctx, libs, grants, 99);
    if (!c) std::abort();
    items = c->items.size();
    bytes = 0;
    // One page object is reused for all pages: the version, the libraries and the page count stay,
    // and only the items change. The libraries are therefore encoded again in every page and count
    // towards the bytes each time.
    Catalog page{.version = 1, .libraries = c->libraries};
    // The items are put in order before they are cut, since the cut depends on the sequence it is
    // given.
    std::vector<std::vector<CatalogItem>> pages = CutPages(WorkOrder(c->items));
    page.pages = static_cast<int64_t>(pages.size());
    for (auto& p : pages) {
      // Moved and not copied, so that the time measures the encoding and not a second copy of the
      // items.
      page.items = std::move(p);
      bytes += ToJSON(page).dump().size();
    }
    // Covers the export, the ordering, the cutting and the JSON text of all pages.
    export_ms = Ms(t0);
    t0 = std::chrono::steady_clock::now();
    if (!store->Fingerprint(ctx, libs, grants, 99)) std::abort();
    fp_ms = Ms(t0);
    t0 = std::chrono::steady_clock::now();
    // parent_id is optional because films and series have none, and year because only the films
    // are seeded with one.
    struct Row {
      sqlitedb::Bytes id, library_id;
      std::string kind;
      std::optional<sqlitedb::Bytes> parent_id;
      std::string title, sort_title;
      std::optional<int64_t> year;
      std::string synopsis, genres;
    };
    Result<std::vector<Row>> plain = sqlitedb::QueryMany<Row>(
        ctx, db.db().Reader(),
        "SELECT id, library_id, kind, parent_id, title, sort_title, year, synopsis, genres FROM media_items "
        "WHERE library_id IN (x'00000000000000000000000000000001', x'00000000000000000000000000000002')",
        {}, [](sqlitedb::Rows& rows, Row& r) {
          // The scan order must follow the SELECT list column by column.
          return rows.Scan(r.id, r.library_id, r.kind, r.parent_id, r.title, r.sort_title, r.year, r.synopsis,
                           r.genres);
        });
    if (!plain) std::abort();
    const size_t rows = plain->size();
    select_ms = Ms(t0);
    // Both sides must see the same items: 10,000 films, 2,000 series, 2,000 seasons and 100,000
    // episodes, 114,000 in all.
    if (rows != items) std::abort();
  }
  state.counters["items"] = static_cast<double>(items);
  // Decimal megabytes, the sum over all pages of one export.
  state.counters["MB_pages"] = static_cast<double>(bytes) / 1e6;
  state.counters["ms_export"] = export_ms;
  state.counters["ms_fingerprint"] = fp_ms;
  state.counters["ms_select"] = select_ms;
  state.counters["export_over_select"] = select_ms > 0 ? export_ms / select_ms : 0;
  state.counters["fingerprint_over_select"] = select_ms > 0 ? fp_ms / select_ms : 0;
}
// Two fixed iterations: one to warm up and one whose figures are kept.
BENCHMARK(BM_ExportAgainstPlainSelect)->Iterations(2)->Unit(benchmark::kMillisecond);

}  // namespace
