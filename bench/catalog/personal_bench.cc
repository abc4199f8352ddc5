// What an account's own views cost as they grow: an account that has every film of the
// catalogue in its list, its history and its resume points, over 50,000 films, run side by
// side with the same view over 5,000 films. Each figure is the ratio of the two 95th
// percentiles (p95_ratio): the views page by keyset along their indexes and the resume row
// reads at most 200 progress rows, so ten times the rows should cost about the same.
//
//   BM_ContinueRow      the resume row of 20 entries
//   BM_HistoryPage      the fourth page of 50 of the history
//   BM_ListPage         the fourth page of 50 of the list
#include <functional>

#include "base/format.h"
#include "bench/catalog/bench_util.h"
#include "catalog/service.h"
#include "catalog/sqlstore/store.h"
#include "playback/sqlstore/sqlstore.h"

namespace {

using namespace quillmere;

void Must(const Status& s) { bench::Must(s, "bench_catalog_personal"); }

// Id ranges of the generated rows.
constexpr int64_t kWorks = 0, kEditions = 10'000'000, kVersions = 20'000'000, kFiles = 30'000'000,
                  kEntries = 40'000'000, kAccount = 50'000'000;

id::ID Num(int64_t n) {
  std::array<uint8_t, 16> b{};
  for (int i = 0; i < 8; i++) b[15 - i] = static_cast<uint8_t>(n >> (8 * i));
  return id::ID(b);
}

// n films of one file each, all in one account's list, history and resume points (a new
// millisecond each), made in SQL and removed at exit.
class Catalogue {
 public:
  explicit Catalogue(int64_t n) {
    Context ctx;
    Must(db_.db().WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
      auto exec = [&](std::string sql) { return sqlitedb::Exec(ctx, tx, sql); };
      auto films = [&](std::string insert_select) {
        return exec(Sprintf("WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < %d) %s FROM n",
                            n, insert_select));
      };
      TRY(exec(Sprintf("INSERT INTO accounts (id, email, email_normalized, password_hash, role, display_name, color, "
                       "created_at, updated_at, password_changed_at) VALUES (unhex(printf('%%032x', %d)), "
                       "'a@example.test', 'a@example.test', '$argon2id$bench', 'adult', 'A', '#000000', 0, 0, 0)",
                       kAccount)));
      TRY(exec("INSERT INTO libraries (id, name, kind, created_at, updated_at) "
               "VALUES (unhex(printf('%032x', 1)), 'Films', 'movies', 1, 1)"));
      TRY(exec("INSERT INTO library_sources (id, library_id, root_path, state, state_since, created_at) "
               "VALUES (unhex(printf('%032x', 2)), unhex(printf('%032x', 1)), '/m', 'online', 1, 1)"));
      TRY(films(Sprintf("INSERT INTO media_items (id, library_id, kind, root_id, match_key, title, sort_title, "
                        "year, age_min, match_state, added_at, created_at, updated_at) "
                        "SELECT unhex(printf('%%032x', %d + k)), unhex(printf('%%032x', 1)), 'movie', "
                        "unhex(printf('%%032x', %d + k)), 'f' || k, 'Film ' || k, 'film ' || k, 2000, 12, 'auto', "
                        "k, 1, 1",
                        kWorks, kWorks)));
      TRY(films(Sprintf("INSERT INTO editions (id, item_id, label, created_at) "
                        "SELECT unhex(printf('%%032x', %d + k)), unhex(printf('%%032x', %d + k)), '', 1",
                        kEditions, kWorks)));
      TRY(films(Sprintf("INSERT INTO media_versions (id, edition_id, created_at) "
                        "SELECT unhex(printf('%%032x', %d + k)), unhex(printf('%%032x', %d + k)), 1",
                        kVersions, kEditions)));
      TRY(films(Sprintf("INSERT INTO media_files (id, source_id, rel_path, size_bytes, mtime, presence, "
                        "presence_since, first_seen_at, last_seen_at, created_at, updated_at, version_id, "
                        "identify_state) SELECT unhex(printf('%%032x', %d + k)), unhex(printf('%%032x', 2)), "
                        "k || '.mkv', 1000000, 1, 'present', 1, 1, 1, 1, 1, unhex(printf('%%032x', %d + k)), "
                        "'linked'",
                        kFiles, kVersions)));
      TRY(films(Sprintf("INSERT INTO account_lists (account_id, item_id, added_at) "
                        "SELECT unhex(printf('%%032x', %d)), unhex(printf('%%032x', %d + k)), k",
                        kAccount, kWorks)));
      TRY(films(Sprintf("INSERT INTO watch_history (id, account_id, item_id, watched_at) "
                        "SELECT unhex(printf('%%032x', %d + k)), unhex(printf('%%032x', %d)), "
                        "unhex(printf('%%032x', %d + k)), k",
                        kEntries, kAccount, kWorks)));
      return films(Sprintf("INSERT INTO playback_progress (account_id, item_id, position_ms, duration_ms, "
                           "completed, client_event_at, updated_at) "
                           "SELECT unhex(printf('%%032x', %d)), unhex(printf('%%032x', %d + k)), 60000, 5400000, "
                           "0, k, k",
                           kAccount, kWorks));
    }));
    store_ = catalog::sqlstore::New(db_.db());
    svc_ = catalog::NewService(store_, [](const Context&, const identity::Principal&) -> Result<std::vector<id::ID>> {
      return std::vector<id::ID>{Num(1)};
    });
    svc_->SetProgress(playback::sqlstore::CatalogProgress(playback::sqlstore::New(db_.db())));
  }
  catalog::Service& svc() { return *svc_; }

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
  p.account_id = Num(kAccount);
  p.policy.age_limit = "16";
  return p;
}

// One view of a catalogue: the number of entries it gave.
using View = std::function<size_t(catalog::Service&)>;

double RunOnce(benchmark::State& state, catalog::Service& svc, const View& view, size_t want) {
  size_t got = 0;
  double us = bench::Micros([&] { got = view(svc); });
  if (got != want) state.SkipWithError("not the expected number of entries");
  return us;
}

void Compare(benchmark::State& state, const View& large, const View& small, size_t want) {
  Small(), Large();  // built before the timed loop
  bench::CompareP95(
      state, [&] { return RunOnce(state, Small().svc(), small, want); },
      [&] { return RunOnce(state, Large().svc(), large, want); });
}

void BM_ContinueRow(benchmark::State& state) {
  View v = [](catalog::Service& svc) { return svc.Continue(Context(), Caller(), 0).value().size(); };
  Compare(state, v, v, 20);
}
BENCHMARK(BM_ContinueRow)->Unit(benchmark::kMicrosecond);

// The view of the fourth page, from the cursor after three pages of 50.
template <class Page>
View FourthPage(catalog::Service& svc, std::function<Result<Page>(catalog::Service&, const std::string&)> page) {
  std::string cursor;
  for (int k = 0; k < 3; k++) cursor = page(svc, cursor).value().next_cursor;
  return [page, cursor](catalog::Service& s) { return page(s, cursor).value().items.size(); };
}

void BM_HistoryPage(benchmark::State& state) {
  std::function<Result<catalog::HistoryPage>(catalog::Service&, const std::string&)> history =
      [](catalog::Service& s, const std::string& cursor) { return s.History(Context(), Caller(), cursor, 50); };
  Compare(state, FourthPage(Large().svc(), history), FourthPage(Small().svc(), history), 50);
}
BENCHMARK(BM_HistoryPage)->Unit(benchmark::kMicrosecond);

void BM_ListPage(benchmark::State& state) {
  std::function<Result<catalog::Page>(catalog::Service&, const std::string&)> list =
      [](catalog::Service& s, const std::string& cursor) { return s.MyList(Context(), Caller(), cursor, 50); };
  Compare(state, FourthPage(Large().svc(), list), FourthPage(Small().svc(), list), 50);
}
BENCHMARK(BM_ListPage)->Unit(benchmark::kMicrosecond);

}  // namespace
