// The signed envelope of a module repository document, as fuzz targets that sign their input
// write it: by hand, since base64 and a key's id need no escaping, and building a JSON value
// to write it cost as much as reading the envelope back.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/base64.h"

namespace quillmere::fuzz {

inline std::string Envelope(std::string_view payload, std::string_view key_id, std::span<const uint8_t> signature) {
  std::string out = R"({"payload":")" + EncodeBase64(payload) + R"(","key_id":")";
  out += key_id;
  out += R"(","signature":")" + EncodeBase64(signature) + R"("})";
  return out;
}

}  // namespace quillmere::fuzz
