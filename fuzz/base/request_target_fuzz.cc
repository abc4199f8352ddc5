// ParseRequestTarget: the request line's target, whatever a client sends. The decoded path
// of what it accepts is computed too, as the mux does.
#include "base/http/http.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  Result<Url> u = http::ParseRequestTarget(fuzz::Text(data, size));
  if (!u) return 0;
  (void)u->DecodedPath();
  (void)u->String();
  return 0;
}
