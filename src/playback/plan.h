// A play plan: how one file reaches one client (direct play over byte ranges, remux into
// HLS, or a conversion), what is done with each stream, the conversion settings, the machine
// reasons of every departure from direct play, and why this server cannot carry it out when
// it cannot. Plans are stored as JSON in the session row, shown in previews and exchanged
// with linked servers: ToJSON writes the fixed key order, leaving out empty members as each
// record says, and PlanFromJSON reads it back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "transcoding/transcoding.h"

namespace quillmere::playback {

// Modes.
inline constexpr std::string_view kDirectPlay = "direct_play";
inline constexpr std::string_view kRemux = "remux";
inline constexpr std::string_view kTranscode = "transcode";

struct Delivery {
  std::string protocol;   // "http_range" or "hls_fmp4"
  std::string container;  // direct play only
  bool operator==(const Delivery&) const = default;
};

struct Reason {
  std::string code;
  std::string track;  // "container", "video", "audio", "subtitle"
  // Values are strings, integers or (for "speed") a number with two decimals; written in the
  // order they were added.
  nlohmann::ordered_json params = nlohmann::ordered_json::object();
  bool operator==(const Reason&) const = default;
};

struct Track {
  std::string kind;  // "video", "audio", "subtitle"
  int stream = 0;
  std::string action;  // "copy", "transcode", "extract", "convert", "burn_in", "none"
  std::string codec;
  std::string out_codec;
  int out_channels = 0;
  int in_sample_rate = 0;
  bool downmix = false;
  bool voice_boost = false;
  int out_width = 0, out_height = 0;
  int in_width = 0, in_height = 0;
  double in_frame_rate = 0;
  int in_bit_depth = 0;
  int64_t out_bitrate = 0;
  bool deinterlace = false;
  bool tone_map = false;
  bool tone_map_software = false;
  double tone_peak_nits = 0;
  bool tone_filter = false;
  bool tone_hlg = false;
  bool tone_dynamic = false;
  bool tone_dovi = false;
  bool hevc = false;
  bool keep_hdr = false;
  bool hw_decode = false;
  std::string encoder;
  int faster_encode = 0;
  bool slice_threads = false;
  std::vector<transcoding::Rung> keep_up;
  bool operator==(const Track&) const = default;
};

struct TextSubtitle {
  int stream = 0;
  std::string codec;
  std::string external;  // the sidecar reference; empty for an embedded track
  std::string language;
  std::string title;
  bool is_default = false;
  bool forced = false;
  bool hearing_impaired = false;
  bool operator==(const TextSubtitle&) const = default;
};

struct Output {
  std::string video_codec;
  int width = 0, height = 0;
  std::string hdr;
  std::string audio_codec;
  int channels = 0;
  int64_t bitrate_bps = 0;
  bool operator==(const Output&) const = default;
};

struct AdaptNote {
  std::string direction;
  std::string reason;
  int64_t from_bps = 0, to_bps = 0;
  bool operator==(const AdaptNote&) const = default;
};

// The encode chain a conversion was placed on.
struct Placed {
  std::string chain;
  std::string label;
  bool hybrid = false;
  double load = 0;
  int64_t memory = 0;
  std::string reason;
  bool operator==(const Placed&) const = default;
};

struct Plan {
  int version = 1;
  std::string mode;
  bool partial = false;
  Delivery delivery;
  std::string client_profile;
  std::string support;
  std::vector<Track> tracks;
  std::vector<Reason> reasons;
  bool adaptive = false;
  int64_t media_bitrate = 0;
  int64_t client_limit = 0;
  std::optional<AdaptNote> adapted;
  std::optional<int> audio;
  std::optional<int> subtitle;
  std::string subtitles;  // "none", "in_stream", "sidecar_webvtt", "burn_in"
  std::vector<TextSubtitle> text_subtitles;
  std::string blocked;  // "hdr_tonemap_unavailable", "no_compatible_plan", "transcoder_unavailable"
  std::optional<playback::Output> output;
  std::optional<Placed> placement;

  bool Executable() const { return blocked.empty(); }
  bool operator==(const Plan&) const = default;
};

nlohmann::ordered_json ToJSON(const Track& t);
nlohmann::ordered_json ToJSON(const Plan& p);
// Reads a plan as ToJSON writes it; parse stored text as ordered JSON so that reason
// parameters keep their order.
Result<Plan> PlanFromJSON(const nlohmann::ordered_json& j);

}  // namespace quillmere::playback
