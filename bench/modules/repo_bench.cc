// What the module archives cost against the system's own tools, in the same run: TreeDigest
// of a module of 4,096 files against sha256sum of the same files, Unpack against tar -xzf and
// Pack against tar -czf of the same module. The figure (ratio) is ours over the tool's.
// QM_BENCH_REPO_MIB sets the size of the module (default 1024 for the digest, 512 for the
// archives).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "base/format.h"
#include "modules/repo/repo.h"

namespace {

using namespace quillmere;
namespace repo = quillmere::modules::repo;
namespace fs = std::filesystem;

int64_t MiB(int64_t fallback) {
  const char* v = getenv("QM_BENCH_REPO_MIB");
  return v != nullptr ? std::atoll(v) : fallback;
}

// A module folder of 4,096 files (one manifest, the rest under bin/) holding mib MiB of
// pseudo-random bytes.
std::string MakeModule(const std::string& root, int64_t mib) {
  std::string m = root + "/module";
  fs::remove_all(root);
  fs::create_directories(m + "/bin");
  std::ofstream(m + "/manifest.json") << "{}";
  const int64_t per = mib * 1048576 / 4095;
  std::string data(static_cast<size_t>(per), '\0');
  uint64_t x = 88172645463325252ull;
  for (int f = 0; f < 4095; f++) {
    for (char& c : data) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      c = static_cast<char>(x);
    }
    std::ofstream(Sprintf("%s/bin/f%04d", m, f), std::ios::binary) << data;
  }
  return m;
}

double Seconds(const std::function<void()>& fn) {
  auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void Shell(const std::string& cmd) {
  if (std::system(cmd.c_str()) != 0) {
    fprintf(stderr, "bench_modules_repo: %s failed\n", cmd.c_str());
    std::abort();
  }
}

const std::string kRoot = fs::temp_directory_path().string() + "/qm-bench-repo";

void BM_TreeDigest(benchmark::State& state) {
  std::string m = MakeModule(kRoot, MiB(1024));
  double ours = 0, tool = 0;
  for (auto _ : state) {
    ours += Seconds([&] { benchmark::DoNotOptimize(repo::TreeDigest(m)); });
    tool += Seconds([&] { Shell("cd " + m + " && find . -type f -print0 | xargs -0 sha256sum > /dev/null"); });
  }
  state.counters["s_ours"] = ours / static_cast<double>(state.iterations());
  state.counters["s_sha256sum"] = tool / static_cast<double>(state.iterations());
  state.counters["ratio"] = ours / tool;
  fs::remove_all(kRoot);
}
BENCHMARK(BM_TreeDigest)->Unit(benchmark::kSecond)->Iterations(1);

void BM_PackAndUnpack(benchmark::State& state) {
  std::string m = MakeModule(kRoot, MiB(512));
  const std::string ours_gz = kRoot + "/ours.tar.gz", tar_gz = kRoot + "/tar.tar.gz";
  double pack = 0, tar_c = 0, unpack = 0, tar_x = 0;
  for (auto _ : state) {
    fs::remove_all(kRoot + "/a");
    fs::remove_all(kRoot + "/b");
    fs::create_directories(kRoot + "/a");
    fs::create_directories(kRoot + "/b");
    pack += Seconds([&] {
      std::ofstream out(ours_gz, std::ios::binary);
      if (!repo::Pack(m, out)) std::abort();
    });
    tar_c += Seconds([&] { Shell("tar -C " + m + " -czf " + tar_gz + " ."); });
    unpack += Seconds([&] {
      std::ifstream in(ours_gz, std::ios::binary);
      if (!repo::Unpack(in, kRoot + "/a")) std::abort();
    });
    tar_x += Seconds([&] { Shell("tar -C " + kRoot + "/b -xzf " + ours_gz); });
  }
  double n = static_cast<double>(state.iterations());
  state.counters["s_pack"] = pack / n;
  state.counters["s_tar_czf"] = tar_c / n;
  state.counters["ratio_pack"] = pack / tar_c;
  state.counters["s_unpack"] = unpack / n;
  state.counters["s_tar_xzf"] = tar_x / n;
  state.counters["ratio_unpack"] = unpack / tar_x;
  fs::remove_all(kRoot);
}
BENCHMARK(BM_PackAndUnpack)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
