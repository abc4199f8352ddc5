// What an album's cover costs once it is cached: AlbumCover (the caller's visibility, the
// album's first present track, the cache name and the existence checks) against a plain
// stat of the cached file, side by side in the same run. The figure is the ratio of the two
// 95th percentiles (p95_ratio).
#include <sys/stat.h>

#include <fstream>

#include "bench/catalog/music_library.h"

namespace {

using namespace quillmere;

void BM_AlbumCover(benchmark::State& state) {
  bench::Library lib(100);
  bench::MigratedDB tmp;  // only for its folder
  const std::string covers = tmp.dir() + "/covers";
  std::filesystem::create_directories(covers);
  lib.svc().EnableMusic({.store = lib.store(), .cover_dir = covers});
  id::ID album = *id::FromBytes(std::string(8, '\0') + std::string("\0\0\0\0\0\x1e\x84\x81", 8));
  catalog::CoverSource src = lib.store()->AlbumCoverSource(Context(), album).value();
  const std::string cached = covers + "/" + catalog::CoverCacheName(album, src) + ".jpg";
  std::ofstream(cached) << std::string("\xFF\xD8\xFF", 3) << std::string(20000, 'x');
  identity::Principal caller;
  caller.policy.age_limit = "none";
  bench::CompareP95(
      state,
      [&] {
        return bench::Micros([&] {
          struct stat st {};
          benchmark::DoNotOptimize(::stat(cached.c_str(), &st));
        });
      },
      [&] {
        Result<catalog::Image> img;
        double us = bench::Micros([&] { img = lib.svc().AlbumCover(Context(), caller, album); });
        if (!img || img->path != cached) state.SkipWithError("not the cached cover");
        return us;
      },
      "stat", "album_cover");
}
BENCHMARK(BM_AlbumCover)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace

