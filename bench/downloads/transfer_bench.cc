// The server's own HTTP transfer against references run side by side, each from nginx on
// loopback:
// - 2 GiB into a part file, against `curl -o` of the same file; ratio is the transfer's
//   time over curl's.
// - 128 MiB under nginx's per-connection `limit_rate` (32 MB/s), over 4 ranged connections
//   against one; ratio is the ranged time over the single one's, with the process's peak
//   RSS (the ranged reader holds at most 8 blocks of 16 MiB ahead).
// - two transfers together under the shared limit of 8 Mbit/s; ratio is the bytes per
//   second they received together over the 1,000,000 of the limit.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/stat.h>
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
#include "platform/outbound/outbound.h"
#include "testing/nginx.h"

namespace {

using namespace quillmere;
using Clock = std::chrono::steady_clock;
constexpr int64_t kMiB = 1 << 20;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// A download service over a migrated database, its working folder beside it, and nginx
// serving a folder of files (created sparse: the transfer reads zeros as fast as data).
struct Rig {
  bench::MigratedDB migrated;
  std::string www = migrated.dir() + "/www", work = migrated.dir() + "/nginx";
  std::unique_ptr<testing::Nginx> nginx;
  std::shared_ptr<library::Service> libs;
  std::shared_ptr<downloads::Service> svc;
  id::ID owner = id::New(), library = id::New();

  explicit Rig(const std::string& nginx_extra, int connections) {
    std::filesystem::create_directories(www);
    std::filesystem::create_directories(work);
    std::filesystem::permissions(migrated.dir(), std::filesystem::perms(0755));
    std::filesystem::permissions(www, std::filesystem::perms(0755));
    nginx = std::make_unique<testing::Nginx>(
        work, Sprintf("  server { listen 127.0.0.1:%%PORT%%; root %s; %s }", www, nginx_extra));
    bench::AddAdminAndFilms(migrated.db(), owner, library, "bench_downloads_transfer");
    libs = std::make_shared<library::Service>(library::sqlstore::New(migrated.db()), library::Options{});
    svc = downloads::Service::New(
        {.store = downloads::sqlstore::New(migrated.db()),
         .libraries = libs,
         .incoming = migrated.dir() + "/downloads",
         .connections = connections,
         .http = std::make_shared<outbound::Client>(outbound::New(
             {.any_host = true, .stream = true, .allow_private = true, .allow_http = true, .timeout = seconds(60)}))});
    svc->SetEnabled(true, 0);
    svc->SetLimits(200 * downloads::kGiB, 0);
  }
  ~Rig() { libs->Close(); }
  bool Up() const { return nginx->up(); }
  std::string URL(const std::string& name) const { return "http://" + nginx->addr() + "/" + name; }
  void File(const std::string& name, int64_t size) {
    std::ofstream(www + "/" + name);
    if (truncate((www + "/" + name).c_str(), size) != 0) std::abort();
  }
  // One transfer of name into a fresh part file; its time.
  double Fetch(const std::string& name) {
    Context ctx;
    downloads::Download d{.id = id::New(),
                          .owner = owner,
                          .library = library,
                          .name = name,
                          .source_kind = "url",
                          .route = "direct",
                          .state = "queued"};
    bench::Must(svc->options().store->Insert(ctx, d, {1}), "bench_downloads_transfer");
    Clock::time_point t0 = Clock::now();
    Result<std::string> part = svc->Fetch(ctx, d, URL(name), nullptr);
    double ms = Ms(Clock::now() - t0);
    if (!part) {
      fprintf(stderr, "bench_downloads_transfer: %s\n", part.error().Message().c_str());
      std::abort();
    }
    std::remove(part->c_str());
    return ms;
  }
};

double PeakRSSMiB() {
  struct rusage ru {};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;
}

void BM_TwoGiBAgainstCurl(benchmark::State& state) {
  if (access("/usr/bin/curl", X_OK) != 0) return state.SkipWithError("no curl");
  Rig rig("", 1);
  if (!rig.Up()) return state.SkipWithError("nginx did not start");
  rig.File("big.mkv", 2048 * kMiB);
  double ours = 0, curl = 0;
  int n = 0;
  for (auto _ : state) {
    ours += rig.Fetch("big.mkv");
    std::string out = rig.migrated.dir() + "/curl.out";
    Command c;
    c.path = "/usr/bin/curl";
    c.args = {"curl", "-s", "-o", out, rig.URL("big.mkv")};
    Clock::time_point t0 = Clock::now();
    if (!Output(Context(), c)) return state.SkipWithError("curl");
    curl += Ms(Clock::now() - t0);
    std::remove(out.c_str());
    ++n;
  }
  state.counters["ms_transfer"] = ours / n;
  state.counters["ms_curl"] = curl / n;
  state.counters["ratio"] = curl > 0 ? ours / curl : 0;
}
BENCHMARK(BM_TwoGiBAgainstCurl)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FourRangesAgainstOneUnderLimitRate(benchmark::State& state) {
  Rig ranged("limit_rate 32m;", 4), single("limit_rate 32m;", 1);
  if (!ranged.Up() || !single.Up()) return state.SkipWithError("nginx did not start");
  ranged.File("film.mkv", 128 * kMiB);
  single.File("film.mkv", 128 * kMiB);
  double four = 0, one = 0;
  int n = 0;
  for (auto _ : state) {
    four += ranged.Fetch("film.mkv");
    one += single.Fetch("film.mkv");
    ++n;
  }
  state.counters["ms_4_ranges"] = four / n;
  state.counters["ms_1_connection"] = one / n;
  state.counters["ratio"] = one > 0 ? four / one : 0;
  state.counters["peak_rss_mib"] = PeakRSSMiB();
}
BENCHMARK(BM_FourRangesAgainstOneUnderLimitRate)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TwoTransfersUnderEightMegabits(benchmark::State& state) {
  Rig rig("", 1);
  if (!rig.Up()) return state.SkipWithError("nginx did not start");
  rig.svc->SetEnabled(true, 8 * 1000000 / 8);
  constexpr int64_t kEach = 2'000'000;
  rig.File("a.mkv", kEach);
  rig.File("b.mkv", kEach);
  double rate = 0;
  int n = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    std::thread other([&] { rig.Fetch("b.mkv"); });
    rig.Fetch("a.mkv");
    other.join();
    rate += 2.0 * kEach / std::chrono::duration<double>(Clock::now() - t0).count();
    ++n;
  }
  state.counters["bytes_per_s"] = rate / n;
  state.counters["ratio"] = rate / n / 1'000'000.0;
}
BENCHMARK(BM_TwoTransfersUnderEightMegabits)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
