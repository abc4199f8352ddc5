// The run of a one-shot engine job (thumbnails, covers, subtitle cues, fingerprints, preview
// sheets): the engine started at lowered priority, its output handed to a sink, its error
// output kept in a tail, and, when the context ends, asked to finish (SIGTERM) and killed
// with its process group 3 s later. Private to the engine driver.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/result.h"
#include "transcoding/ffmpeg/ffmpeg.h"

namespace quillmere::ffmpeg::detail {

// How a one-shot run ended.
struct Ended {
  std::optional<ExitStatus> status;  // none when the wait itself failed
  Error wait_error;                  // why, then
  std::vector<std::string> args;     // the command line as started
  bool Success() const { return status && status->Success(); }
};

// Takes what the engine writes on its standard output; false refuses the rest (the engine's
// output then breaks).
using Sink = std::function<bool(std::string_view)>;

// Starts the command as it is (environment, process options and working folder already
// set), lowers it to niceness 10 and waits for its end. Fails only when the engine cannot
// be started ("%w: %v" of kErrNotStarted and the cause). A sink of none discards the output.
Result<Ended> RunOneShot(const Context& ctx, Command cmd, const Sink& out, Tail& tail);

// An engine's output kept up to a byte budget of one more than the limit: an output of
// exactly the limit still fits (left ends at 1), a longer one is refused.
class Limited {
 public:
  explicit Limited(size_t limit) : left_(limit + 1) {}
  // Takes what still fits; false when some bytes were refused.
  bool Write(std::string_view b);
  bool Within() const { return left_ > 0; }
  std::string& Bytes() { return buf_; }

 private:
  std::string buf_;
  size_t left_;
};

// The command of a one-shot job reading a library file: the file opened inside root and
// handed over as descriptor 3, the engine environment and the process options (folder: the
// working folder, may be empty). "%w: %v" of kErrUnreadable when the file cannot be opened.
Result<Input> OneShotCommand(const std::string& engine, const std::string& root, const std::string& rel,
                             const std::vector<std::string>& before, const std::vector<std::string>& after,
                             const std::string& folder = "");

// Runs a one-shot command within bound and answers its standard output, kept up to max
// bytes. A failed run answers the caller's cause when its context ended, the limit or time
// passed when one was, the engine's failure otherwise.
Result<std::string> CaptureOneShot(const Context& ctx, Input in, size_t max, Duration bound);

}  // namespace quillmere::ffmpeg::detail
