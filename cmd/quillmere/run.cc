/*
 * Picks the command named by the first argument and runs it. Run answers help, config and version
 * itself and looks up the rest in a table of functions that share one signature. The command
 * receives the remaining arguments without its own name, and its return value becomes the exit
 * status. Input that names no command ends with 2 and the usage text on err.
 */
#include <functional>
#include <map>

#include "base/format.h"
#include "cmd/quillmere/commands.h"
#include "modules/sandbox/entry.h"
#include "platform/buildinfo/buildinfo.h"

namespace quillmere::cmd {

// The text is static, so the returned view stays valid after the call. The commands marked
// internal in the table, and launch, are not listed here.
std::string_view UsageText() {
  static constexpr std::string_view kUsage =
      "Usage: quillmere <command>\n"
      "\n"
      "Commands:\n"
      "  serve [-roles api,worker,scanner]  run the server (all roles by default)\n"
      "  migrate up|status                  apply pending migrations (backup first) or list them\n"
      "  backup create [-o file]            consistent copy of the database, safe while running\n"
      "  backup verify <file>               integrity check of a backup\n"
      "  backup restore <file>              replace the database (server stopped; old file kept)\n"
      "  module install <file>              install a module from a file (server stopped)\n"
      "  account reset-password <email>     one-time code for a new password (on the server itself)\n"
      "  config check                       validate configuration and print it, secrets masked\n"
      "  version                            print build information\n"
      "\n"
      "Configuration: the environment, then /etc/quillmere/quillmere.env for what it lacks (not for serve).\n"
      "  QUILLMERE_HTTP_ADDR, QUILLMERE_DATA_DIR (holds the SQLite database;\n"
      "local disk only), QUILLMERE_AUTO_MIGRATE, QUILLMERE_LOG_LEVEL, QUILLMERE_ROLES, "
      "QUILLMERE_TRUSTED_PROXIES, QUILLMERE_SHUTDOWN_TIMEOUT.\n";
  return kUsage;
}

namespace {

using Command = std::function<int(const std::vector<std::string>& rest, std::ostream& out, std::ostream& err)>;

// The commands that exist in this build, by their exact name.
const std::map<std::string, Command, std::less<>>& Commands() {
  // Built on the first call and reused afterwards. The lambdas fit functions of different shapes
  // to one signature: serve drops out, and the two update commands ignore their arguments.
  // Migrate, Backup, Account and Module are called without an environment file, so its declared
  // default applies.
  static const std::map<std::string, Command, std::less<>> commands = {
      {"serve", [](const auto& rest, std::ostream&, std::ostream& err) { return Serve(rest, err); }},
      {"migrate", [](const auto& rest, std::ostream& out, std::ostream& err) { return Migrate(rest, out, err); }},
      {"backup", [](const auto& rest, std::ostream& out, std::ostream& err) { return Backup(rest, out, err); }},
      {"account", [](const auto& rest, std::ostream& out, std::ostream& err) { return Account(rest, out, err); }},
      {"module", [](const auto& rest, std::ostream& out, std::ostream& err) { return Module(rest, out, err); }},
      // Internal: the launcher of confined programs when quillmere-engine cannot serve.
      {"module-exec", [](const auto& rest, std::ostream&, std::ostream& err) { return sandbox::Main(rest, err); }},
      // Internal: the media service, and the launcher's hand-over of an engine run to it.
      {"media-service", [](const auto& rest, std::ostream&, std::ostream& err) { return MediaService(rest, err); }},
      {"media-run", [](const auto& rest, std::ostream&, std::ostream& err) { return sandbox::MediaRun(rest, err); }},
      // Internal: the installation side of self-update.
      {"update-apply", [](const auto&, std::ostream&, std::ostream& err) { return UpdateApply(err); }},
      {"update-agent", [](const auto&, std::ostream&, std::ostream& err) { return UpdateAgent(err); }},
      {"launch", [](const auto& rest, std::ostream&, std::ostream& err) { return Launch(rest, err); }},
  };
  return commands;
}

}  // namespace

int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // Also protects args[0] below. A missing command is an error, with usage on err and status 2,
  // while help that was asked for goes to out with status 0.
  if (args.empty()) {
    err << UsageText();
    return 2;
  }
  const std::string& name = args[0];
  if (name == "-h" || name == "help" || name == "--help") {
    out << UsageText();
    return 0;
  }
  if (name == "config") {
    // Needs exactly these two words: "config" alone or "config check x" prints the usage and
    // returns 2.
    if (args.size() == 2 && args[1] == "check") return ConfigCheck(out, err);
    err << UsageText();
    return 2;
  }
  if (name == "version") {
    out << buildinfo::IndentedJSON(buildinfo::Get()) << "\n";
    return 0;
  }
  auto it = Commands().find(name);
  if (it != Commands().end()) {
    // For "migrate up" the command gets {"up"}, which is why Migrate expects exactly one argument.
    std::vector<std::string> rest(args.begin() + 1, args.end());
    return it->second(rest, out, err);
  }
  // Names match exactly, so "Serve" ends here too.
  err << Sprintf("unknown command %q\n\n", name) << UsageText();
  return 2;
}

}  // namespace quillmere::cmd
