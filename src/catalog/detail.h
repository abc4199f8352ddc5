// The detail page of one title: its summary, synopsis and age rating, every edition with its
// versions (technical facts, tracks with the subtitle files beside the video, chapters,
// markers), trailers, credits, saga, the same title in other libraries and the next episode.
// Service::Get builds it; these are its records and their JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/time.h"
#include "catalog/arrivals.h"
#include "catalog/people.h"
#include "catalog/service.h"
#include "catalog/trailers.h"
#include "platform/id/id.h"

namespace quillmere::catalog {

struct ChapterView {
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  std::string title;
};
// {"start_ms", "end_ms", "title"}
nlohmann::ordered_json ToJSON(const ChapterView& c);

// A skippable part of a file.
struct Marker {
  std::string kind;  // "intro", "credits", "recap"
  int64_t start_ms = 0;
  int64_t end_ms = 0;
};
// {"kind", "start_ms", "end_ms"}
nlohmann::ordered_json ToJSON(const Marker& m);

// One track as clients see it; also the form in which playback names tracks.
struct TrackSummary {
  std::string id;    // TrackID
  std::string kind;  // video, audio, subtitle
  std::string language, label, codec, profile;
  int64_t width = 0, height = 0;
  std::string frame_rate;
  int64_t bit_depth = 0;
  std::string hdr_format;
  int64_t dv_profile = 0;
  int64_t channels = 0;
  std::string channel_layout;
  std::string subtitle_format;
  bool external = false;  // a subtitle file beside the video, or a saved subtitle
  bool saved = false;
  bool forced = false, hearing_impaired = false, is_default = false;
};
nlohmann::ordered_json ToJSON(const TrackSummary& t);

// The facts of a version's main file.
struct Technical {
  std::string container;
  int64_t size_bytes = 0;
  int64_t duration_ms = 0;
  int64_t bitrate_bps = 0;
  std::optional<Time> analyzed_at;
};
// {"container"?, "size_bytes", "duration_ms"?, "bitrate_bps"?, "analyzed_at"?}
nlohmann::ordered_json ToJSON(const Technical& t);

struct VersionView {
  id::ID id;
  std::string label;
  std::vector<std::string> badges;
  std::string availability;
  Technical technical;
  std::vector<TrackSummary> video, audio, subtitles;
  std::vector<ChapterView> chapters;
  std::vector<Marker> markers;
  std::optional<PreviewView> previews;  // none: no sheets
  std::optional<ArrivalView> arrival;   // while the version arrives
};
// {"id", "label", "badges", "availability", "technical", "video", "audio", "subtitles",
// "chapters", "markers", "previews" (null without sheets), "arrival"?}
nlohmann::ordered_json ToJSON(const VersionView& v);

struct EditionView {
  id::ID id;
  std::string label;  // empty: null
  std::vector<VersionView> versions;
};
nlohmann::ordered_json ToJSON(const EditionView& e);

struct Detail {
  Summary summary;  // its keys come first
  std::string synopsis;
  std::string original_title;
  std::optional<std::string> age_rating;
  std::vector<EditionView> editions;  // unlabelled ones first
  std::optional<id::ID> next_episode_id;
  std::vector<TrailerView> trailers;
  std::vector<CreditView> credits;
  std::optional<CollectionRef> collection;
  std::optional<AdminDetail> admin;  // administrators only
  std::vector<Also> also;            // left out when empty
};
// The summary's keys, then "synopsis", "original_title", "age_rating", "editions",
// "next_episode_id", "trailers", "credits", "collection", "admin"?, "also"?.
nlohmann::ordered_json ToJSON(const Detail& d);

}  // namespace quillmere::catalog
