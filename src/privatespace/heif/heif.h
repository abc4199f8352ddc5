// HEIC pictures, which the server's FFmpeg cannot read as still images: their displayed size
// and their thumbnails come from libheif, never inside the server process. The server runs
// its own executable with the hidden first argument "__heif-picture", confined like a media
// engine, with the picture as descriptor 3; the child answers the primary image's displayed
// size (rotation and mirroring applied) or that image scaled to a width, never enlarged, as
// a JPEG.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "base/result.h"

namespace quillmere::privatespace::heif {

inline constexpr std::string_view kChildArg = "__heif-picture";

// The child's entry (argv[1] is kChildArg, argv[2] the width, 0 for the size): writes "W H\n"
// or the JPEG on standard output. Exit 0; 65 when the picture cannot be read; 1 otherwise.
int ChildMain(int argc, char** argv);

// Runs the child of the executable self on a picture inside folder, within 30 s and 8 MiB
// of output. A picture the child cannot read is mediaanalysis::kErrUnreadable for the size
// and transcoding::kErrUnreadable for a thumbnail; a child that could not run is neither.
class Runner {
 public:
  explicit Runner(std::string self) : self_(std::move(self)) {}
  Result<std::pair<int64_t, int64_t>> Size(const Context& ctx, const std::string& folder,
                                           const std::string& name) const;
  Result<std::string> Thumbnail(const Context& ctx, const std::string& folder, const std::string& name,
                                int width) const;

 private:
  Result<std::string> Run(const Context& ctx, const std::string& folder, const std::string& name, int width) const;
  std::string self_;
};

}  // namespace quillmere::privatespace::heif
