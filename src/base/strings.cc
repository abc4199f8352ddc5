/*
 * Trims, splits, joins, case-maps and checks text held as UTF-8 bytes. DecodeRune is the centre:
 * code that walks characters calls it and steps on by the size it returns, and an invalid byte
 * comes back as kRuneError with size 1, so the walk still moves forward. Trimming, splitting and
 * truncating copy no text and return views, so the caller's text has to outlive them. Joining,
 * case mapping and repair build new strings.
 */
#include "base/strings.h"

#include <locale.h>
#include <wctype.h>

namespace quillmere::strings {

bool IsSpace(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F:
    case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    if (!IsSpace(r.rune) || (r.rune == kRuneError && r.size == 1)) break;
    s.remove_prefix(r.size);
  }
  // UTF-8 is decoded forwards only, so the start of the last character is found first by stepping
  // back over continuation bytes (10xxxxxx), taking in four bytes at most.
  while (!s.empty()) {
    // Step back over one UTF-8 character.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    Rune r = DecodeRune(s.substr(start));
    // Unless the decoded character fills the tail exactly, the last byte is a stray one and counts
    // as invalid by itself, which ends the trimming and keeps it. With U+3000 at the end (E3 80
    // 80), start lands on E3, the size is 3 and all three bytes go.
    if (r.size != s.size() - start) {
      start = s.size() - 1;
      r = {kRuneError, 1};
    }
    if (!IsSpace(r.rune)) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// cutset is matched byte by byte. A text made only of cutset bytes gives an empty view.
std::string_view TrimLeft(std::string_view s, std::string_view cutset) {
  size_t i = s.find_first_not_of(cutset);
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

std::string_view TrimRight(std::string_view s, std::string_view cutset) {
  size_t i = s.find_last_not_of(cutset);
  return i == std::string_view::npos ? std::string_view() : s.substr(0, i + 1);
}

std::string_view Trim(std::string_view s, std::string_view cutset) {
  return TrimRight(TrimLeft(s, cutset), cutset);
}

std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  // The offset of the word being read, or npos between words. For " ab c" it becomes 1, "ab" is
  // pushed at offset 3, and "c" is pushed after the loop because no space closes it.
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s.substr(i));
    bool space = IsSpace(r.rune) && !(r.rune == kRuneError && r.size == 1);
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += r.size;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// Empty pieces are kept: "a,,b" split at "," gives "a", "" and "b", and an empty text gives one
// empty piece.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  // An empty sep would match at start each time without moving it on, so the text is cut into
  // characters instead, an invalid byte being a piece of its own. An empty text gives no pieces
  // here.
  if (sep.empty()) {
    for (size_t i = 0; i < s.size();) {
      size_t n = DecodeRune(s.substr(i)).size;
      out.push_back(s.substr(i, n));
      i += n;
    }
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, i - start));
    start = i + sep.size();
  }
}

// Without a match the whole text is in before and after is empty, so before can be used without
// looking at found.
Cut CutAt(std::string_view s, std::string_view sep) {
  size_t i = s.find(sep);
  if (i == std::string_view::npos) return {s, {}, false};
  return {s.substr(0, i), s.substr(i + sep.size()), true};
}

// The separator goes only between parts: a single part comes back unchanged and an empty list
// gives an empty string.
template <class T>
static std::string JoinImpl(const std::vector<T>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}
std::string Join(const std::vector<std::string>& parts, std::string_view sep) { return JoinImpl(parts, sep); }
std::string Join(const std::vector<std::string_view>& parts, std::string_view sep) { return JoinImpl(parts, sep); }

// Works byte by byte. The bytes of a multi-byte character are all 0x80 or above and never match A
// to Z, so UTF-8 stays intact.
std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ToUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string ToLowerUnicode(std::string_view s) {
  // The C.UTF-8 locale carries the Unicode case tables, whatever the process locale is.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    Rune r = DecodeRune(s);
    // The raw byte is copied because AppendRune would encode kRuneError as U+FFFD and lose it.
    if (r.rune == kRuneError && r.size == 1) {
      out.push_back(s[0]);
    } else if (r.rune < 0x80) {
      out.push_back(r.rune >= 'A' && r.rune <= 'Z' ? static_cast<char>(r.rune - 'A' + 'a') : static_cast<char>(r.rune));
    } else {
      // If the locale could not be created, the character is kept. The lower-case form may need a
      // different number of bytes, so the result is built up rather than changed in place.
      char32_t lower = utf8 ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(r.rune), utf8)) : r.rune;
      AppendRune(out, lower);
    }
    s.remove_prefix(r.size);
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // ASCII folding never changes a length, so texts of different sizes cannot match.
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The first byte tells the length, and the payload bits of all bytes are joined: E2 82 AC gives
// 0x2000 | 0x80 | 0x2C = U+20AC, size 3. A real U+FFFD in the text also has size 3, so callers
// must test the size along with the rune to recognise invalid input.
Rune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  // The bound is tested before the byte is read, so a character cut off by the end of s is
  // reported as invalid.
  auto cont = [&](size_t i) { return i < s.size() && (b(i) & 0xC0) == 0x80; };
  // C0 and C1 are left out: they could only begin an overlong form of an ASCII character.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {kRuneError, 1};
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {kRuneError, 1};
    char32_t r = ((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // A value below 0x800 has a shorter encoding, and D800 to DFFF are surrogates; UTF-8 allows
    // neither.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
    return {r, 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kRuneError, 1};
    char32_t r = ((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    // F0 can still begin an overlong form and F4 a value past U+10FFFF, so the result is checked
    // as well as the first byte.
    if (r < 0x10000 || r > 0x10FFFF) return {kRuneError, 1};
    return {r, 4};
  }
  return {kRuneError, 1};
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s.substr(i));
    // The size test lets through a U+FFFD that is properly encoded in the text.
    if (r.rune == kRuneError && r.size == 1) return false;
    i += r.size;
  }
  return true;
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(std::max<size_t>(1, DecodeRune(s).size));
    ++n;
  }
  return n;
}

void AppendRune(std::string& out, char32_t r) {
  // Surrogates and values past U+10FFFF have no UTF-8 form; the replacement keeps the appended
  // bytes valid.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::string_view TruncateUTF8(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return s;
  size_t end = 0;
  // end moves over whole characters only. For "a" and a three-byte character with max_bytes 3, it
  // stops at 1, since the next step would reach 4.
  while (end < max_bytes) {
    Rune r = DecodeRune(s.substr(end));
    if (end + r.size > max_bytes) break;
    end += r.size;
  }
  return s.substr(0, end);
}

std::string_view TruncateRunes(std::string_view s, size_t max_runes) {
  size_t end = 0;
  for (size_t n = 0; n < max_runes && end < s.size(); n++) end += DecodeRune(s.substr(end)).size;
  return s.substr(0, end);
}

std::string ToValidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // A run of ASCII is kept in one piece: most texts are mostly ASCII, and decoding them a
    // byte at a time made this the main cost of reading a large document.
    size_t ascii = i;
    while (ascii < s.size() && static_cast<uint8_t>(s[ascii]) < 0x80) ++ascii;
    if (ascii > i) {
      out.append(s.substr(i, ascii - i));
      i = ascii;
      continue;
    }
    Rune r = DecodeRune(s.substr(i));
    if (r.rune == kRuneError && r.size == 1) {
      // Each invalid byte gets its own U+FFFD: E2 82 before an ASCII letter gives two. One byte
      // becomes three, so the result may outgrow the reserved size.
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

bool IsFormat(char32_t r) {
  // No format character lies below the soft hyphen, so ASCII text leaves after one comparison.
  if (r < 0xAD) return false;
  if (r == 0xAD) return true;                                 // soft hyphen
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F) return true;
  if (r == 0x890 || r == 0x891 || r == 0x8E2 || r == 0x180E) return true;
  if (r >= 0x200B && r <= 0x200F) return true;  // zero-width space and joiners, direction marks
  if (r >= 0x202A && r <= 0x202E) return true;  // embeddings and overrides
  if (r >= 0x2060 && r <= 0x2064) return true;  // word joiner, invisible operators
  if (r >= 0x2066 && r <= 0x206F) return true;  // isolates, deprecated format characters
  if (r == 0xFEFF) return true;                 // byte-order mark
  if (r >= 0xFFF9 && r <= 0xFFFB) return true;  // interlinear annotation
  if (r == 0x110BD || r == 0x110CD || (r >= 0x13430 && r <= 0x1343F)) return true;
  if (r >= 0x1BCA0 && r <= 0x1BCA3) return true;
  if (r >= 0x1D173 && r <= 0x1D17A) return true;
  if (r == 0xE0001 || (r >= 0xE0020 && r <= 0xE007F)) return true;  // tags
  return false;
}

// Works by exclusion: a code point that no test turns away counts as printing, whether or not a
// character is assigned to it.
bool IsPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls and no-break space
  if (IsFormat(r)) return false;
  if (r == 0x1680) return false;
  if (r >= 0x2000 && r <= 0x200A) return false;  // spaces
  if (r >= 0x2028 && r <= 0x2029) return false;  // line and paragraph separators
  if (r == 0x202F || r == 0x205F || r == 0x2065 || r == 0x3000) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  // The mask drops the plane number and the lowest bit, so the last two code points of every plane
  // match: 0x1FFFE and 0x1FFFF both give 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // non-characters
  if (r >= 0xE0000 && r <= 0xE0FFF) return false;  // tags and variation selectors supplement
  if (r >= 0xF0000) return false;                   // supplementary private use
  return r <= 0x10FFFF;
}

}  // namespace quillmere::strings
