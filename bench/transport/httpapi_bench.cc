// The cost of the API's handler chain (every layer, the route table, a JSON answer) in
// process, and of one request on a kept-alive loopback connection.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <thread>

#include "testing/httpclient.h"
#include "transport/httpapi/httpapi.h"
#include "transport/httpserver/server.h"

namespace quillmere::httpapi {
namespace {

// Only build information and a role are set, so the chain runs without an identity service or an
// event bus.
http::Handler Chain() {
  Options o;
  o.build = {"bench", "abc"};
  o.roles = {"api"};
  return *NewHandler(o);
}

// The handler is built once, outside the loop; making the request and the recorder is part of each
// timed iteration.
void BM_ChainInProcess(benchmark::State& state, const char* target) {
  http::Handler h = Chain();
  for (auto _ : state) {
    http::Request r = http::NewRequest("GET", target);
    http::ResponseRecorder w;
    h(w, r);
    benchmark::DoNotOptimize(w.body().size());
  }
}
BENCHMARK_CAPTURE(BM_ChainInProcess, livez, "/livez");
BENCHMARK_CAPTURE(BM_ChainInProcess, server_info, "/api/v1/server/info");
// Times the answer for an API path with no route.
BENCHMARK_CAPTURE(BM_ChainInProcess, unknown_api_path, "/api/v1/nothing");

void BM_LoopbackKeepAlive(benchmark::State& state) {
  auto server = NewServer("127.0.0.1:0", Chain());
  auto l = httpserver::Listen("127.0.0.1:0");
  std::string addr = (*l)->Addr();
  std::thread t([&] { (void)server->Serve(**l); });
  int fd = testing::Dial(addr);
  for (auto _ : state) {
    // HTTP/1.1 keeps the connection open by default, so all iterations share one socket. Each
    // answer must be read before the next request, or replies would no longer pair with requests.
    testing::SendRaw(fd, "GET /livez HTTP/1.1\r\nHost: b\r\n\r\n");
    auto r = testing::ReadResponse(fd);
    if (!r || r->status != 200) state.SkipWithError("bad answer");
  }
  ::close(fd);
  auto [ctx, cancel] = WithTimeout(Context(), seconds(5));
  (void)server->Shutdown(ctx);
  // The thread holds server and l by reference, so it has to end before they go out of scope.
  t.join();
}
BENCHMARK(BM_LoopbackKeepAlive);

}  // namespace
}  // namespace quillmere::httpapi
