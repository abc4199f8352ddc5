// The RSS home feed starter: what it hands out, and its row, page, reload and check tried
// against feeds served on loopback.
#include <gtest/gtest.h>

#include <fstream>

#include "blueprint/examples/examples.h"
#include "blueprint/examples/peer.h"
#include "blueprint/examples/trial.h"
#include "blueprint/graph.h"
#include "blueprint/studio/starters.h"
#include "modules/external/external.h"
#include "testing/tempdir.h"

namespace quillmere::blueprint::examples {
namespace {

using nlohmann::ordered_json;
using testing::Peer;
using testing::Trials;

// Works on the starter's texts alone, with no peer: the manifest and graph are compared with their
// sources, then the same strings go through the parser, the studio's check and the module reader.
TEST(RSSStarter, IsHandedOutWholeAndChecks) {
  std::optional<Files> s = Starter("rss-accueil");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->manifest, testing::ReadSource("src/blueprint/examples/starters/rss-accueil/manifest.json"));
  EXPECT_TRUE(s->assets.empty());
  testing::ExpectGolden(s->graph, "rss-accueil");
  // The graph built in code by RSS() and the text handed out must be identical, so a change to one
  // has to be carried to the other and to the golden copy.
  EXPECT_EQ(RSS().JSON(), s->graph);

  Result<Graph> g = ParseBytes(s->graph);
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->format, 2);
  EXPECT_EQ(g->nodes.size(), 32u);
  ASSERT_EQ(g->functions.size(), 2u);
  EXPECT_EQ(g->functions[0].name, "fetch_feed");
  EXPECT_EQ(g->functions[0].nodes.size(), 10u);
  EXPECT_EQ(g->functions[1].name, "article");
  EXPECT_EQ(g->functions[1].nodes.size(), 8u);
  // Cards count the nodes inside functions too: 32 in the main graph, 10 in fetch_feed and 8 in
  // article make 50. Adding a node means changing its own count above as well as this total.
  EXPECT_EQ(studio::CountCards(s->graph), 50);
  std::vector<std::string> screens;
  for (const auto& [name, screen] : g->screens) screens.push_back(name);
  EXPECT_EQ(screens, (std::vector<std::string>{"page", "row"}));

  studio::CheckResult c = studio::Check(s->manifest, s->graph, "");
  EXPECT_FALSE(c.description.error) << c.ToJSON().dump();
  EXPECT_EQ(c.manifest_error, "");
  EXPECT_EQ(c.capabilities_error, "");
  auto [screen, placement] = studio::FirstScreen(s->manifest, s->graph);
  EXPECT_EQ(placement, "home");
  EXPECT_EQ(screen["blocks"][0]["id"], "cards_1") << screen.dump();
  quillmere::testing::TempDir dir;
  // Each stream is a temporary, destroyed at the end of its statement, so both files are flushed
  // and closed before ReadModule opens the folder.
  std::ofstream(dir.Join("manifest.json"), std::ios::binary) << s->manifest;
  std::ofstream(dir.Join("graph.json"), std::ios::binary) << s->graph;
  Result<modules::external::Definition> def = modules::external::ReadModule(dir.path());
  ASSERT_TRUE(def) << def.error().Message();
  EXPECT_EQ(def->id, "x.rss_accueil");
  EXPECT_TRUE(def->roles.empty());
}

// Every test gets a fresh fixture, hence its own folder, peer process and request log; that is
// what lets a test compare the whole log.
class RSSTrials : public ::testing::Test {
 protected:
  void SetUp() override {
    // The Peer constructor polls its port up to 250 times, 20 ms apart, about 5 seconds in all,
    // and then gives up silently. Asserting here keeps the test body from running against a peer
    // that never answered.
    ASSERT_TRUE(peer.up());
    for (std::string name : {"news.rss", "atom.xml", "empty.rss", "note.txt"})
      peer.Put(name, testing::ReadSource("tests/blueprint/examples/testdata/feeds/" + name));
  }

  // Shows one surface with the feed at the given path of the peer. A feed that fails must still
  // come back as a normal response, so preview_error is ruled out for every caller, failure cases
  // included.
  ordered_json Render(const std::string& surface, const std::string& path, int count = 10,
                      const std::string& locale = "fr") const {
    studio::TrialRequest req;
    req.event = "surface_render";
    req.surface = surface;
    req.locale = locale;
    req.settings = {{"feed_url", peer.URL(path)}, {"count", count}};
    ordered_json r = trials.Run(req);
    // EXPECT rather than ASSERT, because gtest's fatal assertions can't be used in a function that
    // returns a value.
    EXPECT_FALSE(r.contains("preview_error")) << r.dump();
    return r;
  }
  // Takes the settings whole, unlike Render, so that a case can leave feed_url out. No locale is
  // set.
  ordered_json Check(nlohmann::json settings) const {
    studio::TrialRequest req;
    req.event = "check";
    req.settings = std::move(settings);
    return trials.Run(req);
  }

  // Declaration order matters: the folder must exist before the peer is given its path, and
  // destruction in reverse order stops and reaps the peer before the folder object goes.
  quillmere::testing::TempDir served;
  Peer peer{served.path()};
  Trials trials{"rss-accueil"};
};

// The cards of a showing's block of that type, as (title, subtitle or value) pairs.
std::vector<std::pair<std::string, std::string>> Entries(const ordered_json& page, std::string_view type) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& block : page["blocks"]) {
    if (block["type"] != type) continue;
    // A missing key reads as "?", which shows up as a mismatch in the compared pairs instead of
    // throwing.
    for (const auto& it : block["items"]) out.emplace_back(it.value("title", "?"), it.value(type == "cards" ? "subtitle" : "value", "?"));
  }
  return out;
}
std::vector<std::string> Types(const ordered_json& page) {
  std::vector<std::string> out;
  for (const auto& block : page["blocks"]) out.push_back(block.value("type", "?"));
  return out;
}

// The home row: the first `count` entries as wide cards opening the page, subtitled by their
// day in universal time or, undated, by the feed's title.
TEST_F(RSSTrials, TheRowShowsTheFirstEntries) {
  ordered_json r = Render("row", "/news.rss", 3);
  // Without a result, r["result"] would insert a null and Types would throw on looking up its
  // blocks; stopping here prints the response instead.
  ASSERT_TRUE(r.contains("result")) << r.dump();
  EXPECT_EQ(Types(r["result"]), std::vector<std::string>{"cards"});
  EXPECT_EQ(r["result"]["blocks"][0]["shape"], "wide");
  EXPECT_EQ(Entries(r["result"], "cards"), (std::vector<std::pair<std::string, std::string>>{
                                               {"La fête de la musique", "2026-06-21"},
                                               {"Travaux rue des Lilas", "Nouvelles du quartier"},
                                               {"Marché de nuit", "2026-05-31"}}));
  // ordered_json compares objects key by key in order, so expected objects must list their keys as
  // the response does, here surface before type.
  for (const auto& card : r["result"]["blocks"][0]["items"])
    EXPECT_EQ(card["action"], (ordered_json{{"surface", "page"}, {"type", "open_surface"}}));
  EXPECT_EQ(r["result"]["blocks"][0]["items"][0]["id"], "fete-2026");

  // More than the feed holds gives all of it; a showing never carries entries over.
  ordered_json all = Render("row", "/news.rss", 10);
  EXPECT_EQ(Entries(all["result"], "cards").size(), 4u);
  // Asked for after a showing of 4 entries, so leftovers from the earlier one would push the size
  // above 2.
  EXPECT_EQ(Entries(Render("row", "/news.rss", 2)["result"], "cards").size(), 2u);
  // No count handed to the engine: nothing is shown.
  EXPECT_EQ(Types(Render("row", "/news.rss", 0)["result"]), std::vector<std::string>{"empty"});

  // A readable feed without entries is no failure: it gives an empty block, titled in the viewer's
  // language, not the warning notice.
  ordered_json empty = Render("row", "/empty.rss");
  EXPECT_EQ(empty["result"]["blocks"], (ordered_json::array({{{"title", "Aucun article"}, {"type", "empty"}}})));
  EXPECT_EQ(Render("row", "/empty.rss", 10, "en")["result"]["blocks"][0]["title"], "No article");
}

TEST_F(RSSTrials, ThePageCarriesTheFeed) {
  ordered_json r = Render("page", "/atom.xml");
  ASSERT_TRUE(r.contains("result")) << r.dump();
  EXPECT_EQ(r["result"]["title"], "Journal du club");
  EXPECT_EQ(Types(r["result"]), (std::vector<std::string>{"actions", "list"}));
  EXPECT_EQ(r["result"]["blocks"][0]["items"][0],
            (ordered_json{{"action", {{"action", "reload"}, {"type", "invoke"}}}, {"icon", "refresh-cw"}, {"label", "Relire"}}));
  EXPECT_EQ(Entries(r["result"], "list"), (std::vector<std::pair<std::string, std::string>>{
                                              {"Assemblée générale", "2026-03-02"}, {"Sortie en forêt", "2026-02-14"}}));
  EXPECT_EQ(r["result"]["blocks"][1]["items"][1]["detail"], "Départ à 8 h devant la mairie.");
  EXPECT_EQ(r["result"]["blocks"][1]["items"][1]["id"], "urn:uuid:foret");

  // The count limits the page as it does the row: 2 of the feed's 4 entries, the undated one again
  // falling back to the feed's title.
  ordered_json news = Render("page", "/news.rss", 2);
  EXPECT_EQ(Entries(news["result"], "list"), (std::vector<std::pair<std::string, std::string>>{
                                                 {"La fête de la musique", "2026-06-21"},
                                                 {"Travaux rue des Lilas", "Nouvelles du quartier"}}));
  EXPECT_EQ(news["result"]["blocks"][1]["items"][0]["detail"], "Des concerts dans toutes les rues.");

  // With nothing to list, the page keeps the feed's title and the reload button.
  ordered_json empty = Render("page", "/empty.rss");
  EXPECT_EQ(empty["result"]["title"], "Rien de neuf");
  EXPECT_EQ(Types(empty["result"]), (std::vector<std::string>{"actions", "empty"}));
  EXPECT_EQ(empty["result"]["blocks"][1]["title"], "Aucun article");
}

// A feed that fails is a warning notice on the home row, logged, and a failed page.
TEST_F(RSSTrials, AFeedThatFails) {
  ordered_json row = Render("row", "/status/500");
  EXPECT_EQ(row["result"]["blocks"],
            (ordered_json::array({{{"text", "Le flux ne répond pas."}, {"tone", "warning"}, {"type", "notice"}}})))
      << row.dump();
  EXPECT_EQ(row["logs"], (ordered_json::array({{{"level", "warn"}, {"message", "le flux répond 500"}}})));
  EXPECT_EQ(Render("row", "/status/500", 10, "en")["result"]["blocks"][0]["text"], "The feed does not answer.");
  // A body that can't be read as a feed ends in the same kind of block as an error status.
  EXPECT_EQ(Render("row", "/note.txt")["result"]["blocks"][0]["type"], "notice");

  ordered_json page = Render("page", "/status/500");
  EXPECT_FALSE(page.contains("result")) << page.dump();
  // Only the end is compared, leaving free whatever text precedes the starter's own message; an
  // absent error reads as "" and fails.
  EXPECT_TRUE(page.value("error", "").ends_with("le flux répond 500")) << page.dump();
  EXPECT_TRUE(Render("page", "/status/500", 10, "en").value("error", "").ends_with("the feed answers 500"));
}

TEST_F(RSSTrials, ReloadOnlyAsksForARefresh) {
  studio::TrialRequest req;
  req.event = "surface_action";
  req.surface = "page";
  req.action = "reload";
  req.settings = {{"feed_url", peer.URL("/news.rss")}, {"count", 10}};
  ordered_json r = trials.Run(req);
  EXPECT_EQ(r["result"], (ordered_json{{"type", "refresh"}})) << r.dump();
  EXPECT_FALSE(r.contains("preview_error")) << r.dump();
  // Checked from both sides, the trial's own account and the peer's log. Requests() is also empty
  // when there is no log file, so TheCheck, which finds paths there, is what shows that logging
  // works.
  EXPECT_EQ(r["requests"], ordered_json::array());
  EXPECT_TRUE(peer.Requests().empty());
}

// The check runs without a viewer's language: its failures come out in English.
TEST_F(RSSTrials, TheCheck) {
  struct Case {
    nlohmann::json url;  // null: unset
    std::string state, message;
  } cases[] = {
      {nullptr, "setup_needed", "Réglez l'adresse du flux"},
      {"", "setup_needed", "Réglez l'adresse du flux"},
      {peer.URL("/news.rss"), "ok", ""},
      {peer.URL("/empty.rss"), "ok", ""},
      {peer.URL("/status/500"), "error", "the feed answers 500"},
  };
  for (const Case& c : cases) {
    nlohmann::json settings = {{"count", 10}};
    // A null url leaves the key out altogether, a different case from the empty string, though
    // both must give setup_needed.
    if (!c.url.is_null()) settings["feed_url"] = c.url;
    ordered_json r = Check(settings);
    EXPECT_EQ(r["result"]["state"], c.state) << r.dump();
    // A state without a message passes as "", as the ok cases expect.
    EXPECT_EQ(r["result"].value("message", ""), c.message) << r.dump();
  }
  // Only the addresses set were asked for, once each.
  EXPECT_EQ(peer.Requests(), (std::vector<std::string>{"/news.rss", "/empty.rss", "/status/500"}));

  // A body that is no feed: the reader's own message.
  ordered_json html = Check({{"feed_url", peer.URL("/note.txt")}, {"count", 10}});
  // Tried after the log is compared, since this request adds /note.txt to it.
  EXPECT_EQ(html["result"]["state"], "error");
  EXPECT_TRUE(html["result"].value("message", "").starts_with("not a feed: ")) << html.dump();
}

}  // namespace
}  // namespace quillmere::blueprint::examples
