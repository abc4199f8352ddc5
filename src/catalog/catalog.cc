/*
 * Turns the catalogue's enums into their stored texts and back. One constant table per enum serves
 * both directions: Name searches it by value, the Parse functions by text, so whatever one writes
 * the other reads.
 */
#include "catalog/catalog.h"

#include <array>
#include <utility>

#include "base/format.h"

namespace quillmere::catalog {

namespace {

template <class E, size_t N>
std::string_view NameIn(const std::array<std::pair<E, std::string_view>, N>& table, E v) {
  for (const auto& [e, name] : table)
    if (e == v) return name;
  // A value without a row gives an empty text, not an error.
  return "";
}

template <class E, size_t N>
Result<E> ParseIn(const std::array<std::pair<E, std::string_view>, N>& table, std::string_view s,
                  std::string_view what) {
  // The comparison is exact: "movie" is read, "Movie" is refused.
  for (const auto& [e, name] : table)
    if (name == s) return e;
  return Fail(Errorf("catalog: unknown %s %q", what, s));
}

// The size must match the rows. A larger one would compile and add pairs of kMovie with an empty
// text, so ParseKind would accept "".
constexpr std::array<std::pair<Kind, std::string_view>, 7> kKinds{{
    {Kind::kMovie, "movie"},
    {Kind::kSeries, "series"},
    {Kind::kSeason, "season"},
    {Kind::kEpisode, "episode"},
    {Kind::kPersonalVideo, "personal_video"},
    {Kind::kAlbum, "album"},
    {Kind::kTrack, "track"},
}};

constexpr std::array<std::pair<MatchState, std::string_view>, 4> kMatchStates{{
    {MatchState::kUnmatched, "unmatched"},
    {MatchState::kAuto, "auto"},
    {MatchState::kPendingReview, "pending_review"},
    {MatchState::kManual, "manual"},
}};

constexpr std::array<std::pair<IdentifyState, std::string_view>, 4> kIdentifyStates{{
    {IdentifyState::kPending, "pending"},
    {IdentifyState::kLinked, "linked"},
    {IdentifyState::kExtra, "extra"},
    {IdentifyState::kUnrecognized, "unrecognized"},
}};

}  // namespace

std::string_view Name(Kind k) { return NameIn(kKinds, k); }
std::string_view Name(MatchState s) { return NameIn(kMatchStates, s); }
std::string_view Name(IdentifyState s) { return NameIn(kIdentifyStates, s); }
Result<Kind> ParseKind(std::string_view s) { return ParseIn(kKinds, s, "kind"); }
Result<MatchState> ParseMatchState(std::string_view s) { return ParseIn(kMatchStates, s, "match state"); }
Result<IdentifyState> ParseIdentifyState(std::string_view s) { return ParseIn(kIdentifyStates, s, "identify state"); }

// Written as exclusions, so a new kind counts as top-level until it is named here.
bool IsTopLevel(Kind k) { return k != Kind::kSeason && k != Kind::kEpisode && k != Kind::kTrack; }

}  // namespace quillmere::catalog
