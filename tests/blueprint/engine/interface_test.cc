// The interface cards and the record rules, computed by the engine; every block they make
// passes the surfaces' own check of a page unchanged.
#include <gtest/gtest.h>

#include <re2/re2.h>

#include "base/format.h"
#include "blueprint/engine/internal.h"
#include "blueprint/engine/rig.h"
#include "surfaces/validate.h"

namespace quillmere::blueprint::engine {
namespace {

using testing::CardCase;
using testing::RecordsOf;

// Joins row(1) to row(n) with commas inside square brackets, so n = 2 gives "[r1,r2]" and n = 0
// gives "[]". The text of a row goes in as it stands and has to be valid JSON by itself. Counting
// starts at 1, as it does in the row numbers of the engine's messages and in the ids it gives to
// rows.
std::string Rows(int n, const std::function<std::string(int)>& row) {
  std::string s = "[";
  for (int i = 1; i <= n; i++) s += (i > 1 ? "," : "") + row(i);
  return s + "]";
}

// Runs the cases; each page a block card made goes through the surfaces' check, which must
// give it back unchanged.
void RunBlockCases(const std::vector<CardCase>& cases) {
  for (const CardCase& c : cases) {
    // The cases of a table share the same assertions, so the trace is what tells which case
    // failed.
    SCOPED_TRACE(c.name);
    std::string got = testing::RunCardCase(c);
    // EXPECT rather than ASSERT: a wrong outcome is reported and the remaining cases still run.
    EXPECT_EQ(got, c.want);
    // Element cases (type "record") and refusals ("unavailable: ...") hold no page, so for them
    // the comparison above is the whole test.
    if (c.type != "blocks" || !got.starts_with("blocks=")) continue;
    // The first 7 characters are the prefix "blocks=", and what follows is the JSON array of
    // blocks. It is wrapped in an object because the surfaces check a page, not a bare array.
    nlohmann::json page{{"blocks", nlohmann::json::parse(got.substr(7))}};
    // The module name "mod" given here is the one that comes back in the image addresses below;
    // the two have to change together.
    Result<nlohmann::ordered_json> checked = surfaces::Preview("mod", page.dump(), false, nullptr, nullptr);
    // The lines below read the checked page, so an error has to stop here. ASSERT returns from
    // this helper, which also skips the cases left in the table.
    ASSERT_TRUE(checked) << checked.error().Message();
    // The surfaces serve the module's images at their own address; nothing else changes.
    std::string want = page["blocks"].dump();
    // For example {"asset":"a.png"} becomes {"url":"/api/v1/surface-assets/mod/a.png"}. The
    // pattern relies on the compact text that dump() gives, without spaces, and on an object whose
    // single member is the asset.
    RE2::GlobalReplace(&want, R"re(\{"asset":"([^"]*)"\})re", R"({"url":"/api/v1/surface-assets/mod/\1"})");
    // Both sides are parsed into nlohmann::json, which sorts the members of an object, so the
    // order of keys in the ordered page the check returns cannot make them differ.
    EXPECT_EQ(nlohmann::json::parse(checked->dump())["blocks"], nlohmann::json::parse(want));
  }
}

// A case whose card gives its result on the pin "blocks", of type "blocks". That type is what
// makes RunBlockCases send the result through the surfaces' check. The cards in pre feed the
// inputs: a text such as "←t.blocks" is a link to the pin blocks of the card t.
CardCase Block(std::string name, std::string card, build::Values config, build::Values inputs, std::string want,
               std::vector<CardCase::Pre> pre = {}) {
  // The empty braces leave the limits of the run as they are; cases that need a tighter budget
  // would put it in that place.
  return CardCase{std::move(name), std::move(card), std::move(config), std::move(inputs), "blocks", "blocks",
                  std::move(want), {}, std::move(pre)};
}

// A case for a card that makes one piece of a block: a row, a figure, an image, an action. The
// result is a record and not a page, so RunBlockCases compares its text and goes no further.
CardCase Element(std::string name, std::string card, build::Values config, build::Values inputs,
                 std::string want, std::vector<CardCase::Pre> pre = {}) {
  // The output pin follows from the name of the card. Cards that make the same thing in different
  // ways share a pin: "ui.image_asset" and "ui.image_item" both give "image", and "ui.action_play"
  // gives "action". Otherwise the pin is the name without its 3 characters "ui.", so "ui.row"
  // gives "row".
  std::string pin = card == "ui.stat"                 ? "stat"
                    : card.starts_with("ui.image_")    ? "image"
                    : card.starts_with("ui.action_")   ? "action"
                                                       : card.substr(3);
  // The pin has to be worked out before this line, because card is moved from here.
  return CardCase{std::move(name), std::move(card), std::move(config), std::move(inputs), std::move(pin), "record",
                  std::move(want), {}, std::move(pre)};
}

// The end of the message for an unknown tone, in the order the engine lists the tones. The notice,
// the row of a list and the row element refuse a bad tone with the same words, so a new tone is
// added here once.
const std::string kTones = "neutral, ok, progress, warning, error";

// Blocks treat input in two ways. What is merely too long or too large is cut to fit: a section
// title to 120 characters, a text to 600, a list to 200 rows, figures to 12. What is malformed
// refuses the whole block, with a message that names the card under test, x, and the row, figure
// or button at fault, counted from 1.
TEST(InterfaceCards, BlocksTable) {
  const std::string t130(130, 't');
  // Row 1 has a progress above 1, row 3 brings its own id and no progress, and the other rows have
  // a progress below 0. One list thus tries the clamping at both ends, the ids and the cut.
  const std::string rows250 = Rows(250, [](int i) {
    return i == 3 ? R"({"id":"own","title":"r"})" : R"({"title":"r","progress":)" + std::string(i == 1 ? "1.7" : "-0.2") + "}";
  });
  // The expected list is built separately from its input, and its members are in alphabetical
  // order because that is how the engine's JSON comes out.
  std::string want250 = R"(blocks=[{"items":[)";
  // 200 of the 250 rows are kept, from the start of the list.
  for (int i = 1; i <= 200; i++) {
    // A row without an id gets its position as a text. Row 3 keeps "own" and still uses up its
    // number, so the next row is "4". Progress 1.7 becomes 1 and -0.2 becomes 0, while a row that
    // gave no progress gets none.
    want250 += (i > 1 ? "," : "") + std::string(R"({"id":")") + (i == 3 ? "own" : std::to_string(i)) + R"(",)" +
               (i == 3 ? "" : std::string(R"("progress":)") + (i == 1 ? "1" : "0") + ",") + R"("title":"r"})";
  }
  want250 += R"(],"type":"list"}])";
  // An input given as an empty text stays in the block ("subtitle":""), while one left out is
  // absent from it. Fields are checked by name for each kind of block: a subtitle is refused in a
  // row of a list, though a card element takes one. A figure given as the number 1 is shown as the
  // text "1".
  const std::vector<CardCase> cases{
      Block("section cuts its title", "ui.section", {}, {{"title", t130}, {"subtitle", ""}},
            R"(blocks=[{"blocks":[],"subtitle":"","title":")" + std::string(120, 't') + R"(","type":"section"}])"),
      Block("section holds blocks", "ui.section", {}, {{"blocks", "←t.blocks"}},
            R"(blocks=[{"blocks":[{"text":"hi","type":"text"}],"type":"section"}])",
            {{"t", "ui.text", {}, {{"text", "hi"}}}}),
      Block("text", "ui.text", {}, {{"text", std::string(700, 'a')}},
            R"(blocks=[{"text":")" + std::string(600, 'a') + R"(","type":"text"}])"),
      Block("notice", "ui.notice", {}, {{"text", "careful"}, {"tone", "warning"}},
            R"(blocks=[{"text":"careful","tone":"warning","type":"notice"}])"),
      Block("notice with a bad tone", "ui.notice", {}, {{"text", "x"}, {"tone", "pink"}},
            R"(unavailable: x (ui.notice): tone "pink": one of )" + kTones),
      Block("empty", "ui.empty", {}, {{"title", "Nothing"}}, R"(blocks=[{"title":"Nothing","type":"empty"}])"),
      Block("list of 250 rows", "ui.list", {}, {{"rows", "←rl.value"}}, want250, RecordsOf(rows250)),
      Block("row 1 with a subtitle", "ui.list", {}, {{"rows", "←rl.value"}},
            R"(unavailable: x (ui.list): row 1: no field "subtitle" in version 1)",
            RecordsOf(R"([{"title":"a","subtitle":"b"}])")),
      Block("row 2 without a title", "ui.list", {}, {{"rows", "←rl.value"}},
            "unavailable: x (ui.list): row 2: title is required", RecordsOf(R"([{"title":"a"},{"detail":"b"}])")),
      Block("progress as a text", "ui.list", {}, {{"rows", "←rl.value"}},
            "unavailable: x (ui.list): row 1: progress is a number from 0 to 1",
            RecordsOf(R"([{"title":"a","progress":"1"}])")),
      Block("a tone in a row", "ui.list", {}, {{"rows", "←rl.value"}},
            R"(unavailable: x (ui.list): row 1: tone "pink": one of )" + kTones,
            RecordsOf(R"([{"title":"a","tone":"pink"}])")),
      Block("an image of both kinds", "ui.list", {}, {{"rows", "←rl.value"}},
            "unavailable: x (ui.list): row 1: an image is made by “Image du module” or “Image d'une œuvre”",
            RecordsOf(R"([{"title":"a","image":{"asset":"a.png","item_id":"itm_0123456789ABCDEFGHJKMNPQRS"}}])")),
      Block("open_item with params", "ui.list", {}, {{"rows", "←rl.value"}},
            R"(unavailable: x (ui.list): row 1: action open_item has no "params")",
            RecordsOf(R"([{"title":"a","action":{"type":"open_item","item_id":"itm_0123456789ABCDEFGHJKMNPQRS","params":{}}}])")),
      Block("11 parameters", "ui.list", {}, {{"rows", "←rl.value"}},
            "unavailable: x (ui.list): row 1: 10 parameters at most",
            RecordsOf(R"([{"title":"a","action":{"type":"invoke","action":"go","params":{"a":1,"b":1,"c":1,"d":1,"e":1,"f":1,"g":1,"h":1,"i":1,"j":1,"k":1}}}])")),
      Block("a parameter in capitals", "ui.list", {}, {{"rows", "←rl.value"}},
            R"(unavailable: x (ui.list): row 1: parameter "Page": a name in lower case)",
            RecordsOf(R"([{"title":"a","action":{"type":"open_surface","surface":"home","params":{"Page":1}}}])")),
      Block("a parameter beginning with a digit", "ui.list", {}, {{"rows", "←rl.value"}},
            R"(unavailable: x (ui.list): row 1: parameter "1p": a name in lower case)",
            RecordsOf(R"([{"title":"a","action":{"type":"open_surface","surface":"home","params":{"1p":1}}}])")),
      Block("a long parameter is cut", "ui.list", {}, {{"rows", "←rl.value"}},
            R"(blocks=[{"items":[{"action":{"params":{"q":")" + std::string(200, 'q') +
                R"("},"surface":"home","type":"open_surface"},"id":"1","title":"a"}],"type":"list"}])",
            RecordsOf(R"([{"title":"a","action":{"type":"open_surface","surface":"home","params":{"q":")" +
                      std::string(300, 'q') + R"("}}}])")),
      Block("an unknown action", "ui.list", {}, {{"rows", "←rl.value"}},
            R"(unavailable: x (ui.list): row 1: unknown action "jump")",
            RecordsOf(R"([{"title":"a","action":{"type":"jump"}}])")),
      Block("cards", "ui.cards", {{"shape", "poster"}}, {{"cards", "←rl.value"}},
            R"(blocks=[{"items":[{"badge":"4K","id":"1","image":{"asset":"a.png"},"title":"Film"}],"shape":"poster","type":"cards"}])",
            RecordsOf(R"([{"title":"Film","badge":"4K","image":{"asset":"a.png"}}])")),
      Block("13 figures keep 12", "ui.stats", {}, {{"stats", "←rl.value"}},
            "blocks=[{\"items\":" + Rows(12, [](int) { return R"({"label":"l","value":"1"})"; }) +
                R"(,"type":"stats"}])",
            RecordsOf(Rows(13, [](int) { return R"({"label":"l","value":1})"; }))),
      Block("a figure without value", "ui.stats", {}, {{"stats", "←rl.value"}},
            "unavailable: x (ui.stats): figure 1: value is required", RecordsOf(R"([{"label":"l"}])")),
      Block("buttons", "ui.actions", {}, {{"buttons", "←rl.value"}},
            R"(blocks=[{"items":[{"action":{"action":"go","confirm":"Sure?","destructive":true,"type":"invoke"},"icon":"play","label":"Go","style":"primary"}],"type":"actions"}])",
            RecordsOf(R"([{"label":"Go","icon":"play","style":"primary","action":{"type":"invoke","action":"go","destructive":true,"confirm":"Sure?"}}])")),
      Block("a button with an unknown icon", "ui.actions", {}, {{"buttons", "←rl.value"}},
            R"(unavailable: x (ui.actions): button 1: unknown icon "rocket")",
            RecordsOf(R"([{"label":"Go","icon":"rocket","action":{"type":"invoke","action":"go"}}])")),
      Block("join skips an unlinked input", "ui.join", {{"count", 3}}, {{"blocks_1", "←a.blocks"}, {"blocks_3", "←b.blocks"}},
            R"(blocks=[{"text":"a","type":"text"},{"text":"b","type":"text"}])",
            {{"a", "ui.text", {}, {{"text", "a"}}}, {"b", "ui.text", {}, {{"text", "b"}}}}),
  };
  RunBlockCases(cases);
}

// A form is refused as a whole at the first fault, and the message leads to it by number: field 1,
// then choice 1 inside that field. An empty label counts as no label.
TEST(InterfaceCards, FormsTable) {
  const std::string submit = R"({"type":"invoke","action":"save"})";
  // Builds one case around the fields given. The id and the submit label stay the same, so the
  // cases differ in their fields and, for one of them, in the action that sends the form.
  auto form = [&](std::string name, std::string fields, std::string want, std::string action = "") {
    std::vector<CardCase::Pre> pre = RecordsOf(fields);
    // An action left out falls back to the valid one above, so that a case about fields cannot
    // fail because of its action.
    pre.push_back({"sa", "json.parse", {}, {{"text", action.empty() ? submit : action}}});
    // json.parse gives a JSON value, while the action cards give a record; the conversion puts the
    // action in that form before it is linked to the form.
    pre.push_back({"sr", "convert.to", {{"to", "record"}}, {{"value", "←sa.json"}}});
    return Block(std::move(name), "ui.form", {{"id", "prefs"}},
                 {{"fields", "←rl.value"}, {"submit_label", "Enregistrer"}, {"submit_action", "←sr.value"}},
                 std::move(want), std::move(pre));
  };
  // A field with nothing wrong in it. Where it is used, the refusal has to come from something
  // else: from there being 21 of them, or from the action.
  const std::string field = R"({"key":"k","type":"text","label":"L"})";
  // The first case shows how the numbers of an int field are read: the value 3.9 becomes 3, the
  // maximum 120.7 becomes 120, and a minimum that is the text "x" becomes 0 instead of refusing
  // the form.
  const std::vector<CardCase> cases{
      form("a form", R"([{"key":"age","type":"int","label":"Âge","value":3.9,"min":"x","max":120.7,"required":true},
                         {"key":"c","type":"choice","label":"C","choices":[{"value":"a","label":"A"}]}])",
           R"(blocks=[{"fields":[{"key":"age","label":"Âge","max":120,"min":0,"required":true,"type":"int","value":3},)"
           R"({"choices":[{"label":"A","value":"a"}],"key":"c","label":"C","type":"choice"}],"id":"prefs",)"
           R"("submit":{"action":{"action":"save","type":"invoke"},"label":"Enregistrer"},"type":"form"}])"),
      form("21 fields", Rows(21, [&](int) { return field; }), "unavailable: x (ui.form): a form has from 1 to 20 fields"),
      form("no field", "[]", "unavailable: x (ui.form): a form has from 1 to 20 fields"),
      form("a surface to submit to", "[" + field + "]",
           "unavailable: x (ui.form): a form is sent to an action of the module",
           R"({"type":"open_surface","surface":"home"})"),
      form("a placeholder", R"([{"key":"k","type":"text","label":"L","placeholder":"p"}])",
           R"(unavailable: x (ui.form): field 1: no "placeholder" in a field)"),
      form("no label", R"([{"key":"k","type":"text"}])",
           "unavailable: x (ui.form): field 1: a field has a key, a type and a label"),
      form("an empty label", R"([{"key":"k","type":"text","label":""}])",
           "unavailable: x (ui.form): field 1: a field has a key, a type and a label"),
      form("a value that is a list", R"([{"key":"k","type":"text","label":"L","value":[1]}])",
           "unavailable: x (ui.form): field 1: a value is true or false, a number or a text"),
      form("a bad choice", R"([{"key":"k","type":"choice","label":"L","choices":[{"value":"a"}]}])",
           "unavailable: x (ui.form): field 1: choice 1: label is required"),
  };
  RunBlockCases(cases);
}

// The element cards pass on what they were given without fitting it to a page: the title of 130
// letters stays whole and progress stays 1.7, where the list block clamps it to 1. A tone is
// nevertheless checked here already.
TEST(InterfaceCards, ElementsTable) {
  const std::string item = "itm_0123456789ABCDEFGHJKMNPQRS";
  // Where an action opens the surface "home", the graph also holds an event.surface_render card
  // for that surface. The parameter page is still the number 2 in the action's record.
  const std::vector<CardCase> cases{
      Element("a row as read, uncut", "ui.row", {}, {{"title", std::string(130, 'a')}, {"progress", 1.7}},
              R"(row={"progress":1.7,"title":")" + std::string(130, 'a') + R"("})"),
      Element("a row with a bad tone", "ui.row", {}, {{"title", "a"}, {"tone", "pink"}},
              R"(unavailable: x (ui.row): row: tone "pink": one of )" + kTones),
      Element("a card", "ui.card", {}, {{"title", "a"}, {"subtitle", "s"}}, R"(card={"subtitle":"s","title":"a"})"),
      Element("a figure", "ui.stat", {}, {{"label", "a"}, {"value", "1"}}, R"(stat={"label":"a","value":"1"})"),
      Element("a choice", "ui.choice", {}, {{"label", "A"}, {"value", "a"}}, R"(choice={"label":"A","value":"a"})"),
      Element("a button", "ui.button", {{"icon", "play"}}, {{"label", "Go"}, {"action", "←a.action"}},
              R"(button={"action":{"action":"go","type":"invoke"},"icon":"play","label":"Go"})",
              {{"a", "ui.action_invoke", {{"action", "go"}}, {}}}),
      Element("a field", "ui.field", {{"key", "age"}, {"type", "int"}, {"min", 1}, {"required", true}},
              {{"label", "Âge"}, {"value", 3}},
              R"(field={"key":"age","label":"Âge","min":1,"required":true,"type":"int","value":3})"),
      Element("an image of the module", "ui.image_asset", {{"name", "logo.png"}}, {}, R"(image={"asset":"logo.png"})"),
      Element("an image of a work", "ui.image_item", {}, {{"item", item}}, R"(image={"item_id":")" + item + R"("})"),
      Element("invoke", "ui.action_invoke", {{"action", "go"}, {"destructive", true}}, {{"confirm", "Sure?"}},
              R"(action={"action":"go","confirm":"Sure?","destructive":true,"type":"invoke"})"),
      Element("open a surface", "ui.action_open_surface", {{"surface", "home"}}, {{"params", "←p.record"}},
              R"(action={"params":{"page":2},"surface":"home","type":"open_surface"})",
              {{"p", "record.make", {{"fields", nlohmann::json::array({"page"})}}, {{"page", 2}}},
               {"home", "event.surface_render", {{"surface", "home"}}, {}}}),
      Element("play", "ui.action_play", {}, {{"item", item}}, R"(action={"item_id":")" + item + R"(","type":"play"})"),
  };
  RunBlockCases(cases);
}

// A work never given reads as an empty id: nothing to open, no image.
TEST(InterfaceCards, NoWork) {
  // Both cards take the work on the same input but give their result on different pins, hence the
  // pin in the table.
  for (const auto& [card, pin, want] : std::vector<std::tuple<std::string, std::string, std::string>>{
           {"ui.action_open_item", "action", "unavailable: x (ui.action_open_item): no work to open"},
           {"ui.image_item", "image", "unavailable: x (ui.image_item): no work: its image cannot be shown"}}) {
    build::B b;
    // No card of this graph sets this variable, so reading it gives the empty work the test needs.
    b.Var("none", "item", "run");
    b.Var("sink", "record", "run");
    b.N("c", "event.check");
    b.N("g", "var.get", {{"name", "none"}});
    b.N("x", card, {}, {{"item", "←g.value"}});
    // Setting the sink is what asks for the output of x, and through it for the variable read by
    // g. Without a card that uses the output, the refusal would have no reason to come up.
    b.N("v", "var.set", {{"name", "sink"}}, {{"value", "←x." + pin}});
    b.N("r", "return.check", {{"state", "ok"}});
    // The run passes through c, v and r; g and x are not steps of it and are reached through the
    // links of v.
    b.Then({"c", "v", "r"});
    testing::Rig rig(b);
    // The refusal of x becomes the message of the check itself.
    EXPECT_EQ(rig.e->Check(Context()).message, want);
  }
}

// What graphs cannot hand these rules (the checker keeps secrets out of records) still
// holds: a secret parameter is an empty text.
TEST(InterfaceCards, SecretParameterIsEmpty) {
  // The rule is called directly, with a record no graph could build. A number among the parameters
  // turns into a text as well: 2.5 gives "2.5".
  Result<nlohmann::json> p = detail::ParamsOf(Rec{{"token", SecretValue("s3cret")}, {"n", 2.5}});
  // The next line reads the value, which is there only if the call succeeded.
  ASSERT_TRUE(p);
  EXPECT_EQ(p->dump(), R"({"n":"2.5","token":""})");
  // A value of the wrong kind is refused with a message that says what was expected, here for the
  // parameters and below for an action.
  EXPECT_EQ(detail::ParamsOf(Value(std::string("x"))).error().Message(), "parameters are a record");
  EXPECT_EQ(detail::ActionOf(Value(2.0)).error().Message(), "an action is made by an action card");
  // This is the engine's own Rows, not the helper at the top. The noun "row" passed in begins the
  // message, and the number 1.0 in second place is reported as row 2.
  EXPECT_EQ(detail::Rows(List{Rec{{"title", std::string("a")}}, 1.0}, detail::RowFields(), "row", 200, true)
                .error()
                .Message(),
            "row 2 is not a record");
  // A value that is not a list at all gives an empty array and no error, unlike a list with a
  // wrong element in it.
  EXPECT_EQ(detail::Rows(Value(1.0), detail::RowFields(), "row", 200, true)->dump(), "[]");
}

}  // namespace
}  // namespace quillmere::blueprint::engine
