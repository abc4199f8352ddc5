// The small readers of graph documents: pin types, literals of every type, texts per
// language and the address templates of request cards.
#include <iterator>

#include "blueprint/network.h"
#include "blueprint/types.h"
#include "blueprint/values.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  auto [type, raw] = fuzz::Split(fuzz::Text(data, size));
  Result<blueprint::Type> t = blueprint::ParseType(type);
  (void)blueprint::ParseType(raw);
  // The literal is read as the type given or, when that does not read, as one of the base
  // types picked by the type text's length: reading it as all of them made each input cost
  // eight readings.
  static const char* const kBases[] = {"text", "number", "record", "json", "list<text>", "date", "item"};
  const blueprint::Type as = t ? *t : blueprint::Type(kBases[type.size() % std::size(kBases)]);
  if (Result<blueprint::Value> v = blueprint::ParseLiteral(as, raw)) (void)blueprint::ToJSON(*v);
  (void)blueprint::ParseI18n(raw);
  (void)blueprint::ParseURLParts(raw);
  (void)blueprint::DecodeJSON(raw);
  return 0;
}
