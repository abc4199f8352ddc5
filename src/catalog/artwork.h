// The images of the catalogue's items: an artwork_assets row as the catalogue uses it, which
// of an item's images are shown, and the artwork cache, the folder where the bytes of every
// image are kept once fetched (from a metadata provider, or copied from beside the media)
// under a size cap.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "metadata/metadata.h"
#include "platform/id/id.h"

namespace quillmere::catalog {

// Public id prefix of images.
inline constexpr std::string_view kArtworkPrefix = "art";

struct ArtworkRef {
  id::ID id;
  id::ID item_id;
  std::string kind;    // poster, backdrop, logo, still, thumb
  std::string source;  // "provider:<name>", "federation", or "local:<source public id>"
  std::string path;    // the image's path at its source
  bool locked = false;  // an administrator's choice
  int64_t width = 0;    // 0: unknown
  int64_t height = 0;
  std::string language;  // of the text in the image; empty for an image without text
  bool analyzed = false;  // its tone is recorded
  std::string dominant_color;  // "#rrggbb" or empty
  std::optional<double> focus_x;  // 0 to 1
};

// Whether the image was found beside the media ("local:" source).
bool IsLocal(const ArtworkRef& a);

// The images to show of one item, in their order: per kind, images found beside the media
// replace the others, unless an administrator locked an image of that kind that is not
// local, which then wins over the local ones. Kinds without local images are untouched.
std::vector<ArtworkRef> ShownArtwork(const std::vector<ArtworkRef>& refs);

// The width a client asks an image at ("w"): empty gives 0 (the kind's default size), "360",
// "720", "1440" and "2880" that number; anything else is refused (nullopt).
std::optional<int> ParseWidth(std::string_view text);

// What an image's tone analysis yields: the colour to fill the room with while it loads and
// where to frame it on a narrow screen.
struct ImageTone {
  std::string color;  // "#rrggbb"; empty when the image could not be analysed
  double focus_x = 0;  // 0 to 1, three decimals
};

// The tone of an image's bytes. Only JPEG and PNG are decoded, at 8 bits per channel; an
// image of another format, undecodable, fully transparent or above 40,000,000 pixels (read
// from its header, before decoding) has an empty colour.
ImageTone AnalyzeImage(std::string_view bytes);

// The image reads and the tone write of the artwork routes (the catalogue store).
class ArtworkStore {
 public:
  virtual ~ArtworkStore() = default;
  // kErrNotFound for an unknown id.
  virtual Result<ArtworkRef> ArtworkByID(const Context& ctx, const id::ID& id) const = 0;
  // Up to max images whose tone is unknown, with ids above after, by id.
  virtual Result<std::vector<ArtworkRef>> ArtworkToAnalyze(const Context& ctx, const id::ID& after,
                                                           int64_t max) const = 0;
  // Records the tone (focus only with a colour), while the image still has that path.
  virtual Status SetArtworkTone(const Context& ctx, const id::ID& id, std::string_view path, const ImageTone& tone,
                                Time at) const = 0;
};

// --- The artwork cache ----------------------------------------------------------------------

// A file of the cache to send, and its media type.
struct Image {
  std::string path;
  std::string content_type;
};

// The provider size name for an image of a kind asked at a width (0: the kind's default):
// the first of the kind's steps at least that wide, or "original"; the default for a kind
// without steps ("thumb"); empty for an unknown kind.
std::string ProviderSize(std::string_view kind, int width);
// Whether the kind has size steps (poster, backdrop, logo, still, profile).
bool HasSizeSteps(std::string_view kind);
// The cached file base + ".jpg", ".png" or ".webp" that exists and is not empty.
std::optional<Image> CachedImage(const std::string& base);
// The 32 lowercase hex digits of an id, the start of every cached file name of its image.
std::string CacheHex(const id::ID& id);

// Only JPEG, PNG and WebP are kept; their file extensions.
std::optional<std::string_view> ImageExtension(std::string_view content_type);

// One per server. Requests share it without a lock: each file is written under a temporary
// name and renamed into place, so readers always find a whole file.
struct ArtworkCache {
  std::string dir;            // <cache folder>/artwork
  metadata::Lookup provider;  // source name -> provider able to fetch its images; may be empty
  int64_t max_bytes = 0;      // 0 or less: 2 GiB

  // The cap in bytes.
  int64_t Cap() const;
  // A person's photo or a saga's image: cached under "remote-" + a digest of source, path and
  // size. kErrNotFound for an empty path, no provider or an image the provider lacks.
  Result<Image> Remote(const Context& ctx, std::string_view source, std::string_view path, std::string_view kind,
                       int width) const;
  // The provider's image at that size, put under base. The provider's not-found is
  // kErrNotFound; its other errors unchanged.
  Result<Image> Fetch(const Context& ctx, const metadata::Provider& p, std::string_view path, std::string_view size,
                      const std::string& base) const;
  // Writes the bytes as base + the type's extension (kErrNotFound for another type), then
  // evicts. "artwork cache: %w" when the folder, the file or the rename fails; nothing is
  // left half-written under the final name.
  Result<Image> Put(std::string_view bytes, std::string_view content_type, const std::string& base) const;
  // Deletes the oldest files (by modification time) until the folder is under the cap,
  // never keep and never a ".tmp-" file. A folder that cannot be read is left alone.
  void Evict(std::string_view keep) const;
};

}  // namespace quillmere::catalog
