// What a module's web request costs: a running module program (the tests' fixture, confined
// through quillmere module-exec) fetching 1 MiB from a loopback server with net.fetch during
// its check, against curl fetching the same address, in the same run. Each iteration of the
// module side is one check: the settings push, the module.check call, the program's
// net.fetch through the broker and the guarded client, and the answer (the body travels as
// Base64 in JSON). The curl side starts one curl process per iteration. The figure is the
// ratio of the two times.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "modules/external/module.h"
#include "testing/test_server.h"

namespace quillmere {
namespace {

void BM_NetFetch(benchmark::State& state) {
  testing::TestServer server([](const testing::SeenRequest&) {
    return testing::Reply{.status = 200, .body = std::string(1 << 20, 'm')};
  });
  char tmpl[] = "/tmp/qmbench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) std::abort();
  std::string dir = tmpl, bin = dir + "/x.fixture/bin";
  std::filesystem::create_directories(bin);
  std::filesystem::copy_file(QM_FIXTURE, bin + "/fixture");
  std::ofstream(bin + "/fixture.json") << R"({"check_fetch": "url"})";
  std::string manifest = R"({"protocol":1,"id":"x.fixture","name":"Fixture","category":"metadata",
    "support":"validated","program":"fixture","capabilities":{"network_configured":{"setting":"url","why":"bench"}},
    "settings":[{"key":"url","label":"Adresse","type":"text","required":true}]})";
  auto m = modules::external::New(bin, modules::external::ParseDefinitionBytes(manifest).value(),
                                  {.data_dir = dir + "/data", .launcher = QM_BINARY_DIR "/quillmere",
                                   .launcher_args = {"module-exec"}});
  Context ctx;
  const std::string url = server.URL("/file");
  m->Configure(ctx, true, {{"url", url}, {"local_network", true}});
  if (Status st = m->Check(ctx); !st) {
    std::fprintf(stderr, "bench: the module does not fetch: %s\n", st.error().Message().c_str());
    std::abort();
  }
  Command curl{.path = "/usr/bin/curl", .args = {"curl", "-s", "-o", "/dev/null", "--fail", url}};
  double module_ns = 0, curl_ns = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    Status st = m->Check(ctx);
    auto t1 = std::chrono::steady_clock::now();
    Result<std::string> out = Output(ctx, curl);
    auto t2 = std::chrono::steady_clock::now();
    if (!st || !out) std::abort();
    module_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    curl_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  m->Close();
  std::filesystem::remove_all(dir);
  state.counters["ms_module"] = module_ns / 1e6 / static_cast<double>(state.iterations());
  state.counters["ms_curl"] = curl_ns / 1e6 / static_cast<double>(state.iterations());
  state.counters["ratio"] = curl_ns > 0 ? module_ns / curl_ns : 0;
}
BENCHMARK(BM_NetFetch)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillmere
