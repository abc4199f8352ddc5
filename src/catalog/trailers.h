// Trailers of films and series, of two origins: video files lying beside the work in the
// library (local trailers, linked to their work after each identification pass) and the
// videos a metadata provider names for the work (provider videos, keys of a public video
// site, asked once per work and month). Both are rows of media_extras. The detail page lists
// them in the viewer's language order; a local trailer's file is streamed through the API.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "catalog/catalog.h"
#include "identity/identity.h"
#include "mediaanalysis/mediaanalysis.h"
#include "metadata/metadata.h"
#include "platform/id/id.h"
#include "storage/file.h"

namespace quillmere::catalog {

// Public id prefix of trailers.
inline constexpr std::string_view kTrailerPrefix = "trl";

// One media_extras row with its file facts.
struct Trailer {
  id::ID id;
  id::ID item_id;
  std::string kind;      // "trailer", "teaser", "clip"
  std::string source;    // "local" or "youtube"
  std::string name;
  std::string language;  // empty when none
  std::string youtube;   // the provider video's key; empty for local ones
  bool official = false;
  int64_t position = 0;
  id::ID file_id;           // zero for provider videos
  std::string source_root;  // the folder of the file's library source
  std::string rel_path;
  bool present = false;  // the file's presence is "present"
  bool online = false;   // its source is online
  int64_t mtime = 0;     // Unix milliseconds
  int64_t size = 0;
  std::string container;
  Duration duration{0};
  std::vector<mediaanalysis::Stream> streams;
};

// A trailer as clients see it.
struct TrailerView {
  std::string id;  // "trl_..."
  std::string source;
  std::string type;
  std::string language;  // two letters; empty: null
  std::string name;
  bool official = false;
  std::string youtube_key;
  std::string stream_url;
  std::string container;
  std::string video_codec;
  std::string audio_codec;
  int64_t duration_ms = 0;
};
// {"id", "source", "type", "language" (null when unknown), "name", "official",
// "youtube_key"?, "stream_url"?, "container"?, "video_codec"?, "audio_codec"?, "duration_ms"?}
nlohmann::ordered_json ToJSON(const TrailerView& v);

// An opened local trailer; the caller owns the file.
struct TrailerFile {
  storage::File file;
  std::string content_type;
  Time mod_time{};
  std::string etag;  // quoted
  int64_t size = 0;  // of the open file
};

// A file of a library as trailer linking sees it.
struct LocalFile {
  id::ID file_id;
  id::ID source_id;
  id::ID root_id;  // the work its version belongs to; zero for trailer files
  std::string rel_path;
};

// A trailer file linked to a work.
struct LocalTrailer {
  id::ID file_id;
  id::ID item_id;
  std::string kind;  // "trailer" or "teaser"
  std::string name;
  bool operator==(const LocalTrailer&) const = default;
};

// A work to ask a provider's videos of.
struct VideoRef {
  id::ID item_id;
  Kind kind = Kind::kMovie;
  std::string external_id;  // the work's id at the provider
};

// The trailer side of the catalogue store.
class TrailerStore {
 public:
  virtual ~TrailerStore() = default;
  // Replaces the local trailers of the library's works with these links (a file staying a
  // trailer keeps its row and id).
  virtual Status ReplaceLocalTrailers(const Context& ctx, const id::ID& library, const std::vector<LocalTrailer>& links,
                                      Time now) const = 0;
  // Replaces one work's videos of the provider and records the ask.
  virtual Status ReplaceVideos(const Context& ctx, const VideoRef& work, std::string_view provider,
                               const std::vector<metadata::Video>& videos, Time now) const = 0;
  // The library's present extras (trailer candidates) and its present identified files.
  virtual Result<std::pair<std::vector<LocalFile>, std::vector<LocalFile>>> TrailerFiles(
      const Context& ctx, const id::ID& library) const = 0;
  // The work's trailers by position, then id, with their file facts and streams.
  virtual Result<std::vector<Trailer>> TrailersOf(const Context& ctx, const id::ID& item) const = 0;
  // Works holding an id at the provider whose videos were never asked, asked under another
  // id, or asked before retry_before; newest added first.
  virtual Result<std::vector<VideoRef>> VideosToAsk(const Context& ctx, const id::ID& library,
                                                    std::string_view provider, Time retry_before,
                                                    int64_t limit) const = 0;
};

// What the service lists trailers with (EnableTrailers).
struct TrailerOptions {
  std::shared_ptr<const TrailerStore> store;
  // The viewer's preferred languages, most wanted first; may be empty.
  std::function<std::vector<std::string>(const Context&, const identity::Principal&)> languages;
  // Whether provider videos may be shown; empty: never.
  std::function<bool()> external_allowed;
};

// The content type of a local trailer by its extension.
std::string TrailerContentType(std::string_view rel_path);
// "\"<last six bytes of the file id>-<size>-<mtime ms>\"", lower-case hexadecimal.
std::string TrailerETag(const id::ID& file_id, int64_t size, int64_t mtime_ms);
// The links of the trailer files (those whose name reads as a trailer) to their works.
std::vector<LocalTrailer> TrailerLinks(const std::vector<LocalFile>& trailers, const std::vector<LocalFile>& works);
// The work of one trailer file: a work file of its folder named after the trailer's stem,
// else the single work under the trailer's folder; none otherwise.
std::optional<id::ID> TrailerWork(const std::vector<LocalFile>& works, const LocalFile& trailer);
// At most 8 videos: well-formed keys, trailers and teasers only, no repeat, languages made
// two letters, names trimmed (empty: "Bande-annonce") and cut to 200 characters.
std::vector<metadata::Video> CleanVideos(const std::vector<metadata::Video>& videos);
// Stable: by the rank of the language in preferred (unlisted or none last), local first,
// then trailer, teaser, clip.
void SortTrailers(std::vector<TrailerView>& views, const std::vector<std::string>& preferred);

// Videos of a work kept per provider, at most.
inline constexpr size_t kMaxVideos = 8;
// How long a work's provider videos are kept before they are asked again.
inline constexpr Duration kVideosRetryAfter = hours(720);

}  // namespace quillmere::catalog
