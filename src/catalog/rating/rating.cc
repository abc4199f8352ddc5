/*
 * Normalize lowers and trims the text, strips a country or system prefix, then tries two readings:
 * an exact entry in a table built once, then a whole decimal number put into a band. Text that
 * fits neither gives none, not a guessed age.
 */
#include "catalog/rating/rating.h"

#include <re2/re2.h>

#include <charconv>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/strings.h"

namespace quillmere::catalog::rating {
namespace {

struct Tables {
  // An English "rated" or a two-letter country code before the rating itself.
  RE2 prefix{R"((?i)^(rated\s+|[a-z]{2}\s*[-:]\s*))"};
  std::unordered_map<std::string, int> known;

  Tables() {
    const std::pair<int, std::vector<const char*>> rows[] = {
        {0, {"0", "e", "u", "g", "tp", "all", "tv-g", "tv-y", "tv-y7", "tout public", "tous publics"}},
        {10, {"6", "pg", "10", "tv-pg"}},
        {12, {"12", "pg-13"}},
        {16, {"14", "15", "16", "r", "tv-14"}},
        {18, {"17", "18", "x", "nc-17", "tv-ma"}},
    };
    for (const auto& [age, texts] : rows)
      for (const char* t : texts) known.emplace(t, age);
  }
};

const Tables& T() {
  static const Tables t;
  return t;
}

// Rounds an age up to the next band: 7 gives 10, 13 gives 16, 21 gives 18. From 22 on there is no
// band.
std::optional<int> Band(int64_t n) {
  if (n <= 0) return 0;
  if (n <= 10) return 10;
  if (n <= 12) return 12;
  if (n <= 16) return 16;
  if (n <= 21) return 18;
  return std::nullopt;
}

}  // namespace

std::optional<int> Normalize(std::string_view certification) {
  const Tables& t = T();
  std::string s = strings::ToLowerUnicode(strings::TrimSpace(certification));
  if (s.empty()) return std::nullopt;
  // These three beginnings look like a two-letter country code: without the exceptions "pg-13"
  // would shrink to "13" and give 16, not 12.
  if (!s.starts_with("tv-") && !s.starts_with("pg-") && !s.starts_with("nc-") && RE2::Replace(&s, t.prefix, "")) {
    s = std::string(strings::TrimSpace(s));
  }
  std::string_view v = s;
  if (v.starts_with("fsk")) v.remove_prefix(3);
  if (v.starts_with("ab ")) v.remove_prefix(3);
  // "fsk-16" leaves "-16" here; kept, the hyphen would be read as a minus sign and give 0.
  if (v.starts_with("-")) v.remove_prefix(1);
  v = strings::TrimSpace(v);
  if (auto it = t.known.find(std::string(v)); it != t.known.end()) return it->second;
  // A whole decimal number, with an optional sign.
  std::string_view digits = v;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  int64_t n = 0;
  // An overflowing number sets ec, and the end check refuses leftovers, as in "16+".
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) return std::nullopt;
  return Band(negative ? -n : n);
}

}  // namespace quillmere::catalog::rating
