// The installation side of self-update: update-apply (the root applier of a host, one run
// through quillmere-update.service) and launch (the entry of the server's container).
#include <unistd.h>

#include <ctime>
#include <mutex>

#include "app/metadata.h"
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
  if (::geteuid() != 0) {
    err << "update-apply: root only, through quillmere-update.service\n";
    return 2;
  }
  std::optional<config::Config> cfg = LoadFromEnvironment(err);
  if (!cfg) return 2;
  Result<std::vector<updates::Key>> keys = updates::ParseKeys(updates::BuiltinReleaseKeys());
  if (!keys) {
    err << keys.error().Message() << "\n";
    return 1;
  }
  Result<std::string> self = OwnExecutable();
  if (!self) {
    err << self.error().Message() << "\n";
    return 1;
  }
  CommandContext cc(false);
  updates::Applier a = updates::NewApplier(cfg->data_dir, buildinfo::Get().version, *keys, *self, cfg->http_addr);
  a.root = app::ReleaseRoot(modules::repo::BuiltinOfficialKeyText());
  if (Status s = a.Main(cc.context()); !s) {
    err << "update-apply: " << s.error().Message() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace quillmere::cmd
