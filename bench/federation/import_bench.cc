// What a linked catalogue costs the receiving server: the first import of 100,000 items
// (18,400 films and 1,600 series of one season of 49 episodes, each film and episode with a
// file of two streams) in pages of about 500 items, a re-import where nothing changed, the
// longest page transaction, and DeleteLink of all of it, against a plain INSERT … SELECT of
// 100,000 item rows in one transaction in the same run. Figures: milliseconds of each and
// their ratios to the plain INSERT.
#include <benchmark/benchmark.h>

#include <chrono>

#include "../catalog/bench_util.h"
#include "base/format.h"
#include "federation/catalog.h"
#include "federation/sqlstore/sqlstore.h"

namespace {

using namespace quillmere;
using namespace quillmere::federation;

constexpr const char* kProgram = "bench_federation_import";

// Writes n big-endian into the last four bytes and leaves the rest zero, so equal numbers give
// equal ids on every run. Num(0xa1) ends in the byte a1, the same id as a literal x'00…a1' in SQL.
id::ID Num(int n) {
  std::array<uint8_t, 16> b{};
  for (int i = 0; i < 4; ++i) b[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return id::ID(b);
}

nlohmann::ordered_json FileOf(int n) {
  return {{"id", id::Encode("fil", Num(n))},
          {"size", 1'000'000'000},
          {"mtime", 1},
          {"container", "matroska"},
          {"duration_ms", 2'700'000},
          {"bit_rate", 8'000'000},
          {"streams",
           {{{"index", 0}, {"kind", "video"}, {"codec", "hevc"}, {"width", 1920}, {"height", 1080}},
            {{"index", 1}, {"kind", "audio"}, {"codec", "eac3"}, {"channels", 6}, {"language", "fre"}}}}};
}

// A parent or index of 0 means "none" and leaves that field unset. This works because the item
// numbers start above 1,000,000 and seasons and episodes count from 1.
CatalogItem ItemOf(int n, int lib, std::string kind, std::string title, int parent = 0, int64_t index = 0) {
  CatalogItem it{.id = id::Encode("itm", Num(n)),
                 .library = id::Encode("lib", Num(lib)),
                 .kind = std::move(kind),
                 .title = std::move(title),
                 .genres = {"Drame"},
                 .added_at = n,
                 .level = "play"};
  if (parent) it.parent = id::Encode("itm", Num(parent));
  if (index) it.index = index;
  // Read from the item, since the title parameter has already been moved from; the same goes for
  // kind below.
  it.sort_title = it.title;
  if (it.kind == "movie" || it.kind == "episode") it.files = {FileOf(n + 50'000'000)};
  return it;
}

// Builds the same catalogue on each call: 18,400 films plus 1,600 × (1 series + 1 season + 49
// episodes) = 81,600, together 100,000 items. Each kind has its own number range, so no two items
// share an id.
std::vector<Catalog> Pages() {
  std::vector<CatalogItem> items;
  for (int i = 1; i <= 18'400; ++i) items.push_back(ItemOf(1'000'000 + i, 1, "movie", Sprintf("Film %d", i)));
  for (int s = 1; s <= 1'600; ++s) {
    const int series = 2'000'000 + s, season = 3'000'000 + s;
    items.push_back(ItemOf(series, 2, "series", Sprintf("Série %d", s)));
    items.push_back(ItemOf(season, 2, "season", "Saison 1", series, 1));
    // A stride of 100 per series leaves room for the 49 episodes: series 1 uses 4,000,101 to
    // 4,000,149, series 2 starts at 4,000,201.
    for (int e = 1; e <= 49; ++e)
      items.push_back(ItemOf(4'000'000 + s * 100 + e, 2, "episode", Sprintf("Épisode %d", e), season, e));
  }
  std::vector<std::vector<CatalogItem>> cut = CutPages(WorkOrder(items));
  std::vector<Catalog> pages;
  // Each page repeats both libraries and carries its zero-based position and the total. Moving
  // cut[i] out empties only that inner vector, so cut.size() stays right for later pages.
  for (size_t i = 0; i < cut.size(); ++i) {
    pages.push_back(Catalog{.version = 1,
                            .libraries = {{id::Encode("lib", Num(1)), "Films", "movies", "play"},
                                          {id::Encode("lib", Num(2)), "Séries", "series", "play"}},
                            .items = std::move(cut[i]),
                            .page = static_cast<int64_t>(i),
                            .pages = static_cast<int64_t>(cut.size())});
  }
  return pages;
}

double Ms(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

void BM_ImportAgainstPlainInsert(benchmark::State& state) {
  const std::vector<Catalog> pages = Pages();
  size_t items = 0;
  for (const Catalog& p : pages) items += p.items.size();
  double first_ms = 0, again_ms = 0, longest_ms = 0, delete_ms = 0, insert_ms = 0;
  for (auto _ : state) {
    // A new database for each iteration, so the first import finds no items from an earlier one.
    bench::MigratedDB db;
    Context ctx;
    auto exec = [&](const std::string& sql) { bench::Must(sqlitedb::Exec(ctx, db.db().Writer(), sql, {}), kProgram); };
    exec("INSERT INTO accounts (id, email, email_normalized, password_hash, role, display_name, color, created_at, "
         "updated_at, password_changed_at) VALUES (x'000000000000000000000000000000a1', 'a@example.test', "
         "'a@example.test', '$argon2id$bench', 'admin', 'A', '#000000', 0, 0, 0)");
    auto store = sqlstore::New(db.db());
    Link link;
    link.id = id::New();
    // Must be the id of the account inserted above, whose last byte is a1.
    link.account_id = Num(0xa1);
    link.peer_key.fill(7);
    link.peer_link_id = id::New();
    link.peer_name = "Chez Alice";
    bench::Must(store->CreateLink(ctx, link), kProgram);

    // One pass over the catalogue. The state starts empty for each pass and is handed from page to
    // page, so pages must go in order; the final argument is true for the last page only.
    auto import_all = [&](double& total, bool longest) {
      ImportState st;
      auto t0 = std::chrono::steady_clock::now();
      for (size_t i = 0; i < pages.size(); ++i) {
        auto p0 = std::chrono::steady_clock::now();
        bench::Must(store->ImportPage(ctx, link, pages[i], Now(), st, i + 1 == pages.size()), kProgram);
        // Asked for in the first pass only, so the re-import's page times don't enter this
        // maximum.
        if (longest) longest_ms = std::max(longest_ms, Ms(p0));
      }
      total = Ms(t0);
    };
    import_all(first_ms, true);
    import_all(again_ms, false);

    auto t0 = std::chrono::steady_clock::now();
    bench::Must(store->DeleteLink(ctx, link.id), kProgram);
    delete_ms = Ms(t0);

    // The library row the plain items refer to, inserted before the clock starts so that it isn't
    // counted.
    exec("INSERT INTO libraries (id, name, kind, created_at, updated_at) VALUES "
         "(x'000000000000000000000000000000b1', 'Plain', 'movies', 1, 1)");
    t0 = std::chrono::steady_clock::now();
    // A single statement, hence one transaction; the time includes generating the rows. The
    // doubled %% survives Sprintf as %032x for SQLite's printf: 32 hex digits, which unhex turns
    // into a 16-byte id. For i = 1 that is 90000001, ending in 055d4a81. The id and root_id use
    // the same expression, so each film is its own root.
    exec(Sprintf("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d) "
                 "INSERT INTO media_items (id, library_id, kind, root_id, match_key, title, sort_title, genres, "
                 "match_state, added_at, created_at, updated_at) SELECT unhex(printf('%%032x', 90000000 + i)), "
                 "x'000000000000000000000000000000b1', 'movie', unhex(printf('%%032x', 90000000 + i)), 'p' || i, "
                 "'Film ' || i, 'film ' || i, '[\"Drame\"]', 'auto', i, 1, 1 FROM n",
                 static_cast<int>(items)));
    insert_ms = Ms(t0);
  }
  state.counters["items"] = static_cast<double>(items);
  state.counters["pages"] = static_cast<double>(pages.size());
  state.counters["ms_first_import"] = first_ms;
  state.counters["ms_reimport"] = again_ms;
  state.counters["ms_longest_page"] = longest_ms;
  state.counters["ms_delete_link"] = delete_ms;
  state.counters["ms_plain_insert"] = insert_ms;
  state.counters["first_over_insert"] = insert_ms > 0 ? first_ms / insert_ms : 0;
  state.counters["reimport_over_insert"] = insert_ms > 0 ? again_ms / insert_ms : 0;
  state.counters["longest_page_over_insert"] = insert_ms > 0 ? longest_ms / insert_ms : 0;
  state.counters["delete_over_insert"] = insert_ms > 0 ? delete_ms / insert_ms : 0;
}
// One iteration, because the counters hold the times of the last pass rather than an average. The
// framework's own time also covers creating the database, so the figures to read are the counters.
BENCHMARK(BM_ImportAgainstPlainInsert)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
