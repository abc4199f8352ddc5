// What the data copy of an update costs against cp -a of the same tree, in the same run:
// CopyData (every file written and synced, links kept) over a module's data of 10,000 files.
// The figure (ratio) is ours over cp's. QM_BENCH_STORE_MIB sets the size (default 2048).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "base/format.h"
#include "modules/store/store.h"

namespace {

using namespace quillmere;
namespace fs = std::filesystem;

// A data folder of 10,000 files in 100 folders holding mib MiB.
std::string MakeData(const std::string& root, int64_t mib) {
  std::string d = root + "/data";
  fs::remove_all(root);
  const int64_t per = mib * 1048576 / 10000;
  std::string bytes(static_cast<size_t>(per), 'q');
  for (int f = 0; f < 10000; f++) {
    std::string folder = Sprintf("%s/d%02d", d, f / 100);
    if (f % 100 == 0) fs::create_directories(folder);
    bytes[0] = static_cast<char>(f);
    std::ofstream(Sprintf("%s/f%04d", folder, f), std::ios::binary) << bytes;
  }
  return d;
}

double Seconds(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

const std::string kRoot = fs::temp_directory_path().string() + "/qm-bench-store";

void BM_SaveData(benchmark::State& state) {
  const char* v = getenv("QM_BENCH_STORE_MIB");
  std::string d = MakeData(kRoot, v != nullptr ? std::atoll(v) : 2048);
  double ours = 0, tool = 0;
  for (auto _ : state) {
    ours += Seconds([&] {
      if (!modules::store::CopyData(d, kRoot + "/ours")) state.SkipWithError("copy");
    });
    tool += Seconds([&] {
      if (std::system(("cp -a " + d + " " + kRoot + "/cp && sync -f " + kRoot + "/cp").c_str()) != 0)
        state.SkipWithError("cp");
    });
    fs::remove_all(kRoot + "/ours");
    fs::remove_all(kRoot + "/cp");
  }
  state.counters["s_ours"] = ours / static_cast<double>(state.iterations());
  state.counters["s_cp"] = tool / static_cast<double>(state.iterations());
  state.counters["ratio"] = ours / tool;
  fs::remove_all(kRoot);
}
BENCHMARK(BM_SaveData)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
