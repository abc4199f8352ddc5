// The first reading of a JSON text: one value, nothing after it, and, when asked, no deeper
// than a bound, refused before anything is built.
#include <gtest/gtest.h>

#include "base/jsoncursor.h"

namespace quillmere {
namespace {

TEST(OneValueProblem, Table) {
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  struct Case {
    std::string text;
    int max_depth;
    std::string want;  // "" when the text is one value; else the start of the problem
  } cases[] = {
      {" {\"a\": [1, 2]} ", 0, ""},
      {"{} x", 0, "something follows the value"},
      {"", 0, "parse error"},
      {nested(512), 512, ""},
      {nested(513), 512, "nested deeper than 512 levels"},
      {std::string(3000000, '['), 512, "nested deeper than 512 levels"},  // refused before the end
      {nested(513), 0, ""},
      {R"({"a":{"b":{"c":1}}})", 2, "nested deeper than 2 levels"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40));
    std::string got = OneValueProblem(c.text, "not JSON", c.max_depth);
    if (c.want.empty()) {
      EXPECT_EQ(got, "");
    } else {
      EXPECT_TRUE(got.starts_with(c.want)) << got;
    }
  }
}

}  // namespace
}  // namespace quillmere
