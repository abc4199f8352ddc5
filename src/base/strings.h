// Text helpers used across the system: trimming, splitting, case, UTF-8.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmere::strings {

// Unicode white space at both ends (ASCII blanks and the Unicode space characters).
std::string_view TrimSpace(std::string_view s);
// Removes every leading and trailing character that is in cutset.
std::string_view Trim(std::string_view s, std::string_view cutset);
std::string_view TrimRight(std::string_view s, std::string_view cutset);
std::string_view TrimLeft(std::string_view s, std::string_view cutset);

std::vector<std::string_view> Split(std::string_view s, std::string_view sep);
// The words of s: the pieces between runs of Unicode white space (none for a blank text).
std::vector<std::string_view> Fields(std::string_view s);
// Splits at the first sep: (before, after, found).
struct Cut {
  std::string_view before, after;
  bool found;
};
Cut CutAt(std::string_view s, std::string_view sep);

std::string Join(const std::vector<std::string>& parts, std::string_view sep);
std::string Join(const std::vector<std::string_view>& parts, std::string_view sep);

// ASCII case mapping; other bytes are kept.
std::string ToLower(std::string_view s);
std::string ToUpper(std::string_view s);
bool EqualFold(std::string_view a, std::string_view b);  // ASCII letters only
// Unicode simple lower-case mapping of every character; invalid bytes are kept.
std::string ToLowerUnicode(std::string_view s);

// UTF-8.
constexpr char32_t kRuneError = 0xFFFD;
// Decodes the rune at the start of s; size is 1 with kRuneError for invalid input, 0 for
// empty input.
struct Rune {
  char32_t rune;
  size_t size;
};
Rune DecodeRune(std::string_view s);
bool ValidUTF8(std::string_view s);
// The number of characters (an invalid byte counts as one).
size_t RuneCount(std::string_view s);
void AppendRune(std::string& out, char32_t r);
// Cuts s to at most max_bytes without splitting a character.
std::string_view TruncateUTF8(std::string_view s, size_t max_bytes);
// The first max_runes characters of s (an invalid byte counts as one, as in RuneCount).
std::string_view TruncateRunes(std::string_view s, size_t max_runes);
// Replaces each invalid byte sequence with U+FFFD.
std::string ToValidUTF8(std::string_view s);
// Whether a rune is a printing character (letters, marks, numbers, punctuation, symbols
// and the ASCII space); controls, format characters, separators other than the space,
// private-use characters and non-characters are not.
bool IsPrint(char32_t r);
// Whether a rune is a format character (Unicode general category Cf: soft hyphen,
// zero-width spaces and joiners, direction marks and overrides, byte-order mark, tags...).
bool IsFormat(char32_t r);
bool IsSpace(char32_t r);

}  // namespace quillmere::strings
