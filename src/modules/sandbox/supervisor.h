// The supervisor keeps one confined program running: it starts it through the launcher
// (module-exec) with a fresh channel on descriptor 3, hands the server's end of the channel
// to its owner, waits for the program to end and restarts it after a doubling wait. It gives
// up when the program fails too often in a row, when the sandbox cannot be entered or when
// the launcher cannot be started, and stops the program when its context ends. It knows
// nothing of what is spoken over the channel.
//
//   sandbox::Supervisor sup;
//   sup.launcher = own_executable;
//   sup.prefix = {"module-exec"};
//   sup.program = bin + "/program";
//   sup.policy = {.exec_dir = bin, .data_dir = data, .memory_mib = 1024};
//   sup.on_start = [&](int fd) { ... };   // takes the descriptor over
//   sup.Run(ctx);                          // returns when ctx ends or it gives up
//   auto [state, reason, starts, pid] = sup.Status();
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "modules/sandbox/policy.h"

namespace quillmere::sandbox {

// Where a supervisor stands (empty before Run).
inline constexpr std::string_view kStarting = "starting";
inline constexpr std::string_view kRunning = "running";
inline constexpr std::string_view kRestarting = "restarting";
inline constexpr std::string_view kUnavailable = "unavailable";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kStopped = "stopped";

// Status of a supervisor, read at once.
struct Standing {
  std::string state;
  std::string reason;  // why it stands there (empty when starting, running or stopped)
  int64_t starts = 0;  // successful starts so far
  pid_t pid = 0;       // the process of the latest start
};

// The policy's flags on the launcher's command line.
std::vector<std::string> LauncherFlags(const Policy& policy);

// The last reason the launcher gave on its standard error: the rest of the last line that
// begins with "sandbox: " (empty when none does).
std::string LauncherReason(std::string_view tail);

// The end of what a program writes on its standard error: the last max bytes.
class TailBuffer {
 public:
  explicit TailBuffer(size_t max) : max_(max) {}
  void Write(std::string_view b);
  std::string Bytes() const;

 private:
  mutable std::mutex mu_;
  size_t max_;
  std::string b_;
};

class Supervisor {
 public:
  // Set before Run.
  std::string launcher;             // the launcher executable (the server's own for modules)
  std::vector<std::string> prefix;  // words before the policy flags ("module-exec")
  std::string program;              // the program run inside the sandbox
  std::vector<std::string> args;    // its own arguments (module programs get none)
  Policy policy;
  // Called in Run's thread after each start with the server's end of the channel, which it
  // takes over; it must return quickly. Without it the end is closed when the run ends.
  std::function<void(int fd)> on_start;
  // Run before each start; an error counts as a sandbox that cannot be entered.
  std::function<quillmere::Status()> before_start;
  Duration min_backoff{};   // first wait before a restart (0: 1 s)
  Duration max_backoff{};   // longest wait (0: 60 s)
  Duration stable_after{};  // a run this long ends a series of failures (0: 300 s)
  int max_crashes = 0;      // failures in a row before giving up (0: 5)

  Supervisor() = default;
  Supervisor(const Supervisor&) = delete;
  Supervisor& operator=(const Supervisor&) = delete;

  // Validates the policy, then starts, watches and restarts the program until ctx ends or it
  // gives up. Called once.
  void Run(const Context& ctx);
  // The state, its reason, the starts and the latest process, read together; any thread.
  Standing Status() const;
  // The launcher's command line (its first element the launcher itself).
  std::vector<std::string> CommandLine() const;

 private:
  struct Attempt {
    int status = -1;
    std::string reason;
    std::optional<Error> error;
    bool not_started = false;  // the launcher or the channel could not be made
  };
  Attempt Once(const Context& ctx);
  void Set(std::string_view state, std::string reason);

  mutable std::mutex mu_;
  std::string state_;
  std::string reason_;
  int64_t starts_ = 0;
  pid_t pid_ = 0;
};

}  // namespace quillmere::sandbox
