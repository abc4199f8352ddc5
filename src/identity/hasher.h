// Argon2id hashes of passwords and quick codes, in the PHC text form, with a bound on the
// derivations that run at once and on the callers that wait for one: a burst of sign-in
// attempts can exhaust neither memory nor processor.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace quillmere::identity {

struct Argon2Params {
  uint32_t memory_kib = 19456;  // 19 MiB
  uint32_t iterations = 2;
  uint8_t parallelism = 1;
  friend bool operator==(const Argon2Params&, const Argon2Params&) = default;
};

// A stored hash text that does not read: passed on as an internal failure, never a mismatch.
extern const quillmere::Error kErrMalformedHash;  // "identity: malformed password hash"

struct VerifyResult {
  bool matches = false;
  bool needs_rehash = false;  // matches, but stored with other parameters
};

class Hasher {
 public:
  static constexpr int kSlots = 4;
  static constexpr int kMaxWait = 32;
  static constexpr Duration kMaxWaitTime = seconds(15);
  static constexpr Duration kRetryHint = seconds(5);

  explicit Hasher(Argon2Params params = {});

  // A new hash: 16 random salt bytes, a 32-byte key.
  Result<std::string> Hash(const Context& ctx, std::string_view secret);
  Result<VerifyResult> Verify(const Context& ctx, std::string_view secret, std::string_view stored);
  // One full verification against a dummy hash, its result ignored: an attempt without a
  // real hash to check costs the same time as one with.
  void Burn(const Context& ctx);

  // Waits for one of the slots: "rate_limited" (retry in 5 s) at once beyond 32 waiters or
  // after 15 s of waiting; the context's error when it ends first. Every success is paired
  // with Release.
  Status Acquire(const Context& ctx);
  void Release();
  // Callers waiting in Acquire now.
  int Waiting() const { return waiting_.load(); }

  const Argon2Params& Params() const { return params_; }
  // Derivations run so far (hashes, verifications and burns).
  uint64_t Derivations() const { return derivations_.load(); }

  // Hash with a given salt: for comparing with other implementations.
  Result<std::string> HashWithSalt(const Context& ctx, std::string_view secret, std::span<const uint8_t> salt);

 private:
  Argon2Params params_;
  std::string dummy_;
  std::mutex mu_;
  std::condition_variable cv_;
  int free_ = kSlots;
  std::atomic<int32_t> waiting_{0};
  std::atomic<uint64_t> derivations_{0};
};

namespace detail {
struct PHC {
  Argon2Params params;
  std::vector<uint8_t> salt;
  std::vector<uint8_t> key;
};
// Reads "$argon2id$v=19$m=..,t=..,p=..$salt$key" (standard Base64 without padding).
Result<PHC> ParsePHC(std::string_view text);
std::string FormatPHC(const PHC& h);
}  // namespace detail

}  // namespace quillmere::identity
