// The playlists of a conversion made of several parts, and the track times of its
// fragmented-MP4 files. A conversion that steps down in size or continues after a pause is
// written by several engine runs: the first writes "index.m3u8", "init.mp4" and
// "seg00000.m4s" onward, continuation part N writes "part<N>.m3u8", "init<N>.mp4" and
// segments numbered on. The manager then serves one joined "index.m3u8" that lists every
// part with discontinuities between them.
//
//   PlaylistPart p = ParsePlaylist(bytes);                 // never fails
//   std::string joined = JoinPlaylist({kept..., running});
//   WriteFileAtomic(folder + "/index.m3u8", joined);       // through index.m3u8.tmp
//   std::optional<Duration> end = KeptSoundEnd(folder, kept);
//
// Everything here is a pure function of its bytes or files: the parsing of playlists and
// of boxes is bounded by what it reads, whatever those bytes hold.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"

namespace quillmere::transcoding {

// One segment of a parsed playlist: its tag lines (the "#EXTINF:" line included), its
// address line and its duration (0 when unreadable), rounded to the microsecond.
struct PlaylistSeg {
  std::vector<std::string> tags;
  std::string uri;
  Duration dur{0};
  bool operator==(const PlaylistSeg&) const = default;
};

// One parsed part playlist.
struct PlaylistPart {
  std::vector<std::string> header;  // the leading tag lines
  std::string map_line;             // the whole "#EXT-X-MAP:" line; empty when none
  std::vector<PlaylistSeg> segs;
  bool ended = false;  // the playlist carried "#EXT-X-ENDLIST"
  bool operator==(const PlaylistPart&) const = default;

  // The sum of the segments' durations.
  Duration Total() const;
  // The number of the last segment ("seg00042.m4s" gives 42), or -1.
  int64_t LastNumber() const;
};

// The playlist of part n: "index.m3u8" for the first run, "part<n>.m3u8" after.
std::string PlaylistName(int n);
// The initialisation section of part n: "init.mp4", then "init<n>.mp4".
std::string InitName(int n);

PlaylistPart ParsePlaylist(std::string_view bytes);
// The joined playlist of the parts, oldest first (empty for no part): the first part's
// header with a target duration covering every part, a discontinuity before each later
// part, and the end mark only when the last part ended. A later part without a segment
// ends the list there.
std::string JoinPlaylist(const std::vector<PlaylistPart>& parts);
// Writes path + ".tmp" (mode 0600) and renames it onto path; a failed rename leaves it.
Status WriteFileAtomic(const std::string& path, std::string_view bytes);

// The times of one track in a segment, from its first "traf" in each "moof".
struct TrackTimes {
  Duration first_pts{0};  // the smallest presentation time
  Duration first_dts{0};
  Duration pts_end{0};  // the largest presentation time plus the sample's duration
  Duration dts_end{0};
};
struct TrackInfo {
  uint32_t id = 0;
  uint32_t timescale = 0;
  uint32_t default_duration = 0;  // from "trex"; 0 when none
};

// Calls visit(type, body) for each ISO BMFF box of bytes, until it answers false or a box
// does not fit in what remains.
void Boxes(std::string_view bytes, const std::function<bool(std::string_view type, std::string_view body)>& visit);
// The body of the first box of that type, when there is one.
std::optional<std::string_view> Child(std::string_view bytes, std::string_view type);
// The track of a handler type ("soun", "vide") in an initialisation section.
Result<TrackInfo> TrackOf(std::string_view init, std::string_view handler);
Result<TrackTimes> ReadTrackTimes(const std::string& init_path, const std::string& segment_path,
                                  std::string_view handler);
// Where the sound of the last kept part ends (its last segment's presentation end), when
// its map line and last segment name plain files of folder that can be read.
std::optional<Duration> KeptSoundEnd(const std::string& folder, const std::vector<PlaylistPart>& kept);

}  // namespace quillmere::transcoding
