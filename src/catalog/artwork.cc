/*
 * Picks which images of an item are shown, by first noting the kinds that have a local image and
 * those that have a locked one from elsewhere.
 */
#include "catalog/artwork.h"

#include <set>

namespace quillmere::catalog {

bool IsLocal(const ArtworkRef& a) { return a.source.starts_with("local:"); }

std::vector<ArtworkRef> ShownArtwork(const std::vector<ArtworkRef>& refs) {
  std::set<std::string> local, locked;
  for (const ArtworkRef& a : refs) {
    if (IsLocal(a)) local.insert(a.kind);
    else if (a.locked) locked.insert(a.kind);
  }
  if (local.empty()) return refs;
  std::vector<ArtworkRef> out;
  for (const ArtworkRef& a : refs) {
    bool has_local = local.contains(a.kind), has_locked = locked.contains(a.kind);
    // When a kind has both, its local images drop out and its other images stay, locked or not.
    if (IsLocal(a) && has_locked) continue;
    if (!IsLocal(a) && has_local && !has_locked) continue;
    out.push_back(a);
  }
  return out;
}

}  // namespace quillmere::catalog
