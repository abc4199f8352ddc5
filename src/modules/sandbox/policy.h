// What a confined program may do, and the launcher command lines that carry it.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quillmere::sandbox {

// A plain value, copied freely.
struct Policy {
  std::string exec_dir;               // folder of the program: read and execute
  std::string data_dir;               // the program's writable folder, by path
  int data_fd = 0;                    // or an inherited descriptor of it (0: none)
  std::vector<std::string> read_only; // further paths to read (engines also execute)
  bool network = false;               // IPv4 and IPv6 sockets
  std::vector<std::string> devices;   // device nodes or folders of them, read and write
  bool engine = false;                // a media engine
  bool own_proc = false;              // an engine's own /proc/<pid> and sequenced-packet sockets
  bool signal_filter = false;         // filter signals with seccomp even when Landlock scopes them
  int landlock_abi = 0;               // use at most this Landlock version (0: the kernel's)
  uint64_t memory_mib = 0;            // data segment cap (0: none)
  uint64_t file_mib = 0;              // largest file written (0: none)

  // The first problem of the policy, or nothing.
  Status Validate() const;
};

// Whether path is folder or lies inside it, compared lexically after cleaning.
bool Within(std::string_view path, std::string_view folder);

// The module-exec command line after its command word: the policy, then the program and
// its arguments (the program first).
struct ModuleExecArgs {
  Policy policy;
  std::vector<std::string> program;
};
// Parses with the flag set "module-exec"; messages and usage go to err. Fails on a bad flag
// or on -h.
Result<ModuleExecArgs> ParseModuleExec(const std::vector<std::string>& args, std::ostream& err);

// The media-run command line after its command word.
struct MediaRunArgs {
  std::string socket;
  std::string program;
  std::vector<std::string> engine_args;
};
Result<MediaRunArgs> ParseMediaRun(const std::vector<std::string>& args, std::ostream& err);

}  // namespace quillmere::sandbox
