// ParseVersion of the media engine's "-version" output, whatever the program printed.
#include "fuzz/fuzz.h"
#include "transcoding/ffmpeg/ffmpeg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  (void)ffmpeg::ParseVersion(fuzz::Text(data, size));
  return 0;
}
