// Randomness from the operating system's secure source only; there is no weaker fallback.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quillmere {

// Fills buf from the kernel's random source (getrandom).
Status RandomBytes(std::span<uint8_t> buf);
// As RandomBytes; when the source fails the process stops with a fatal message that begins
// with what (for example "id: ") and carries the source's error.
void MustRandomBytes(std::span<uint8_t> buf, std::string_view what);
// n random bytes as 2n lower-case hexadecimal characters (MustRandomBytes's failure).
std::string MustRandomHex(size_t n, std::string_view what);

}  // namespace quillmere
