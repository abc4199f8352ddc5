/*
 * Signs and checks what linked servers send each other, and remembers nonces already used. Both
 * ends rebuild the same text from the parts of a request, so a change in any part, or in their
 * order, breaks the signature. The signature text returned by Sign goes into VerifyAnswer, and the
 * answering side passes the one read by AnswerTo to SignAnswer, which ties an answer to its
 * request. Verify keeps no state and does not look for replays: it returns the nonce, which the
 * caller has to pass to a NonceCache. The cache guards its two generations and its counts with one
 * mutex.
 */
#include "federation/sign.h"

#include <openssl/sha.h>

#include <charconv>
#include <cstring>

#include "base/base64.h"
#include "base/random.h"
#include "federation/errors.h"
#include "notify/installkey.h"

namespace quillmere::federation {

namespace {

// The domain is the first line of a signed text. As the two differ, a request's signature cannot
// pass for an answer's; both ends must hold the same values.
constexpr std::string_view kRequestDomain = "quillmere-peer-v1";
constexpr std::string_view kAnswerDomain = "quillmere-peer-answer-v2";
// Limits in characters of header text. The 16 random bytes of Sign's nonce take at most 24.
constexpr size_t kMaxNonce = 64, kMaxLink = 64;

std::span<const uint8_t> AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string AnswerMessage(std::string_view request_signature, std::string_view body) {
  std::string msg;
  // The 66 are two line feeds and the 64 digits of the body hash.
  msg.reserve(kAnswerDomain.size() + request_signature.size() + 66);
  msg.append(kAnswerDomain).append("\n").append(request_signature).append("\n").append(BodyHash(body));
  return msg;
}

// A signed decimal 64-bit integer, the whole text.
bool ParseDate(std::string_view s, int64_t& out) {
  // std::from_chars takes no leading plus, so it is removed first. "+17" gives 17, while "17s"
  // fails because the parse stops before the end.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

std::string BodyHash(std::string_view body) {
  uint8_t sum[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(body.data()), body.size(), sum);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(64, '0');
  for (int i = 0; i < SHA256_DIGEST_LENGTH; ++i) {
    // High half first: the byte 0x3f gives "3", then "f".
    out[static_cast<size_t>(2 * i)] = kHex[sum[i] >> 4];
    out[static_cast<size_t>(2 * i + 1)] = kHex[sum[i] & 15];
  }
  return out;
}

std::string RequestMessage(std::string_view method, std::string_view target, std::string_view link,
                           std::string_view date, std::string_view nonce, std::string_view body) {
  std::string msg;
  // The 70 are six line feeds, one after each part, and the 64 digits of the body hash.
  msg.reserve(kRequestDomain.size() + method.size() + target.size() + link.size() + date.size() + nonce.size() + 70);
  for (std::string_view part : {kRequestDomain, method, target, link, date, nonce}) msg.append(part).append("\n");
  msg.append(BodyHash(body));
  return msg;
}

Result<std::string> Sign(http::Header& h, const PrivateKey& key, std::string_view method, std::string_view target,
                         std::string_view link, std::string_view body, Time now) {
  std::array<uint8_t, 16> raw{};
  MustRandomBytes(raw, "federation: nonce: ");
  std::string nonce = EncodeBase64URL(raw);
  std::string date = std::to_string(UnixSeconds(now));
  std::string msg = RequestMessage(method, target, link, date, nonce, body);
  // Signing comes before the first header is set, so a failure leaves the headers as they were.
  std::array<uint8_t, 64> sig = TRY_WRAP(notify::SignEd25519(key, AsBytes(msg)), "federation: %w");
  std::string sig_text = EncodeBase64URL(sig);
  h.Set(kHeaderKey, EncodeBase64URL(std::span(key).last<32>()));
  h.Set(kHeaderLink, link);
  h.Set(kHeaderDate, date);
  h.Set(kHeaderNonce, nonce);
  h.Set(kHeaderSignature, sig_text);
  return sig_text;
}

Result<Verified> Verify(const http::Header& h, std::string_view method, std::string_view target,
                        std::string_view body, Time now) {
  std::string key_text = h.Get(kHeaderKey), link = h.Get(kHeaderLink), date_text = h.Get(kHeaderDate),
              nonce = h.Get(kHeaderNonce), sig_text = h.Get(kHeaderSignature);
  // An empty link is let through here, but it is still a line of the signed text, so adding or
  // removing one later breaks the signature.
  if (key_text.empty() || sig_text.empty() || date_text.empty() || nonce.empty()) return Fail(kErrNotSigned);
  Result<std::vector<uint8_t>> key = DecodeBase64URL(key_text);
  Result<std::vector<uint8_t>> sig = DecodeBase64URL(sig_text);
  // The sizes are settled here because the 32-byte copy into Verified below relies on them.
  if (!key || key->size() != 32 || !sig || sig->size() != 64) return Fail(kErrBadSignature);
  if (nonce.size() > kMaxNonce || link.size() > kMaxLink) return Fail(kErrBadSignature);
  int64_t date = 0;
  if (!ParseDate(date_text, date)) return Fail(kErrBadSignature);
  // The date goes in as the text received, not as the parsed number: "+17" and "17" are the same
  // date but give different messages.
  std::string msg = RequestMessage(method, target, link, date_text, nonce, body);
  if (!notify::VerifyEd25519(*key, AsBytes(msg), *sig)) return Fail(kErrBadSignature);
  // Compared in nanoseconds on 128 bits: any 64-bit date is judged without overflow.
  __int128 d = static_cast<__int128>(now.time_since_epoch().count()) - static_cast<__int128>(date) * 1'000'000'000;
  __int128 window = kSignatureWindow.count();
  // With a date of 1000 s, a clock at 1300 s is accepted and one at 1300.5 s is refused.
  if (d < -window || d > window) return Fail(kErrDateWindow);
  Verified v;
  std::memcpy(v.key.data(), key->data(), 32);
  v.link = std::move(link);
  v.nonce = std::move(nonce);
  v.signature = std::move(sig_text);
  return v;
}

std::string AnswerTo(const http::Header& request) { return request.Get(kHeaderSignature); }

Status SignAnswer(http::Header& h, const PrivateKey& key, std::string_view request_signature, std::string_view body) {
  std::string msg = AnswerMessage(request_signature, body);
  std::array<uint8_t, 64> sig = TRY_WRAP(notify::SignEd25519(key, AsBytes(msg)), "federation: %w");
  h.Set(kHeaderSignature, EncodeBase64URL(sig));
  return Ok();
}

// The key comes from the caller and not from the answer's headers, unlike in Verify, which checks
// against the key the request itself carries.
Status VerifyAnswer(const http::Header& h, std::span<const uint8_t> pub, std::string_view request_signature,
                    std::string_view body) {
  Result<std::vector<uint8_t>> sig = DecodeBase64URL(h.Get(kHeaderSignature));
  if (!sig || sig->size() != 64) return Fail(kErrBadSignature);
  std::string msg = AnswerMessage(request_signature, body);
  if (!notify::VerifyEd25519(pub, AsBytes(msg), *sig)) return Fail(kErrBadSignature);
  return Ok();
}

std::string Fingerprint(std::span<const uint8_t> pub) {
  uint8_t sum[SHA256_DIGEST_LENGTH];
  SHA256(pub.data(), pub.size(), sum);
  // Ten bytes are 80 bits, exactly 16 base32 characters of 5 bits, so the four groups are full and
  // there is no padding.
  std::string b32 = EncodeBase32(std::span<const uint8_t>(sum, 10));
  return b32.substr(0, 4) + "-" + b32.substr(4, 4) + "-" + b32.substr(8, 4) + "-" + b32.substr(12, 4);
}

// NonceCache.

NonceCache::NonceCache(size_t max) : max_(max) {}

NonceCache& NonceCache::PerOwner(size_t n) {
  std::lock_guard lock(mu_);
  per_owner_ = n;
  return *this;
}

// Generations turn only in UseFor, so keys past their time stay counted until the next call there.
size_t NonceCache::Size() const {
  std::lock_guard lock(mu_);
  return cur_.Size() + old_.Size();
}

// Looking up and recording happen under one lock, so of two requests with the same nonce only one
// gets true. The digest is made before the lock to keep it short.
bool NonceCache::UseFor(std::string_view owner, std::string_view nonce, Time now) {
  Key key{};
  {
    std::string text;
    text.reserve(owner.size() + 1 + nonce.size());
    text.append(owner).append("/").append(nonce);
    uint8_t sum[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const uint8_t*>(text.data()), text.size(), sum);
    std::memcpy(key.data(), sum, key.size());
    // The all-zero key marks an empty slot; one bit less of a 128-bit digest is no loss.
    key[15] |= 1;
  }
  std::lock_guard lock(mu_);
  // A key recorded 590 s into a generation moves to old_ at the first call after 600 s and stays
  // until a call after the following turn, more than 600 s later.
  if (!started_ || now - since_ > kGeneration) {
    old_ = std::move(cur_);
    // Moving empties the slots but leaves size_ as it was; a new Set brings both back to zero.
    cur_ = Set();
    since_ = now;
    started_ = true;
    counts_.clear();
  }
  if (cur_.Contains(key) || old_.Contains(key)) return false;
  // The limit is on the current generation, so the two together may hold twice max_. A nonce
  // refused here or by the quota is not recorded.
  if (cur_.Size() >= max_) return false;
  // Counts start again with each generation. With a quota of 2, an owner's third fresh nonce is
  // refused while other owners go on.
  size_t& count = counts_[std::string(owner)];
  if (per_owner_ > 0 && count >= per_owner_) return false;
  cur_.Insert(key);
  ++count;
  return true;
}

// The key is already a digest, so its first eight bytes serve as the hash. The mask works as a
// remainder because the table size is a power of two; the table must not be empty.
size_t NonceCache::Set::Slot(const Key& k) const {
  uint64_t h;
  std::memcpy(&h, k.data(), sizeof h);
  return static_cast<size_t>(h) & (slots_.size() - 1);
}

bool NonceCache::Set::Contains(const Key& k) const {
  if (slots_.empty()) return false;
  static const Key kEmpty{};
  // Linear probing with wrap-around. Keys are never removed one by one, so an empty slot proves
  // that the key is absent.
  for (size_t i = Slot(k);; i = (i + 1) & (slots_.size() - 1)) {
    if (slots_[i] == k) return true;
    if (slots_[i] == kEmpty) return false;
  }
}

// Does not look for duplicates: UseFor calls Contains first. A table of 1024 slots takes 768 keys,
// and the 769th doubles it.
void NonceCache::Set::Insert(const Key& k) {
  // At most three quarters full, so every probe ends on an empty slot.
  if ((size_ + 1) * 4 > slots_.size() * 3) Grow();
  static const Key kEmpty{};
  size_t i = Slot(k);
  while (slots_[i] != kEmpty) i = (i + 1) & (slots_.size() - 1);
  slots_[i] = k;
  ++size_;
}

// A key's slot depends on the table size, so each key is inserted anew and size_ counts up again
// from zero. The doubled table is at most three eighths full afterwards, so these inserts do not
// call Grow again.
void NonceCache::Set::Grow() {
  std::vector<Key> old = std::move(slots_);
  slots_.assign(old.empty() ? 1024 : old.size() * 2, Key{});
  size_ = 0;
  static const Key kEmpty{};
  for (const Key& k : old)
    if (k != kEmpty) Insert(k);
}

}  // namespace quillmere::federation
