// What the database layer costs: small write transactions from several threads on the one
// writer, and point reads on the reader pool, on a database migrated with the real schema.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>

#include "base/format.h"
#include "dbgen/settings.h"
#include "sqlitedb/migrations/migrations.h"
#include "sqlitedb/sqlitedb.h"

namespace {

using namespace quillmere;

// One database shared by every run of the program, removed at exit.
sqlitedb::DB& SharedDB() {
  static std::once_flag once;
  static std::unique_ptr<sqlitedb::DB> db;
  static std::string dir;
  std::call_once(once, [] {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qmbench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir = tmpl;
    std::string path = dir + "/quillmere.db";
    Context ctx;
    auto m = sqlitedb::Migrator::New(path, migrations::Files()).value();
    if (!m->Up(ctx)) std::abort();
    (void)m->Close();
    db = sqlitedb::DB::Open(ctx, path).value();
    for (int i = 0; i < 1000; i++) {
      (void)dbgen::UpsertSetting(ctx, db->Writer(), {Sprintf("bench.key%d", i), "1", 0, {}});
    }
    std::atexit([] {
      (void)db->Close();
      std::filesystem::remove_all(dir);
    });
  });
  return *db;
}

// One WithTx holding one upsert; with several threads they queue on the single writer.
void BM_WithTxUpsert(benchmark::State& state) {
  sqlitedb::DB& db = SharedDB();
  Context ctx;
  int64_t n = 0;
  std::string key = Sprintf("bench.writer%d", state.thread_index());
  for (auto _ : state) {
    Status st = db.WithTx(ctx, [&](sqlitedb::Tx& tx) {
      return dbgen::UpsertSetting(ctx, tx, {key, Sprintf("%d", n++), n, {}});
    });
    if (!st) state.SkipWithError(st.error().Message().c_str());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WithTxUpsert)->Threads(1)->Threads(4)->Threads(8)->UseRealTime();

// One point read of a setting on the reader pool.
void BM_ReaderGetSetting(benchmark::State& state) {
  sqlitedb::DB& db = SharedDB();
  Context ctx;
  int i = state.thread_index();
  for (auto _ : state) {
    Result<dbgen::Setting> s = dbgen::GetSetting(ctx, db.Reader(), Sprintf("bench.key%d", (i++ * 7919) % 1000));
    if (!s) state.SkipWithError(s.error().Message().c_str());
    benchmark::DoNotOptimize(s);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReaderGetSetting)->Threads(1)->Threads(4)->UseRealTime();

// A list read with an expanded list parameter.
void BM_ReaderSliceQuery(benchmark::State& state) {
  sqlitedb::DB& db = SharedDB();
  Context ctx;
  std::vector<std::string> keys;
  for (int i = 0; i < 20; i++) keys.push_back(Sprintf("bench.key%d", i * 37));
  for (auto _ : state) {
    auto rows = sqlitedb::QueryMany<std::string>(ctx, db.Reader(), "SELECT value FROM settings WHERE key IN (/*SLICE:keys*/?)",
                                                 {sqlitedb::Arg::List(keys)},
                                                 [](sqlitedb::Rows& r, std::string& v) { return r.Scan(v); });
    if (!rows) state.SkipWithError(rows.error().Message().c_str());
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ReaderSliceQuery);

}  // namespace
