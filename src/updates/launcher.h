// The entry of the server's container (`quillmere launch`): runs the server as its child,
// the image's program or a newer release the update agent put into the app volume, and
// steps aside while the agent's hold marker exists.
//
//   Launcher l{.data_dir = cfg.data_dir, .program = self, .version = version, .logf = log};
//   return l.Run(ctx);
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/result.h"
#include "base/time.h"

namespace quillmere::updates {

// The app volume shared with the updater container.
inline constexpr std::string_view kAppDir = "/opt/quillmere/app";
// The hold marker in the app volume, and the acknowledgement in the hand-off folder.
inline constexpr std::string_view kHoldFile = "hold";
inline constexpr std::string_view kHeldFile = "held";

struct Launcher {
  std::string app_dir = std::string(kAppDir);
  std::string data_dir;
  std::string program;  // the image's server program
  std::string version;  // its version
  std::vector<std::string> args = {"serve"};
  std::function<void(const std::string& line)> logf = [](const std::string&) {};
  // Tests shorten them: how often the hold is looked at, how long a child has after SIGTERM.
  Duration poll = std::chrono::seconds(1);
  Duration grace = std::chrono::seconds(60);

  // Runs until the child ends or ctx ends; the exit status for the process.
  int Run(const Context& ctx) const;
  // Whether the hold marker exists.
  bool Held() const;
  // The child for the current contents of the app volume.
  Command Child() const;
};

// A child's wait outcome as an exit status: its own status when it exited, else 1.
int ExitCode(const quillmere::Result<ExitStatus>& waited);

}  // namespace quillmere::updates
