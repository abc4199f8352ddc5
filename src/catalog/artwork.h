// The images of the catalogue's items: an artwork_assets row as the catalogue uses it, and
// which of an item's images are shown.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace quillmere::catalog
