#include "transcoding/ffmpeg/internal.h"

namespace quillmere::ffmpeg {

std::optional<Duration> FirstFrame(const Context&, const std::string&, const transcoding::Spec&) { return std::nullopt; }

void AlignAudio(std::vector<std::string>&, std::vector<std::string>&, Duration, Duration) {}

}  // namespace quillmere::ffmpeg
