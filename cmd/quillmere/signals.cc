/*
 * Turns SIGINT and SIGTERM into the cancelling of a context. The handler only writes the signal
 * number to a pipe; a watcher thread reads it and calls the cancel function, which would not be
 * fit to run inside a handler. The pipe is shared by the whole process, so two live contexts would
 * clash.
 */
#include "cmd/quillmere/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace quillmere::cmd {

namespace {

int signal_pipe[2] = {-1, -1};

// Restores errno because the signal may interrupt code that is about to read it.
void OnSignal(int signo) {
  int saved = errno;
  char b = static_cast<char>(signo);
  (void)!write(signal_pipe[1], &b, 1);
  errno = saved;
}

void SetHandlers(void (*handler)(int), bool interrupt) {
  struct sigaction sa {};
  sa.sa_handler = handler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (interrupt) sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);
}

}  // namespace

CommandContext::CommandContext(bool interrupt) : interrupt_(interrupt) {
  auto [ctx, cancel] = WithCancel(Context());
  ctx_ = ctx;
  cancel_ = cancel;
  // Without a pipe no handler is set and no thread starts, so signals keep their effect.
  if (pipe2(signal_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
  SetHandlers(OnSignal, interrupt_);
  watcher_ = std::thread([this] {
    for (;;) {
      pollfd p{signal_pipe[0], POLLIN, 0};
      if (poll(&p, 1, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      char b = 0;
      while (read(signal_pipe[0], &b, 1) == 1) {
        if (b == 0) return;  // the end of the command
        cancel_();
      }
    }
  });
}

CommandContext::~CommandContext() {
  if (watcher_.joinable()) {
    // Handlers go first, so that later signals do not write to a closed pipe. The zero byte, which
    // is no signal number, then ends the watcher before the pipe is closed.
    SetHandlers(SIG_DFL, interrupt_);
    char stop = 0;
    (void)!write(signal_pipe[1], &stop, 1);
    watcher_.join();
    close(signal_pipe[0]);
    close(signal_pipe[1]);
    signal_pipe[0] = signal_pipe[1] = -1;
  }
  cancel_();
}

}  // namespace quillmere::cmd
