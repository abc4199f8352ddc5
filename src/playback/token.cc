/*
 * Signs and checks the 40-byte playback tokens. Issue and Verify must agree on the byte offsets:
 * session id at 0, expiry at 16, MAC at 24, with Mac run over the first 24 bytes on both sides.
 * Verify tests length, decoding, MAC and expiry in that order, and gives the same error for each
 * refusal.
 */
#include "playback/token.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/base64.h"
#include "platform/secretbox/secretbox.h"

namespace quillmere::playback {

const quillmere::Error kErrInvalidToken = quillmere::Error::Fixed("playback: invalid or expired token");

namespace {

constexpr size_t kTokenBytes = 40;
constexpr size_t kSigned = 24;

int64_t UnixSeconds(Time t) {
  // floor rounds towards the earlier second even before 1970, where a plain cast would round
  // towards zero.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

std::array<uint8_t, 16> Signer::Mac(const uint8_t* data, size_t n) const {
  std::array<uint8_t, 32> full{};
  unsigned int len = 0;
  // Without a full digest the process ends, so the zero-filled array is never used as a signature.
  if (HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()), data, n, full.data(), &len) == nullptr ||
      len != full.size()) {
    std::fprintf(stderr, "fatal error: playback: HMAC-SHA256 unavailable\n");
    std::abort();
  }
  std::array<uint8_t, 16> out{};
  std::copy_n(full.begin(), out.size(), out.begin());
  return out;
}

std::string Signer::Issue(const id::ID& session, Time expires) const {
  std::array<uint8_t, kTokenBytes> b{};
  std::copy(session.Raw().begin(), session.Raw().end(), b.begin());
  uint64_t exp = static_cast<uint64_t>(UnixSeconds(expires));
  // Writes the highest byte first (shift 56 at i = 0, shift 0 at i = 7), whatever the machine's
  // byte order.
  for (int i = 0; i < 8; ++i) b[16 + i] = static_cast<uint8_t>(exp >> (56 - 8 * i));
  std::array<uint8_t, 16> mac = Mac(b.data(), kSigned);
  std::copy(mac.begin(), mac.end(), b.begin() + kSigned);
  return EncodeBase64URL(b);
}

quillmere::Result<id::ID> Signer::Verify(std::string_view token, Time now) const {
  // 40 bytes are always 54 characters; anything else is refused before decoding.
  if (token.size() != 54) return Fail(kErrInvalidToken);
  quillmere::Result<std::vector<uint8_t>> b = DecodeBase64URL(token);
  if (!b || b->size() != kTokenBytes) return Fail(kErrInvalidToken);
  // The MAC is checked before the expiry and session id are read, so altered bytes are not
  // interpreted.
  std::array<uint8_t, 16> mac = Mac(b->data(), kSigned);
  // All 16 bytes compared, whatever differs first.
  if (CRYPTO_memcmp(mac.data(), b->data() + kSigned, mac.size()) != 0) return Fail(kErrInvalidToken);
  uint64_t exp = 0;
  for (int i = 0; i < 8; ++i) exp = (exp << 8) | (*b)[16 + static_cast<size_t>(i)];
  // Compared as signed whole seconds: an expiry of 100 is still accepted at 100.9 and refused at
  // 101.
  if (static_cast<int64_t>(exp) < UnixSeconds(now)) return Fail(kErrInvalidToken);
  std::array<uint8_t, 16> sid{};
  std::copy_n(b->begin(), 16, sid.begin());
  return id::ID(sid);
}

std::shared_ptr<const Signer> NewSigner(const secretbox::Box& box) {
  return std::make_shared<const Signer>(box.DeriveKey(kTokenLabel));
}

}  // namespace quillmere::playback
