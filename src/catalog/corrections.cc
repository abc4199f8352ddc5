// Corrections of what the catalogue shows of an item: each one an administrator's locked
// value of its field, which wins over every other source whenever the item is resolved
// again, so that a later match never undoes it.
#include <optional>
#include <string>

#include "base/strings.h"
#include "catalog/detail.h"
#include "catalog/errors.h"
#include "catalog/service.h"
#include "catalog/values.h"

namespace quillmere::catalog {

namespace {

// The rule is prefixed with the key the client sent, as in "year: a year between 1880 and 2200",
// so the faulty field can be told from the message.
quillmere::Error Refused(std::string_view key, std::string_view rule) {
  return NewError("validation_failed", 422, std::string(key) + ": " + std::string(rule));
}

// The text without its invalid UTF-8 sequences, trimmed.
std::string Cleaned(std::string_view s) {
  std::string valid;
  valid.reserve(s.size());
  while (!s.empty()) {
    strings::Rune r = strings::DecodeRune(s);
    // Only a replacement rune of size 1 marks an invalid byte. A genuine U+FFFD in the text takes
    // three bytes and is kept.
    if (!(r.rune == strings::kRuneError && r.size == 1)) valid.append(s.substr(0, r.size));
    s.remove_prefix(r.size);
  }
  return std::string(strings::TrimSpace(valid));
}

// A text correction of at most max bytes once cleaned; empty only when allowed.
Result<std::string> TextRule(std::string_view key, const nlohmann::json& value, size_t max, bool may_be_empty) {
  if (!value.is_string()) return Fail(Refused(key, "a text is expected"));
  std::string text = Cleaned(value.get_ref<const std::string&>());
  // The size is measured after cleaning and in bytes, so an accented letter such as "é" counts for
  // two and outer spaces count for nothing.
  if ((text.empty() && !may_be_empty) || text.size() > max)
    return Fail(Refused(key, "between 1 and " + std::to_string(max) + " bytes"));
  return text;
}

// The stored field of a correction key; none for a key that is not correctable (keys are
// matched exactly).
std::optional<std::string_view> CorrectedField(std::string_view key) {
  for (std::string_view f : {kFieldTitle, kFieldOriginalTitle, kFieldSortTitle, kFieldYear, kFieldSynopsis, kFieldGenres})
    if (key == f) return f;
  if (key == "age_rating") return kFieldAgeMin;
  return std::nullopt;
}

// By default dump throws on invalid UTF-8; the replace handler writes U+FFFD instead. This matters
// for genres, which are trimmed but not passed through Cleaned.
std::string Encode(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

}  // namespace

// The way back from a stored field to the key clients use. Only the age rating has a different
// name on each side, and AdminDetailOf relies on this to list the locked fields.
std::string CorrectionKey(std::string_view field) {
  return field == kFieldAgeMin ? "age_rating" : std::string(field);
}

Result<CheckedCorrection> CheckCorrection(std::string_view key, const nlohmann::json& value) {
  if (key == "title" || key == "original_title" || key == "sort_title") {
    // Only the title must hold something; an original or sort title may be corrected to an empty
    // text.
    std::string text = TRY(TextRule(key, value, 300, key != "title"));
    return CheckedCorrection{std::string(key), Encode(text)};
  }
  if (key == "synopsis") {
    std::string text = TRY(TextRule(key, value, 10000, true));
    return CheckedCorrection{std::string(kFieldSynopsis), Encode(text)};
  }
  if (key == "year") {
    // Unsigned values are compared as unsigned, so that a huge number cannot wrap into the range
    // when converted. Fractions and texts are refused: 2024 passes, 2024.0 and "2024" do not.
    bool in_range = value.is_number_unsigned()   ? value.get<uint64_t>() >= 1880 && value.get<uint64_t>() <= 2200
                    : value.is_number_integer() ? value.get<int64_t>() >= 1880 && value.get<int64_t>() <= 2200
                                                : false;
    if (!in_range) return Fail(Refused(key, "a year between 1880 and 2200"));
    int64_t year = value.get<int64_t>();
    return CheckedCorrection{std::string(kFieldYear), std::to_string(year)};
  }
  if (key == "age_rating") {
    // Anything but a text becomes "", which matches no label, so "12" is accepted and the number
    // 12 refused. "all" is stored as 0.
    std::string text = value.is_string() ? value.get<std::string>() : "";
    for (auto [label, age] : {std::pair{"all", 0}, {"10", 10}, {"12", 12}, {"16", 16}, {"18", 18}}) {
      if (text == label) return CheckedCorrection{std::string(kFieldAgeMin), std::to_string(age)};
    }
    return Fail(Refused(key, "one of all, 10, 12, 16, 18"));
  }
  if (key == "genres") {
    // An empty array passes and is stored as an empty list. Order and duplicates are kept as sent.
    if (!value.is_array() || value.size() > 20) return Fail(Refused(key, "at most 20 genres"));
    nlohmann::json list = nlohmann::json::array();
    for (const nlohmann::json& g : value) {
      if (!g.is_string()) return Fail(Refused(key, "at most 20 genres"));
      std::string_view trimmed = strings::TrimSpace(g.get_ref<const std::string&>());
      if (trimmed.empty() || trimmed.size() > 64) return Fail(Refused(key, "each genre holds 1 to 64 bytes"));
      list.push_back(std::string(trimmed));
    }
    return CheckedCorrection{std::string(kFieldGenres), Encode(list)};
  }
  return Fail(Refused(key, "not a correctable field"));
}

Result<Detail> Service::Correct(const Context& ctx, const identity::Principal& p, const id::ID& id,
                                const nlohmann::json& correction) const {
  if (!p.IsAdmin()) return Fail(kErrForbidden);
  Item item = TRY(AdminItem(ctx, p, id));
  if (!correction.is_object() || correction.empty())
    return Fail(NewError("validation_failed", 422, "body: no field to change"));
  // Every field is checked before anything is stored, so one refused value leaves the whole item
  // as it was.
  std::map<std::string, std::optional<std::string>> values;
  for (auto it = correction.begin(); it != correction.end(); ++it) {
    std::optional<std::string_view> field = CorrectedField(it.key());
    if (!field) return Fail(Refused(it.key(), "not a correctable field"));
    if (it.value().is_null()) {
      // A null skips the value check and is handed to the store as a field without a value, which
      // keeps it distinct from an empty text.
      values[std::string(*field)] = std::nullopt;
      continue;
    }
    CheckedCorrection c = TRY(CheckCorrection(it.key(), it.value()));
    values[c.field] = std::move(c.value);
  }
  TRY(store_->SetManual(ctx, item.id, values, now_()));
  // Follows the write, so a failed one announces nothing; Get then builds the answer from what was
  // stored.
  Changed(ctx, item.id);
  return Get(ctx, p, item.id);
}

}  // namespace quillmere::catalog
