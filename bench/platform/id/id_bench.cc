/*
 * Times making, encoding and decoding one id per iteration; the benchmarks that need an input
 * build it before the loop, and DoNotOptimize keeps the unused results from being dropped.
 */
#include <benchmark/benchmark.h>

#include "platform/id/id.h"

namespace {

using namespace quillmere;

void BM_New(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(id::New());
}
BENCHMARK(BM_New);

void BM_Encode(benchmark::State& state) {
  const id::ID v = id::New();
  for (auto _ : state) benchmark::DoNotOptimize(id::Encode("itm", v));
}
BENCHMARK(BM_Encode);

void BM_Decode(benchmark::State& state) {
  const std::string text = id::Encode("itm", id::New());
  for (auto _ : state) benchmark::DoNotOptimize(id::Decode("itm", text));
}
BENCHMARK(BM_Decode);

}  // namespace

