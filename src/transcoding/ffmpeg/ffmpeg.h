// The media engine (an FFmpeg build) as the rest of the server sees it: live HLS
// conversions with their control (progress, pause, resume, resize, stop), the engine's
// self-test, its version, and the pieces every engine process shares: the input opened
// inside its library root and handed over as descriptor 3, the engine environment, the
// process options (confinement, own process group, death with the server), the bounded
// standard-error tail and the engine failure error.
//
//   ffmpeg::Engine engine{cfg.ffmpeg_path, read_ahead};
//   Result<std::shared_ptr<transcoding::Run>> run = engine.Start(ctx, spec, folder);
//   ... (*run)->Position(), dynamic_cast<transcoding::Pauser*>(run->get())->Pause() ...
//   (*run)->Stop(); Error e = (*run)->Err();
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/result.h"
#include "platform/logging/attr.h"
#include "platform/readahead/readahead.h"
#include "storage/file.h"
#include "transcoding/transcoding.h"

namespace quillmere::ffmpeg {

extern const Error kErrNoPath;             // "ffmpeg: no path"
extern const Error kErrUnexpectedVersion;  // "ffmpeg: unexpected -version output"

// What the engine build can do on every chain, proven by self-tests.
struct SoftFlags {
  bool soft = false;            // stock tone mapping (zscale, tonemap=hable)
  bool table = false;           // the tone table with lut3d (and soft)
  bool filter = false;          // the build's own "tonemap_quillmere"
  bool filter_hlg = false;
  bool filter_dynamic = false;
  bool filter_dovi = false;
  bool resize = false;          // resize inside a running HLS conversion
  // Copies the seven flags into a Hardware record.
  void Apply(transcoding::Hardware& hw) const;
};

// The engine: a value built once by start-up and copied freely. It offers the manager's
// Engine, ChainDetector, ProcessorTimer and Waker interfaces, and makes preview sheets.
class Engine final : public transcoding::Engine,
                     public transcoding::ChainDetector,
                     public transcoding::ProcessorTimer,
                     public transcoding::Waker,
                     public transcoding::SubtitleExtractor,
                     public transcoding::SubtitleGroupExtractor,
                     public transcoding::PreviewGenerator {
 public:
  Engine() = default;
  explicit Engine(std::string path, readahead::Manager read_ahead = {})
      : path(std::move(path)), read_ahead(std::move(read_ahead)) {}

  std::string path;                // the FFmpeg program; empty: no engine
  readahead::Manager read_ahead;   // may be absent

  // Starts a live conversion writing into folder (its working folder). The context bounds
  // the run: when it ends, the engine is asked to finish (SIGTERM, killed 3 s later) and an
  // engine error is reported.
  Result<std::shared_ptr<transcoding::Run>> Start(const Context& ctx, const transcoding::Spec& spec,
                                                  const std::string& folder) const override;
  // None when the engine encodes a short test picture with the processor encoder.
  Status SelfTest(const Context& ctx) const override;
  // The version word of the engine's first -version line ("5.1.9-0+deb12u1", "n7.0");
  // ten seconds at most, with the engine environment, unconfined.
  Result<std::string> Version(const Context& ctx) const;

  // Detection: the machine's encode chains, cards first, or one "processor" chain with the
  // processor's timing when no card works; empty without an engine. Nothing fails: an
  // ability that cannot be proven is absent. Logs nothing.
  std::vector<transcoding::Chain> Chains(const Context& ctx) const override;
  // The first chain's record, or an empty one.
  Result<transcoding::Hardware> Hardware(const Context& ctx) const override;
  // The processor's record: the engine's abilities and the processor's timing.
  transcoding::Hardware Processor(const Context& ctx) const override;
  std::vector<transcoding::Chain> HardwareChains(const Context& ctx) const;
  SoftFlags Abilities(const Context& ctx) const;  // the engine build's abilities
  bool ResizeWorks(const Context& ctx) const;
  bool ToneTableWorks(const Context& ctx) const;
  void TimeProcessor(const Context& ctx, transcoding::Hardware& hw, bool filter_dynamic) const;
  // (MaxHeight, the 1080p encoder's frames per second).
  std::pair<int, double> SoftwareMaxHeight(const Context& ctx) const;
  // Frames per second of the processor encoder at a speed step (0 when it fails).
  double EncodeRate(const Context& ctx, int step) const;
  std::optional<std::map<std::string, double>> SoftwareDecode(const Context& ctx) const;
  // (scale rate, tone rate), pixels per second.
  std::pair<double, double> SoftwareFilters(const Context& ctx, bool filter_dynamic) const;
  std::vector<transcoding::Chain> VaapiChains(const Context& ctx) const;
  // Wakes the NVIDIA card (a tiny CUDA run) before a conversion is placed on it; nothing for
  // any other chain. Reports nothing.
  void Wake(const Context& ctx, const std::string& chain) const override;
  // Text subtitle streams as WebVTT files named in folder (the run's working folder), each
  // cue written as soon as it is converted, at most 32 MiB each; one run reads the file
  // once for every stream. kErrNotStarted without an engine or with lists that differ.
  Status ExtractSubtitle(const Context& ctx, const transcoding::SubtitleSource& src, const std::string& folder,
                         const std::string& name) const override;
  Status ExtractSubtitles(const Context& ctx, const transcoding::SubtitleSource& src, const std::vector<int>& streams,
                          const std::string& folder, const std::vector<std::string>& names) const override;
  // The whole file as one MP4 with its index at the front (an offline copy), written under
  // name in folder (the engine's working folder), at nice 10. progress (may be empty) gets
  // fractions of the source's duration, never above 0.99. A source that cannot be opened is
  // kErrUnreadable (transcoding::Unopened); a process that cannot start,
  // kErrConversionFailed; an engine failure,
  // a Failure; the end of ctx, its error. A partial output stays where the engine wrote it.
  Status Convert(const Context& ctx, const transcoding::ConvertSpec& spec, const std::string& folder,
                 const std::string& name, const std::function<void(double)>& progress) const;
  transcoding::Chain NvidiaChain(const Context& ctx, const transcoding::Hardware& hw) const;

  // One self-test run: no error when the engine exits 0, else "%w: %s" of
  // kErrConversionFailed and the first line of its output. folder may be empty.
  Status SelfTestIn(const Context& ctx, const std::string& folder, const std::vector<std::string>& input,
                    const std::vector<std::string>& output) const;
  // Whether the engine's showinfo of file's first frame holds every text.
  bool SelfTestShows(const Context& ctx, const std::string& folder, const std::string& file,
                     const std::vector<std::string>& texts) const;
  // Whether the help of a filter contains text.
  bool FilterSays(const Context& ctx, const std::string& filter, const std::string& text) const;

  // The time of the first video frame a copied-video run starts with (a probe run of 15 s at
  // most); none when it cannot be told or lies outside 0..Seek.
  std::optional<Duration> FirstFrame(const Context& ctx, const transcoding::Spec& spec) const;

  // --- Short jobs answering in memory. Each opens the file inside root (kErrUnreadable via
  // transcoding::Unopened when it cannot), runs the engine confined at niceness 10 and
  // stops it (SIGTERM, killed 3 s later) when ctx ends; kErrNotStarted without an engine.
  // A JPEG of the first picture of the first video stream (a photo itself), at most width
  // pixels wide and never enlarged; 30 s, 8 MiB. Every engine failure is kErrUnreadable;
  // width below 1 fails at once.
  Result<std::string> Thumbnail(const Context& ctx, const std::string& root, const std::string& rel,
                                int width) const;
  // The bytes of one attached-picture stream (absolute stream number) as they are; 16 MiB.
  Result<std::string> ExtractCover(const Context& ctx, const std::string& root, const std::string& rel,
                                   int stream) const;
  // The cues of one text subtitle stream over the first limit of the file, in file order
  // (limit + 120 s, 4 MiB).
  Result<std::vector<transcoding::Cue>> SubtitleCues(const Context& ctx, const std::string& root,
                                                     const std::string& rel, int stream, Duration limit) const;
  // The raw Chromaprint values of one audio stream over [from, from + length), one per
  // step of 123,839,758 ns (length + 120 s, 1 MiB).
  Result<std::vector<uint32_t>> AudioFingerprint(const Context& ctx, const std::string& root, const std::string& rel,
                                                 int stream, Duration from, Duration length) const;
  // Writes the sheets "sheet%03d.jpg" of the layout into folder (the engine's working
  // folder), from 1; with tone mapping first when the source asks for it, and once more
  // without when that run fails. Sheets written before a failure stay.
  Status GeneratePreviews(const Context& ctx, const transcoding::PreviewSource& src,
                          const transcoding::PreviewLayout& layout, const std::string& folder) const override;
};

// SubRip text as cues: CR LF read as LF, blocks between empty lines, each block's first
// timing line ("," or "." before the fraction) and the lines after it as the text.
std::vector<transcoding::Cue> ParseSRT(std::string_view text);
// Milliseconds of an SRT time; the fraction's first three digits padded with zeros on the
// right ("5" is 500 ms); none for digits that do not make a time.
std::optional<int64_t> SrtMs(std::string_view h, std::string_view m, std::string_view s, std::string_view f);
// Consecutive little-endian 32-bit values; a trailing partial value is dropped.
std::vector<uint32_t> FingerprintValues(std::string_view raw);
// The picture filter of a preview run ("fps=1000/10000,scale=320:180,tile=10x10") and the
// number of sheets it asks for: ceil(frames / tiles per sheet) + 1, at most 500 (500 when
// the frames are unknown).
std::string PreviewFilter(const transcoding::PreviewLayout& l, bool tone);
int PreviewSheetsAsked(const transcoding::PreviewLayout& l);

// The version word of a -version output's first line.
Result<std::string> ParseVersion(std::string_view output);

// The engine's version as "major.minor" and whether it is older than 5.1. An engine that
// cannot be run, or whose version is not recognised, is not old (empty version). Runs
// with the server's environment, unconfined.
struct Age {
  std::string version;
  bool old = false;
};
Age TooOld(const Context& ctx, const std::string& engine);

// Runs a program with arguments, standard input empty and standard error discarded, and
// returns its standard output once it exits with status 0. It is killed when ctx ends.
Result<std::string> Output(const Context& ctx, const std::string& program, const std::vector<std::string>& args);

// The environment of every engine process: only the driver settings chosen by hardware
// detection (the VA driver folders, the Vulkan loader's driver), never the server's own.
std::vector<std::string> EngineEnvironment();

// Confinement (when configured), an own process group and death with the server. Call
// after the working folder is set: it becomes the engine's only writable folder.
void SetProcessOptions(Command& cmd);

// An engine command reading a library file: the file opened inside its root and handed over
// as descriptor 3, between the options before and after the input. A file still being
// written (the request's Follow) is handed as a pipe that a copying task fills until ctx
// ends or the engine closes it.
struct Input {
  Command cmd;          // not started yet
  std::jthread copier;  // the growing file's copy, joined last
  storage::File file;   // the server's copy, to close once the engine has started
};
Result<Input> MakeCommand(const Context& ctx, const std::string& engine, const std::vector<std::string>& before,
                          const transcoding::Spec& spec, const std::vector<std::string>& after);

// The end of an engine's standard error: at most 8192 bytes.
class Tail {
 public:
  void Write(std::string_view b);
  // The last 20 lines of the last 2048 bytes, trimmed, invalid UTF-8 removed.
  std::string Last() const;
  // The first line, at most 300 bytes.
  std::string First() const;

 private:
  mutable std::mutex mu_;
  std::string b_;
};

// The first line of a complete output (as Tail::First).
std::string FirstLine(std::string_view b);

// The command line and messages with library paths ("file:<path>") replaced by <input>.
std::pair<std::vector<std::string>, std::string> MaskInput(const std::vector<std::string>& args,
                                                           const std::string& messages);

// The error of an engine process that failed: its kind (kErrUnreadable or
// kErrConversionFailed) and its cause are both recognised through it; its log details are
// the engine, the masked command line, the exit code and the masked last messages.
class Failure final : public ErrorValue, public logging::Detailed {
 public:
  Error kind, cause;
  std::string first;
  std::vector<std::string> args;
  int exit_code = 0;
  std::string stderr_text;

  std::string Message() const override;
  std::string_view TypeName() const override { return "ffmpeg.Failure"; }
  std::vector<logging::Attr> LogDetail() const override;
};
// The Failure of an ended engine process: status is how it ended (none when the wait
// itself failed, wait_error then says why); args is the command line as started.
Error MakeFailure(const std::optional<ExitStatus>& status, const Error& wait_error, const std::vector<std::string>* args,
                  const Tail& tail, bool unreadable);

// The processors a run is pinned to, and the release of its claim (safe to call often).
struct Claim {
  std::vector<int> cpus;
  std::function<void()> release;
};
// A lone run light on the processor (copied video, or a card that decodes and encodes
// without processor filters) gets the fast processors of a big.LITTLE machine.
Claim ClaimCPUs(const transcoding::Spec& spec);

namespace detail {
// Replaces the machine's fast processors that ClaimCPUs hands out (tests).
void SetFastCPUs(std::vector<int> cpus);
}  // namespace detail

// The options of a whole-file conversion after its input, ending with the output name.
std::vector<std::string> ConvertArgs(const std::string& name, const transcoding::ConvertSpec& spec);
// The fraction of duration an "out_time_us=" report line gives (at most 0.99); none for
// another line, a value that does not parse or is negative, or a duration of 0 or less.
std::optional<double> ConvertFraction(std::string_view line, Duration duration);
// Turns a conversion's progress reports, as they arrive in pieces, into calls of progress
// (may be empty) with each fraction.
class ConvertProgress {
 public:
  ConvertProgress(Duration duration, std::function<void(double)> progress)
      : duration_(duration), progress_(std::move(progress)) {}
  void Write(std::string_view b);

 private:
  Duration duration_;
  std::function<void(double)> progress_;
  std::string pending_;
};

// Appends text to a file, creating it with mode 0644.
Status AppendLine(const std::string& path, std::string_view text);

// An engine's standard output collected up to a limit.
class CappedOutput {
 public:
  explicit CappedOutput(size_t max) : max_(max) {}
  // Refused past the limit ("engine output past %d bytes"): the engine then fails on a
  // broken pipe.
  Status Write(std::string_view b);
  const std::string& String() const { return buf_; }
  bool Over() const { return over_; }
  // Explains a failed wait: the limit passed, or the time limit reached; none otherwise.
  Error Exceeded(const Context& ctx, Duration limit) const;

 private:
  std::string buf_;
  size_t max_;
  bool over_ = false;
};

// The time of the first packet of a framecrc listing.
std::optional<Duration> ParseFramecrc(std::string_view out);
// Makes the encoded audio of a copied-video run start with its first video frame at t.
void AlignAudio(std::vector<std::string>& before, std::vector<std::string>& after, Duration t);

// The tone table for a source peak in nits (the whole "tone.cube" text), the PQ decoding it
// uses, and its file: written once per folder as "tone.cube" (through "tone.cube.tmp").
std::string ToneTable(double peak);
double PQToLinear(double v);
Status WriteToneTable(const std::string& folder, double peak_nits);
// A path quoted as an option value inside a filter chain.
std::string EscapeFilterPath(std::string_view p);

// Whether a resized HLS run's playlist shows its second initialisation section.
bool ResizedPlaylist(const std::string& folder);
// The tallest picture the processor keeps up with, from its 1080p encoder rate (frames per
// second): 2160, 1440, 1080 or 720.
int MaxHeightFor(double r0);
// A VA-API chain's label ("Intel · renderD128").
std::string VaapiLabel(const std::string& driver, const std::string& node);
// A card's memory from its files under sysfs_root ("/sys"): total, used, own memory.
struct VRAM {
  int64_t total = 0, used = 0;
  bool own = false;
};
VRAM VramOf(const std::string& node, const std::string& sysfs_root = "/sys");
// The first line of nvidia-smi's name,memory.total,memory.used (MiB): name and bytes.
struct SMI {
  std::string name;
  int64_t total = 0, used = 0;
  bool ok = false;
};
SMI ParseSMI(std::string_view text);

// Applies one progress report line ("out_time_us=...", "speed=...") to the position (ns)
// and speed; other lines and values that do not parse (N/A) change nothing.
void ApplyProgress(std::string_view line, std::atomic<int64_t>& pos, std::atomic<double>& speed);

}  // namespace quillmere::ffmpeg
