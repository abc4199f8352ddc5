// What playback, offline copies and playback for linked servers need of one item before
// anything is read: which file of which version, where it lies, what it holds, and whether
// it can be read now. Service::Playable answers it for a caller (or a coded error saying
// exactly why not); nothing that plays reads catalogue files itself.
//
// Tracks are named by track ids only ("v0", "a1", "s3", "s100123"): the first letter of the
// stream kind and the stream index. A client never names a file: ParseTrackID turns its id
// back into an index of the streams Playable gave, and a sidecar is reached through that
// index, never through a path, root or reference taken from a request.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "catalog/arrivals.h"
#include "catalog/catalog.h"
#include "catalog/sidecars.h"
#include "mediaanalysis/mediaanalysis.h"
#include "platform/id/id.h"

namespace quillmere::catalog {

// One item version ready to be read. Not serialised; passed by value.
struct Playable {
  id::ID item_id;
  id::ID version_id;
  id::ID file_id;  // the version's main file
  Kind kind = Kind::kMovie;  // movie, episode, personal_video or track
  std::string source_root;   // the library source's folder holding the file
  std::string rel_path;      // the file's path inside it
  int64_t size = 0;
  int64_t mtime = 0;  // as stored on the file row
  std::string container;
  Duration duration{0};
  int64_t bit_rate = 0;
  std::vector<mediaanalysis::Stream> streams;  // the analysed streams, by index
  // Subtitle files beside the video, then the file's saved subtitles; empty for tracks and
  // for files still arriving.
  std::vector<Sidecar> sidecars;
  std::optional<catalog::Arrival> arrival;  // only while the main file is being downloaded
};

// What a subtitle search needs of a title. Not serialised.
struct SubtitleTarget {
  Kind kind = Kind::kMovie;  // movie, episode or personal_video
  std::string title;
  std::optional<int64_t> year;  // an episode's: the series' when it can be read
  std::map<std::string, std::string> ids;  // provider name -> external id; empty when unknown
  // Episodes only: the season's number (when its row can be read), the episode's, and the
  // series' ids and title.
  std::optional<int64_t> season;
  std::optional<int64_t> episode;
  std::map<std::string, std::string> series_ids;
  std::string series_title;
  catalog::Playable playable;  // the chosen version and main file
  id::ID version_file_id;      // the file saved subtitles belong to
};

// A stream's track id: the first letter of its kind and its index ("a1").
std::string TrackID(const mediaanalysis::Stream& s);
// The index of the first stream of exactly that kind whose track id is id; none otherwise.
std::optional<int64_t> ParseTrackID(const std::vector<mediaanalysis::Stream>& streams, std::string_view kind,
                                     std::string_view id);

}  // namespace quillmere::catalog
