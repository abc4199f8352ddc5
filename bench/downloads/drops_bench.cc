// A drop of 1 GiB sent in 64 MiB pieces over loopback HTTP (the server's own HTTP server, the
// download service's Append into the library's staging folder, each piece flushed to disk),
// against `dd` writing the same 1 GiB into the same folder with one flush at the end, side by
// side in one run. The figure (ratio) is how many times longer the drop takes.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "base/format.h"
#include "base/process.h"
#include "base/random.h"
#include "base/strings.h"
#include "downloads/downloads.h"
#include "downloads/sqlstore/sqlstore.h"
#include "jobs/queue.h"
#include "library/library.h"
#include "library/sqlstore/sqlstore.h"
#include "platform/secretbox/secretbox.h"
#include "rig.h"
#include "testing/httpclient.h"
#include "transport/httpserver/server.h"

namespace {

using namespace quillmere;
using Clock = std::chrono::steady_clock;
// Sends a file through the upload service over a real socket and times it, then times dd writing
// as many bytes. Rig holds both ends: a server thread whose handler passes each request body to
// the service's Append, and Drop, which plays the client. Drop announces the file, sends its
// pieces in order on one connection and waits for each answer before the next. The benchmark
// alternates Drop and dd and reports the mean of each.
constexpr int64_t kMiB = 1 << 20;
constexpr int64_t kPiece = 64 * kMiB;
// Must stay a multiple of kPiece, because Drop sends whole pieces only: 1024 / 64 = 16 of them.
constexpr int64_t kDrop = 1024 * kMiB;

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The server thread captures this and uses the server, the listener and the service, so the object
// must stay where it is and outlive the thread. The destructor sees to that by joining before any
// member goes.
struct Rig {
  bench::MigratedDB migrated;
  std::string films = migrated.dir() + "/films";
  std::shared_ptr<library::Service> libs;
  std::shared_ptr<downloads::Service> svc;
  id::ID owner = id::New(), library = id::New();
  // Built from owner, so it has to be declared after it. Announce and Append both act as this
  // principal.
  identity::Principal admin{.account_id = owner, .role = "admin"};
  std::unique_ptr<httpserver::Server> server;
  std::unique_ptr<httpserver::Listener> listener;
  std::string addr;
  std::thread serving;

  Rig() {
    std::filesystem::create_directories(films);
    bench::AddAdminAndFilms(migrated.db(), owner, library, "bench_downloads_drops");
    // Ties the library to the films folder on disk, the same folder under which dd writes later.
    bench::Must(sqlitedb::Exec(Context(), migrated.db().Writer(),
                               "INSERT INTO library_sources (id, library_id, root_path, state, state_since, "
                               "created_at) VALUES (?, ?, ?, 'online', 0, 0)",
                               {id::New().Bytes(), library.Bytes(), films}),
                "bench_downloads_drops");
    std::vector<uint8_t> key(32);
    if (!RandomBytes(key)) std::abort();
    libs = std::make_shared<library::Service>(library::sqlstore::New(migrated.db()), library::Options{});
    svc = downloads::Service::New({.store = downloads::sqlstore::New(migrated.db()),
                                   .box = secretbox::Box::New(key).value(),
                                   .libraries = libs,
                                   .queue = jobs::Queue::New(migrated.db(), {}).value(),
                                   .incoming = migrated.dir() + "/downloads"});
    svc->SetEnabled(true, 0);
    svc->SetLimits(200 * downloads::kGiB, 0);
    // PATCH /<download id>/<index>, as the upload route calls the service.
    server = std::make_unique<httpserver::Server>(httpserver::Options{}, [this](http::ResponseWriter& w,
                                                                                 http::Request& r) {
      // The path begins with a slash, so the first part is empty: "/<id>/0" gives the id at 1 and
      // the file's index at 2.
      std::vector<std::string_view> parts = strings::Split(r.url.path, "/");
      Result<id::ID> id = id::Decode(downloads::kDownloadPrefix, parts.at(1));
      if (!id) return w.WriteHeader(404);
      r.body->SetIdleLimit(seconds(60));
      downloads::Service::Appended a = svc->Append(r.ctx, admin, *id, std::stoll(std::string(parts.at(2))),
                                                   std::stoll(r.header.Get("Upload-Offset")), *r.body);
      // Headers have to be set before the status is written. Any error from Append becomes a 409,
      // which Drop treats as fatal.
      w.Headers().Set("Upload-Offset", std::to_string(a.state.offset));
      w.WriteHeader(a.err.IsNone() ? 204 : 409);
    });
    // Port 0 lets the system choose a free port; the real address is read back for the client to
    // dial.
    listener = httpserver::Listen("127.0.0.1:0").value();
    addr = listener->Addr();
    // Serve holds its thread until the server is closed, so it cannot run on the thread that also
    // plays the client.
    serving = std::thread([this] { (void)server->Serve(*listener); });
  }
  // The order matters: closing the server lets Serve return, the join then ends the thread, and
  // only after that are the services closed, the downloads service ahead of the library it was
  // given.
  ~Rig() {
    server->Close();
    serving.join();
    svc->Close();
    libs->Close();
  }

  // One drop of one 1 GiB file, sent piece by piece on one connection; its time.
  double Drop(const std::string& piece) {
    // Announces the full size up front, before the clock starts. The id that comes back names the
    // target of each piece.
    auto made = svc->Announce(Context(), admin,
                              downloads::UploadRequest{.library = library, .files = {{"Film.2019.mkv", kDrop}}});
    if (!made) {
      fprintf(stderr, "bench_downloads_drops: %s\n", made.error().Message().c_str());
      std::abort();
    }
    std::string target = "/" + id::Encode(downloads::kDownloadPrefix, made->first.id) + "/0";
    // Connected before the clock starts, so the drop's time holds no connection setup.
    int fd = testing::Dial(addr);
    if (fd < 0) std::abort();
    Clock::time_point t0 = Clock::now();
    // Offsets run 0, 67108864, and so on up to 1006632960, the sixteenth and last.
    for (int64_t off = 0; off < kDrop; off += kPiece) {
      // Content-Length is kPiece whatever the caller passes, so piece must be exactly that long,
      // or the server would misread where the next request begins.
      std::string head = Sprintf(
          "PATCH %s HTTP/1.1\r\nHost: x\r\nContent-Type: application/offset+octet-stream\r\nUpload-Offset: %d\r\n"
          "Content-Length: %d\r\n\r\n",
          target, off, kPiece);
      if (!testing::SendRaw(fd, head) || !testing::SendRaw(fd, piece)) std::abort();
      // Waiting here keeps the pieces in order and puts the server's work on each one, up to its
      // answer, inside the measured time.
      Result<testing::HttpResponse> r = testing::ReadResponse(fd);
      if (!r || r->status != 204) {
        fprintf(stderr, "bench_downloads_drops: piece at %lld refused\n", static_cast<long long>(off));
        std::abort();
      }
    }
    double ms = Ms(Clock::now() - t0);
    close(fd);
    svc->DropUploads(Context(), made->first);
    return ms;
  }
};

void BM_OneGiBDropAgainstDD(benchmark::State& state) {
  if (access("/usr/bin/dd", X_OK) != 0) return state.SkipWithError("no dd");
  Rig rig;
  // Allocated once, outside the timing, and sent again for each of the 16 pieces.
  std::string piece(kPiece, '\x5a');
  double ours = 0, dd = 0;
  int n = 0;
  for (auto _ : state) {
    ours += rig.Drop(piece);
    std::string out = rig.films + "/.quillmere/dd.out";
    std::filesystem::create_directories(rig.films + "/.quillmere");
    Command c;
    c.path = "/usr/bin/dd";
    // 16 blocks of 64 MiB make the same 1 GiB. conv=fsync has dd flush before it exits, so the
    // flush falls inside its time, as does starting the process.
    c.args = {"dd", "if=/dev/zero", "of=" + out, "bs=64M", "count=16", "conv=fsync", "status=none"};
    Clock::time_point t0 = Clock::now();
    if (!Output(Context(), c)) return state.SkipWithError("dd");
    dd += Ms(Clock::now() - t0);
    std::remove(out.c_str());
    ++n;
  }
  state.counters["ms_drop"] = ours / n;
  state.counters["ms_dd"] = dd / n;
  state.counters["ratio"] = dd > 0 ? ours / dd : 0;
}
// The count is fixed at 2, which keeps the library from repeating gigabyte writes until its timing
// settles.
BENCHMARK(BM_OneGiBDropAgainstDD)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
