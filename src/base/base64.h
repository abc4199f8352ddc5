// Base64 in its standard form (with padding) and in the URL-safe form without padding.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quillmere {

// Standard alphabet, padded with "=".
std::string EncodeBase64(std::span<const uint8_t> in);
// URL-safe alphabet ("-" and "_"), no padding.
std::string EncodeBase64URL(std::span<const uint8_t> in);
// URL-safe Base64 without padding, strictly: any other character (padding included), a
// length no encoding gives, or unused trailing bits that are not zero fail.
Result<std::vector<uint8_t>> DecodeBase64URL(std::string_view s);

}  // namespace quillmere
