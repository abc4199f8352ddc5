// What reading a photo's metadata costs, against the reference beside it ("ratio"): ReadExif
// of a tagged 4 MiB JPEG (ffmpeg's picture tagged by exiftool, then grown to 4 MiB by a
// trailer, as phones append theirs), read from an open file as an upload's finishing reads
// it, against a plain read of the same file's first MiB into a buffer.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "privatespace/exif/exif.h"
#include "testing/tempdir.h"

namespace {

using namespace quillmere;

double Since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_ReadExifOfA4MiBJPEG(benchmark::State& state) {
  testing::TempDir dir;
  const std::string file = dir.Join("tagged.jpg");
  std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=1600x1200 -frames:v 1 '" + file +
                    "' && exiftool -q -overwrite_original '-DateTimeOriginal=2021:07:14 18:32:05' "
                    "-GPSLatitude=33.8688 -GPSLatitudeRef=S -GPSLongitude=151.2093 -GPSLongitudeRef=W "
                    "-Make=Canon '-Model=Canon EOS R5' -Orientation#=6 '" + file + "'";
  if (std::system(cmd.c_str()) != 0) {
    state.SkipWithError("ffmpeg or exiftool failed");
    return;
  }
  {
    std::ifstream in(file, std::ios::binary | std::ios::ate);
    const int64_t have = in.tellg();
    std::ofstream out(file, std::ios::binary | std::ios::app);
    out << std::string(static_cast<size_t>((int64_t{4} << 20) - have), '\x5A');
  }
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    state.SkipWithError("open failed");
    return;
  }
  constexpr int kRounds = 50;
  double exif = 0, plain = 0;
  std::vector<uint8_t> buf(privatespace::exif::kHeadBytes);
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
      off_t at = 0;
      privatespace::exif::Exif e = privatespace::exif::ReadExif([&](std::span<uint8_t> b) -> int64_t {
        ssize_t n = ::pread(fd, b.data(), b.size(), at);
        if (n > 0) at += n;
        return n;
      });
      if (e.orientation != 6) state.SkipWithError("the tags were not read");
      benchmark::DoNotOptimize(e);
    }
    exif += Since(t0);
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kRounds; ++i) {
      size_t got = 0;
      while (got < buf.size()) {
        ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(got));
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      benchmark::DoNotOptimize(buf.data());
    }
    plain += Since(t0);
  }
  ::close(fd);
  double n = static_cast<double>(state.iterations()) * kRounds;
  state.counters["read_exif_us"] = exif * 1e6 / n;
  state.counters["ref_read_1mib_us"] = plain * 1e6 / n;
  state.counters["ratio"] = plain > 0 ? exif / plain : 0;
}
BENCHMARK(BM_ReadExifOfA4MiBJPEG)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
