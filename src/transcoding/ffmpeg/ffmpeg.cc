#include "transcoding/ffmpeg/ffmpeg.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "base/format.h"
#include "base/process.h"

namespace quillmere::ffmpeg {

const Error kErrNoPath = Error::Fixed("ffmpeg: no path");
const Error kErrUnexpectedVersion = Error::Fixed("ffmpeg: unexpected -version output");

Result<std::string> ParseVersion(std::string_view output) {
  std::string_view first = output.substr(0, output.find('\n'));
  std::istringstream in{std::string(first)};
  std::string name, word, version;
  if (in >> name >> word >> version && word == "version") return version;
  return Fail(kErrUnexpectedVersion);
}

Result<std::string> Engine::Version(const Context& ctx) const {
  if (path.empty()) return Fail(kErrNoPath);
  auto [run_ctx, cancel] = WithTimeout(ctx, seconds(10));
  Result<std::string> out = Output(run_ctx, path, {"-hide_banner", "-version"});
  cancel();
  if (!out) return Fail(out.error());
  return ParseVersion(*out);
}

Result<std::string> Output(const Context& ctx, const std::string& program, const std::vector<std::string>& args) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return Fail(Errorf("exec %s: %w", program, Error::Errno(errno)));
  Command cmd;
  cmd.path = program;
  cmd.args.push_back(program);
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.stdout_fd = out[1];
  Result<Process> child = Start(cmd);
  close(out[1]);
  if (!child) {
    close(out[0]);
    return Fail(Errorf("exec %s: %w", program, child.error()));
  }
  std::string data;
  char buf[4096];
  bool killed = false;
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    int n = poll(&p, 1, 50);
    if (ctx.Done()) {
      (void)child->Signal(SIGKILL);
      killed = true;
      break;
    }
    if (n <= 0) continue;
    ssize_t got = read(out[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    // The version query prints a few kilobytes; more is not needed.
    if (data.size() < (1 << 20)) data.append(buf, static_cast<size_t>(got));
  }
  close(out[0]);
  Result<ExitStatus> st = child->Wait();
  if (killed) return Fail(Errorf("exec %s: %w", program, ctx.Err()));
  if (!st) return Fail(Errorf("exec %s: %w", program, st.error()));
  if (st->signal != 0) return Fail(Errorf("exec %s: killed by signal %d", program, st->signal));
  if (st->code != 0) return Fail(Errorf("exec %s: exit status %d", program, st->code));
  return data;
}

}  // namespace quillmere::ffmpeg
