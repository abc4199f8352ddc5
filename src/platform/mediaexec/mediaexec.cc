/*
 * Builds the arguments, environment entries and processor sets that media engines are started
 * with. The input arguments depend on the engine's version, which is learnt by running the engine
 * and then kept in a mutex-guarded map, so the first call for a path can block while later ones
 * only look it up. The processor helpers deal in plain lists of numbers, and StartOn cuts such a
 * list down to what the calling thread may use before the child gets it.
 */
#include "platform/mediaexec/mediaexec.h"

#include <glob.h>
#include <sched.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>

#include "base/path.h"
#include "base/strings.h"

namespace quillmere::mediaexec {

namespace {

// The engine's own library folder: lib beside the engine's folder.
std::string EngineLibDir(std::string_view engine) { return path::JoinPath(path::Dir(path::Dir(engine)), "lib"); }

// Pid 0 means the calling thread. False when the process is gone or the kernel's mask does not fit
// in a cpu_set_t; the set must not be used then.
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

const std::vector<std::string>& SystemDriverFolders() {
  static const std::vector<std::string> folders = {"/usr/lib/x86_64-linux-gnu/dri", "/usr/lib64/dri", "/usr/lib/dri",
                                                   "/usr/local/lib/dri"};
  return folders;
}

std::vector<std::string> AllowedDriverFolders(std::string_view engine) {
  std::vector<std::string> out = {path::JoinPath(EngineLibDir(engine), "dri")};
  out.insert(out.end(), SystemDriverFolders().begin(), SystemDriverFolders().end());
  return out;
}

// One folder that is not allowed drops both entries, not just that folder. For an engine at
// /opt/m/bin/ffmpeg, "/opt/m/lib/dri:/usr/lib/dri" passes unchanged and ONEVPL_SEARCH_PATH becomes
// /opt/m/lib. The comparison is on text, so "/usr/lib/dri/" does not match.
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
      // One capacity that is unreadable or not a positive number discards the whole answer, since
      // a partial list could give a wrong lowest value.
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
  // Capacities 400 and 1024 count as little and big (1024 >= 800); 600 and 1024 do not (1024 <
  // 1200). Past this test everything above the lowest value is fast: with 250, 700 and 1024, both
  // upper groups are listed.
  if (hi < 2 * lo) return {};
  std::vector<int> out;
  for (const auto& [cpu, cap] : caps) {
    if (cap > lo) out.push_back(cpu);
  }
  // glob sorts by name, which puts cpu10 before cpu2.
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
  // The list is empty when the two sets share no processor, which is not the same as nothing;
  // StartOn starts a command as it is when given an empty list.
  return Members(both);
}

Result<Process> StartOn(const Command& cmd, const std::vector<int>& cpus) {
  if (cpus.empty()) return Start(cmd);
  cpu_set_t own;
  if (!ReadMask(0, &own)) return Start(cmd);
  cpu_set_t narrowed;
  CPU_ZERO(&narrowed);
  for (int c : cpus) {
    // The range is checked before CPU_ISSET indexes the set. Asking for 2, 3 and 9 where the
    // thread may use 0 to 3 leaves 2 and 3.
    if (c >= 0 && c < CPU_SETSIZE && CPU_ISSET(c, &own)) CPU_SET(c, &narrowed);
  }
  if (CPU_COUNT(&narrowed) == 0 || CPU_EQUAL(&narrowed, &own)) return Start(cmd);
  // The child sets its own set before it runs the program, so no thread of this process
  // ever runs under the narrowed one (and children started from the long-lived spawning
  // thread get it too).
  Command pinned = cmd;
  pinned.cpus = Members(narrowed);
  return Start(pinned);
}

const std::string_view kInputFormats =
    "matroska,mov,avi,mpegts,mpegtsraw,mpeg,mpegvideo,asf,flv,ogg,nut,mxf,dv,rm,ivf,obu,av1,h264,hevc,vvc,m4v,vc1,"
    "mp3,flac,wav,w64,aac,ac3,eac3,dts,dtshd,truehd,mlp,aiff,ape,wv,dsf,tta,mpc,mpc8,amr,amrnb,amrwb,au,caf,xwma,"
    "opus,image2,jpeg_pipe,png_pipe,webp_pipe,bmp_pipe,gif,gif_pipe,tiff_pipe,srt,ass,webvtt,microdvd,subviewer,"
    "subviewer1,sami,mpl2,pjs,realtext,stl,jacosub,vplayer,lrc,sup,scc";

std::vector<std::string> InputArgs(const std::string& engine) {
  if (EngineAtLeast(engine, 6, 0)) {
    return {"-protocol_whitelist", "fd", "-format_whitelist", std::string(kInputFormats), "-fd", "3", "-i", "fd:"};
  }
  return {"-protocol_whitelist", "file", "-format_whitelist", std::string(kInputFormats), "-i", "file:/dev/fd/3"};
}

std::vector<std::string> PipeInputArgs() {
  return {"-protocol_whitelist", "pipe", "-format_whitelist", std::string(kInputFormats), "-i", "pipe:0"};
}

bool VersionAtLeast(std::string_view line, int major, int minor) {
  static const std::regex kVersion(R"(version n?(\d+)\.(\d+))");
  std::match_results<std::string_view::const_iterator> m;
  // The empty line of an engine that failed to run ends here too.
  if (!std::regex_search(line.begin(), line.end(), m, kVersion)) return true;
  int found_major = 0, found_minor = 0;
  // Numbers too long to read count as very new.
  if (std::from_chars(m[1].first, m[1].second, found_major).ec != std::errc()) return true;
  if (std::from_chars(m[2].first, m[2].second, found_minor).ec != std::errc()) found_minor = INT_MAX;
  // The minor number counts only between equal majors: 7.0 passes for 6.1, 5.9 fails for 6.0.
  if (found_major != major) return found_major > major;
  return found_minor >= minor;
}

namespace {

// Engine path -> the first line of its version answer; entries are never removed.
struct VersionCache {
  std::mutex mu;
  std::map<std::string, std::string, std::less<>> lines;
};

VersionCache& Versions() {
  // Never destroyed, so threads still running while the process exits can use it.
  static VersionCache* cache = new VersionCache();
  return *cache;
}

}  // namespace

bool EngineAtLeast(const std::string& engine, int major, int minor) {
  VersionCache& cache = Versions();
  std::string line;
  bool known = false;
  {
    std::lock_guard lock(cache.mu);
    if (auto it = cache.lines.find(engine); it != cache.lines.end()) {
      line = it->second;
      known = true;
    }
  }
  // The engine runs with the mutex released, so a slow one does not hold up lookups of other
  // paths; in exchange, two callers may both run it. A failed run stores an empty line and is not
  // repeated for that path.
  if (!known) {
    Command cmd;
    cmd.path = engine;
    cmd.args = {engine, "-hide_banner", "-version"};
    cmd.env = std::vector<std::string>{};
    auto [ctx, cancel] = WithTimeout(Context(), seconds(10));
    Result<std::string> out = Output(ctx, cmd, 64 << 10);
    cancel();
    if (out) line = out->substr(0, out->find('\n'));
    std::lock_guard lock(cache.mu);
    // When two callers raced, the first answer stored wins.
    line = cache.lines.try_emplace(engine, line).first->second;
  }
  return VersionAtLeast(line, major, minor);
}

}  // namespace quillmere::mediaexec
