// The ffprobe runner: one probe describes one file of a library source. The server opens
// the file inside the source's confined root and hands the descriptor to a confined
// ffprobe; a main run prints format, streams and chapters as JSON (Normalize), then a detail
// run per video stream that needs it reads the first decoded frame (colour, HDR peak) and
// the codec's extra data (HEVC wavefront parallel processing).
//
// Inside this namespace `Result` is mediaanalysis::Result: write `quillmere::Result<T>`.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "mediaanalysis/mediaanalysis.h"

namespace quillmere::mediaanalysis::ffprobe {

inline constexpr Duration kTimeout = seconds(60);        // one probe, detail runs included
inline constexpr Duration kDetailTimeout = seconds(30);  // one detail run
inline constexpr size_t kMaxOutput = 16 << 20;           // the main run's JSON
inline constexpr size_t kMaxErrors = 8192;               // error output kept
inline constexpr size_t kMaxDetail = 1 << 20;            // a detail run's JSON
inline constexpr size_t kMaxStreams = 256;
inline constexpr size_t kMaxChapters = 1000;
inline constexpr size_t kMaxTag = 1024;

class Prober final : public mediaanalysis::Prober {
 public:
  // path: the ffprobe program, empty when none is configured; engine: "ffprobe <version>",
  // empty when it did not answer.
  Prober(std::string path, std::string engine, Duration timeout = kTimeout);

  const std::string& Engine() const { return engine_; }

  // The file's analysis. Errors: kErrUnavailable (no ffprobe, or a bare program name the
  // search path does not resolve); "ffprobe: open %s: %w" (the file cannot be opened in the
  // root); kErrUnreadable wrapped (ffprobe refused the file, its output was too large, no
  // stream); "ffprobe: timed out after 1m0s"; the caller's context error; kErrEngineFailed
  // wrapped when the engine could not be run (not started, sandbox refused, media service
  // unusable or busy); "ffprobe: unexpected output: %w".
  quillmere::Result<Analysis> Probe(const Context& ctx, const storage::Root& root, std::string_view rel) override;

 private:
  std::string path_;
  std::string engine_;
  Duration timeout_;
};

// Builds the prober: with a path, runs it once, directly, with "-hide_banner -version" to
// learn its version (bound to ctx, no other limit).
std::shared_ptr<Prober> New(const Context& ctx, const std::string& path, Duration timeout = kTimeout);

// The main run's JSON as an Analysis (pure). The only error is a decoding failure, "ffprobe:
// unexpected output: %w" (malformed JSON or a member of the wrong type).
quillmere::Result<Analysis> Normalize(std::string_view out, const std::string& engine);

// Whether a detail run's output ("stream=extradata" with "-show_data") shows HEVC whose
// picture parameter sets all enable entropy coding sync (pure; false for anything it cannot
// read).
bool WPPOfProbe(std::string_view out);

// Applies a first-frame detail run's output to a video stream: missing colour values, the
// HDR peak brightness, and the transfer with its HDR kind when the stream had none.
void ApplyFirstFrame(Stream& s, std::string_view out);

// The pure steps, exposed for their tests.
namespace detail {

std::string VersionOf(std::string_view first_line);
std::string FirstLine(std::string_view errors);
std::string Container(std::string_view format_name);
struct SideData {
  std::string type;
  int64_t dv_profile = 0;
};
std::pair<std::string, int64_t> HDR(std::string_view transfer, const std::vector<SideData>& side_data);
int64_t BitDepth(std::string_view raw_bits, std::string_view pix_fmt);
std::string FrameRate(std::string_view avg, std::string_view real);
std::string Known(std::string_view s);
using Tags = std::vector<std::pair<std::string, std::string>>;  // in the order printed
std::string Tag(const Tags& tags, std::string_view name);
std::map<std::string, std::string> CollectTags(const std::vector<Tags>& objects);
int64_t Atoi64(std::string_view s);
Duration Seconds(std::string_view s);
double Fraction(std::string_view s);

// The hexadecimal dump ffprobe prints; none when a line does not decode or nothing did.
std::optional<std::string> Unhexdump(std::string_view dump);
std::vector<std::string> HevcNALs(std::string_view data);
bool HevcWPP(std::string_view data);
// The payload of one picture parameter set (header and emulation prevention removed):
// the flag, and whether it was reached.
struct PPS {
  bool wpp = false;
  bool ok = false;
};
PPS PpsWPP(std::string_view payload);
std::string Unescape(std::string_view nal_payload);

}  // namespace detail

}  // namespace quillmere::mediaanalysis::ffprobe
