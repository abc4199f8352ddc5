#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"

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

// Extra descriptors first go to high numbers, so that placing one at 3 never closes
// another that is still to be placed.
constexpr int kParkedBase = 1000;

// The ordinary start: posix_spawn.
Result<pid_t> Spawn(const Command& cmd, char* const* argv, char* const* envp) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  struct Cleanup {
    posix_spawn_file_actions_t* a;
    posix_spawnattr_t* t;
    ~Cleanup() {
      posix_spawn_file_actions_destroy(a);
      posix_spawnattr_destroy(t);
    }
  } cleanup{&actions, &attr};

  // The folder first: it may be named through one of this process's descriptors
  // ("/proc/self/fd/N"), which the steps below move or close.
  if (!cmd.dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, cmd.dir.c_str());
  for (size_t i = 0; i < cmd.extra_files.size(); ++i) {
    posix_spawn_file_actions_adddup2(&actions, cmd.extra_files[i], kParkedBase + static_cast<int>(i));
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
    posix_spawn_file_actions_adddup2(&actions, kParkedBase + static_cast<int>(i), 3 + static_cast<int>(i));
    posix_spawn_file_actions_addclose(&actions, kParkedBase + static_cast<int>(i));
  }
  // Whatever else is open here, close-on-exec or not, stays behind.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3 + static_cast<int>(cmd.extra_files.size()));

  if (cmd.own_process_group) {
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
  }
  pid_t pid = 0;
  int rc = posix_spawn(&pid, cmd.path.c_str(), &actions, &attr, argv, envp);
  if (rc != 0) return Fail(Error::Errno(rc));
  return pid;
}

// Everything the forked child needs, prepared before the fork: the child shares this
// process's memory until it executes the program and only makes system calls.
struct ForkPlan {
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;
  int streams[3];
  const int* extra;
  int extra_count;
  bool own_group;
  bool kill_with_parent;
  pid_t parent;
  bool pin;
  cpu_set_t cpus;
  sigset_t mask;  // the mask of the thread that asked for the start, the child's
  volatile int err;
  volatile int stage;
};

// Moves a descriptor to a number; a descriptor already there loses close-on-exec.
bool Place(int fd, int target) {
  if (fd == target) return fcntl(fd, F_SETFD, 0) == 0;
  return dup2(fd, target) >= 0;
}

[[noreturn, gnu::noinline]] void ChildExec(ForkPlan* plan) {
  auto fail = [plan](int stage) {
    plan->err = errno;
    plan->stage = stage;
    _exit(127);
  };
  // Handlers of this process must not run in the child while it shares this memory: back
  // to the defaults (the child has its own copy of the handler table; execution would
  // reset them anyway). Ignored signals stay ignored, as with posix_spawn.
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig == SIGKILL || sig == SIGSTOP) continue;
    struct sigaction sa {};
    if (sigaction(sig, nullptr, &sa) != 0) continue;
    if (sa.sa_handler != SIG_DFL && sa.sa_handler != SIG_IGN) {
      sa.sa_handler = SIG_DFL;
      sa.sa_flags = 0;
      sigaction(sig, &sa, nullptr);
    }
  }
  if (plan->own_group && setpgid(0, 0) != 0) fail(1);
  if (plan->kill_with_parent) {
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) fail(2);
    // The parent may have gone before the request was made.
    if (getppid() != plan->parent) _exit(127);
  }
  if (plan->pin && sched_setaffinity(0, sizeof plan->cpus, &plan->cpus) != 0) fail(3);
  if (plan->dir != nullptr && chdir(plan->dir) != 0) fail(5);
  for (int i = 0; i < plan->extra_count; ++i) {
    if (dup2(plan->extra[i], kParkedBase + i) < 0) fail(4);
  }
  for (int target = 0; target < 3; ++target) {
    int fd = plan->streams[target];
    if (fd == Command::kInherit) continue;
    if (fd == Command::kDevNull) {
      int null = open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      if (null < 0 || (null != target && (dup2(null, target) < 0 || close(null) != 0))) fail(4);
    } else if (!Place(fd, target)) {
      fail(4);
    }
  }
  for (int i = 0; i < plan->extra_count; ++i) {
    if (dup2(kParkedBase + i, 3 + i) < 0) fail(4);
    close(kParkedBase + i);
  }
  syscall(SYS_close_range, 3 + plan->extra_count, ~0U, 0);
  sigprocmask(SIG_SETMASK, &plan->mask, nullptr);
  execve(plan->path, plan->argv, plan->envp);
  fail(6);
  _exit(127);
}

// The start that posix_spawn cannot make: parent-death signal, processor set.
Result<pid_t> Fork(const Command& cmd, char* const* argv, char* const* envp, const sigset_t& mask) {
  ForkPlan plan{};
  plan.mask = mask;
  plan.path = cmd.path.c_str();
  plan.argv = argv;
  plan.envp = envp;
  plan.dir = cmd.dir.empty() ? nullptr : cmd.dir.c_str();
  plan.streams[0] = cmd.stdin_fd;
  plan.streams[1] = cmd.stdout_fd;
  plan.streams[2] = cmd.stderr_fd;
  plan.extra = cmd.extra_files.data();
  plan.extra_count = static_cast<int>(cmd.extra_files.size());
  plan.own_group = cmd.own_process_group;
  plan.kill_with_parent = cmd.kill_with_parent;
  plan.parent = getpid();
  CPU_ZERO(&plan.cpus);
  for (int c : cmd.cpus) {
    if (c >= 0 && c < CPU_SETSIZE) {
      CPU_SET(c, &plan.cpus);
      plan.pin = true;
    }
  }
  plan.err = 0;
  plan.stage = 0;
  // No handler of this process may run in the child while it shares this memory.
  sigset_t all, own;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &own);
  pid_t pid = vfork();
  if (pid == 0) ChildExec(&plan);
  int saved = errno;
  pthread_sigmask(SIG_SETMASK, &own, nullptr);
  if (pid < 0) return Fail(Error::Errno(saved));
  if (plan.stage != 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return Fail(Error::Errno(plan.err));
  }
  return pid;
}

// The one long-lived thread that starts the children killed with this process.
class Spawner {
 public:
  static Spawner& Get() {
    // Never destroyed: children may be started until the process ends.
    static Spawner* s = new Spawner();
    return *s;
  }
  Result<pid_t> Run(const std::function<Result<pid_t>()>& fn) {
    struct Job {
      const std::function<Result<pid_t>()>* fn;
      std::optional<Result<pid_t>> result;
    } job{&fn, std::nullopt};
    std::unique_lock lock(mu_);
    jobs_.push_back([&job] { job.result.emplace((*job.fn)()); });
    cv_.notify_all();
    done_.wait(lock, [&] { return job.result.has_value(); });
    return *std::move(job.result);
  }

 private:
  Spawner() {
    std::thread([this] {
      std::unique_lock lock(mu_);
      for (;;) {
        cv_.wait(lock, [&] { return !jobs_.empty(); });
        auto fn = std::move(jobs_.front());
        jobs_.pop_front();
        fn();
        done_.notify_all();
      }
    }).detach();
  }
  std::mutex mu_;
  std::condition_variable cv_, done_;
  std::deque<std::function<void()>> jobs_;
};

}  // namespace

struct Process::State {
  pid_t pid;
  std::mutex mu;
  bool reaped = false;
  bool waiting = false;
};

Process::Process(pid_t pid) : s_(std::make_shared<State>()) { s_->pid = pid; }

pid_t Process::pid() const { return s_->pid; }

std::string LookPath(std::string_view name) {
  const char* env = std::getenv("PATH");
  if (!env) return "";
  for (std::string_view dir : strings::Split(env, ":")) {
    if (dir.empty()) dir = ".";
    std::string candidate = path::JoinPath(dir, name);
    struct stat st;
    if (stat(candidate.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0) {
      if (!path::IsAbs(candidate)) continue;  // a program of the working folder is never taken
      return candidate;
    }
  }
  return "";
}

Result<std::string> OwnExecutable() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return Fail(Error::PathErrno("readlink", "/proc/self/exe", errno));
  return std::string(buf, static_cast<size_t>(n));
}

Result<Process> Start(const Command& cmd) {
  std::vector<std::string> args = cmd.args.empty() ? std::vector<std::string>{cmd.path} : cmd.args;
  std::vector<char*> argv = Pointers(args);
  std::vector<char*> envp;
  if (cmd.env) envp = Pointers(*cmd.env);
  char* const* env = cmd.env ? envp.data() : environ;
  Result<pid_t> pid = [&]() -> Result<pid_t> {
    sigset_t mask;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    if (cmd.kill_with_parent) {
      return Spawner::Get().Run([&] { return Fork(cmd, argv.data(), env, mask); });
    }
    if (!cmd.cpus.empty()) return Fork(cmd, argv.data(), env, mask);
    return Spawn(cmd, argv.data(), env);
  }();
  if (!pid) return Fail(Errorf("start %s: %w", cmd.path, pid.error()));
  return Process(*pid);
}

Result<ExitStatus> Process::Wait() { return WaitFor(false); }

Result<ExitStatus> Process::WaitKillingGroup() { return WaitFor(true); }

Result<ExitStatus> Process::WaitFor(bool kill_group) {
  {
    std::lock_guard lock(s_->mu);
    if (s_->reaped || s_->waiting) return Fail(Error::New("process: already waited for"));
    s_->waiting = true;
  }
  // Learn of the end without reaping, so that signals sent meanwhile still reach the
  // (dead) child and never a process that took its number.
  siginfo_t info{};
  while (waitid(P_PID, static_cast<id_t>(s_->pid), &info, WEXITED | WNOWAIT) != 0) {
    if (errno != EINTR) {
      int e = errno;
      std::lock_guard lock(s_->mu);
      s_->waiting = false;
      return Fail(Errorf("wait for process %d: %w", s_->pid, Error::Errno(e)));
    }
  }
  std::lock_guard lock(s_->mu);
  // The group may be empty by now (ESRCH): nothing is left to end.
  if (kill_group) ::kill(-s_->pid, SIGKILL);
  int status = 0;
  while (::waitpid(s_->pid, &status, 0) < 0) {
    if (errno != EINTR) {
      s_->waiting = false;
      return Fail(Errorf("wait for process %d: %w", s_->pid, Error::Errno(errno)));
    }
  }
  s_->reaped = true;
  ExitStatus st;
  if (WIFEXITED(status)) st.code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) st.signal = WTERMSIG(status);
  return st;
}

Status Process::Signal(int sig) {
  std::lock_guard lock(s_->mu);
  if (s_->reaped) return Fail(Error::New("process: already finished"));
  if (::kill(s_->pid, sig) != 0) return Fail(Errorf("signal process %d: %w", s_->pid, Error::Errno(errno)));
  return Ok();
}

Status Process::SignalGroup(int sig) {
  std::lock_guard lock(s_->mu);
  if (s_->reaped) return Fail(Error::New("process: already finished"));
  if (::kill(-s_->pid, sig) != 0) {
    return Fail(Errorf("signal process group %d: %w", s_->pid, Error::Errno(errno)));
  }
  return Ok();
}

Result<Collected> Collect(const Context& ctx, Command cmd, size_t limit, bool with_stderr) {
  int out[2];
  if (pipe2(out, O_CLOEXEC) != 0) return Fail(Errorf("exec %s: %w", cmd.path, Error::Errno(errno)));
  if (cmd.args.empty()) cmd.args.push_back(cmd.path);
  cmd.stdout_fd = out[1];
  if (with_stderr) cmd.stderr_fd = out[1];
  Result<Process> child = Start(cmd);
  close(out[1]);
  if (!child) {
    close(out[0]);
    return Fail(Errorf("exec %s: %w", cmd.path, child.error()));
  }
  Collected c;
  std::atomic<bool> killed{false};
  {
    auto stop = ctx.OnDone([&] {
      killed = true;
      (void)child->Signal(SIGKILL);
    });
    char buf[4096];
    for (;;) {
      ssize_t got = read(out[0], buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      size_t n = static_cast<size_t>(got);
      if (c.out.size() + n > limit) c.over = true;
      c.out.append(buf, std::min(n, limit - std::min(limit, c.out.size())));
    }
    close(out[0]);
    Result<ExitStatus> st = child->Wait();
    if (!st) return Fail(Errorf("exec %s: %w", cmd.path, st.error()));
    c.status = *st;
  }
  if (killed) return Fail(Errorf("exec %s: %w", cmd.path, ctx.Err()));
  return c;
}

Result<std::string> Output(const Context& ctx, Command cmd, size_t limit) {
  std::string path = cmd.path;
  Collected c = TRY(Collect(ctx, std::move(cmd), limit));
  if (c.status.signal != 0) return Fail(Errorf("exec %s: killed by signal %d", path, c.status.signal));
  if (c.status.code != 0) return Fail(Errorf("exec %s: exit status %d", path, c.status.code));
  return std::move(c.out);
}

}  // namespace quillmere
