// A fake media engine for detection tests: a shell script that answers each run from the
// rules file beside it (engines get an empty environment, so the rules cannot come through
// it). The first rule whose text the run's arguments hold decides the exit status and what
// is printed; a run no rule matches fails. The driver variables a run gets are matched too,
// as " LIBVA_DRIVERS_PATH=..." and " VK_LOADER_DRIVERS_SELECT=..." after the arguments, and
// appended to "envs" beside the script (one line per run, empty when it got none). Every
// run's arguments are appended to "calls" beside the script; a run that gets
// CUDA_CACHE_PATH leaves "kernel.bin" in that folder and the path in "cuda_cache_path" beside
// the script.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quillmere::testing {

struct FakeRule {
  int code = 0;        // exit status
  std::string print;   // one line printed on standard output ("" prints nothing); no "|"
  std::string when;    // text the arguments must hold ("" matches every run)
  int fill = -1;       // 0..255: writes 76,800 bytes of this value to the last argument
  std::string touch;   // a file made (with its folders) in the run's working folder
};

inline void WriteExecutable(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
  chmod(path.c_str(), 0755);
}

// Rules tried before others.
inline std::vector<FakeRule> RulesBefore(std::vector<FakeRule> first, const std::vector<FakeRule>& then) {
  first.insert(first.end(), then.begin(), then.end());
  return first;
}

// Writes dir/ffmpeg and dir/rules; returns the engine's path.
inline std::string WriteFakeEngine(const std::string& dir, const std::vector<FakeRule>& rules) {
  std::ofstream r(dir + "/rules", std::ios::trunc);
  for (const FakeRule& rule : rules) {
    r << rule.code << "|" << rule.print << "|" << rule.when;
    if (rule.fill >= 0 || !rule.touch.empty()) {
      r << "|" << (rule.fill >= 0 ? std::to_string(rule.fill) : "") << "|" << rule.touch;
    }
    r << "\n";
  }
  r.close();
  const std::string path = dir + "/ffmpeg";
  WriteExecutable(path,
                  "#!/bin/sh\n"
                  "here=$(dirname \"$0\")\n"
                  "args=\"$*\"\n"
                  "printf '%s\\n' \"$args\" >> \"$here/calls\"\n"
                  "if [ -n \"$CUDA_CACHE_PATH\" ]; then\n"
                  "  printf '%s\\n' \"$CUDA_CACHE_PATH\" >> \"$here/cuda_cache_path\"\n"
                  "  [ -e \"$CUDA_CACHE_PATH/kernel.bin\" ] || printf kernel > \"$CUDA_CACHE_PATH/kernel.bin\"\n"
                  "fi\n"
                  "drivers=\"\"\n"
                  "[ -n \"$LIBVA_DRIVERS_PATH\" ] && drivers=\" LIBVA_DRIVERS_PATH=$LIBVA_DRIVERS_PATH\"\n"
                  "[ -n \"$VK_LOADER_DRIVERS_SELECT\" ] && "
                  "drivers=\"$drivers VK_LOADER_DRIVERS_SELECT=$VK_LOADER_DRIVERS_SELECT\"\n"
                  "printf '%s\\n' \"$drivers\" >> \"$here/envs\"\n"
                  "for last; do :; done\n"
                  "while IFS='|' read -r code out pat fill touch; do\n"
                  "  case \"$args$drivers\" in\n"
                  "    *\"$pat\"*)\n"
                  "      [ -n \"$fill\" ] && head -c 76800 /dev/zero | tr '\\000' \"\\\\$(printf %o \"$fill\")\" > \"$last\"\n"
                  "      [ -n \"$touch\" ] && mkdir -p \"$(dirname \"$touch\")\" && : > \"$touch\"\n"
                  "      [ -n \"$out\" ] && printf '%s\\n' \"$out\"; exit \"$code\";;\n"
                  "  esac\n"
                  "done < \"$here/rules\"\n"
                  "exit 1\n");
  return path;
}

// Whether any line (of "calls") holds the text.
inline bool Holds(const std::vector<std::string>& lines, const std::string& text) {
  for (const std::string& l : lines) {
    if (l.find(text) != std::string::npos) return true;
  }
  return false;
}

// The permission bits of a path (not followed), 0 when it does not exist.
inline mode_t FileMode(const std::string& p) {
  struct stat st {};
  if (lstat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// The names in a folder (the temporary folder a detection cleans up), in no order.
inline std::vector<std::string> FolderEntries(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename());
  return out;
}

// The lines of a file beside a fake program ("calls"), none when it does not exist.
inline std::vector<std::string> FakeLines(const std::string& file) {
  std::vector<std::string> out;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Writes dir/nvidia-smi answering the queries of NVIDIA detection for a card with the
// given name, memory (MiB) and compute capability; each run is appended to "smi_calls".
inline void WriteFakeSMI(const std::string& dir, const std::string& name, int total, int used, const std::string& cc) {
  std::ostringstream s;
  s << "#!/bin/sh\n"
    << "printf '%s\\n' \"$*\" >> \"$(dirname \"$0\")/smi_calls\"\n"
    << "case \"$*\" in\n"
    << "  *name,memory.total,memory.used*) echo '" << name << ", " << total << ", " << used << "';;\n"
    << "  *memory.total*) echo " << total << ";;\n"
    << "  *memory.free*) echo " << total - used << ";;\n"
    << "  *compute_cap*) echo " << cc << ";;\n"
    << "esac\n";
  WriteExecutable(dir + "/nvidia-smi", s.str());
}

}  // namespace quillmere::testing
