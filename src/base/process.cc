#include "base/process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/format.h"

extern char** environ;

namespace quillmere {

namespace {

std::vector<char*> Pointers(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const auto& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

Result<Process> Start(const Command& cmd) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    ~Cleanup() { posix_spawn_file_actions_destroy(a); }
  } cleanup{&actions};

  // Extra descriptors first go to high numbers, so that placing one at 3 never closes
  // another that is still to be placed.
  const int base = 1000;
  for (size_t i = 0; i < cmd.extra_files.size(); ++i) {
    posix_spawn_file_actions_adddup2(&actions, cmd.extra_files[i], base + static_cast<int>(i));
  }
  const int streams[3] = {cmd.stdin_fd, cmd.stdout_fd, cmd.stderr_fd};
  for (int target = 0; target < 3; ++target) {
    int fd = streams[target];
    if (fd == Command::kInherit) continue;
    if (fd == Command::kDevNull) {
      posix_spawn_file_actions_addopen(&actions, target, "/dev/null", target == 0 ? O_RDONLY : O_WRONLY, 0);
    } else {
      posix_spawn_file_actions_adddup2(&actions, fd, target);
    }
  }
  for (size_t i = 0; i < cmd.extra_files.size(); ++i) {
    posix_spawn_file_actions_adddup2(&actions, base + static_cast<int>(i), 3 + static_cast<int>(i));
    posix_spawn_file_actions_addclose(&actions, base + static_cast<int>(i));
  }
  // Whatever else is open here, close-on-exec or not, stays behind.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3 + static_cast<int>(cmd.extra_files.size()));
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, cmd.dir.c_str());

  std::vector<std::string> args = cmd.args.empty() ? std::vector<std::string>{cmd.path} : cmd.args;
  std::vector<char*> argv = Pointers(args);
  std::vector<char*> envp;
  if (cmd.env) envp = Pointers(*cmd.env);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, cmd.path.c_str(), &actions, nullptr, argv.data(), cmd.env ? envp.data() : environ);
  if (rc != 0) return Fail(Errorf("start %s: %w", cmd.path, Error::Errno(rc)));
  return Process(pid);
}

Result<ExitStatus> Process::Wait() {
  if (waited_) return Fail(Error::New("process: already waited for"));
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return Fail(Errorf("wait for process %d: %w", pid_, Error::Errno(errno)));
  }
  waited_ = true;
  ExitStatus st;
  if (WIFEXITED(status)) st.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) st.signal = WTERMSIG(status);
  return st;
}

Status Process::Signal(int sig) {
  if (waited_) return Fail(Error::New("process: already finished"));
  if (::kill(pid_, sig) != 0) return Fail(Errorf("signal process %d: %w", pid_, Error::Errno(errno)));
  return Ok();
}

}  // namespace quillmere
