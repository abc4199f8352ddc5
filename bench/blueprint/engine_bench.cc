// What running a graph costs. A surface drawing of 10,000 steps and a role method of 50,000
// (loops of log cards, the most a run may do) against Check of the same graph in the same
// run: the figure (ratio) is how many checks of the graph one run is worth. And text.regex
// "replace" over a text of about 1 MiB inside a run, against RE2::GlobalReplace on the same
// text: the figure is what the engine's own expansion of $1 and its budgets add.
#include <benchmark/benchmark.h>
#include <re2/re2.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/format.h"
#include "base/strings.h"
#include "blueprint/build/build.h"
#include "blueprint/check.h"
#include "blueprint/engine/engine.h"

namespace {

using namespace quillmere;
using namespace quillmere::blueprint;
using build::B;

// An event followed by an outer loop over `outer` elements whose body loops over `inner`
// elements, one log card a pass: 2 + outer × (2 + inner) steps, and the answer.
Graph Loops(const std::string& event, int outer, int inner, bool answer) {
  B b;
  if (event != "event.surface_render") b.N("h", "event.surface_render", {{"surface", "home"}});
  b.N("e", event, event == "event.surface_render" ? build::Values{{"surface", "home"}} : build::Values{});
  b.N("so", "text.split", {}, {{"text", std::string(static_cast<size_t>(outer), 'o')}, {"separator", ""}});
  b.N("outer", "flow.for_each", {{"type", "text"}}, {{"list", "←so.list"}});
  b.N("si", "text.split", {}, {{"text", std::string(static_cast<size_t>(inner), 'i')}, {"separator", ""}});
  b.N("inner", "flow.for_each", {{"type", "text"}}, {{"list", "←si.list"}});
  b.N("l", "log.write", {{"level", "debug"}}, {{"message", "i"}});
  b.Then({"e", "outer"});
  b.Then({"outer.body", "inner"});
  b.Then({"inner.body", "l"});
  if (answer) {
    b.N("r", "return.refusal", {{"kind", "refused"}}, {{"message", "done"}});
    b.Then({"outer.done", "r"});
  }
  return b.graph();
}

Env EnvOf() { return Env{.settings = {}, .surfaces = {{"home", "home"}}, .assets = std::nullopt}; }

std::shared_ptr<const Program> Compile(const Graph& g, const Env& env = EnvOf()) {
  Result<Program> p = Check(g, env);
  if (!p) {
    fprintf(stderr, "bench_blueprint_engine: %s\n", p.error().Message().c_str());
    std::abort();
  }
  return std::make_shared<const Program>(std::move(*p));
}

// Times one run against one check of the same graph; `want` is the run's expected failure.
void RunAgainstCheck(benchmark::State& state, const Graph& g,
                     const std::function<Result<engine::Answer>(engine::Engine&)>& run, const std::string& want) {
  std::unique_ptr<engine::Engine> e = engine::New(Compile(g), engine::Options{});
  {
    Result<engine::Answer> r = run(*e);
    if (r || r.error().Message() != want) {
      fprintf(stderr, "bench_blueprint_engine: the run ended otherwise: %s\n", r ? "an answer" : r.error().Message().c_str());
      std::abort();
    }
  }
  double run_ns = 0, check_ns = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto r = run(*e);
    auto t1 = std::chrono::steady_clock::now();
    auto p = Check(g, EnvOf());
    auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(p);
    run_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    check_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  state.counters["ms_run"] = run_ns / 1e6 / static_cast<double>(state.iterations());
  state.counters["ms_check"] = check_ns / 1e6 / static_cast<double>(state.iterations());
  state.counters["ratio"] = check_ns > 0 ? run_ns / check_ns : 0;
}

void BM_Render10000Steps(benchmark::State& state) {
  Graph g = Loops("event.surface_render", 1, 9996, false);
  protocol::SurfaceRequest req;
  req.surface = "home";
  RunAgainstCheck(state, g, [&](engine::Engine& e) { return e.Render(Context(), req); },
                  "unavailable: e ended without an answer");
}
BENCHMARK(BM_Render10000Steps)->Unit(benchmark::kMillisecond);

void BM_RoleMethod50000Steps(benchmark::State& state) {
  Graph g = Loops("event.search", 5, 9997, true);
  RunAgainstCheck(state, g, [](engine::Engine& e) { return e.Search(Context(), "q"); }, "unavailable: done");
}
BENCHMARK(BM_RoleMethod50000Steps)->Unit(benchmark::kMillisecond);

void BM_RegexReplace1MiB(benchmark::State& state) {
  const std::string piece = "film 1999-2024, série 12-34; ";
  const int times = static_cast<int>(1000000 / piece.size());
  B b;
  b.N("c", "event.check");
  b.N("a", "text.repeat", {}, {{"text", piece}, {"count", 1000}});
  b.N("t", "text.repeat", {}, {{"text", "←a.text"}, {"count", times / 1000}});
  b.N("x", "text.regex", {{"pattern", R"((\d+)-(\d+))"}, {"op", "replace"}},
      {{"text", "←t.text"}, {"replacement", "$2-$1"}});
  b.N("r", "return.check", {{"state", "ok"}}, {{"message", "←x.text"}});
  b.Then({"c", "r"});
  std::unique_ptr<engine::Engine> e = engine::New(Compile(b.graph(), Env{}), engine::Options{});
  std::string text;
  for (int k = 0; k < (times / 1000) * 1000; k++) text += piece;
  const RE2 re(R"((\d+)-(\d+))");
  std::string want = text;
  RE2::GlobalReplace(&want, re, R"(\2-\1)");
  // The check's message is the replaced text cut to 500 characters.
  if (std::string msg = e->Check(Context()).message; msg != strings::TruncateRunes(want, 500)) {
    fprintf(stderr, "bench_blueprint_engine: the replacement differs: %s\n", msg.c_str());
    std::abort();
  }
  double run_ns = 0, re2_ns = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    protocol::CheckResult r = e->Check(Context());
    auto t1 = std::chrono::steady_clock::now();
    std::string copy = text;
    RE2::GlobalReplace(&copy, re, R"(\2-\1)");
    auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(copy);
    run_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    re2_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["ms_run"] = run_ns / 1e6 / static_cast<double>(state.iterations());
  state.counters["ms_re2"] = re2_ns / 1e6 / static_cast<double>(state.iterations());
  state.counters["ratio"] = re2_ns > 0 ? run_ns / re2_ns : 0;
}
BENCHMARK(BM_RegexReplace1MiB)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
