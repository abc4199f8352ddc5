// Starting and waiting for child programs.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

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
};

// How a child ended.
struct ExitStatus {
  int code = -1;    // the exit status when it exited
  int signal = 0;   // the signal that killed it, or 0
  bool Exited() const { return signal == 0 && code >= 0; }
  bool Success() const { return signal == 0 && code == 0; }
};

class Process {
 public:
  explicit Process(pid_t pid) : pid_(pid) {}
  pid_t pid() const { return pid_; }
  // Waits for the end of the child (once).
  Result<ExitStatus> Wait();
  // Sends a signal to the child while it runs.
  Status Signal(int sig);

 private:
  pid_t pid_;
  bool waited_ = false;
};

// Starts the command. The child gets its three streams and the extra files, and no other
// descriptor of the caller's.
Result<Process> Start(const Command& cmd);

}  // namespace quillmere
