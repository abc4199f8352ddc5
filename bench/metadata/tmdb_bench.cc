// The cost of one TMDB details call (the request with its key, the answer decoded into the
// contract's record: certifications, image choice, credits) against a loopback TMDB
// serving the film fixture, next to a bare GET of the same answer through the same kind of
// outbound client in the same run. The figure is the ratio of the two (ratio): what the
// client adds to fetching the bytes.
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "metadata/tmdb/tmdb.h"
#include "testing/test_server.h"

namespace quillmere::metadata::tmdb {
namespace {

std::string Film() {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/tests/metadata/tmdb/fixtures/movie.json");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

outbound::Client HTTP() { return outbound::New({.any_host = true, .allow_private = true, .allow_http = true}); }

void BM_DetailsAgainstBareGet(benchmark::State& state) {
  const std::string body = Film();
  quillmere::testing::TestServer server([&](const quillmere::testing::SeenRequest&) {
    return quillmere::testing::Reply{.headers = {{"Content-Type", "application/json"}}, .body = body};
  });
  std::shared_ptr<Client> client =
      New({.key = "0123456789abcdef0123456789abcdef", .api_base = server.URL("/3"), .http = HTTP()});
  outbound::Client bare = HTTP();
  const std::string url = server.URL("/3/movie/603?language=fr-FR");
  constexpr int kRounds = 200;
  double details_us = 0, get_us = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
      Result<Details> d = client->Details(Context(), "movie", "603");
      if (!d) {
        state.SkipWithError("details failed");
        return;
      }
      benchmark::DoNotOptimize(d->credits);
    }
    auto t1 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
      Result<outbound::Response> r = bare.Get(Context(), url);
      if (!r || r->status != 200) {
        state.SkipWithError("get failed");
        return;
      }
      benchmark::DoNotOptimize(r->body);
    }
    auto t2 = std::chrono::steady_clock::now();
    details_us = std::chrono::duration<double, std::micro>(t1 - t0).count() / kRounds;
    get_us = std::chrono::duration<double, std::micro>(t2 - t1).count() / kRounds;
  }
  state.counters["us_per_details"] = details_us;
  state.counters["us_per_get"] = get_us;
  state.counters["ratio"] = get_us > 0 ? details_us / get_us : 0;
}
BENCHMARK(BM_DetailsAgainstBareGet)->Iterations(3)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace quillmere::metadata::tmdb
