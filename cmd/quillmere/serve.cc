#include "base/flags.h"
#include "base/format.h"
#include "cmd/quillmere/commands.h"

namespace quillmere::cmd {

int Serve(const std::vector<std::string>& args, std::ostream& err) {
  std::string roles;
  FlagSet flags("serve", err);
  flags.String("roles", &roles, "comma-separated roles to run (default: all, or QUILLMERE_ROLES)");
  if (!flags.Parse(args)) return 2;

  Result<config::Config> cfg = config::Load(config::Getenv);
  if (!cfg) {
    err << "invalid configuration:\n" << cfg.error().Message() << "\n";
    return 2;
  }
  if (!roles.empty()) {
    Result<std::vector<config::Role>> parsed = config::ParseRoles(roles);
    if (!parsed) {
      err << Sprintf("-roles: %v\n", parsed.error());
      return 2;
    }
    cfg->roles = *parsed;
  }
  err << "serve: the server is not available in this build yet\n";
  return 1;
}

}  // namespace quillmere::cmd
