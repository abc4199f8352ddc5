// What the editor's description of a broken draft costs: Describe of 2000 cards whose only
// fault is one link to a missing input (the check fails, then every card is described
// alone), against Check of the same draft with that link mended, in the same run. The
// figure (ratio) is how many checks of the mended draft one description is worth.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/format.h"
#include "blueprint/build/build.h"
#include "blueprint/check.h"

namespace {

using namespace quillmere;

// 2000 records, each reading up to three records before it.
blueprint::Graph Draft() {
  blueprint::build::B b;
  for (int k = 0; k < 2000; k++) {
    int reads = std::min(k, 3);
    nlohmann::ordered_json fields = nlohmann::ordered_json::array({"f0"});
    blueprint::build::Values values;
    for (int r = 1; r <= reads; r++) {
      fields.push_back(Sprintf("f%d", r));
      values[Sprintf("f%d", r)] = Sprintf("←c%d.record", k - r);
    }
    b.N(Sprintf("c%d", k), "record.make", {{"fields", fields}}, values);
  }
  return b.graph();
}

void BM_DescribeBrokenDraft(benchmark::State& state) {
  blueprint::Graph mended = Draft();
  blueprint::Graph broken = mended;
  broken.links.push_back({"c10.record", "c1999.nope"});
  if (!blueprint::Check(mended, {}) || blueprint::Describe(broken, {}).error == std::nullopt) {
    fprintf(stderr, "bench_blueprint_describe: the drafts are not as expected\n");
    std::abort();
  }
  double describe_ns = 0, check_ns = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto d = blueprint::Describe(broken, {});
    auto t1 = std::chrono::steady_clock::now();
    auto p = blueprint::Check(mended, {});
    auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(d);
    benchmark::DoNotOptimize(p);
    describe_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    check_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  state.counters["ms_describe"] = describe_ns / 1e6 / static_cast<double>(state.iterations());
  state.counters["ms_check"] = check_ns / 1e6 / static_cast<double>(state.iterations());
  state.counters["ratio"] = check_ns > 0 ? describe_ns / check_ns : 0;
}
BENCHMARK(BM_DescribeBrokenDraft)->Unit(benchmark::kMillisecond);

}  // namespace
