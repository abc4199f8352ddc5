// What matching a source costs, against a reference timed in the same run ("ratio"): the
// matcher of one run (built, then every source item matched) over 50,000 local films and
// 50,000 source films (half found by path through the map, a quarter by TMDB id, a quarter
// by file name), against building a hash map of the 50,000 local paths and looking each
// source path up in it once, the least that any matching by path costs.
#include <benchmark/benchmark.h>

#include <chrono>
#include <unordered_map>

#include "base/format.h"
#include "migration/match.h"

namespace {

using namespace quillmere;
using namespace quillmere::migration;

constexpr int kFilms = 50000;

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count();
}

struct Fixture {
  Fixture() {
    const id::ID source = id::New();
    index.root_list = {{source, "/data/films"}};
    for (int i = 0; i < kFilms; ++i) {
      id::ID film = id::New();
      std::string rel = Sprintf("Film %05d (%d)/Film %05d.mkv", i, 1950 + i % 70, i);
      index.files.push_back({source, rel, 1000 + i, film, film});
      index.ids.push_back({"tmdb", std::to_string(100000 + i), "movie", film});
      Item it{.id = Sprintf("src%d", i), .kind = ItemKind::kMovie, .title = Sprintf("Film %05d", i)};
      switch (i % 4) {
        case 0:
        case 1:
          it.path = "D:\\Films\\" + rel;
          break;
        case 2:
          it.path = Sprintf("E:\\Old\\%05d.mkv", i);
          it.providers["tmdb"] = std::to_string(100000 + i);
          break;
        default:
          it.path = Sprintf("E:\\Other\\Film %05d.mkv", i);
          break;
      }
      items.push_back(std::move(it));
    }
    for (const Item& it : items) by_id.emplace(it.id, &it);
  }
  Index index;
  std::vector<Item> items;
  std::unordered_map<std::string, const Item*> by_id;
  std::vector<PathMap> map{{"D:\\Films", "/data/films"}};
};

void BM_MatchVsPathLookup(benchmark::State& state) {
  static Fixture f;
  double ref_us = 0, measured_us = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    std::unordered_map<std::string, const File*> paths;
    for (const File& file : f.index.files) paths.emplace("/data/films/" + file.rel_path, &file);
    int64_t found = 0;
    for (const Item& it : f.items) found += paths.count(NormPath(it.path)) != 0;
    benchmark::DoNotOptimize(found);
    ref_us += Since(t0);

    t0 = std::chrono::steady_clock::now();
    Matcher m(f.index, f.map, f.by_id);
    int64_t matched = 0;
    for (const Item& it : f.items) matched += m.Match(it).by != MatchBy::kNone;
    measured_us += Since(t0);
    if (matched != kFilms) state.SkipWithError("not every film matched");
  }
  state.counters["ref_path_lookup_ms"] = benchmark::Counter(ref_us / 1000, benchmark::Counter::kAvgIterations);
  state.counters["match_ms"] = benchmark::Counter(measured_us / 1000, benchmark::Counter::kAvgIterations);
  state.counters["ratio"] = ref_us > 0 ? measured_us / ref_us : 0;
}
BENCHMARK(BM_MatchVsPathLookup)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
