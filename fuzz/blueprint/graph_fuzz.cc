// The graph document reader and the checker: a document it reads is written back as a
// document that reads and writes the same, and the checker takes whatever was read.
#include "blueprint/check.h"
#include "blueprint/graph.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  Result<blueprint::Graph> g = blueprint::ParseBytes(fuzz::Text(data, size));
  if (!g) return 0;
  Result<std::string> text = blueprint::Write(*g);
  if (text) {
    Result<blueprint::Graph> back = blueprint::ParseBytes(*text);
    fuzz::Check(back.has_value(), "a written graph does not read", *text);
    Result<std::string> again = blueprint::Write(*back);
    fuzz::Check(again && *again == *text, "a written graph reads otherwise", *text, again ? *again : "");
  }
  blueprint::Env env;
  env.surfaces["home"] = "home";
  (void)blueprint::Check(*g, env);
  (void)blueprint::Check(*g, {});
  return 0;
}
