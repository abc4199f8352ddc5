// The update settings this build was made with: CMake cache variables QM_RELEASE_KEYS (the
// built-in release keys, empty by default), QM_LOCAL_UPDATES ("1" lets the update service
// reach plain-http and private addresses, off by default) and QM_RELEASE_MANIFEST_URL (the
// default source of the module "system.updates").
#pragma once

#include <string_view>

namespace quillmere::updates {

// Comma-separated padded base64 keys (ParseKeys), or empty.
std::string_view BuiltinReleaseKeys();
// Whether the local-updates switch is exactly "1".
bool BuiltinLocalUpdates();
// The release manifest's https address.
std::string_view BuiltinManifestURL();

}  // namespace quillmere::updates
