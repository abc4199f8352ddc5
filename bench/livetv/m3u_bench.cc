// The IPTV list reader on a list of 5,000 channels against reading the same lines with
// std::getline: the figure (ratio) is what the attributes, the checks of addresses and the
// entries cost over splitting the text into lines.
#include <benchmark/benchmark.h>

#include <chrono>
#include <sstream>

#include "base/format.h"
#include "livetv/m3u/m3u.h"

namespace {

using namespace quillmere;

std::string List() {
  std::string s = "#EXTM3U url-tvg=\"https://guide.example.org/epg.xml.gz\"\n";
  for (int i = 0; i < 5000; i++) {
    s += Sprintf(
        "#EXTINF:-1 tvg-id=\"chaine%d.fr\" tvg-chno=\"%d\" tvg-logo=\"https://logos.example.org/%d.png\" "
        "group-title=\"Généralistes\",Chaîne numéro %d HD\nhttp://iptv.example.org:8080/live/user/pass/%d.ts\n",
        i, i + 1, i, i, i);
  }
  return s;
}

void BM_M3U5000Channels(benchmark::State& state) {
  const std::string text = List();
  double parse_ns = 0, lines_ns = 0;
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto [p, err] = livetv::m3u::Parse(text);
    auto t1 = std::chrono::steady_clock::now();
    if (err || p.entries.size() != 5000) state.SkipWithError("the list did not read");
    std::istringstream in(text);
    size_t lines = 0;
    for (std::string line; std::getline(in, line);) lines += line.empty() ? 0 : 1;
    auto t2 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(p);
    benchmark::DoNotOptimize(lines);
    parse_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    lines_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["bytes"] = static_cast<double>(text.size());
  state.counters["ms_parse"] = parse_ns / 1e6 / n;
  state.counters["ms_getline"] = lines_ns / 1e6 / n;
  state.counters["ratio"] = lines_ns > 0 ? parse_ns / lines_ns : 0;
}
BENCHMARK(BM_M3U5000Channels)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
