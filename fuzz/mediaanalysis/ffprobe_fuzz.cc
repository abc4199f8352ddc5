// ffprobe's JSON into the analysis of a file, and the reading of the engine's version line.
#include "fuzz/fuzz.h"
#include "mediaanalysis/ffprobe/ffprobe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  std::string_view in = fuzz::Text(data, size);
  (void)mediaanalysis::ffprobe::Normalize(in, "ffprobe");
  (void)mediaanalysis::ffprobe::WPPOfProbe(in);
  (void)mediaanalysis::ffprobe::detail::VersionOf(mediaanalysis::ffprobe::detail::FirstLine(in));
  return 0;
}
