// nfo::ParseBytes of the NFO files found beside media: its limits hold whatever the file.
#include "catalog/nfo/nfo.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  Result<catalog::nfo::Info> info = catalog::nfo::ParseBytes(fuzz::Text(data, size));
  if (!info) return 0;
  fuzz::Check(info->title.size() <= 300 && info->plot.size() <= 10000 && info->rating.size() <= 64 &&
                  info->genres.size() <= 20,
              "an NFO field over its limit");
  return 0;
}
