// ParseHTTPDate: a date it reads prints back as an HTTP date that reads as the same time.
#include "base/http/http.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  Result<Time> t = http::ParseHTTPDate(fuzz::Text(data, size));
  if (!t) return 0;
  std::string again = http::FormatHTTPDate(*t);
  Result<Time> back = http::ParseHTTPDate(again);
  fuzz::Check(back && *back == *t, "an HTTP date does not read back", fuzz::Text(data, size), again);
  return 0;
}
