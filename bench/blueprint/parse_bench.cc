// What reading a graph costs: ParseBytes of a graph.json of nearly 1 MiB (2000 cards,
// 6000 links, the largest graph a check lets through), against nlohmann::json::parse of
// the same bytes in the same run. The figure (ratio) is how many plain JSON readings one
// graph reading is worth; it reads the text twice (format first, then the records with
// their raw values), so about 2 is expected.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/format.h"
#include "blueprint/build/build.h"
#include "blueprint/graph.h"

namespace {

using namespace quillmere;
using blueprint::build::B;

std::string Document(size_t padding) {
  B b;
  for (int k = 0; k < 2000; k++) {
    std::string id = Sprintf("c%d", k);
    blueprint::build::Values values;
    if (k > 0) values["text"] = Sprintf("←c%d.result", k - 1);
    b.N(id, "text.format", {{"template", std::string(padding, 'x')}, {"n", k}}, values);
  }
  for (int k = 0; k + 1 < 2000; k++) b.Then({Sprintf("c%d", k), Sprintf("c%d", k + 1)});
  // The rest of the 6000 links: data links the builder cannot write twice into one pin.
  blueprint::Graph g = b.graph();
  while (g.links.size() < 6000) {
    size_t k = g.links.size() % 1999;
    g.links.push_back({Sprintf("c%d.result", k), Sprintf("c%d.extra_%d", k + 1, g.links.size()), {}});
  }
  return blueprint::Write(g).value();
}

void BM_ParseBytes(benchmark::State& state) {
  // The padding that brings the document as close to 1 MiB as it goes.
  size_t padding = 0;
  while (Document(padding + 8).size() <= blueprint::kMaxDocument) padding += 8;
  std::string doc = Document(padding);
  if (!blueprint::ParseBytes(doc)) {
    fprintf(stderr, "bench_blueprint_parse: the document is refused\n");
    std::abort();
  }
  double graph_ns = 0, json_ns = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto g = blueprint::ParseBytes(doc);
    auto t1 = std::chrono::steady_clock::now();
    auto j = nlohmann::json::parse(doc);
    auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(g);
    benchmark::DoNotOptimize(j);
    graph_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    json_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  state.counters["bytes"] = static_cast<double>(doc.size());
  state.counters["ms_graph"] = graph_ns / 1e6 / static_cast<double>(state.iterations());
  state.counters["ms_json"] = json_ns / 1e6 / static_cast<double>(state.iterations());
  state.counters["ratio"] = json_ns > 0 ? graph_ns / json_ns : 0;
}
BENCHMARK(BM_ParseBytes)->Unit(benchmark::kMillisecond);

}  // namespace
