// Images kept beside the media: posters named after a film, a folder's generic images, a
// series' poster and backdrop, season posters, episode thumbnails. Found at the end of each
// identification of a film or series library and recorded as artwork of the items (source
// "local:" + the source's public id); served by copying them into the artwork cache.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "platform/id/id.h"
#include "storage/root.h"

namespace quillmere::catalog {

// Local images above this size are ignored.
inline constexpr int64_t kMaxLocalImage = 16 * 1024 * 1024;

// One present file of a film or an episode.
struct LocalWork {
  id::ID source_id;
  id::ID item_id;    // the film or the episode
  id::ID root_id;    // the film itself, or the series
  id::ID parent_id;  // the episode's season; zero for a film
  std::string root;  // the source's folder
  std::string kind;  // "movie" or "episode"
  int64_t index = 0;         // the item's number; 0 for a film
  int64_t season_index = 0;  // the season's number; 0 for a film or the specials
  std::string rel_path;
};

// One image chosen for one item and kind.
struct LocalArtwork {
  id::ID item_id;
  std::string kind;    // poster, backdrop, logo, still
  std::string source;  // "local:" + the source's public id
  std::string path;    // stamp ":" path in the source; a changed image has another path
  bool operator==(const LocalArtwork&) const = default;
};

// One image of a folder: its name on disk and its stamp (modification time in Unix seconds,
// ".", size, both in base 36).
struct LocalEntry {
  std::string name;
  std::string stamp;
};
// Images of a folder by lower-cased name; none when the folder cannot be read.
using LocalListing = std::optional<std::map<std::string, LocalEntry>>;

// The store local artwork needs (the catalogue store).
class LocalArtworkStore {
 public:
  virtual ~LocalArtworkStore() = default;
  // The present files of the library's films and episodes, by path.
  virtual Result<std::vector<LocalWork>> LocalArtworkWorks(const Context& ctx, const id::ID& library) const = 0;
  // Makes the library's local images those given, in one transaction: a new or changed image
  // takes a new id and loses its tone, a gone one is deleted. The number of rows added,
  // changed or removed.
  virtual Result<int64_t> ReplaceLocalArtwork(const Context& ctx, const id::ID& library,
                                              const std::vector<LocalArtwork>& art, Time now) const = 0;
  // The folder of a source; kErrNotFound when none.
  virtual Result<std::string> SourceRoot(const Context& ctx, const id::ID& source) const = 0;
};

// Whether the name ends in .jpg, .jpeg, .png or .webp, in any case.
bool IsLocalImage(std::string_view name);

// The images of a folder of the root ("" is the root itself): regular files with an image
// name, neither empty nor above 16 MiB.
LocalListing ListImages(const storage::FS& fs, std::string_view folder);

// Lists a folder of a source: (source id, source folder, folder in it).
using ImageLister = std::function<LocalListing(const id::ID& source, const std::string& root, const std::string& folder)>;

// The images of the works, in the order each (item, kind) was first found: a film's own named
// images first, the folder's generic ones only when the folder holds that one work; episode
// thumbnails, then the series' and seasons' images from the series folder (the first
// episode in path order decides), then the season folder's generic poster.
std::vector<LocalArtwork> FindLocalArtwork(const std::vector<LocalWork>& works, const ImageLister& list);

}  // namespace quillmere::catalog
