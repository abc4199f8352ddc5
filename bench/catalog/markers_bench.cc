// The season-marker comparison of two episodes' 10-minute start windows (4,845 fingerprint
// values each, a 40 s intro in common), against a reference run side by side: one aligned
// walk of the two fingerprints comparing every pair, the cost of looking at a single
// offset. Reports p95_us_walk, p95_us_findcommon and p95_ratio.
#include <bit>
#include <random>

#include "bench/catalog/bench_util.h"
#include "catalog/markers.h"

namespace {

using namespace quillmere;

catalog::Fingerprint Noise(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  catalog::Fingerprint f(n);
  for (uint32_t& v : f) v = gen();
  return f;
}

void BM_FindCommon(benchmark::State& state) {
  catalog::Fingerprint a = Noise(4845, 1), b = Noise(4845, 2);
  const catalog::Fingerprint intro = Noise(323, 3);
  std::copy(intro.begin(), intro.end(), a.begin() + 500);
  std::copy(intro.begin(), intro.end(), b.begin() + 520);
  bench::CompareP95(
      state,
      [&] {
        return bench::Micros([&] {
          int near = 0;
          for (size_t k = 0; k < a.size(); ++k) near += std::popcount(a[k] ^ b[k]) <= 6;
          benchmark::DoNotOptimize(near);
        });
      },
      [&] {
        return bench::Micros([&] {
          std::optional<catalog::Common> c = catalog::FindCommon(a, b);
          if (!c || c->length < 323) std::abort();
        });
      },
      "walk", "findcommon");
}
BENCHMARK(BM_FindCommon)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace

