// Certifications as providers and NFO files write them, and the language words of subtitle
// file names: rating normalisation and the language table.
#include "catalog/rating/rating.h"
#include "catalog/sidecars.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  std::string_view in = fuzz::Text(data, size);
  if (std::optional<int> age = catalog::rating::Normalize(in)) {
    fuzz::Check(*age >= 0 && *age <= 21, "an age outside 0 to 21", in);
  }
  std::string code = catalog::LanguageCode(in);
  fuzz::Check(code.empty() || code.size() == 3, "a language code not of three letters", in, code);
  std::string two = catalog::ShortLanguage(in);
  fuzz::Check(two.empty() || two.size() == 2, "a short language not of two letters", in, two);
  return 0;
}
