// ParseURL: an address it reads prints back as text that reads as the same address.
#include "base/url.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  Result<Url> u = ParseURL(fuzz::Text(data, size));
  if (!u) return 0;
  (void)u->Hostname();
  (void)u->Port();
  (void)u->DecodedPath();
  std::string text = u->String();
  Result<Url> back = ParseURL(text);
  fuzz::Check(back.has_value(), "a printed address does not read", fuzz::Text(data, size), text);
  fuzz::Check(back->String() == text, "a printed address reads otherwise", text, back->String());
  return 0;
}
