// The starter tree as the build embeds it: every file under starters/, by its path relative
// to that folder ("routes-telechargements/manifest.json"), in byte order of the paths.
#pragma once

#include <string_view>
#include <vector>

namespace quillmere::blueprint::examples {

struct EmbeddedFile {
  std::string_view name;
  std::string_view bytes;
};

const std::vector<EmbeddedFile>& EmbeddedStarters();

}  // namespace quillmere::blueprint::examples
