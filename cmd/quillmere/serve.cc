#include <optional>

#include "app/app.h"
#include "base/flags.h"
#include "base/format.h"
#include "base/path.h"
#include "cmd/quillmere/commands.h"
#include "cmd/quillmere/signals.h"
#include "platform/logging/crash.h"
#include "platform/logging/logger.h"
#include "platform/logging/recent.h"

namespace quillmere::cmd {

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

  // 5. Before any engine can start: how media engines run.
  ConfineMedia(log, *cfg);

  // 6. The crash file: the previous run's report is logged once, then the file is armed.
  std::unique_ptr<logging::CrashOutput> crash;
  if (auto watched = logging::WatchCrashes(path::JoinPath(cfg->data_dir, "crash.log"), log); watched) {
    crash = std::move(*watched);
  } else {
    log.Warn("crashes will not be kept", logging::Err(watched.error()));
  }

  // 7.
  std::optional<CommandContext> signals;
  signals.emplace();

  // 8.
  Status s = app::Run(signals->context(), *cfg, log);

  // 9.
  int status = 0;
  if (!s) {
    log.Error("quillmere exited with error", logging::Err(s.error()));
    status = 1;
  }
  // 10.
  signals.reset();
  // A run that ended by itself leaves an empty crash file.
  if (crash) crash->Close();
  return status;
}

}  // namespace quillmere::cmd
