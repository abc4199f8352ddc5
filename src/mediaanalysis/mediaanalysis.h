// Media analysis: the technical description of a file as ffprobe reported it, read by the
// catalogue, playback and conversions. Empty text and 0 always mean "not reported".
//
// Inside this namespace `Result` is the record of one analysed file; write
// `quillmere::Result<T>` for the result type.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "platform/id/id.h"

namespace quillmere::storage {
class Root;
}

namespace quillmere::mediaanalysis {

// The parser version of every analysis made now. A file waits for analysis while its
// stored version is below it, so raising it analyses every file again.
inline constexpr int64_t kParserVersion = 6;

// No ffprobe is configured, or the program cannot be found: analysis is off, not a fault of
// any file.
extern const Error kErrUnavailable;  // "mediaanalysis: ffprobe is not available"
// ffprobe ran and could not make sense of the file; failures of that kind wrap it.
extern const Error kErrUnreadable;  // "mediaanalysis: the file could not be read as media"
// The engine could not be run at all this time (it could not be started, its sandbox could
// not be entered, the media service was unusable or busy): a failure of the attempt, never
// a result about the file.
extern const Error kErrEngineFailed;  // "mediaanalysis: the engine could not be run"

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

// One chapter, times rounded to the millisecond.
struct Chapter {
  Duration start{};
  Duration end{};
  std::string title;
};

// The technical description of one file.
struct Analysis {
  std::string container;  // "matroska", "mp4", "mpegts" or the first name ffprobe reports
  Duration duration{};    // rounded to the millisecond
  int64_t bit_rate = 0;   // bits per second
  std::vector<Stream> streams;    // in ffprobe's order, at most 256
  std::vector<Chapter> chapters;  // at most 1000
  // Canonical tag names to values, only for files without a video stream.
  std::map<std::string, std::string> tags;
  int64_t parser_version = kParserVersion;
  std::string engine;  // "ffprobe " and its version
};

// A file waiting for analysis, with the size and time it had when it was picked: they
// guard the save.
struct Pending {
  id::ID file_id;
  std::string rel_path;
  int64_t size = 0;
  int64_t mtime = 0;
};

// What the analysis pass hands to the store for one file.
struct Result {
  Pending file;
  Analysis analysis;       // empty when unreadable
  std::string unreadable;  // empty when analysed, else why it could not be
  Time at;
};

// The outcome of one pass, also the job's result.
struct Counters {
  int64_t analysed = 0;
  int64_t unreadable = 0;
  int64_t changed = 0;
  std::string ToJSON() const;  // {"analysed", "unreadable", "changed"}
};

// Where analyses are kept.
class Store {
 public:
  virtual ~Store() = default;
  // Stores one result; false (and no error) when the file changed while it was analysed.
  virtual quillmere::Result<bool> Save(const Context& ctx, const Result& r) = 0;
  // The files of a source waiting below a parser version, first seen first, at most limit.
  virtual quillmere::Result<std::vector<Pending>> ToAnalyse(const Context& ctx, const id::ID& source,
                                                            int64_t version, int64_t limit) = 0;
};

// Describes one file of a source folder.
class Prober {
 public:
  virtual ~Prober() = default;
  virtual quillmere::Result<Analysis> Probe(const Context& ctx, const storage::Root& root, std::string_view rel) = 0;
};

}  // namespace quillmere::mediaanalysis
