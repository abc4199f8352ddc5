#include "transcoding/ffmpeg/internal.h"

namespace quillmere::ffmpeg {

Status WriteToneTable(const std::string&, double) { return Ok(); }

}  // namespace quillmere::ffmpeg
