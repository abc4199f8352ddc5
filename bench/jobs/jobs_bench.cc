// What the job queue costs, each figure against a reference measured in the same run:
//   - SelectReadyJobs over 100,000 jobs against the same over 1,000 ("ratio" near 1 means
//     the ready index keeps the claim's selection independent of the table's size);
//   - one claim-heartbeat-complete cycle against one bare one-row write transaction;
//   - how long one purge chunk (500 jobs) and one history batch (2,000 audit rows) hold the
//     writer, over 100,000 finished jobs and old rows, against a one-row write transaction.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>

#include "base/format.h"
#include "dbgen/history.h"
#include "dbgen/jobs.h"
#include "dbgen/settings.h"
#include "jobs/queue.h"
#include "sqlitedb/migrations/migrations.h"
#include "sqlitedb/sqlitedb.h"

namespace {

using namespace quillmere;

const std::vector<std::string> kTypes = {"library.scan", "media.analyze", "catalog.identify", "media.previews"};

// A migrated database in its own temporary folder, removed with the object.
class BenchDB {
 public:
  BenchDB() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "qmbench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    dir_ = tmpl;
    std::string path = dir_ + "/quillmere.db";
    Context ctx;
    auto m = sqlitedb::Migrator::New(path, migrations::Files()).value();
    if (!m->Up(ctx)) std::abort();
    (void)m->Close();
    db_ = sqlitedb::DB::Open(ctx, path).value();
  }
  ~BenchDB() {
    (void)db_->Close();
    std::filesystem::remove_all(dir_);
  }
  sqlitedb::DB& db() { return *db_; }

  // n jobs over the types: a third queued and due, a tenth waiting for a later retry, the
  // rest finished, as a table that has lived for a while looks.
  void Seed(int n, int64_t now) {
    Context ctx;
    Status st = db_->WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
      for (int i = 0; i < n; i++) {
        sqlitedb::Bytes jid = id::New().Bytes();
        const std::string& type = kTypes[static_cast<size_t>(i) % kTypes.size()];
        TRY(dbgen::InsertJob(ctx, tx,
                             {.id = jid, .type = type, .label = "Scan de /srv/films", .label_key = type,
                              .label_params = "{}", .payload = "{}", .priority = 50 + i % 3, .run_at = now - i,
                              .max_attempts = 3, .created_at = now - i, .updated_at = now - i}));
        int kind = i % 10;
        if (kind == 0) {
          TRY(sqlitedb::Exec(ctx, tx, "UPDATE jobs SET state = 'retry_wait', run_at = ? WHERE id = ?",
                             {now + 3600000, jid}));
        } else if (kind >= 4) {
          TRY(sqlitedb::Exec(ctx, tx, "UPDATE jobs SET state = 'succeeded', finished_at = ? WHERE id = ?", {now, jid}));
        }
      }
      return Ok();
    });
    if (!st) std::abort();
  }

 private:
  std::string dir_;
  std::unique_ptr<sqlitedb::DB> db_;
};

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// The claim's selection over a large table, against the same over a small one.
void BM_SelectReadyJobs100kVs1k(benchmark::State& state) {
  static BenchDB small, large;
  static bool seeded = false;
  int64_t now = UnixMilli(Now());
  if (!seeded) {
    small.Seed(1000, now);
    large.Seed(100000, now);
    seeded = true;
  }
  Context ctx;
  dbgen::SelectReadyJobsParams p{now, {"library.scan"}, 4};
  double ref_us = 0, measured_us = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto a = dbgen::SelectReadyJobs(ctx, small.db().Reader(), p);
    ref_us += Since(t0);
    t0 = std::chrono::steady_clock::now();
    auto b = dbgen::SelectReadyJobs(ctx, large.db().Reader(), p);
    measured_us += Since(t0);
    if (!a || !b || a->size() != 4 || b->size() != 4) state.SkipWithError("selection failed");
  }
  state.counters["ref_1k_us"] = benchmark::Counter(ref_us, benchmark::Counter::kAvgIterations);
  state.counters["100k_us"] = benchmark::Counter(measured_us, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = ref_us > 0 ? measured_us / ref_us : 0;
}
BENCHMARK(BM_SelectReadyJobs100kVs1k);

// One whole lease cycle (claim one job, one heartbeat with progress, complete) against a
// bare one-row write transaction, on 1,000 ready jobs over four types.
void BM_LeaseCycleVsOneRowWrite(benchmark::State& state) {
  BenchDB bdb;
  int64_t now = UnixMilli(Now());
  std::shared_ptr<jobs::Queue> q = jobs::Queue::New(bdb.db(), {}).value();
  Context ctx;
  auto fill = [&] {
    for (int i = 0; i < 1000; i++) {
      if (!q->Enqueue(ctx, {.type = kTypes[static_cast<size_t>(i) % kTypes.size()]})) std::abort();
    }
  };
  fill();
  jobs::WorkerInfo w{"bench-worker", "local"};
  double ref_us = 0, measured_us = 0;
  int64_t n = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    Status st = bdb.db().WithTx(ctx, [&](sqlitedb::Tx& tx) {
      return dbgen::UpsertSetting(ctx, tx, {"bench.key", Sprintf("%d", n), now, {}});
    });
    ref_us += Since(t0);
    t0 = std::chrono::steady_clock::now();
    const std::string& type = kTypes[static_cast<size_t>(n++) % kTypes.size()];
    auto leases = q->Claim(ctx, w, {type}, 1);
    if (!st || !leases) {
      state.SkipWithError("write failed");
      break;
    }
    if (leases->empty()) {
      state.PauseTiming();
      fill();
      state.ResumeTiming();
      continue;
    }
    const jobs::Lease& l = leases->front();
    if (!q->Heartbeat(ctx, w, l.job_id, 0.5) || !q->Complete(ctx, w, l.job_id, R"({"ok":true})")) {
      state.SkipWithError("lease cycle failed");
      break;
    }
    measured_us += Since(t0);
  }
  state.counters["ref_write_us"] = benchmark::Counter(ref_us, benchmark::Counter::kAvgIterations);
  state.counters["cycle_us"] = benchmark::Counter(measured_us, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = ref_us > 0 ? measured_us / ref_us : 0;
}
BENCHMARK(BM_LeaseCycleVsOneRowWrite);

// 100,000 jobs finished 40 days ago (half with an attempt row), and as many audit rows of
// two years ago.
void SeedOld(sqlitedb::DB& db, int64_t now) {
  Context ctx;
  int64_t old = now - int64_t{40} * 24 * 3600 * 1000, older = now - int64_t{730} * 24 * 3600 * 1000;
  Status st = db.WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    for (int i = 0; i < 100000; i++) {
      sqlitedb::Bytes jid = id::New().Bytes();
      const std::string& type = kTypes[static_cast<size_t>(i) % kTypes.size()];
      TRY(dbgen::InsertJob(ctx, tx, {.id = jid, .type = type, .label = "Scan de /srv/films", .label_key = type,
                                     .label_params = "{}", .payload = "{}", .run_at = old, .max_attempts = 3,
                                     .created_at = old, .updated_at = old}));
      TRY(sqlitedb::Exec(ctx, tx, "UPDATE jobs SET state = 'succeeded', finished_at = ? WHERE id = ?", {old, jid}));
      if (i % 2 == 0) TRY(dbgen::InsertAttempt(ctx, tx, {jid, 1, "w", old}));
      TRY(sqlitedb::Exec(ctx, tx, "INSERT INTO audit_events (id, at, action) VALUES (?, ?, 'sign_in')",
                         {id::New().Bytes(), older}));
    }
    return Ok();
  });
  if (!st) std::abort();
}

// One chunk of the job purge and one batch of the history retention, each against a
// one-row write transaction timed next to it.
void BM_PurgeChunksVsOneRowWrite(benchmark::State& state) {
  BenchDB bdb;
  int64_t now = UnixMilli(Now());
  SeedOld(bdb.db(), now);
  Context ctx;
  double ref_us = 0, chunk_us = 0, batch_us = 0;
  int64_t n = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    Status ref = bdb.db().WithTx(ctx, [&](sqlitedb::Tx& tx) {
      return dbgen::UpsertSetting(ctx, tx, {"bench.key", Sprintf("%d", n++), now, {}});
    });
    ref_us += Since(t0);
    int64_t jobs_gone = 0, rows_gone = 0;
    t0 = std::chrono::steady_clock::now();
    Status chunk = bdb.db().WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
      jobs_gone = TRY(dbgen::PurgeFinishedJobs(ctx, tx, {now, now, 500}));
      return Ok();
    });
    chunk_us += Since(t0);
    t0 = std::chrono::steady_clock::now();
    Result<int64_t> batch = dbgen::PurgeAuditEvents(ctx, bdb.db().Writer(), {now, 2000});
    batch_us += Since(t0);
    if (!ref || !chunk || !batch) {
      state.SkipWithError("write failed");
      break;
    }
    rows_gone = *batch;
    if (jobs_gone < 500 || rows_gone < 2000) {
      state.PauseTiming();
      SeedOld(bdb.db(), now);
      state.ResumeTiming();
    }
  }
  state.counters["ref_write_us"] = benchmark::Counter(ref_us, benchmark::Counter::kAvgIterations);
  state.counters["purge_chunk_us"] = benchmark::Counter(chunk_us, benchmark::Counter::kAvgIterations);
  state.counters["history_batch_us"] = benchmark::Counter(batch_us, benchmark::Counter::kAvgIterations);
  state.counters["chunk_ratio"] = ref_us > 0 ? chunk_us / ref_us : 0;
  state.counters["batch_ratio"] = ref_us > 0 ? batch_us / ref_us : 0;
}
BENCHMARK(BM_PurgeChunksVsOneRowWrite)->Iterations(40);

}  // namespace
