// What a scene costs once its caches are warm, against the reference beside it ("ratio"):
// Scene of an account whose backdrop pool (60 library backdrops) and tonight card are
// cached, written as JSON as the route writes it, against the JSON encoding alone of the
// same scene, in the same run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "screensaver/screensaver.h"

namespace {

using namespace quillmere;

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Each item carries both a poster and a backdrop, so no item is without a backdrop for the pool.
// The year cycles over 1990 to 2019: item 149 gets 1990 + 149 % 30 = 2019.
catalog::Page Library(int n) {
  catalog::Page p;
  for (int i = 0; i < n; ++i) {
    p.items.push_back(catalog::Summary{
        .id = id::New(),
        .title = "Un film au titre assez long numéro " + std::to_string(i),
        .year = 1990 + i % 30,
        .artwork = {catalog::ArtworkView{.kind = "poster", .url = "/api/v1/artwork/art_poster" + std::to_string(i)},
                    catalog::ArtworkView{.kind = "backdrop", .url = "/api/v1/artwork/art_backdrop" + std::to_string(i)}}});
  }
  return p;
}

void BM_WarmSceneAgainstItsEncoding(benchmark::State& state) {
  const catalog::Page page = Library(150);
  screensaver::Sources src;
  // The lambda holds page by reference, so page must outlive the service; it does, being declared
  // before it. Each call copies the page and cuts it to the limit asked for; a limit above 150
  // leaves the 150 items as they are.
  src.library = [&page](const Context&, const identity::Principal&, catalog::Query q) -> Result<catalog::Page> {
    catalog::Page p = page;
    if (p.items.size() > static_cast<size_t>(q.limit)) p.items.resize(static_cast<size_t>(q.limit));
    return p;
  };
  auto svc = std::make_shared<screensaver::Service>(screensaver::Options{.sources = src});
  screensaver::Module(svc).Configure(Context(), true, {});
  const identity::Principal who{.account_id = id::New(), .role = "adult"};
  Context ctx;
  // This first call fills the caches outside the timed loop, and its result is also what the
  // reference side encodes.
  Result<screensaver::Scene> warm = svc->Scene(ctx, who, "fr");
  // A scene of another size would make the two sides measure different work, so the run is skipped
  // with an error.
  if (!warm || warm->backdrops.size() != 60 || warm->cards.size() != 1) {
    state.SkipWithError("the scene is not the expected one");
    return;
  }
  // One pair of clock reads spans 200 scenes, so the cost of reading the clock is spread thin.
  constexpr int kRounds = 200;
  double scene = 0, encode = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
      std::string body = screensaver::ToJSON(svc->Scene(ctx, who, "fr").value()).dump();
      bytes = body.size();
      benchmark::DoNotOptimize(body);
    }
    scene += Since(t0);
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
      std::string body = screensaver::ToJSON(*warm).dump();
      benchmark::DoNotOptimize(body);
    }
    encode += Since(t0);
  }
  // With 5 iterations, n is 5 * 200 = 1000 on either side, so a total of 0.05 s would show as 50
  // microseconds a scene.
  double n = static_cast<double>(state.iterations()) * kRounds;
  state.counters["scene_us"] = scene * 1e6 / n;
  state.counters["ref_encode_us"] = encode * 1e6 / n;
  state.counters["ratio"] = encode > 0 ? scene / encode : 0;
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_WarmSceneAgainstItsEncoding)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
