// Playback tokens: the short signed texts that media addresses carry instead of sign-in
// credentials. A token names one session and an expiry; nothing is stored of it, so it
// stops working only when it expires, when its session is over, or when the server's
// secrets key is replaced.
//
// Layout, 40 bytes written as 54 characters of unpadded base64url: the 16 bytes of the
// session id, the expiry in Unix seconds (signed 64-bit, big-endian), then the first 16
// bytes of HMAC-SHA256 of those 24 bytes under the token key. The token key is derived from
// the secrets key under a fixed label (secretbox::Box::DeriveKey), so tokens survive a
// restart.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "platform/id/id.h"

namespace quillmere::secretbox {
class Box;
}

namespace quillmere::playback {

// Every refusal of Verify, whatever the cause.
extern const quillmere::Error kErrInvalidToken;  // "playback: invalid or expired token"

// The label the token key is derived under (27 bytes). Changing it invalidates every token.
inline constexpr std::string_view kTokenLabel = "quillmere playback tokens 1";

// Issues and checks tokens; immutable, shared by every caller.
class Signer {
 public:
  explicit Signer(const std::array<uint8_t, 32>& key) : key_(key) {}
  // The token of a session expiring at expires (rounded down to the second). The same
  // session and expiry always give the same text.
  std::string Issue(const id::ID& session, Time expires) const;
  // The session of a genuine token whose expiry second is not before now's.
  quillmere::Result<id::ID> Verify(std::string_view token, Time now) const;

 private:
  std::array<uint8_t, 16> Mac(const uint8_t* data, size_t n) const;
  std::array<uint8_t, 32> key_;
};

// The signer over the token key derived from the server's secrets key.
std::shared_ptr<const Signer> NewSigner(const secretbox::Box& box);

}  // namespace quillmere::playback
