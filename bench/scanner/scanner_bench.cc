// What a scan costs, each figure against a reference timed in the same run ("ratio"):
//   - a rescan of 100,000 unchanged files (no content read) against a bare walk of the tree
//     with a stat of each file, with the process's peak memory after it;
//   - Plan over 100,000 known rows of which 1,000 moved, against building the map of their
//     paths;
//   - LiveFiles over 100,000 rows against a plain SELECT of the same columns.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <unordered_map>

#include "base/format.h"
#include "scanner/scanner.h"
#include "scanner/sqlstore/sqlstore.h"
#include "tests/testing/migrated_db.h"
#include "tests/testing/tempdir.h"

namespace {

using namespace quillmere;

// Times a rescan, the planning of moves and the read of live rows, each next to a simpler piece of
// work over the same number of files. The rescan and the row read share one Library, a real tree
// on disk with its database, built and scanned once before either loop is timed. The plan
// benchmark touches neither disk nor database: it makes up its known rows, its listing and its
// fingerprints in memory. Each loop adds up both times in microseconds and marks the run as failed
// if the result is not the expected one.
constexpr int kFiles = 100000;

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// A source folder of 100,000 small files in 1,000 folders, dated an hour back, scanned once.
class Library {
 public:
  // dir_ is declared before db_, so the folder exists by the time the database is opened in it.
  Library() : db_(testing::OpenMigrated(Context(), dir_.Join("quillmere.db"), 0)) {
    root_ = dir_.Join("films");
    Context ctx;
    if (!sqlitedb::Exec(ctx, db_->Writer(),
                        "INSERT INTO libraries (id, name, kind, created_at, updated_at) VALUES (?, 'F', 'movies', 1, 1)",
                        {lib_.Bytes()}) ||
        !sqlitedb::Exec(ctx, db_->Writer(),
                        "INSERT INTO library_sources (id, library_id, root_path, state, state_since, created_at) "
                        "VALUES (?, ?, ?, 'online', 1, 1)",
                        {src_.Bytes(), lib_.Bytes(), root_})) {
      std::abort();
    }
    // The first entry is the access time, the second the modification time.
    struct timespec ts[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
    for (int d = 0; d < kFiles / 100; ++d) {
      std::string folder = Sprintf("%s/Film %04d", root_, d);
      std::filesystem::create_directories(folder);
      for (int f = 0; f < 100; ++f) {
        std::string p = Sprintf("%s/part %02d.mkv", folder, f);
        // The content is the file's own path, so no two files are alike. The temporary stream
        // closes at the end of this statement; a write flushed after utimensat would move the
        // modification time back to now.
        std::ofstream(p) << p;
        ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
      }
    }
    store_ = scanner::sqlstore::New(*db_);
    scanner_ = std::make_unique<scanner::Scanner>(store_, scanner::Options{});
    // This first scan fills the rows that the rescan finds unchanged and that LiveFiles reads.
    if (!scanner_->Scan(ctx, true, false, nullptr, src_, root_)) std::abort();
  }
  // Runs before the members are destroyed, so the database is closed while its folder still
  // exists.
  ~Library() { (void)db_->Close(); }

  testing::TempDir dir_;
  std::unique_ptr<sqlitedb::DB> db_;
  std::string root_;
  id::ID lib_ = id::New(), src_ = id::New();
  std::shared_ptr<scanner::sqlstore::Store> store_;
  std::unique_ptr<scanner::Scanner> scanner_;
};

// Built on the first call and kept until the process exits, so the tree is written once however
// many benchmarks ask for it. Callers must leave the files as they are, or the rescan's counts no
// longer hold.
Library& Shared() {
  static Library lib;
  return lib;
}

void BM_RescanUnchangedVsWalkStat(benchmark::State& state) {
  Library& lib = Shared();
  Context ctx;
  double ref_us = 0, measured_us = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    storage::Root root = storage::OpenRoot(lib.root_).value();
    int64_t files = 0;
    (void)root.GetFS().WalkDir(".", [&](std::string_view rel, const storage::DirEntry& e, const Error&) -> Status {
      // The stat is the point of the reference: a file counts only if its stat succeeds.
      if (e.IsRegular() && root.Stat(rel)) ++files;
      return Ok();
    });
    (void)root.Close();
    ref_us += Since(t0);
    t0 = std::chrono::steady_clock::now();
    Result<scanner::Run> run = lib.scanner_->Scan(ctx, false, false, nullptr, lib.src_, lib.root_);
    measured_us += Since(t0);
    // All 100,000 files must be seen with none new or changed; otherwise the time would not be
    // that of an unchanged tree.
    if (files != kFiles || !run || run->counters.seen != kFiles || run->counters.changed + run->counters.new_files != 0) {
      state.SkipWithError("rescan failed");
    }
  }
  // The peak covers the whole process so far, including the building of the tree and its first
  // scan.
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  // The sum is turned into milliseconds here, and kAvgIterations divides it by the number of
  // iterations.
  state.counters["ref_walk_stat_ms"] = benchmark::Counter(ref_us / 1000, benchmark::Counter::kAvgIterations);
  state.counters["rescan_ms"] = benchmark::Counter(measured_us / 1000, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = ref_us > 0 ? measured_us / ref_us : 0;
  state.counters["peak_rss_mib"] = static_cast<double>(ru.ru_maxrss) / 1024;
}
BENCHMARK(BM_RescanUnchangedVsWalkStat)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_PlanWithMovesVsPathMap(benchmark::State& state) {
  const Time now = Now();
  std::vector<scanner::Known> known;
  std::vector<scanner::Seen> listed;
  for (int i = 0; i < kFiles; ++i) {
    scanner::Fingerprint f{};
    // The bytes of i serve as the fingerprint, which makes it unique to each file.
    std::memcpy(f.data(), &i, sizeof i);
    std::string path = Sprintf("Film %04d/part %02d.mkv", i / 100, i % 100);
    // Sizes repeat every 5,000 files and the mtime is the same for all, so 20 rows share each pair
    // of size and mtime; only the fingerprint tells them apart.
    known.push_back({.id = id::New(), .rel_path = path, .size = 1000 + i % 5000, .mtime = now - hours(2),
                     .fingerprint = f, .presence = "present", .presence_since = now - hours(2)});
    // One file in a hundred was moved into another folder.
    if (i % 100 == 0) path = "Moved/" + path;
    // The known row keeps the old path, as it was copied before the prefix was added. For i = 200
    // the row has Film 0002/part 00.mkv and the listing Moved/Film 0002/part 00.mkv, with equal
    // size and mtime.
    listed.push_back({path, known.back().size, known.back().mtime});
  }
  // Works out i from the path instead of reading a file. Searching for the markers makes the
  // Moved/ prefix harmless: Moved/Film 0012/part 00.mkv gives 12 × 100 + 0 = 1200, the fingerprint
  // of the known row 1200.
  auto fingerprint = [&](const scanner::Seen& s) -> Result<scanner::Fingerprint> {
    int i = std::stoi(s.rel_path.substr(s.rel_path.find("Film ") + 5, 4)) * 100 +
            std::stoi(s.rel_path.substr(s.rel_path.find("part ") + 5, 2));
    scanner::Fingerprint f{};
    std::memcpy(f.data(), &i, sizeof i);
    return f;
  };
  double ref_us = 0, measured_us = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // The keys are views into the strings of known, which must not change while the map is alive.
    std::unordered_map<std::string_view, size_t> paths;
    paths.reserve(known.size());
    for (size_t i = 0; i < known.size(); ++i) paths.emplace(known[i].rel_path, i);
    benchmark::DoNotOptimize(paths.size());
    ref_us += Since(t0);
    t0 = std::chrono::steady_clock::now();
    scanner::PlanResult plan = scanner::Plan(known, listed, now, false, false, scanner::Rules{}, fingerprint);
    measured_us += Since(t0);
    // One file in a hundred moved, so exactly 1,000 moves are expected, and no abort.
    if (plan.counters.moved != kFiles / 100 || !plan.abort.empty()) state.SkipWithError("plan failed");
  }
  state.counters["ref_path_map_ms"] = benchmark::Counter(ref_us / 1000, benchmark::Counter::kAvgIterations);
  state.counters["plan_ms"] = benchmark::Counter(measured_us / 1000, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = ref_us > 0 ? measured_us / ref_us : 0;
}
BENCHMARK(BM_PlanWithMovesVsPathMap)->Unit(benchmark::kMillisecond);

void BM_LiveFilesVsPlainSelect(benchmark::State& state) {
  Library& lib = Shared();
  Context ctx;
  double ref_us = 0, measured_us = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    // No filter on the source is needed: the database holds a single source, so this reads the
    // same files as LiveFiles.
    auto plain = sqlitedb::QueryMany<std::tuple<sqlitedb::Bytes, std::string, int64_t, int64_t>>(
        ctx, lib.db_->Reader(), "SELECT id, rel_path, size_bytes, mtime FROM media_files", {},
        [](sqlitedb::Rows& r, auto& t) { return r.Scan(std::get<0>(t), std::get<1>(t), std::get<2>(t), std::get<3>(t)); });
    ref_us += Since(t0);
    t0 = std::chrono::steady_clock::now();
    Result<std::vector<scanner::Known>> live = lib.store_->LiveFiles(ctx, lib.src_);
    measured_us += Since(t0);
    if (!plain || !live || live->size() != static_cast<size_t>(kFiles)) state.SkipWithError("read failed");
  }
  state.counters["ref_select_ms"] = benchmark::Counter(ref_us / 1000, benchmark::Counter::kAvgIterations);
  state.counters["live_files_ms"] = benchmark::Counter(measured_us / 1000, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = ref_us > 0 ? measured_us / ref_us : 0;
}
BENCHMARK(BM_LiveFilesVsPlainSelect)->Unit(benchmark::kMillisecond);

}  // namespace
