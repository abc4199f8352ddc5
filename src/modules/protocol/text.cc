/*
 * Cuts text to a limit, drops invalid UTF-8 and puts a space in place of each control or format
 * character; Text also marks a cut with an ellipsis.
 */
#include "base/strings.h"
#include "modules/protocol/protocol.h"

namespace quillmere::protocol {

namespace {
constexpr size_t kTextLimit = 1000;
}

std::string TextWithin(std::string_view s, size_t limit) {
  std::string_view kept = strings::TruncateUTF8(s, limit);
  std::string out;
  // Leaves room for the three UTF-8 bytes of the ellipsis that Text may append.
  out.reserve(kept.size() + 3);
  for (size_t i = 0; i < kept.size();) {
    strings::Rune r = strings::DecodeRune(kept.substr(i));
    if (r.rune == strings::kRuneError && r.size == 1) {
      ++i;  // an invalid sequence is dropped
      continue;
    }
    bool control = r.rune < 0x20 || (r.rune >= 0x7F && r.rune <= 0x9F);
    if (control || strings::IsFormat(r.rune)) {
      out += ' ';
    } else {
      out.append(kept.substr(i, r.size));
    }
    i += r.size;
  }
  return out;
}

std::string Text(std::string_view s) {
  std::string out = TextWithin(s, kTextLimit);
  if (s.size() > kTextLimit) out += "…";
  return out;
}

}  // namespace quillmere::protocol
