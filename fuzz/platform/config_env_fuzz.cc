// The configuration read from an environment given as bytes ("NAME=value" lines); when it
// loads, its printable view is made too. The list of roles is read by the load itself, from
// QUILLMERE_ROLES.
#include <stdlib.h>

#include <map>
#include <string>

#include "base/strings.h"
#include "fuzz/fuzz.h"
#include "platform/config/config.h"

// The programs (ffmpeg, ffprobe), when not named, are looked for beside the executable and in
// the process's PATH on every load: a lookup on disk, not a reading of the input, and a
// quarter of the time of a load. So an input that names neither gets a file that is always
// there (the target itself), and the PATH of an input that does is one short list, the same
// whoever runs the target.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("PATH", "/usr/bin:/bin", 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  std::map<std::string, std::string, std::less<>> env;
  for (std::string_view line : strings::Split(fuzz::Text(data, size), "\n")) {
    strings::Cut kv = strings::CutAt(line, "=");
    if (kv.found) env[std::string(kv.before)] = std::string(kv.after);
  }
  env.try_emplace("QUILLMERE_FFMPEG_PATH", "/proc/self/exe");
  env.try_emplace("QUILLMERE_FFPROBE_PATH", "/proc/self/exe");
  Result<config::Config> c = config::Load([&](std::string_view name) -> config::LookupResult {
    auto it = env.find(name);
    if (it == env.end()) return {};
    return {it->second, true};
  });
  if (c) (void)c->Redacted();
  return 0;
}
