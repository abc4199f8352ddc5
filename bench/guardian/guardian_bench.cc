// What the guardian's checksum passes cost, each figure against a reference run beside it:
// - an unthrottled pass over 1 GiB of library files against sha256sum of the same files
//   (pass_ratio: the pass's time over sha256sum's);
// - a minute at 25 MiB/s: the rate reached over the setting (rate_ratio), the processor
//   time over the wall time (cpu_share), and how much of what was read fincore still finds
//   in the page cache (cached_share);
// - Candidates, 5000 of 1,000,000 files, against a plain SELECT of those rows
//   (candidates_ratio);
// - the overview over 100,000 files on four disks against a plain SELECT of the loss rows
//   (overview_ratio);
// - one source's disk probe on this machine against findmnt -T of the same folder
//   (probe_ratio).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "base/format.h"
#include "bench/catalog/bench_util.h"
#include "guardian/guardian.h"
#include "guardian/sqlstore/sqlstore.h"

namespace quillmere::guardian {
namespace {

using quillmere::bench::Micros;
using quillmere::bench::MigratedDB;
using quillmere::bench::Must;

constexpr const char* kProgram = "bench_guardian";

// A shared library with one online source at root; the source's id.
id::ID AddSource(sqlitedb::DB& db, const std::string& root) {
  Context ctx;
  id::ID lib = id::New(), src = id::New();
  Must(sqlitedb::Exec(ctx, db.Writer(),
                      "INSERT INTO libraries (id, name, kind, created_at, updated_at) VALUES (?, ?, 'movies', 1, 1)",
                      {lib.Bytes(), "Films " + lib.String()}),
       kProgram);
  Must(sqlitedb::Exec(ctx, db.Writer(),
                      "INSERT INTO library_sources (id, library_id, root_path, state, state_since, created_at) "
                      "VALUES (?, ?, ?, 'online', 1, 1)",
                      {src.Bytes(), lib.Bytes(), root}),
       kProgram);
  return src;
}

// One shared library whose source is a folder beside the database, with n files of size
// bytes each (written with varied bytes), and their rows.
struct Library {
  MigratedDB db;
  std::string root;
  std::vector<std::string> names;
  id::ID source;

  Library(int n, int64_t size) {
    root = db.dir() + "/films";
    std::filesystem::create_directories(root);
    source = AddSource(db.db(), root);
    Context ctx;
    std::string block(1 << 20, '\0');
    for (int i = 0; i < n; ++i) {
      std::string name = Sprintf("film-%02d.mkv", i);
      std::ofstream out(root + "/" + name, std::ios::binary);
      for (int64_t written = 0; written < size; written += static_cast<int64_t>(block.size())) {
        for (size_t j = 0; j < block.size(); j += 4096) block[j] = static_cast<char>(written / 4096 + j + i);
        out.write(block.data(), static_cast<std::streamsize>(std::min<int64_t>(block.size(), size - written)));
      }
      out.close();
      // On the disk before any pass: dirty pages cannot leave the page cache.
      int fd = ::open((root + "/" + name).c_str(), O_RDONLY);
      if (fd < 0 || ::fsync(fd) != 0) std::abort();
      ::close(fd);
      names.push_back(name);
      Must(sqlitedb::Exec(ctx, db.db().Writer(),
                          "INSERT INTO media_files (id, source_id, rel_path, size_bytes, mtime, presence, presence_since, "
                          "first_seen_at, last_seen_at, created_at, updated_at) "
                          "VALUES (?, ?, ?, ?, 1, 'present', 1, 1, 1, 1, 1)",
                          {id::New().Bytes(), source.Bytes(), name, size}),
           kProgram);
    }
  }
  // Every file is new again for the next pass.
  void Forget() {
    Must(sqlitedb::Exec(Context(), db.db().Writer(), "DELETE FROM file_checksums"), kProgram);
  }
  std::shared_ptr<Service> Guardian(int rate) {
    return New({.store = sqlstore::New(db.db()), .rate_mib = rate});
  }
};

double CPUSeconds() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

void BM_UnthrottledPassAgainstSha256sum(benchmark::State& state) {
  Library lib(8, int64_t{128} << 20);
  std::shared_ptr<Service> svc = lib.Guardian(4096);
  std::string files;
  for (const std::string& n : lib.names) files += " '" + lib.root + "/" + n + "'";
  const std::string cmd = "sha256sum" + files + " > /dev/null";
  double pass_us = 0, sums_us = 0;
  for (auto _ : state) {
    lib.Forget();
    pass_us += Micros([&] {
      PassOutcome out = svc->RunPass(Context(), hours(1), nullptr);
      if (out.error || out.result.hashed != 8) state.SkipWithError("pass failed");
    });
    sums_us += Micros([&] {
      if (std::system(cmd.c_str()) != 0) state.SkipWithError("sha256sum failed");
    });
  }
  state.counters["pass_s"] = pass_us / 1e6 / static_cast<double>(state.iterations());
  state.counters["sha256sum_s"] = sums_us / 1e6 / static_cast<double>(state.iterations());
  state.counters["pass_ratio"] = sums_us > 0 ? pass_us / sums_us : 0;
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (int64_t{1} << 30));
}
BENCHMARK(BM_UnthrottledPassAgainstSha256sum)->Unit(benchmark::kSecond)->Iterations(2)->UseRealTime();

// The bytes of the files that the page cache holds, read from fincore's output.
int64_t Cached(const Library& lib) {
  std::string cmd = "fincore --bytes --noheadings --output RES";
  for (const std::string& n : lib.names) cmd += " '" + lib.root + "/" + n + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return -1;
  int64_t total = 0;
  long long v = 0;
  while (fscanf(p, "%lld", &v) == 1) total += v;
  ::pclose(p);
  return total;
}

void BM_AMinuteAt25MiBPerSecond(benchmark::State& state) {
  // More than a minute's worth, so that the budget ends the pass.
  Library lib(16, int64_t{128} << 20);
  std::shared_ptr<Service> svc = lib.Guardian(25);
  for (auto _ : state) {
    // Nothing of the files in the cache before the pass.
    for (const std::string& n : lib.names) {
      int fd = ::open((lib.root + "/" + n).c_str(), O_RDONLY);
      if (fd >= 0) {
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED);
        ::close(fd);
      }
    }
    double cpu0 = CPUSeconds();
    auto t0 = std::chrono::steady_clock::now();
    PassOutcome out = svc->RunPass(Context(), minutes(1), nullptr);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double cpu = CPUSeconds() - cpu0;
    if (out.error) state.SkipWithError("pass failed");
    double rate = static_cast<double>(out.result.bytes) / wall / 1048576.0;
    state.counters["read_mib"] = static_cast<double>(out.result.bytes) / 1048576.0;
    state.counters["rate_ratio"] = rate / 25.0;
    state.counters["cpu_share"] = cpu / wall;
    int64_t cached = Cached(lib);
    state.counters["cached_share"] =
        cached >= 0 && out.result.bytes > 0 ? static_cast<double>(cached) / static_cast<double>(out.result.bytes) : -1;
    state.counters["left"] = static_cast<double>(out.result.left);
  }
}
BENCHMARK(BM_AMinuteAt25MiBPerSecond)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

void BM_CandidatesAgainstAPlainSelect(benchmark::State& state) {
  MigratedDB db;
  Context ctx;
  id::ID src = AddSource(db.db(), "/srv/films");
  // A million files; all but 5000 have a reference that is neither due nor stale.
  Must(sqlitedb::Exec(ctx, db.db().Writer(),
                      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000000) "
                      "INSERT INTO media_files (id, source_id, rel_path, size_bytes, mtime, presence, presence_since, "
                      "first_seen_at, last_seen_at, created_at, updated_at) "
                      "SELECT randomblob(16), ?, 'f/' || i || '.mkv', 1000, 1, 'present', 1, 1, 1, 1, 1 FROM n",
                      {src.Bytes()}),
       kProgram);
  Must(sqlitedb::Exec(ctx, db.db().Writer(),
                      "INSERT INTO file_checksums (file_id, digest, size_bytes, mtime_ns, state, hashed_at, "
                      "verified_at, due_at) "
                      "SELECT id, randomblob(32), 1000, 1000000, 'ok', 2, 2, 9000000000000 FROM media_files "
                      "WHERE rowid > 5000"),
       kProgram);
  std::shared_ptr<sqlstore::Store> store = sqlstore::New(db.db());
  const Time now = FromUnixMilli(1800000000000);
  std::vector<double> cand, plain;
  for (auto _ : state) {
    cand.push_back(Micros([&] {
      Result<std::vector<Candidate>> c = store->Candidates(ctx, now, kPassLimit);
      if (!c || c->size() != 5000) state.SkipWithError("candidates");
    }));
    plain.push_back(Micros([&] {
      Result<std::vector<std::string>> rows = sqlitedb::QueryMany<std::string>(
          ctx, db.db().Reader(),
          "SELECT f.rel_path FROM media_files f LEFT JOIN file_checksums c ON c.file_id = f.id "
          "WHERE c.file_id IS NULL LIMIT 5000",
          {}, [](sqlitedb::Rows& r, std::string& v) { return r.Scan(v); });
      if (!rows || rows->size() != 5000) state.SkipWithError("plain select");
    }));
  }
  double c95 = quillmere::bench::P95(cand), p95 = quillmere::bench::P95(plain);
  state.counters["p95_ms_candidates"] = c95 / 1000;
  state.counters["p95_ms_select"] = p95 / 1000;
  state.counters["candidates_ratio"] = p95 > 0 ? c95 / p95 : 0;
}
BENCHMARK(BM_CandidatesAgainstAPlainSelect)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// The overview over 100,000 media files in four sources on four disks (works of ten files,
// half of them verified), against a plain SELECT of the same loss rows (overview_ratio).
void BM_OverviewAgainstAPlainSelect(benchmark::State& state) {
  MigratedDB db;
  Context ctx;
  std::vector<id::ID> sources;
  for (int i = 0; i < 4; ++i) {
    id::ID src = AddSource(db.db(), "/srv/films" + std::to_string(i));
    id::ID disk = id::New();
    Must(sqlitedb::Exec(ctx, db.db().Writer(),
                        "INSERT INTO guardian_disks (id, disk_key, kind, label, first_seen_at, last_seen_at) "
                        "VALUES (?, ?, 'disk', ?, 1, 1)",
                        {disk.Bytes(), "id:ata-" + std::to_string(i), "Disk " + std::to_string(i)}),
         kProgram);
    Must(sqlitedb::Exec(ctx, db.db().Writer(),
                        "INSERT INTO guardian_source_disks (source_id, disk_id, redundant, seen_at) VALUES (?, ?, ?, 1)",
                        {src.Bytes(), disk.Bytes(), i == 3}),
         kProgram);
    sources.push_back(src);
  }
  const char* fill =
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 25000) "
      "INSERT INTO media_files (id, source_id, rel_path, size_bytes, mtime, presence, presence_since, "
      "first_seen_at, last_seen_at, created_at, updated_at) "
      "SELECT randomblob(16), ?, 'f/' || i || '.mkv', 1000000, 1, 'present', 1, 1, 1, 1, 1 FROM n";
  for (const id::ID& s : sources) Must(sqlitedb::Exec(ctx, db.db().Writer(), fill, {s.Bytes()}), kProgram);
  Must(sqlitedb::Exec(ctx, db.db().Writer(),
                      "INSERT INTO file_checksums (file_id, digest, size_bytes, mtime_ns, state, hashed_at, verified_at, "
                      "due_at) SELECT id, randomblob(32), 1000000, 1000000, 'ok', 2, 2, 9000000000000 FROM media_files "
                      "WHERE rowid % 2 = 0"),
       kProgram);
  std::shared_ptr<Service> svc = New({.store = sqlstore::New(db.db()), .rate_mib = 25});
  std::vector<double> overview, plain;
  for (auto _ : state) {
    overview.push_back(Micros([&] {
      Result<guardian::Overview> o = svc->Overview(ctx);
      if (!o || o->disks.size() != 4 || o->checksums.counts.files != 100000) state.SkipWithError("overview");
    }));
    plain.push_back(Micros([&] {
      Result<std::vector<std::string>> rows = sqlitedb::QueryMany<std::string>(
          ctx, db.db().Reader(),
          "SELECT f.id FROM media_files f LEFT JOIN file_checksums c ON c.file_id = f.id AND c.state = 'ok' "
          "WHERE f.presence IN ('present', 'settling')",
          {}, [](sqlitedb::Rows& r, std::string& v) { return r.Scan(v); });
      if (!rows || rows->size() != 100000) state.SkipWithError("plain select");
    }));
  }
  double o95 = quillmere::bench::P95(overview), p95 = quillmere::bench::P95(plain);
  state.counters["p95_ms_overview"] = o95 / 1000;
  state.counters["p95_ms_select"] = p95 / 1000;
  state.counters["overview_ratio"] = p95 > 0 ? o95 / p95 : 0;
}
BENCHMARK(BM_OverviewAgainstAPlainSelect)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

// One source's probe on this machine (locating its folder, saving, evaluating) against
// findmnt -T of the same folder (probe_ratio).
void BM_ProbeDisksAgainstFindmnt(benchmark::State& state) {
  Library lib(1, 1);
  std::shared_ptr<Service> svc =
      New({.store = sqlstore::New(lib.db.db()),
           .sources = [&](const Context&) -> Result<std::vector<SourceRef>> {
             return std::vector<SourceRef>{{lib.source, lib.root, true}};
           }});
  const std::string cmd = "findmnt -n -T '" + lib.root + "' > /dev/null";
  std::vector<double> probe, findmnt;
  for (auto _ : state) {
    probe.push_back(Micros([&] {
      Result<DiskResult> r = svc->ProbeDisks(Context());
      if (!r || r->located != 1) state.SkipWithError("probe");
    }));
    findmnt.push_back(Micros([&] {
      if (std::system(cmd.c_str()) != 0) state.SkipWithError("findmnt");
    }));
  }
  double p95 = quillmere::bench::P95(probe), f95 = quillmere::bench::P95(findmnt);
  state.counters["p95_ms_probe"] = p95 / 1000;
  state.counters["p95_ms_findmnt"] = f95 / 1000;
  state.counters["probe_ratio"] = f95 > 0 ? p95 / f95 : 0;
}
BENCHMARK(BM_ProbeDisksAgainstFindmnt)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

}  // namespace
}  // namespace quillmere::guardian
