// Which build of the system is running. Both programs carry this package and must print
// byte-identical records: the server accepts the engine program as launcher only then.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmere::buildinfo {

struct Info {
  std::string version;
  std::string commit;     // "commit", left out when empty
  std::string date;       // "date", left out when empty
  std::string toolchain;  // "toolchain", always written
  bool modified = false;  // "modified", left out when false
};

// Texts fixed when the program is built.
struct BuildTexts {
  std::string version, commit, date, toolchain;
};
// The version-control record of the build, in recorded order ("vcs.revision",
// "vcs.time", "vcs.modified"); empty for a build made outside version control.
using VCSRecord = std::vector<std::pair<std::string, std::string>>;

// The build information of this program. Never fails.
Info Get();
// Get from explicit inputs: build-time texts win over the record for commit and date;
// modified comes from the record only.
Info Compose(const BuildTexts& texts, const VCSRecord& record);

// One line, no blanks between tokens (what the launcher check compares).
std::string CompactJSON(const Info& info);
// Indented by two spaces per level.
std::string IndentedJSON(const Info& info);

}  // namespace quillmere::buildinfo
