// The official module source as this build knows it: the text of its trust anchor and its
// base address, both set at build time (CMake cache variables QM_MODULES_OFFICIAL_KEY and
// QM_MODULES_OFFICIAL_URL) and empty by default. A key that does not parse (ParseKey) means
// the server has no official source.
#pragma once

#include <string_view>

namespace quillmere::modules::repo {

// "ed25519:" and 44 base64 characters, or empty.
std::string_view BuiltinOfficialKeyText();
// An https address without a trailing slash, or empty.
std::string_view BuiltinOfficialURL();

}  // namespace quillmere::modules::repo
