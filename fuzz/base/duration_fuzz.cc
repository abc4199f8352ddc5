// ParseDuration: a duration it reads prints back as text that reads as the same duration.
#include "base/time.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  Result<Duration> d = ParseDuration(fuzz::Text(data, size));
  if (!d) return 0;
  std::string text = FormatDuration(*d);
  Result<Duration> back = ParseDuration(text);
  fuzz::Check(back && *back == *d, "a printed duration reads otherwise", fuzz::Text(data, size), text);
  return 0;
}
