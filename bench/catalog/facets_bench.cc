// Finding works as the catalogue grows: a search and the facets over 50,000 films, each
// against the same over 5,000 films in the same run (p95_ratio), and the purge of people
// without credits after 10,000 people lost their last credit, against 1,000 (p95_ratio;
// linear growth gives about 10).
//
//   BM_Search     the service's Search for a title's words ("Film 4321": one film and the
//                 few whose number begins so), with summaries and the people of the page
//   BM_LaterPage  the reference of the facets: the fourth page of 50 films by cursor
//   BM_Facets     the service's Facets with a genre filter; p95_ratio_to_later_page is its
//                 p95 over 50,000 films against BM_LaterPage's in the same run. Facets are
//                 kept for the catalogue's generation: BM_FacetsAfterChange changes the
//                 catalogue before each call and shows the first computation after a change
//   BM_Purge      PurgeUnusedCredits over 20,000 people, 10,000 (or 1,000) of them unused
#include "base/format.h"
#include "bench/catalog/bench_util.h"
#include "catalog/service.h"
#include "catalog/sqlstore/store.h"

namespace {

using namespace quillmere;

void Must(const Status& s) { bench::Must(s, "bench_catalog_facets"); }

constexpr int64_t kEditions = 10'000'000, kVersions = 20'000'000, kFiles = 30'000'000, kPeople = 40'000'000;

// n films, each with one file, two genres, a year, an indexed title and two credits.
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
      TRY(exec(Sprintf("WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < %d) "
                       "INSERT INTO media_items (id, library_id, kind, root_id, match_key, title, sort_title, year, "
                       "age_min, genres, match_state, added_at, created_at, updated_at) "
                       "SELECT unhex(printf('%%032x', 100 + k)), unhex(printf('%%032x', 1)), 'movie', "
                       "unhex(printf('%%032x', 100 + k)), 'f' || k, 'Film ' || k, 'film ' || k, 1950 + k %% 70, 12, "
                       "json_array(CASE k %% 3 WHEN 0 THEN 'Drame' WHEN 1 THEN 'Comédie' ELSE 'Action' END, "
                       "CASE k %% 5 WHEN 0 THEN 'Thriller' ELSE 'Romance' END), 'auto', k, 1, 1 FROM n",
                       n)));
      TRY(exec(Sprintf("INSERT INTO editions (id, item_id, label, created_at) "
                       "SELECT unhex(printf('%%032x', %d + row_number() OVER (ORDER BY id))), id, '', 1 "
                       "FROM media_items",
                       kEditions)));
      TRY(exec(Sprintf("INSERT INTO media_versions (id, edition_id, created_at) "
                       "SELECT unhex(printf('%%032x', %d + row_number() OVER (ORDER BY id))), id, 1 FROM editions",
                       kVersions)));
      TRY(exec(Sprintf("INSERT INTO media_files (id, source_id, rel_path, size_bytes, mtime, presence, "
                       "presence_since, first_seen_at, last_seen_at, created_at, updated_at, version_id, "
                       "identify_state) "
                       "SELECT unhex(printf('%%032x', %d + row_number() OVER (ORDER BY id))), "
                       "unhex(printf('%%032x', 2)), hex(id) || '.mkv', 1000000, 1, 'present', 1, 1, 1, 1, 1, id, "
                       "'linked' FROM media_versions",
                       kFiles)));
      // Two credits per film, among n / 2 people.
      TRY(exec(Sprintf("WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < %d) "
                       "INSERT INTO people (id, source, external_id, name) "
                       "SELECT unhex(printf('%%032x', %d + k)), 'provider:tmdb', k, 'Person ' || k FROM n",
                       n / 2, kPeople)));
      TRY(exec(Sprintf("INSERT INTO item_credits (item_id, person_id, role, position) "
                       "SELECT i.id, unhex(printf('%%032x', %d + 1 + (i.added_at + j.j) %% %d)), "
                       "CASE j.j WHEN 0 THEN 'actor' ELSE 'director' END, j.j "
                       "FROM media_items i JOIN (SELECT 0 AS j UNION ALL SELECT 1) j",
                       kPeople, n / 2)));
      // The search rows, as indexing writes them.
      TRY(exec("INSERT INTO search_keys (item_id) SELECT id FROM media_items"));
      TRY(exec("INSERT INTO search_words (rowid, item_id, title, original_title, genres, credits) "
               "SELECT k.rid, i.id, i.title, '', (SELECT group_concat(value, ' ') FROM json_each(i.genres)), "
               "(SELECT group_concat(p.name, ' ') FROM item_credits c JOIN people p ON p.id = c.person_id "
               " WHERE c.item_id = i.id) FROM search_keys k JOIN media_items i ON i.id = k.item_id"));
      return exec("INSERT INTO search_trigrams (rowid, item_id, titles) "
                  "SELECT k.rid, i.id, i.title || ' ' FROM search_keys k JOIN media_items i ON i.id = k.item_id");
    }));
    store_ = catalog::sqlstore::New(db_.db());
    std::array<uint8_t, 16> lib{};
    lib[15] = 1;
    svc_ = catalog::NewService(store_, [lib = id::ID(lib)](const Context&, const identity::Principal&)
                                           -> Result<std::vector<id::ID>> { return std::vector<id::ID>{lib}; });
  }
  catalog::Service& svc() { return *svc_; }
  // A change the facets do not show (one file's name), which still moves the catalogue's
  // generation.
  void Change() {
    Context ctx;
    Must(db_.db().WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
      return sqlitedb::Exec(ctx, tx, Sprintf("UPDATE media_files SET rel_path = CASE WHEN rel_path LIKE '%%~' "
                                             "THEN substr(rel_path, 1, length(rel_path) - 1) ELSE rel_path || '~' END "
                                             "WHERE id = unhex(printf('%%032x', %d + 1))",
                                             kFiles));
    }));
  }

 private:
  bench::MigratedDB db_;
  std::shared_ptr<catalog::sqlstore::Store> store_;
  std::shared_ptr<catalog::Service> svc_;
};

Catalogue& Small() {
  static Catalogue c(5'000);
  return c;
}
Catalogue& Large() {
  static Catalogue c(50'000);
  return c;
}

identity::Principal Caller() {
  identity::Principal p;
  p.role = "adult";
  p.policy.age_limit = "none";
  return p;
}

void BM_Search(benchmark::State& state) {
  auto run = [](Catalogue& c) {
    return bench::Micros([&] {
      Result<catalog::Page> page = c.svc().Search(Context(), Caller(), "Film 4321", "", 50);
      if (!page || page->items.empty()) std::abort();
    });
  };
  bench::CompareP95(state, [&] { return run(Small()); }, [&] { return run(Large()); });
}
BENCHMARK(BM_Search)->Unit(benchmark::kMicrosecond);

double later_page_large = 0;

void BM_LaterPage(benchmark::State& state) {
  auto later = [](Catalogue& c) {
    catalog::Query q{.kind = "movie", .limit = 50};
    for (int page = 0; page < 3; page++) q.cursor = c.svc().List(Context(), Caller(), q).value().next_cursor;
    return q;
  };
  catalog::Query small_q = later(Small()), large_q = later(Large());
  auto run = [](Catalogue& c, const catalog::Query& q) {
    return bench::Micros([&] {
      Result<catalog::Page> page = c.svc().List(Context(), Caller(), q);
      if (!page || page->items.size() != 50) std::abort();
    });
  };
  later_page_large =
      bench::CompareP95(state, [&] { return run(Small(), small_q); }, [&] { return run(Large(), large_q); }).large;
}
BENCHMARK(BM_LaterPage)->Unit(benchmark::kMicrosecond);

void FacetsOf(benchmark::State& state, bool changed) {
  auto run = [changed](Catalogue& c) {
    if (changed) c.Change();
    return bench::Micros([&] {
      Result<catalog::Facets> f = c.svc().Facets(Context(), Caller(), catalog::Query{.genre = "Drame"});
      if (!f || f->total == 0) std::abort();
    });
  };
  if (!changed) {  // the answer is computed once, then kept
    run(Small());
    run(Large());
  }
  bench::Figures f = bench::CompareP95(state, [&] { return run(Small()); }, [&] { return run(Large()); });
  if (later_page_large > 0) state.counters["p95_ratio_to_later_page"] = f.large / later_page_large;
}

void BM_Facets(benchmark::State& state) { FacetsOf(state, false); }
BENCHMARK(BM_Facets)->Unit(benchmark::kMicrosecond);

void BM_FacetsAfterChange(benchmark::State& state) { FacetsOf(state, true); }
BENCHMARK(BM_FacetsAfterChange)->Unit(benchmark::kMicrosecond)->Iterations(5);

// 20,000 people, the first unused of them without any credit; only the purge is timed.
class People {
 public:
  explicit People(int64_t unused) : unused_(unused) {}
  double PurgeOnce() {
    Context ctx;
    Must(db_.db().WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
      auto exec = [&](std::string sql) { return sqlitedb::Exec(ctx, tx, sql); };
      TRY(exec("DELETE FROM item_credits"));
      TRY(exec("DELETE FROM people"));
      TRY(exec("DELETE FROM media_items"));
      TRY(exec("INSERT OR IGNORE INTO libraries (id, name, kind, created_at, updated_at) "
               "VALUES (unhex(printf('%032x', 1)), 'Films', 'movies', 1, 1)"));
      TRY(exec("INSERT INTO media_items (id, library_id, kind, root_id, match_key, title, sort_title, match_state, "
               "added_at, created_at, updated_at) VALUES (unhex(printf('%032x', 9)), unhex(printf('%032x', 1)), "
               "'movie', unhex(printf('%032x', 9)), 'w', 'W', 'w', 'auto', 1, 1, 1)"));
      TRY(exec("WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 20000) "
               "INSERT INTO people (id, source, external_id, name) "
               "SELECT unhex(printf('%032x', 1000 + k)), 'provider:tmdb', k, 'Person ' || k FROM n"));
      return exec(Sprintf("INSERT INTO item_credits (item_id, person_id, role, position) "
                          "SELECT unhex(printf('%%032x', 9)), id, 'actor', 0 FROM people "
                          "WHERE id > unhex(printf('%%032x', %d))",
                          1000 + unused_));
    }));
    return bench::Micros([&] { Must(store_->PurgeUnusedCredits(ctx)); });
  }

 private:
  int64_t unused_;
  bench::MigratedDB db_;
  std::shared_ptr<catalog::sqlstore::Store> store_ = catalog::sqlstore::New(db_.db());
};

void BM_Purge(benchmark::State& state) {
  static People thousand(1'000), ten_thousand(10'000);
  bench::CompareP95(
      state, [&] { return thousand.PurgeOnce(); }, [&] { return ten_thousand.PurgeOnce(); }, "1000", "10000");
}
BENCHMARK(BM_Purge)->Unit(benchmark::kMicrosecond)->Iterations(5);

}  // namespace
