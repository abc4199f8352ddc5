// Decrypting an HLS segment against OpenSSL's own command, side by side in one run: a 64 MiB
// segment encrypted once by `openssl enc -aes-128-cbc` is decrypted by the reader's
// DecryptAES128 and by `openssl enc -d` of the same file into /dev/null; ratio is the
// reader's time over the command's (which also pays for starting a process and reading
// the file).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/process.h"
#include "livetv/hls.h"

namespace {

using namespace quillmere;
using Clock = std::chrono::steady_clock;

constexpr const char* kOpenSSL = "/usr/bin/openssl";
constexpr const char* kKeyHex = "000102030405060708090a0b0c0d0e0f";
constexpr const char* kIVHex = "0f0e0d0c0b0a09080706050403020100";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct Segment {
  std::string dir;
  std::string encrypted;

  Segment() {
    char tmpl[] = "/tmp/qm-hls-bench-XXXXXX";
    dir = mkdtemp(tmpl);
    {
      std::ofstream clear(dir + "/clear", std::ios::binary);
      std::string block(1 << 20, '\0');
      for (int i = 0; i < 64; i++) {
        for (size_t j = 0; j < block.size(); j++) block[j] = static_cast<char>((i * 131 + j * 7) & 0xFF);
        clear << block;
      }
    }
    Command enc;
    enc.path = kOpenSSL;
    enc.args = {"openssl", "enc", "-aes-128-cbc", "-K", kKeyHex, "-iv", kIVHex, "-in", dir + "/clear", "-out",
                dir + "/enc"};
    if (!Output(Context(), enc)) std::abort();
    std::ifstream in(dir + "/enc", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    encrypted = ss.str();
  }
  ~Segment() { std::filesystem::remove_all(dir); }
};

void BM_DecryptAgainstOpenSSL(benchmark::State& state) {
  if (access(kOpenSSL, X_OK) != 0) {
    state.SkipWithError("openssl is not installed");
    return;
  }
  static Segment* seg = new Segment();
  std::array<uint8_t, 16> key{}, iv{};
  for (int i = 0; i < 16; i++) {
    key[i] = static_cast<uint8_t>(i);
    iv[i] = static_cast<uint8_t>(15 - i);
  }
  double ours_ms = 0, openssl_ms = 0;
  for (auto _ : state) {
    Clock::time_point t0 = Clock::now();
    Result<std::string> clear = livetv::DecryptAES128(key, iv, seg->encrypted);
    ours_ms += Ms(Clock::now() - t0);
    if (!clear || clear->size() != (64u << 20)) {
      state.SkipWithError("decryption failed");
      return;
    }
    Command dec;
    dec.path = kOpenSSL;
    dec.args = {"openssl", "enc", "-d", "-aes-128-cbc", "-K", kKeyHex, "-iv", kIVHex, "-in", seg->dir + "/enc",
                "-out", "/dev/null"};
    t0 = Clock::now();
    if (!Output(Context(), dec)) {
      state.SkipWithError("openssl enc -d failed");
      return;
    }
    openssl_ms += Ms(Clock::now() - t0);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ms_reader"] = ours_ms / n;
  state.counters["ms_openssl"] = openssl_ms / n;
  state.counters["ratio"] = openssl_ms > 0 ? ours_ms / openssl_ms : 0;
}
BENCHMARK(BM_DecryptAgainstOpenSSL)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
