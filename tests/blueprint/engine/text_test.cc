// The text cards, each run in a graph by the engine, and the text of every kind of value.
#include <gtest/gtest.h>

#include <re2/re2.h>

#include "base/format.h"
#include "blueprint/engine/internal.h"
#include "blueprint/engine/rig.h"

namespace quillmere::blueprint::engine {
namespace {

using build::B;
using testing::Rig;

using Case = testing::CardCase;
using testing::RunCardCases;

// Lets a row state just the limits it changes, such as l.text = 10.
Limits With(const std::function<void(Limits&)>& change) { return testing::LimitsWith(change); }

// A row holds its name, the card's type, its settings, its inputs, the output to read and that
// output's type, then the expected outputs or error, and last its own limits if it needs them.
TEST(TextCards, Table) {
  // The text.format rows over the limit need their own string: their message ends without the
  // place, while the other cards add ", at x".
  const std::string over10 = "unavailable: a text of more than 10 bytes";
  // Positions count characters, not bytes: in héllo, start -3 means 5 - 3 = 2 and gives llo.
  // Counts lose their fraction, so 2.7 repeats twice, and huge values in a slice are held to the
  // ends of the text. One bad escape leaves the whole text as it was: %zz%41 keeps even its valid
  // %41. Splitting an empty text gives one empty element with a separator, but an empty list
  // without one.
  const std::vector<Case> cases{
      {"format", "text.format", {{"template", "Hello {name}!"}}, {{"name", "Ada"}}, "text", "text", R"(text="Hello Ada!")"},
      {"format with an empty input", "text.format", {{"template", "Hello {name}!"}}, {{"name", ""}}, "text", "text",
       R"(text="Hello !")"},
      {"format of a number", "text.format", {{"template", "{n} and {n}"}}, {{"n", 2.5}}, "text", "text",
       R"(text="2.5 and 2.5")"},
      {"format per language", "text.format", {{"template", B::T("Bonjour {n}", "Hello {n}")}}, {{"n", true}}, "text",
       "text", R"(text="Hello true")"},  // a check has no locale: English
      {"format over the text budget", "text.format", {{"template", "abcdefgh{a}"}}, {{"a", "xyz"}}, "text", "text",
       over10, With([](Limits& l) { l.text = 10; })},
      {"split", "text.split", {}, {{"text", "a,,b"}, {"separator", ","}}, "list", "list<text>",
       R"(list=["a","","b"])"},
      {"split of nothing", "text.split", {}, {{"text", ""}, {"separator", ","}}, "list", "list<text>", R"(list=[""])"},
      {"split into characters", "text.split", {}, {{"text", "héé"}, {"separator", ""}}, "list", "list<text>",
       R"(list=["h","é","é"])"},
      {"split of nothing into characters", "text.split", {}, {{"text", ""}, {"separator", ""}}, "list", "list<text>",
       "list=[]"},
      {"split over the list budget", "text.split", {}, {{"text", "a,b,c,d"}, {"separator", ","}}, "list", "list<text>",
       "unavailable: a list of more than 3 elements, at x", With([](Limits& l) { l.list = 3; })},
      {"replace", "text.replace", {}, {{"text", "aXbX"}, {"old", "X"}, {"new", "yy"}}, "text", "text",
       R"(text="ayybyy")"},
      {"replace with nothing", "text.replace", {}, {{"text", "aXbX"}, {"old", "X"}}, "text", "text", R"(text="ab")"},
      {"replace of an empty text", "text.replace", {}, {{"text", "ab"}, {"old", ""}, {"new", "z"}}, "text", "text",
       R"(text="ab")"},
      {"replace over the budget", "text.replace", {}, {{"text", "aaaa"}, {"old", "a"}, {"new", "xyz"}}, "text",
       "text", "unavailable: a text of more than 10 bytes, at x", With([](Limits& l) { l.text = 10; })},
      {"url", "text.transform", {{"op", "url"}}, {{"text", "a b&c~é"}}, "text", "text", R"(text="a+b%26c~%C3%A9")"},
      {"unescape a malformed query", "text.transform", {{"op", "unescape_query"}}, {{"text", "a+b%2"}}, "text",
       "text", R"(text="a+b%2")"},
      {"unescape a query", "text.transform", {{"op", "unescape_query"}}, {{"text", "a+b%20c"}}, "text", "text",
       R"(text="a b c")"},
      {"unescape a path", "text.transform", {{"op", "unescape_path"}}, {{"text", "a+b%20c"}}, "text", "text",
       R"(text="a+b c")"},
      {"unescape a bad digit", "text.transform", {{"op", "unescape_path"}}, {{"text", "%zz%41"}}, "text", "text",
       R"(text="%zz%41")"},
      {"trim", "text.transform", {{"op", "trim"}}, {{"text", " \t\u00a0x y\u3000\n"}}, "text", "text",
       R"(text="x y")"},
      {"lower", "text.transform", {{"op", "lower"}}, {{"text", "Été ÎLE"}}, "text", "text", R"(text="été île")"},
      {"upper", "text.transform", {{"op", "upper"}}, {{"text", "Été straße"}}, "text", "text",
       R"(text="ÉTÉ STRASSE")"},
      {"contains", "text.contains", {}, {{"text", "abc"}, {"part", "bc"}}, "result", "bool", "result=true"},
      {"contains nothing", "text.contains", {}, {{"text", "abc"}, {"part", ""}}, "result", "bool", "result=true"},
      {"equals without case folding", "text.equals", {}, {{"a", "É"}, {"b", "é"}}, "result", "bool", "result=false"},
      {"length of é", "text.length", {}, {{"text", "é"}}, "length", "number", "length=1"},
      {"slice from the end", "text.slice", {}, {{"text", "héllo"}, {"start", -3}}, "text", "text", R"(text="llo")"},
      {"slice of two", "text.slice", {}, {{"text", "héllo"}, {"start", 1}, {"count", 2}}, "text", "text",
       R"(text="él")"},
      {"slice of a negative count", "text.slice", {}, {{"text", "héllo"}, {"start", 1}, {"count", -1}}, "text", "text",
       R"(text="")"},
      {"slice far before and past", "text.slice", {}, {{"text", "héllo"}, {"start", -1e300}, {"count", 1e300}},
       "text", "text", R"(text="héllo")"},
      {"slice past the end", "text.slice", {}, {{"text", "héllo"}, {"start", 9}}, "text", "text", R"(text="")"},
      {"repeat 1000 times", "text.repeat", {}, {{"text", "a"}, {"count", 1000}}, "text", "text",
       "text=\"" + std::string(1000, 'a') + "\""},
      {"repeat 2.7 times", "text.repeat", {}, {{"text", "ab"}, {"count", 2.7}}, "text", "text", R"(text="abab")"},
      {"repeat 1001 times", "text.repeat", {}, {{"text", "a"}, {"count", 1001}}, "text", "text",
       "unavailable: x (text.repeat): repeat from 0 to 1000 times, not 1001"},
      {"repeat -1 times", "text.repeat", {}, {{"text", "a"}, {"count", -1}}, "text", "text",
       "unavailable: x (text.repeat): repeat from 0 to 1000 times, not -1"},
      {"repeat over the budget", "text.repeat", {}, {{"text", "abc"}, {"count", 4}}, "text", "text",
       "unavailable: a text of more than 10 bytes, at x", With([](Limits& l) { l.text = 10; })},
      {"regex find", "text.regex", {{"pattern", R"((\d+)-)"}, {"op", "find"}}, {{"text", "ab 12-34"}}, "found", "text",
       R"(found="12" ok=true)"},
      {"regex find nothing", "text.regex", {{"pattern", R"((\d+)-)"}, {"op", "find"}}, {{"text", "ab"}}, "found",
       "text", R"(found="" ok=false)"},
      {"regex find without groups", "text.regex", {{"pattern", R"(\d+)"}, {"op", "find"}}, {{"text", "a 42 7"}},
       "found", "text", R"(found="42" ok=true)"},
      {"regex match", "text.regex", {{"pattern", "^b"}, {"op", "match"}}, {{"text", "abc"}}, "result", "bool",
       "result=false"},
      {"regex find_all to the list budget", "text.regex", {{"pattern", R"(\d)"}, {"op", "find_all"}},
       {{"text", "1 2 3 4 5"}}, "list", "list<text>", R"(list=["1","2","3"])", With([](Limits& l) { l.list = 3; })},
      {"regex find_all of empty matches", "text.regex", {{"pattern", "x*"}, {"op", "find_all"}}, {{"text", "axxbé"}},
       "list", "list<text>", R"(list=["","xx","",""])"},
      {"regex replace with groups", "text.regex", {{"pattern", R"((?P<y>\d{4})-(\d+))"}, {"op", "replace"}},
       {{"text", "on 2024-03, 1999-1"}, {"replacement", "$2/${y} $$ $9 ${1}x $1x"}}, "text", "text",
       R"(text="on 03/2024 $  2024x , 1/1999 $  1999x ")"},
      {"regex replace of empty matches", "text.regex", {{"pattern", "x*"}, {"op", "replace"}},
       {{"text", "axxb"}, {"replacement", "-"}}, "text", "text", R"(text="-a-b-")"},
      {"regex replace without a replacement", "text.regex", {{"pattern", "a"}, {"op", "replace"}},
       {{"text", "banana"}}, "text", "text", R"(text="bnn")"},
      {"regex replace over the budget", "text.regex", {{"pattern", "a"}, {"op", "replace"}},
       {{"text", "aaaa"}, {"replacement", "xyz"}}, "text", "text", "unavailable: a text of more than 10 bytes, at x",
       With([](Limits& l) { l.text = 10; })},
  };
  // In the regex rows $$ gives a dollar sign and an unknown group gives nothing. $1x names a group
  // 1x, which does not exist, so ${1}x is needed to get 2024x. The pattern x* on axxbé matches
  // empty before a, then xx, then empty after b and at the end; the empty match right after xx is
  // dropped, hence four elements. At the list limit find_all stops and keeps three, where
  // text.split fails.
  RunCardCases(cases);
}

// Joins read a list made by another card.
TEST(TextCards, Join) {
  struct Join {
    std::string text, separator, want;
    Limits limits = {};
  };
  // The last row joins 4 + 3 + 4 = 11 bytes, one over its limit of 10, so the separator counts
  // too.
  for (const Join& j : std::vector<Join>{{"", "-", R"("")"},
                                         {"a", "-", R"("a")"},
                                         {"a,b,c", "--", R"("a--b--c")"},
                                         {"abcd,efgh", "xyz", "unavailable: a text of more than 10 bytes, at j",
                                          With([](Limits& l) { l.text = 10; })}}) {
    SCOPED_TRACE(j.text);
    B b;
    b.Var("sink", "text", "run");
    b.N("c", "event.check");
    b.N("s", "text.split", {}, {{"text", j.text}, {"separator", ","}});
    b.N("e", "text.split", {}, {{"text", ""}, {"separator", ""}});  // an empty list
    // Splitting an empty text at a comma would give a list of one empty text, so the empty row
    // reads e instead, whose empty separator gives a list with no elements.
    b.N("j", "text.join", {}, {{"list", j.text.empty() ? "←e.list" : "←s.list"}, {"separator", j.separator}});
    // The join is not in the chain itself; it runs because this step reads its text. The sink
    // exists just to create that need.
    b.N("v", "var.set", {{"name", "sink"}}, {{"value", "←j.text"}});
    b.N("r", "return.check", {{"state", "ok"}});
    b.Then({"c", "v", "r"});
    Rig rig(b, Options{.limits = j.limits});
    protocol::CheckResult r = rig.e->Check(Context());
    // A failed run shows up in the check's state, with the error as its message, so the failing
    // row ends here without reading outputs.
    if (r.state != "ok") {
      EXPECT_EQ(r.message, j.want);
      continue;
    }
    EXPECT_EQ(detail::CompactJSON(*ToJSON(rig.Outputs("j").at("text"))), j.want);
  }
}

// Braces that do not make a placeholder stay; the total counts the template and every text
// put in.
TEST(TextCards, Fill) {
  struct Case {
    std::string tmpl;
    int64_t limit;
    std::string want;
  };
  // 32 characters is the longest name taken as a placeholder; the row with one letter more keeps
  // its braces.
  const std::string long_name(32, 'a');
  // A name starting with a capital or a digit, an empty name and an unclosed brace are left as
  // they stand. In {{n}} the inner pair is filled and the outer braces stay. The limit counts the
  // placeholder as well: ab{n} is 5 bytes and <n> is 3, so 8 passes and 7 fails, although the
  // result ab<n> is only 5 bytes long.
  const std::vector<Case> cases{
      {"{Name} {1x} {} {n} {a_1}", 100, "{Name} {1x} {} <n> <a_1>"},
      {"{" + long_name + "}", 100, "<" + long_name + ">"},
      {"{" + long_name + "a}", 100, "{" + long_name + "a}"},
      {"{{n}} {n", 100, "{<n>} {n"},
      {"ab{n}", 8, "ab<n>"},
      {"ab{n}", 7, "a text of more than 7 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tmpl);
    int calls = 0;
    Result<std::string> r = detail::Fill(c.tmpl, c.limit, [&](std::string_view name) -> Result<std::string> {
      calls++;
      return "<" + std::string(name) + ">";
    });
    EXPECT_EQ(r ? *r : r.error().Message(), c.want);
  }
  int calls = 0;
  // The callback fails on its first name. Fill must hand the failure on at once, so b is not
  // looked up and the count stays at 1.
  Result<std::string> failed = detail::Fill("{a}{b}", 100, [&](std::string_view) -> Result<std::string> {
    calls++;
    return Fail(quillmere::Error::New("no"));
  });
  EXPECT_FALSE(failed);
  EXPECT_EQ(calls, 1);
}

TEST(TextCards, UniqueIDsAreNewAtEveryRead) {
  B b;
  b.N("c", "event.check");
  b.N("id", "text.unique_id");
  // Both inputs refer to the same output, yet they must differ: the card runs again for each read
  // rather than once per run.
  b.N("f", "text.format", {{"template", "{a} {b}"}}, {{"a", "←id.id"}, {"b", "←id.id"}});
  b.N("r", "return.check", {{"state", "ok"}}, {{"message", "←f.text"}});
  b.Then({"c", "r"});
  Rig rig(b);
  std::string both = rig.e->Check(Context()).message;
  // 16 + 1 + 16 = 33 characters. This must be an ASSERT, because substr(17) below throws on a text
  // shorter than 17.
  ASSERT_EQ(both.size(), 33u);
  EXPECT_TRUE(RE2::FullMatch(both, "[0-9a-f]{16} [0-9a-f]{16}"));
  EXPECT_NE(both.substr(0, 16), both.substr(17));
}

TEST(TextCards, TextOfEveryValue) {
  struct Case {
    Value v;
    std::string want;
  };
  // Numbers are written out without an exponent, even 1e21 and 0.000001, and whole ones without a
  // decimal point. The 999 given beside the date's seconds does not show. A missing value is
  // empty, but a JSON null reads null. A JSON text stands bare on its own and quoted inside a
  // list, and record keys come out sorted.
  const std::vector<Case> cases{
      {Value(), ""},
      {3.0, "3"},
      {0.1, "0.1"},
      {1e21, "1000000000000000000000"},
      {0.000001, "0.000001"},
      {1.5, "1.5"},
      {-2.0, "-2"},
      {true, "true"},
      {std::string("é"), "é"},
      {Date::FromUnix(1710007500, 999), "2024-03-09T18:05:00Z"},
      {ItemID{"itm_X"}, "itm_X"},
      {JSONValue{nullptr}, "null"},
      {JSONValue{"text"}, "text"},
      {JSONValue{4.0}, "4"},
      {JSONValue{nlohmann::json::parse(R"({"b":[1,2.5],"a":true})")}, R"({"a":true,"b":[1,2.5]})"},
      {List{1.0, std::string("x")}, R"([1,"x"])"},
      {Rec{{"z", 1.0}, {"a", List{}}}, R"({"a":[],"z":1})"},
      {SecretValue("s3cret"), ""},
      {List{SecretValue("s3cret")}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    // A secret gives an empty text, and so does a list that holds one: the whole list comes out
    // empty, not as brackets with a gap.
    EXPECT_EQ(detail::TextOf(c.v), c.want);
  }
}

}  // namespace
}  // namespace quillmere::blueprint::engine
