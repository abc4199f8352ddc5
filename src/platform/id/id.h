// 16-byte time-ordered identifiers (version-7 UUID layout) and their two text forms: the
// plain hyphenated hexadecimal form of logs, and the public form "prefix_" + 26 Crockford
// base32 characters that the API shows.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"

namespace quillmere::id {

// The one error of Decode, for every malformed text.
extern const Error kErrMalformed;  // "id: malformed identifier"

class ID {
 public:
  // The zero identifier: "no identifier".
  constexpr ID() = default;
  constexpr explicit ID(const std::array<uint8_t, 16>& b) : b_(b) {}

  // A fresh copy of the 16 bytes (what is bound to a BLOB column).
  std::vector<uint8_t> Bytes() const { return {b_.begin(), b_.end()}; }
  const std::array<uint8_t, 16>& Raw() const { return b_; }
  // The time field: milliseconds since the epoch, UTC.
  Time GetTime() const;
  // 36 characters, groups of 8-4-4-4-12 lowercase hexadecimal digits.
  std::string String() const;
  bool IsZero() const { return *this == ID(); }

  friend constexpr bool operator==(const ID&, const ID&) = default;
  friend constexpr std::strong_ordering operator<=>(const ID&, const ID&) = default;

 private:
  std::array<uint8_t, 16> b_{};
};

// A new identifier for the current time.
ID New();
// A new identifier whose time field holds t (milliseconds, truncated, low 48 bits).
ID NewAt(Time t);
// Exactly 16 bytes; any other length fails with "id: expected 16 bytes, got %d".
Result<ID> FromBytes(std::span<const uint8_t> b);
Result<ID> FromBytes(std::string_view b);
// The public form: prefix, "_", 26 Crockford base32 characters.
std::string Encode(std::string_view prefix, const ID& id);
// Parses the public form with the expected prefix; kErrMalformed on any failure.
Result<ID> Decode(std::string_view prefix, std::string_view text);
// A list of ids as one JSON text, ["<32 lowercase hex digits>", ...] ("[]" for none): how a
// list reaches one SQL statement, which unpacks it with json_each and unhex.
std::string HexList(const std::vector<ID>& ids);

}  // namespace quillmere::id

template <>
struct std::hash<quillmere::id::ID> {
  size_t operator()(const quillmere::id::ID& id) const noexcept {
    const auto& b = id.Raw();
    uint64_t lo = 0, hi = 0;
    for (int i = 0; i < 8; ++i) hi = (hi << 8) | b[static_cast<size_t>(i)];
    for (int i = 8; i < 16; ++i) lo = (lo << 8) | b[static_cast<size_t>(i)];
    return static_cast<size_t>(lo ^ (hi * 0x9E3779B97F4A7C15ULL));
  }
};
