// http::ParseRange over any Range header and file size: every range it keeps lies inside
// the file and is not empty.
#include <cstring>

#include "base/http/fileserve.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  int64_t file = 0;
  if (size >= 8) {
    std::memcpy(&file, data, 8);
    data += 8;
    size -= 8;
  }
  if (file < 0) file = -(file + 1);
  http::RangeRequest r = http::ParseRange(fuzz::Text(data, size), file);
  for (const http::ByteRange& b : r.ranges) {
    fuzz::Check(b.start >= 0 && b.length > 0 && b.start <= file && b.length <= file - b.start,
                "a range outside the file");
  }
  return 0;
}
