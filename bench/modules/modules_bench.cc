// The module protocol and the module service, each against a reference run in the same
// program: a small call's round trip against the same bytes echoed over the same kind of
// socket pair, a 16 MiB attachment against a raw copy of 16 MiB through it, and the list of
// 50 modules against the one read of their settings rows it is built from. The ratios are
// what count.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/format.h"
#include "modules/protocol/protocol.h"
#include "modules/service.h"
#include "modules/sqlstore/sqlstore.h"
#include "sqlitedb/migrations/migrations.h"
#include "sqlitedb/sqlitedb.h"

namespace quillmere {
namespace {

using nlohmann::json;

constexpr size_t k16MiB = 16 << 20;

std::pair<int, int> Pair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
  return {fds[0], fds[1]};
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool ReadAll(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// The frame of a small call, as the peer writes it.
std::string SmallFrame() {
  std::string msg = R"({"id":1,"method":"echo","params":{"item":"itm_01J9Z8Q3V8","position_ms":1234}})";
  std::string f(4, '\0');
  uint32_t n = static_cast<uint32_t>(msg.size());
  f[0] = char(n >> 24), f[1] = char(n >> 16), f[2] = char(n >> 8), f[3] = char(n);
  return f + msg;
}

// Reference: the same bytes written, echoed back by a thread at the other end, and read.
void BM_RawEchoRoundTrip(benchmark::State& state) {
  auto [a, b] = Pair();
  std::string frame = SmallFrame();
  std::thread echo([b = b, n = frame.size()] {
    std::string buf(n, '\0');
    while (ReadAll(b, buf.data(), n) && WriteAll(b, buf.data(), n)) {
    }
  });
  std::string back(frame.size(), '\0');
  for (auto _ : state) {
    if (!WriteAll(a, frame.data(), frame.size()) || !ReadAll(a, back.data(), back.size())) state.SkipWithError("io");
  }
  ::shutdown(a, SHUT_RDWR);
  echo.join();
  ::close(a);
  ::close(b);
}
BENCHMARK(BM_RawEchoRoundTrip)->UseRealTime();

// Two peers on a socket pair, each reading on its own thread.
struct Peers {
  std::shared_ptr<protocol::Peer> caller, callee;
  std::thread caller_run, callee_run;
  Peers(size_t caller_limit, protocol::Handler handler) {
    auto [a, b] = Pair();
    caller = protocol::NewPeer(a, nullptr, {.read_limit = caller_limit});
    callee = protocol::NewServerPeer(b, std::move(handler));
    caller_run = std::thread([this] { (void)caller->Run(Context()); });
    callee_run = std::thread([this] { (void)callee->Run(Context()); });
  }
  ~Peers() {
    (void)caller->Close();
    caller_run.join();
    callee_run.join();
  }
};

void BM_PeerSmallCall(benchmark::State& state) {
  Peers p(protocol::kReadLimit, [](const Context&, std::string_view, const json& params) { return protocol::Reply(params); });
  json params = {{"item", "itm_01J9Z8Q3V8"}, {"position_ms", 1234}};
  protocol::Answer answer;
  for (auto _ : state) {
    if (!p.caller->Call(Context(), "echo", params, &answer)) state.SkipWithError("call failed");
  }
}
BENCHMARK(BM_PeerSmallCall)->UseRealTime();

// Reference: 16 MiB written by a thread at one end and read at the other.
void BM_RawCopy16MiB(benchmark::State& state) {
  auto [a, b] = Pair();
  std::string data(k16MiB, 'z');
  std::string in(k16MiB, '\0');
  for (auto _ : state) {
    std::thread writer([&, b = b] { WriteAll(b, data.data(), data.size()); });
    if (!ReadAll(a, in.data(), in.size())) state.SkipWithError("io");
    writer.join();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k16MiB));
  ::close(a);
  ::close(b);
}
BENCHMARK(BM_RawCopy16MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

struct Blob : protocol::Attached {
  std::shared_ptr<const protocol::Bytes> data;
  std::pair<json, protocol::Bytes> Detach() const override { return {json{{"name", "blob"}}, *data}; }
  json Whole() const override { return {{"name", "blob"}}; }
};

void BM_PeerAttachment16MiB(benchmark::State& state) {
  auto data = std::make_shared<const protocol::Bytes>(k16MiB, 'z');
  Peers p(k16MiB, [data](const Context&, std::string_view, const json&) {
    auto b = std::make_shared<Blob>();
    b->data = data;
    return protocol::Reply(std::shared_ptr<const protocol::Attached>(b));
  });
  p.callee->AllowBinary();
  protocol::Answer answer;
  for (auto _ : state) {
    if (!p.caller->Call(Context(), "blob", json::object(), &answer) || answer.bytes.size() != k16MiB) {
      state.SkipWithError("call failed");
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * k16MiB));
}
BENCHMARK(BM_PeerAttachment16MiB)->Unit(benchmark::kMillisecond)->UseRealTime();

// A built-in module with four settings, as most are.
class BenchModule : public modules::Module {
 public:
  explicit BenchModule(int i) {
    m_ = {.id = Sprintf("bench.m%02d", i), .name = "Module", .requires_ = {}, .network = {{.host = "api.example.org", .why = "x"}}};
    m_.settings = {{.key = "api_key", .label = "Clé", .type = "secret", .required = true},
                   {.key = "lang", .label = "Langue", .type = "text", .default_value = json("fr")},
                   {.key = "limit", .label = "Limite", .type = "int", .default_value = json(10)},
                   {.key = "on", .label = "Actif", .type = "bool"}};
  }
  Status Check(const Context&) override { return Ok(); }
  void Configure(const Context&, bool, const modules::Values&) override {}
  modules::Manifest Manifest() const override { return m_; }
  std::string Unavailable() const override { return {}; }

 private:
  modules::Manifest m_;
};

struct ServiceFixture {
  std::string dir;
  std::unique_ptr<sqlitedb::DB> db;
  std::shared_ptr<modules::sqlstore::Store> store;
  std::shared_ptr<modules::Service> service;

  ServiceFixture() {
    char tmpl[] = "/tmp/qmbench-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    std::string path = dir + "/quillmere.db";
    Context ctx;
    auto m = sqlitedb::Migrator::New(path, migrations::Files()).value();
    if (!m->Up(ctx) || !m->Close()) std::abort();
    db = sqlitedb::DB::Open(ctx, path).value();
    store = modules::sqlstore::New(*db);
    auto box = secretbox::Box::New(secretbox::Bytes(32, 0x42)).value();
    std::vector<std::shared_ptr<modules::Module>> mods;
    for (int i = 0; i < 50; ++i) mods.push_back(std::make_shared<BenchModule>(i));
    service = modules::NewService({.store = store, .sealer = box, .modules = mods});
    for (int i = 0; i < 50; i += 2) {
      if (!service->Update(ctx, Sprintf("bench.m%02d", i), true, {{"api_key", "\"k\""}, {"limit", "20"}}, std::nullopt)) {
        std::abort();
      }
    }
  }
  ~ServiceFixture() {
    service.reset();
    (void)db->Close();
    std::filesystem::remove_all(dir);
  }
};

ServiceFixture& Fixture() {
  static ServiceFixture f;
  return f;
}

// Reference: the one read of every module row that the list is made from.
void BM_ReadModuleRows(benchmark::State& state) {
  ServiceFixture& f = Fixture();
  for (auto _ : state) {
    auto rows = f.store->Settings(Context(), "module.");
    if (!rows || rows->size() != 75) state.SkipWithError("rows");
  }
}
BENCHMARK(BM_ReadModuleRows)->Unit(benchmark::kMicrosecond);

void BM_ServiceList50(benchmark::State& state) {
  ServiceFixture& f = Fixture();
  for (auto _ : state) {
    auto list = f.service->List(Context());
    if (!list || list->size() != 50) state.SkipWithError("list");
  }
}
BENCHMARK(BM_ServiceList50)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace quillmere
