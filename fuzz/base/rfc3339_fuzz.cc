// ParseRFC3339: a time it reads prints back (UTC, trimmed fraction) as text that reads as
// the same time.
#include "base/time.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  Result<Time> t = ParseRFC3339(fuzz::Text(data, size));
  if (!t) return 0;
  std::string text = FormatRFC3339(*t);
  Result<Time> back = ParseRFC3339(text);
  fuzz::Check(back && *back == *t, "a printed time reads otherwise", fuzz::Text(data, size), text);
  return 0;
}
