// id::Decode of public ids: an id it reads encodes back to an id that decodes the same.
#include "fuzz/fuzz.h"
#include "platform/id/id.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  auto [prefix, text] = fuzz::Split(fuzz::Text(data, size));
  if (text.empty()) std::swap(prefix, text);
  if (prefix.empty()) prefix = "itm";
  Result<id::ID> got = id::Decode(prefix, text);
  if (!got) return 0;
  std::string again = id::Encode(prefix, *got);
  Result<id::ID> back = id::Decode(prefix, again);
  fuzz::Check(back && *back == *got, "an encoded id decodes otherwise", text, again);
  return 0;
}
