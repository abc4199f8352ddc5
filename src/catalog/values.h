// Sourced metadata and the shown values derived from it. Every source that knows something
// of a work (the file name, an NFO file, a metadata provider, music tags, an administrator)
// records its own value per field; the shown fields of the work are always computed from all
// of them by Resolve, never written directly. So a provider's title beats the file name's,
// a later match never overwrites a correction, and removing a correction brings the
// next-best value back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "catalog/catalog.h"

namespace quillmere::catalog {

// The shown fields a value may be about.
inline constexpr std::string_view kFieldTitle = "title";
inline constexpr std::string_view kFieldOriginalTitle = "original_title";
inline constexpr std::string_view kFieldSortTitle = "sort_title";
inline constexpr std::string_view kFieldYear = "year";
inline constexpr std::string_view kFieldSynopsis = "synopsis";
inline constexpr std::string_view kFieldAgeMin = "age_min";
inline constexpr std::string_view kFieldGenres = "genres";

// Who said it ("provider:" and a provider's name for the providers).
inline constexpr std::string_view kSourceManual = "manual";
inline constexpr std::string_view kSourceNFO = "nfo";
inline constexpr std::string_view kSourceFilename = "filename";
inline constexpr std::string_view kSourceTags = "provider:tags";  // tags read from a music file

// One metadata value: one metadata_values row.
struct Value {
  std::string field;
  std::string source;
  std::string value;  // JSON: a string, an integer ("year", "age_min") or an array of strings
  bool locked = false;  // a locked value wins over every unlocked one; only manual ones are
  Time collected_at{};  // stamped by the store when saved
};

// A value, or none for an empty one: a blank text, an empty list, an absent optional, an
// integer of 0 or less (except for "age_min", where 0 means all ages). Texts are kept
// untrimmed; text that is not UTF-8 has its bad bytes replaced.
std::optional<Value> V(std::string_view field, std::string_view source, std::string_view text);
std::optional<Value> V(std::string_view field, std::string_view source, int64_t n);
std::optional<Value> V(std::string_view field, std::string_view source, std::optional<int64_t> n);
std::optional<Value> V(std::string_view field, std::string_view source, const std::vector<std::string>& list);

// The rank of a source in resolution: manual 100, nfo 80, a provider 60, music tags 40,
// the file name 20, anything else 0.
int SourceRank(std::string_view source);

// The shown fields of one item.
struct Resolved {
  std::string title;
  std::string sort_title;  // a sort key
  std::string original_title;
  std::string synopsis;
  std::optional<int64_t> year;
  std::optional<int64_t> age_min;
  std::vector<std::string> genres;
  MatchState state = MatchState::kUnmatched;  // unmatched, auto or manual
};

// The shown fields from an item's values: per field the locked value, else the best
// ranked, else the latest collected, else the first given. fallback_title stands in for a
// missing title; matched tells that the item has an external identifier. Never fails:
// unreadable JSON counts as a missing value.
Resolved Resolve(const std::vector<Value>& values, std::string_view fallback_title, bool matched);

// The sort key of a title: one leading article dropped ("The", "Les", "l'"...), then the
// comparison key of naming::Key; the whole title's key when nothing else is left.
std::string SortKey(std::string_view title);

// The label clients see for a stored minimum age: none when unknown, "all" for 0, else the
// age ("10", "12", "16", "18").
std::optional<std::string> AgeRatingLabel(std::optional<int64_t> age_min);

}  // namespace quillmere::catalog
