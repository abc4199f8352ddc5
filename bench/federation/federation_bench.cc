// What the replay guard and the signature check cost a linked server's request:
// - Verify plus NonceCache::UseFor of a signed request, against a bare Ed25519 check of the
//   same text in the same run (ratio: what the headers, the hash and the guard add);
// - the memory of a full nonce cache (1,000,000 keys in each generation), against a
//   std::unordered_set<std::string> of the same keys (ratio below 1: the digests are smaller).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/base64.h"
#include "base/format.h"
#include "federation/sign.h"
#include "notify/installkey.h"

namespace {

using namespace quillmere;
using namespace quillmere::federation;

const Time kT0 = FromUnixMilli(1'790'000'000'000);

PrivateKey BenchKey() {
  std::array<uint8_t, 32> seed{};
  seed.fill(42);
  auto k = notify::InstallKeyFromSeed(seed);
  if (!k) std::abort();
  return k->bytes;
}

struct Signed {
  http::Header h;
  std::string msg;           // the request text, for the bare check
  std::vector<uint8_t> sig;  // its signature's bytes
};

void BM_VerifyAndUse(benchmark::State& state) {
  const PrivateKey key = BenchKey();
  const std::string target = "/api/v1/federation/peer/catalog?page=3", body = R"({"since":"2026-12-18"})";
  std::vector<Signed> reqs(4096);
  for (Signed& s : reqs) {
    if (!Sign(s.h, key, "POST", target, "lnk_01JFBENCH000000000000000", body, kT0)) std::abort();
    s.msg = RequestMessage("POST", target, s.h.Get(kHeaderLink), s.h.Get(kHeaderDate), s.h.Get(kHeaderNonce), body);
    s.sig = DecodeBase64URL(s.h.Get(kHeaderSignature)).value();
  }
  auto cache = std::make_unique<NonceCache>(1'000'000);
  cache->PerOwner(43'200);
  double full_ns = 0, bare_ns = 0;
  size_t i = 0, round = 0;
  for (auto _ : state) {
    const Signed& s = reqs[i];
    auto t0 = std::chrono::steady_clock::now();
    auto v = Verify(s.h, "POST", target, body, kT0);
    bool fresh = v && cache->UseFor(v->link + std::to_string(round), v->nonce, kT0);
    auto t1 = std::chrono::steady_clock::now();
    bool bare = notify::VerifyEd25519(
        std::span(key).last<32>(), std::span(reinterpret_cast<const uint8_t*>(s.msg.data()), s.msg.size()), s.sig);
    auto t2 = std::chrono::steady_clock::now();
    if (!fresh || !bare) state.SkipWithError("a request was refused");
    benchmark::DoNotOptimize(bare);
    full_ns += std::chrono::duration<double, std::nano>(t1 - t0).count();
    bare_ns += std::chrono::duration<double, std::nano>(t2 - t1).count();
    if (++i == reqs.size()) {
      i = 0;
      ++round;  // a new owner text keeps every key fresh without re-signing
    }
  }
  state.counters["us_verify_use"] = full_ns / 1e3 / static_cast<double>(state.iterations());
  state.counters["us_bare_ed25519"] = bare_ns / 1e3 / static_cast<double>(state.iterations());
  state.counters["ratio"] = bare_ns > 0 ? full_ns / bare_ns : 0;
}
BENCHMARK(BM_VerifyAndUse);

// Small blocks and the large ones malloc maps on their own.
size_t HeapInUse() {
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
}

void BM_NonceCacheMemory(benchmark::State& state) {
  constexpr size_t kKeys = 1'000'000;
  auto nonce = [](size_t i) { return Sprintf("%022d", i); };
  const std::string owner = "0193e4f2-7a1c-7b3e-9c4d-5e6f7a8b9c0d";
  for (auto _ : state) {
    size_t before = HeapInUse();
    auto cache = std::make_unique<NonceCache>(kKeys);
    for (size_t i = 0; i < kKeys; ++i) cache->UseFor(owner, nonce(i), kT0);
    for (size_t i = 0; i < kKeys; ++i) cache->UseFor(owner, nonce(kKeys + i), kT0 + std::chrono::seconds(601));
    size_t cache_bytes = HeapInUse() - before;
    if (cache->Size() != 2 * kKeys) state.SkipWithError("keys were refused");
    cache.reset();

    before = HeapInUse();
    auto set = std::make_unique<std::unordered_set<std::string>>();
    for (size_t i = 0; i < 2 * kKeys; ++i) set->insert(owner + "/" + nonce(i));
    size_t set_bytes = HeapInUse() - before;
    set.reset();

    state.counters["mib_cache"] = static_cast<double>(cache_bytes) / (1 << 20);
    state.counters["mib_string_set"] = static_cast<double>(set_bytes) / (1 << 20);
    state.counters["ratio"] = set_bytes > 0 ? static_cast<double>(cache_bytes) / static_cast<double>(set_bytes) : 0;
  }
}
BENCHMARK(BM_NonceCacheMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
