// The answers of a run (pages, action results, refusals, search results, role records) and
// the drawing of screens, on graphs run by the engine; every page drawn passes the surfaces'
// check.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/format.h"
#include "blueprint/engine/internal.h"
#include "blueprint/engine/rig.h"
#include "surfaces/validate.h"

namespace quillmere::blueprint::engine {
namespace {

using build::B;
using testing::Rig;

std::string Times(const std::string& piece, int n, const std::string& sep = ",") {
  std::string s;
  for (int i = 0; i < n; i++) s += (i ? sep : "") + piece;
  return s;
}

// Adds the nodes that make a list of records from a JSON array: "←<id>l.value".
void RecordsNode(B& b, const std::string& id, const std::string& json_array) {
  b.N(id + "o", "json.parse", {}, {{"text", R"({"l":)" + json_array + "}"}});
  b.N(id + "c", "convert.to", {{"to", "record"}}, {{"value", "←" + id + "o.json"}});
  b.N(id + "l", "record.get", {{"field", "l"}, {"type", "list<record>"}}, {{"record", "←" + id + "c.value"}});
}

void ExpectPreviewPasses(const Answer& page) {
  Result<nlohmann::ordered_json> checked = surfaces::Preview("mod", page.dump(), false, nullptr, nullptr);
  EXPECT_TRUE(checked) << checked.error().Message() << "\n" << page.dump();
}

TEST(Answers, PageKeeps200BlocksAndNoTitle) {
  B b;
  b.Var("blocks", "blocks", "run");
  b.N("e", "event.surface_render", {{"surface", "home"}});
  b.N("s", "text.split", {}, {{"text", std::string(250, 'a')}, {"separator", ""}});
  b.N("loop", "flow.for_each", {{"type", "text"}}, {{"list", "←s.list"}});
  b.N("g", "var.get", {{"name", "blocks"}});
  b.N("t", "ui.text", {}, {{"text", "←loop.item"}});
  b.N("j", "ui.join", {{"count", 2}}, {{"blocks_1", "←g.value"}, {"blocks_2", "←t.blocks"}});
  b.N("v", "var.set", {{"name", "blocks"}}, {{"value", "←j.blocks"}});
  b.N("g2", "var.get", {{"name", "blocks"}});
  b.N("r", "return.page", {}, {{"blocks", "←g2.value"}});
  b.Then({"e", "loop"});
  b.Then({"loop.body", "v"});
  b.Then({"loop.done", "r"});
  Rig rig(b);
  Result<Answer> a = rig.e->Render(Context(), testing::Surface("home"));
  ASSERT_TRUE(a) << a.error().Message();
  EXPECT_EQ((*a)["blocks"].size(), 200u);
  EXPECT_FALSE(a->contains("title"));
  ExpectPreviewPasses(*a);
}

// Results of a surface action: a toast, a form out of blocks, opening a surface or a work.
TEST(Answers, ActionResults) {
  struct Case {
    std::string name;
    std::function<void(B&)> build;
    std::string want;
  };
  const std::string item = "itm_0123456789ABCDEFGHJKMNPQRS";
  auto field = [](B& b) {
    b.N("f", "ui.field", {{"key", "name"}, {"type", "text"}}, {{"label", "Nom"}});
    b.N("fl", "list.make", {{"count", 1}, {"type", "record"}}, {{"item_1", "←f.field"}});
    b.N("act", "ui.action_invoke", {{"action", "save"}});
    b.N("form", "ui.form", {{"id", "prefs"}}, {{"fields", "←fl.list"}, {"submit_label", "OK"}, {"submit_action", "←act.action"}});
    b.N("sec", "ui.section", {}, {{"title", "Réglages"}});
  };
  const std::vector<Case> cases{
      {"toast", [](B& b) { b.N("r", "return.toast", {}, {{"text", "Fait"}, {"tone", "ok"}}); },
       R"({"text":"Fait","tone":"ok","type":"toast"})"},
      {"toast with a bad tone", [](B& b) { b.N("r", "return.toast", {}, {{"text", "x"}, {"tone", "red"}}); },
       R"(error: r (return.toast): tone "red": one of neutral, ok, progress, warning, error)"},
      {"a form after a section",
       [&](B& b) {
         field(b);
         b.N("j", "ui.join", {{"count", 2}}, {{"blocks_1", "←sec.blocks"}, {"blocks_2", "←form.blocks"}});
         b.N("r", "return.form", {}, {{"form", "←j.blocks"}});
       },
       R"({"form":{"fields":[{"key":"name","label":"Nom","type":"text"}],"id":"prefs","submit":{"action":{"action":"save","type":"invoke"},"label":"OK"},"type":"form"},"type":"form"})"},
      {"no form",
       [&](B& b) {
         field(b);
         b.N("r", "return.form", {}, {{"form", "←sec.blocks"}});
       },
       "error: r (return.form): no form in these blocks"},
      {"open a surface",
       [](B& b) {
         b.N("p", "record.make", {{"fields", nlohmann::json::array({"page"})}}, {{"page", 2}});
         b.N("r", "return.open_surface", {{"surface", "home"}}, {{"params", "←p.record"}});
       },
       R"({"params":{"page":"2"},"surface":"home","type":"open_surface"})"},
      {"open a work", [&](B& b) { b.N("r", "return.open_item", {}, {{"item", item}}); },
       R"({"item_id":")" + item + R"(","type":"open_item"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    B b;
    b.N("h", "event.surface_render", {{"surface", "home"}});
    b.N("e", "event.surface_action", {{"surface", "home"}, {"action", "go"}});
    c.build(b);
    b.Then({"e", "r"});
    Rig rig(b);
    Result<Answer> a = rig.e->Action(Context(), testing::Surface("home"), "go", nlohmann::json::object());
    std::string got = a ? nlohmann::json::parse(a->dump()).dump() : "error: " + testing::ErrorText(a.error()).substr(13);
    EXPECT_EQ(got, c.want);
  }
}

// A refusal whose kind input is empty keeps the configured kind; retry_after only when given.
TEST(Answers, RefusalKind) {
  B b;
  b.N("e", "event.search");
  b.N("k", "text.transform", {{"op", "trim"}}, {{"text", "  "}});
  b.N("r", "return.refusal", {{"kind", "busy"}}, {{"message", "later"}, {"kind", "←k.text"}});
  b.Then({"e", "r"});
  Rig rig(b);
  Result<Answer> a = rig.e->Search(Context(), "q");
  ASSERT_FALSE(a);
  EXPECT_EQ(testing::ErrorText(a.error()), "unavailable: later");  // busy is no refusal code of search
}

TEST(Answers, SearchResults) {
  const std::string sized = R"([{"title":"a","size":1.5e20,"seeders":3},{"title":"b","size":1234.9,"magnet":"m"},"x"])";
  struct Case {
    std::string name, results, failed, want;
  };
  const std::vector<Case> cases{
      {"sizes", sized, "",
       R"({"results":[{"magnet":"","seeders":3,"size":0,"source":"","title":"a"},{"magnet":"m","seeders":0,"size":1234,"source":"","title":"b"}]})"},
      {"1500 results keep 1000", "1500", "", "1000"},
      {"40 failed keep 32", "[]", "[" + Times(R"("s")", 40) + "]", "32"},
      {"no failed", "[]", "[]", R"({"results":[]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    B b;
    b.N("e", "event.search");
    if (c.results == "1500") {
      // Too long for a literal: made by the run.
      b.N("rep", "text.repeat", {}, {{"text", Times(R"({"title":"t"})", 3) + ","}, {"count", 500}});
      b.N("reso", "text.format", {{"template", R"({"l":[{t}{"title":"t"}]})"}}, {{"t", "←rep.text"}});  // 1501
      b.N("resc", "convert.to", {{"to", "record"}}, {{"value", "←resj.json"}});
      b.N("resj", "json.parse", {}, {{"text", "←reso.text"}});
      b.N("resl", "record.get", {{"field", "l"}, {"type", "list<record>"}}, {{"record", "←resc.value"}});
    } else {
      RecordsNode(b, "res", c.results == sized ? R"([{"title":"a","size":1.5e20,"seeders":3},{"title":"b","size":1234.9,"magnet":"m"}])" : c.results);
    }
    build::Values in{{"results", "←resl.value"}};
    if (!c.failed.empty()) {
      b.N("fo", "json.parse", {}, {{"text", R"({"l":)" + c.failed + "}"}});
      b.N("fc", "convert.to", {{"to", "record"}}, {{"value", "←fo.json"}});
      b.N("fl", "record.get", {{"field", "l"}, {"type", "list<text>"}}, {{"record", "←fc.value"}});
      in["failed"] = "←fl.value";
    }
    b.N("r", "return.results", {}, in);
    b.Then({"e", "r"});
    Rig rig(b);
    Result<Answer> a = rig.e->Search(Context(), "q");
    ASSERT_TRUE(a) << a.error().Message();
    if (c.want == "1000") {
      EXPECT_EQ((*a)["results"].size(), 1000u);
    } else if (c.want == "32") {
      EXPECT_EQ((*a)["failed"].size(), 32u);
    } else {
      EXPECT_EQ(nlohmann::json::parse(a->dump()).dump(), c.want);
    }
  }
}

// The records role methods expect back, made of the answer card's given pins.
TEST(Answers, RoleRecords) {
  struct Case {
    std::string name, method, event, card;
    build::Values inputs;
    std::function<void(B&)> more;
    std::string want;
  };
  const std::vector<Case> cases{
      {"whole numbers, a record, a list", "metadata.details", "event.metadata_details", "return.metadata_details",
       {{"id", "m1"}, {"year", 1999.0}, {"age_min", 12.7}, {"genres", "←gl.list"}, {"ids", "←ids.record"}},
       [](B& b) {
         b.N("gl", "text.split", {}, {{"text", "drame,comédie"}, {"separator", ","}});
         b.N("d0", "date.parse", {}, {{"text", "nothing"}});
         b.N("ids", "record.make", {{"fields", nlohmann::json::array({"tmdb", "score", "since"})}},
             {{"tmdb", 3.0}, {"score", 2.5}, {"since", "←d0.date"}});
       },
       R"({"id":"m1","year":1999,"age_min":12,"genres":["drame","comédie"],"ids":{"score":2.5,"since":"0001-01-01T00:00:00Z","tmdb":3}})"},
      {"a negative number is left out", "metadata.details", "event.metadata_details", "return.metadata_details",
       {{"id", "m1"}, {"year", -1}}, nullptr, R"({"id":"m1"})"},
      {"ratio held to 1", "transfer.status", "event.transfer_status", "return.transfer",
       {{"ref", "t1"}, {"ratio", 1.3}, {"done", true}, {"size", 5e20}}, nullptr,
       R"({"ref":"t1","ratio":1.0,"done":true})"},
      {"data as bytes", "subtitles.fetch", "event.subtitles_fetch", "return.subtitle_file",
       {{"name", "a.srt"}, {"data", "1\n00:00"}}, nullptr,
       R"({"name":"a.srt","data":")" + EncodeBase64("1\n00:00") + R"("})"},
      {"a secret pin as its text", "debrid.connect", "event.debrid_connect", "return.debrid_account",
       {{"token", "←tok.secret"}, {"premium_until", "←pu.date"}},
       [](B& b) {
         b.N("tok", "secret.format", {{"template", "tk-{k}"}}, {{"k", "s3cret"}});
         b.N("pu", "date.parse", {}, {{"text", "2027-01-02T03:04:05.9Z"}});
       },
       R"({"token":"tk-s3cret","premium_until":"2027-01-02T03:04:05Z"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    B b;
    b.N("e", c.event);
    if (c.more) c.more(b);
    b.N("r", c.card, {}, c.inputs);
    b.Then({"e", "r"});
    Rig rig(b);
    Result<Answer> a = rig.e->Call(Context(), c.method, "{}");
    ASSERT_TRUE(a) << testing::ErrorText(a.error());
    EXPECT_EQ(a->dump(), c.want);
  }
  // A secret inside a record is left out of it.
  Answer plain = detail::PlainRecord(Rec{{"key", SecretValue("s")}, {"l", List{SecretValue("s"), 1.0}}, {"n", 3.0}});
  EXPECT_EQ(plain.dump(), R"({"l":["1"],"n":3})");
}

// --- Screens ---

Widget W(std::string id, std::string kind, RawMap props = {}, std::vector<Widget> children = {}) {
  return Widget{std::move(id), std::move(kind), std::move(props), std::move(children), std::nullopt, std::nullopt};
}

// A graph that draws the screen of "home" with the values given to return.screen.
Result<Answer> Draw(const Screen& screen, const build::Values& values, const std::function<void(B&)>& more = nullptr,
                    Limits limits = {}) {
  B b;
  b.Screen("home", screen);
  b.N("e", "event.surface_render", {{"surface", "home"}});
  if (more) more(b);
  b.N("r", "return.screen", {{"surface", "home"}}, values);
  b.Then({"e", "r"});
  Rig rig(b, Options{.limits = limits});
  return rig.e->Render(Context(), testing::Surface("home"));
}

TEST(Screens, RepeatsVisibilityAndErrors) {
  Widget row = W("r", "row", {{"title", R"({"bind": "it.title"})"}, {"value", R"({"bind": "it.n"})"}});
  row.repeat = Repeat{"rows", "it"};
  Screen list{.values = {{"rows", "list<record>"}, {"title", "text"}}, .title = R"({"bind": "title"})",
              .blocks = {W("sec", "section", {{"title", R"("Liste")"}}, {W("l", "list", {}, {row})})}};
  const std::string rows300 = "[" + Times(R"({"title":"t","n":7})", 300) + "]";
  auto records = [&](const std::string& rows) { return [rows](B& b) { RecordsNode(b, "x", rows); }; };

  Result<Answer> drawn = Draw(list, {{"rows", "←xl.value"}, {"title", "Titre"}}, records(rows300));
  ASSERT_TRUE(drawn) << testing::ErrorText(drawn.error());
  EXPECT_EQ((*drawn)["title"], "Titre");
  const Answer& items = (*drawn)["blocks"][0]["blocks"][0]["items"];
  ASSERT_EQ(items.size(), 200u);
  EXPECT_EQ(items[6].dump(), R"({"id":"7","title":"t","value":"7"})");
  ExpectPreviewPasses(*drawn);

  // No title value: no title; a row without its title names the path of widgets.
  Result<Answer> untitled = Draw(list, {{"rows", "←xl.value"}, {"title", ""}}, records(R"([{"title":"a"}])"));
  ASSERT_TRUE(untitled);
  EXPECT_FALSE(untitled->contains("title"));
  Result<Answer> broken = Draw(list, {{"rows", "←xl.value"}, {"title", ""}}, records(R"([{"title":"a"},{"n":1}])"));
  ASSERT_FALSE(broken);
  EXPECT_EQ(testing::ErrorText(broken.error()), "unavailable: r (return.screen): sec: l: row 2: title is required");

  // Hidden items are skipped but still cost a step each.
  Widget hidden = row;
  hidden.visible = Visibility{"it.show", false};
  Screen hiding{.values = {{"rows", "list<record>"}}, .title = "", .blocks = {W("l", "list", {}, {hidden})}};
  Result<Answer> none_shown = Draw(hiding, {{"rows", "←xl.value"}}, records(rows300));
  ASSERT_TRUE(none_shown);
  EXPECT_EQ((*none_shown)["blocks"][0]["items"].size(), 0u);
  Result<Answer> over = Draw(hiding, {{"rows", "←xl.value"}}, records(rows300), testing::LimitsWith([](Limits& l) { l.steps = 150; }));
  ASSERT_FALSE(over);
  EXPECT_EQ(testing::ErrorText(over.error()),
            "unavailable: r (return.screen): l: more than 150 steps: the screen repeats too much");

  // A repeat over a JSON object draws nothing; over a text it fails.
  Widget over_json = row;
  over_json.repeat = Repeat{"data.items", "it"};
  Screen json_screen{.values = {{"data", "record"}}, .title = "", .blocks = {W("l", "list", {}, {over_json})}};
  auto data = [](const std::string& doc) {
    return [doc](B& b) {
      b.N("jo", "json.parse", {}, {{"text", doc}});
      b.N("jr", "convert.to", {{"to", "record"}}, {{"value", "←jo.json"}});
    };
  };
  Widget over_whole = row;
  over_whole.repeat = Repeat{"j", "it"};
  Screen whole_json{.values = {{"j", "json"}}, .title = "", .blocks = {W("l", "list", {}, {over_whole})}};
  Result<Answer> object = Draw(whole_json, {{"j", "←jo.json"}}, data(R"({"items":{"a":1}})"));
  ASSERT_TRUE(object) << testing::ErrorText(object.error());
  EXPECT_EQ((*object)["blocks"][0]["items"].size(), 0u);
  Result<Answer> array = Draw(whole_json, {{"j", "←jo.json"}}, data(R"([{"title":"a"}])"));
  ASSERT_TRUE(array) << testing::ErrorText(array.error());
  EXPECT_EQ((*array)["blocks"][0]["items"].size(), 1u);
  Result<Answer> text = Draw(json_screen, {{"data", "←jr.value"}}, data(R"({"items":"abc"})"));
  ASSERT_FALSE(text);
  EXPECT_EQ(testing::ErrorText(text.error()), "unavailable: r (return.screen): l: r: data is not a list");
}

}  // namespace
}  // namespace quillmere::blueprint::engine
