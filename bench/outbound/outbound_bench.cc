// Per-request cost of a small GET over a keep-alive loopback connection through the
// guarded client, next to the curl command line fetching the same URL: once per process
// (what a shell loop pays) and many times in one process (curl's own keep-alive).
#include <spawn.h>
#include <sys/wait.h>

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/outbound/outbound.h"
#include "testing/test_server.h"

extern char** environ;

namespace quillmere::outbound {
namespace {

testing::TestServer& Server() {
  static testing::TestServer* srv = new testing::TestServer([](const testing::SeenRequest&) {
    testing::Reply r;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = R"({"id":603,"title":"The Matrix","year":1999})";
    return r;
  });
  return *srv;
}

bool RunCurl(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void BM_ClientGet(benchmark::State& state) {
  Options o;
  o.hosts = {"127.0.0.1"};
  o.allow_http = true;
  o.allow_private = true;
  Client c = New(o);
  const std::string url = Server().URL("/movie/603");
  for (auto _ : state) {
    Result<Response> r = c.Get(Context(), url);
    if (!r || r->status != 200) {
      state.SkipWithError("request failed");
      break;
    }
    benchmark::DoNotOptimize(r->body);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ClientGet);

void BM_CurlCommandPerFetch(benchmark::State& state) {
  const std::string url = Server().URL("/movie/603");
  if (!RunCurl({"curl", "-sf", "-o", "/dev/null", url})) {
    state.SkipWithError("the curl command is not available");
    return;
  }
  for (auto _ : state) {
    if (!RunCurl({"curl", "-sf", "-o", "/dev/null", url})) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CurlCommandPerFetch)->UseRealTime();

void BM_CurlCommandKeepAlive(benchmark::State& state) {
  constexpr int kPerRun = 100;
  const std::string url = Server().URL("/movie/603");
  std::vector<std::string> args = {"curl", "-sf"};
  for (int i = 0; i < kPerRun; ++i) {
    args.push_back("-o");
    args.push_back("/dev/null");
    args.push_back(url);
  }
  if (!RunCurl({"curl", "-sf", "-o", "/dev/null", url})) {
    state.SkipWithError("the curl command is not available");
    return;
  }
  for (auto _ : state) {
    if (!RunCurl(args)) {
      state.SkipWithError("curl failed");
      break;
    }
  }
  // items_per_second is requests per second; the time per iteration covers kPerRun fetches.
  state.SetItemsProcessed(state.iterations() * kPerRun);
}
BENCHMARK(BM_CurlCommandKeepAlive)->UseRealTime();

}  // namespace
}  // namespace quillmere::outbound
