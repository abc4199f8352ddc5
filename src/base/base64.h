// Base64 in the two forms the system writes: the standard alphabet with padding (bytes
// inside JSON, sealed settings) and the URL-safe alphabet without padding (tokens, proofs);
// and RFC 4648 base32 without padding (second-factor secrets, remote-control message ids).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quillmere {

// Standard alphabet, "=" padding.
std::string EncodeBase64(std::span<const uint8_t> in);
inline std::string EncodeBase64(std::string_view in) {
  return EncodeBase64(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(in.data()), in.size()));
}
// Standard alphabet with its padding, strictly: a length that is not a multiple of 4, a
// character outside the alphabet, misplaced padding or unused bits that are not zero fail.
Result<std::vector<uint8_t>> DecodeBase64(std::string_view s);

// URL-safe alphabet ("-" and "_"), no padding.
std::string EncodeBase64URL(std::span<const uint8_t> in);
inline std::string EncodeBase64URL(std::string_view in) {
  return EncodeBase64URL(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(in.data()), in.size()));
}
// URL-safe Base64 without padding, strictly: unused trailing bits must be zero.
Result<std::vector<uint8_t>> DecodeBase64URL(std::string_view s);

// RFC 4648 base32 (A-Z, 2-7), no padding: 10 bytes give 16 characters.
std::string EncodeBase32(std::span<const uint8_t> in);
// RFC 4648 base32, strictly: upper-case letters and 2-7 only, "=" padding optional but, when
// present, complete (a multiple of 8 characters); a length no byte count gives (1, 3 or 6
// characters past a multiple of 8), misplaced padding or unused bits that are not zero fail.
Result<std::vector<uint8_t>> DecodeBase32(std::string_view s);

}  // namespace quillmere
