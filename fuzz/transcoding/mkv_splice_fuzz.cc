// The Matroska cluster splice of growing files over any bytes: the splice points it gives
// lie inside the file, the head before the point it continues from. The first 8 bytes are
// the seek point in milliseconds.
#include <cstring>

#include "fuzz/fuzz.h"
#include "transcoding/ffmpeg/follow.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  uint64_t seek_ms = 0;
  if (size >= 8) {
    std::memcpy(&seek_ms, data, 8);
    data += 8;
    size -= 8;
  }
  seek_ms %= uint64_t{1} << 40;
  std::string_view file = fuzz::Text(data, size);
  ffmpeg::ReadAtFunc read = [file](char* buf, size_t n, int64_t off) -> size_t {
    if (off < 0 || static_cast<uint64_t>(off) >= file.size()) return 0;
    size_t got = std::min(n, file.size() - static_cast<size_t>(off));
    std::memcpy(buf, file.data() + off, got);
    return got;
  };
  const int64_t total = static_cast<int64_t>(file.size());
  std::optional<ffmpeg::SplicePoint> p =
      ffmpeg::MkvSplice(read, total, std::chrono::milliseconds(static_cast<int64_t>(seek_ms)));
  if (p) {
    fuzz::Check(p->head >= 0 && p->head <= p->from && p->from < total, "a splice point outside the file");
  }
  (void)ffmpeg::MkvHead(read, total);
  return 0;
}
