#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

#include "app/app.h"
#include "base/flags.h"
#include "base/format.h"
#include "cmd/quillmere/commands.h"
#include "base/path.h"
#include "platform/logging/crash.h"
#include "platform/logging/logger.h"
#include "platform/logging/recent.h"

namespace quillmere::cmd {

namespace {

int signal_pipe[2] = {-1, -1};

void OnSignal(int signo) {
  int saved = errno;
  char b = static_cast<char>(signo);
  (void)!write(signal_pipe[1], &b, 1);
  errno = saved;
}

// A context cancelled on the first SIGINT or SIGTERM, from construction until Stop; after
// Stop both signals end the process the default way again.
class SignalContext {
 public:
  explicit SignalContext(const Context& parent) {
    auto [ctx, cancel] = WithCancel(parent);
    ctx_ = ctx;
    cancel_ = cancel;
    if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    watcher_ = std::thread([this] {
      for (;;) {
        pollfd p{signal_pipe[0], POLLIN, 0};
        if (poll(&p, 1, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        char b = 0;
        while (read(signal_pipe[0], &b, 1) == 1) {
          if (b == 0) return;  // Stop
          cancel_();
        }
      }
    });
  }
  ~SignalContext() { Stop(); }

  const Context& context() const { return ctx_; }

  void Stop() {
    if (!watcher_.joinable()) return;
    struct sigaction sa {};
    sa.sa_handler = SIG_DFL;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    char stop = 0;
    (void)!write(signal_pipe[1], &stop, 1);
    watcher_.join();
    close(signal_pipe[0]);
    close(signal_pipe[1]);
    signal_pipe[0] = signal_pipe[1] = -1;
    cancel_();
  }

 private:
  Context ctx_;
  CancelFunc cancel_;
  std::thread watcher_;
};

}  // namespace

int Serve(const std::vector<std::string>& args, std::ostream& err) {
  // 1.
  std::string roles;
  FlagSet flags("serve", err);
  flags.String("roles", &roles, "comma-separated roles to run (default: all, or QUILLMERE_ROLES)");
  if (!flags.Parse(args)) return 2;

  // 2. Configuration problems are reported before any file is touched.
  Result<config::Config> cfg = config::Load(config::Getenv);
  if (!cfg) {
    err << "invalid configuration:\n" << cfg.error().Message() << "\n";
    return 2;
  }
  // 3.
  if (!roles.empty()) {
    Result<std::vector<config::Role>> parsed = config::ParseRoles(roles);
    if (!parsed) {
      err << Sprintf("-roles: %v\n", parsed.error());
      return 2;
    }
    cfg->roles = *parsed;
  }

  // 4. The logger: its run-time level and the recent-problems collector.
  logging::Logger log = logging::NewWith(logging::FdSink(2), cfg->log_format, logging::NewLevel(cfg->log_level),
                                         logging::NewRecent(0, 0));

  // 5. Media confinement (confineMedia) is configured here, with the confinement of media
  // engines.

  // 6. The crash file: the previous run's report is logged once, then the file is armed.
  std::unique_ptr<logging::CrashOutput> crash;
  if (auto watched = logging::WatchCrashes(path::JoinPath(cfg->data_dir, "crash.log"), log); watched) {
    crash = std::move(*watched);
  } else {
    log.Warn("crashes will not be kept", logging::Err(watched.error()));
  }

  // 7.
  SignalContext signals(Context::Background());

  // 8.
  Status s = app::Run(signals.context(), *cfg, log);

  // 9.
  int status = 0;
  if (!s) {
    log.Error("quillmere exited with error", logging::Err(s.error()));
    status = 1;
  }
  // 10.
  signals.Stop();
  // A run that ended by itself leaves an empty crash file.
  if (crash) crash->Close();
  return status;
}

}  // namespace quillmere::cmd
