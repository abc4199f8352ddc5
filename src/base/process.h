// Starting and waiting for child programs.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"

namespace quillmere {

struct Command {
  // Descriptor values for the standard streams.
  static constexpr int kDevNull = -1;  // /dev/null (the default)
  static constexpr int kInherit = -2;  // the caller's own stream

  std::string path;               // the program to run
  std::vector<std::string> args;  // the argument list, its first element the program's name
  std::optional<std::vector<std::string>> env;  // "NAME=value" entries; none: the caller's
  std::string dir;                // working folder; empty: the caller's
  int stdin_fd = kDevNull;
  int stdout_fd = kDevNull;
  int stderr_fd = kDevNull;
  // Descriptors handed on as 3, 4, ... in this order.
  std::vector<int> extra_files;
  // The child leads a process group of its own (Process::SignalGroup reaches it and every
  // program it starts).
  bool own_process_group = false;
  // The child is killed with SIGKILL when this process ends. The kernel ties that signal to
  // the thread that started the child, so such children are started from one process-wide
  // thread that lives as long as the process.
  bool kill_with_parent = false;
  // Processors the child is limited to (empty: the caller's set).
  std::vector<int> cpus;
};

// How a child ended.
struct ExitStatus {
  int code = -1;    // the exit status when it exited
  int signal = 0;   // the signal that killed it, or 0
  bool Exited() const { return signal == 0 && code >= 0; }
  bool Success() const { return signal == 0 && code == 0; }
};

// A started child. Copies share the child; Signal and SignalGroup may be called from other
// threads while one thread waits: a child that has been waited for is never signalled, so
// a reused process id is never hit.
class Process {
 public:
  explicit Process(pid_t pid);
  pid_t pid() const;
  // Waits for the end of the child (once).
  Result<ExitStatus> Wait();
  // The same for a child started with own_process_group; once it has ended and before it is
  // reaped, SIGKILL goes to its whole group, so that nothing it started outlives it (its
  // group number cannot be reused until the reaping).
  Result<ExitStatus> WaitKillingGroup();
  // Sends a signal to the child while it runs.
  Status Signal(int sig);
  // Sends a signal to the child's process group (a child started with own_process_group)
  // while the child runs.
  Status SignalGroup(int sig);

 private:
  Result<ExitStatus> WaitFor(bool kill_group);
  struct State;
  std::shared_ptr<State> s_;
};

// The executable named name in the search path (PATH), as an absolute path; "" when none.
// A program of the working folder is never taken.
std::string LookPath(std::string_view name);

// The path of this program's own executable (/proc/self/exe).
Result<std::string> OwnExecutable();

// Starts the command. The child gets its three streams and the extra files, and no other
// descriptor of the caller's; its signal handlers are the defaults.
Result<Process> Start(const Command& cmd);

// What a command wrote and how it ended.
struct Collected {
  std::string out;    // its standard output (with its standard error when asked)
  bool over = false;  // it wrote more than the limit, which was dropped
  ExitStatus status;
};
// Runs the command to its end, keeping at most limit bytes of its standard output (and of
// its standard error in the same buffer when with_stderr); the command's own streams are
// replaced. The child is killed (SIGKILL) when ctx ends: "exec <path>: <ctx error>".
Result<Collected> Collect(const Context& ctx, Command cmd, size_t limit = 1 << 20, bool with_stderr = false);

// Runs the command to its end and returns what it wrote to standard output once it exits
// with status 0 ("exec <path>: exit status N" or "... killed by signal N" otherwise).
Result<std::string> Output(const Context& ctx, Command cmd, size_t limit = 1 << 20);

}  // namespace quillmere
