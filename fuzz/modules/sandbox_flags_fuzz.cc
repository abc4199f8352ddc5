// The launcher's command lines (module-exec and media-run flag sets, the arguments split at
// NUL bytes, the first byte choosing the set) and the checking of the policy they carry.
#include <sstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "fuzz/fuzz.h"
#include "modules/sandbox/policy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  if (size == 0) return 0;
  std::vector<std::string> args;
  for (std::string_view a : strings::Split(fuzz::Text(data + 1, size - 1), std::string_view("\0", 1))) {
    if (args.size() == 64) break;
    args.emplace_back(a);
  }
  std::ostringstream err;
  if (data[0] & 1) {
    (void)sandbox::ParseMediaRun(args, err);
    return 0;
  }
  if (Result<sandbox::ModuleExecArgs> a = sandbox::ParseModuleExec(args, err)) {
    (void)a->policy.Validate();
    (void)sandbox::Within(a->policy.data_dir, a->policy.exec_dir);
  }
  return 0;
}
