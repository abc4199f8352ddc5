#include <fstream>
#include <map>
#include <memory>

#include "base/format.h"
#include "base/strings.h"
#include "cmd/quillmere/commands.h"

namespace quillmere::cmd {

namespace {

// Reads NAME=value lines: blank lines and "#" comments skipped, name and value trimmed,
// quotes stripped from both ends of the value (not matched in pairs), the last line of a
// name wins. A line longer than 64 KiB ends the reading.
std::map<std::string, std::string> ReadEnvFile(const std::string& path) {
  std::map<std::string, std::string> vars;
  std::ifstream in(path, std::ios::binary);
  if (!in) return vars;
  constexpr size_t kMaxLine = 64 * 1024;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxLine) break;
    std::string_view t = strings::TrimSpace(line);
    if (t.empty() || t[0] == '#') continue;
    strings::Cut kv = strings::CutAt(t, "=");
    if (!kv.found) continue;
    std::string name(strings::TrimSpace(kv.before));
    std::string value(strings::Trim(strings::TrimSpace(kv.after), "\"'"));
    vars[name] = value;
  }
  return vars;
}

}  // namespace

config::Lookup EnvWithFile(config::Lookup base, const std::string& path) {
  auto file = std::make_shared<const std::map<std::string, std::string>>(ReadEnvFile(path));
  return [base = std::move(base), file](std::string_view name) -> config::LookupResult {
    config::LookupResult r = base(name);
    if (r.set) return r;
    auto it = file->find(std::string(name));
    if (it == file->end()) return {};
    return {it->second, true};
  };
}

std::optional<config::Config> LoadConfig(std::ostream& err, const std::string& env_file) {
  Result<config::Config> cfg = config::Load(EnvWithFile(config::Getenv, env_file));
  if (!cfg) {
    err << "invalid configuration:\n" << cfg.error().Message() << "\n";
    return std::nullopt;
  }
  return *cfg;
}

int ConfigCheck(std::ostream& out, std::ostream& err, const std::string& env_file) {
  std::optional<config::Config> cfg = LoadConfig(err, env_file);
  if (!cfg) return 2;
  for (const auto& [key, value] : cfg->Redacted()) out << Sprintf("%-17s %s\n", key, value);
  return 0;
}

}  // namespace quillmere::cmd
