/*
 * Runs one engine process to its end, reading its output and error pipes in a single poll loop so
 * that neither can fill up and stall it. OneShotCommand prepares the command, RunOneShot starts it
 * and feeds the sink and the tail, and CaptureOneShot adds a time limit and a size limit. A Killer
 * shared with the context's callback and its timer ends the process on cancellation; its mutex and
 * ended flag settle the race with a normal exit. A third pipe lets the kill break the loop.
 */
#include "transcoding/ffmpeg/oneshot.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "base/timer.h"
#include "transcoding/transcoding.h"

namespace quillmere::ffmpeg::detail {

namespace {

constexpr Duration kWaitDelay = seconds(3);

// Owns one descriptor; -1 means closed, so Close can be called early and again by the destructor.
struct Fd {
  int fd = -1;
  ~Fd() { Close(); }
  void Close() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// The end of the context: SIGTERM now, SIGKILL of the process group when the engine has
// not ended after the wait delay (and a byte on the wake pipe so that the reader stops).
struct Killer {
  Process proc;
  // Borrowed from RunOneShot, which closes it only after End.
  int wake = -1;
  std::mutex mu;
  bool ended = false;
  Timer timer;

  explicit Killer(Process p) : proc(std::move(p)) {}
  void Cancel(const std::shared_ptr<Killer>& self) {
    (void)proc.Signal(SIGTERM);
    std::lock_guard lock(mu);
    if (ended) return;
    // The callback holds the shared pointer, so the Killer lives until the timer has fired or been
    // dropped.
    timer = AfterFunc(kWaitDelay, [self] {
      std::lock_guard lock(self->mu);
      if (self->ended) return;
      (void)self->proc.SignalGroup(SIGKILL);
      char b = 1;
      (void)!::write(self->wake, &b, 1);
    });
  }
  void End() {
    // Waits for a kill in progress; a later one sees ended and neither signals the group nor
    // writes to the pipe.
    std::lock_guard lock(mu);
    ended = true;
    timer.Stop();
  }
};

}  // namespace

// With a limit of 10 the budget is 11: a write of 11 bytes is taken whole and answers true, yet
// Within is then false; 12 bytes answer false.
bool Limited::Write(std::string_view b) {
  const size_t take = std::min(left_, b.size());
  buf_.append(b.substr(0, take));
  left_ -= take;
  return take == b.size();
}

Result<Input> OneShotCommand(const std::string& engine, const std::string& root, const std::string& rel,
                             const std::vector<std::string>& before, const std::vector<std::string>& after,
                             const std::string& folder) {
  transcoding::Spec spec;
  spec.root = root;
  spec.rel_path = rel;
  Result<Input> in = MakeCommand(Context(), engine, before, spec, after);
  if (!in) return Fail(transcoding::Unopened(in.error()));
  in->cmd.dir = folder;
  in->cmd.env = EngineEnvironment();
  SetProcessOptions(in->cmd);
  return in;
}

Result<Ended> RunOneShot(const Context& ctx, Command cmd, const Sink& out, Tail& tail) {
  Fd out_r, out_w, err_r, err_w, wake_r, wake_w;
  int p[2];
  // On an early return the Fd destructors close the pipes already made.
  for (auto [r, w] : {std::pair{&out_r, &out_w}, std::pair{&err_r, &err_w}, std::pair{&wake_r, &wake_w}}) {
    if (::pipe2(p, O_CLOEXEC) != 0) {
      return Fail(Errorf("%w: %v", transcoding::kErrNotStarted, Errorf("ffmpeg: pipe: %w", Error::Errno(errno))));
    }
    r->fd = p[0];
    w->fd = p[1];
  }
  cmd.stdout_fd = out_w.fd;
  cmd.stderr_fd = err_w.fd;
  Ended ended;
  ended.args = cmd.args;
  Result<Process> proc = Start(cmd);
  // The parent's write ends must go, or the reads below would never see the end of the streams.
  out_w.Close();
  err_w.Close();
  if (!proc) return Fail(Errorf("%w: %v", transcoding::kErrNotStarted, proc.error()));
  // Background work: the engine yields to conversions and to the rest of the machine.
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(proc->pid()), 10);

  auto killer = std::make_shared<Killer>(*proc);
  killer->wake = wake_w.fd;
  {
    DoneRegistration reg = ctx.OnDone([killer] { killer->Cancel(killer); });
    char buf[16384];
    bool out_open = true, err_open = true;
    while (out_open || err_open) {
      // poll ignores a negative descriptor, which is how a finished stream drops out.
      pollfd fds[3] = {{out_open ? out_r.fd : -1, POLLIN, 0}, {err_open ? err_r.fd : -1, POLLIN, 0},
                       {wake_r.fd, POLLIN, 0}};
      int n = ::poll(fds, 3, -1);
      if (n < 0 && errno == EINTR) continue;
      // After the kill the loop stops even if some other process still holds a pipe open.
      if (n < 0 || fds[2].revents != 0) break;
      if (fds[0].revents != 0) {
        ssize_t got = ::read(out_r.fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          out_open = false;
        } else if (out && !out(std::string_view(buf, static_cast<size_t>(got)))) {
          // Refused: the engine's next write breaks its output.
          out_r.Close();
          out_open = false;
        }
      }
      if (fds[1].revents != 0) {
        ssize_t got = ::read(err_r.fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
          err_open = false;
        } else {
          tail.Write(std::string_view(buf, static_cast<size_t>(got)));
        }
      }
    }
    Result<ExitStatus> st = proc->Wait();
    // Comes after Wait, so the timed kill stays armed for an engine that closed its pipes but has
    // not exited.
    killer->End();
    if (st) {
      ended.status = *st;
    } else {
      ended.wait_error = st.error();
    }
  }
  return ended;
}

Result<std::string> CaptureOneShot(const Context& ctx, Input in, size_t max, Duration bound) {
  auto [run_ctx, cancel] = WithTimeout(ctx, bound);
  struct Cancel {
    CancelFunc f;
    ~Cancel() { f(); }
  } done{cancel};
  CappedOutput out(max);
  Tail tail;
  Ended ended =
      TRY(RunOneShot(run_ctx, std::move(in.cmd), [&](std::string_view b) { return static_cast<bool>(out.Write(b)); }, tail));
  if (!ended.Success()) {
    // The caller's own context is asked first, so its cancellation is not reported as the time
    // limit of this run.
    if (Error e = ctx.Err(); e) return Fail(e);
    if (Error e = out.Exceeded(run_ctx, bound); e) return Fail(e);
    return Fail(MakeFailure(ended.status, ended.wait_error, &ended.args, tail, false));
  }
  return out.String();
}

}  // namespace quillmere::ffmpeg::detail
