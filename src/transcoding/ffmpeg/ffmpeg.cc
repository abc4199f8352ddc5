#include "transcoding/ffmpeg/ffmpeg.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>

#include "base/format.h"

extern char** environ;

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
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  close(out[1]);
  if (rc != 0) {
    close(out[0]);
    return Fail(Errorf("exec %s: %w", program, Error::Errno(rc)));
  }
  std::string data;
  char buf[4096];
  bool killed = false;
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    int n = poll(&p, 1, 50);
    if (ctx.Done()) {
      kill(pid, SIGKILL);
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
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (killed) return Fail(Errorf("exec %s: %w", program, ctx.Err()));
  if (WIFSIGNALED(status)) return Fail(Errorf("exec %s: killed by signal %d", program, WTERMSIG(status)));
  if (WEXITSTATUS(status) != 0) return Fail(Errorf("exec %s: exit status %d", program, WEXITSTATUS(status)));
  return data;
}

}  // namespace quillmere::ffmpeg
