// The small readers of graph documents: pin types, literals of every type, texts per
// language and the address templates of request cards.
#include "blueprint/network.h"
#include "blueprint/types.h"
#include "blueprint/values.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  auto [type, raw] = fuzz::Split(fuzz::Text(data, size));
  Result<blueprint::Type> t = blueprint::ParseType(type);
  (void)blueprint::ParseType(raw);
  if (t) {
    if (Result<blueprint::Value> v = blueprint::ParseLiteral(*t, raw)) (void)blueprint::ToJSON(*v);
  }
  for (const char* base : {"text", "number", "record", "json", "list<text>", "date", "item"}) {
    if (Result<blueprint::Value> v = blueprint::ParseLiteral(blueprint::Type(base), raw)) (void)blueprint::ToJSON(*v);
  }
  (void)blueprint::ParseI18n(raw);
  (void)blueprint::ParseURLParts(raw);
  (void)blueprint::DecodeJSON(raw);
  return 0;
}
