// The artwork cache's two costs that grow with their input, each against a reference run
// side by side:
//
//   BM_Evict         eviction after a write over a folder of 50,000 cached files (the cap
//                    not reached, so every run lists and measures the whole folder), against
//                    a plain listing of the same folder: p95_ratio
//   BM_Tone40MP      tone analysis of a 40-megapixel PNG against libpng decoding the same
//                    file alone: time_ratio, and the peak resident memory of each
//                    (peak_mib_tone, peak_mib_decode, peak_ratio)
#include <dirent.h>
#include <png.h>

#include <cstring>
#include <fstream>
#include <string>

#include "bench/catalog/bench_util.h"
#include "catalog/artwork.h"
#include "tests/testing/images.h"

namespace {

using namespace quillmere;

// The peak resident memory since the last reset, in KiB (VmHWM).
long PeakKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return 0;
}
void ResetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void BM_Evict(benchmark::State& state) {
  bench::MigratedDB tmp;  // only for its temporary folder
  catalog::ArtworkCache cache{.dir = tmp.dir() + "/artwork", .max_bytes = int64_t{1} << 40};
  std::filesystem::create_directories(cache.dir);
  for (int i = 0; i < 50'000; i++) std::ofstream(cache.dir + "/" + std::to_string(i) + ".jpg") << "x";
  bench::Figures f = bench::CompareP95(
      state,
      [&] {
        return bench::Micros([&] {
          DIR* d = ::opendir(cache.dir.c_str());
          int n = 0;
          while (::readdir(d)) n++;
          ::closedir(d);
          benchmark::DoNotOptimize(n);
        });
      },
      [&] { return bench::Micros([&] { cache.Evict(cache.dir + "/0.jpg"); }); }, "listing", "evict");
  (void)f;
}
BENCHMARK(BM_Evict)->Unit(benchmark::kMillisecond)->Iterations(20);

// libpng's decoding of the whole file alone, as the analysis does it.
void DecodeOnly(const std::string& png) {
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) std::abort();
  image.format = PNG_FORMAT_RGBA;
  std::vector<unsigned char> buf(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, buf.data(), 0, nullptr)) std::abort();
  benchmark::DoNotOptimize(buf.data());
}

void BM_Tone40MP(benchmark::State& state) {
  static const std::string png = testing::PNG(8000, 5000, [](int x, int y) {
    return testing::RGBA{static_cast<uint8_t>(x / 32), static_cast<uint8_t>(y / 20), static_cast<uint8_t>((x ^ y) & 0xff)};
  });
  std::vector<double> tone, decode;
  long peak_tone = 0, peak_decode = 0;
  for (auto _ : state) {
    ResetPeak();
    long base = PeakKiB();
    decode.push_back(bench::Micros([&] { DecodeOnly(png); }));
    peak_decode = std::max(peak_decode, PeakKiB() - base);
    ResetPeak();
    base = PeakKiB();
    tone.push_back(bench::Micros([&] { benchmark::DoNotOptimize(catalog::AnalyzeImage(png)); }));
    peak_tone = std::max(peak_tone, PeakKiB() - base);
  }
  double t = bench::P95(tone), d = bench::P95(decode);
  state.counters["p95_ms_tone"] = t / 1000;
  state.counters["p95_ms_decode"] = d / 1000;
  state.counters["time_ratio"] = d > 0 ? t / d : 0;
  state.counters["peak_mib_tone"] = peak_tone / 1024.0;
  state.counters["peak_mib_decode"] = peak_decode / 1024.0;
  state.counters["peak_ratio"] = peak_decode > 0 ? static_cast<double>(peak_tone) / peak_decode : 0;
}
BENCHMARK(BM_Tone40MP)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
