// The configuration read from an environment given as bytes ("NAME=value" lines); when it
// loads, its printable view is made too.
#include <stdlib.h>

#include <map>
#include <string>

#include "base/strings.h"
#include "fuzz/fuzz.h"
#include "platform/config/config.h"

// The programs (ffmpeg, ffprobe) are looked for in the process's PATH on every load: one
// short PATH keeps that cheap, and the same whoever runs the target.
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
  Result<config::Config> c = config::Load([&](std::string_view name) -> config::LookupResult {
    auto it = env.find(name);
    if (it == env.end()) return {};
    return {it->second, true};
  });
  if (c) (void)c->Redacted();
  (void)config::ParseRoles(fuzz::Text(data, size));
  return 0;
}
