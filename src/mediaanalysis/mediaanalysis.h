// Media analysis: the technical description of a file as ffprobe reported it, read by the
// catalogue, playback and conversions. Empty text and 0 always mean "not reported".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quillmere::mediaanalysis {

// Stream kinds.
inline constexpr std::string_view kVideo = "video";
inline constexpr std::string_view kAudio = "audio";
inline constexpr std::string_view kSubtitle = "subtitle";
inline constexpr std::string_view kData = "data";
inline constexpr std::string_view kAttachment = "attachment";

// HDR kinds of a video stream ("none" for SDR video, empty for other kinds).
inline constexpr std::string_view kHDRNone = "none";
inline constexpr std::string_view kHDR10 = "hdr10";
inline constexpr std::string_view kHLG = "hlg";
inline constexpr std::string_view kDolbyVision = "dolby_vision";

// One stream of a file, one media_streams row.
struct Stream {
  int64_t index = 0;  // as ffprobe numbers it
  std::string kind;   // video, audio, subtitle, data, attachment
  std::string codec;
  std::string profile;
  int64_t level = 0;
  int64_t bit_rate = 0;  // bits per second
  int64_t width = 0;
  int64_t height = 0;
  std::string frame_rate;  // "24000/1001"
  int64_t bit_depth = 0;
  std::string pix_fmt;
  std::string color_primaries;
  std::string color_transfer;
  std::string color_space;
  std::string color_range;
  std::string hdr;  // "none", "hdr10", "hlg", "dolby_vision"; empty but for video
  int64_t dv_profile = 0;
  double hdr_peak_nits = 0;
  bool interlaced = false;
  bool wpp = false;  // HEVC rows decodable in parallel
  int64_t channels = 0;
  std::string channel_layout;
  int64_t sample_rate = 0;
  std::string language;  // empty when absent or "und"
  std::string title;
  bool is_default = false;
  bool forced = false;
  bool hearing_impaired = false;
  std::string subtitle_format;  // "text" or "bitmap" for subtitles
};

}  // namespace quillmere::mediaanalysis
