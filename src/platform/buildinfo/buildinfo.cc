/*
 * Gathers the version, commit, date and toolchain of the running program and prints them as JSON.
 * Get collects the compile-time macros, Compose merges them with the version-control record, and
 * both printers share ToJSON, so they differ only in spacing.
 */
#include "platform/buildinfo/buildinfo.h"

#include <nlohmann/json.hpp>

#include "buildinfo_vcs.h"  // generated at build time: the version-control record

namespace quillmere::buildinfo {

namespace {
nlohmann::ordered_json ToJSON(const Info& info) {
  // Insertion order is output order, so moving a line here changes the printed record.
  nlohmann::ordered_json j;
  j["version"] = info.version;
  if (!info.commit.empty()) j["commit"] = info.commit;
  if (!info.date.empty()) j["date"] = info.date;
  j["toolchain"] = info.toolchain;
  if (info.modified) j["modified"] = true;
  return j;
}
}  // namespace

Info Compose(const BuildTexts& texts, const VCSRecord& record) {
  Info info{texts.version, texts.commit, texts.date, texts.toolchain, false};
  for (const auto& [key, value] : record) {
    if (key == "vcs.time") {
      // Fills a gap only: a date given at build time stays. The commit below follows the same
      // rule.
      if (info.date.empty()) info.date = value;
    } else if (key == "vcs.revision") {
      if (info.commit.empty()) info.commit = value;
    } else if (key == "vcs.modified") {
      // Exactly "true" counts; other text means unmodified.
      info.modified = value == "true";
    }
  }
  return info;
}

Info Get() {
  BuildTexts texts{QUILLMERE_BUILD_VERSION, QUILLMERE_BUILD_COMMIT, QUILLMERE_BUILD_DATE,
                   std::string("gcc ") + __VERSION__};
  VCSRecord record;
#ifdef QUILLMERE_VCS_REVISION
  record.emplace_back("vcs.revision", QUILLMERE_VCS_REVISION);
  record.emplace_back("vcs.time", QUILLMERE_VCS_TIME);
  record.emplace_back("vcs.modified", QUILLMERE_VCS_MODIFIED);
#endif
  return Compose(texts, record);
}

std::string CompactJSON(const Info& info) { return ToJSON(info).dump(); }

std::string IndentedJSON(const Info& info) { return ToJSON(info).dump(2); }

}  // namespace quillmere::buildinfo
