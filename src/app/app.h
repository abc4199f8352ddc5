// The composition root: Run builds the shared foundations of the server process, starts
// its roles as concurrent tasks, waits until the run is cancelled or a role fails, and then
// closes everything it opened in the reverse order of creation.
//
// Roles: the configured api, worker and scanner, and admin whenever an admin address or
// listener is given. A role that returns an error other than a cancellation ends the whole
// run ("role %s: %w"); one that returns nothing ends alone.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "platform/config/config.h"
#include "platform/logging/logger.h"

namespace quillmere::httpserver {
class Listener;
}

namespace quillmere::app {

// The run's optional inputs; serve passes none.
struct Options {
  // An already listening socket for the HTTP API; none: listen on the configured HTTPAddr.
  std::shared_ptr<httpserver::Listener> listener;
  // An already listening socket for the admin endpoints; none: listen on AdminAddr.
  std::shared_ptr<httpserver::Listener> admin_listener;
};

// Runs the server until ctx is cancelled (nil after a clean stop) or a role fails (its
// error, "role %s: %w"); a failure while building is returned as it is, after the stop
// steps registered so far have run.
Status Run(const Context& ctx, config::Config cfg, const logging::Logger& log, Options opts = {});

}  // namespace quillmere::app
