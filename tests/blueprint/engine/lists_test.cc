// The list, record and JSON cards computed by the engine, the stable sort over orders that
// are not strict, and the two bounds on nesting: JSON documents read and values built in
// loops.
#include <gtest/gtest.h>

#include <random>

#include "base/format.h"
#include "blueprint/engine/internal.h"
#include "blueprint/engine/rig.h"

namespace quillmere::blueprint::engine {
namespace {

using build::B;
using testing::CardCase;
using testing::Rig;
using testing::RunCardCases;

// A list<any> made of the literals given, in order.
CardCase::Pre Made(std::string id, std::vector<build::Any> items) {
  // The count has to match the inputs set below, as the card has one input per element. No type is
  // configured, which is what allows elements of different kinds.
  CardCase::Pre p{std::move(id), "list.make", {{"count", static_cast<int>(items.size())}}, {}};
  // The inputs are numbered from 1, so items[0] goes to item_1.
  for (size_t i = 0; i < items.size(); i++) p.inputs[Sprintf("item_%d", i + 1)] = items[i];
  return p;
}

// A card that reads the text as JSON inside the graph; other cards link to its result as "←" + id
// + ".json".
CardCase::Pre Parsed(std::string id, std::string text) {
  return {std::move(id), "json.parse", {}, {{"text", std::move(text)}}};
}

using testing::RecordsOf;

// Each case gives the card, its configuration and inputs, the pin read with its type, the expected
// text, then any tighter limits and the cards that feed it. A refusal replaces the outputs with a
// message. Where a card also has the pin ok, a miss gives ok=false with the zero value of the
// type, 0 or an empty text, and does not stop the run.
TEST(ListCards, Table) {
  // An index is cut to a whole number (1.9 reads element 1), and a negative one counts from the
  // end, so -1 is the last of three and -4 is outside. Two numbers compare as numbers; as soon as
  // one side is a text, both compare as texts: "10" is less than 5, but the number 10 is not. The
  // filter eq finds 2 and "2" equal, while unique keeps 1 and "1" apart and merges dates within
  // the same second. Concatenating 3 and 3 elements exceeds a list limit of 5.
  const std::vector<CardCase> cases{
      {"make skips an unset input", "list.make", {{"count", 3}, {"type", "text"}}, {{"item_1", "a"}, {"item_3", "c"}},
       "list", "list<text>", R"(list=["a","c"])"},
      {"count", "list.count", {}, {{"list", "←rl.value"}}, "count", "number", "count=3", {},
       RecordsOf(R"([{},{},{}])")},
      {"get -1", "list.get", {{"type", "text"}}, {{"list", "←m.list"}, {"index", -1}}, "item", "text",
       R"(item="c" ok=true)", {}, {Made("m", {"a", "b", "c"})}},
      {"get 3", "list.get", {{"type", "text"}}, {{"list", "←m.list"}, {"index", 3}}, "item", "text",
       R"(item="" ok=false)", {}, {{"m", "text.split", {}, {{"text", "a,b,c"}, {"separator", ","}}}}},
      {"get 1.9", "list.get", {{"type", "text"}}, {{"list", "←m.list"}, {"index", 1.9}}, "item", "text",
       R"(item="b" ok=true)", {}, {{"m", "text.split", {}, {{"text", "a,b,c"}, {"separator", ","}}}}},
      {"get -4", "list.get", {{"type", "number"}}, {{"list", "←m.list"}, {"index", -4}}, "item", "number",
       "item=0 ok=false", {}, {Made("m", {1, 2, 3})}},
      {"append", "list.append", {{"type", "number"}}, {{"list", "←m.list"}, {"item", 2}}, "list", "list<number>",
       "list=[1,2]", {}, {Made("m", {1})}},
      {"concat over the budget", "list.concat", {{"type", "number"}}, {{"a", "←m.list"}, {"b", "←m.list"}}, "list",
       "list<number>", "unavailable: a list of more than 5 elements, at x",
       testing::LimitsWith([](Limits& l) { l.list = 5; }), {Made("m", {1, 2, 3})}},
      {"concat", "list.concat", {{"type", "number"}}, {{"a", "←m.list"}, {"b", "←m.list"}}, "list", "list<number>",
       "list=[1,2,1,2]", {}, {Made("m", {1, 2})}},
      {"slice from the end", "list.slice", {{"type", "number"}}, {{"list", "←m.list"}, {"start", -2}}, "list",
       "list<number>", "list=[2,3]", {}, {Made("m", {1, 2, 3})}},
      {"slice with a negative count", "list.slice", {{"type", "number"}},
       {{"list", "←m.list"}, {"start", 0}, {"count", -1}}, "list", "list<number>", "list=[]", {}, {Made("m", {1, 2})}},
      {"reverse", "list.reverse", {{"type", "record"}}, {{"list", "←rl.value"}}, "list", "list<record>",
       R"(list=[{"v":3},{"v":"2"},{"v":1}])", {}, RecordsOf(R"([{"v":1},{"v":"2"},{"v":3}])")},
      {"contains", "list.contains", {{"type", "text"}}, {{"list", "←m.list"}, {"value", "b"}}, "result", "bool",
       "result=true", {}, {Made("m", {"a", "b"})}},
      {"filter eq keeps numbers and texts", "list.filter", {{"op", "eq"}, {"field", "v"}, {"type", "record"}},
       {{"list", "←rl.value"}, {"value", 2}}, "list", "list<record>", R"(list=[{"v":2},{"v":"2"}])", {},
       RecordsOf(R"([{"v":2},{"v":"2"},{"v":3},{"v":"x"}])")},
      {"filter lt compares texts", "list.filter", {{"op", "lt"}, {"type", "text"}},
       {{"list", "←m.list"}, {"value", "5"}}, "list", "list<text>", R"(list=["10"])", {}, {Made("m", {"10", "9"})}},
      {"filter gt on numbers", "list.filter", {{"op", "gt"}, {"type", "number"}}, {{"list", "←m.list"}, {"value", 5}},
       "list", "list<number>", "list=[10,9]", {}, {Made("m", {10, 9, 1})}},
      {"filter lt mixing a number with texts", "list.filter", {{"op", "lt"}, {"field", "v"}, {"type", "record"}},
       {{"list", "←rl.value"}, {"value", 5}}, "list", "list<record>", R"(list=[{"v":"10"}])", {},
       RecordsOf(R"([{"v":10},{"v":"10"},{"v":"9"}])")},
      {"filter contains", "list.filter", {{"op", "contains"}, {"type", "text"}}, {{"list", "←m.list"}, {"value", "b"}},
       "list", "list<text>", R"(list=["abc"])", {}, {Made("m", {"abc", "x"})}},
      {"filter on a field: empty", "list.filter", {{"op", "empty"}, {"field", "year"}, {"type", "record"}},
       {{"list", "←rl.value"}}, "list", "list<record>", R"(list=[{"title":"b"},{"title":"c","year":0}])", {},
       RecordsOf(R"([{"title":"a","year":1999},{"title":"b"},{"title":"c","year":0}])")},
      {"filter on a field: not_empty", "list.filter", {{"op", "not_empty"}, {"field", "year"}, {"type", "json"}},
       {{"list", "←i.list"}}, "list", "list<json>", R"(list=[{"title":"a","year":1999}])", {},
       {{"i", "json.items", {}, {{"json", "←o.json"}}},
        Parsed("o", R"([{"title":"a","year":1999},{"title":"b"},{"title":"c","year":0}])")}},
      {"unique of 1, \"1\", 1", "list.unique", {{"field", "v"}, {"type", "record"}}, {{"list", "←rl.value"}}, "list",
       "list<record>", R"(list=[{"at":0,"v":1},{"at":1,"v":"1"}])", {},
       RecordsOf(R"([{"v":1,"at":0},{"v":"1","at":1},{"v":1,"at":2}])")},
      {"unique dates within a second", "list.unique", {{"type", "date"}}, {{"list", "←m.list"}}, "list", "list<date>",
       R"(list=["2024-03-09T18:05:00.1Z"])", {},
       {{"m", "list.make", {{"count", 2}, {"type", "date"}}, {{"item_1", "←a.date"}, {"item_2", "←b.date"}}},
        {"a", "date.parse", {}, {{"text", "2024-03-09T18:05:00.1Z"}}},
        {"b", "date.parse", {}, {{"text", "2024-03-09T18:05:00.9Z"}}}}},
      {"sort numbers and texts", "list.sort", {{"field", "v"}, {"type", "record"}, {"order", "asc"}}, {{"list", "←rl.value"}}, "list",
       "list<record>", R"(list=[{"v":10},{"v":"5"},{"v":9}])", {}, RecordsOf(R"([{"v":9},{"v":"5"},{"v":10}])")},
      {"sort desc by a field keeps ties in order", "list.sort",
       {{"type", "json"}, {"field", "score"}, {"order", "desc"}}, {{"list", "←i.list"}}, "list", "list<json>",
       R"(list=[{"n":"c","score":3},{"n":"a","score":2},{"n":"b","score":2},{"n":"d"}])", {},
       {{"i", "json.items", {}, {{"json", "←o.json"}}},
        Parsed("o", R"([{"n":"a","score":2},{"n":"b","score":2},{"n":"c","score":3},{"n":"d"}])")}},
      {"sort over the step budget", "list.sort", {{"type", "text"}, {"order", "asc"}}, {{"list", "←s.list"}}, "list", "list<text>",
       "unavailable: more than 20 cards run: the graph does too much at once",
       testing::LimitsWith([](Limits& l) { l.steps = 20; }),
       {{"s", "text.split", {}, {{"text", std::string(64 * 18, 'a')}, {"separator", ""}}}}},
  };
  // The last case splits 64 * 18 = 1152 letters into as many elements and allows 20 steps. It
  // names just two cards, so the budget is used up by the size of the work and not by the number
  // of cards.
  RunCardCases(cases);
}

// Reading a field does not convert between kinds: the text "12" is refused as a number, and a JSON
// array put in a record is still JSON, not a list. Converting the whole JSON object to a record
// turns its inner arrays into lists, so the same read then works. A date is the exception: the
// text "2024-03-09" is read as midnight UTC. An absent field is not an error but gives ok=false
// and the zero value.
TEST(RecordCards, Table) {
  const std::vector<CardCase> cases{
      {"make leaves an unset field out", "record.make", {{"fields", nlohmann::json::array({"a", "b", "c"})}},
       {{"a", 1}, {"c", "x"}}, "record", "record", R"(record={"a":1,"c":"x"})"},
      {"get a text as a number", "record.get", {{"field", "year"}, {"type", "number"}}, {{"record", "←w.record"}},
       "value", "number", "unavailable: x (record.get): field year: text is not number: convert it", {},
       {{"w", "record.make", {{"fields", nlohmann::json::array({"year"})}}, {{"year", "12"}}}}},
      {"get an absent field", "record.get", {{"field", "year"}, {"type", "number"}}, {{"record", "←w.record"}},
       "value", "number", "ok=false value=0", {},
       {{"w", "record.make", {{"fields", nlohmann::json::array({"title"})}}, {{"title", "x"}}}}},
      {"get a JSON array as a list", "record.get", {{"field", "l"}, {"type", "list<text>"}}, {{"record", "←w.record"}},
       "value", "list<text>", "unavailable: x (record.get): field l: json is not a list", {},
       {{"w", "record.make", {{"fields", nlohmann::json::array({"l"})}}, {{"l", "←j.json"}}},
        Parsed("j", R"(["a","b"])")}},
      {"get a converted JSON array", "record.get", {{"field", "l"}, {"type", "list<text>"}}, {{"record", "←cv.value"}},
       "value", "list<text>", R"(ok=true value=["a","b"])", {},
       {{"cv", "convert.to", {{"to", "record"}}, {{"value", "←j.json"}}}, Parsed("j", R"({"l":["a","b"]})")}},
      {"get a date from a text", "record.get", {{"field", "d"}, {"type", "date"}}, {{"record", "←w.record"}}, "value",
       "date", R"(ok=true value="2024-03-09T00:00:00Z")", {},
       {{"w", "record.make", {{"fields", nlohmann::json::array({"d"})}}, {{"d", "2024-03-09"}}}}},
      {"set replaces", "record.set", {{"field", "a"}}, {{"record", "←w.record"}, {"value", 2}}, "record", "record",
       R"(record={"a":2,"b":1})", {},
       {{"w", "record.make", {{"fields", nlohmann::json::array({"a", "b"})}}, {{"a", 1}, {"b", 1}}}}},
  };
  RunCardCases(cases);
}

TEST(JSONCards, Table) {
  // The member "a.b" has a point in its name. A path is split at its points, so "data.a.b" looks
  // for b inside a and finds nothing, while json.key takes the name whole and reaches the 1.
  const std::string doc = R"({"data":{"items":[{"title":"x"}],"a.b":1}})";
  // A number in a path is an index into an array, and a negative one finds nothing, unlike in
  // list.get. The 601 bytes parsed under a limit of 1000 would fit if counted once; counted twice
  // they are 1202. In the last case the text itself has 8 bytes, but {"a":"12345678"} has 16 and
  // goes over the limit of 10. For items, a lone value becomes a list of one and null an empty
  // list.
  const std::vector<CardCase> cases{
      {"parse with something after", "json.parse", {}, {{"text", "{} x"}}, "json", "json",
       "unavailable: x (json.parse): not JSON"},
      {"parse a number", "json.parse", {}, {{"text", " 12 "}}, "json", "json", "json=12"},
      {"parse charges twice the text", "json.parse", {}, {{"text", std::string(600, ' ') + "1"}}, "json", "json",
       "unavailable: more than 1000 bytes of values made: the graph holds too much",
       testing::LimitsWith([](Limits& l) { l.alloc = 1000; })},
      {"get a path", "json.get", {{"path", "data.items.0.title"}}, {{"json", "←j.json"}}, "json", "json",
       R"(json="x" ok=true)", {}, {Parsed("j", doc)}},
      {"get a missing element", "json.get", {{"path", "data.items.1.title"}}, {{"json", "←j.json"}}, "json", "json",
       "json=null ok=false", {}, {Parsed("j", doc)}},
      {"get a negative index", "json.get", {{"path", "data.items.-1"}}, {{"json", "←j.json"}}, "json", "json",
       "json=null ok=false", {}, {Parsed("j", doc)}},
      {"get a member with a point", "json.get", {{"path", "data.a.b"}}, {{"json", "←j.json"}}, "json", "json",
       "json=null ok=false", {}, {Parsed("j", doc)}},
      {"get with no path", "json.get", {}, {{"json", "←j.json"}}, "json", "json", "json=null ok=false", {},
       {Parsed("j", "null")}},
      {"key with a point", "json.key", {}, {{"json", "←g.json"}, {"key", "a.b"}}, "json", "json", "json=1 ok=true", {},
       {Parsed("j", doc), {"g", "json.get", {{"path", "data"}}, {{"json", "←j.json"}}}}},
      {"items of a number", "json.items", {}, {{"json", "←j.json"}}, "list", "list<json>", "list=[5]", {},
       {Parsed("j", "5")}},
      {"items of null", "json.items", {}, {{"json", "←j.json"}}, "list", "list<json>", "list=[]", {},
       {Parsed("j", "null")}},
      {"items over the budget", "json.items", {}, {{"json", "←j.json"}}, "list", "list<json>",
       "unavailable: a list of more than 2 elements, at x", testing::LimitsWith([](Limits& l) { l.list = 2; }),
       {Parsed("j", "[1,2,3]")}},
      {"text of #text", "json.text", {}, {{"json", "←j.json"}}, "text", "text", R"(text="abc")", {},
       {Parsed("j", R"({"#text":"abc","@id":"1"})")}},
      {"text of a numeric #text", "json.text", {}, {{"json", "←j.json"}}, "text", "text", R"(text="")", {},
       {Parsed("j", R"({"#text":1})")}},
      {"text of [1]", "json.text", {}, {{"json", "←j.json"}}, "text", "text", R"(text="")", {}, {Parsed("j", "[1]")}},
      {"text of a number", "json.text", {}, {{"json", "←j.json"}}, "text", "text", R"(text="0.000001")", {},
       {Parsed("j", "1e-6")}},
      {"stringify a text", "json.stringify", {}, {{"value", "abc"}}, "text", "text", R"(text="\"abc\"")"},
      {"stringify sorts keys", "json.stringify", {}, {{"value", "←w.record"}}, "text", "text",
       R"(text="{\"a\":[1.5],\"b\":2}")", {},
       {{"w", "record.make", {{"fields", nlohmann::json::array({"b", "a"})}}, {{"b", 2}, {"a", "←l.list"}}},
        {"l", "list.make", {{"count", 1}, {"type", "number"}}, {{"item_1", 1.5}}}}},
      {"stringify over the budget", "json.stringify", {}, {{"value", "←w.record"}}, "text", "text",
       "unavailable: a text of more than 10 bytes, at x", testing::LimitsWith([](Limits& l) { l.text = 10; }),
       {{"w", "record.make", {{"fields", nlohmann::json::array({"a"})}}, {{"a", "12345678"}}}}},
  };
  RunCardCases(cases);
}

// A document nested deeper than the graph reader's bound is no JSON to the card, refused
// while it is read, before anything is built.
TEST(JSONCards, NestingIsBounded) {
  // Arrays inside each other, each opened and closed: nested(2) is "[[]]", which has two levels.
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // The last depth accepted and the first refused. An accepted document is written back exactly as
  // it was read, so the expected text can be made from the same helper.
  for (const auto& [depth, want] : std::vector<std::pair<size_t, std::string>>{
           {512, "json=" + nested(512)}, {513, "unavailable: x (json.parse): not JSON"}}) {
    SCOPED_TRACE(depth);
    // The expected text inside the case stays empty because it is compared here, outside of it.
    EXPECT_EQ(testing::RunCardCase(CardCase{"", "json.parse", {}, {{"text", nested(depth)}}, "json", "json", ""}), want);
  }
  // Two million levels, made inside the run (a graph document is smaller).
  CardCase deep{"", "json.parse", {}, {{"text", "←b.text"}}, "json", "json", "unavailable: x (json.parse): not JSON"};
  // The first card makes 2000 opening brackets and the second repeats that text 1000 times, which
  // gives the two million. A reader that went down one call per level would run out of stack on
  // this, so it matters that the run comes back with a message at all.
  deep.pre = {{"a", "text.repeat", {}, {{"text", "[["}, {"count", 1000}}},
              {"b", "text.repeat", {}, {{"text", "←a.text"}, {"count", 1000}}}};
  EXPECT_EQ(testing::RunCardCase(deep), deep.want);
}

// A record that holds itself, once per turn of a loop, stops at the bound with the card
// that would have gone past it.
TEST(ListCards, ValuesNestedInLoopsAreBounded) {
  // The graph wraps a record in a new one on each turn and notes the turn it is in, so that the
  // test can tell exactly where the engine stopped.
  B b;
  // This variable carries the nested record from one turn to the next. It is not set before the
  // loop, and so starts as an empty record.
  b.Var("acc", "record", "run");
  b.Var("turns", "number", "run");
  b.N("c", "event.check");
  // An empty separator splits the text into its letters, which gives the loop 600 turns, more than
  // the 512 levels allowed. With fewer turns than that the loop would end normally and the bound
  // would not be met.
  b.N("s", "text.split", {}, {{"text", std::string(600, 'a')}, {"separator", ""}});
  b.N("loop", "flow.for_each", {{"type", "text"}}, {{"list", "←s.list"}});
  b.N("g", "var.get", {{"name", "acc"}});
  // The record being set is a fresh empty one and the old value goes inside it, so the depth grows
  // by one each turn: {}, then {"x":{}}, then {"x":{"x":{}}}. Setting the field on the old record
  // instead would build something else.
  b.N("set", "record.set", {{"field", "x"}}, {{"record", nlohmann::ordered_json::object()}, {"value", "←g.value"}});
  b.N("v", "var.set", {{"name", "acc"}}, {{"value", "←set.record"}});
  // Keeps the index of the turn under way, which the last check of the test reads.
  b.N("i", "var.set", {{"name", "turns"}}, {{"value", "←loop.index"}});
  b.N("r", "return.check", {{"state", "ok"}});
  b.Then({"c", "loop"});
  // The order matters: i comes before v, so the turn in which v fails has already left its index.
  b.Then({"loop.body", "i", "v"});
  // Reached if the loop runs to its end, which would give the state ok and make the checks below
  // fail.
  b.Then({"loop.done", "r"});
  Rig rig(b);
  protocol::CheckResult r = rig.e->Check(Context());
  // The limit ends the whole check with an error; the record is not silently cut at the bound.
  EXPECT_EQ(r.state, "error");
  // The message names set, the card that makes the value too deep, and not v, which asked for it.
  EXPECT_EQ(r.message, "unavailable: set (record.set): value too deep");
  // The empty record the loop starts from is one level; 511 turns reach 512.
  EXPECT_EQ(detail::CompactJSON(*ToJSON(rig.Outputs("i").at("value"))), "511");
}

// list.sort over random lists. Mixed numbers, texts and dates compare in no strict order
// (9 < 10, 10 < "5", "5" < 9): there the sort must still give a permutation of the list
// (nothing read outside it) and end. Lists of one kind are ordered: there the result is
// sorted and stable. Run under the sanitizer build too.
TEST(ListCards, SortOfMixedValuesStaysStableAndInBounds) {
  // The seed is fixed, so every run tries the same lists and a failing round can be looked at
  // again.
  std::mt19937 rng(74);
  // The values come from small ranges, 12 numbers, 12 texts and 8 dates, so lists of up to 60
  // elements hold many equal ones, which the check of stability needs. The dates differ by whole
  // seconds or by one nanosecond, so both parts of a date have to count in the order.
  auto element = [&](int kind) -> Value {
    switch (kind) {
      case 0: return static_cast<double>(rng() % 12);
      case 1: return std::to_string(rng() % 12);
      default: return Date::FromUnix(static_cast<int64_t>(rng() % 4), static_cast<int32_t>(rng() % 2));
    }
  };
  for (int round = 0; round < 1000; round++) {
    // From 1 to 60 elements; an empty list is not among those tried.
    const size_t n = 1 + rng() % 60;
    const int kind = static_cast<int>(rng() % 4);  // 3: mixed
    List list;
    for (size_t i = 0; i < n; i++) {
      // In a mixed list the kind is drawn again for each element; otherwise all elements share the
      // kind of the round. The sort looks at the field v of these records.
      list.push_back(Rec{{"v", element(kind == 3 ? static_cast<int>(rng() % 3) : kind)},
                         {"at", static_cast<double>(i)}});
    }
    // The same list is sorted both ways, because a descending sort made by reversing an ascending
    // one would turn equal elements around.
    for (bool desc : {false, true}) {
      SCOPED_TRACE(Sprintf("round %d, kind %d, desc %v", round, kind, desc));
      // The result is an order, not a sorted list: order[k] is the position in the list of the
      // element that comes in place k.
      std::vector<size_t> order = detail::SortOrder(list, "v", desc);
      // Together with the loop below this shows a permutation: n positions, each below n and none
      // seen twice, have to be all of them.
      ASSERT_EQ(order.size(), n);
      std::vector<bool> seen(n);
      for (size_t i : order) {
        // This comes before seen[i] is read, as an index past the end must not be used; ASSERT
        // leaves the test at once.
        ASSERT_LT(i, n);
        ASSERT_FALSE(seen[i]);
        seen[i] = true;
      }
      // Mixed values can go round in a circle, so there is no sorted result to compare with and
      // the permutation is what can be asked for.
      if (kind == 3) continue;
      // Within one kind the order is consistent, so comparing each element with the one before it
      // is enough to show that the whole list is sorted.
      for (size_t k = 1; k < n; k++) {
        const Value& a = std::get<Rec>(list[order[k - 1]]).at("v");
        const Value& b = std::get<Rec>(list[order[k]]).at("v");
        const std::string ta = detail::TextOf(a), tb = detail::TextOf(b);
        // The order expected is written out here and does not use the engine's comparison, so a
        // mistake there would show. Texts compare as texts, with "10" before "2". Dates compare by
        // seconds and then by nanoseconds, which is finer than list.unique, where dates within one
        // second are the same.
        auto less = [&](const Value& x, const Value& y) {
          if (kind == 0) return std::get<double>(x) < std::get<double>(y);
          if (kind == 1) return std::get<std::string>(x) < std::get<std::string>(y);
          const Date& p = std::get<Date>(x);
          const Date& q = std::get<Date>(y);
          return p.seconds != q.seconds ? p.seconds < q.seconds : p.nanos < q.nanos;
        };
        // Equal neighbours pass in both directions: ascending forbids b before a, descending
        // forbids a before b. Going down, 5 then 3 is right because 5 is not less than 3.
        ASSERT_FALSE(desc ? less(a, b) : less(b, a)) << ta << " then " << tb;
        // Neither is less, so the two are equal and must keep the order of the list: two equal
        // values at positions 0 and 1 come out as 0, 1 whether the sort goes up or down.
        if (!less(a, b) && !less(b, a)) {
          ASSERT_LT(order[k - 1], order[k]) << "equal elements swapped";
        }
      }
    }
  }
}

}  // namespace
}  // namespace quillmere::blueprint::engine
