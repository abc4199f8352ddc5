// The joined playlist of a stepped-down conversion: reading two part playlists of 2,500
// segments each, parsing them, joining them and writing the result in one step, against
// a reference run side by side: reading the joined bytes as one plain file and writing
// them in one step the same way. Reports p95_us_plain, p95_us_joined and p95_ratio (what
// parsing and joining add to the file work a request of index.m3u8 does anyway).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/format.h"
#include "storage/sharedfile/sharedfile.h"
#include "transcoding/fmp4.h"

namespace {

namespace fs = std::filesystem;
using namespace quillmere;
using Clock = std::chrono::steady_clock;

std::string Part(int n, int first, int count) {
  std::string s = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n"
                  "#EXT-X-PLAYLIST-TYPE:EVENT\n#EXT-X-MAP:URI=\"" +
                  transcoding::InitName(n) + "\"\n";
  for (int i = first; i < first + count; ++i) s += Sprintf("#EXTINF:%s,\nseg%05d.m4s\n", i % 7 ? "2.000000" : "1.960000", i);
  return s;
}

double P95(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * 95 / 100)];
}

template <typename F>
double Micros(F f) {
  const auto t = Clock::now();
  f();
  return std::chrono::duration<double, std::micro>(Clock::now() - t).count();
}

void Must(bool ok) {
  if (!ok) std::abort();
}

void BM_JoinedPlaylist(benchmark::State& state) {
  std::string tmpl = (fs::temp_directory_path() / "qmbench-XXXXXX").string();
  Must(mkdtemp(tmpl.data()) != nullptr);
  const std::string dir = tmpl;
  std::ofstream(dir + "/index.m3u8.part") << Part(0, 0, 2500);
  std::ofstream(dir + "/part1.m3u8") << Part(1, 2500, 2500);
  const std::string joined = transcoding::JoinPlaylist(
      {transcoding::ParsePlaylist(Part(0, 0, 2500)), transcoding::ParsePlaylist(Part(1, 2500, 2500))});
  std::ofstream(dir + "/plain.m3u8") << joined;

  std::vector<double> plain, join;
  for (auto _ : state) {
    plain.push_back(Micros([&] {
      Result<std::string> b = sharedfile::ReadFile(dir + "/plain.m3u8");
      Must(b.has_value() && transcoding::WriteFileAtomic(dir + "/copy.m3u8", *b).has_value());
    }));
    join.push_back(Micros([&] {
      Result<std::string> a = sharedfile::ReadFile(dir + "/index.m3u8.part");
      Result<std::string> b = sharedfile::ReadFile(dir + "/part1.m3u8");
      Must(a.has_value() && b.has_value());
      const std::string out = transcoding::JoinPlaylist({transcoding::ParsePlaylist(*a), transcoding::ParsePlaylist(*b)});
      Must(out.size() == joined.size() && transcoding::WriteFileAtomic(dir + "/index.m3u8", out).has_value());
    }));
  }
  const double p = P95(plain), j = P95(join);
  state.counters["p95_us_plain"] = p;
  state.counters["p95_us_joined"] = j;
  state.counters["p95_ratio"] = p > 0 ? j / p : 0;
  fs::remove_all(dir);
}
BENCHMARK(BM_JoinedPlaylist)->Unit(benchmark::kMicrosecond)->Iterations(200);

}  // namespace
