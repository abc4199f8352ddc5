/*
 * Runs one program through a launcher process and starts it again, with growing waits, each time
 * it ends. Run checks the policy and loops over Once, which makes the channel and the standard
 * error pipe, starts the launcher and blocks until the process is gone. The Attempt that Once
 * returns decides whether Run gives up or goes round again. Meanwhile a TailCopy thread drains
 * standard error into a TailBuffer, where LauncherReason looks for the launcher's message. The
 * state, reason, start count and process id are shared with callers of Status under mu_.
 */
#include "modules/sandbox/supervisor.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/format.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/timer.h"
#include "modules/sandbox/entry.h"

namespace quillmere::sandbox {

namespace {

using namespace std::chrono_literals;

constexpr size_t kTail = 4096;
// How long a stopped program has between SIGTERM and SIGKILL, and how long the copy of its
// standard error may go on after it ended.
constexpr Duration kStopGrace = 5s;
constexpr Duration kTailGrace = 5s;

int64_t Monotonic() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Copies a program's standard error into the tail until the pipe ends, or until the grace
// after the program's end has passed (a process that left the group may keep it open).
class TailCopy {
 public:
  TailCopy(int fd, TailBuffer& tail) : fd_(fd), thread_([this, &tail] { Copy(tail); }) {}
  ~TailCopy() { Finish(); }
  // Owns the end of the copy: sets the deadline, joins the thread and only then closes the
  // descriptor the thread was reading. A second call, such as the destructor's after an explicit
  // one, finds nothing to join and does nothing.
  void Finish() {
    if (!thread_.joinable()) return;
    deadline_.store(Monotonic() + std::chrono::nanoseconds(kTailGrace).count());
    thread_.join();
    close(fd_);
  }

 private:
  void Copy(TailBuffer& tail) {
    char buf[4096];
    for (;;) {
      // Zero means that Finish has not been called yet. The poll below waits at most 100 ms, so a
      // deadline stored during it is noticed soon even when the pipe stays silent.
      int64_t until = deadline_.load();
      if (until != 0 && Monotonic() >= until) return;
      pollfd p{fd_, POLLIN, 0};
      int n = poll(&p, 1, 100);
      if (n < 0 && errno != EINTR) return;
      if (n <= 0) continue;
      ssize_t got = read(fd_, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) return;
      tail.Write(std::string_view(buf, static_cast<size_t>(got)));
    }
  }
  int fd_;
  std::atomic<int64_t> deadline_{0};
  // Must stay the last member: members are initialised in declaration order, and the thread reads
  // fd_ and deadline_ as soon as it starts.
  std::thread thread_;
};

}  // namespace

std::vector<std::string> LauncherFlags(const Policy& p) {
  std::vector<std::string> a = {"-exec-dir", p.exec_dir, "-data", p.data_dir};
  for (const std::string& ro : p.read_only) {
    a.push_back("-ro");
    a.push_back(ro);
  }
  if (p.network) a.push_back("-net");
  if (p.signal_filter) a.push_back("-signal-filter");
  if (p.own_proc) a.push_back("-own-proc");
  if (p.landlock_abi > 0) {
    a.push_back("-landlock-abi");
    a.push_back(std::to_string(p.landlock_abi));
  }
  if (p.memory_mib != 0) {
    a.push_back("-mem");
    a.push_back(std::to_string(p.memory_mib));
  }
  if (p.file_mib != 0) {
    a.push_back("-fsize");
    a.push_back(std::to_string(p.file_mib));
  }
  return a;
}

std::string LauncherReason(std::string_view tail) {
  std::string reason;
  for (std::string_view line : strings::Split(strings::TrimSpace(tail), "\n")) {
    // Nine is the length of "sandbox: ". A later match overwrites an earlier one, which is how the
    // last reason wins.
    if (line.starts_with("sandbox: ")) reason = std::string(line.substr(9));
  }
  return reason;
}

void TailBuffer::Write(std::string_view b) {
  std::lock_guard lock(mu_);
  // A piece at least as long as the limit replaces everything. Otherwise the oldest bytes go: with
  // a limit of 4096, 4000 bytes held and 200 arriving, the first 104 are erased.
  if (b.size() >= max_) {
    b_.assign(b.substr(b.size() - max_));
    return;
  }
  b_.append(b);
  if (b_.size() > max_) b_.erase(0, b_.size() - max_);
}

std::string TailBuffer::Bytes() const {
  std::lock_guard lock(mu_);
  return b_;
}

std::vector<std::string> Supervisor::CommandLine() const {
  std::vector<std::string> line = {launcher};
  line.insert(line.end(), prefix.begin(), prefix.end());
  std::vector<std::string> flags = LauncherFlags(policy);
  line.insert(line.end(), flags.begin(), flags.end());
  // Separates the policy flags from the program, whose own arguments may also begin with a dash.
  line.push_back("--");
  line.push_back(program);
  line.insert(line.end(), args.begin(), args.end());
  return line;
}

Standing Supervisor::Status() const {
  std::lock_guard lock(mu_);
  return {state_, reason_, starts_, pid_};
}

void Supervisor::Set(std::string_view state, std::string reason) {
  std::lock_guard lock(mu_);
  state_ = std::string(state);
  reason_ = std::move(reason);
}

Supervisor::Attempt Supervisor::Once(const Context& ctx) {
  Attempt a;
  if (before_start) {
    if (quillmere::Status st = before_start(); !st) {
      // Uses the launcher's own exit status for this case, so Run treats both alike and does not
      // retry.
      a.status = kExitNoSandbox;
      a.reason = st.error().Message();
      return a;
    }
  }
  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    a.error = Errorf("create the module's channel: %w", Error::Errno(errno));
    a.not_started = true;
    return a;
  }
  int server = pair[0], child = pair[1];
  int err[2];
  if (pipe2(err, O_CLOEXEC) != 0) {
    a.error = Errorf("create the module's channel: %w", Error::Errno(errno));
    a.not_started = true;
    close(server);
    close(child);
    return a;
  }

  Command cmd;
  cmd.path = launcher;
  cmd.args = CommandLine();
  cmd.env = std::vector<std::string>{};  // the launcher builds the program's environment
  cmd.stderr_fd = err[1];
  cmd.extra_files = {child};
  cmd.own_process_group = true;
  cmd.kill_with_parent = true;
  Result<Process> p = Start(cmd);
  // The parent must drop its copies of both child ends. While it held the write end, the pipe
  // would not end with the program and each run would wait out the tail grace.
  close(err[1]);
  close(child);  // the server's copy of the program's end
  if (!p) {
    close(err[0]);
    close(server);
    a.error = p.error();
    a.not_started = true;
    return a;
  }
  // Declared before copy, so it is destroyed after the thread that writes to it has been joined.
  TailBuffer tail(kTail);
  TailCopy copy(err[0], tail);
  {
    std::lock_guard lock(mu_);
    starts_++;
    state_ = std::string(kRunning);
    reason_.clear();
    pid_ = p->pid();
  }
  // Tells who closes the server's end: on_start's owner once it was called, this function
  // otherwise.
  bool handed = false;
  if (on_start) {
    on_start(server);
    handed = true;
  }

  // The end of ctx asks the whole group to stop, and forces it a grace later.
  Process proc = *p;
  // Guards force, which the callback for the end of ctx may set while this function goes on to
  // stop it.
  std::mutex timer_mu;
  Timer force;
  Result<ExitStatus> st = [&] {
    DoneRegistration stop = ctx.OnDone([&] {
      (void)proc.SignalGroup(SIGTERM);
      std::lock_guard lock(timer_mu);
      force = AfterFunc(kStopGrace, [proc]() mutable { (void)proc.SignalGroup(SIGKILL); });
    });
    return proc.WaitKillingGroup();
  }();
  {
    // Cancels a SIGKILL still pending, since the group it was meant for has already been waited
    // for.
    std::lock_guard lock(timer_mu);
    force.Stop();
  }
  if (!handed) close(server);
  // Comes before the tail is read below, or the launcher's last line might not have been copied
  // yet.
  copy.Finish();
  if (!st) {
    a.error = st.error();
    return a;
  }
  a.status = st->Exited() ? st->code : -1;
  a.reason = LauncherReason(tail.Bytes());
  return a;
}

void Supervisor::Run(const Context& ctx) {
  Duration min = min_backoff > Duration::zero() ? min_backoff : Duration(1s);
  Duration max = max_backoff > Duration::zero() ? max_backoff : Duration(60s);
  Duration stable = stable_after > Duration::zero() ? stable_after : Duration(300s);
  int limit = max_crashes > 0 ? max_crashes : 5;

  if (quillmere::Status valid = policy.Validate(); !valid) {
    Set(kUnavailable, valid.error().Message());
    return;
  }
  int failures = 0;
  Duration next = min;
  for (;;) {
    Set(kStarting, "");
    auto began = std::chrono::steady_clock::now();
    Attempt a = Once(ctx);
    // Looked at before the attempt is judged, so an end caused by stopping is not counted as a
    // failure.
    if (ctx.Done()) break;
    if (a.status == kExitNoSandbox && !a.error) {
      Set(kUnavailable, a.reason);
      return;
    }
    if (a.not_started) {
      Set(kUnavailable, "cannot start: " + a.error->Message());
      return;
    }
    Duration wait = min;
    // Any end counts as a failure, exit 0 included. With the defaults, quick ends are followed by
    // waits of 1, 2, 4 and 8 s, and the fifth gives up. A run of at least stable_after restarts
    // the count at 1 and the wait at min.
    if (std::chrono::steady_clock::now() - began < stable) {
      failures++;
      wait = next;
    } else {
      failures = 1;
      next = min;
    }
    if (failures >= limit) {
      Set(kError, Sprintf("stopped after %d failures in a row", failures));
      return;
    }
    Set(kRestarting, Sprintf("failure %d: exit %d", failures, a.status));
    if (ctx.WaitFor(wait)) break;
    next = std::min(wait * 2, max);
  }
  Set(kStopped, "");
}

}  // namespace quillmere::sandbox
