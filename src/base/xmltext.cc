/*
 * Copies text in runs up to each "&" and tries to decode one reference there; where that fails,
 * the "&" alone is written and the scan goes on right after it.
 */
#include "base/xmltext.h"

#include <charconv>
#include <cstdint>
#include <utility>

#include "base/strings.h"

namespace quillmere {

void AppendXMLText(std::string& out, std::string_view s) {
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '&') {
      size_t next = s.find('&', i);
      if (next == std::string_view::npos) next = s.size();
      out.append(s.substr(i, next - i));
      // The loop's increment then lands on the "&", or on the end.
      i = next - 1;
      continue;
    }
    size_t semi = s.find(';', i + 1);
    // The distance is the reference's length less one: "&#x00010FFFF;" has 13 bytes and a distance
    // of 12, which passes.
    if (semi == std::string_view::npos || semi - i > kMaxXMLReference - 1) {
      out.push_back('&');
      continue;
    }
    std::string_view ent = s.substr(i + 1, semi - i - 1);
    static const std::pair<std::string_view, char> named[] = {
        {"lt", '<'}, {"gt", '>'}, {"amp", '&'}, {"apos", '\''}, {"quot", '"'}};
    bool done = false;
    for (const auto& [n, c] : named) {
      if (ent == n) {
        out.push_back(c);
        done = true;
      }
    }
    if (!done && ent.size() > 1 && ent[0] == '#') {
      std::string_view digits = ent.substr(1);
      int base = 10;
      if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
        base = 16;
        digits.remove_prefix(1);
      }
      uint32_t cp = 0;
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), cp, base);
      // from_chars stops at the first character that is no digit, so without the check of p
      // "&#65z;" would decode as "A".
      bool valid = !digits.empty() && ec == std::errc() && p == digits.data() + digits.size() && cp != 0 &&
                   cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
      if (valid) {
        strings::AppendRune(out, static_cast<char32_t>(cp));
        done = true;
      }
    }
    if (done) {
      // Decoded text is not scanned again: "&amp;lt;" gives "&lt;", not "<".
      i = semi;
    } else {
      out.push_back('&');
    }
  }
}

}  // namespace quillmere
