// Drawn screens: their checks and their compiled form.
#include <gtest/gtest.h>

#include <functional>

#include "base/format.h"
#include "blueprint/build/build.h"
#include "blueprint/check.h"
#include "blueprint/outcomes.h"

namespace quillmere::blueprint {
namespace {

using build::B;

Widget W(std::string id, std::string kind, RawMap props = {}, std::vector<Widget> children = {}) {
  return Widget{std::move(id), std::move(kind), std::move(props), std::move(children), std::nullopt, std::nullopt};
}

// A text block, the smallest widget that passes.
Widget Text(std::string id) { return W(std::move(id), "text", {{"text", R"("x")"}}); }

// A list of n rows.
Widget Rows(const std::string& id, int n) {
  Widget list = W(id, "list");
  for (int k = 0; k < n; k++) list.children.push_back(W(Sprintf("%s_%d", id, k), "row", {{"title", R"("x")"}}));
  return list;
}

struct Want {
  std::string code, message, screen, widget;
};

struct Case {
  std::string name;
  std::map<std::string, Screen> screens;
  std::optional<Want> want;  // none: accepted
  std::function<void(B&)> more = nullptr;
  std::optional<std::vector<std::string>> assets = std::nullopt;
};

// Each screen's surface is declared and shown.
Result<Program> CheckScreens(const Case& c) {
  B b;
  Env env;
  for (const auto& [name, screen] : c.screens) {
    b.Screen(name, screen);
    b.N("show_" + name, "event.surface_render", {{"surface", name}});
    env.surfaces[name] = "main";
  }
  if (c.more) c.more(b);
  env.assets = c.assets;
  return Check(b.graph(), env);
}

void CheckCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Program> p = CheckScreens(c);
    if (!c.want) {
      EXPECT_TRUE(p.has_value()) << CheckErrorOf(p.error()).ToJSON().dump();
      continue;
    }
    ASSERT_FALSE(p.has_value());
    testing::ExpectCheckError(p.error(), c.want->code, c.want->message, "", "", c.want->screen, c.want->widget);
  }
}

Screen S(std::vector<Widget> blocks, std::vector<Param> values = {}, Raw title = "") {
  return Screen{std::move(values), std::move(title), std::move(blocks)};
}

std::map<std::string, Screen> One(Screen s) { return {{"home", std::move(s)}}; }

std::map<std::string, Screen> Many(int n) {
  std::map<std::string, Screen> out;
  for (int k = 0; k < n; k++) out[Sprintf("s%02d", k)] = S({Text("t")});
  return out;
}

std::vector<Param> Values(int n) {
  std::vector<Param> out;
  for (int k = 0; k < n; k++) out.push_back({Sprintf("v%d", k), "text"});
  return out;
}

// A section holding sections down to the given depth, with a text at the bottom.
Widget Nested(int depth) {
  Widget w = Text(Sprintf("w%d", depth));
  for (int k = depth - 1; k >= 1; k--) w = W(Sprintf("w%d", k), "section", {}, {w});
  return w;
}

TEST(Screens, Limits) {
  std::vector<Case> cases{
      {"16 screens", Many(16), std::nullopt},
      {"17 screens", Many(17), Want{"too_large", "16 screens at most", "", ""}},
      {"32 values", One(S({Text("t")}, Values(32))), std::nullopt},
      {"33 values", One(S({Text("t")}, Values(33))), Want{"too_large", "32 values at most", "home", ""}},
      {"400 widgets", One(S({Rows("a", 199), Rows("b", 199)})), std::nullopt},
      {"401 widgets", One(S({Rows("a", 199), Rows("b", 199), Text("c")})),
       Want{"too_large", "400 widgets at most on a screen", "home", "c"}},
      {"8 levels", One(S({Nested(8)})), std::nullopt},
      {"9 levels", One(S({Nested(9)})), Want{"too_large", "8 levels at most", "home", "w9"}},
      {"an id of 64 bytes", One(S({Text(std::string(64, 'i'))})), std::nullopt},
      {"an id of 65 bytes", One(S({Text(std::string(65, 'i'))})),
       Want{"name", Sprintf("bad or repeated widget id %q", std::string(65, 'i')), "home", std::string(65, 'i')}},
      {"an empty id", One(S({Text("")})), Want{"name", R"(bad or repeated widget id "")", "home", ""}},
      {"one id in two blocks", One(S({Rows("a", 1), W("b", "list", {}, {W("a_0", "row", {{"title", R"("x")"}})})})),
       Want{"name", R"(bad or repeated widget id "a_0")", "home", "a_0"}},
      {"one id on two screens", {{"a", S({Text("t")})}, {"b", S({Text("t")})}}, std::nullopt},
  };
  CheckCases(cases);
}

TEST(Screens, WidgetsAndValues) {
  auto repeat = [](Widget w, std::string over, std::string as) {
    w.repeat = Repeat{std::move(over), std::move(as)};
    return w;
  };
  auto visible = [](Widget w, std::string bind) {
    w.visible = Visibility{std::move(bind), true};
    return w;
  };
  const Raw bound_title = R"({"bind": "title"})";
  std::vector<Case> cases{
      {"a value of secrets", One(S({Text("t")}, {{"key", "secret"}})),
       Want{"secret_leak", "value key: a screen shows no secret", "home", ""}},
      {"a value of no type", One(S({Text("t")}, {{"v", "nope"}})), Want{"type", R"(value v: unknown type "nope")", "home", ""}},
      {"a value twice", One(S({Text("t")}, {{"v", "text"}, {"v", "text"}})),
       Want{"name", R"(bad or repeated value name "v")", "home", ""}},
      {"an unknown widget", One(S({W("x", "carousel")})), Want{"unknown_card", R"(no widget "carousel")", "home", "x"}},
      {"a row at the top", One(S({W("r", "row", {{"title", R"("x")"}})})), Want{"flow", "a row cannot stand here", "home", "r"}},
      {"something in a text", One(S({W("t", "text", {{"text", R"("x")"}}, {Text("u")})})),
       Want{"flow", "a text holds nothing", "home", "t"}},
      {"a required property as null", One(S({W("t", "text", {{"text", "null"}})})),
       Want{"unlinked", R"(text "text" needs a value)", "home", "t"}},
      {"an optional property as null", One(S({W("n", "notice", {{"text", R"("x")"}, {"tone", "null"}})})), std::nullopt},
      {"an unknown property", One(S({W("t", "text", {{"text", R"("x")"}, {"colour", R"("red")"}})})),
       Want{"config", R"(a text has no "colour")", "home", "t"}},
      {"a bound tone", One(S({W("n", "notice", {{"text", R"("x")"}, {"tone", R"({"bind": "t"})"}})}, {{"t", "text"}})),
       std::nullopt},
      {"a bound shape", One(S({W("c", "cards", {{"shape", R"({"bind": "t"})"}})}, {{"t", "text"}})),
       Want{"config", "shape is written, not bound", "home", "c"}},
      {"a tone outside its list", One(S({W("n", "notice", {{"text", R"("x")"}, {"tone", R"("loud")"}})})),
       Want{"config", "tone: one of neutral, ok, progress, warning, error", "home", "n"}},
      {"a text bound to a number, a date and a work",
       One(S({W("t", "text", {{"text", R"({"bind": "n"})"}}), W("u", "text", {{"text", R"({"bind": "d"})"}}),
              W("v", "text", {{"text", R"({"bind": "i"})"}})},
             {{"n", "number"}, {"d", "date"}, {"i", "item"}})),
       std::nullopt},
      {"a number bound to a text",
       One(S({W("l", "list", {}, {W("r", "row", {{"title", R"("x")"}, {"progress", R"({"bind": "t"})"}})})}, {{"t", "text"}})),
       Want{"type", "progress takes number, not text", "home", "r"}},
      {"a binding to no value", One(S({W("t", "text", {{"text", R"({"bind": "nope"})"}})})),
       Want{"unlinked", R"(no value "nope" on this screen)", "home", "t"}},
      {"a bad binding", One(S({W("t", "text", {{"text", R"({"bind": "Nope"})"}})})),
       Want{"name", R"(bad binding "Nope")", "home", "t"}},
      {"a field of a record", One(S({W("t", "text", {{"text", R"({"bind": "r.title"})"}})}, {{"r", "record"}})), std::nullopt},
      {"a field of a list", One(S({W("t", "text", {{"text", R"({"bind": "l.title"})"}})}, {{"l", "list<record>"}})),
       Want{"type", "l is list<record>: it has no field title", "home", "t"}},
      {"rows repeated over a list",
       One(S({W("l", "list", {}, {repeat(W("r", "row", {{"title", R"({"bind": "it.title"})"}}), "rows", "it")})},
             {{"rows", "list<record>"}})),
       std::nullopt},
      {"a repeat over a text",
       One(S({W("l", "list", {}, {repeat(W("r", "row", {{"title", R"("x")"}}), "t", "it")})}, {{"t", "text"}})),
       Want{"type", "t is text, not a list to repeat on", "home", "r"}},
      {"an item named as a value",
       One(S({W("l", "list", {}, {repeat(W("r", "row", {{"title", R"("x")"}}), "rows", "rows")})}, {{"rows", "list<record>"}})),
       Want{"name", R"(bad or taken element name "rows")", "home", "r"}},
      {"a repeated block", One(S({repeat(Text("t"), "rows", "it")}, {{"rows", "list<text>"}})),
       Want{"flow", "only an element (a card, a row…) is repeated", "home", "t"}},
      {"the item outside its repeat",
       One(S({W("l", "list", {}, {repeat(W("r", "row", {{"title", R"("x")"}}), "rows", "it")}),
              W("t", "text", {{"text", R"({"bind": "it"})"}})},
             {{"rows", "list<text>"}})),
       Want{"unlinked", R"(no value "it" on this screen)", "home", "t"}},
      {"visible on a list of blocks",
       One(S({W("l", "list", {}, {repeat(visible(W("r", "row", {{"title", R"("x")"}}), "it"), "parts", "it")})},
             {{"parts", "list<blocks>"}})),
       Want{"type", "visible reads a value, not blocks", "home", "r"}},
      {"a bound title", One(S({Text("t")}, {{"title", "text"}}, bound_title)), std::nullopt},
      {"a title of the wrong kind", One(S({Text("t")}, {}, "3")),
       Want{"config", "title: a text is expected, or one per language: {\"fr\": \"…\", \"en\": \"…\"}", "home", ""}},
  };
  CheckCases(cases);
}

TEST(Screens, ImagesAndActions) {
  auto card = [](RawMap props) {
    props["title"] = R"("x")";
    return One(S({W("cs", "cards", {{"shape", R"("poster")"}}, {W("c", "card", std::move(props))})},
                 {{"work", "item"}, {"n", "number"}, {"r", "record"}}));
  };
  auto refresh = [](B& b) { b.N("act", "event.surface_action", {{"surface", "home"}, {"action", "refresh"}}); };
  auto form = [](const char* action) {
    return One(S({W("f", "form", {{"id", R"("add")"}, {"submit_label", R"("Add")"}, {"submit_action", action}},
                    {W("k", "field", {{"key", R"("name")"}, {"type", R"("text")"}, {"label", R"("Name")"}})})}));
  };
  std::vector<Case> cases{
      {"an asset without a list", card({{"image", R"({"asset": "logo.png"})"}}), std::nullopt},
      {"an asset in the list", card({{"image", R"({"asset": "logo.png"})"}}), std::nullopt, nullptr,
       std::vector<std::string>{"logo.png"}},
      {"an asset missing from the list", card({{"image", R"({"asset": "logo.png"})"}}),
       Want{"config", R"(the module has no image "logo.png")", "home", "c"}, nullptr, std::vector<std::string>{}},
      {"the picture of a work", card({{"image", R"({"item": {"bind": "work"}})"}}), std::nullopt},
      {"the picture of a number", card({{"image", R"({"item": {"bind": "n"}})"}}),
       Want{"type", "a work is expected, not number", "home", "c"}},
      {"an image of nothing", card({{"image", R"({})"}}),
       Want{"config", "image: an image of the module or of a work", "home", "c"}},
      {"invoke before open_surface", card({{"action", R"({"invoke": "refresh", "open_surface": "nope"})"}}),
       std::nullopt, refresh},
      {"play before open_item", card({{"action", R"({"open_item": {"bind": "n"}, "play": {"bind": "work"}})"}}),
       std::nullopt},
      {"an action of nothing", card({{"action", R"({"destructive": true})"}}),
       Want{"config", "action: invoke, open_surface, open_item or play", "home", "c"}},
      {"an action with a capital", card({{"action", R"({"invoke": "Go"})"}}),
       Want{"config", "action: an action name in lower case", "home", "c"}},
      {"opening a surface the manifest lacks", card({{"action", R"({"open_surface": "nope"})"}}),
       Want{"surface", R"(the manifest has no surface "nope")", "home", "c"}},
      {"parameters of a record",
       card({{"action", R"({"open_surface": "home", "params": {"bind": "r"}, "confirm": {"bind": "n"}})"}}), std::nullopt},
      {"parameters of a number", card({{"action", R"({"open_surface": "home", "params": {"bind": "n"}})"}}),
       Want{"type", "parameters are a record, not number", "home", "c"}},
      {"a bound action", card({{"action", R"({"bind": "r"})"}}), Want{"config", "action is written, not bound", "home", "c"}},
      {"a form sent to an action", form(R"({"invoke": "refresh"})"), std::nullopt, refresh},
      {"a form sent to a surface", form(R"({"open_surface": "home"})"),
       Want{"config", "a form is sent to an action of the module", "home", "f"}},
      {"an action nobody handles", card({{"action", R"({"invoke": "refresh"})"}}),
       Want{"event", "action refresh is invoked, but no « À une action de surface » handles it", "home", "c"}},
  };
  CheckCases(cases);
}

TEST(Screens, FormatAndCompiledForm) {
  B old;
  old.N("t", "event.timer", {{"every_min", 15}});
  Graph g = old.graph();
  g.screens["home"] = S({Text("t")});
  Env env;
  env.surfaces["home"] = "main";
  Result<Program> refused = Check(g, env);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(CheckErrorOf(refused.error()).ToJSON().dump(),
            R"({"code":"format","message":"screens need graph format 2"})");

  Graph none = old.graph();
  none.format = 2;
  Result<Program> plain = Check(none, {});
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->screens.empty());

  Widget row = W("r", "row", {{"title", R"({"bind": "it.title"})"}, {"tone", R"("ok")"}});
  row.repeat = Repeat{"rows", "it"};
  Case c{"compiled", One(S({W("l", "list", {}, {row})}, {{"title", "text"}, {"rows", "list<record>"}}, R"({"fr": "Titre", "en": "Title"})")),
         std::nullopt};
  c.more = [](B& b) { b.N("s", "return.screen", {{"surface", "home"}}, {{"title", "x"}, {"rows", nlohmann::json::array()}}); b.Then({"show_home", "s"}); };
  Result<Program> p = CheckScreens(c);
  ASSERT_TRUE(p.has_value()) << CheckErrorOf(p.error()).ToJSON().dump();
  const CScreen& s = p->screens.at("home");
  ASSERT_EQ(s.values.size(), 2u);
  EXPECT_EQ(s.values[1].type, ListOf(kRecord));
  ASSERT_TRUE(s.title.has_value());
  EXPECT_EQ(std::get<Value>(s.title->v), Value(I18n{{"en", "Title"}, {"fr", "Titre"}}));
  const CWidget& r = s.blocks.at(0).children.at(0);
  EXPECT_EQ(r.spec->kind, "row");
  EXPECT_EQ(r.as, "it");
  EXPECT_EQ(r.over->name, "rows");
  const CBind& title = std::get<CBind>(r.props.at("title").v);
  EXPECT_EQ(title.name, "it");
  EXPECT_EQ(title.field, "title");
  EXPECT_EQ(std::get<Value>(r.props.at("tone").v), Value(std::string("ok")));
  EXPECT_FALSE(r.props.contains("detail"));
  // return.screen took the screen's values as its inputs.
  const CNode& ret = *p->main.by_id.at("s");
  ASSERT_EQ(ret.ins.size(), 2u);
  EXPECT_EQ(ret.ins[1].name, "rows");
}

}  // namespace
}  // namespace quillmere::blueprint
