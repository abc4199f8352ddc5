/*
 * Turns raw metadata into stored JSON values and works out from them the fields shown for an item.
 * The V overloads drop empty input and encode the rest; Resolve picks one value per field by lock,
 * source rank and time, then decodes the picks through Read. Nothing is kept between calls, so the
 * same values in the same order give the same result.
 */
#include "catalog/values.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>

#include "base/strings.h"
#include "catalog/naming/naming.h"

namespace quillmere::catalog {
namespace {

std::optional<Value> Encode(std::string_view field, std::string_view source, const nlohmann::json& j) {
  try {
    return Value{.field = std::string(field),
                 .source = std::string(source),
                 .value = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// Parsing without exceptions gives a discarded value on bad JSON, which fails each type test below
// and so reads as none.
template <typename T>
std::optional<T> Read(const std::optional<Value>& v) {
  if (!v) return std::nullopt;
  nlohmann::json j = nlohmann::json::parse(v->value, nullptr, false);
  if constexpr (std::is_same_v<T, std::string>) {
    if (j.is_string()) return j.get<std::string>();
  } else if constexpr (std::is_same_v<T, int64_t>) {
    if (j.is_number_integer()) return j.get<int64_t>();
  } else {
    if (!j.is_array()) return std::nullopt;
    T out;
    for (const auto& e : j)
      if (e.is_string()) out.push_back(e.get<std::string>());
    // One entry that is not a string voids the list: ["Drama", 5] yields 1 of 2 entries, so none
    // is returned.
    if (out.size() != j.size()) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

}  // namespace

std::optional<Value> V(std::string_view field, std::string_view source, std::string_view text) {
  if (strings::TrimSpace(text).empty()) return std::nullopt;
  return Encode(field, source, nlohmann::json(strings::ToValidUTF8(text)));
}

std::optional<Value> V(std::string_view field, std::string_view source, int64_t n) {
  // A negative number is dropped for "age_min" too; only its 0 is let through.
  if (n < 0 || (n == 0 && field != kFieldAgeMin)) return std::nullopt;
  return Encode(field, source, nlohmann::json(n));
}

std::optional<Value> V(std::string_view field, std::string_view source, std::optional<int64_t> n) {
  if (!n) return std::nullopt;
  return V(field, source, *n);
}

std::optional<Value> V(std::string_view field, std::string_view source, const std::vector<std::string>& list) {
  if (list.empty()) return std::nullopt;
  nlohmann::json j = nlohmann::json::array();
  for (const std::string& s : list) j.push_back(strings::ToValidUTF8(s));
  return Encode(field, source, j);
}

int SourceRank(std::string_view source) {
  if (source == kSourceManual) return 100;
  if (source == kSourceNFO) return 80;
  // Must come before the prefix test: "provider:tags" also starts with "provider:" and would get
  // 60.
  if (source == kSourceTags) return 40;
  if (source.starts_with("provider:")) return 60;
  if (source == kSourceFilename) return 20;
  return 0;
}

Resolved Resolve(const std::vector<Value>& values, std::string_view fallback_title, bool matched) {
  // The pick per field, in the order the fields first appear.
  std::vector<const Value*> picked;
  for (const Value& v : values) {
    auto it = std::find_if(picked.begin(), picked.end(), [&](const Value* p) { return p->field == v.field; });
    if (it == picked.end()) {
      picked.push_back(&v);
      continue;
    }
    const Value& p = **it;
    bool better = false;
    // The first difference decides: lock, then rank, then time. An nfo title (80) beats a
    // provider's (60) even when collected earlier. The strict comparisons keep the first value on
    // a full tie.
    if (v.locked != p.locked) {
      better = v.locked;
    } else if (SourceRank(v.source) != SourceRank(p.source)) {
      better = SourceRank(v.source) > SourceRank(p.source);
    } else {
      better = v.collected_at > p.collected_at;
    }
    if (better) *it = &v;
  }
  auto get = [&](std::string_view field) -> std::optional<Value> {
    for (const Value* p : picked)
      if (p->field == field) return *p;
    return std::nullopt;
  };

  // Fields are read only after picking, so an unreadable winner counts as missing and the
  // runner-up is not tried.
  Resolved r;
  r.title = Read<std::string>(get(kFieldTitle)).value_or("");
  if (r.title.empty()) r.title = std::string(fallback_title);
  r.original_title = Read<std::string>(get(kFieldOriginalTitle)).value_or("");
  r.synopsis = Read<std::string>(get(kFieldSynopsis)).value_or("");
  std::string sort = Read<std::string>(get(kFieldSortTitle)).value_or("");
  // A given sort title goes through SortKey as well, so it also loses a leading article.
  r.sort_title = SortKey(sort.empty() ? r.title : sort);
  // Years outside 1880 to 2200 are left unset; both ends are accepted.
  if (auto y = Read<int64_t>(get(kFieldYear)); y && *y >= 1880 && *y <= 2200) r.year = y;
  r.age_min = Read<int64_t>(get(kFieldAgeMin));
  r.genres = Read<std::vector<std::string>>(get(kFieldGenres)).value_or(std::vector<std::string>{});

  r.state = matched ? MatchState::kAuto : MatchState::kUnmatched;
  // Only winning values count. A file name title with an nfo year gives auto even when matched is
  // false, and one manual pick settles it as manual.
  for (const Value* p : picked) {
    if (p->source == kSourceManual) {
      r.state = MatchState::kManual;
      break;
    }
    if (p->source != kSourceFilename) r.state = MatchState::kAuto;
  }
  return r;
}

std::string SortKey(std::string_view title) {
  // Word articles need a space after them, so "Theatre" stays whole, while "L'Avventura" becomes
  // "Avventura". Being static, the pattern is compiled once.
  static const RE2 article(R"((?i)^((the|a|an|le|la|les|un|une|des|der|die|das|el|los|las)\s+|l['’]\s*))");
  std::string trimmed(strings::TrimSpace(title));
  std::string rest = trimmed;
  RE2::Replace(&rest, article, "");
  std::string key = naming::Key(rest);
  return key.empty() ? naming::Key(trimmed) : key;
}

std::optional<std::string> AgeRatingLabel(std::optional<int64_t> age_min) {
  if (!age_min) return std::nullopt;
  // Ages below 0 also read as "all".
  if (*age_min <= 0) return "all";
  return std::to_string(*age_min);
}

}  // namespace quillmere::catalog
