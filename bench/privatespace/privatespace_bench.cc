// What the private space costs, each figure against a reference run beside it ("ratio"):
//   - an upload's PATCH of SIZE_MIB (1024 by default) over loopback through the HTTP server
//     into the partial file, flushed, against `dd conv=fsync` of as many bytes to the same
//     disk; the growth of the process's peak memory during the PATCH shows that the body is
//     streamed, whatever its size;
//   - Usage (SpaceOf's walk) over 100,000 files in 1,000 folders, against `find -type f` of
//     the same tree.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "privatespace/privatespace.h"
#include "privatespace/sqlstore/sqlstore.h"
#include "testing/accounts.h"
#include "testing/httpclient.h"
#include "testing/migrated_db.h"
#include "testing/tempdir.h"
#include "transport/httpapi/httpapi.h"
#include "transport/httpserver/server.h"

namespace {

using namespace quillmere;

// Times the upload path and the usage walk of the private space, each next to a shell command
// doing comparable work, and reports the two as a ratio. Both benchmarks start from a Space, which
// holds a temporary folder, a migrated database, one account and a service over them. The upload
// benchmark runs server and client in one process: a thread serves the append route while the
// benchmark's thread writes a raw request to the socket. The usage benchmark puts its files
// straight into the account's folder and calls the service directly.
double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// A high-water mark that never falls, so only its growth between two readings says anything about
// the work between them. Linux gives ru_maxrss in KiB.
int64_t PeakRSSKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

int64_t SizeMiB() {
  const char* v = std::getenv("SIZE_MIB");
  return v ? std::atoll(v) : 1024;
}

// Answers for the library side without doing any work, so that no scan or catalog change adds to
// the timings. EnsurePrivate gives the library and its source the same id and returns the root it
// was passed.
class NoLibraries final : public privatespace::Libraries {
 public:
  Result<std::pair<library::Library, library::Source>> EnsurePrivate(const Context&, const id::ID&,
                                                                     const std::string& root) override {
    return std::make_pair(library::Library{.id = lib_}, library::Source{.id = lib_, .library_id = lib_, .root = root});
  }
  Result<library::Service::Private> PrivateOf(const Context&, const id::ID&) override {
    return library::Service::Private{};
  }
  Status DeletePrivate(const Context&, const id::ID&) override { return Ok(); }
  void ScanPrivate(const Context&, const library::Source&) override {}
  void CatalogChanged(const id::ID&) override {}

 private:
  id::ID lib_ = id::New();
};

// Member order matters: the database is opened inside dir, so dir is built first and removed last,
// after the service and the database are gone.
struct Space {
  testing::TempDir dir;
  std::unique_ptr<sqlitedb::DB> db = testing::OpenMigrated(Context(), dir.Join("quillmere.db"));
  identity::Principal p;
  std::shared_ptr<privatespace::Service> svc;
  Space() {
    p.account_id = id::New();
    // 1 << 50 bytes is 1 PiB, so the quota does not get in the way of the sizes measured here.
    p.policy.private_quota_bytes = int64_t{1} << 50;
    if (!testing::InsertAccount(Context(), db->Writer(), p.account_id.Bytes())) std::abort();
    svc = privatespace::Service::New(privatespace::sqlstore::New(*db), std::make_shared<NoLibraries>(),
                                     {.dir = dir.Join("private")})
              .value();
  }
};

void BM_PatchOverLoopback(benchmark::State& state) {
  const int64_t size = SizeMiB() << 20;
  Space s;
  // The append route alone, as the private routes run it (sign-in aside).
  http::Handler h = [&](http::ResponseWriter& w, http::Request& r) {
    httpapi::IdleBody(r);
    const std::string& target = r.url.path;
    // The upload id is whatever follows the last slash of the path, as in the /u/ request sent
    // below.
    id::ID upload = id::Decode(privatespace::kUploadPrefix, target.substr(target.rfind('/') + 1)).value();
    // The offset is fixed at 0 and the request's header is not consulted, because each upload is
    // sent whole in one PATCH.
    privatespace::Service::Appended a = s.svc->Append(r.ctx, s.p, upload, 0, *r.body);
    w.WriteHeader(a.err.IsNone() ? 204 : 500);
  };
  std::unique_ptr<httpserver::Server> server = httpapi::NewServer("127.0.0.1:0", h);
  std::unique_ptr<httpserver::Listener> l = httpserver::Listen("127.0.0.1:0").value();
  std::string addr = l->Addr();
  // Serve holds its thread until the server is shut down, so it gets its own; the join comes after
  // Shutdown.
  std::thread serving([&] { (void)server->Serve(*l); });

  double patch = 0, dd = 0;
  int64_t rss_growth = 0;
  // One buffer is sent again and again. The client shares the process with the server, so a body
  // built whole would itself raise the peak being measured.
  const std::string chunk(1 << 20, 'q');
  for (auto _ : state) {
    privatespace::UploadState u = s.svc->Create(Context(), s.p, "big.mkv", size).value();
    int fd = testing::Dial(addr);
    // Read once the upload exists and the connection is open, so the growth covers the PATCH
    // alone.
    int64_t before = PeakRSSKiB();
    auto t0 = std::chrono::steady_clock::now();
    testing::SendRaw(fd, Sprintf("PATCH /u/%s HTTP/1.1\r\nHost: x\r\nContent-Type: application/offset+octet-stream\r\n"
                                 "Upload-Offset: 0\r\nContent-Length: %d\r\n\r\n",
                                 u.id, size));
    // The size is a whole number of MiB, so the chunks add up to exactly the Content-Length: 1024
    // sends for the default.
    for (int64_t sent = 0; sent < size; sent += static_cast<int64_t>(chunk.size())) testing::SendRaw(fd, chunk);
    // The clock stops only at the response, which the handler writes after Append has returned.
    Result<testing::HttpResponse> r = testing::ReadResponse(fd);
    patch += Since(t0);
    rss_growth = std::max(rss_growth, PeakRSSKiB() - before);
    ::close(fd);
    if (!r || r->status != 204) state.SkipWithError("the PATCH failed");
    t0 = std::chrono::steady_clock::now();
    // The file lies in the same temporary folder as the private space, hence on the same disk, and
    // conv=fsync makes dd flush before it exits.
    std::string cmd = Sprintf("dd if=/dev/zero of=%s bs=1M count=%d conv=fsync status=none", s.dir.Join("dd.bin"),
                              SizeMiB());
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("dd failed");
    dd += Since(t0);
    std::filesystem::remove(s.dir.Join("dd.bin"));
    std::filesystem::remove_all(s.svc->AccountDir(s.p.account_id));
  }
  auto [ctx, cancel] = WithTimeout(Context(), seconds(5));
  (void)server->Shutdown(ctx);
  serving.join();
  double n = static_cast<double>(state.iterations());
  state.counters["patch_mib_per_s"] = patch > 0 ? static_cast<double>(SizeMiB()) * n / patch : 0;
  state.counters["ref_dd_mib_per_s"] = dd > 0 ? static_cast<double>(SizeMiB()) * n / dd : 0;
  // A ratio of times, not of speeds: 2 means the PATCH took twice as long as dd.
  state.counters["ratio"] = dd > 0 ? patch / dd : 0;
  state.counters["peak_rss_growth_mib"] = static_cast<double>(rss_growth) / 1024;
}
BENCHMARK(BM_PatchOverLoopback)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_UsageOfAHundredThousandFiles(benchmark::State& state) {
  Space s;
  const std::string root = s.svc->AccountDir(s.p.account_id);
  for (int d = 0; d < 1000; ++d) {
    std::string folder = Sprintf("%s/d%03d", root, d);
    std::filesystem::create_directories(folder);
    // One byte per file, so the expected usage in bytes equals the number of files, 1,000 × 100 =
    // 100,000.
    for (int f = 0; f < 100; ++f) std::ofstream(Sprintf("%s/f%03d.mkv", folder, f)) << 'x';
  }
  double walk = 0, find = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    int64_t used = s.svc->Usage(s.p.account_id);
    walk += Since(t0);
    if (used != 100000) state.SkipWithError("wrong usage");
    t0 = std::chrono::steady_clock::now();
    // The reference time includes starting the shell and find.
    if (std::system(Sprintf("find %s -type f > /dev/null", root).c_str()) != 0) state.SkipWithError("find failed");
    find += Since(t0);
  }
  double n = static_cast<double>(state.iterations());
  state.counters["usage_ms"] = walk * 1000 / n;
  state.counters["ref_find_ms"] = find * 1000 / n;
  state.counters["ratio"] = find > 0 ? walk / find : 0;
}
BENCHMARK(BM_UsageOfAHundredThousandFiles)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
