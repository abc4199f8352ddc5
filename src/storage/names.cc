// Safe file names.

#include <array>
#include <string>
#include <string_view>

#include "base/strings.h"
#include "storage/storage.h"

namespace quillmere::storage {

namespace {

constexpr size_t kMaxNameBytes = 180;
// The count includes the dot, so an ending of up to 15 bytes after it survives a cut.
constexpr size_t kMaxExtBytes = 16;

// Unicode's format characters (category Cf): invisible marks that change how text shows
// (soft hyphen, zero-width characters, direction marks and isolates, byte-order mark,
// interlinear annotation, tags) and that make two names look the same.
bool IsFormat(char32_t r) {
  struct Range {
    char32_t lo, hi;
  };
  static constexpr std::array<Range, 21> kRanges{{
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
      {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  }};
  for (const Range& g : kRanges) {
    // Relies on the ranges being ascending and disjoint: a value below this range cannot be in a
    // later one. 'A' (0x41) is settled at the first entry.
    if (r < g.lo) return false;
    if (r <= g.hi) return true;
  }
  return false;
}

// The device names that Windows reserves in any folder, whatever the extension.
bool IsReservedDevice(std::string_view upper) {
  static constexpr std::array<std::string_view, 7> kNames{"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$", "CLOCK$"};
  for (std::string_view n : kNames) {
    if (upper == n) return true;
  }
  if (upper.size() < 4) return false;
  std::string_view head = upper.substr(0, 3);
  if (head != "COM" && head != "LPT") return false;
  std::string_view rest = upper.substr(3);
  strings::Rune r = strings::DecodeRune(rest);
  // Exactly one character may follow: "COM1" is reserved, "COM10" is not. Decoding is needed
  // because the superscript digits take two bytes in UTF-8.
  if (r.size != rest.size()) return false;
  return (r.rune >= '0' && r.rune <= '9') || r.rune == U'¹' || r.rune == U'²' || r.rune == U'³';
}

}  // namespace

// Replaces separators before trimming dots, so "../etc" becomes ".._etc" and then "_etc". The
// result can be empty, as for "...", and callers must handle that.
std::string SafeName(std::string_view name) {
  std::string mapped;
  mapped.reserve(name.size());
  for (size_t i = 0; i < name.size();) {
    strings::Rune r = strings::DecodeRune(name.substr(i));
    // Size 1 marks an undecodable byte; a U+FFFD really present in the name takes three bytes and
    // is copied below.
    if (r.rune == strings::kRuneError && r.size == 1) {
      strings::AppendRune(mapped, strings::kRuneError);
    } else if (r.rune < 32 || r.rune == 127 || IsFormat(r.rune)) {
      // dropped
    } else if (std::u32string_view(U"<>:\"/\\|?*").find(r.rune) != std::u32string_view::npos) {
      mapped += '_';
    } else {
      mapped.append(name.substr(i, r.size));
    }
    i += r.size;
  }

  std::string_view s = strings::TrimSpace(mapped);
  s = strings::TrimLeft(s, ".");
  s = strings::TrimRight(s, ". ");
  std::string out(s);

  if (out.size() > kMaxNameBytes) {
    std::string_view ext;
    std::string_view rest = out;
    // With a 200-byte stem and ".epub", the dot is at 200 and the ending has 5 bytes, so the stem
    // is cut to 175 and the total is 180. A longer ending is cut as part of the name.
    if (size_t dot = out.rfind('.'); dot != std::string::npos && out.size() - dot <= kMaxExtBytes) {
      ext = std::string_view(out).substr(dot);
      rest = std::string_view(out).substr(0, dot);
    }
    std::string_view cut = strings::TruncateUTF8(rest, kMaxNameBytes - ext.size());
    // The cut can expose a new trailing dot or space.
    cut = strings::TrimRight(cut, ". ");
    out = std::string(cut) + std::string(ext);
  }

  std::string_view head = out;
  // Only the part before the first dot counts: "con.tar.gz" becomes "_con.tar.gz".
  if (size_t dot = head.find('.'); dot != std::string_view::npos) head = head.substr(0, dot);
  if (IsReservedDevice(strings::TrimSpace(strings::ToUpper(head)))) out.insert(0, "_");
  return out;
}

}  // namespace quillmere::storage
