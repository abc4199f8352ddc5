/*
 * Checks the rules of blueprint types through tables of cases: which text names a type, how a list
 * gives up its element, whether a source type fits a target, and how T is replaced or deduced.
 * Type itself can hold text that ParseType refuses, such as list<>, so the later tests build types
 * straight from strings. A failing row prints its own types to tell it apart.
 */
#include "blueprint/types.h"

#include <gtest/gtest.h>

namespace quillmere::blueprint {
namespace {

// An error names the piece at which parsing stopped, not always the whole text: list<foo> reports
// foo, and list<list<secret>> reports list<secret>. Three levels of list around number pass; a
// fourth is refused.
TEST(ParseType, Cases) {
  struct Case {
    std::string_view text, want;  // want: the type, or the error text
    bool ok;
  };
  const Case cases[] = {
      {"text", "text", true},
      {"secret", "secret", true},
      {"blocks", "blocks", true},
      {"list<record>", "list<record>", true},
      {"list<list<list<number>>>", "list<list<list<number>>>", true},
      {"list<list<list<list<number>>>>", R"(type "number": lists nested too deep)", false},
      {"list<secret>", R"(type "list<secret>": no list of secrets)", false},
      {"list<list<secret>>", R"(type "list<secret>": no list of secrets)", false},
      {"list<foo>", R"(unknown type "foo")", false},
      {"list<>", R"(unknown type "list<>")", false},
      {"any", R"(unknown type "any")", false},
      {"T", R"(unknown type "T")", false},
      {"list<T>", R"(unknown type "T")", false},
      {"exec", R"(unknown type "exec")", false},
      {"Text", R"(unknown type "Text")", false},
      {" text", R"(unknown type " text")", false},
      {"list<text", R"(unknown type "list<text")", false},
  };
  for (const Case& c : cases) {
    Result<Type> t = ParseType(c.text);
    ASSERT_EQ(t.has_value(), c.ok) << c.text;
    // The ASSERT above has matched has_value() with c.ok, so only the side that the result holds
    // is read.
    EXPECT_EQ(c.ok ? t->String() : t.error().Message(), c.want) << c.text;
  }
}

// list<> has nothing between its brackets, so it counts as no list and its element is the empty
// Type.
TEST(Type, ElemAndIsList) {
  EXPECT_EQ(Type("list<>").Elem(), Type());
  EXPECT_FALSE(Type("list<>").IsList());
  EXPECT_EQ(Type("list<list<text>>").Elem(), Type("list<text>"));
  EXPECT_TRUE(Type("list<text>").IsList());
  EXPECT_FALSE(Type("text").IsList());
  EXPECT_FALSE(Type("list").IsList());
}

// Direction matters: text fits secret, but secret does not fit text or any. Widening to any
// reaches one list level: list<list<number>> fits list<any>, the inner list being the any, but not
// list<list<any>>.
TEST(Assignable, Matrix) {
  struct Case {
    const char *source, *target;
    bool fits;
  };
  const Case cases[] = {
      {"text", "text", true},
      {"text", "secret", true},
      {"secret", "secret", true},
      {"secret", "text", false},
      {"secret", "any", false},
      {"secret", "list<any>", false},
      {"number", "any", true},
      {"item", "any", true},
      {"list<number>", "any", true},
      {"list<number>", "list<any>", true},
      {"list<text>", "list<any>", true},
      {"list<number>", "list<text>", false},
      {"list<number>", "list<number>", true},
      {"list<list<number>>", "list<list<any>>", false},
      {"list<list<number>>", "list<any>", true},
      {"list<secret>", "list<any>", false},
      {"list<number>", "secret", false},
      {"number", "secret", false},
      {"number", "text", false},
      {"record", "json", false},
      {"text", "list<text>", false},
      {"item", "text", false},
      {"exec", "exec", true},
      {"exec", "any", false},
      {"text", "exec", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Assignable(c.source, c.target), c.fits) << c.source << " -> " << c.target;
}

TEST(Generic, GenericBindUnify) {
  EXPECT_TRUE(Type("T").Generic());
  EXPECT_TRUE(Type("list<list<T>>").Generic());
  EXPECT_FALSE(Type("list<text>").Generic());
  EXPECT_FALSE(Type("any").Generic());

  EXPECT_EQ(Type("list<T>").Bind("record"), Type("list<record>"));
  EXPECT_EQ(Type("T").Bind("list<text>"), Type("list<text>"));
  EXPECT_EQ(Type("text").Bind("record"), Type("text"));
  EXPECT_EQ(Type("list<list<T>>").Bind("number"), Type("list<list<number>>"));

  struct Case {
    const char *pattern, *actual, *want;
  };
  const Case cases[] = {
      {"T", "number", "number"},           {"T", "list<text>", "list<text>"}, {"T", "secret", ""},
      {"T", "exec", ""},                   {"list<T>", "list<number>", "number"},
      {"list<T>", "number", ""},           {"list<list<T>>", "list<list<item>>", "item"},
      {"list<T>", "list<secret>", ""},     {"text", "text", ""},
  };
  // An empty Type means that nothing was bound: on a mismatch, for a T that would be secret or
  // exec, and also for text against text, which has no T.
  for (const Case& c : cases) EXPECT_EQ(Unify(c.pattern, c.actual), Type(c.want)) << c.pattern << " ~ " << c.actual;
}

}  // namespace
}  // namespace quillmere::blueprint
