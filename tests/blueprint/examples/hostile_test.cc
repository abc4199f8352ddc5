// The hostile graphs: each reads back, builds the same bytes twice, and is refused by the
// checker with its code, at its place and with its message.
#include <gtest/gtest.h>

#include "base/format.h"
#include "blueprint/check.h"
#include "blueprint/examples/examples.h"
#include "blueprint/graph.h"

namespace quillmere::blueprint::examples {
namespace {

// The environment the table is written for: one secret setting and one surface.
Env Reference() {
  // The secret-* graphs and the page graphs need these two entries to get past the declaration
  // checks. Without api_key, for instance, secret-in-log stops at its node key with the code
  // "setting" and its leak is never reached.
  Env e;
  e.settings["api_key"] = "secret";
  e.surfaces["page"] = "nav";
  return e;
}

// The refusal of a graph's bytes as read back, or a passing graph as the code "".
Error Refusal(const std::string& bytes, const Env& env) {
  // A graph can be refused by the reader or by the checker. Both errors go through CheckErrorOf,
  // so callers compare one kind of Error whichever stage refused.
  Result<Graph> g = ParseBytes(bytes);
  if (!g) return CheckErrorOf(g.error());
  Result<Program> p = Check(*g, env);
  return p ? Error() : CheckErrorOf(p.error());
}

TEST(Hostiles, EachIsRefusedWithItsCodePlaceAndMessage) {
  // An empty function or node is compared like any other value: the refusal must then name no
  // function or no node. deep-functions expects both empty, since its refusal points at the graph
  // as a whole.
  struct Row {
    std::string key, code, function, node, message;
  };
  // The %s takes the name of the input the secret would reach, so secret-in-address expects the
  // text with "key" and secret-in-log the text with "message".
  const std::string secret = "a secret cannot go into \"%s\": only into a request's header or body";
  const std::vector<Row> rows = {
      {"exec-cycle", "cycle", "", "a", "a loop of execution links: only “for each” repeats, over a bounded list"},
      {"data-cycle", "cycle", "", "a", "a loop of data links: a value cannot depend on itself"},
      {"recursion", "recursion", "again", "", "a function calls itself: it could never end"},
      {"deep-functions", "recursion", "", "", "functions nested 9 deep, 8 at most"},
      {"secret-in-address", "secret_leak", "", "get", Sprintf(secret, "key")},
      {"secret-in-log", "secret_leak", "", "log", Sprintf(secret, "message")},
      {"secret-on-screen", "secret_leak", "", "show", Sprintf(secret, "text")},
      {"secret-in-text", "secret_leak", "", "conv", Sprintf(secret, "value")},
      {"secret-kept", "secret_leak", "", "", "variable stolen: a secret is never kept per person"},
      {"host-from-data", "host", "", "get", ""},
      {"host-address", "host", "", "get", "host \"169.254.169.254\" is an address, a name is expected"},
      {"host-local", "host", "", "get", "host \"nas.local\" is not public: use an address set by the administrator"},
      {"plain-http", "host", "", "get",
       "the address starts with https://; plain http only reaches an address the administrator set"},
      {"host-port", "host", "", "get", "no port or user in the address: port 443 only"},
      {"refused-header", "config", "", "get", "header \"Host\" is refused"},
      {"timer-too-often", "config", "", "tick", "setting \"every_min\": a whole number from 15 to 10080"},
      {"page-from-action", "flow", "", "ret", "return.page answers event.surface_render, not event.surface_action"},
      {"value-before-run", "flow", "", "log", "it reads a value of act, which has not run when ev starts it"},
      {"undeclared-setting", "setting", "", "s", "the manifest has no setting \"hidden\""},
      {"undeclared-surface", "surface", "", "ev2", "the manifest has no surface \"secret_page\""},
      {"unknown-card", "unknown_card", "", "sh", "no card \"system.exec\" in format 2"},
      {"type-mismatch", "type", "", "show", "input \"text\" takes text, not date"},
  };
  const auto& table = Hostiles();
  // The loop below walks the rows, not the table, so a graph added to the table without a row
  // would go unnoticed. The size catches it: adding one means adding its row and raising this
  // number.
  ASSERT_EQ(table.size(), 22u);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.key);
    auto it = table.find(row.key);
    ASSERT_NE(it, table.end());
    const Hostile& h = it->second;
    EXPECT_EQ(h.code, row.code);
    EXPECT_FALSE(h.description.empty());
    // graph is called afresh for each build, so the comparison below covers the building as well
    // as the writing out.
    const std::string bytes = h.graph().JSON();
    EXPECT_EQ(h.graph().JSON(), bytes) << "two builds, the same bytes";
    Result<Graph> g = ParseBytes(bytes);
    // Reading must succeed here, which proves that the refusal below comes from Check and not from
    // the reader.
    ASSERT_TRUE(g) << g.error().Message();
    EXPECT_EQ(g->format, 1);
    EXPECT_TRUE(g->screens.empty() && g->comments.empty());
    Error e = Refusal(bytes, Reference());
    EXPECT_EQ(e.code, row.code) << e.Message();
    EXPECT_EQ(e.function, row.function) << e.Message();
    EXPECT_EQ(e.node, row.node) << e.Message();
    // host-from-data leaves its message empty, so only its code and place are compared.
    if (!row.message.empty()) { EXPECT_EQ(e.message, row.message); }
  }
}

// Sixteen rows keep their code whatever the environment; the others depend on what it
// declares.
TEST(Hostiles, WithoutTheReferenceEnvironment) {
  const Env empty;
  for (const auto& [key, h] : Hostiles()) {
    SCOPED_TRACE(key);
    Error e = Refusal(h.graph().JSON(), empty);
    // secret-kept is left out because it is still refused as secret_leak when api_key is not
    // declared. The other secret graphs stop earlier, at the node that reads the setting.
    if (key.starts_with("secret-") && key != "secret-kept") {
      EXPECT_EQ(e.code, "setting");
      EXPECT_EQ(e.node, "key");
      EXPECT_EQ(e.message, "the manifest has no setting \"api_key\"");
    } else if (key == "undeclared-surface") {
      EXPECT_EQ(e.code, "surface");
      EXPECT_EQ(e.node, "ev");
      EXPECT_EQ(e.message, "the manifest has no surface \"page\"");
    } else {
      EXPECT_EQ(e.code, h.code) << e.Message();
    }
  }
  // The setting hidden declared, the undeclared-setting graph is refused for nothing else.
  Env hidden = Reference();
  hidden.settings["hidden"] = "text";
  EXPECT_EQ(Refusal(Hostiles().at("undeclared-setting").graph().JSON(), hidden).code, "");
}

// Eight functions deep is allowed: without f9 (f8 ending at its entry) the calls pass.
TEST(Hostiles, EightDeepPasses) {
  Result<Graph> g = ParseBytes(Hostiles().at("deep-functions").graph().JSON());
  ASSERT_TRUE(g);
  ASSERT_EQ(g->functions.size(), 9u);
  // The last function goes first, so that back() below is the eighth; the name check stops the
  // test if the order of the functions ever changes.
  g->functions.pop_back();
  Function& f8 = g->functions.back();
  ASSERT_EQ(f8.name, "f8");
  // Only the first node, the entry, stays. The links are cleared with the rest, as they would name
  // nodes that are gone.
  f8.nodes.resize(1);
  f8.links.clear();
  Result<Program> p = Check(*g, Reference());
  // The streamed text is evaluated only when the expectation fails, so error() is not called on a
  // good result.
  EXPECT_TRUE(p) << p.error().Message();
}

// page lays the base down before its body.
TEST(Hostiles, ThePageBase) {
  // Page returns a builder function, and the final () runs it. The body given here adds no node:
  // it only links ev to ret.
  build::B b = Page([](build::B& g) { g.Then({"ev", "ret"}); })();
  Result<Graph> g = ParseBytes(b.JSON());
  ASSERT_TRUE(g);
  std::vector<std::string> ids;
  for (const Node& n : g->nodes) ids.push_back(n.id + " " + n.card);
  EXPECT_EQ(ids, (std::vector<std::string>{"ev event.surface_render", "txt ui.text", "ret return.page"}));
  ASSERT_EQ(g->links.size(), 2u);
  // The base's data link comes first and the body's own link second, which is how the order of the
  // two shows.
  EXPECT_EQ(g->links[0].from + " " + g->links[0].to, "txt.blocks ret.blocks");
  EXPECT_TRUE(Check(*g, Reference())) << "the base alone is a good page";
}

}  // namespace
}  // namespace quillmere::blueprint::examples
