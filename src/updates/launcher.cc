// The container launcher: one child at a time, a waiter thread per child handing its end
// over, and the hold handshake with the update agent through two files.
#include "updates/launcher.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/path.h"
#include "updates/updates.h"

extern char** environ;

namespace quillmere::updates {

namespace {

// The wait outcome of one child, delivered once by its waiter thread (a queue of one).
struct Ending {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<quillmere::Result<ExitStatus>> value;
  bool woken = false;

  void Put(quillmere::Result<ExitStatus> v) {
    std::lock_guard lock(mu);
    value = std::move(v);
    cv.notify_all();
  }
  void Wake() {
    std::lock_guard lock(mu);
    woken = true;
    cv.notify_all();
  }
  // Waits up to d (forever when d is negative) for the outcome or a wake-up; the outcome
  // once it came.
  std::optional<quillmere::Result<ExitStatus>> Take(Duration d) {
    std::unique_lock lock(mu);
    auto ready = [&] { return value.has_value() || woken; };
    if (d < Duration::zero()) cv.wait(lock, ready);
    else cv.wait_for(lock, d, ready);
    woken = false;
    return value;
  }
};

// Stops the child: SIGTERM, then SIGKILL after the grace time.
quillmere::Result<ExitStatus> End(Process& child, Ending& ending, Duration grace) {
  (void)child.Signal(SIGTERM);
  Time until = Now() + grace;
  for (;;) {
    Duration left = until - Now();
    if (left <= Duration::zero()) break;
    if (auto v = ending.Take(left)) return *v;
  }
  (void)child.Signal(SIGKILL);
  for (;;) {
    if (auto v = ending.Take(Duration(-1))) return *v;
  }
}

bool IsDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

int ExitCode(const quillmere::Result<ExitStatus>& waited) {
  if (!waited) return 1;
  if (waited->Exited() && waited->code <= 255) return waited->code;
  return 1;
}

bool Launcher::Held() const {
  struct stat st {};
  return ::lstat(path::JoinPath(app_dir, std::string(kHoldFile)).c_str(), &st) == 0;
}

Command Launcher::Child() const {
  Command c;
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) env.emplace_back(*e);
  std::string release = ReadRelease(app_dir);
  if (!release.empty() && Newer(release, version)) {
    std::string dir = path::JoinPath(app_dir, "release");
    c.path = path::JoinPath(dir, "quillmere");
    env.push_back("QUILLMERE_WEB_DIR=" + path::JoinPath(dir, "web"));
    if (IsDir(path::JoinPath(dir, "clients"))) env.push_back("QUILLMERE_CLIENTS_DIR=" + path::JoinPath(dir, "clients"));
    logf(Sprintf("launch: version %s, from the app volume", release));
  } else {
    c.path = program;
    logf(Sprintf("launch: version %s, from the image", version));
  }
  c.args = {c.path};
  c.args.insert(c.args.end(), args.begin(), args.end());
  c.env = std::move(env);
  c.stdin_fd = Command::kDevNull;
  c.stdout_fd = Command::kInherit;
  c.stderr_fd = Command::kInherit;
  return c;
}

int Launcher::Run(const Context& ctx) const {
  std::string updates = path::JoinPath(data_dir, "updates");
  std::string held = path::JoinPath(updates, std::string(kHeldFile));
  for (;;) {
    if (Held()) {
      // Best effort: without the acknowledgement the agent's own limit decides.
      if (MkdirAll(updates, 0700)) {
        int fd = ::open(held.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) ::close(fd);
      }
      logf("launch: held for an update");
      while (Held()) {
        if (ctx.WaitFor(poll)) return 0;
      }
    }
    ::unlink(held.c_str());
    quillmere::Result<Process> started = Start(Child());
    if (!started) {
      logf(Sprintf("launch: %v", started.error()));
      return 1;
    }
    Process child = *started;
    auto ending = std::make_shared<Ending>();
    std::thread waiter([child, ending]() mutable { ending->Put(child.Wait()); });
    DoneRegistration on_done = ctx.OnDone([ending] { ending->Wake(); });
    bool again = false;
    int code = 0;
    for (;;) {
      if (ctx.Done()) {
        code = ExitCode(End(child, *ending, grace));
        break;
      }
      if (auto v = ending->Take(poll)) {
        code = ExitCode(*v);
        break;
      }
      if (!ctx.Done() && Held()) {
        (void)End(child, *ending, grace);
        again = true;
        break;
      }
    }
    waiter.join();
    if (!again) return code;
  }
}

}  // namespace quillmere::updates
