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
#include <memory>
#include <mutex>
#include <string>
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

struct Engine {
  std::string path;                // the FFmpeg program; empty: no engine
  readahead::Manager read_ahead;   // may be absent

  // Starts a live conversion writing into folder (its working folder). The context bounds
  // the run: when it ends, the engine is asked to finish (SIGTERM, killed 3 s later) and an
  // engine error is reported.
  Result<std::shared_ptr<transcoding::Run>> Start(const Context& ctx, const transcoding::Spec& spec,
                                                  const std::string& folder) const;
  // None when the engine encodes a short test picture with the processor encoder.
  Status SelfTest(const Context& ctx) const;
  // The version word of the engine's first -version line ("5.1.9-0+deb12u1", "n7.0");
  // ten seconds at most, with the engine environment, unconfined.
  Result<std::string> Version(const Context& ctx) const;
};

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
// detection (none yet), never the server's own.
std::vector<std::string> EngineEnvironment();

// Confinement (when configured), an own process group and death with the server. Call
// after the working folder is set: it becomes the engine's only writable folder.
void SetProcessOptions(Command& cmd);

// An engine command reading a library file: the file opened inside its root and handed over
// as descriptor 3, between the options before and after the input.
struct Input {
  Command cmd;        // not started yet
  storage::File file;  // the server's copy, to close once the engine has started
};
Result<Input> MakeCommand(const std::string& engine, const std::vector<std::string>& before,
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

// Applies one progress report line ("out_time_us=...", "speed=...") to the position (ns)
// and speed; other lines and values that do not parse (N/A) change nothing.
void ApplyProgress(std::string_view line, std::atomic<int64_t>& pos, std::atomic<double>& speed);

}  // namespace quillmere::ffmpeg
