// The fMP4 box reader over any bytes: boxes, children, and the track of an initialisation
// section.
#include "fuzz/fuzz.h"
#include "transcoding/fmp4.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  std::string_view in = fuzz::Text(data, size);
  size_t boxes = 0;
  transcoding::Boxes(in, [&](std::string_view type, std::string_view body) {
    fuzz::Check(type.size() == 4 && body.data() >= in.data() && body.data() + body.size() <= in.data() + in.size(),
                "a box outside the bytes");
    return ++boxes < 1000;
  });
  (void)transcoding::Child(in, "moov");
  (void)transcoding::TrackOf(in, "soun");
  (void)transcoding::TrackOf(in, "vide");
  return 0;
}
