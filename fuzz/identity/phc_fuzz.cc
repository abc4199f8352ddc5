// ParsePHC of stored password hashes: what it reads prints back as text that reads the same.
#include "fuzz/fuzz.h"
#include "identity/hasher.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  Result<identity::detail::PHC> h = identity::detail::ParsePHC(fuzz::Text(data, size));
  if (!h) return 0;
  std::string text = identity::detail::FormatPHC(*h);
  Result<identity::detail::PHC> back = identity::detail::ParsePHC(text);
  fuzz::Check(back && back->salt == h->salt && back->key == h->key, "a printed hash reads otherwise",
              fuzz::Text(data, size), text);
  return 0;
}
