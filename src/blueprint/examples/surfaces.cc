// The prop values of screens written in code: each value stored as its JSON encoding.
#include "blueprint/examples/examples.h"

namespace quillmere::blueprint::examples {

std::string Raw(const build::Any& v) {
  // Keys in sorted order, as the graph builder writes every value.
  try {
    return nlohmann::json::parse(v.dump()).dump();
  } catch (const nlohmann::json::exception&) {
    return "";
  }
}

RawMap Props(const build::Values& values) {
  RawMap out;
  for (const auto& [name, v] : values) out[name] = Raw(v);
  return out;
}

}  // namespace quillmere::blueprint::examples
