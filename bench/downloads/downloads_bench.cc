// What the downloads store's lists cost against the same SELECT read row by row in plain
// SQLite, side by side in one run, over 100,000 downloads of two accounts: the 500 latest of
// one account (the queue's list), and every row through the unbounded listing read page by
// page (the housekeeping's). The figure (ratio) is how many times longer the store takes (its
// id checks, its pages and the conversion of every row into a record). And the downloads
// screen rendered for an administrator over 5,000 downloads against the service's list
// alone: ratio is the page's time over the list's.
#include <benchmark/benchmark.h>

#include <chrono>

#include "../catalog/bench_util.h"
#include "downloads/screen.h"
#include "downloads/sqlstore/sqlstore.h"
#include "library/library.h"
#include "library/sqlstore/sqlstore.h"

namespace {

using namespace quillmere;
using Clock = std::chrono::steady_clock;

// Times one listing call and one reference read in the same iteration, adding each to its own
// nanosecond total. The two list benchmarks seed a database through Bench, then call the store and
// Plain by turns, so both read the same rows. The screen benchmark builds its own smaller database
// and compares rendering with the service's list. Each function divides its totals by the
// iteration count for milliseconds, while the ratio needs only the totals. In Bench, members are
// built in declaration order, so the database must stay declared ahead of the pointer and the
// store that use it.
struct Bench {
  bench::MigratedDB migrated;
  sqlitedb::DB* db = &migrated.db();
  std::shared_ptr<downloads::sqlstore::Store> store = downloads::sqlstore::New(*db);
  id::ID owner = id::New(), other = id::New(), library = id::New();

  Bench() {
    Context ctx;
    // The id doubles as the address, which keeps the two accounts' addresses distinct. ?2 is bound
    // once and fills both email columns.
    for (const id::ID& a : {owner, other})
      bench::Must(sqlitedb::Exec(ctx, db->Writer(),
                                 "INSERT INTO accounts (id, email, email_normalized, password_hash, role, display_name, "
                                 "color, created_at, updated_at, password_changed_at) VALUES (?1, ?2, ?2, "
                                 "'$argon2id$x', 'adult', 'B', '#000000', 0, 0, 0)",
                                 {a.Bytes(), a.String() + "@x"}),
                  "bench_downloads");
    bench::Must(sqlitedb::Exec(ctx, db->Writer(),
                               "INSERT INTO libraries (id, name, kind, created_at, updated_at) VALUES (?, 'Films', "
                               "'movies', 0, 0)",
                               {library.Bytes()}),
                "bench_downloads");
    // i runs from 0 to 99999: even rows go to owner and odd ones to other, 50,000 each. created_at
    // is 1000 + i, so no two rows tie, and owner's 500 latest are i = 99998, 99996, down to 99000.
    bench::Must(sqlitedb::Exec(ctx, db->Writer(),
                               "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 99999) "
                               "INSERT INTO downloads (id, owner_id, library_id, name, source_kind, source_sealed, "
                               "route, state, bytes_total, bytes_done, created_at, updated_at) "
                               "SELECT randomblob(16), CASE i % 2 WHEN 0 THEN ?1 ELSE ?2 END, ?3, 'Film ' || i || "
                               "'.mkv', 'url', randomblob(60), 'direct', 'downloading', 1000000, i, 1000 + i, 1000 + i "
                               "FROM n",
                               {owner.Bytes(), other.Bytes(), library.Bytes()}),
                "bench_downloads");
  }

  // The reference: the store's query read row by row, every column, no record made.
  double Plain(const std::string& tail, sqlitedb::Args args, int want) {
    Context ctx;
    Clock::time_point t0 = Clock::now();
    // The clock is already running, so preparing the query counts as well as stepping through its
    // rows.
    Result<sqlitedb::Rows> rows = db->Reader().QueryContext(
        ctx,
        "SELECT id, owner_id, library_id, name, source_kind, x'', route, state, remote_ref, cached_ratio, "
        "bytes_total, bytes_done, rate_bps, imported_as, import_done, error_code, error_message, created_at, "
        "updated_at, finished_at, destination_auto, tmdb_id, music_artist, music_album FROM downloads " +
            tail,
        std::move(args));
    // A failed reference would make the ratio meaningless, so the whole program stops instead of
    // reporting one.
    if (!rows) std::abort();
    int n = 0;
    // An error from Next ends the loop just as the last row does. The count checked against want
    // below is what tells the two apart.
    while (rows->Next().value_or(false)) {
      sqlitedb::Value v;
      // 24 is the number of columns in the SELECT above, the x'' placeholder included. Change both
      // together, or the loop either leaves columns unread or asks for one that is not there.
      for (int c = 0; c < 24; ++c)
        if (!rows->ScanColumn(c, v)) std::abort();
      ++n;
    }
    double ns = std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    // The time is taken before this check. The check ties the query to the seed: 500 of one
    // account's rows, or all 100,000.
    if (n != want) std::abort();
    return ns;
  }
  double Bare() { return Plain("WHERE owner_id = ? ORDER BY created_at DESC LIMIT 500", {owner.Bytes()}, 500); }
  // id settles the order of rows with equal created_at. The seed has none, but the sort key is
  // still part of the query's cost.
  double BareAll() { return Plain("ORDER BY created_at, id", {}, 100000); }
};

void BM_List500Of100kAgainstPlainSelect(benchmark::State& state) {
  // Static, because the benchmark library may call this function several times while it looks for
  // an iteration count, and seeding 100,000 rows each time would be slow. The seeding happens
  // before the loop, outside both totals.
  static Bench b;
  Context ctx;
  double ours = 0, bare = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    Result<std::vector<downloads::Download>> rows = b.store->List(ctx, b.owner);
    ours += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    // The check comes after the clock is read, so it costs the store nothing. A short list marks
    // the run as failed, since its time would not compare with the 500 rows that Bare insists on.
    if (!rows || rows->size() != 500) state.SkipWithError("list");
    bare += b.Bare();
  }
  const double n = static_cast<double>(state.iterations());
  // Total nanoseconds to milliseconds per iteration: 3e9 ns over 100 iterations gives 30 ms.
  state.counters["ms_store"] = ours / 1e6 / n;
  state.counters["ms_plain_select"] = bare / 1e6 / n;
  state.counters["ratio"] = bare > 0 ? ours / bare : 0;
}
// The time the library prints by itself spans the store and the reference together. Only the
// counters separate them.
BENCHMARK(BM_List500Of100kAgainstPlainSelect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ListAllOf100kAgainstPlainSelect(benchmark::State& state) {
  // A second database, separate from the one in the benchmark above: each function has its own
  // static.
  static Bench b;
  Context ctx;
  double ours = 0, bare = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    // No account is given here, so the rows of both owners are expected back, 100,000 and not
    // 50,000.
    Result<std::vector<downloads::Download>> rows = b.store->ListAll(ctx, std::nullopt);
    ours += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    if (!rows || rows->size() != 100000) state.SkipWithError("list all");
    bare += b.BareAll();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ms_store"] = ours / 1e6 / n;
  state.counters["ms_plain_select"] = bare / 1e6 / n;
  state.counters["ratio"] = bare > 0 ? ours / bare : 0;
}
BENCHMARK(BM_ListAllOf100kAgainstPlainSelect)->Unit(benchmark::kMillisecond)->UseRealTime();

// 5,000 downloads of an administrator in every state, over two libraries.
void BM_ScreenOf5000AgainstTheList(benchmark::State& state) {
  // Local and not static, so each call of this function seeds afresh. The services below hold on
  // to this database, which is declared first and therefore destroyed last.
  bench::MigratedDB migrated;
  sqlitedb::DB& db = migrated.db();
  Context ctx;
  id::ID admin = id::New(), films = id::New(), series = id::New();
  bench::Must(sqlitedb::Exec(ctx, db.Writer(),
                             "INSERT INTO accounts (id, email, email_normalized, password_hash, role, display_name, "
                             "color, created_at, updated_at, password_changed_at) VALUES (?1, 'a@x', 'a@x', "
                             "'$argon2id$x', 'admin', 'A', '#000000', 0, 0, 0)",
                             {admin.Bytes()}),
              "bench_downloads");
  // The first ? takes number 1, so ?1 names the same value: one argument gives both the id and, in
  // hex, a distinct name for each library.
  for (const id::ID& l : {films, series})
    bench::Must(sqlitedb::Exec(ctx, db.Writer(),
                               "INSERT INTO libraries (id, name, kind, created_at, updated_at) VALUES (?, hex(?1), "
                               "'movies', 0, 0)",
                               {l.Bytes()}),
                "bench_downloads");
  // i % 4 picks the state, 1,250 rows of each, and i % 2 the library. The two go together: films
  // gets the downloading and completed rows, series the paused and failed ones.
  bench::Must(sqlitedb::Exec(ctx, db.Writer(),
                             "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4999) "
                             "INSERT INTO downloads (id, owner_id, library_id, name, source_kind, source_sealed, "
                             "route, state, bytes_total, bytes_done, rate_bps, created_at, updated_at, finished_at) "
                             "SELECT randomblob(16), ?1, CASE i % 2 WHEN 0 THEN ?2 ELSE ?3 END, 'Film ' || i || "
                             "'.mkv', 'url', randomblob(60), 'direct', CASE i % 4 WHEN 0 THEN 'downloading' WHEN 1 "
                             "THEN 'paused' WHEN 2 THEN 'completed' ELSE 'failed' END, 1000000, i, 1000, "
                             "1776000000000 + i, 1776000000000 + i, 1776000000000 + i FROM n",
                             {admin.Bytes(), films.Bytes(), series.Bytes()}),
              "bench_downloads");
  auto libs = std::make_shared<library::Service>(library::sqlstore::New(db), library::Options{});
  // The clock is fixed at 100 seconds after the first row's created_at and 95.001 seconds after
  // the last one's, so whatever the page derives from the current time is the same in each run.
  auto svc = downloads::Service::New({.store = downloads::sqlstore::New(db),
                                      .libraries = libs,
                                      .now = [] { return FromUnixMilli(1776000100000); }});
  svc->SetEnabled(true, 0);
  downloads::QueueSurface screen(svc, nullptr);
  // The account id is the one that owns the seeded rows, and the same principal is used for the
  // page and for the list.
  identity::Principal who{.account_id = admin, .role = "admin"};
  surfaces::Request req{.surface = "queue", .params = {{"scope", "all"}}, .locale = "fr"};
  double page = 0, list = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    Result<std::string> rendered = screen.RenderFor(ctx, who, req);
    page += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    if (!rendered) state.SkipWithError("render");
    t0 = Clock::now();
    // Timed right after the page in the same iteration, so both sides run against the same rows
    // and under like conditions.
    Result<std::vector<downloads::Download>> rows = svc->List(ctx, who);
    list += std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
    if (!rows) state.SkipWithError("list");
  }
  // Closed by hand while the database is still open; the locals are destroyed only after this.
  libs->Close();
  const double n = static_cast<double>(state.iterations());
  state.counters["ms_page"] = page / 1e6 / n;
  state.counters["ms_list"] = list / 1e6 / n;
  state.counters["ratio"] = list > 0 ? page / list : 0;
}
BENCHMARK(BM_ScreenOf5000AgainstTheList)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
