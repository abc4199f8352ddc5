// What following data costs when cards are written out of order: Check of a chain of 2000
// cards (a search, 1998 templates, a request) written last card first, against the same
// chain written in order, in the same run. The data flows settle in data order, so the
// figure (ratio) stays near 1 however the document orders its cards.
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
using blueprint::build::B;

blueprint::Graph Chain(bool reversed) {
  constexpr int kTemplates = 1998;
  B b;
  b.N("s", "event.search");
  for (int k = 0; k < kTemplates; k++) {
    std::string from = k == 0 ? "←s.query" : Sprintf("←f%d.text", k - 1);
    b.N(Sprintf("f%d", k), "text.format", {{"template", "{x}"}}, {{"x", from}});
  }
  b.N("q", "http.request", {{"method", "GET"}, {"url", "https://api.example.org/search?q={q}"}},
      {{"q", Sprintf("←f%d.text", kTemplates - 1)}});
  b.Then({"s", "q"});
  blueprint::Graph g = b.graph();
  if (reversed) std::ranges::reverse(g.nodes);
  return g;
}

void BM_ReversedChain(benchmark::State& state) {
  blueprint::Graph reversed = Chain(true), ordered = Chain(false);
  for (const blueprint::Graph* g : {&reversed, &ordered}) {
    Result<blueprint::Program> p = blueprint::Check(*g, {});
    if (!p || p->analysis.viewing != std::vector<std::string>{"api.example.org"}) {
      fprintf(stderr, "bench_blueprint_flows: the chain does not reach its host\n");
      std::abort();
    }
  }
  double reversed_ns = 0, ordered_ns = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto a = blueprint::Check(reversed, {});
    auto t1 = std::chrono::steady_clock::now();
    auto b = blueprint::Check(ordered, {});
    auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    reversed_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    ordered_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  state.counters["ms_reversed"] = reversed_ns / 1e6 / static_cast<double>(state.iterations());
  state.counters["ms_ordered"] = ordered_ns / 1e6 / static_cast<double>(state.iterations());
  state.counters["ratio"] = ordered_ns > 0 ? reversed_ns / ordered_ns : 0;
}
BENCHMARK(BM_ReversedChain)->Unit(benchmark::kMillisecond);

}  // namespace
