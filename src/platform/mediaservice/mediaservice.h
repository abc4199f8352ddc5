// The media service: a separate process of the server program, under its own account,
// that runs media engines for the server. Each caller (the launcher's media-run) hands over
// its standard streams, its current folder and the input file; the service checks who is
// asking, admits at most 32 runs at once, confines the engine with the handed folder as its
// data folder, gives it the caller's processor set, makes it follow the caller's priority
// and answers with how it ended. The engine's life is bound to the caller's connection.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/logging/logger.h"

namespace quillmere::mediaservice {

// Runs admitted at once; the next caller is refused at once.
inline constexpr int kMaxRuns = 32;

struct Options {
  // Engine name (as callers ask for it) -> its resolved path.
  std::map<std::string, std::string, std::less<>> programs;
  // Callers admitted; empty: every account that can open the socket.
  std::vector<uid_t> allow_uids;
  // Confine each engine (the published confinement configuration).
  bool confine = false;
  logging::Logger log;
};

// Creates the listening socket at path (whatever was there is removed, missing folders are
// made 0755): group gid with mode 0660, or mode 0666 when gid is -1.
Result<int> Listen(const std::string& path, int gid);
// User ids from decimal numbers or user names.
Result<std::vector<uid_t>> UIDsOf(const std::vector<std::string>& names);
// A group id from a decimal number or a group name.
Result<gid_t> GroupOf(const std::string& name);

// Serves on the listener until ctx ends (then returns nothing, after ending the runs still
// going and closing the listener) or accepting fails (that error).
Status Serve(const Context& ctx, int listener, const Options& opts);

}  // namespace quillmere::mediaservice
