// The strict base64 readers: what either decodes encodes back to exactly the same text.
#include "base/base64.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  std::string_view in = fuzz::Text(data, size);
  if (Result<std::vector<uint8_t>> b = DecodeBase64(in)) {
    fuzz::Check(EncodeBase64(*b) == in, "base64 is not read strictly", in, EncodeBase64(*b));
  }
  if (Result<std::vector<uint8_t>> b = DecodeBase64URL(in)) {
    fuzz::Check(EncodeBase64URL(*b) == in, "URL-safe base64 is not read strictly", in, EncodeBase64URL(*b));
  }
  return 0;
}
