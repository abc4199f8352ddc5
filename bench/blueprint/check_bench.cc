// What checking a graph costs: Check of the largest graph the limits let through (2000
// cards, 6000 links, 64 functions called 8 deep, 128 variables) and of a 100-card graph,
// against ParseBytes of the same document in the same run. The figure (ratio) is how many
// readings of the document one check is worth.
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

// A graph of the given cards and links: with functions, 64 of them in chains of eight
// called from the main graph, and 128 variables; the rest are records reading up to four
// records before them.
std::string Document(int cards, int links, bool functions) {
  B b;
  if (functions) {
    for (int k = 0; k < 128; k++) b.Var(Sprintf("v%d", k), "text", "run");
    for (int k = 63; k >= 0; k--) {
      b.Func(Sprintf("f%d", k), {{"a", "text"}}, {}, [&, k](B& f) {
        f.N("in", "function.entry");
        cards--;
        if (k % 8 != 7) {
          f.N("c", "function.call", {{"function", Sprintf("f%d", k + 1)}}, {{"a", "←in.a"}});
          f.Then({"in", "c"});
          cards--;
          links -= 2;
        }
      });
    }
    for (int k = 0; k < 64; k += 8) {
      b.N(Sprintf("call%d", k), "function.call", {{"function", Sprintf("f%d", k)}}, {{"a", "x"}});
      cards--;
    }
  }
  for (int k = 0; k < cards; k++) {
    int reads = std::min({k, 4, links});
    links -= reads;
    nlohmann::ordered_json fields = nlohmann::ordered_json::array({"f0"});
    blueprint::build::Values values;
    for (int r = 1; r <= reads; r++) {
      fields.push_back(Sprintf("f%d", r));
      values[Sprintf("f%d", r)] = Sprintf("←c%d.record", k - r);
    }
    b.N(Sprintf("c%d", k), "record.make", {{"fields", fields}}, values);
  }
  return b.JSON();
}

void CheckAgainstParse(benchmark::State& state, const std::string& doc) {
  blueprint::Graph g = blueprint::ParseBytes(doc).value();
  Result<blueprint::Program> first = blueprint::Check(g, {});
  if (!first) {
    fprintf(stderr, "bench_blueprint_check: %s\n", first.error().Message().c_str());
    std::abort();
  }
  double check_ns = 0, parse_ns = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto p = blueprint::Check(g, {});
    auto t1 = std::chrono::steady_clock::now();
    auto parsed = blueprint::ParseBytes(doc);
    auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(parsed);
    check_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    parse_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  state.counters["bytes"] = static_cast<double>(doc.size());
  state.counters["cards"] = static_cast<double>(first->analysis.nodes);
  state.counters["ms_check"] = check_ns / 1e6 / static_cast<double>(state.iterations());
  state.counters["ms_parse"] = parse_ns / 1e6 / static_cast<double>(state.iterations());
  state.counters["ratio"] = parse_ns > 0 ? check_ns / parse_ns : 0;
}

void BM_CheckLargest(benchmark::State& state) { CheckAgainstParse(state, Document(2000, 6000, true)); }
BENCHMARK(BM_CheckLargest)->Unit(benchmark::kMillisecond);

void BM_CheckHundredCards(benchmark::State& state) { CheckAgainstParse(state, Document(100, 300, false)); }
BENCHMARK(BM_CheckHundredCards)->Unit(benchmark::kMicrosecond);

}  // namespace
