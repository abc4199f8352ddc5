// What the catalogue benchmarks share: a migrated database in a temporary folder, and the
// side-by-side run of a small and a large catalogue reported as the ratio of their 95th
// percentiles.
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sqlitedb/migrations/migrations.h"
#include "sqlitedb/sqlitedb.h"

namespace quillmere::bench {

// Stops the program on a failure of the setup.
inline void Must(const Status& s, const char* program) {
  if (!s) {
    fprintf(stderr, "%s: %s\n", program, s.error().Message().c_str());
    std::abort();
  }
}

// A database migrated with the embedded files, in a fresh temporary folder removed with it.
class MigratedDB {
 public:
  MigratedDB() {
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
  ~MigratedDB() {
    (void)db_->Close();
    std::filesystem::remove_all(dir_);
  }
  sqlitedb::DB& db() { return *db_; }
  // The temporary folder, for files a benchmark lays beside the database.
  const std::string& dir() const { return dir_; }

 private:
  std::string dir_;
  std::unique_ptr<sqlitedb::DB> db_;
};

inline double P95(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * 95 / 100)];
}

// The 95th percentiles of the two runs, in microseconds.
struct Figures {
  double large = 0, small = 0;
};

// Runs the small catalogue's case, then the large one's, once per iteration (each run gives
// its own time in microseconds), and reports p95_us_<large_n>, p95_us_<small_n> and their
// ratio p95_ratio.
inline Figures CompareP95(benchmark::State& state, const std::function<double()>& small,
                          const std::function<double()>& large, const std::string& small_n = "5000",
                          const std::string& large_n = "50000") {
  std::vector<double> ref, big;
  for (auto _ : state) {
    ref.push_back(small());
    big.push_back(large());
  }
  Figures f{P95(big), P95(ref)};
  state.counters["p95_us_" + large_n] = f.large;
  state.counters["p95_us_" + small_n] = f.small;
  state.counters["p95_ratio"] = f.small > 0 ? f.large / f.small : 0;
  return f;
}

// The time of one call, in microseconds.
inline double Micros(const std::function<void()>& f) {
  auto t0 = std::chrono::steady_clock::now();
  f();
  auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double, std::micro>(t1 - t0).count();
}

}  // namespace quillmere::bench
