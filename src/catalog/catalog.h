// The catalogue's records: an item (a film, a series with its seasons and episodes, a
// personal video, an album and its tracks) with its kind, match state and file state.
//
// The catalogue is layered: item, edition, version, file. An item has editions (the default
// one has the empty label), an edition has technical versions, and a media file points to
// the version it carries. Shown metadata is kept per field with its source and copied,
// resolved, into the item; the store is catalog/sqlstore.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "platform/id/id.h"

namespace quillmere::catalog {

// What an item is. Movies, series, personal videos and albums are top-level items (works);
// a series has seasons, a season episodes, an album tracks.
enum class Kind { kMovie, kSeries, kSeason, kEpisode, kPersonalVideo, kAlbum, kTrack };

// How an item was identified: from the file name only, by an NFO file or a provider,
// waiting for an administrator's review, or settled by an administrator.
enum class MatchState { kUnmatched, kAuto, kPendingReview, kManual };

// Where a media file is in identification: waiting, linked to a version, set aside as an
// extra (trailer, sample), or no title could be read.
enum class IdentifyState { kPending, kLinked, kExtra, kUnrecognized };

// The stored texts ("movie", "personal_video", "pending_review", "linked", ...).
std::string_view Name(Kind k);
std::string_view Name(MatchState s);
std::string_view Name(IdentifyState s);
// The reverse; any other text is "catalog: unknown kind %q" (and so on).
Result<Kind> ParseKind(std::string_view s);
Result<MatchState> ParseMatchState(std::string_view s);
Result<IdentifyState> ParseIdentifyState(std::string_view s);

// Whether items of this kind stand at the top of a tree (never have a parent).
bool IsTopLevel(Kind k);

// One media_items row as the catalogue reads it (the match key, sort title and bookkeeping
// times are not carried).
struct Item {
  id::ID id;
  id::ID library_id;
  id::ID root_id;  // the top-level ancestor; the item itself at the top
  Kind kind = Kind::kMovie;
  std::optional<id::ID> parent_id;  // absent at the top
  std::optional<int64_t> index;     // season, episode or track number
  std::string title;
  std::string original_title;
  std::string synopsis;
  std::optional<int64_t> year;
  std::optional<int64_t> age_min;  // absent: the age rating is unknown
  std::vector<std::string> genres;
  MatchState match_state = MatchState::kUnmatched;
  Time added_at{};
};

}  // namespace quillmere::catalog
