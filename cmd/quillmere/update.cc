// The installation side of self-update: update-apply (the root applier of a host, one run
// through quillmere-update.service), update-agent (the updater container's agent) and launch
// (the entry of the server's container).
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include <ctime>
#include <expected>
#include <mutex>

#include "app/metadata.h"
#include "base/format.h"
#include "base/process.h"
#include "cmd/quillmere/commands.h"
#include "cmd/quillmere/signals.h"
#include "modules/repo/builtin.h"
#include "platform/buildinfo/buildinfo.h"
#include "updates/applier.h"
#include "updates/build.h"
#include "updates/launcher.h"

namespace quillmere::cmd {

namespace {

// The configuration of these commands: the environment alone, never the environment file.
std::optional<config::Config> LoadFromEnvironment(std::ostream& err) {
  Result<config::Config> cfg = config::Load(config::Getenv);
  if (!cfg) {
    err << "invalid configuration:\n" << cfg.error().Message() << "\n";
    return std::nullopt;
  }
  return *cfg;
}

// A plain logger on err: each line begins with the local date and time.
std::function<void(const std::string&)> PlainLog(std::ostream& err) {
  auto mu = std::make_shared<std::mutex>();
  return [&err, mu](const std::string& line) {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &tm);
    std::lock_guard lock(*mu);
    err << stamp << " " << line << std::endl;
  };
}

// What both root commands need before they act: root, the environment's configuration and
// the build's release keys; the exit status when one is missing (said on err).
struct RootStart {
  config::Config cfg;
  std::vector<updates::Key> keys;
};

std::expected<RootStart, int> StartAsRoot(std::ostream& err, std::string_view refusal) {
  if (::geteuid() != 0) {
    err << refusal << "\n";
    return std::unexpected(2);
  }
  std::optional<config::Config> cfg = LoadFromEnvironment(err);
  if (!cfg) return std::unexpected(2);
  Result<std::vector<updates::Key>> keys = updates::ParseKeys(updates::BuiltinReleaseKeys());
  if (!keys) {
    err << keys.error().Message() << "\n";
    return std::unexpected(1);
  }
  return RootStart{std::move(*cfg), std::move(*keys)};
}

}  // namespace

int Launch(const std::vector<std::string>& args, std::ostream& err) {
  std::optional<config::Config> cfg = LoadFromEnvironment(err);
  if (!cfg) return 2;
  Result<std::string> self = OwnExecutable();
  if (!self) {
    err << self.error().Message() << "\n";
    return 1;
  }
  CommandContext cc;
  updates::Launcher l{.data_dir = cfg->data_dir,
                      .program = *self,
                      .version = buildinfo::Get().version,
                      .args = args.empty() ? std::vector<std::string>{"serve"} : args,
                      .logf = PlainLog(err)};
  return l.Run(cc.context());
}

int UpdateApply(std::ostream& err) {
  std::expected<RootStart, int> start = StartAsRoot(err, "update-apply: root only, through quillmere-update.service");
  if (!start) return start.error();
  Result<std::string> self = OwnExecutable();
  if (!self) {
    err << self.error().Message() << "\n";
    return 1;
  }
  CommandContext cc(false);
  updates::Applier a =
      updates::NewApplier(start->cfg.data_dir, buildinfo::Get().version, start->keys, *self, start->cfg.http_addr);
  a.root = app::ReleaseRoot(modules::repo::BuiltinOfficialKeyText());
  if (Status s = a.Main(cc.context()); !s) {
    err << "update-apply: " << s.error().Message() << "\n";
    return 1;
  }
  return 0;
}

int UpdateAgent(std::ostream& err) {
  std::expected<RootStart, int> start = StartAsRoot(err, "update-agent: root only, in the updater container");
  if (!start) return start.error();
  const char* health = std::getenv("QUILLMERE_UPDATE_HEALTH_URL");
  std::string health_url = health != nullptr && *health != '\0' ? health : std::string(updates::kAgentHealthURL);
  CommandContext cc;
  std::function<void(const std::string&)> log = PlainLog(err);
  updates::Applier a =
      updates::NewContainerApplier(start->cfg.data_dir, buildinfo::Get().version, start->keys, health_url);
  a.root = app::ReleaseRoot(modules::repo::BuiltinOfficialKeyText());
  // In a container the host name is the container's short id: the agent's own container.
  struct stat st {};
  char host[HOST_NAME_MAX + 1] = {};
  std::string socket(updates::kDockerSocket);
  if (::stat(socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && ::gethostname(host, sizeof host - 1) == 0 &&
      host[0] != '\0')
    a.UseDocker(socket, host);
  log(Sprintf("update-agent: version %s, waiting for requests", a.version));
  if (Status s = a.Agent(cc.context(), log); !s) {
    err << "update-agent: " << s.error().Message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace quillmere::cmd
