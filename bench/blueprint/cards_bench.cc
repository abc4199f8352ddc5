// What two data cards cost inside a run, each against the library call that does the bare
// work on the same data. A run builds its input with other cards, so each figure times the
// same run twice, once with the card and once without, and compares the difference:
//
// - json.parse of a 4 MiB document against nlohmann::json::parse of the same text (the card
//   reads the text twice: a first reading that bounds nesting, then the values);
// - list.sort of 10,000 records by a number field against std::stable_sort of the same
//   numbers (the card sorts positions by the records' probes with its own merge sort);
// - xml.parse of a document of 50,000 elements against pugixml's own parse of the same text
//   (the lenient reader, the JSON it builds and the run's budgets over a strict DOM parse).
#include <benchmark/benchmark.h>

#include <pugixml.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/format.h"
#include "blueprint/build/build.h"
#include "blueprint/check.h"
#include "blueprint/engine/engine.h"

namespace {

using namespace quillmere;
using namespace quillmere::blueprint;
using build::B;

std::unique_ptr<engine::Engine> EngineOf(const B& b) {
  Result<Program> p = Check(b.graph(), Env{});
  if (!p) {
    fprintf(stderr, "bench_blueprint_cards: %s\n", p.error().Message().c_str());
    std::abort();
  }
  return engine::New(std::make_shared<const Program>(std::move(*p)), engine::Options{});
}

double TimeCheck(engine::Engine& e) {
  auto t0 = std::chrono::steady_clock::now();
  protocol::CheckResult r = e.Check(Context());
  auto t1 = std::chrono::steady_clock::now();
  if (r.state != "ok") {
    fprintf(stderr, "bench_blueprint_cards: %s\n", r.message.c_str());
    std::abort();
  }
  return std::chrono::duration<double, std::nano>(t1 - t0).count();
}

// A self-check that makes a text from `piece` (1000 × times pieces inside "[" and "0]"),
// then either parses it or not.
B ParseGraph(const std::string& piece, int times, bool parse) {
  B b;
  b.Var("sink", "number", "run");
  b.N("c", "event.check");
  b.N("a", "text.repeat", {}, {{"text", piece}, {"count", 1000}});
  b.N("t", "text.repeat", {}, {{"text", "←a.text"}, {"count", times}});
  b.N("f", "text.format", {{"template", "[{t}0]"}}, {{"t", "←t.text"}});
  // What the run keeps is small either way, so that copying the document is not timed.
  b.N("p", "json.parse", {}, {{"text", "←f.text"}});
  b.N("g", "json.get", {{"path", "0.id"}}, {{"json", "←p.json"}});
  b.N("gn", "convert.to", {{"to", "number"}}, {{"value", "←g.json"}});
  b.N("n", "text.length", {}, {{"text", "←f.text"}});
  b.N("v", "var.set", {{"name", "sink"}}, {{"value", parse ? "←gn.value" : "←n.length"}});
  b.N("r", "return.check", {{"state", "ok"}});
  b.Then({"c", "v", "r"});
  return b;
}

void BM_JSONParse4MiB(benchmark::State& state) {
  const std::string piece = R"({"id":123456,"title":"Un film \u00e9t\u00e9","year":1999.5,"tags":["a","b"]},)";
  const int times = static_cast<int>(4000000 / (piece.size() * 1000));
  auto with = EngineOf(ParseGraph(piece, times, true));
  auto without = EngineOf(ParseGraph(piece, times, false));
  std::string text = "[";
  for (int k = 0; k < 1000 * times; k++) text += piece;
  text += "0]";
  double card_ns = 0, lib_ns = 0;
  for (auto _ : state) {
    card_ns += TimeCheck(*with) - TimeCheck(*without);
    auto t0 = std::chrono::steady_clock::now();
    nlohmann::json j = nlohmann::json::parse(text);
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(j);
    lib_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["ms_card"] = card_ns / 1e6 / n;
  state.counters["ms_nlohmann"] = lib_ns / 1e6 / n;
  state.counters["ratio"] = lib_ns > 0 ? card_ns / lib_ns : 0;
}
BENCHMARK(BM_JSONParse4MiB)->Unit(benchmark::kMillisecond)->Iterations(10);

// 100 records with scattered numbers, repeated 100 times: 10,000 records to sort.
std::vector<double> SortNumbers() {
  std::vector<double> out;
  for (int k = 0; k < 100; k++) {
    for (int i = 0; i < 100; i++) out.push_back(static_cast<double>((i * 7919) % 1000));
  }
  return out;
}

B SortGraph(const std::vector<double>& numbers, bool sort) {
  // The records are read from JSON the run makes: a text of 100 records, repeated.
  B b;
  b.Var("sink", "number", "run");
  b.N("c", "event.check");
  std::string part;
  for (size_t i = 0; i < 100; i++) part += Sprintf(R"({"n":%v,"t":"x"},)", numbers[i]);
  b.N("t", "text.repeat", {}, {{"text", part}, {"count", 100}});
  b.N("cut", "text.slice", {}, {{"text", "←t.text"}, {"start", 0}, {"count", part.size() * 100 - 1}});
  b.N("f", "text.format", {{"template", R"({"l":[{t}]})"}}, {{"t", "←cut.text"}});
  b.N("j", "json.parse", {}, {{"text", "←f.text"}});
  b.N("rc", "convert.to", {{"to", "record"}}, {{"value", "←j.json"}});
  b.N("rl", "record.get", {{"field", "l"}, {"type", "list<record>"}}, {{"record", "←rc.value"}});
  b.N("s", "list.sort", {{"field", "n"}, {"type", "record"}, {"order", "asc"}}, {{"list", "←rl.value"}});
  b.N("n", "list.count", {}, {{"list", sort ? "←s.list" : "←rl.value"}});
  b.N("v", "var.set", {{"name", "sink"}}, {{"value", "←n.count"}});
  b.N("r", "return.check", {{"state", "ok"}});
  b.Then({"c", "v", "r"});
  return b;
}

void BM_ListSort10000Records(benchmark::State& state) {
  const std::vector<double> numbers = SortNumbers();
  auto with = EngineOf(SortGraph(numbers, true));
  auto without = EngineOf(SortGraph(numbers, false));
  double card_ns = 0, lib_ns = 0;
  for (auto _ : state) {
    card_ns += TimeCheck(*with) - TimeCheck(*without);
    std::vector<double> copy = numbers;
    auto t0 = std::chrono::steady_clock::now();
    std::stable_sort(copy.begin(), copy.end());
    auto t1 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(copy);
    lib_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ms_card"] = card_ns / 1e6 / n;
  state.counters["ms_stable_sort"] = lib_ns / 1e6 / n;
  state.counters["ratio"] = lib_ns > 0 ? card_ns / lib_ns : 0;
}
BENCHMARK(BM_ListSort10000Records)->Unit(benchmark::kMillisecond)->Iterations(20);

// A document of 100 × 500 = 50,000 elements made by the run; parsed or only measured.
B XMLGraph(const std::string& piece, bool parse) {
  B b;
  b.Var("sink", "number", "run");
  b.N("c", "event.check");
  b.N("t", "text.repeat", {}, {{"text", piece}, {"count", 500}});
  b.N("f", "text.format", {{"template", "<items>{t}</items>"}}, {{"t", "←t.text"}});
  b.N("p", "xml.parse", {}, {{"text", "←f.text"}});
  b.N("g", "json.get", {{"path", "items.i.0.@n"}}, {{"json", "←p.json"}});
  b.N("gn", "convert.to", {{"to", "number"}}, {{"value", "←g.json"}});
  b.N("n", "text.length", {}, {{"text", "←f.text"}});
  b.N("v", "var.set", {{"name", "sink"}}, {{"value", parse ? "←gn.value" : "←n.length"}});
  b.N("r", "return.check", {{"state", "ok"}});
  b.Then({"c", "v", "r"});
  return b;
}

void BM_XMLParse50000Elements(benchmark::State& state) {
  std::string piece;
  for (int i = 0; i < 100; i++) piece += "<i n=\"" + std::to_string(i) + "\">élément &amp; texte</i>";
  auto with = EngineOf(XMLGraph(piece, true));
  auto without = EngineOf(XMLGraph(piece, false));
  std::string text = "<items>";
  for (int k = 0; k < 500; k++) text += piece;
  text += "</items>";
  double card_ns = 0, lib_ns = 0;
  for (auto _ : state) {
    card_ns += TimeCheck(*with) - TimeCheck(*without);
    auto t0 = std::chrono::steady_clock::now();
    pugi::xml_document doc;
    pugi::xml_parse_result ok = doc.load_buffer(text.data(), text.size());
    auto t1 = std::chrono::steady_clock::now();
    if (!ok) state.SkipWithError("pugixml did not read the document");
    benchmark::DoNotOptimize(doc);
    lib_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["ms_card"] = card_ns / 1e6 / n;
  state.counters["ms_pugixml"] = lib_ns / 1e6 / n;
  state.counters["ratio"] = lib_ns > 0 ? card_ns / lib_ns : 0;
}
BENCHMARK(BM_XMLParse50000Elements)->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
