// The crash file: the report of the last crash of the server, kept across the restart that
// standard error does not survive. WatchCrashes logs the previous report once, empties the
// file and registers it with the fatal-error writer for the next crash.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "platform/logging/logger.h"

namespace quillmere::logging {

// Returned by WatchCrashes; Close stops copying crash reports into the file (a clean stop
// leaves it empty).
class CrashOutput {
 public:
  ~CrashOutput() { Close(); }
  void Close();

 private:
  bool closed_ = false;
};

// Creates the folder (0700), logs the report left in path by the previous run as
// "server crashed (previous run)", truncates the file (0600) and registers it. Call once at
// start, right after the logger is made, with the data directory's "crash.log".
Result<std::unique_ptr<CrashOutput>> WatchCrashes(const std::string& path, const Logger& log);

namespace crash_detail {
inline constexpr size_t kMaxReport = 65536;
inline constexpr size_t kMaxReason = 300;
struct Frame {
  std::string function;
  std::string file;
  int line = 0;
};
struct Parsed {
  std::string reason;
  Frame frame;  // empty function when none was found
};
Result<std::string> ReadCrash(const std::string& path);
Parsed ParseCrash(std::string_view text);
// The file (folder and name) and line of a location line; no file and 0 without ":".
std::pair<std::string, int> ParseFrameFile(std::string_view line);
void LogCrash(const Logger& log, std::string_view text);
}  // namespace crash_detail

}  // namespace quillmere::logging
