// The page and action-result grammar: one table of small bodies against the exact refusal
// or the exact checked output, then what needs a function or a large body.
#include <gtest/gtest.h>

#include "base/format.h"
#include "surfaces/validate.h"

namespace quillmere::surfaces {
namespace {

// Feeds JSON text to CheckPage, CheckResult and Preview and compares what they return, or the text
// of the refusal, with what is wanted. Small builders wrap fragments into whole pages, forms and
// actions, and Verdict folds success and failure into one string, so a table row needs little more
// than a body and the string wanted. Tests outside the table look into the returned value where
// limits, image functions or preview addresses matter. Refusals carry a path such as
// blocks[0](list).items[0].image, so a change to a path, a wording or the order of checks shows up
// here.
const std::string kItem = "itm_01J9Z8Q3V8ABCDEFGHJKMNPQRS";

// The checked value's JSON, or the refusal's text.
std::string Verdict(std::string_view body, bool result = false, ItemImageFunc image = nullptr, bool trusted = false) {
  // A new Check is built on each call, so nothing is carried from one body to the next. The image
  // function was taken by value and can be moved in. Leaving it null is allowed: pictures named by
  // item id are then left out of the output instead of being refused.
  Check c{.module = "x.test", .trusted = trusted, .item_image = std::move(image)};
  if (result) {
    Result<nlohmann::json> r = CheckResult(c, body);
    return r ? r->dump() : r.error().Message();
  }
  // ToJSON adds refresh_s and stale even when the body had neither, and writes live_s only when it
  // is not 0. The page's own keys come in a fixed order (title, refresh_s, stale, live_s, blocks),
  // while keys inside blocks come out sorted, so expected strings must follow both orders.
  Result<Page> p = CheckPage(c, body);
  return p ? p->ToJSON().dump() : p.error().Message();
}

// The fragment goes between the brackets as it is: an empty one gives {"blocks":[]}, and several
// blocks must bring their own commas.
std::string PageOf(std::string_view blocks) { return "{\"blocks\":[" + std::string(blocks) + "]}"; }
std::string Repeat(std::string_view s, int n, std::string_view sep = ",") {
  std::string out;
  // The separator goes before each copy but the first, so n = 3 gives s,s,s with no comma at the
  // end, which JSON would not accept. With n = 0 the result is empty.
  for (int i = 0; i < n; ++i) out += (i ? std::string(sep) : "") + std::string(s);
  return out;
}
// The key follows i, so Field(0) has key f0 and Field(1) has key f1. Choosing type text makes it a
// valid form field that is wrong as an input's choice.
std::string Field(int i) { return Sprintf(R"({"key":"f%d","label":"F","type":"text"})", i); }
// All but the fields is valid here, so a refusal comes from the fields passed in. An empty
// argument gives an empty list, which is how a form with no field is tried.
std::string FormOf(std::string_view fields) {
  return R"({"type":"form","id":"f","fields":[)" + std::string(fields) +
         R"(],"submit":{"label":"Go","action":{"type":"invoke","action":"send"}}})";
}
// Puts the action on the only item of the only block, which is why refusals of it begin with
// blocks[0](list).items[0].action.
std::string ListWithAction(std::string_view action) {
  return PageOf(R"({"type":"list","items":[{"id":"a","title":"A","action":)" + std::string(action) + "}]}");
}
// Params(2) gives {"p0":"v","p1":"v"}. The names must differ, since the later of two equal keys
// replaces the earlier one and the count would fall short of n. They also start in lower case,
// because a name such as N is refused.
std::string Params(int n) {
  std::string s = "{";
  for (int i = 0; i < n; ++i) s += Sprintf("%s\"p%d\":\"v\"", i ? "," : "", i);
  return s + "}";
}

// One row of the table. The name is printed only when the row fails, and result picks CheckResult
// over CheckPage; rows that leave it out are read as pages.
struct Case {
  std::string name;
  std::string body;
  std::string want;  // the exact error text, or the checked value's JSON
  bool result = false;
};

// Several rows hold more than one mistake to fix the order of checks. A live feature that repeats
// a used id and has no title is refused for the id, while a live stat that repeats an id and has
// no value is refused for the value. Swapping those checks would change the message an author of a
// module sees.
TEST(Grammar, VerdictsOfSmallBodies) {
  // Opens a section and leaves its list and object open, so each use needs a matching "]}" in the
  // row. Three nested sections around a text block pass; a fourth is refused even with nothing in
  // it, so the depth is checked before the contents.
  const std::string section_in = R"({"type":"section","blocks":[)";
  const std::string text = R"({"type":"text","text":"x"})";
  // Texts that are too long are cut, not refused, and the ellipsis counts towards the limit: a
  // title of 130 letters becomes 119 and an ellipsis, 120 in all, and a parameter of 201 becomes
  // 199 and an ellipsis, 200 in all. A null counts as a missing key, so a required text is refused
  // and an optional one is left out. Live ids must be unique across the whole page, also between
  // blocks of different types, while ids that are not live may repeat.
  const std::vector<Case> cases = {
      // The page.
      {"empty page", R"({"blocks":[]})", R"({"refresh_s":0,"stale":false,"blocks":[]})"},
      {"page not an object", "[]", "page: an object is expected"},
      {"blocks missing", "{}", "page: blocks is required"},
      {"blocks null counts as absent", R"({"blocks":null})", "page: blocks is required"},
      {"blocks not a list", R"({"blocks":{}})", "page: blocks: not an array"},
      {"refresh_s and stale of any type are ignored", R"({"refresh_s":"soon","stale":[1],"blocks":[]})",
       R"({"refresh_s":0,"stale":false,"blocks":[]})"},
      {"live_s out of range", R"({"live_s":1,"blocks":[]})", "page: live_s: an integer from 2 to 60 is expected"},
      {"live_s without live element gives 0", R"({"live_s":30,"blocks":[]})", R"({"refresh_s":0,"stale":false,"blocks":[]})"},
      {"unknown page key", R"({"blocks":[],"extra":1})", "page: unknown field \"extra\""},
      {"title cut to 119 and an ellipsis", "{\"title\":\"" + std::string(130, 'a') + "\",\"blocks\":[]}",
       "{\"title\":\"" + std::string(119, 'a') + "…\",\"refresh_s\":0,\"stale\":false,\"blocks\":[]}"},
      {"tab, U+200B and bidi marks become spaces, ends trimmed, line feeds stay",
       PageOf(R"({"type":"text","text":" a\tb\u200bc\u202ed\u2067e\nf "})"),
       R"({"refresh_s":0,"stale":false,"blocks":[{"text":"a b c d e\nf","type":"text"}]})"},
      {"later of two equal keys counts", PageOf(R"({"type":"text","text":"one","text":"two"})"),
       R"({"refresh_s":0,"stale":false,"blocks":[{"text":"two","type":"text"}]})"},
      {"required text of spaces", PageOf(R"({"type":"text","text":"   "})"), "blocks[0](text): text is empty"},
      {"text not a string", PageOf(R"({"type":"text","text":5})"), "blocks[0](text): text: a string is expected"},
      {"required null is missing", PageOf(R"({"type":"text","text":null})"), "blocks[0](text): text is required"},
      {"optional null leaves nothing", PageOf(R"({"type":"empty","title":"E","text":null})"),
       R"({"refresh_s":0,"stale":false,"blocks":[{"title":"E","type":"empty"}]})"},
      // Blocks and their common keys.
      {"block not an object", PageOf("3"), "blocks[0]: an object is expected"},
      {"unknown block type", PageOf(R"({"type":"table"})"),
       "blocks[0]: type: \"table\" is not one of [section list cards stats text actions form empty notice header "
       "feature tabs search input chart]"},
      {"since 3", PageOf(R"({"type":"text","text":"x","since":3})"),
       "blocks[0]: since: this server knows blocks up to version 2"},
      {"since 1.5", PageOf(R"({"type":"text","text":"x","since":1.5})"),
       "blocks[0]: since: this server knows blocks up to version 2"},
      {"since 2 accepted and dropped, clients kept", PageOf(R"({"type":"text","text":"x","since":2,"essential":true,"clients":["tv","web"]})"),
       R"({"refresh_s":0,"stale":false,"blocks":[{"clients":["tv","web"],"essential":true,"text":"x","type":"text"}]})"},
      {"clients repeated", PageOf(R"({"type":"text","text":"x","clients":["tv","tv"]})"),
       "blocks[0]: clients: a list of tv, web and mobile"},
      {"clients empty", PageOf(R"({"type":"text","text":"x","clients":[]})"), "blocks[0]: clients: a list of tv, web and mobile"},
      {"clients unknown", PageOf(R"({"type":"text","text":"x","clients":["watch"]})"),
       "blocks[0]: clients: a list of tv, web and mobile"},
      {"unknown block key after the type's keys", PageOf(R"({"type":"text","text":"x","color":"red"})"),
       "blocks[0](text): unknown field \"color\""},
      {"vocabulary", PageOf(R"({"type":"notice","text":"n","tone":"loud"})"),
       "blocks[0](notice): tone: \"loud\" is not one of [neutral ok progress warning error]"},
      {"sections nested three deep", PageOf(section_in + section_in + section_in + text + "]}]}]}"),
       R"({"refresh_s":0,"stale":false,"blocks":[{"blocks":[{"blocks":[{"blocks":[{"text":"x","type":"text"}],"type":"section"}],"type":"section"}],"type":"section"}]})"},
      {"a section inside three sections, even empty", PageOf(section_in + section_in + section_in + section_in + "]}]}]}]}"),
       "blocks[0](section).blocks[0](section).blocks[0](section).blocks[0](section).blocks: sections nested deeper than 4"},
      // Pictures.
      {"picture with no source", PageOf(R"({"type":"text","text":"t"},{"type":"notice","text":"n"},{"type":"list","items":[{"id":"a","title":"A","image":{}}]})"),
       "blocks[2](list).items[0].image: one of asset, item_id or url is expected"},
      {"picture with asset and item id", PageOf(R"({"type":"list","items":[{"id":"a","title":"A","image":{"asset":"a.png","item_id":")" + kItem + "\"}}]}"),
       "blocks[0](list).items[0].image: one of asset, item_id or url is expected"},
      {"module picture with url", PageOf(R"({"type":"list","items":[{"id":"a","title":"A","image":{"url":"/api/v1/x"}}]})"),
       "blocks[0](list).items[0].image: unknown field \"url\""},
      {"lower-case item id", PageOf(R"({"type":"list","items":[{"id":"a","title":"A","image":{"item_id":"itm_01j9z8q3v8abcdefghjkmnpqrs"}}]})"),
       "blocks[0](list).items[0].image: item_id: not a valid value"},
      {"asset becomes its address", PageOf(R"({"type":"cards","shape":"poster","items":[{"id":"a","title":"A","image":{"asset":"cover.png"}}]})"),
       R"({"refresh_s":0,"stale":false,"blocks":[{"items":[{"id":"a","image":{"url":"/api/v1/surface-assets/x.test/cover.png"},"title":"A"}],"shape":"poster","type":"cards"}]})"},
      {"item picture without image function left out, its media too",
       PageOf(R"({"type":"list","items":[{"id":"a","title":"A","image":{"item_id":")" + kItem + R"("},"media":{"shape":"wide","image":{"item_id":")" + kItem + "\"}}}]}"),
       R"({"refresh_s":0,"stale":false,"blocks":[{"items":[{"id":"a","title":"A"}],"type":"list"}]})"},
      {"progress out of range", PageOf(R"({"type":"list","items":[{"id":"a","title":"A","progress":1.5}]})"),
       "blocks[0](list).items[0]: progress: a number from 0 to 1 is expected"},
      // Live elements.
      {"two live stats with one id", PageOf(R"({"type":"stats","items":[{"label":"a","value":"1","id":"s","live":true},{"label":"b","value":"2","id":"s","live":true}]})"),
       "blocks[0](stats).items[1]: live id \"s\" is used twice on the page"},
      {"a live stat without id", PageOf(R"({"type":"stats","items":[{"label":"a","value":"1","live":true}]})"),
       "blocks[0](stats).items[0]: a live element has an id"},
      {"equal ids that are not live", PageOf(R"({"type":"list","items":[{"id":"a","title":"A"},{"id":"a","title":"B"}]})"),
       R"({"refresh_s":0,"stale":false,"blocks":[{"items":[{"id":"a","title":"A"},{"id":"a","title":"B"}],"type":"list"}]})"},
      {"a live element gives live_s 2", PageOf(R"({"type":"stats","items":[{"label":"a","value":"1","id":"s","live":true}]})"),
       R"({"refresh_s":0,"stale":false,"live_s":2,"blocks":[{"items":[{"id":"s","label":"a","live":true,"value":"1"}],"type":"stats"}]})"},
      {"a feature without id", PageOf(R"({"type":"feature","title":"F"})"), "blocks[0](feature): id is required"},
      {"a live feature checks its id before its title", PageOf(R"({"type":"stats","items":[{"label":"a","value":"1","id":"f","live":true}]},{"type":"feature","id":"f","live":true})"),
       "blocks[1](feature): live id \"f\" is used twice on the page"},
      {"a live stat checks its id after its other keys", PageOf(R"({"type":"stats","items":[{"label":"a","value":"1","id":"f","live":true},{"label":"b","id":"f","live":true}]})"),
       "blocks[0](stats).items[1]: value is required"},
      {"a chart repeating a feature's live id", PageOf(R"({"type":"feature","id":"f","live":true,"title":"T"},{"type":"chart","id":"f","live":true,"points":[]})"),
       "blocks[1](chart): live id \"f\" is used twice on the page"},
      {"chart point not a number", PageOf(R"({"type":"chart","id":"c","label":"L","points":[1,"2"]})"),
       "blocks[0](chart): points: numbers are expected"},
      // Tabs and search.
      {"tabs whose selection names no tab", PageOf(R"({"type":"tabs","param":"tab","selected":"z","items":[{"value":"a","label":"A"},{"value":"b","label":"B"}]})"),
       R"({"refresh_s":0,"stale":false,"blocks":[{"items":[{"label":"A","value":"a"},{"label":"B","value":"b"}],"param":"tab","selected":"z","type":"tabs"}]})"},
      {"tabs of one", PageOf(R"({"type":"tabs","param":"tab","selected":"a","items":[{"value":"a","label":"A"}]})"),
       "blocks[0](tabs): tabs have 2 to 8 items"},
      {"search debounce", PageOf(R"({"type":"search","param":"q","debounce_ms":100})"),
       "blocks[0](search): debounce_ms: an integer from 200 to 3000 is expected"},
      {"header stat path", PageOf(R"({"type":"header","title":"H","stats":[{"label":"a"}]})"),
       "blocks[0](header).stats[0]: value is required"},
      // Actions.
      {"play without item", ListWithAction(R"({"type":"play"})"), "blocks[0](list).items[0].action: item_id is required"},
      {"play with params", ListWithAction(R"({"type":"play","item_id":")" + kItem + R"(","params":{}})"),
       "blocks[0](list).items[0].action: unknown field \"params\""},
      {"confirm on open_surface", ListWithAction(R"({"type":"open_surface","surface":"s","confirm":"?"})"),
       "blocks[0](list).items[0].action: unknown field \"confirm\""},
      {"destructive without confirm", ListWithAction(R"({"type":"invoke","action":"wipe","destructive":true})"),
       "blocks[0](list).items[0].action: a destructive action asks first (confirm)"},
      {"destructive with confirm", ListWithAction(R"({"type":"invoke","action":"wipe","destructive":true,"confirm":"Sûr ?"})"),
       R"({"refresh_s":0,"stale":false,"blocks":[{"items":[{"action":{"action":"wipe","confirm":"Sûr ?","destructive":true,"type":"invoke"},"id":"a","title":"A"}],"type":"list"}]})"},
      {"not destructive without confirm", ListWithAction(R"({"type":"invoke","action":"go","destructive":false})"),
       R"({"refresh_s":0,"stale":false,"blocks":[{"items":[{"action":{"action":"go","destructive":false,"type":"invoke"},"id":"a","title":"A"}],"type":"list"}]})"},
      {"11 parameters", ListWithAction(R"({"type":"invoke","action":"go","params":)" + Params(11) + "}"),
       "blocks[0](list).items[0].action.params: more than 10 parameters"},
      {"parameter values cleaned and cut, null left out", ListWithAction(R"({"type":"open_surface","surface":"s","params":{"a":" x\u200by ","b":null,"c":")" + std::string(201, 'c') + "\"}}"),
       R"({"refresh_s":0,"stale":false,"blocks":[{"items":[{"action":{"params":{"a":"x y","c":")" + std::string(199, 'c') + R"(…"},"surface":"s","type":"open_surface"},"id":"a","title":"A"}],"type":"list"}]})"},
      {"a number as parameter", ListWithAction(R"({"type":"invoke","action":"go","params":{"n":42}})"),
       "blocks[0](list).items[0].action.params: n: a string is expected"},
      {"a parameter name outside the pattern", ListWithAction(R"({"type":"invoke","action":"go","params":{"N":"1"}})"),
       "blocks[0](list).items[0].action.params: parameter \"N\": not a valid name"},
      {"a button without action", PageOf(R"({"type":"actions","items":[{"label":"Go"}]})"),
       "blocks[0](actions).items[0]: action is required"},
      // Forms and inputs.
      {"a form of no field", PageOf(FormOf("")), "blocks[0](form): a form has 1 to 20 fields"},
      {"a form of 21 fields", PageOf(FormOf(Repeat(Field(0), 21))), "blocks[0](form): a form has 1 to 20 fields"},
      {"a choice field without choices", PageOf(FormOf(R"({"key":"k","label":"K","type":"choice"})")),
       "blocks[0](form).fields[0]: choices is required"},
      {"value 2.5", PageOf(FormOf(R"({"key":"k","label":"K","type":"int","value":2.5})")),
       "blocks[0](form).fields[0]: value: an integer is expected"},
      {"value an object", PageOf(FormOf(R"({"key":"k","label":"K","type":"int","value":{}})")),
       "blocks[0](form).fields[0]: value: not a valid value"},
      {"min not an integer", PageOf(FormOf(R"({"key":"k","label":"K","type":"int","min":"1"})")),
       "blocks[0](form).fields[0]: min: an integer is expected"},
      {"max_bytes 2097153", PageOf(FormOf(R"({"key":"k","label":"K","type":"file","max_bytes":2097153})")),
       "blocks[0](form).fields[0]: max_bytes: an integer from 1 to 2097152 is expected"},
      {"max_length 0", PageOf(FormOf(R"({"key":"k","label":"K","type":"text","max_length":0})")),
       "blocks[0](form).fields[0]: max_length: an integer from 1 to 600 is expected"},
      {"nine extensions", PageOf(FormOf(R"({"key":"k","label":"K","type":"file","accept":[".a",".b",".c",".d",".e",".f",".g",".h",".i"]})")),
       "blocks[0](form).fields[0]: at most 8 extensions"},
      {"an extension without its dot", PageOf(FormOf(R"({"key":"k","label":"K","type":"file","accept":["torrent"]})")),
       "blocks[0](form).fields[0]: accept: extensions such as .torrent"},
      {"a file field at the limits, a text field with choices, values kept as given",
       PageOf(FormOf(R"({"key":"k","label":"K","type":"file","max_bytes":2097152,"accept":[".torrent"],"value":true},)"
                     R"({"key":"t","label":"T","type":"text","choices":[{"value":"a","label":"A"}],"value":"a\u0001b","min":-9223372036854775808})")),
       R"({"refresh_s":0,"stale":false,"blocks":[{"fields":[{"accept":[".torrent"],"key":"k","label":"K","max_bytes":2097152,"type":"file","value":true},)"
       R"({"choices":[{"label":"A","value":"a"}],"key":"t","label":"T","min":-9223372036854775808,"type":"text","value":"a\u0001b"}],)"
       R"("id":"f","submit":{"action":{"action":"send","type":"invoke"},"label":"Go"},"type":"form"}]})"},
      {"a submit that opens an item", PageOf(R"({"type":"form","id":"f","fields":[)" + Field(0) +
                                             R"(],"submit":{"label":"Go","action":{"type":"open_item","item_id":")" + kItem + "\"}}}"),
       "blocks[0](form).submit: a form is sent with an invoke action"},
      {"a form without submit", PageOf(R"({"type":"form","id":"f","fields":[)" + Field(0) + "]}"), "blocks[0](form): submit is required"},
      {"an input whose choice is a text field", PageOf(R"({"type":"input","id":"i","field":)" + Field(0) + R"(,"choice":)" + Field(1) +
                                                        R"(,"submit":{"label":"Go","action":{"type":"invoke","action":"send"}}})"),
       "blocks[0](input): choice is a field of type choice"},
      {"an input without field", PageOf(R"({"type":"input","id":"i","submit":{"label":"Go","action":{"type":"invoke","action":"send"}}})"),
       "blocks[0](input): field is required"},
      // Action results.
      {"refresh", R"({"type":"refresh"})", R"({"type":"refresh"})", true},
      {"refresh with text", R"({"type":"refresh","text":"x"})", "result: unknown field \"text\"", true},
      {"toast", R"({"type":"toast","text":" Fait\u200b ","tone":"ok"})", R"({"text":"Fait","tone":"ok","type":"toast"})", true},
      {"open_surface parameters", R"({"type":"open_surface","surface":"s","params":{"P":"1"}})",
       "result.params: parameter \"P\": not a valid name", true},
      {"form result without form", R"({"type":"form"})", "result: form is required", true},
      {"form result holding a text block", R"({"type":"form","form":{"type":"text","text":"t"}})",
       "result.form: a form block is expected", true},
      {"form result whose form is wrong", R"({"type":"form","form":{"type":"form","id":"f","fields":[]}})",
       "result.form(form): a form has 1 to 20 fields", true},
      {"result type", R"({"type":"close"})",
       "result: type: \"close\" is not one of [toast refresh open_surface open_item form]", true},
      // Reading the body.
      {"not JSON", "{\"blocks\":", "response: not JSON: parse error at line 1, column 11: syntax error while parsing "
                                   "value - unexpected end of input; expected '[', '{', or a literal"},
      {"trailing value", R"({"blocks":[]} {})", "response: trailing data"},
      {"trailing character", R"({"blocks":[]}x)", "response: trailing data"},
      {"trailing white space", "{\"blocks\":[]} \n\t\r\n", R"({"refresh_s":0,"stale":false,"blocks":[]})"},
  };
  // The rows run without an image function and as an untrusted module. The row that loses its item
  // pictures and the one that refuses a url both depend on these defaults.
  for (const Case& c : cases) {
    // EXPECT_EQ lets the loop go on after a mismatch, so one run reports each failing row by name.
    EXPECT_EQ(Verdict(c.body, c.result), c.want) << c.name;
  }
}

// Blocks and chart points over their limits are dropped without a refusal, blocks from the end and
// points from the front. Parameters and form fields over theirs are refused: 10 and 20 pass here,
// 11 and 21 fail in the table.
TEST(Grammar, ListsAreCutBeforeTheirEntriesAreRead) {
  // 250 blocks: the first 200 are kept, an invalid 201st is never read.
  std::string blocks = Repeat(R"({"type":"text","text":"x"})", 200) + "," + R"({"type":"bogus"})" + "," +
                       Repeat(R"({"type":"text","text":"x"})", 49);
  // If the bogus block at index 200 were read, its type would be refused. A successful result
  // therefore shows that the cut comes before the check, not just that the list ends up at 200.
  Result<Page> p = CheckPage({.module = "x.test"}, PageOf(blocks));
  // ASSERT stops the test here on failure, because the next line reads through p.
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->blocks.size(), 200u);

  // A chart of 500 points keeps the last 120; points before them are never read.
  std::string points = "\"not a number\"";
  // Index 0 holds a text and each later index i holds the number i. The last 120 of 500 entries
  // start at index 500 - 120 = 380, so the numbers 380 to 499 remain, and the text at the front
  // would cause a refusal if it were read.
  for (int i = 1; i < 500; ++i) points += "," + std::to_string(i);
  p = CheckPage({.module = "x.test"}, PageOf(R"({"type":"chart","id":"c","label":"L","points":[)" + points + "]}"));
  ASSERT_TRUE(p) << p.error().Message();
  // This refers into the page held by p, so it must not be used once p is assigned again below.
  const nlohmann::json& kept = p->blocks[0]["points"];
  ASSERT_EQ(kept.size(), 120u);
  EXPECT_EQ(kept.front(), 380.0);
  EXPECT_EQ(kept.back(), 499.0);

  // Ten parameters are accepted.
  p = CheckPage({.module = "x.test"}, ListWithAction(R"({"type":"invoke","action":"go","params":)" + Params(10) + "}"));
  ASSERT_TRUE(p) << p.error().Message();
  // Counting the entries shows that all ten are kept, which an accepted page alone would not tell.
  EXPECT_EQ(p->blocks[0]["items"][0]["action"]["params"].size(), 10u);

  // A form of 20 fields is accepted.
  p = CheckPage({.module = "x.test"}, PageOf(FormOf(Repeat(Field(0), 20))));
  ASSERT_TRUE(p) << p.error().Message();
  // The twenty fields all have the key f0, so this also shows that a repeated field key is neither
  // refused nor merged.
  EXPECT_EQ(p->blocks[0]["fields"].size(), 20u);

  // A field's initial text of 700 characters becomes 599 and an ellipsis.
  Result<nlohmann::json> r = CheckResult(
      {.module = "x.test"}, R"({"type":"form","form":)" +
                                FormOf(R"({"key":"k","label":"K","type":"text","value":")" + std::string(700, 'v') + "\"}") + "}");
  ASSERT_TRUE(r) << r.error().Message();
  // The limit here is 600 with the ellipsis included: 599 + 1. The value is read from the result's
  // own JSON, since CheckResult returns no Page.
  EXPECT_EQ(r->at("form")["fields"][0]["value"], std::string(599, 'v') + "…");
}

TEST(Grammar, BodySizeLimit) {
  // Exactly 262144 bytes is read (white space after the value is allowed), one more is not.
  std::string body = R"({"blocks":[]})";
  // The object takes 13 bytes, so 262144 - 13 = 262131 spaces fill the body up to the limit.
  body += std::string(kMaxBody - body.size(), ' ');
  EXPECT_TRUE(CheckPage({.module = "x.test"}, body));
  // The body is still valid JSON with one more space, so its size is the only thing left to
  // refuse.
  body += ' ';
  Result<Page> p = CheckPage({.module = "x.test"}, body);
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "response: larger than 262144 bytes");
}

// Deep nesting, numbers out of range and broken UTF-8 must each end in a refusal or a cleaned
// value. A checker that called itself once per bracket could run out of stack on the first bodies.
TEST(Grammar, HostileBodiesAreRefusedOrCleanedWithoutACrash) {
  // 256 KiB of nested arrays under an unknown key: read without recursion, then refused.
  std::string head = R"({"blocks":[],"deep":)";
  // Half of what is left after the head and the closing brace. The head has 20 bytes, so n =
  // (262144 - 20 - 1) / 2 = 131061, and the body is 20 + 2 * 131061 + 1 = 262143 bytes. It stays
  // within the size limit, so the refusal comes from the unknown key.
  size_t n = (kMaxBody - head.size() - 1) / 2;
  std::string deep = head + std::string(n, '[') + std::string(n, ']') + "}";
  EXPECT_EQ(Verdict(deep), "page: unknown field \"deep\"");
  // The same under a key that expects a text, and unclosed at the top.
  EXPECT_EQ(Verdict(PageOf(R"({"type":"text","text":)" + std::string(100000, '[') + std::string(100000, ']') + "}")),
            "blocks[0](text): text: a string is expected");
  // At exactly kMaxBody bytes the text passes the size check and reaches the parser, which meets
  // the end with the arrays still open. Only the start of the message is compared, as the rest is
  // the parser's own wording.
  EXPECT_TRUE(Verdict(std::string(kMaxBody, '[')).starts_with("response: not JSON: "));

  // A number past the range of a double cannot be read as a number at all.
  EXPECT_TRUE(Verdict(PageOf(R"({"type":"list","items":[{"id":"a","title":"A","progress":1e400}]})"))
                  .starts_with("response: not JSON: number overflow"));
  // Integers past 64 bits are numbers, never integers; as chart points they are doubles.
  EXPECT_EQ(Verdict(PageOf(R"({"type":"search","param":"q","min_length":123456789012345678901234567890})")),
            "blocks[0](search): min_length: an integer from 0 to 10 is expected");
  // 9223372036854775808 is one more than the largest signed 64-bit integer, so it is refused
  // although an unsigned one could hold it. The smallest signed value, -9223372036854775808,
  // passes as a min in the table.
  EXPECT_EQ(Verdict(PageOf(FormOf(R"({"key":"k","label":"K","type":"int","max":9223372036854775808})"))),
            "blocks[0](form).fields[0]: max: an integer is expected");
  // The 30 digits come back as 1.2345678901234568e+29, because a double keeps about 17 significant
  // digits.
  EXPECT_EQ(Verdict(PageOf(R"({"type":"chart","id":"c","label":"L","points":[123456789012345678901234567890]})")),
            R"({"refresh_s":0,"stale":false,"blocks":[{"id":"c","label":"L","points":[1.2345678901234568e+29],"type":"chart"}]})");
  // Exponents and fractions are not integers, even when whole.
  EXPECT_EQ(Verdict(PageOf(R"({"type":"search","param":"q","min_length":1e0})")),
            "blocks[0](search): min_length: an integer from 0 to 10 is expected");

  // Invalid UTF-8 in a text is read as U+FFFD; outside a string it is no JSON.
  EXPECT_EQ(Verdict(PageOf("{\"type\":\"text\",\"text\":\"a\xff\xfe" "b\"}")),
            R"({"refresh_s":0,"stale":false,"blocks":[{"text":"a��b","type":"text"}]})");
  // Here the bad byte stands before the value, outside any string. The literal in the case above
  // is split before its b because b is a hex digit and would be taken into the escape; the brace
  // here is none and needs no split.
  EXPECT_TRUE(Verdict("\xff{\"blocks\":[]}").starts_with("response: not JSON: "));
}

// The place of a picture decides which kind is asked for: an item's own image asks for a poster, a
// wide media for a backdrop.
TEST(Grammar, PicturesByItemAndTrustedLinks) {
  // Keeps copies as strings, because the views passed to the function need not stay valid after
  // the call.
  std::vector<std::pair<std::string, std::string>> asked;
  // Captures asked by reference, so the copies of this function that Verdict takes all write to
  // the one list above. Returning an empty string means that there is no such picture.
  ItemImageFunc image = [&](std::string_view id, std::string_view kind) -> std::string {
    asked.emplace_back(id, kind);
    return kind == "backdrop" ? "/api/v1/images/b?w=1440" : "";
  };
  // A poster that does not exist is left out; a wide media's backdrop resolves.
  std::string body = PageOf(R"({"type":"list","items":[{"id":"a","title":"A","image":{"item_id":")" + kItem +
                            R"("},"media":{"shape":"wide","image":{"item_id":")" + kItem + "\"}}}]}");
  // The image key is gone altogether rather than left with an empty url, and the media next to it
  // is kept, so one missing picture does not take the other with it.
  EXPECT_EQ(Verdict(body, false, image),
            R"({"refresh_s":0,"stale":false,"blocks":[{"items":[{"id":"a","media":{"image":{"url":"/api/v1/images/b?w=1440"},"shape":"wide"},"title":"A"}],"type":"list"}]})");
  // The same item is asked for twice, once for each kind, with the item's image before its media.
  // Comparing the whole list also rules out further calls.
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{kItem, "poster"}, {kItem, "backdrop"}}));

  // Only the server's own pages point at API links, and never upwards.
  std::string link = PageOf(R"({"type":"header","title":"H","art":{"url":"/api/v1/downloads/x.png"}})");
  // Trust is the fourth argument; the image function stays null because a url needs no lookup.
  EXPECT_EQ(Verdict(link, false, nullptr, true),
            R"({"refresh_s":0,"stale":false,"blocks":[{"art":{"url":"/api/v1/downloads/x.png"},"title":"H","type":"header"}]})");
  // The same body without trust fails on the key itself, before its value matters, so a module
  // learns that url is no field of a picture.
  EXPECT_EQ(Verdict(link), "blocks[0](header).art: unknown field \"url\"");
  // The address starts with the right prefix, so a check of the prefix alone would let it through;
  // the ".." in the middle is what gets it refused.
  EXPECT_EQ(Verdict(PageOf(R"({"type":"header","title":"H","art":{"url":"/api/v1/a/../admin"}})"), false, nullptr, true),
            "blocks[0](header).art: url: not a valid value");
  // Trust permits the key but does not lift the check of the value: an address outside the API
  // path is refused.
  EXPECT_EQ(Verdict(PageOf(R"({"type":"header","title":"H","art":{"url":"/elsewhere"}})"), false, nullptr, true),
            "blocks[0](header).art: url: not a valid value");
}

// Preview takes the module, the body, whether it is a result, and then the functions for asset
// addresses and for item pictures, and either function may be null.
TEST(Grammar, PreviewRewritesAssetAddressesAndNeverTrusts) {
  std::string body = PageOf(R"({"type":"cards","shape":"square","items":[{"id":"a","title":"A","image":{"asset":"logo.png"}}]})");
  // Receives the bare asset name, logo.png here, and returns the whole address, which takes the
  // place of the usual one under surface-assets.
  AssetPathFunc draft = [](std::string_view name) { return "/api/v1/admin/blueprints/drafts/d1/images/" + std::string(name); };
  Result<nlohmann::ordered_json> v = Preview("x.test", body, false, draft, nullptr);
  ASSERT_TRUE(v) << v.error().Message();
  // Indexing a JSON object that is not const adds a null for a missing key, so a lost image would
  // show as a mismatch here and not as a crash.
  EXPECT_EQ((*v)["blocks"][0]["items"][0]["image"]["url"], "/api/v1/admin/blueprints/drafts/d1/images/logo.png");
  // Without an address function the asset gets the same address that CheckPage gives it, built
  // from the module's name and the asset's name.
  v = Preview("x.test", body, false, nullptr, nullptr);
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)["blocks"][0]["items"][0]["image"]["url"], "/api/v1/surface-assets/x.test/logo.png");

  // A result with a form is checked as a result.
  v = Preview("x.test", R"({"type":"open_item","item_id":")" + kItem + "\"}", true, draft, nullptr);
  ASSERT_TRUE(v);
  // A result is returned without the page's refresh_s, stale and blocks around it.
  EXPECT_EQ(v->dump(), R"({"item_id":")" + kItem + R"(","type":"open_item"})");

  // The link is one that a trusted page may carry, as the test above shows. Preview has no
  // argument for trust and refuses it with the same words a module's page gets, so a draft cannot
  // pass here and fail once it is served as a module.
  Result<nlohmann::ordered_json> refused =
      Preview("x.test", PageOf(R"({"type":"header","title":"H","art":{"url":"/api/v1/downloads/x.png"}})"), false, draft, nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "blocks[0](header).art: unknown field \"url\"");
}

}  // namespace
}  // namespace quillmere::surfaces
