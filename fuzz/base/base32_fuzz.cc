// The strict base32 reader: what it decodes encodes back to the same characters (the
// padding, when given, is all that may differ), and an accepted text always has a length
// some byte count gives.
#include "base/base64.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  std::string_view in = fuzz::Text(data, size);
  if (Result<std::vector<uint8_t>> b = DecodeBase32(in)) {
    std::string_view body = in.substr(0, in.find('='));
    fuzz::Check(EncodeBase32(*b) == body, "base32 is not read strictly", in, EncodeBase32(*b));
    fuzz::Check(b->size() == body.size() * 5 / 8, "base32 gives a wrong byte count", in);
  }
  return 0;
}
