/*
 * Carries a crash report from one run of the server into the log of the next. At start
 * WatchCrashes reads the old report, LogCrash turns it into one error record with the help of
 * ParseCrash, and only then is the file truncated and handed to the fatal-error writer; truncating
 * first would lose the report. The returned CrashOutput ends the registration when closed or
 * destroyed, so the caller must hold it for as long as crashes are to be recorded.
 */
#include "platform/logging/crash.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <filesystem>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/fatal/fatal.h"
#include "platform/logging/handler.h"

namespace quillmere::logging {

void CrashOutput::Close() {
  // The destructor calls Close as well; without this test it could clear an output registered
  // after an explicit Close.
  if (closed_) return;
  closed_ = true;
  fatal::ClearCrashOutput();
}

namespace crash_detail {

Result<std::string> ReadCrash(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::PathErrno("open", path, errno));
  std::string text(kMaxReport, '\0');
  size_t got = 0;
  while (got < kMaxReport) {
    ssize_t n = read(fd, text.data() + got, kMaxReport - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close may overwrite errno.
      int e = errno;
      close(fd);
      return Fail(Error::PathErrno("read", path, e));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  close(fd);
  text.resize(got);
  return text;
}

std::pair<std::string, int> ParseFrameFile(std::string_view line) {
  line = strings::TrimSpace(line);
  if (size_t sp = line.find(' ', 1); sp != std::string_view::npos && !line.empty()) line = line.substr(0, sp);
  size_t colon = line.rfind(':');
  if (colon == std::string_view::npos) return {"", 0};
  int number = 0;
  std::string_view digits = line.substr(colon + 1);
  auto r = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (r.ec != std::errc() || r.ptr != digits.data() + digits.size()) number = 0;
  return {std::string(detail::ShortFile(line.substr(0, colon))), number};
}

// The reason is the first line that is not blank. The frame is the first one in a running thread's
// block that MachineryFrame does not claim, with its location read from the line below it.
Parsed ParseCrash(std::string_view text) {
  Parsed out;
  bool have_reason = false;
  bool in_block = false;
  bool have_frame = false;
  std::vector<std::string_view> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() > kMaxReport) break;  // a line too long ends the reading
    lines.push_back(line);
    start = end + 1;
  }
  const std::string marker = std::string(fatal::kThreadMarker) + " ";
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    if (!have_reason) {
      std::string_view t = strings::TrimSpace(line);
      if (t.empty()) continue;
      out.reason = std::string(strings::TruncateUTF8(t, kMaxReason));
      have_reason = true;
      continue;
    }
    if (line.starts_with(marker) && line.find("[running]") != std::string_view::npos) {
      in_block = true;
      continue;
    }
    if (!in_block) continue;
    if (line.empty()) {
      in_block = false;
      continue;
    }
    // Location lines start with a tab, so those of skipped frames are passed over here.
    if (have_frame || line[0] == '\t') continue;
    std::string_view name = line;
    if (size_t paren = name.rfind('('); paren != std::string_view::npos && paren > 0) name = name.substr(0, paren);
    if (fatal::MachineryFrame(name)) continue;
    if (i + 1 >= lines.size()) break;
    if (size_t slash = name.rfind('/'); slash != std::string_view::npos) name = name.substr(slash + 1);
    out.frame.function = std::string(name);
    auto [file, number] = ParseFrameFile(lines[i + 1]);
    out.frame.file = file;
    out.frame.line = number;
    have_frame = true;
    ++i;
  }
  return out;
}

void LogCrash(const Logger& log, std::string_view text) {
  Parsed p = ParseCrash(text);
  if (p.frame.function.empty()) {
    log.Error("server crashed (previous run)", String("reason", p.reason), String("stack", text));
    return;
  }
  // The handler adds a source of its own only where none is present, so on a logger without an
  // open group this one keeps pointing at the crashed frame.
  log.Error("server crashed (previous run)", String("reason", p.reason), String("stack", text),
            GroupAttr("source", String("function", p.frame.function), String("file", p.frame.file),
                      Int("line", p.frame.line)));
}

}  // namespace crash_detail

Result<std::unique_ptr<CrashOutput>> WatchCrashes(const std::string& path, const Logger& log) {
  TRY(MkdirAll(path::Dir(path), 0700));
  // A failed read is ignored, as on a first run when the file does not exist yet.
  if (Result<std::string> old = crash_detail::ReadCrash(path); old && !strings::TrimSpace(*old).empty()) {
    crash_detail::LogCrash(log, *old);
  }
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::PathErrno("open", path, errno));
  Status registered = fatal::SetCrashOutput(fd);
  close(fd);
  if (!registered) return Fail(registered.error());
  return std::make_unique<CrashOutput>();
}

}  // namespace quillmere::logging
