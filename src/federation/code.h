// Invitation codes: "qml1." and the base64url of version 2, the pin of the inviting
// server's key, a one-time secret, the invitation's id and 1 to 8 addresses. A person
// passes the code by any channel, so reading one looks for it inside whatever text was
// pasted. Also the normal form of a server address, which every federation address takes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quillmere::federation {

inline constexpr std::string_view kCodePrefix = "qml1.";
inline constexpr uint8_t kCodeVersion = 2;
inline constexpr size_t kMaxCodeAddresses = 8;
inline constexpr size_t kMaxAddressBytes = 200;

struct Code {
  std::array<uint8_t, 16> pin{};     // the first 16 bytes of SHA-256 of the server's public key
  std::array<uint8_t, 16> secret{};  // the inviting server keeps only its SHA-256
  std::array<uint8_t, 16> invite{};  // the invitation's id
  std::vector<std::string> addresses;

  // The code text. Writes what it is given: the caller provides 1 to 8 addresses of at
  // most 200 bytes each.
  std::string Encode() const;
};

// The first code that reads in a pasted text (as it is, then without white space, so a
// code broken over lines is found whole), or kErrNotCode.
Result<Code> ParseCode(std::string_view text);
// One candidate beginning with the prefix, or kErrNotCode.
Result<Code> ParseOneCode(std::string_view candidate);

// "http(s)://host[:port][/path]" without trailing "/", user information, query or
// fragment, at most 200 bytes; kErrNotCode for anything else.
Result<std::string> CleanAddress(std::string_view address);

}  // namespace quillmere::federation
