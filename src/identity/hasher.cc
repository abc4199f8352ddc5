/*
 * Hashes passwords and quick codes with Argon2id and checks them against stored PHC strings. Hash
 * and Verify both take a slot with Acquire, run Derive and give the slot back with Release, which
 * bounds how many of these memory-heavy runs happen at once. Callers beyond that wait for a
 * limited time and in limited number, then get rate_limited. The stored string carries its own
 * parameters and salt, so older hashes can still be checked after the settings change.
 */
#include "identity/hasher.h"

#include <argon2.h>
#include <openssl/crypto.h>
#include <sys/mman.h>

#include <charconv>

#include "base/base64.h"
#include "base/format.h"
#include "base/random.h"
#include "base/strings.h"
#include "identity/errors.h"

namespace quillmere::identity {

// ParsePHC answers every refusal with this one value, including bad Base64, so it does not tell
// which part was wrong.
const quillmere::Error kErrMalformedHash = quillmere::Error::Fixed("identity: malformed password hash");

namespace detail {

namespace {

// Reads the unsigned decimal number at the start of s into out, which must hold it; the
// rest of s is not examined.
template <class T>
bool LeadingNumber(std::string_view& s, T& out) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Read as 64 bits and compared before the cast, so a large number cannot wrap into a valid one:
  // as a 32-bit int, 4294967315 would become 19. A sign, a space or no digit at all is refused by
  // from_chars.
  if (ec != std::errc() || v > std::numeric_limits<T>::max()) return false;
  out = static_cast<T>(v);
  s.remove_prefix(static_cast<size_t>(end - s.data()));
  return true;
}

// Removes the literal only when it matches; otherwise s is left as it was.
bool Expect(std::string_view& s, std::string_view lit) {
  if (!s.starts_with(lit)) return false;
  s.remove_prefix(lit.size());
  return true;
}

// Standard Base64 without its padding: a "=" anywhere is refused.
Result<std::vector<uint8_t>> DecodeRaw(std::string_view s) {
  // One character over a multiple of four holds 6 bits, less than a byte, so no input encodes to
  // that length.
  if (s.find('=') != std::string_view::npos || s.size() % 4 == 1) return Fail(kErrMalformedHash);
  std::string padded(s);
  // Puts back the padding DecodeBase64 is given: 22 characters get two "=", 43 get one. The outer
  // remainder turns 4 into 0 for a length that is already a multiple of four.
  padded.append((4 - s.size() % 4) % 4, '=');
  return DecodeBase64(padded);
}

std::string EncodeRaw(std::span<const uint8_t> b) {
  std::string s = EncodeBase64(b);
  while (!s.empty() && s.back() == '=') s.pop_back();
  return s;
}

}  // namespace

Result<PHC> ParsePHC(std::string_view text) {
  std::vector<std::string_view> parts = strings::Split(text, "$");
  // The text begins with "$", so the split yields an empty first part, then the algorithm,
  // version, parameters, salt and key.
  if (parts.size() != 6 || parts[1] != "argon2id") return Fail(kErrMalformedHash);
  std::string_view v = parts[2];
  int version = 0;
  // 19 is 0x13, the Argon2 version that Derive asks for; another version would give a different
  // key from the same password.
  if (!Expect(v, "v=") || !LeadingNumber(v, version) || version != 19) return Fail(kErrMalformedHash);
  PHC h;
  std::string_view p = parts[3];
  if (!Expect(p, "m=") || !LeadingNumber(p, h.params.memory_kib) || !Expect(p, ",t=") ||
      !LeadingNumber(p, h.params.iterations) || !Expect(p, ",p=") || !LeadingNumber(p, h.params.parallelism)) {
    return Fail(kErrMalformedHash);
  }
  // Verify runs with these stored numbers, so they are bounded before any memory is taken: at most
  // 2 GiB and 64 passes.
  if (h.params.memory_kib < 1 || h.params.memory_kib > 2097152 || h.params.iterations < 1 ||
      h.params.iterations > 64 || h.params.parallelism < 1) {
    return Fail(kErrMalformedHash);
  }
  Result<std::vector<uint8_t>> salt = DecodeRaw(parts[4]);
  Result<std::vector<uint8_t>> key = DecodeRaw(parts[5]);
  // The key's length also decides how many bytes Verify derives and compares. The minimum of 16
  // keeps a cut-off hash from matching on few or no bytes.
  if (!salt || !key || salt->size() < 8 || key->size() < 16) return Fail(kErrMalformedHash);
  h.salt = std::move(*salt);
  h.key = std::move(*key);
  return h;
}

// The inverse of ParsePHC, which expects m, t and p in this order; change the two together.
std::string FormatPHC(const PHC& h) {
  return Sprintf("$argon2id$v=%d$m=%d,t=%d,p=%d$%s$%s", 19, h.params.memory_kib, h.params.iterations,
                 int{h.params.parallelism}, EncodeRaw(h.salt), EncodeRaw(h.key));
}

}  // namespace detail

namespace {

// The derivation's working memory is mapped and unmapped for each run: from the allocator it
// would stay in the arena of every request thread that ever derived, 19 MiB each.
int MapMemory(uint8_t** memory, size_t bytes) {
  void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // mmap reports failure with MAP_FAILED, which is not null, so a null check would miss it.
  if (p == MAP_FAILED) return ARGON2_MEMORY_ALLOCATION_ERROR;
  *memory = static_cast<uint8_t*>(p);
  return ARGON2_OK;
}
void UnmapMemory(uint8_t* memory, size_t bytes) { munmap(memory, bytes); }

Result<std::vector<uint8_t>> Derive(std::string_view secret, std::span<const uint8_t> salt, const Argon2Params& p,
                                    size_t key_len) {
  std::vector<uint8_t> key(key_len);
  argon2_context c{};
  c.out = key.data();
  c.outlen = static_cast<uint32_t>(key.size());
  // The library's fields are not const, hence the casts. They rely on the default flags below:
  // with the flag that clears the password, Argon2 would write into the caller's secret.
  c.pwd = reinterpret_cast<uint8_t*>(const_cast<char*>(secret.data()));
  c.pwdlen = static_cast<uint32_t>(secret.size());
  c.salt = const_cast<uint8_t*>(salt.data());
  c.saltlen = static_cast<uint32_t>(salt.size());
  c.t_cost = p.iterations;
  c.m_cost = p.memory_kib;
  // The number of lanes changes the derived key, while threads only sets how many of them run in
  // parallel.
  c.lanes = p.parallelism;
  c.threads = p.parallelism;
  c.version = ARGON2_VERSION_13;
  c.allocate_cbk = MapMemory;
  c.free_cbk = UnmapMemory;
  c.flags = ARGON2_DEFAULT_FLAGS;
  int rc = argon2_ctx(&c, Argon2_id);
  if (rc != ARGON2_OK) return Fail(Errorf("identity: argon2: %s", argon2_error_message(rc)));
  return key;
}

}  // namespace

Hasher::Hasher(Argon2Params params) : params_(params) {
  // Any well-formed hash with the current parameters: only the cost of checking it counts.
  dummy_ = detail::FormatPHC({params_, std::vector<uint8_t>(16, 0x5a), std::vector<uint8_t>(32, 0xa5)});
}

// Each success must be paired with one Release. Waiters have no fixed order: a newcomer that finds
// a free slot takes it ahead of them.
Status Hasher::Acquire(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (free_ > 0) {
    --free_;
    return Ok();
  }
  // The caller counts itself before comparing, so simultaneous arrivals cannot all slip under the
  // limit. One that is over it takes its count back.
  if (waiting_.fetch_add(1) + 1 > kMaxWait) {
    waiting_.fetch_sub(1);
    return Fail(RateLimited(kRetryHint));
  }
  lock.unlock();
  // The registration is made and dropped without the lock: its callback takes it.
  DoneRegistration reg = ctx.OnDone([this] {
    // Holding the lock while notifying keeps the wake-up from falling between a waiter's check of
    // ctx.Done() and its wait, where it would be lost.
    std::lock_guard l(mu_);
    cv_.notify_all();
  });
  lock.lock();
  // One deadline for the whole wait, so early wake-ups do not extend it.
  auto deadline = std::chrono::steady_clock::now() + kMaxWaitTime;
  Status result = Ok();
  while (true) {
    // Looked at before cancellation, because Release wakes a single waiter. If that one left with
    // the slot still free, another could sleep on until its deadline. It also catches a slot freed
    // while the lock was dropped above.
    if (free_ > 0) {
      --free_;
      break;
    }
    if (ctx.Done()) {
      result = Fail(ctx.Err());
      break;
    }
    if (cv_.wait_until(lock, deadline) == std::cv_status::timeout && free_ == 0 && !ctx.Done()) {
      result = Fail(RateLimited(kRetryHint));
      break;
    }
  }
  waiting_.fetch_sub(1);
  // reg is destroyed before lock, so without this the registration would be dropped with the mutex
  // held, which its callback needs.
  lock.unlock();
  return result;
}

void Hasher::Release() {
  {
    std::lock_guard lock(mu_);
    ++free_;
  }
  cv_.notify_one();
}

Result<std::string> Hasher::HashWithSalt(const Context& ctx, std::string_view secret, std::span<const uint8_t> salt) {
  TRY(Acquire(ctx));
  derivations_.fetch_add(1);
  Result<std::vector<uint8_t>> key = Derive(secret, salt, params_, 32);
  Release();
  // Examined only after Release; returning earlier on a failed derivation would lose the slot for
  // good.
  if (!key) return Fail(key.error());
  return detail::FormatPHC({params_, std::vector<uint8_t>(salt.begin(), salt.end()), std::move(*key)});
}

// A fresh random salt each time, so the same password gives a different string on each call and
// strings cannot be compared to check it.
Result<std::string> Hasher::Hash(const Context& ctx, std::string_view secret) {
  std::vector<uint8_t> salt(16);
  TRY(RandomBytes(salt));
  return HashWithSalt(ctx, secret, salt);
}

// The string is parsed first, so a malformed one takes no slot. The derivation uses the stored
// parameters, not the current ones.
Result<VerifyResult> Hasher::Verify(const Context& ctx, std::string_view secret, std::string_view stored) {
  detail::PHC h = TRY(detail::ParsePHC(stored));
  TRY(Acquire(ctx));
  derivations_.fetch_add(1);
  Result<std::vector<uint8_t>> key = Derive(secret, h.salt, h.params, h.key.size());
  Release();
  if (!key) return Fail(key.error());
  VerifyResult out;
  // CRYPTO_memcmp takes the same time wherever the bytes differ. It reads h.key.size() bytes from
  // both sides, so the lengths are compared first.
  out.matches = key->size() == h.key.size() && CRYPTO_memcmp(key->data(), h.key.data(), h.key.size()) == 0;
  // Set only on a match, since the caller then has the right password to hash again. A hash stored
  // with t=2 asks for it once the setting is t=3.
  out.needs_rehash = out.matches && h.params != params_;
  return out;
}

// Spends the time of a real check at the current parameters when there is no hash to check
// against. The outcome is dropped, even a refused or cancelled wait for a slot.
void Hasher::Burn(const Context& ctx) { (void)Verify(ctx, "x", dummy_); }

}  // namespace quillmere::identity
