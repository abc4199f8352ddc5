// The files of a title: every non-deleted file of a work's tree with its edition, version,
// source, analysis and streams (FileInfo, read by the store's FilesUnder), and the one
// availability rule that browsing, the detail page and playback share.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "mediaanalysis/mediaanalysis.h"
#include "platform/id/id.h"

namespace quillmere::catalog {

// The availability words of a title, a version or a list of files; the empty text for no
// file at all.
inline constexpr std::string_view kAvailable = "available";
inline constexpr std::string_view kArriving = "arriving";
inline constexpr std::string_view kSourceOffline = "source_offline";
inline constexpr std::string_view kMissing = "missing";

// The staging folder of a library source where downloads land while they arrive.
inline constexpr std::string_view kStagingPrefix = ".quillmere/";

struct FileInfo {
  id::ID root_id;
  id::ID item_id;
  id::ID edition_id;
  id::ID version_id;
  id::ID file_id;
  std::string edition_label;
  std::string presence;  // "present", "settling" or "missing" (deleted files are never read)
  bool arriving = false;  // settling inside the staging folder: a download still arriving
  int64_t size = 0;
  bool source_online = false;
  bool analysed = false;  // an analysis with status "ok"
  std::string container;  // empty without analysis
  id::ID source_id;
  std::string source_root;
  std::string rel_path;
  int64_t mtime = 0;  // as stored on the file row
  Duration duration{0};
  int64_t bit_rate = 0;
  std::optional<Time> analyzed_at;
  std::vector<mediaanalysis::Stream> streams;  // by stream index
};

// The availability of a list of files: "available" from the first present file on an
// online source; else "arriving" when a file arrives on an online source; else
// "source_offline" when a file is present on an offline source; else "missing"; the empty
// text for no file.
std::string_view Availability(const std::vector<FileInfo>& files);

}  // namespace quillmere::catalog
