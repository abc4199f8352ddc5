#include "platform/mediaexec/mediaexec.h"

#include <glob.h>
#include <sched.h>

#include <algorithm>
#include <climits>
#include <fstream>
#include <sstream>

#include "base/path.h"
#include "base/strings.h"

namespace quillmere::mediaexec {

namespace {

// The engine's own library folder: lib beside the engine's folder.
std::string EngineLibDir(std::string_view engine) { return path::JoinPath(path::Dir(path::Dir(engine)), "lib"); }

bool ReadMask(pid_t pid, cpu_set_t* set) {
  CPU_ZERO(set);
  return sched_getaffinity(pid, sizeof(cpu_set_t), set) == 0;
}

std::vector<int> Members(const cpu_set_t& set) {
  std::vector<int> out;
  for (int i = 0; i < CPU_SETSIZE; ++i) {
    if (CPU_ISSET(i, &set)) out.push_back(i);
  }
  return out;
}

}  // namespace

std::vector<std::string> AllowedDriverFolders(std::string_view engine) {
  return {path::JoinPath(EngineLibDir(engine), "dri"), "/usr/lib/x86_64-linux-gnu/dri", "/usr/lib64/dri",
          "/usr/lib/dri", "/usr/local/lib/dri"};
}

std::vector<std::string> VADriversEnv(std::string_view engine, std::string_view drivers) {
  if (drivers.empty()) return {};
  const std::vector<std::string> allowed = AllowedDriverFolders(engine);
  for (std::string_view part : strings::Split(drivers, ":")) {
    if (std::find(allowed.begin(), allowed.end(), part) == allowed.end()) return {};
  }
  return {"LIBVA_DRIVERS_PATH=" + std::string(drivers), "ONEVPL_SEARCH_PATH=" + EngineLibDir(engine)};
}

std::vector<int> FastCPUsIn(const std::string& folder) {
  glob_t g{};
  const std::string pattern = path::JoinPath(folder, "cpu[0-9]*", "cpu_capacity");
  std::vector<std::pair<int, long long>> caps;
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      std::string file = g.gl_pathv[i];
      std::string name = path::Base(path::Dir(file)).substr(3);
      char* end = nullptr;
      long cpu = std::strtol(name.c_str(), &end, 10);
      if (name.empty() || *end != '\0' || cpu < 0 || cpu > INT_MAX) continue;
      std::ifstream in(file);
      std::stringstream text;
      text << in.rdbuf();
      if (!in) {
        ::globfree(&g);
        return {};
      }
      std::string value(strings::TrimSpace(text.str()));
      long long cap = std::strtoll(value.c_str(), &end, 10);
      if (value.empty() || *end != '\0' || cap <= 0) {
        ::globfree(&g);
        return {};
      }
      caps.emplace_back(static_cast<int>(cpu), cap);
    }
  }
  ::globfree(&g);
  if (caps.empty()) return {};
  long long lo = caps[0].second, hi = caps[0].second;
  for (const auto& [cpu, cap] : caps) {
    lo = std::min(lo, cap);
    hi = std::max(hi, cap);
  }
  if (hi < 2 * lo) return {};
  std::vector<int> out;
  for (const auto& [cpu, cap] : caps) {
    if (cap > lo) out.push_back(cpu);
  }
  std::sort(out.begin(), out.end());
  return out;
}

const std::vector<int>& FastCPUs() {
  static const std::vector<int> fast = FastCPUsIn("/sys/devices/system/cpu");
  return fast;
}

std::optional<std::vector<int>> CallerCPUs(pid_t pid) {
  cpu_set_t own, other;
  if (!ReadMask(0, &own) || !ReadMask(pid, &other) || CPU_EQUAL(&own, &other)) return std::nullopt;
  cpu_set_t both;
  CPU_AND(&both, &own, &other);
  return Members(both);
}

Result<Process> StartOn(const Command& cmd, const std::vector<int>& cpus) {
  if (cpus.empty()) return Start(cmd);
  // The mask is the calling thread's own (sched_setaffinity with 0 names the thread), and
  // the child inherits it at its start; other threads never run under the narrowed mask.
  cpu_set_t old;
  if (!ReadMask(0, &old)) return Start(cmd);
  cpu_set_t narrowed;
  CPU_ZERO(&narrowed);
  for (int c : cpus) {
    if (c >= 0 && c < CPU_SETSIZE && CPU_ISSET(c, &old)) CPU_SET(c, &narrowed);
  }
  if (CPU_COUNT(&narrowed) == 0 || CPU_EQUAL(&narrowed, &old)) return Start(cmd);
  if (sched_setaffinity(0, sizeof narrowed, &narrowed) != 0) return Start(cmd);
  Result<Process> p = Start(cmd);
  sched_setaffinity(0, sizeof old, &old);
  return p;
}

}  // namespace quillmere::mediaexec
