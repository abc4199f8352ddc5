// What sealing and opening one stored secret costs: a 200-byte value (a token, a source
// address) bound to its row.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "platform/secretbox/secretbox.h"

namespace {

using quillmere::secretbox::AD;
using quillmere::secretbox::Box;
using quillmere::secretbox::Bytes;

// The key is 32 copies of one byte, so runs are repeatable. Failure aborts because there is no
// benchmark state here to report it to.
std::shared_ptr<const Box> BenchBox() {
  auto b = Box::New(Bytes(32, 0x42));
  if (!b) std::abort();
  return *b;
}

void BM_Seal200(benchmark::State& state) {
  auto box = BenchBox();
  Bytes plain(200, 'x');
  Bytes ad = AD("downloads", "source_sealed", Bytes(16, 7));
  for (auto _ : state) {
    auto sealed = box->Seal(plain, ad);
    benchmark::DoNotOptimize(sealed);
  }
  // The rate counts the 200 plain bytes, not the length of the sealed result.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 200);
}
// The range runs the benchmark with 1, 2 and 4 threads, and each thread builds its own box and
// inputs.
BENCHMARK(BM_Seal200)->ThreadRange(1, 4);

void BM_Open200(benchmark::State& state) {
  auto box = BenchBox();
  Bytes plain(200, 'x');
  Bytes ad = AD("downloads", "source_sealed", Bytes(16, 7));
  // Sealing happens once, before the loop, so only opening is timed. The same bound data must go
  // to both calls.
  Bytes sealed = *box->Seal(plain, ad);
  for (auto _ : state) {
    auto opened = box->Open(sealed, ad);
    benchmark::DoNotOptimize(opened);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * 200);
}
BENCHMARK(BM_Open200)->ThreadRange(1, 4);

}  // namespace
