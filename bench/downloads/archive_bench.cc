// Archive extraction against references run side by side:
// - a 2 GiB stored ZIP and a 2 GiB deflated ZIP (of base64 text, which deflate shrinks by a
//   quarter) extracted into a films library, against `unzip -o` of the same archive into a
//   folder of the same disk; ratio is the extraction's time over unzip's, with the process's
//   peak RSS (one 256 KiB buffer per entry, a 32 MiB directory at most).
// - a 512 MiB ZIP of four stored films fed into its part file at a steady 256 MiB/s: the time
//   from its last byte to the completed download with early extraction against without it;
//   ratio is the time with over the time without (the final extraction only moves the files
//   staged while the archive arrived).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "../catalog/bench_util.h"
#include "rig.h"
#include "base/format.h"
#include "base/process.h"
#include "downloads/downloads.h"
#include "downloads/sqlstore/sqlstore.h"
#include "library/library.h"
#include "library/sqlstore/sqlstore.h"

namespace {

using namespace quillmere;
using Clock = std::chrono::steady_clock;
constexpr int64_t kMiB = 1 << 20;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

bool Run(const std::string& shell) {
  Command c{.path = "/bin/sh", .args = {"sh", "-c", shell}};
  return Output(Context(), c, 1 << 20).has_value();
}

// A download service with archives on, over a migrated database and a films library whose
// one source lies beside it.
struct Rig {
  bench::MigratedDB migrated;
  std::string root = migrated.dir() + "/films";
  std::shared_ptr<library::Service> libs;
  std::shared_ptr<downloads::Service> svc;
  id::ID owner = id::New(), library = id::New();

  Rig() {
    std::filesystem::create_directories(root);
    bench::AddAdminAndFilms(migrated.db(), owner, library, "bench_downloads_archive");
    bench::Must(sqlitedb::Exec(Context(), migrated.db().Writer(),
                               "INSERT INTO library_sources (id, library_id, root_path, state, state_since, created_at) "
                               "VALUES (?, ?, ?, 'online', 0, 0)",
                               {id::New().Bytes(), library.Bytes(), root}),
                "bench_downloads_archive");
    libs = std::make_shared<library::Service>(library::sqlstore::New(migrated.db()), library::Options{});
    svc = downloads::Service::New({.store = downloads::sqlstore::New(migrated.db()),
                                   .libraries = libs,
                                   .incoming = migrated.dir() + "/downloads",
                                   .is_media = [](std::string_view n) { return n.ends_with(".mkv"); }});
    svc->SetEnabled(true, 0);
    svc->SetLimits(200 * downloads::kGiB, 0);
    svc->SetArchives(true);
  }
  ~Rig() { libs->Close(); }
  downloads::Download Row() {
    downloads::Download d{.id = id::New(),
                          .owner = owner,
                          .library = library,
                          .name = "Lot.zip",
                          .source_kind = "url",
                          .route = "direct",
                          .state = "downloading"};
    bench::Must(svc->options().store->Insert(Context(), d, {1}), "bench_downloads_archive");
    return d;
  }
  // Extracts the archive (hard-linked as the download's part file); its time.
  double Unpack(const std::string& archive) {
    downloads::Download d = Row();
    std::string part = svc->NewPart(Context(), d);
    if (link(archive.c_str(), part.c_str()) != 0) std::abort();
    Clock::time_point t0 = Clock::now();
    Status s = svc->Unpack(Context(), d, part, nullptr);
    double ms = Ms(Clock::now() - t0);
    if (!s) {
      fprintf(stderr, "bench_downloads_archive: %s\n", s.error().Message().c_str());
      std::abort();
    }
    Clean();
    return ms;
  }
  void Clean() {
    for (const auto& e : std::filesystem::directory_iterator(root)) std::filesystem::remove_all(e.path());
  }
};

double PeakRSSMiB(int who) {
  struct rusage ru {};
  getrusage(who, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void AgainstUnzip(benchmark::State& state, const char* level) {
  if (access("/usr/bin/zip", X_OK) != 0 || access("/usr/bin/unzip", X_OK) != 0)
    return state.SkipWithError("zip and unzip are needed");
  Rig rig;
  std::string dir = rig.migrated.dir();
  // 2 GiB of base64 text: deflate takes it down by a quarter, well within the expansion bound.
  if (!Run(Sprintf("head -c %d /dev/urandom | base64 -w0 > %s/Film.2019.mkv && cd %s && zip -q %s lot.zip "
                   "Film.2019.mkv && rm Film.2019.mkv",
                   1536 * kMiB, dir, dir, level)))
    return state.SkipWithError("the archive could not be made");
  std::string archive = dir + "/lot.zip";
  double ours = 0, unzip = 0;
  int n = 0;
  for (auto _ : state) {
    ours += rig.Unpack(archive);
    Clock::time_point t0 = Clock::now();
    if (!Run(Sprintf("unzip -q -o %s -d %s/unzipped", archive, dir))) return state.SkipWithError("unzip");
    unzip += Ms(Clock::now() - t0);
    std::filesystem::remove_all(dir + "/unzipped");
    ++n;
  }
  state.counters["ms_extract"] = ours / n;
  state.counters["ms_unzip"] = unzip / n;
  state.counters["ratio"] = unzip > 0 ? ours / unzip : 0;
  state.counters["peak_rss_mib"] = PeakRSSMiB(RUSAGE_SELF);
  state.counters["unzip_peak_rss_mib"] = PeakRSSMiB(RUSAGE_CHILDREN);
}

void BM_TwoGiBStoredAgainstUnzip(benchmark::State& state) { AgainstUnzip(state, "-0"); }
BENCHMARK(BM_TwoGiBStoredAgainstUnzip)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TwoGiBDeflatedAgainstUnzip(benchmark::State& state) { AgainstUnzip(state, "-6"); }
BENCHMARK(BM_TwoGiBDeflatedAgainstUnzip)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

// Feeds the archive into a fresh part file at a steady rate, as a transfer would (telling an
// early extraction of each piece when there is one); the time from the last byte to the end
// of the extraction.
double FedAtASteadyRate(Rig& rig, const std::string& archive, bool early) {
  downloads::Download d = rig.Row();
  std::string part = rig.svc->NewPart(Context(), d);
  std::ifstream in(archive, std::ios::binary);
  int64_t total = static_cast<int64_t>(std::filesystem::file_size(archive));
  int fd = open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
  std::vector<char> buf(kMiB);
  std::shared_ptr<downloads::Early> e;
  constexpr double kRate = 256.0 * kMiB;  // bytes a second
  Clock::time_point start = Clock::now();
  int64_t written = 0;
  while (in.read(buf.data(), static_cast<std::streamsize>(buf.size())) || in.gcount() > 0) {
    size_t n = static_cast<size_t>(in.gcount());
    if (write(fd, buf.data(), n) != static_cast<ssize_t>(n)) std::abort();
    written += static_cast<int64_t>(n);
    if (e) {
      e->g->Add(static_cast<int64_t>(n));
    } else if (early) {
      e = rig.svc->TryEarly(Context(), part, written, total, d);
    }
    std::this_thread::sleep_until(start + std::chrono::duration_cast<Clock::duration>(
                                              std::chrono::duration<double>(static_cast<double>(written) / kRate)));
  }
  close(fd);
  Clock::time_point last = Clock::now();
  Status s = rig.svc->Unpack(Context(), d, part, nullptr);
  double ms = Ms(Clock::now() - last);
  if (!s) {
    fprintf(stderr, "bench_downloads_archive: %s\n", s.error().Message().c_str());
    std::abort();
  }
  rig.Clean();
  return ms;
}

void BM_LastByteToCompletionEarlyOnAgainstOff(benchmark::State& state) {
  if (access("/usr/bin/zip", X_OK) != 0) return state.SkipWithError("zip is needed");
  Rig rig;
  std::string dir = rig.migrated.dir();
  if (!Run(Sprintf("cd %s && for i in 1 2 3 4; do head -c %d /dev/urandom > Film.200$i.mkv; done && zip -q -0 lot.zip "
                   "Film.200*.mkv && rm Film.200*.mkv",
                   dir, 128 * kMiB)))
    return state.SkipWithError("the archive could not be made");
  std::string archive = dir + "/lot.zip";
  double on = 0, off = 0;
  int n = 0;
  for (auto _ : state) {
    on += FedAtASteadyRate(rig, archive, true);
    off += FedAtASteadyRate(rig, archive, false);
    ++n;
  }
  state.counters["ms_early_on"] = on / n;
  state.counters["ms_early_off"] = off / n;
  state.counters["ratio"] = off > 0 ? on / off : 0;
}
BENCHMARK(BM_LastByteToCompletionEarlyOnAgainstOff)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
