// Pages cut for apps of each kind and block version, and the live form of a page.
#include <gtest/gtest.h>

#include "surfaces/surfaces.h"

namespace quillmere::surfaces {
namespace {

using nlohmann::json;

// Cuts pages down for a kind of client and a block version, and checks what is left, along with
// the patches and the shape taken from live elements. Blocks turns a JSON array literal into the
// vector that Strip, Patches and Shape take; it throws on text that is not JSON, so a broken
// fixture fails its test. Results go back through AsJSON to be compared with literals. Page::For
// cuts a whole page for one client, and Patches can then read the cut blocks.
std::vector<json> Blocks(std::string_view text) {
  std::vector<json> out;
  for (const json& b : json::parse(text)) out.push_back(b);
  return out;
}

// A JSON array compares by value with a parsed literal, whatever the order of keys in the literal,
// because nlohmann::json keeps them sorted.
json AsJSON(const std::vector<json>& blocks) { return json(blocks); }

// Takes the place of an essential block the app is too old for. The whole object is compared, so
// tone and text must match what Strip puts there exactly.
const json kUpdate = {{"type", "notice"}, {"tone", "warning"}, {"text", "Mettez l'application à jour pour voir ceci."}};

// At version 1 header A is essential and turns into the notice, header B vanishes, and the
// essential chart is replaced inside its section, so the rule also reaches nested blocks.
TEST(StripTest, OldAppsSeeTheUpdateNoticeForEssentialNewerBlocksOnly) {
  const auto blocks = Blocks(R"([
    {"type": "header", "title": "A", "essential": true},
    {"type": "header", "title": "B"},
    {"type": "section", "blocks": [{"type": "chart", "id": "c", "essential": true, "points": [1]}]}])");
  // json::array is spelled out because a brace list made only of pairs that start with a string
  // would become an object.
  EXPECT_EQ(AsJSON(Strip(blocks, "web", 1)),
            json::array({kUpdate, {{"type", "section"}, {"blocks", json::array({kUpdate})}}}));
  // At version 2 the blocks come back as they were, the essential keys included.
  EXPECT_EQ(AsJSON(Strip(blocks, "web", 2)), AsJSON(blocks));
}

TEST(StripTest, VersionOneLosesTheNewerFieldsLiveValuesAndLivePeriod) {
  Page p;
  p.live_s = 5;
  p.blocks = Blocks(R"([
    {"type": "list", "items": [{"title": "t", "progress": 0.5, "progress_label": "50 %", "meta": "m",
                                "media": {"x": 1}, "actions": [], "live": true, "id": "i"}, 7]},
    {"type": "stats", "items": [{"label": "l", "value": "3", "id": "s", "live": true}]}])");
  Page v1 = p.For("tv", 1);
  EXPECT_EQ(v1.live_s, 0);
  // The entry 7, which is no object, is dropped with the newer fields. The list item keeps its id
  // while the stat loses it.
  EXPECT_EQ(AsJSON(v1.blocks), json::parse(R"([
    {"type": "list", "items": [{"title": "t", "progress": 0.5, "id": "i"}]},
    {"type": "stats", "items": [{"label": "l", "value": "3"}]}])"));
  // With the live flags gone there is nothing to patch, which agrees with live_s being 0.
  EXPECT_TRUE(Patches(v1.blocks).empty());
  Page v2 = p.For("tv", 2);
  EXPECT_EQ(v2.live_s, 5);
  // One patch for list item i and one for stat s.
  EXPECT_EQ(Patches(v2.blocks).size(), 2u);
  // The page it was cut from is untouched.
  EXPECT_TRUE(p.blocks[0]["items"][0].contains("meta"));
}

// A block without a clients list is for everyone. A mobile app gets what is listed for web, so it
// sees w and all, never t.
TEST(StripTest, ClientsChooseWhoSeesABlockAndNeverReachTheApp) {
  const auto blocks = Blocks(R"([{"type": "text", "text": "w", "clients": ["web"]},
                                 {"type": "text", "text": "t", "clients": ["tv"]},
                                 {"type": "text", "text": "all"}])");
  struct Case {
    std::string client;
    std::vector<std::string> texts;
  };
  for (const Case& c : {Case{"web", {"w", "all"}}, Case{"mobile", {"w", "all"}}, Case{"tv", {"t", "all"}}}) {
    std::vector<std::string> texts;
    for (const json& b : Strip(blocks, c.client, 2)) {
      EXPECT_FALSE(b.contains("clients"));
      texts.push_back(b["text"]);
    }
    EXPECT_EQ(texts, c.texts) << c.client;
  }
}

// A form needs at least one remaining field: f2 goes on web because its only field is for tv. An
// input falls with its field, as i1 does, but i2 loses just its choice. A section stays even when
// emptied.
TEST(StripTest, FormsInputsAndSections) {
  const auto blocks = Blocks(R"([
    {"type": "form", "id": "f1", "fields": [{"name": "doc", "type": "file", "accept": ["image/png"]}]},
    {"type": "form", "id": "f2", "fields": [{"name": "a", "type": "text", "clients": ["tv"]}]},
    {"type": "form", "id": "f3", "fields": [{"name": "b", "type": "text", "placeholder": "p", "max_bytes": 3,
                                             "clients": ["web"]}]},
    {"type": "input", "id": "i1", "field": {"name": "x", "type": "text", "clients": ["tv"]}},
    {"type": "input", "id": "i2", "field": {"name": "y", "type": "text"},
     "choice": {"name": "z", "type": "choice", "clients": ["tv"]}},
    {"type": "section", "blocks": [{"type": "text", "text": "t", "clients": ["tv"]}]}])");
  // Version 1 also loses f1, whose only field is a file, and input i2; f3 keeps its field without
  // placeholder and max_bytes.
  EXPECT_EQ(AsJSON(Strip(blocks, "web", 1)), json::parse(R"([
    {"type": "form", "id": "f3", "fields": [{"name": "b", "type": "text"}]},
    {"type": "section", "blocks": []}])"));
  EXPECT_EQ(AsJSON(Strip(blocks, "web", 2)), json::parse(R"([
    {"type": "form", "id": "f1", "fields": [{"name": "doc", "type": "file", "accept": ["image/png"]}]},
    {"type": "form", "id": "f3", "fields": [{"name": "b", "type": "text", "placeholder": "p", "max_bytes": 3}]},
    {"type": "input", "id": "i2", "field": {"name": "y", "type": "text"}},
    {"type": "section", "blocks": []}])"));
}

TEST(StripTest, PatchesCarryOnlyLiveFieldsInPageOrder) {
  const auto blocks = Blocks(R"([
    {"type": "stats", "items": [{"id": "a", "label": "A", "value": "1", "tone": "green", "live": true},
                                {"id": "b", "label": "B", "value": "2", "live": true},
                                {"id": "c", "label": "C", "value": "3"}]},
    {"type": "chart", "id": "ch", "live": true, "points": [1, 2], "value": "2", "title": "x"}])");
  // ordered_json keeps keys in the order they were added, so the dumps below also fix the order
  // within a patch: id, value, then tone or points.
  std::vector<nlohmann::ordered_json> p = Patches(blocks);
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[0].dump(), R"({"id":"a","value":"1","tone":"green"})");
  EXPECT_EQ(p[1].dump(), R"({"id":"b","value":"2"})");
  EXPECT_EQ(p[2].dump(), R"({"id":"ch","value":"2","points":[1,2]})");
}

// Changing the live stat a from 1 to 9 leaves the shape equal; changing stat b from 1 to 2 alters
// it, because b is not live.
TEST(StripTest, TheShapeIgnoresLiveValuesOnly) {
  const std::string base = R"([{"type": "stats", "items": [{"id": "a", "label": "A", "value": "1", "live": true},
                                                           {"id": "b", "label": "B", "value": "1"}]}])";
  const std::string shape = Shape(Blocks(base));
  struct Case {
    std::string name, blocks;
    bool same;
  };
  for (const Case& c : {
           Case{"live value", R"([{"type": "stats", "items": [{"id": "a", "label": "A", "value": "9", "live": true},
                                                              {"id": "b", "label": "B", "value": "1"}]}])",
                true},
           Case{"label", R"([{"type": "stats", "items": [{"id": "a", "label": "Z", "value": "1", "live": true},
                                                         {"id": "b", "label": "B", "value": "1"}]}])",
                false},
           Case{"value not live", R"([{"type": "stats", "items": [{"id": "a", "label": "A", "value": "1", "live": true},
                                                                  {"id": "b", "label": "B", "value": "2"}]}])",
                false},
           Case{"a block more", R"([{"type": "stats", "items": [{"id": "a", "label": "A", "value": "1", "live": true},
                                                                {"id": "b", "label": "B", "value": "1"}]},
                                    {"type": "empty"}])",
                false},
       }) {
    EXPECT_EQ(Shape(Blocks(c.blocks)) == shape, c.same) << c.name;
  }
}

}  // namespace
}  // namespace quillmere::surfaces
