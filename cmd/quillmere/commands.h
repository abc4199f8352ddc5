// The server program's command line: the dispatcher and the commands it runs.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/netaddr.h"
#include "base/result.h"
#include "platform/config/config.h"
#include "platform/logging/logger.h"

namespace quillmere::cmd {

// The environment file that the maintenance commands read for what the environment lacks.
inline constexpr std::string_view kEnvFile = "/etc/quillmere/quillmere.env";

// The usage text, ending with a newline.
std::string_view UsageText();

// Runs the command named by args[0]; returns the exit status.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// A lookup that answers from base first (a variable set there, even empty, wins) and from
// the environment file at path for what base lacks. The file is read once, now; a missing
// or unreadable file adds nothing.
config::Lookup EnvWithFile(config::Lookup base, const std::string& path);

// Loads the configuration through the environment file; on failure writes the problems to
// err and returns nothing (the caller exits with status 2).
std::optional<config::Config> LoadConfig(std::ostream& err, const std::string& env_file = std::string(kEnvFile));

// The confinement step of serve: how media engines will run, said once in the log.
void ConfineMedia(const logging::Logger& log, const config::Config& cfg);
// Whether a connection to the media service's socket can be made (3 seconds at most).
Status MediaServiceUp(const std::string& socket);
// media-service -socket PATH [-ffmpeg PATH] [-ffprobe PATH] [-group G] [-allow A,B].
int MediaService(const std::vector<std::string>& args, std::ostream& err);

int ConfigCheck(std::ostream& out, std::ostream& err, const std::string& env_file = std::string(kEnvFile));
int Serve(const std::vector<std::string>& args, std::ostream& err);
// migrate up|status.
int Migrate(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            const std::string& env_file = std::string(kEnvFile));
// backup create [-o file] | verify <file> | restore <file>.
int Backup(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
           const std::string& env_file = std::string(kEnvFile));

// module install [-accept digest] [-accept-risk] <file>: installs a module file while the
// server is stopped.
int Module(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
           const std::string& env_file = std::string(kEnvFile));

// update-apply: the root applier of a host installation, one run.
int UpdateApply(std::ostream& err);
// update-agent: the update agent of a container installation, root in the updater container.
int UpdateAgent(std::ostream& err);
// launch [args]: the container's entry, the server (serve by default) under the launcher.
int Launch(const std::vector<std::string>& args, std::ostream& err);

// account reset-password <email>.
int Account(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
            const std::string& env_file = std::string(kEnvFile));
// The addresses of the server's password page printed by account reset-password, in order:
// QUILLMERE_PUBLIC_URL (trailing slashes dropped), then the listening address when it names
// a host, else each home address of the machine and localhost, with the listening port.
std::vector<std::string> ResetURLs(std::string_view http_addr, const config::Lookup& lookup,
                                   const std::function<Result<std::vector<net::InterfaceAddr>>()>& interfaces);

}  // namespace quillmere::cmd
