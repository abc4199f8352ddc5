// What identification needs of the music catalogue until music identification comes: the
// one table that tells audio files apart.
#pragma once

#include <string_view>

namespace quillmere::catalog {

// Whether the extension of the name's last path element (from its last "." on, any case)
// is one of the 36 audio extensions of the music catalogue; a name without one is not.
bool IsAudio(std::string_view name);

}  // namespace quillmere::catalog
