// What the builders of the starters share.
#include <string>

#include "blueprint/examples/examples.h"

namespace quillmere::blueprint::examples {

// Values from 0 to 99 are built digit by digit, so 42 gives '4' then '2'; negative and larger ones
// go through std::to_string.
std::string Itoa(int64_t n) {
  if (n < 0 || n > 99) return std::to_string(n);
  if (n < 10) return std::string(1, static_cast<char>('0' + n));
  return {static_cast<char>('0' + n / 10), static_cast<char>('0' + n % 10)};
}

// Spaces out calls: what is left is spacing_ms less the time since `last`, so a spacing of 2000
// with 1 second gone waits 1000 ms. At zero or below it goes straight to keep. The graph that
// takes this body must declare a variable named `last`.
void PaceBody(build::B& f, int64_t spacing_ms) {
  f.N("entry", "function.entry");
  f.N("last", "var.get", {{"name", "last"}});
  f.N("now", "date.now");
  f.N("since", "date.diff", {{"unit", "seconds"}}, {{"from", "←last.value"}, {"to", "←now.date"}});
  f.N("since_ms", "number.math", {{"op", "mul"}}, {{"a", "←since.amount"}, {"b", 1000}});
  f.N("left", "number.math", {{"op", "sub"}}, {{"a", spacing_ms}, {"b", "←since_ms.result"}});
  f.N("soon", "number.compare", {{"op", "gt"}}, {{"a", "←left.result"}, {"b", 0}});
  f.N("if_soon", "flow.if", {}, {{"condition", "←soon.result"}});
  f.N("wait", "flow.wait", {}, {{"ms", "←left.result"}});
  // The run's instant, the same as now's: what is kept is when the calling run started.
  f.N("then", "date.now");
  f.N("keep", "var.set", {{"name", "last"}}, {{"value", "←then.date"}});
  f.N("ret", "function.return");
  f.Then({"entry", "if_soon.true", "wait", "keep", "ret"});
  f.Then({"if_soon.false", "keep"});
}

// Adds two cards: the reader gets the suffix _j and the text card the bare id, so later cards
// refer to id. The source is given without its arrow.
void JSONField(build::B& b, const std::string& id, std::string_view path, const std::string& source) {
  b.N(id + "_j", "json.get", {{"path", path}}, {{"json", "←" + source}});
  b.N(id, "json.text", {}, {{"json", "←" + id + "_j.json"}});
}

}  // namespace quillmere::blueprint::examples
