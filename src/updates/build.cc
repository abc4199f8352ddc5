/*
 * Returns settings fixed at compile time by macros, so changing one needs a rebuild.
 */
#include "updates/build.h"

namespace quillmere::updates {

std::string_view BuiltinReleaseKeys() { return QM_RELEASE_KEYS; }

bool BuiltinLocalUpdates() { return std::string_view(QM_LOCAL_UPDATES) == "1"; }

std::string_view BuiltinManifestURL() { return QM_RELEASE_MANIFEST_URL; }

}  // namespace quillmere::updates
