// The screens showcase starter: what it hands out, its screens and flows tried as the studio
// tries them with the values it keeps, and its graph run by the engine for two persons.
#include <gtest/gtest.h>

#include <fstream>
#include <set>

#include "blueprint/check.h"
#include "blueprint/engine/engine.h"
#include "blueprint/examples/examples.h"
#include "blueprint/examples/trial.h"
#include "blueprint/graph.h"
#include "blueprint/studio/starters.h"
#include "modules/external/external.h"
#include "base/format.h"
#include "testing/tempdir.h"

namespace quillmere::blueprint::examples {
namespace {

using nlohmann::ordered_json;
using testing::Trials;

size_t Execs(const std::vector<Link>& links) {
  return static_cast<size_t>(std::ranges::count_if(links, [](const Link& l) { return l.to.ends_with(".exec"); }));
}

TEST(SurfacesStarter, IsHandedOutWholeAndChecks) {
  std::optional<Files> s = Starter("exemple-surfaces");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->manifest, testing::ReadSource("src/blueprint/examples/starters/exemple-surfaces/manifest.json"));
  testing::ExpectGolden(s->graph, "exemple-surfaces");
  EXPECT_EQ(Surfaces().JSON(), s->graph);

  // Exactly its two images, as the script draws them.
  ASSERT_EQ(s->assets.size(), 2u);
  for (const char* name : {"logo.png", "note.png"}) {
    EXPECT_EQ(s->assets[name],
              testing::ReadSource(std::string("src/blueprint/examples/starters/exemple-surfaces/assets/") + name));
    EXPECT_TRUE(s->assets[name].starts_with("\x89PNG\r\n\x1a\n")) << name;
  }

  Result<Graph> g = ParseBytes(s->graph);
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->format, 2);
  std::vector<std::string> screens;
  for (const auto& [name, screen] : g->screens) screens.push_back(name);
  EXPECT_EQ(screens, (std::vector<std::string>{"button", "notes", "page", "player", "row", "title"}));
  EXPECT_EQ(g->nodes.size(), 94u);
  EXPECT_EQ(g->links.size(), 116u);
  EXPECT_EQ(Execs(g->links), 30u);
  ASSERT_EQ(g->functions.size(), 2u);
  EXPECT_EQ(g->functions[0].name, "note_form");
  EXPECT_EQ(g->functions[0].nodes.size(), 12u);
  EXPECT_EQ(g->functions[0].links.size(), 11u);
  EXPECT_EQ(Execs(g->functions[0].links), 1u);
  EXPECT_EQ(g->functions[1].name, "toggle_mark");
  EXPECT_EQ(g->functions[1].nodes.size(), 7u);
  EXPECT_EQ(g->functions[1].links.size(), 9u);
  EXPECT_EQ(Execs(g->functions[1].links), 3u);
  EXPECT_EQ(studio::CountCards(s->graph), 113);

  // Checked with its images, as a draft started from it is.
  quillmere::testing::TempDir dir;
  std::filesystem::create_directories(dir.Join("assets"));
  for (const auto& [name, bytes] : s->assets) std::ofstream(dir.Join("assets/" + name), std::ios::binary) << bytes;
  studio::CheckResult c = studio::Check(s->manifest, s->graph, dir.path());
  EXPECT_FALSE(c.description.error) << c.ToJSON().dump();
  EXPECT_EQ(c.manifest_error, "");
  EXPECT_EQ(c.capabilities_error, "");
  auto [screen, placement] = studio::FirstScreen(s->manifest, s->graph);
  EXPECT_EQ(placement, "nav");
  EXPECT_EQ(screen["blocks"][0]["id"], "stats_1") << screen.dump();
  std::ofstream(dir.Join("manifest.json"), std::ios::binary) << s->manifest;
  std::ofstream(dir.Join("graph.json"), std::ios::binary) << s->graph;
  Result<modules::external::Definition> def = modules::external::ReadModule(dir.path());
  ASSERT_TRUE(def) << def.error().Message();
  EXPECT_EQ(def->id, "exemple.decrit");
}

// A block of a page by its type, and the cards or rows of the first list or cards block
// inside it or inside one of its sections.
const ordered_json* Find(const ordered_json& blocks, std::string_view type) {
  for (const auto& b : blocks) {
    if (b.value("type", "") == type) return &b;
    if (b.contains("blocks"))
      if (const ordered_json* in = Find(b["blocks"], type)) return in;
  }
  return nullptr;
}
std::vector<std::string> Titles(const ordered_json* block) {
  std::vector<std::string> out;
  if (block != nullptr)
    for (const auto& it : (*block)["items"]) out.push_back(it.value("title", "?"));
  return out;
}

const std::string kWork = "itm_01H000000000000000000000AB";
const std::string kOtherWork = "itm_01H000000000000000000000CD";

class SurfacesTrials : public ::testing::Test {
 protected:
  ordered_json Render(const std::string& surface, const std::string& locale = "fr", const std::string& item = "",
                      int64_t position_ms = 0) const {
    studio::TrialRequest req;
    req.event = "surface_render";
    req.surface = surface;
    req.locale = locale;
    req.item_id = item;
    req.position_ms = position_ms;
    ordered_json r = trials.Run(req);
    EXPECT_FALSE(r.contains("preview_error") || r.contains("error")) << r.dump();
    return r["result"];
  }
  ordered_json Act(const std::string& surface, const std::string& action, nlohmann::json values = nlohmann::json::object(),
                   std::map<std::string, std::string> params = {}, const std::string& item = "") const {
    studio::TrialRequest req;
    req.event = "surface_action";
    req.surface = surface;
    req.action = action;
    req.values = std::move(values);
    req.params = std::move(params);
    req.item_id = item;
    ordered_json r = trials.Run(req);
    EXPECT_FALSE(r.contains("preview_error") || r.contains("error")) << r.dump();
    return r["result"];
  }
  ordered_json AddNote(const std::string& text, double stars, const std::string& mood = "calm") const {
    return Act("notes", "add_note", {{"text", text}, {"mood", mood}, {"stars", stars}, {"pinned", true}});
  }
  // The kept values of the trials' person, by key ("v:count", "k:mark:itm_..."), as stored.
  nlohmann::json Kept() const {
    std::ifstream in(trials.KeptFile(), std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return bytes.empty() ? nlohmann::json::object() : nlohmann::json::parse(bytes);
  }

  Trials trials{"exemple-surfaces"};
};

TEST_F(SurfacesTrials, AFirstShowing) {
  ordered_json page = Render("page");
  EXPECT_EQ(page["title"], "Démonstration");
  const ordered_json* stats = Find(page["blocks"], "stats");
  ASSERT_NE(stats, nullptr) << page.dump();
  EXPECT_EQ((*stats)["items"][0]["value"], "0");
  EXPECT_EQ((*stats)["items"][1]["value"], "0");
  EXPECT_EQ((*stats)["items"][2]["value"], "admin");  // the audience of the viewer
  EXPECT_EQ(Find(page["blocks"], "list"), nullptr);
  ASSERT_NE(Find(page["blocks"], "empty"), nullptr);
  EXPECT_EQ((*Find(page["blocks"], "empty"))["title"], "Aucune note");
  const ordered_json* cards = Find(page["blocks"], "cards");
  ASSERT_NE(cards, nullptr);
  EXPECT_EQ((*cards)["items"][0]["progress"], 0);
  EXPECT_EQ((*cards)["items"][0]["image"], (ordered_json{{"asset", "logo.png"}}));
  EXPECT_EQ(Render("page", "en")["title"], "Demo");

  EXPECT_EQ(Render("row")["blocks"], (ordered_json::array({{{"title", "Pas encore de note"}, {"type", "empty"}}})));
  EXPECT_EQ(Render("title", "fr", kWork)["blocks"][0]["blocks"][0]["text"], "Marque pour cette œuvre : aucune");
  EXPECT_EQ(Render("title", "en", kWork)["blocks"][0]["blocks"][0]["text"], "Mark for this work: none");
  EXPECT_EQ(Render("button")["blocks"][0]["items"][0]["label"], "Marquer");
  for (auto [ms, shown] : std::vector<std::pair<int64_t, std::string>>{{75000, "1:15"}, {3725000, "1:02:05"}}) {
    EXPECT_EQ(Render("player", "fr", "", ms)["blocks"][0]["items"][0]["value"], shown) << ms;
  }
  // Showings keep nothing.
  EXPECT_EQ(Kept(), nlohmann::json::object());
}

TEST_F(SurfacesTrials, TwelvePressesOfCount) {
  ordered_json toast;
  for (int i = 0; i < 12; i++) toast = Act("page", "count");
  EXPECT_EQ(toast, (ordered_json{{"type", "toast"}, {"text", "Compteur : 12"}, {"tone", "ok"}}));
  ordered_json page = Render("page");
  EXPECT_EQ((*Find(page["blocks"], "stats"))["items"][0]["value"], "12");
  EXPECT_EQ((*Find(page["blocks"], "cards"))["items"][0]["progress"], 1);
  EXPECT_EQ((*Find(page["blocks"], "cards"))["items"][0]["subtitle"], "12");
}

// A blank note asks again with the form of the screen notes; a note's stars are whole, shown
// as stars, with their progress and tone.
TEST_F(SurfacesTrials, NotesAndTheirStars) {
  ordered_json again = Act("notes", "add_note", {{"text", " \t "}, {"mood", "happy"}, {"stars", 3}});
  EXPECT_EQ(again["type"], "form");
  EXPECT_EQ(again["form"], Render("notes")["blocks"][0]);
  EXPECT_EQ(Kept(), nlohmann::json::object());

  struct Case {
    double stars;
    std::string shown;
    double progress;
    std::string tone;
  } cases[] = {{4.9, "★★★★", 0.8, "ok"}, {5, "★★★★★", 1, "ok"}, {3, "★★★", 0.6, "neutral"},
               {2, "★★", 0.4, "neutral"}, {1, "★", 0.2, "warning"},   {0, "", 0, "warning"}};
  for (const Case& c : cases) {
    ordered_json added = AddNote("  note " + std::to_string(c.stars) + " ", c.stars, "happy");
    EXPECT_EQ(added, (ordered_json{{"type", "open_surface"}, {"surface", "page"}}));
  }
  ordered_json page = Render("page");
  const ordered_json* list = Find(page["blocks"], "list");
  ASSERT_NE(list, nullptr) << page.dump();
  EXPECT_EQ(Find(page["blocks"], "empty"), nullptr);
  ASSERT_EQ((*list)["items"].size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); i++) {
    const Case& c = cases[std::size(cases) - 1 - i];  // newest first
    const ordered_json& row = (*list)["items"][i];
    EXPECT_EQ(row["title"], "note " + std::to_string(c.stars));
    EXPECT_EQ(row["value"].get<std::string>(), c.shown) << c.stars;
    EXPECT_DOUBLE_EQ(row["progress"].get<double>(), c.progress) << c.stars;
    EXPECT_EQ(row["tone"], c.tone) << c.stars;
    EXPECT_TRUE(row["detail"].get<std::string>().starts_with("happy · ")) << row.dump();
    EXPECT_EQ(row["action"]["params"], (ordered_json{{"id", row["id"]}}));
  }
  nlohmann::json kept = Kept()["v:notes"]["v"];
  ASSERT_EQ(kept.size(), std::size(cases));
  EXPECT_EQ(kept[0]["stars"], 4);
  EXPECT_EQ(kept[0]["text"], "note 4.900000");
  EXPECT_EQ((*Find(page["blocks"], "stats"))["items"][1]["value"], "6");
}

TEST_F(SurfacesTrials, TwoHundredNotesAreKept) {
  for (int i = 1; i <= 201; i++) AddNote("note " + std::to_string(i), 3);
  nlohmann::json kept = Kept()["v:notes"]["v"];
  ASSERT_EQ(kept.size(), 200u);
  EXPECT_EQ(kept[0]["text"], "note 2");
  EXPECT_EQ(kept[199]["text"], "note 201");
  std::set<std::string> ids;
  for (const auto& n : kept) ids.insert(n["id"].get<std::string>());
  EXPECT_EQ(ids.size(), 200u);

  ordered_json page = Render("page");
  std::vector<std::string> rows = Titles(Find(page["blocks"], "list"));
  ASSERT_EQ(rows.size(), 200u);
  EXPECT_EQ(rows.front(), "note 201");
  EXPECT_EQ(rows.back(), "note 2");
  ordered_json row = Render("row");
  std::vector<std::string> ten;
  for (int i = 201; i > 191; i--) ten.push_back("note " + std::to_string(i));
  EXPECT_EQ(Titles(Find(row["blocks"], "cards")), ten);
  EXPECT_EQ(Find(row["blocks"], "empty"), nullptr);
  EXPECT_EQ((*Find(row["blocks"], "cards"))["items"][0]["action"], (ordered_json{{"surface", "page"}, {"type", "open_surface"}}));
}

TEST_F(SurfacesTrials, DeleteAndErase) {
  for (std::string text : {"un", "deux", "trois"}) AddNote(text, 3);
  std::vector<std::string> ids;
  const nlohmann::json notes = Kept()["v:notes"]["v"];
  for (const auto& n : notes) ids.push_back(n["id"]);
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(Act("page", "delete_note", {}, {{"id", ids[1]}}), (ordered_json{{"type", "refresh"}}));
  EXPECT_EQ(Titles(Find(Render("page")["blocks"], "list")), (std::vector<std::string>{"trois", "un"}));
  Act("page", "delete_note", {}, {{"id", "n0"}});  // no such note
  EXPECT_EQ(Kept()["v:notes"]["v"].size(), 2u);

  Act("page", "count");
  Act("button", "mark", {}, {}, kWork);
  Act("button", "mark", {}, {}, kOtherWork);
  // A kept value of the person that is not a mark.
  nlohmann::json kept = Kept();
  kept["k:other"] = {{"t", "text"}, {"v", "stays"}};
  std::ofstream(trials.KeptFile(), std::ios::binary) << kept.dump();

  EXPECT_EQ(Act("page", "erase"), (ordered_json{{"type", "refresh"}}));
  kept = Kept();
  EXPECT_EQ(kept["v:count"]["v"], 0);
  EXPECT_EQ(kept["v:notes"]["v"], nlohmann::json::array());
  EXPECT_FALSE(kept.contains("k:mark:" + kWork) || kept.contains("k:mark:" + kOtherWork)) << kept.dump();
  EXPECT_EQ(kept["k:other"]["v"], "stays");
  EXPECT_NE(Find(Render("page")["blocks"], "empty"), nullptr);
}

TEST_F(SurfacesTrials, MarksOfWorks) {
  EXPECT_EQ(Act("button", "mark", {}, {}, kWork), (ordered_json{{"type", "open_item"}, {"item_id", kWork}}));
  EXPECT_EQ(Kept()["k:mark:" + kWork]["v"], "★");
  EXPECT_EQ(Render("title", "fr", kWork)["blocks"][0]["blocks"][0]["text"], "Marque pour cette œuvre : ★");
  EXPECT_EQ(Render("title", "fr", kOtherWork)["blocks"][0]["blocks"][0]["text"], "Marque pour cette œuvre : aucune");
  // Pressed again, the mark goes, and the work still opens.
  EXPECT_EQ(Act("button", "mark", {}, {}, kWork), (ordered_json{{"type", "open_item"}, {"item_id", kWork}}));
  EXPECT_FALSE(Kept().contains("k:mark:" + kWork));

  EXPECT_EQ(Act("title", "mark", {}, {}, kWork), (ordered_json{{"type", "refresh"}}));
  EXPECT_EQ(Render("title", "en", kWork)["blocks"][0]["blocks"][0]["text"], "Mark for this work: ★");
  EXPECT_EQ(Act("title", "mark", {}, {}, kWork), (ordered_json{{"type", "refresh"}}));
  EXPECT_EQ(Render("title", "en", kWork)["blocks"][0]["blocks"][0]["text"], "Mark for this work: none");

  const nlohmann::json before = Kept();
  for (std::string surface : {"button", "title"}) {
    EXPECT_EQ(Act(surface, "mark"), (ordered_json{{"type", "toast"}, {"text", "Aucune œuvre"}, {"tone", "warning"}}));
  }
  EXPECT_EQ(Kept(), before);
}

// The built graph run by the engine as an installed module runs it, for two persons.
class NoNetwork : public engine::Host {
 public:
  Result<engine::Response> Fetch(const Context&, const std::string&, const std::string&, const engine::Headers&,
                                 std::string_view) override {
    return Fail(quillmere::Error::New("no request is expected"));
  }
  void Log(std::string_view, std::string_view) override {}
};

class SurfacesEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    Files s = *Starter("exemple-surfaces");
    std::filesystem::create_directories(dir.Join("module/assets"));
    for (const auto& [name, bytes] : s.assets) std::ofstream(dir.Join("module/assets/" + name), std::ios::binary) << bytes;
    Result<modules::external::Definition> def = modules::external::ParseDefinitionBytes(s.manifest);
    ASSERT_TRUE(def) << def.error().Message();
    Result<Graph> g = ParseBytes(s.graph);
    ASSERT_TRUE(g);
    Result<Program> p = blueprint::Check(*g, modules::external::BlueprintEnv(*def, dir.Join("module")));
    ASSERT_TRUE(p) << p.error().Message();
    prog = std::make_shared<const Program>(std::move(*p));
  }
  std::unique_ptr<engine::Engine> Engine(engine::Limits limits = {}, std::function<void(const engine::Step&)> trace = {}) const {
    engine::Options o;
    o.trace = std::move(trace);
    o.host = std::make_shared<NoNetwork>();
    o.dir = dir.Join("data");
    o.limits = limits;
    return engine::New(prog, std::move(o));
  }
  static protocol::SurfaceRequest Req(const std::string& surface, const std::string& person,
                                      const std::string& item = "") {
    protocol::SurfaceRequest r;
    r.surface = surface;
    r.locale = "fr";
    r.audience = "everyone";
    r.subject = person;
    r.context.item_id = item;
    return r;
  }
  // The counter, the note texts and the mark of kWork of a person, as the page and the title show them.
  std::tuple<std::string, std::vector<std::string>, std::string> Seen(engine::Engine& e, const std::string& person) const {
    Result<engine::Answer> page = e.Render(Context(), Req("page", person));
    Result<engine::Answer> title = e.Render(Context(), Req("title", person, kWork));
    EXPECT_TRUE(page && title);
    if (!page || !title) return {};
    const ordered_json p = *page, t = *title;
    return {(*Find(p["blocks"], "stats"))["items"][0]["value"], Titles(Find(p["blocks"], "list")),
            t["blocks"][0]["blocks"][0]["text"]};
  }

  quillmere::testing::TempDir dir;
  std::shared_ptr<const Program> prog;
};

TEST_F(SurfacesEngine, PersonsNeverMix) {
  auto e = Engine();
  const std::string ann = "person-ann-0001", bob = "person-bob-0002";
  for (int i = 0; i < 3; i++) ASSERT_TRUE(e->Action(Context(), Req("page", ann), "count", nlohmann::json::object()));
  ASSERT_TRUE(e->Action(Context(), Req("page", bob), "count", nlohmann::json::object()));
  ASSERT_TRUE(e->Action(Context(), Req("notes", ann), "add_note", {{"text", "à Ann"}, {"mood", "calm"}, {"stars", 2}}));
  ASSERT_TRUE(e->Action(Context(), Req("notes", bob), "add_note", {{"text", "à Bob"}, {"mood", "happy"}, {"stars", 5}}));
  ASSERT_TRUE(e->Action(Context(), Req("button", bob, kWork), "mark", nlohmann::json::object()));

  EXPECT_EQ(Seen(*e, ann), std::make_tuple(std::string("3"), std::vector<std::string>{"à Ann"},
                                           std::string("Marque pour cette œuvre : aucune")));
  EXPECT_EQ(Seen(*e, bob), std::make_tuple(std::string("1"), std::vector<std::string>{"à Bob"},
                                           std::string("Marque pour cette œuvre : ★")));

  // Erasing is one person's: the other's counter, notes and mark stay.
  ASSERT_TRUE(e->Action(Context(), Req("page", bob), "erase", nlohmann::json::object()));
  EXPECT_EQ(std::get<0>(Seen(*e, bob)), "0");
  EXPECT_EQ(Seen(*e, ann), std::make_tuple(std::string("3"), std::vector<std::string>{"à Ann"},
                                           std::string("Marque pour cette œuvre : aucune")));
  ASSERT_TRUE(e->Action(Context(), Req("title", ann, kWork), "mark", nlohmann::json::object()));
  EXPECT_EQ(std::get<2>(Seen(*e, ann)), "Marque pour cette œuvre : ★");
  EXPECT_EQ(std::get<2>(Seen(*e, bob)), "Marque pour cette œuvre : aucune");
}

// An erase that runs out of steps in its loop over the marks, after it set the counter and
// the notes, keeps none of it.
TEST_F(SurfacesEngine, AFailingActionKeepsNothing) {
  const std::string ann = "person-ann-0001";
  {
    auto e = Engine();
    for (int i = 0; i < 2; i++) ASSERT_TRUE(e->Action(Context(), Req("page", ann), "count", nlohmann::json::object()));
    ASSERT_TRUE(e->Action(Context(), Req("notes", ann), "add_note", {{"text", "gardée"}, {"mood", "calm"}, {"stars", 3}}));
    for (int i = 0; i < 30; i++) {
      const std::string item = Sprintf("itm_01H0000000000000000000%02d", i);
      ASSERT_TRUE(e->Action(Context(), Req("button", ann, item), "mark", nlohmann::json::object()));
    }
    ASSERT_TRUE(e->Action(Context(), Req("title", ann, kWork), "mark", nlohmann::json::object()));
  }
  engine::Limits tight = engine::Limits::Defaults();
  tight.steps = 20;
  std::vector<std::string> ran;
  auto e = Engine(tight, [&](const engine::Step& s) {
    if (!s.err) ran.push_back(s.node);
  });
  Result<engine::Answer> erased = e->Action(Context(), Req("page", ann), "erase", nlohmann::json::object());
  ASSERT_FALSE(erased);
  EXPECT_EQ(std::ranges::count(ran, "no_more"), 1) << erased.error().Message();
  EXPECT_GT(std::ranges::count(ran, "unmark"), 1);
  EXPECT_EQ(std::ranges::count(ran, "ret_erase"), 0);
  auto fresh = Engine();
  EXPECT_EQ(Seen(*fresh, ann), std::make_tuple(std::string("2"), std::vector<std::string>{"gardée"},
                                               std::string("Marque pour cette œuvre : ★")));
  // With room enough, the same erase goes through.
  ASSERT_TRUE(fresh->Action(Context(), Req("page", ann), "erase", nlohmann::json::object()));
  EXPECT_EQ(Seen(*fresh, ann),
            std::make_tuple(std::string("0"), std::vector<std::string>{}, std::string("Marque pour cette œuvre : aucune")));
}

}  // namespace
}  // namespace quillmere::blueprint::examples
