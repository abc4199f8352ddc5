// What confinement costs: opening and examining 10,000 library files through a Root (openat2
// beneath the folder, and the element-by-element walk that serves where openat2 is refused)
// against plain open and fstat of the same files, in the same run. The ratio is what counts.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/root.h"

namespace {

namespace fs = std::filesystem;
using quillmere::storage::File;
using quillmere::storage::Root;

// 100 series folders of 100 episodes, made once for the whole run.
struct Library {
  std::string dir;
  // These paths are relative to dir because Root opens names beneath its own folder; the plain
  // benchmark joins dir in front itself.
  std::vector<std::string> rel;
  Library() {
    std::string tmpl = (fs::temp_directory_path() / "qmbench-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    // mkdtemp writes the real name over the X characters in place, so the string is copied only
    // after the call.
    dir = tmpl;
    for (int s = 0; s < 100; ++s) {
      std::string series = "Series " + std::to_string(s) + "/Season 1";
      fs::create_directories(dir + "/" + series);
      for (int e = 0; e < 100; ++e) {
        // Series 3, episode 7 becomes "Series 3/Season 1/Episode 7.mkv"; 100 times 100 gives the
        // 10,000 entries.
        rel.push_back(series + "/Episode " + std::to_string(e) + ".mkv");
        int fd = ::open((dir + "/" + rel.back()).c_str(), O_CREAT | O_WRONLY, 0644);
        // One byte is enough, since the benchmarks open and examine the files but do not read
        // them.
        if (fd < 0 || ::write(fd, "x", 1) != 1) std::abort();
        ::close(fd);
      }
    }
  }
  ~Library() { fs::remove_all(dir); }
};

// The tree is built on the first call, by whichever benchmark runs first, and removed when the
// static is destroyed at exit.
const Library& Lib() {
  static Library lib;
  return lib;
}

void BM_PlainOpenFstat(benchmark::State& state) {
  const Library& lib = Lib();
  std::vector<std::string> full;
  // The full paths are joined before the loop so that building strings is not counted as part of
  // opening.
  for (const std::string& r : lib.rel) full.push_back(lib.dir + "/" + r);
  for (auto _ : state) {
    for (const std::string& p : full) {
      int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      struct stat st;
      if (fd < 0 || ::fstat(fd, &st) != 0) state.SkipWithError("open failed");
      benchmark::DoNotOptimize(st.st_size);
      ::close(fd);
    }
  }
  // Items are files, so the reported rate is per file: one iteration counts 10,000.
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(full.size()));
}
BENCHMARK(BM_PlainOpenFstat)->Unit(benchmark::kMillisecond);

void RootOpenStat(benchmark::State& state, bool fallback) {
  const Library& lib = Lib();
  // The mode is set before the root is opened, so the whole life of this root falls under it.
  quillmere::storage::internal::ForceFallback(fallback);
  auto root = quillmere::storage::OpenRoot(lib.dir);
  if (!root) std::abort();
  for (auto _ : state) {
    for (const std::string& r : lib.rel) {
      auto f = root->Open(r);
      if (!f) state.SkipWithError("open failed");
      auto st = f->Stat();
      benchmark::DoNotOptimize(st);
    }
  }
  // The switch is not tied to this root, so it is put back to keep the fallback from leaking into
  // the benchmarks that run later.
  quillmere::storage::internal::ForceFallback(false);
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(lib.rel.size()));
}

void BM_RootOpenStat(benchmark::State& state) { RootOpenStat(state, false); }
BENCHMARK(BM_RootOpenStat)->Unit(benchmark::kMillisecond);

void BM_RootOpenStatFallback(benchmark::State& state) { RootOpenStat(state, true); }
BENCHMARK(BM_RootOpenStatFallback)->Unit(benchmark::kMillisecond);

// Examines by path in a single call on the root, where RootOpenStat opens a file and then asks
// that file.
void BM_RootStat(benchmark::State& state) {
  const Library& lib = Lib();
  auto root = quillmere::storage::OpenRoot(lib.dir);
  if (!root) std::abort();
  for (auto _ : state) {
    for (const std::string& r : lib.rel) {
      auto st = root->Stat(r);
      benchmark::DoNotOptimize(st);
    }
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(lib.rel.size()));
}
BENCHMARK(BM_RootStat)->Unit(benchmark::kMillisecond);

void BM_RootWalk(benchmark::State& state) {
  const Library& lib = Lib();
  auto root = quillmere::storage::OpenRoot(lib.dir);
  if (!root) std::abort();
  for (auto _ : state) {
    // The count starts again for each walk, so it can be compared with the size of the library at
    // the end of that walk.
    int64_t files = 0;
    auto st = root->GetFS().WalkDir(".", [&](std::string_view, const quillmere::storage::DirEntry& e,
                                             const quillmere::Error&) -> quillmere::Status {
      // The bool adds 1 for a regular file and 0 for anything else, so the series and season
      // folders are visited but not counted.
      files += e.IsRegular();
      return {};
    });
    // A walk that missed or repeated files would give a misleading time, so anything but 10,000
    // files marks the run as failed.
    if (!st || files != static_cast<int64_t>(lib.rel.size())) state.SkipWithError("walk failed");
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(lib.rel.size()));
}
BENCHMARK(BM_RootWalk)->Unit(benchmark::kMillisecond);

}  // namespace
