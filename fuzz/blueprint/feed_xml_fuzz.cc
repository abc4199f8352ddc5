// The engine's lenient XML reader and its HTML-to-text reduction: whatever the bytes, no
// crash, a document read is one object of one key, nesting stays within 64 levels, and the
// plain text is valid UTF-8 of at most 600 characters.
#include "base/strings.h"
#include "blueprint/engine/internal.h"
#include "fuzz/fuzz.h"

namespace {

int Depth(const nlohmann::json& j) {
  if (!j.is_structured()) return 0;
  int d = 0;
  for (const nlohmann::json& e : j) d = std::max(d, Depth(e));
  return d + 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  std::string_view in = fuzz::Text(data, size);
  if (Result<nlohmann::json> doc = blueprint::engine::detail::XMLDocument(in)) {
    fuzz::Check(doc->is_object() && doc->size() == 1, "a document is not one root");
    // An element is an object, and a list of repeated children one level more.
    fuzz::Check(Depth(*doc) <= 2 * 64 + 1, "nested past the bound");
  }
  std::string plain = blueprint::engine::detail::PlainText(in);
  fuzz::Check(strings::ValidUTF8(plain) && strings::RuneCount(plain) <= 600, "plain text out of bounds", plain);
  return 0;
}
