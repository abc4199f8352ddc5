/*
 * Builds graphs through B and checks what comes out: positions, links, variables, the format
 * number and the serialized JSON. SmallGraph supplies the text compared with the golden file, and
 * the Python test re-serializes that same file, so together they tie the builder's bytes to
 * json.dumps with a two-space indent. The other tests build their own graphs and mostly read them
 * back through graph().
 */
#include "blueprint/build/build.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/process.h"

namespace quillmere::blueprint::build {
namespace {

const std::string kGolden = QM_SOURCE_DIR "/tests/blueprint/build/testdata/small.graph.json";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Variables, a function, a screen, an arrow link and a chain from another execution output.
std::string SmallGraph() {
  B b;
  b.Var("count", "number", "run", 0);
  b.Var("seen", "list<text>", "module", Any::array());
  b.Var("name", "text", "session");
  b.Func("twice", {{"x", "number"}}, {{"y", "number"}}, [](B& f) {
    f.N("entry", "function.entry");
    f.N("a", "function.return", {}, {{"y", "←entry.x"}});
    f.Then({"entry", "a"});
  });
  b.N("a", "event.timer", {{"every_min", 60}});
  b.N("fetch", "http.request", {{"url", "https://example.org/items"}, {"method", "GET"}});
  // A value that starts with an arrow becomes a link, here fetch.body to show.text, while "info"
  // stays a plain value.
  b.N("show", "log.write", {{"message", B::T("Reçu", "Received")}}, {{"text", "←fetch.body"}, {"level", "info"}});
  // "a.done" picks a named output; fetch has none named, so its link leaves from fetch.then.
  b.Then({"a.done", "fetch", "show"});
  Screen s;
  s.values = {{"items", "list<record>"}};
  s.title = R"("Films")";
  s.blocks = {Widget{.id = "w1", .kind = "text", .props = {{"text", R"({"en":"Hello","fr":"Bonjour"})"}}}};
  b.Screen("home", s);
  return b.JSON();
}

TEST(Builder, SmallGraphMatchesTheGoldenFile) {
  std::string out = SmallGraph();
  // The temporary stream closes at the end of this statement, so the new bytes are on disk before
  // ReadFile opens the same path.
  if (getenv("QM_UPDATE_GOLDEN") != nullptr) std::ofstream(kGolden, std::ios::binary) << out;
  EXPECT_EQ(out, ReadFile(kGolden));
}

TEST(Builder, PythonRewritesTheSameBytes) {
  if (!std::filesystem::exists("/usr/bin/python3")) GTEST_SKIP() << "python3 is not installed";
  Command cmd;
  cmd.path = "/usr/bin/python3";
  // The first argument repeats the path as argv[0]. After -c, Python sees the golden path as
  // sys.argv[1]. ensure_ascii=False keeps letters such as ç unescaped.
  cmd.args = {cmd.path, "-c",
              "import json,sys\n"
              "d = json.load(open(sys.argv[1], encoding='utf-8'))\n"
              "sys.stdout.write(json.dumps(d, indent=2, ensure_ascii=False) + '\\n')\n",
              kGolden};
  Context ctx;
  Result<Collected> c = Collect(ctx, cmd);
  ASSERT_TRUE(c.has_value());
  ASSERT_TRUE(c->status.Success()) << c->out;
  EXPECT_EQ(c->out, ReadFile(kGolden));
}

TEST(Builder, Placement) {
  B b;
  for (int k = 0; k < 13; k++) b.N("c" + std::to_string(k), "log.write");
  const auto& nodes = b.graph().nodes;
  // Card k lands at x = 40k and y = 120 * (k mod 12): card 11 at (440, 1320), card 12 back at the
  // top at (480, 0).
  EXPECT_EQ(*nodes[0].at, (Position{0, 0}));
  EXPECT_EQ(*nodes[11].at, (Position{440, 1320}));
  EXPECT_EQ(*nodes[12].at, (Position{480, 0}));
}

TEST(Builder, CardIdsAreUniquePerUnit) {
  B b;
  b.N("a", "log.write");
  try {
    b.N("a", "log.write");
    FAIL() << "no throw";
  } catch (const std::logic_error& e) {
    EXPECT_STREQ(e.what(), "build: card a twice");
  }
  // A function body is its own unit, so it may reuse the id "a" of the main graph.
  EXPECT_NO_THROW(b.Func("f", {}, {}, [](B& f) { f.N("a", "function.entry"); }));
  EXPECT_THROW(b.Func("g", {}, {}, [](B& f) {
    f.N("x", "function.entry");
    f.N("x", "function.entry");
  }), std::logic_error);
}

TEST(Builder, ArrowsAndChains) {
  B b;
  // Only a leading arrow makes a link; in "note" it comes later, so the text stays a value.
  b.N("show", "log.write", {}, {{"list", "←fetch.items"}, {"note", "see ←fetch.items"}});
  const Node& n = b.graph().nodes[0];
  EXPECT_FALSE(n.values.contains("list"));
  EXPECT_EQ(n.values.at("note"), R"("see ←fetch.items")");
  b.Then({"a", "b", "d"});
  b.Then({"a.done", "b.items"});
  // A chain of one has no pair to join and adds no link.
  b.Then({"z"});
  std::vector<std::pair<std::string, std::string>> links;
  for (const Link& l : b.graph().links) links.emplace_back(l.from, l.to);
  EXPECT_EQ(links, (std::vector<std::pair<std::string, std::string>>{
                       {"fetch.items", "show.list"}, {"a.then", "b.exec"}, {"b.then", "d.exec"}, {"a.done", "b.exec"}}));
}

TEST(Builder, FormatsAndDefaults) {
  B empty;
  EXPECT_EQ(empty.JSON(), "{\n  \"format\": 1,\n  \"nodes\": [],\n  \"links\": []\n}\n");

  B b;
  b.Var("v", "text", "run");
  b.Var("l", "list<text>", "run", Any::array());
  const auto& vars = b.graph().variables;
  // No default is kept as empty text, distinct from an empty list, which is kept as "[]".
  EXPECT_TRUE(vars[0].default_value.empty());
  EXPECT_EQ(vars[1].default_value, "[]");
  EXPECT_EQ(b.JSON().find("\"default\": []"), b.JSON().rfind("\"default\""));
  EXPECT_EQ(b.graph().format, 1);
  // Adding a screen, even an empty one, raises the format from 1 to 2.
  b.Screen("s", Screen{});
  EXPECT_EQ(b.graph().format, 2);
}

TEST(Builder, ValuesWithoutJSONFormThrow) {
  B b;
  // The byte 0xff never occurs in valid UTF-8, so this text cannot be written as JSON.
  EXPECT_THROW(b.N("a", "log.write", {{"text", std::string("\xff")}}), std::logic_error);
}

}  // namespace
}  // namespace quillmere::blueprint::build
