// What the live event stream costs: one publish delivered to 1,024 open streams (64 accounts,
// 16 streams each), timed until the last stream has its frame, against the same publish
// taken by 1,024 bare bus subscribers in the same run ("ratio"); and the resident memory
// that one open stream holds.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/format.h"
#include "events/bus.h"
#include "identity/rules.h"
#include "identity/service.h"
#include "identity/sqlstore/sqlstore.h"
#include "testing/httpclient.h"
#include "testing/migrated_db.h"
#include "testing/tempdir.h"
#include "transport/httpapi/httpapi.h"
#include "transport/httpserver/server.h"

namespace {

using namespace quillmere;

// Client and server share this process, so each stream takes two descriptors, one at each end: the
// limit on open files must leave room for more than 2,048 of them.
constexpr int kStreams = 1024;
// Must stay at or below kStreams for each account to have a stream; 1024 / 64 gives the 16 per
// account.
constexpr int kAccounts = 64;

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

// The second field of statm is the resident set in pages, hence the multiplication by the page
// size: 1,000 pages of 4,096 bytes give 4,096,000. If the file can't be read, the result is 0.
int64_t ResidentBytes() {
  std::ifstream in("/proc/self/statm");
  int64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * sysconf(_SC_PAGESIZE);
}

// Reads what each socket has until every one holds text.
void WaitAll(std::vector<int>& fds, std::vector<std::string>& got, const std::string& text) {
  std::vector<bool> done(fds.size(), false);
  size_t left = fds.size();
  std::vector<pollfd> p(fds.size());
  char buf[4096];
  while (left > 0) {
    // poll ignores a negative descriptor and reports no events for it, so finished sockets drop
    // out while the indexes of p, fds and got stay aligned.
    for (size_t i = 0; i < fds.size(); ++i) p[i] = {done[i] ? -1 : fds[i], POLLIN, 0};
    // A wait of 10 seconds with nothing to read aborts the run, so that a lost frame can't pass
    // for a slow one.
    if (::poll(p.data(), p.size(), 10000) <= 0) std::abort();
    for (size_t i = 0; i < fds.size(); ++i) {
      if (done[i] || !(p[i].revents & POLLIN)) continue;
      ssize_t n = ::recv(fds[i], buf, sizeof buf, 0);
      if (n <= 0) std::abort();
      // Text is gathered per socket across reads, because TCP may split the awaited words between
      // two recv calls.
      got[i].append(buf, static_cast<size_t>(n));
      if (got[i].find(text) != std::string::npos) {
        done[i] = true;
        // got outlives this call, so the matched text has to go: left in place, it would satisfy
        // the next wait for the same event before its frame came.
        got[i].clear();
        --left;
      }
    }
  }
}

// A whole server in this process with kStreams clients already connected. The constructor returns
// only once each stream has sent its opening text, so a publish on bus_ afterwards has all of them
// as listeners.
class Streams {
 public:
  Streams() {
    Context ctx;
    db_ = testing::OpenMigrated(ctx, dir_.Join("quillmere.db"), 0);
    auto store = identity::sqlstore::New(*db_);
    // Small hashing costs keep the 64 account creations and logins short; none of this is inside
    // the timed part. The service gets the same hasher that makes the stored hashes.
    auto hasher = std::make_shared<identity::Hasher>(identity::Argon2Params{.memory_kib = 64, .iterations = 1, .parallelism = 1});
    auto svc = identity::NewService(store, {.hasher = hasher}).value();
    std::vector<std::string> tokens;
    for (int a = 0; a < kAccounts; ++a) {
      identity::Account acc{.id = id::New(), .email = Sprintf("a%d@example.org", a), .display_name = "A",
                            .color = "#112233", .locale = "fr", .role = "adult"};
      if (!store->CreateAccount(ctx, acc, hasher->Hash(ctx, "Kx9#mPq2vL-bench").value(), Now()) ||
          !store->PutPolicy(ctx, acc.id, identity::DefaultPolicy("adult"), Now())) {
        std::abort();
      }
      tokens.push_back(svc->Login(ctx, acc.email, "Kx9#mPq2vL-bench", "", {"B", "web", "1"},
                                  {net::Addr::Parse("127.0.0.1").value(), "local"})
                           .value()
                           .token);
    }
    // The handler is given bus_ itself, which is how a publish made directly by the benchmark
    // reaches the HTTP streams.
    http::Handler h = httpapi::NewHandler({.identity = svc, .bus = bus_}).value();
    server_ = httpapi::NewServer("127.0.0.1:0", h);
    listener_ = httpserver::Listen("127.0.0.1:0").value();
    // Port 0 lets the system pick a free port, so the address to dial is known only from the
    // listener.
    addr_ = listener_->Addr();
    serving_ = std::thread([this] { (void)server_->Serve(*listener_); });

    // Taken after the accounts, logins and server start, so that their memory stays out of the
    // figure for a stream.
    int64_t before = ResidentBytes();
    for (int i = 0; i < kStreams; ++i) {
      int fd = testing::Dial(addr_);
      // Tokens are dealt in turn: streams 0, 64, 128 and so on belong to account 0, which makes 16
      // for each account.
      testing::SendRaw(fd, "GET /api/v1/events HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer " +
                               tokens[static_cast<size_t>(i % kAccounts)] + "\r\n\r\n");
      fds_.push_back(fd);
    }
    got_.resize(fds_.size());
    // Waiting for the opening text of all streams comes before the second memory reading;
    // otherwise streams still being set up would be counted as costing less. The growth includes
    // what the client side keeps in this process, such as fds_ and got_.
    WaitAll(fds_, got_, "retry: 3000");
    per_stream_ = static_cast<double>(ResidentBytes() - before) / kStreams;
  }
  ~Streams() {
    // The clients hang up first, so that Shutdown isn't left waiting on streams whose readers are
    // still connected. Serve's thread is then joined before the database closes and before the
    // members it uses are destroyed.
    for (int fd : fds_) ::close(fd);
    auto [ctx, cancel] = WithTimeout(Context(), seconds(5));
    (void)server_->Shutdown(ctx);
    serving_.join();
    (void)db_->Close();
  }

  // Declared ahead of db_ and so destroyed after it: the folder object outlives the database
  // opened inside it.
  testing::TempDir dir_;
  std::unique_ptr<sqlitedb::DB> db_;
  std::shared_ptr<events::Bus> bus_ = std::make_shared<events::Bus>();
  std::unique_ptr<httpserver::Server> server_;
  std::unique_ptr<httpserver::Listener> listener_;
  std::string addr_;
  std::thread serving_;
  std::vector<int> fds_;
  std::vector<std::string> got_;
  double per_stream_ = 0;
};

void BM_PublishTo1024StreamsVsSubscribers(benchmark::State& state) {
  // Static, so the accounts and connections are set up once per process, outside the timed loop,
  // and torn down at exit.
  static Streams streams;
  // A separate bus, so that the reference publish doesn't reach the HTTP streams and theirs
  // doesn't reach these subscribers.
  events::Bus bare;
  std::vector<std::shared_ptr<events::Subscription>> subs;
  for (int i = 0; i < kStreams; ++i) subs.push_back(bare.Subscribe(0).sub);
  double ref_us = 0, measured_us = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    bare.Publish("jobs", "updated", {{"state", "running"}}, events::Audience{.everyone = true});
    // Each subscriber is drained in turn, so the time runs until the last one has its event, the
    // same end point as WaitAll below.
    for (auto& s : subs) {
      while (!s->TryNext()) std::this_thread::yield();
    }
    ref_us += Since(t0);
    t0 = std::chrono::steady_clock::now();
    streams.bus_->Publish("jobs", "updated", {{"state", "running"}}, events::Audience{.everyone = true});
    WaitAll(streams.fds_, streams.got_, "event: jobs.updated");
    measured_us += Since(t0);
  }
  state.counters["ref_subscribers_us"] = benchmark::Counter(ref_us, benchmark::Counter::kAvgIterations);
  state.counters["streams_us"] = benchmark::Counter(measured_us, benchmark::Counter::kAvgIterations);
  // A ratio of the two sums, in which the number of iterations cancels out: 4,000 us against
  // 100,000 us over 20 iterations gives 25, the same as 200 against 5,000.
  state.counters["ratio"] = ref_us > 0 ? measured_us / ref_us : 0;
  // The 1024 here is bytes per KiB, not the stream count, which the constructor has already
  // divided by: 20,480 bytes per stream are reported as 20.
  state.counters["rss_per_stream_kib"] = streams.per_stream_ / 1024;
}
// The fixed count bounds the run, as each iteration wakes all the streams.
BENCHMARK(BM_PublishTo1024StreamsVsSubscribers)->Iterations(20);

}  // namespace
