// The records, errors and interfaces that pass between the playback service, the
// conversion manager and the media engine driver (transcoding/ffmpeg). The playback
// service describes a live conversion with a Spec; the manager changes copies of it and
// hands it to the engine driver, which describes what an encode chain can do with a
// Hardware inside a Chain. Records are values: a change makes a new record, and nothing
// reachable from a running conversion is changed in place.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "base/result.h"
#include "base/time.h"
#include "platform/id/id.h"

namespace quillmere::transcoding {

// How the video of a Spec is encoded. The fields marked "chain" are copied from the
// chain's Hardware into every request placed on it.
struct VideoEncode {
  int width = 0, height = 0;                // output picture size
  int source_width = 0, source_height = 0;  // source picture size
  double source_frame_rate = 0;             // frames per second
  int source_bit_depth = 0;
  int64_t bitrate = 0;                       // target video bitrate, bits per second
  bool deinterlace = false;
  std::optional<int> burn_subtitle;  // stream number of a picture subtitle to burn in
  bool tone_map = false;             // HDR source tone-mapped to SDR
  bool hw_decode = false;            // the card decodes
  bool hybrid = false;               // the processor decodes, the card encodes
  bool soft_tone_map = false;        // the tone mapping runs on the processor
  bool hevc = false;                 // HEVC instead of H.264
  bool keep_hdr = false;             // HDR10 kept: 10-bit HEVC Main 10
  double tone_peak_nits = 0;         // source peak luminance; 0: none given
  bool tone_filter = false;          // the engine build's own tone filter
  bool tone_hlg = false, tone_dynamic = false, tone_dovi = false;
  std::string hardware;               // chain: "" (processor), "nvidia", "gs101", "vaapi:<node>"
  bool zscale = false;                // chain: SoftToneMap
  bool card_tones = false;            // chain: the engine's tone filter on the card
  bool card_tones_vaapi = false;      // chain
  bool card_tones_vaapi_direct = false;  // chain
  bool qsv = false;                   // chain: EncoderQSV
  bool card_deinterlace = false;      // chain: DeinterlaceCard
  bool low_power = false, low_power_hevc = false;  // chain
  bool card_tones_dovi = false;       // chain: CardToneDoVi
  bool frame_queue1 = false;          // chain: FrameQueue1
  int faster = 0;                     // processor encoder speed step 0..2
  bool slice_threads = false;
};

// A source file that is still being written.
struct Follow {
  int64_t total = 0;           // expected final size; 0 or below: none given
  std::function<bool()> over;  // true once the file has stopped growing
  int64_t head = 0;            // bytes at the start sent before the spliced rest
  int64_t from = 0;            // file offset where the spliced rest starts
  Duration at{0};              // media time of the cluster at from
};

// One size of the keep-up ladder.
struct Rung {
  int width = 0, height = 0;
  int64_t bitrate = 0;
  double cost = 0;  // relative cost of converting at this size; 0: none given
  bool operator==(const Rung&) const = default;
};
nlohmann::ordered_json ToJSON(const Rung& r);  // "cost" left out when 0
Result<Rung> RungFromJSON(const nlohmann::json& j);

struct KeepUp {
  std::vector<Rung> rungs;  // biggest first
  bool in_run = false;      // the run may be resized inside the running engine
};

// A continuation part of a stepped-down or released conversion.
struct Part {
  int n = 0;                  // part number from 1 (0: the first run)
  int first_segment = 0;      // number of the part's first segment
  Duration time_offset{0};    // where the part starts on the joined playlist's timeline
  Duration sound_end{0};      // where the kept segments' sound ends on that timeline; 0: none
};

// One live conversion request.
struct Spec {
  std::string root;      // the library source folder holding the file
  std::string rel_path;  // the file's path inside root
  Duration seek{0};      // media time where the conversion starts
  int video_index = -1;  // negative: no video
  std::string video_codec;
  std::optional<VideoEncode> encode;  // none: the video is copied
  int audio_index = -1;               // negative: no audio
  bool audio_copy = false;
  int audio_channels = 0;
  int audio_sample_rate = 0;  // of the SOURCE audio
  int64_t audio_bitrate = 0;  // below 1: the default
  bool audio_downmix = false;
  bool audio_voice_boost = false;
  std::optional<transcoding::Follow> follow;
  std::string chain;  // "" (the manager's own hardware), "processor", or a card chain's name
  bool hybrid = false;
  double load = 0;
  int64_t memory = 0;
  std::optional<transcoding::KeepUp> keep_up;
  std::optional<transcoding::Part> part;
};

// What a chain's decoder is asked about.
struct Source {
  std::string codec, profile, pix_fmt;
  int bit_depth = 0;
  int width = 0, height = 0;
  bool interlaced = false;
};

// What one encode chain can do. An empty name is "no chain" (and the processor's record).
struct Hardware {
  std::string name;
  std::string encoder;
  bool tone_map = false;
  bool tone_map_needs_mastering = false;
  bool hevc_height16 = false;
  bool tone_filter_cuda = false;
  bool tone_filter_vulkan = false;
  bool tone_filter_vulkan_vaapi = false;
  bool tone_filter_vulkan_vaapi_direct = false;
  std::string va_drivers;
  bool card_tone_dovi = false;
  bool soft_tone_map = false;
  bool tone_table = false;
  bool tone_filter = false;
  bool tone_filter_hlg = false;
  bool tone_filter_dynamic = false;
  bool tone_filter_dovi = false;
  bool encodes_hevc = false;
  std::string encoder_hevc;
  int64_t hevc_max_bitrate = 0;
  bool keeps_hdr10 = false;
  bool decodes_before_soft_tone_map = false;
  int max_height = 0;
  double software_encode = 0;                       // pixels per second at speed step 0
  std::map<std::string, double> software_decode;    // "h264", "hevc", "hevc8"
  std::array<double, 2> software_encode_faster{};   // at speed steps 1 and 2
  double software_scale = 0;
  double software_tone = 0;
  bool low_power = false;
  bool low_power_hevc = false;
  bool encoder_qsv = false;
  bool resize_in_run = false;
  bool frame_queue1 = false;
  bool deinterlace_card = false;
  int max_encodes = 0;
  int max_playbacks = 0;
  bool lean_card = false;
  bool hybrid_decode = false;
  int hybrid_max = 0;
  int decode_places = 0;
  std::function<bool(const Context&)> hybrid_room;
  std::function<double(const Spec&)> encode_cost;
  int max_reduction = 0;
  std::function<bool(const Source&)> decodes;
};

// One detected encode chain.
struct Chain {
  transcoding::Hardware hardware;
  std::string kind;    // "processor", "nvidia", "vaapi", "gs101"
  std::string driver;  // "nvidia", or the VA-API render node's kernel driver
  std::string label;
  bool integrated = false;
  double capacity = 0;
  int64_t memory_budget = 0;
  bool system_memory = false;
};

// A chain as the administrator sees it.
struct ChainState {
  transcoding::Chain chain;
  bool enabled = false;
  std::vector<std::string> exclusives;
  double room = 0;
  int max_runs = 0;
  double load = 0;
  int64_t memory = 0;
  int runs = 0;
  int hybrid = 0;
  bool awake = false;
  int64_t free_system = 0;
};

// The state of a session's conversion.
struct Info {
  Duration offset{0};
  bool ended = false;
  bool capped = false;
  bool failed = false;
  double speed = 0;
  Duration produced{0};
  bool software_fallback = false;
  std::string chain;
  bool hybrid = false;
  int lowered_width = 0, lowered_height = 0;
};

// A whole-file conversion for an offline copy.
struct ConvertSpec {
  std::string root, rel_path;
  int video_index = -1;
  bool copy_video = false;
  int height = 0;
  int64_t video_bitrate = 0;
  bool deinterlace = false;
  bool tone_map = false;
  int audio_index = -1;
  bool copy_audio = false;
  int audio_channels = 0;
  int audio_sample_rate = 0;
  Duration duration{0};
  bool operator==(const ConvertSpec&) const = default;
};
// The stored form of a conversion request (an offline copy's job payload): the fields under
// their own names as keys ("Root", "RelPath", "VideoIndex", ..., "Duration" in nanoseconds).
// Reading is strict: "Root" and "RelPath" are required; an absent or null member keeps its
// default, a member of another type fails.
nlohmann::ordered_json ToJSON(const ConvertSpec& s);
Result<ConvertSpec> ConvertSpecFromJSON(const nlohmann::json& j);

// One subtitle cue.
struct Cue {
  int64_t start_ms = 0, end_ms = 0;
  std::string text;
};

// An embedded text subtitle stream to extract.
struct SubtitleSource {
  id::ID file_id;
  int64_t size = 0;
  int64_t mtime = 0;
  std::string root, rel_path;
  int stream = 0;
  std::vector<int> others;
};
struct SubtitleData {
  std::string body;  // WebVTT
  bool complete = false;
};

// A video file to make seek-preview sheets of.
struct PreviewSource {
  id::ID file_id;
  int64_t size = 0;
  int64_t mtime = 0;
  std::string root, rel_path;
  int video_index = 0;
  int width = 0, height = 0;
  int64_t duration_ms = 0;
  bool tone_map = false;
};
struct PreviewLayout {
  int64_t interval_ms = 0;
  int tile_width = 0, tile_height = 0;
  int columns = 0, rows = 0;
  int frames = 0;
  int sheets = 0;
  bool operator==(const PreviewLayout&) const = default;
};
nlohmann::ordered_json ToJSON(const PreviewLayout& l);
Result<PreviewLayout> PreviewLayoutFromJSON(const nlohmann::json& j);

// The package's coded refusals, which the HTTP layer answers as problems.
class Error final : public CodedError {
 public:
  Error(std::string code, int status, std::string msg)
      : code_(std::move(code)), status_(status), msg_(std::move(msg)) {}
  std::string Message() const override { return msg_; }
  std::string_view TypeName() const override { return "transcoding.Error"; }
  std::string_view ErrorCode() const override { return code_; }
  int HTTPStatus() const override { return status_; }

 private:
  std::string code_;
  int status_;
  std::string msg_;
};

// Each compared by identity with Is (kErrChainFull and kErrBusy share code and status).
extern const quillmere::Error kErrChainFull;   // resources_exhausted 503
extern const quillmere::Error kErrBusy;        // resources_exhausted 503
extern const quillmere::Error kErrNoSpace;     // resources_exhausted 503
extern const quillmere::Error kErrNotStarted;  // transcode_failed 502
extern const quillmere::Error kErrStopped;     // session_stopped 409
// The kinds of engine failures.
extern const quillmere::Error kErrUnreadable;        // "transcoding: the file could not be read"
extern const quillmere::Error kErrConversionFailed;  // "transcoding: the conversion failed"
// A library file that could not be opened for an engine run (a disk gone offline, EIO, too
// many open files). It is kErrUnreadable by its text and by Is, as callers of the engine
// expect, but it is an error of the attempt, never a verdict about the file: stores that
// remember unreadable files test for it (IsUnopened) and remember nothing.
class OpenFailure final : public ErrorValue {
 public:
  quillmere::Error cause;
  std::string Message() const override;
  std::string_view TypeName() const override { return "transcoding.OpenFailure"; }
};
quillmere::Error Unopened(const quillmere::Error& cause);
bool IsUnopened(const quillmere::Error& err);
// No preview sheets may be made: the store's room is used up.
extern const quillmere::Error kErrNoPreviewRoom;  // "transcoding: no room left for previews"
// The bytes of everything below a folder that is not a folder (unreadable entries skipped).
int64_t DirSize(const std::string& folder);

// A live engine run. Done ends once the run has ended; Err waits for it and answers none
// for a clean end or one asked by Stop. Offset + Position is the media time reached.
class Run {
 public:
  virtual ~Run() = default;
  virtual Context Done() const = 0;
  virtual quillmere::Error Err() const = 0;
  virtual Duration Offset() const = 0;
  virtual Duration Position() const = 0;
  virtual double Speed() const = 0;  // media time per wall time; 0 before the first report
  virtual void Stop() = 0;
};
// Optional abilities of a run, found with dynamic_cast.
class Resizer {
 public:
  virtual ~Resizer() = default;
  // The media time from which the new size applies.
  virtual Result<Duration> Resize(int width, int height, int64_t bitrate) = 0;
};
class Pauser {
 public:
  virtual ~Pauser() = default;
  virtual void Pause() = 0;
  virtual void Resume() = 0;
};
class Abandoner {
 public:
  virtual ~Abandoner() = default;
  // Ends the run at once, without finishing its output, reporting no error.
  virtual void Abandon() = 0;
};

// The engine as the manager sees it.
class Engine {
 public:
  virtual ~Engine() = default;
  virtual Result<transcoding::Hardware> Hardware(const Context& ctx) const = 0;
  virtual Status SelfTest(const Context& ctx) const = 0;
  virtual Result<std::shared_ptr<Run>> Start(const Context& ctx, const Spec& spec, const std::string& folder) const = 0;
};
class ChainDetector {
 public:
  virtual ~ChainDetector() = default;
  virtual std::vector<Chain> Chains(const Context& ctx) const = 0;
};
class ProcessorTimer {
 public:
  virtual ~ProcessorTimer() = default;
  // The processor's timed record (name empty).
  virtual transcoding::Hardware Processor(const Context& ctx) const = 0;
};
class Waker {
 public:
  virtual ~Waker() = default;
  virtual void Wake(const Context& ctx, const std::string& chain) const = 0;
};
class SubtitleExtractor {
 public:
  virtual ~SubtitleExtractor() = default;
  virtual Status ExtractSubtitle(const Context& ctx, const SubtitleSource& src, const std::string& folder,
                                 const std::string& name) const = 0;
};
class SubtitleGroupExtractor {
 public:
  virtual ~SubtitleGroupExtractor() = default;
  virtual Status ExtractSubtitles(const Context& ctx, const SubtitleSource& src, const std::vector<int>& streams,
                                  const std::string& folder, const std::vector<std::string>& names) const = 0;
};
class PreviewGenerator {
 public:
  virtual ~PreviewGenerator() = default;
  virtual Status GeneratePreviews(const Context& ctx, const PreviewSource& src, const PreviewLayout& layout,
                                  const std::string& folder) const = 0;
};

}  // namespace quillmere::transcoding
