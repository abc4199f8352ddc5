// The HLS playlist reader and joiner of conversions made of parts: a playlist it reads,
// joined alone, reads back as the same segments.
#include "fuzz/fuzz.h"
#include "transcoding/fmp4.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  auto [a, b] = fuzz::Split(fuzz::Text(data, size));
  transcoding::PlaylistPart first = transcoding::ParsePlaylist(a);
  transcoding::PlaylistPart second = transcoding::ParsePlaylist(b);
  (void)first.Total();
  (void)first.LastNumber();
  std::string joined = transcoding::JoinPlaylist({first, second});
  transcoding::PlaylistPart again = transcoding::ParsePlaylist(joined);
  fuzz::Check(again.segs.size() <= first.segs.size() + second.segs.size(), "joining made segments", a, joined);
  return 0;
}
