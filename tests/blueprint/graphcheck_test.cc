// The test-only program graphcheck, run as a person would run it on a file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/format.h"
#include "base/process.h"
#include "blueprint/build/build.h"
#include "blueprint/graph.h"
#include "testing/tempdir.h"

namespace quillmere {
namespace {

// What one run of the program left behind. In the tests below the code is 0 for success, 1 for a
// document that is refused or cannot be read, and 2 for wrong usage.
struct Outcome {
  int code;
  std::string out;
};

// Runs graphcheck as a child process on files written for the test. googletest builds a new
// fixture for each test, so the folder and the file counter start afresh every time.
class GraphCheck : public ::testing::Test {
 protected:
  // A folder of its own: two test runs at once (two checkouts) never share it.
  void SetUp() override { dir_ = tmp_.path(); }

  // Writes the content to a new file and returns its path. The counter gives g0.json, g1.json and
  // so on, so one command can name several files without one overwriting another.
  std::string File(const std::string& content) {
    std::string path = (dir_ / ("g" + std::to_string(n_++) + ".json")).string();
    // Binary mode keeps the byte count exact, which the size tests rely on. The stream is a
    // temporary, closed at the end of the statement, so the content is on disk before the program
    // starts.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  Outcome Check(std::vector<std::string> args) {
    Command cmd;
    cmd.path = QM_BINARY_DIR "/tests/tools/graphcheck";
    // The first argument is the program's own path, as a process expects it; the test's arguments
    // follow.
    cmd.args = {cmd.path};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    Context ctx;
    Result<Collected> c = Collect(ctx, cmd, 4 << 20);
    EXPECT_TRUE(c.has_value());
    // EXPECT_TRUE does not leave the function, so the failed result must not be read below. The
    // code -1 matches no expectation, and the calling test fails as well.
    if (!c) return {-1, ""};
    return {c->status.code, c->out};
  }

  testing::TempDir tmp_;
  std::filesystem::path dir_;
  int n_ = 0;
};

// Without a flag the program prints the graph in the writer's layout: format moves to the front,
// 480.0 becomes 480 because a position is read as numbers, and the empty links stay because the
// document had them.
TEST_F(GraphCheck, PrintsTheGraphBack) {
  Outcome r = Check({File(R"({"nodes": [{"id": "a", "card": "log.write", "at": [480.0, 0]}], "format": 1, "links": []})")});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, R"({
  "format": 1,
  "nodes": [
    {
      "id": "a",
      "card": "log.write",
      "at": [
        480,
        0
      ]
    }
  ],
  "links": []
}
)");
}

TEST_F(GraphCheck, ReadsExactlyOneMebibyte) {
  std::string doc = R"({"format": 1})";
  // Padded with blanks to 1048576 bytes, so that one blank more is the whole difference between
  // the two runs.
  std::string exact = doc + std::string((1 << 20) - doc.size(), ' ');
  EXPECT_EQ(Check({File(exact)}).code, 0);
  Outcome over = Check({File(exact + " ")});
  EXPECT_EQ(over.code, 1);
  // A refusal is printed as one line of JSON, under "error", and the program ends with code 1.
  EXPECT_EQ(over.out, R"({"error":{"code":"too_large","message":"graph.json over 1048576 bytes"}})"
                      "\n");
}

TEST_F(GraphCheck, RefusesDeepNestingWithoutCrashing) {
  // The million brackets still fit under the limit of 1048576 bytes, so the refusal must come from
  // the nesting and not from the size. A stack overflow would end the child process and show in
  // its code, leaving the test itself running.
  constexpr int kLevels = 500000;
  std::string doc = R"({"format": 1, "nodes": [{"id": "a", "values": {"x": )" + std::string(kLevels, '[') +
                    std::string(kLevels, ']') + "}}]}";
  Outcome r = Check({File(doc)});
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.out.starts_with(R"({"error":{"code":"syntax","message":"graph.json is not a JSON object: )")) << r.out;
}

TEST_F(GraphCheck, UsageAndUnreadableFiles) {
  // No file, two files and an unknown flag are all wrong usage. The file behind -nope would itself
  // be refused with 1, so the 2 shows that the flag was judged first.
  EXPECT_EQ(Check({}).code, 2);
  EXPECT_EQ(Check({"a", "b"}).code, 2);
  EXPECT_EQ(Check({"-nope", File("{}")}).code, 2);
  // A file that cannot be read is reported like a bad document, as JSON with code 1, not as wrong
  // usage.
  Outcome missing = Check({(dir_ / "missing.json").string()});
  EXPECT_EQ(missing.code, 1);
  EXPECT_TRUE(missing.out.starts_with(R"({"error":{"code":"syntax")")) << missing.out;
}

// The largest graph a check lets through: 2000 pure cards, each record reading up to three
// before it, and the last nine, which make the links 6000.
std::string Largest(int cards) {
  blueprint::build::B b;
  for (int k = 0; k < cards; k++) {
    // The links add up to the limit: cards 0, 1 and 2 read 0, 1 and 2 records, the 1996 cards from
    // 3 to 1998 read three each, which is 5988, and card 1999 reads nine: 3 + 5988 + 9 = 6000.
    int reads = k == 1999 ? 9 : std::min(k, 3);
    nlohmann::ordered_json fields = nlohmann::ordered_json::array();
    blueprint::build::Values values;
    for (int r = 1; r <= reads; r++) {
      fields.push_back(Sprintf("f%d", r));
      // A value that begins with the arrow becomes a data link. Card 5 reads c4, c3 and c2;
      // reading backwards alone keeps the graph free of loops.
      values[Sprintf("f%d", r)] = Sprintf("←c%d.record", k - r);
    }
    // Card 0 has nothing before it to read, so it names one field without a value and its list of
    // fields is not empty.
    if (reads == 0) fields.push_back("f1");
    b.N(Sprintf("c%d", k), "record.make", {{"fields", fields}}, values);
  }
  return b.JSON();
}

TEST_F(GraphCheck, ChecksGraphs) {
  using blueprint::build::B;
  std::string largest = Largest(2000);
  // The graph must fit the byte limit, or the run below would be refused for its size before the
  // numbers of cards and links came into play.
  ASSERT_LE(largest.size(), size_t{1} << 20);
  ASSERT_EQ(blueprint::ParseBytes(largest)->links.size(), 6000u);
  Outcome ok = Check({"-check", File(largest)});
  EXPECT_EQ(ok.code, 0);
  EXPECT_EQ(ok.out, R"({"analysis":{"hosts":[],"settings":[],"secrets":[],"surfaces":[],"actions":[],)"
                    R"("storage":false,"check":false,"nodes":2000}})"
                    "\n");

  // Each card takes its input from the other's output, a from b.text and b from a.list, so neither
  // could be worked out first. The fault is reported on a.
  B cycle;
  cycle.N("a", "text.split", {}, {{"text", "←b.text"}, {"separator", ","}});
  cycle.N("b", "text.join", {}, {{"list", "←a.list"}});
  B mutual;
  // No card of the main unit calls f or g, yet the pair is refused: recursion is looked for in
  // functions whether or not a run would reach them.
  mutual.Func("f", {}, {}, [](B& f) {
    f.N("in", "function.entry");
    f.N("c", "function.call", {{"function", "g"}});
  });
  mutual.Func("g", {}, {}, [](B& f) {
    f.N("in", "function.entry");
    f.N("c", "function.call", {{"function", "f"}});
  });
  B nested;
  // Declares f9 down to f1, where each calls the next higher one and f9 calls nothing. The chain
  // from f1 is nine functions deep, one over the limit of 8.
  for (int k = 9; k >= 1; k--) {
    nested.Func(Sprintf("f%d", k), {}, {}, [k](B& f) {
      f.N("in", "function.entry");
      if (k < 9) f.N("c", "function.call", {{"function", Sprintf("f%d", k + 1)}});
    });
  }
  nested.N("c", "function.call", {{"function", "f1"}});
  // The value has the type the page wants, so the one fault is the pairing: a return card must
  // suit the event its chain began with, and a timer asks for no page.
  B page;
  page.Var("page", "blocks", "run");
  page.N("t", "event.timer", {{"every_min", 60}});
  page.N("v", "var.get", {{"name", "page"}});
  page.N("p", "return.page", {}, {{"blocks", "←v.value"}});
  page.Then({"t", "p"});

  struct Refused {
    std::string doc, error;
  };
  // Largest(2001) adds a card that reads three records, so it has 6003 links as well; the refusal
  // names the cards.
  for (const Refused& r : std::vector<Refused>{
           {Largest(2001), R"({"code":"too_large","message":"2001 cards, 2000 at most"})"},
           {cycle.JSON(), R"({"code":"cycle","message":"a loop of data links: a value cannot depend on itself","node":"a"})"},
           {mutual.JSON(), R"({"code":"recursion","message":"a function calls itself: it could never end","function":"f"})"},
           {nested.JSON(), R"({"code":"recursion","message":"functions nested 9 deep, 8 at most"})"},
           {page.JSON(), R"({"code":"flow","message":"return.page answers event.surface_render, not event.timer","node":"p"})"},
       }) {
    Outcome o = Check({"-check", File(r.doc)});
    EXPECT_EQ(o.code, 1);
    EXPECT_EQ(o.out, R"({"error":)" + r.error + "}\n");
  }
}

// A search answered through a request whose header carries a secret setting.
TEST_F(GraphCheck, WhatASearchDoes) {
  blueprint::build::B b;
  b.N("s", "event.search");
  b.N("k", "settings.get", {{"key", "api_key"}});
  // The {q} in the address gives the card an input q, and the first name in headers gives it the
  // input header_1. The secret setting enters through that input, which is how the analysis can
  // connect it with the host.
  b.N("q", "http.request",
      {{"method", "GET"}, {"url", "https://api.example.org/search?q={q}"},
       {"headers", nlohmann::ordered_json::array({"X-Api-Key"})}},
      {{"q", "←s.query"}, {"header_1", "←k.value"}});
  b.N("r", "return.results", {}, {{"results", nlohmann::ordered_json::array()}});
  // The settings card is left out of the chain: it is pure and is reached through its data link.
  b.Then({"s", "q", "r"});
  // The environment file is what makes api_key known and marks it as secret; the graph itself only
  // names the key.
  Outcome o = Check({"-check", "-env", File(R"({"settings": {"api_key": "secret"}})"), File(b.JSON())});
  EXPECT_EQ(o.code, 0);
  // secret_hosts pairs each secret setting with the hosts it is sent to, here the one host of the
  // request. These last members appear because the graph gives them content; the plain graphs
  // checked above print none of them.
  EXPECT_EQ(o.out, R"({"analysis":{"hosts":["api.example.org"],"settings":["api_key"],"secrets":["api_key"],)"
                   R"("surfaces":[],"actions":[],"storage":false,"check":false,)"
                   R"("secret_hosts":{"api_key":["api.example.org"]},"viewing":["api.example.org"],)"
                   R"("roles":["search"],"nodes":4}})"
                   "\n");
}

TEST_F(GraphCheck, TheModulesEnvironment) {
  blueprint::build::B b;
  b.N("k", "settings.get", {{"key", "token"}});
  b.N("i", "secret.is_set", {}, {{"secret", "←k.value"}});
  std::string graph = File(b.JSON());
  // Without an environment there are no settings at all, so the same graph that passes below is
  // refused on the card that reads one.
  Outcome without = Check({"-check", graph});
  EXPECT_EQ(without.code, 1);
  EXPECT_EQ(without.out, R"({"error":{"code":"setting","message":"the manifest has no setting \"token\"","node":"k"}})"
                         "\n");
  std::string env = File(R"({"settings": {"token": "secret"}, "surfaces": {}, "assets": []})");
  EXPECT_EQ(Check({"-check", "-env", env, graph}).code, 0);
  // -env has a meaning only beside -check; alone it is wrong usage.
  EXPECT_EQ(Check({"-env", env, graph}).code, 2);
  // A setting's kind must be a text, so the 1 makes the environment unusable. That ends with 2, as
  // wrong usage does, which keeps it apart from a refused graph.
  EXPECT_EQ(Check({"-check", "-env", File(R"({"settings": {"token": 1}})"), graph}).code, 2);
}

// What the editor draws: every card's pins, the first fault on its card, the analysis of a
// graph that checks.
class Describe : public GraphCheck {
 protected:
  // -describe ends with 0 even for a draft that -check would refuse: the faults are part of the
  // answer, not a failure of the program.
  nlohmann::json Of(const std::string& doc) {
    Outcome o = Check({"-describe", File(doc)});
    EXPECT_EQ(o.code, 0) << o.out;
    return nlohmann::json::parse(o.out);
  }
  // Flattens pins to "name:type " with a question mark after the type of an optional one, as in
  // "message:text? ". Each pin ends with a blank, so the expected strings end with one too.
  static std::string Pins(const nlohmann::json& pins) {
    std::string out;
    for (const auto& p : pins) out += p["name"].get<std::string>() + ":" + p["type"].get<std::string>() + (p.value("optional", false) ? "? " : " ");
    return out;
  }

  // An event, a split, a generic read of its list, a check answer, and a function.
  static blueprint::build::B Passing() {
    blueprint::build::B b;
    b.N("e", "event.check");
    b.N("s", "text.split", {}, {{"text", "a,b"}, {"separator", ","}});
    // list.get is generic in T. The link from s.list, a list<text>, is what binds T to text when
    // the graph checks.
    b.N("g", "list.get", {}, {{"list", "←s.list"}, {"index", 0}});
    b.N("r", "return.check", {{"state", "ok"}});
    b.Then({"e", "r"});
    // Nothing calls f, so its pins show that functions are described whether used or not.
    b.Func("f", {{"x", "text"}}, {}, [](blueprint::build::B& f) { f.N("in", "function.entry"); });
    return b;
  }
};

TEST_F(Describe, APassingGraphShowsItsBoundTypesAndAnalysis) {
  nlohmann::json d = Of(Passing().JSON());
  EXPECT_FALSE(d.contains("error"));
  ASSERT_TRUE(d.contains("analysis"));
  EXPECT_EQ(d["analysis"]["check"], true);
  // Cards are grouped by unit: the main unit under the empty name, a function under its own.
  const auto& main = d["nodes"][""];
  EXPECT_EQ(Pins(main["g"]["inputs"]), "list:list<text> index:number ");
  EXPECT_EQ(Pins(main["g"]["outputs"]), "item:text ok:bool ");
  struct Exec {
    const char* id;
    bool exec;
    // The empty case needs json::array(), because empty braces would make a null, which does not
    // equal an empty list.
    nlohmann::json outs;
  };
  // exec says whether a card can be entered by the flow. The event starts a run and has just a way
  // out, the pure card has neither, and the return card is entered and leads nowhere.
  for (const Exec& c : {Exec{"e", false, {"then"}}, Exec{"g", false, nlohmann::json::array()},
                        Exec{"r", true, nlohmann::json::array()}}) {
    EXPECT_EQ(main[c.id]["exec"], c.exec) << c.id;
    EXPECT_EQ(main[c.id]["exec_outputs"], c.outs) << c.id;
    EXPECT_FALSE(main[c.id].contains("error")) << c.id;
  }
  EXPECT_EQ(Pins(main["r"]["inputs"]), "message:text? ");
  // An entry card's outputs are the inputs declared by its function.
  EXPECT_EQ(Pins(d["nodes"]["f"]["in"]["outputs"]), "x:text ");
}

TEST_F(Describe, ABrokenDraftShowsEveryCard) {
  using blueprint::build::B;
  B link = Passing();
  blueprint::Graph g = link.graph();
  // A link to an input that r does not have is added to an otherwise passing graph, so that
  // whatever changes in the answer comes from this fault.
  g.links.push_back({"s.list", "r.nope"});
  nlohmann::json d = Of(*blueprint::Write(g));
  const nlohmann::json pin_error = {{"code", "pin"}, {"message", "no input \"nope\""}, {"node", "r"}};
  // The same error stands twice, at the top and on the card it names, and the analysis is gone
  // since the graph did not check.
  EXPECT_EQ(d["error"], pin_error);
  EXPECT_FALSE(d.contains("analysis"));
  const auto& main = d["nodes"][""];
  EXPECT_EQ(main["r"]["error"], pin_error);
  // Without type inference a generic card shows T.
  EXPECT_EQ(Pins(main["g"]["inputs"]), "list:list<T> index:number ");
  // The type of this pin does not depend on T, so it is complete even in a graph that fails.
  EXPECT_EQ(Pins(main["s"]["outputs"]), "list:list<text> ");
  EXPECT_EQ(main["e"]["exec_outputs"], nlohmann::json({"then"}));
  for (const char* id : {"e", "s", "g"}) EXPECT_FALSE(main[id].contains("error")) << id;
  EXPECT_EQ(Pins(d["nodes"]["f"]["in"]["outputs"]), "x:text ");

  // An unknown kind keeps its own words; the checker's stand at the top.
  B unknown;
  unknown.N("u", "text.shout");
  // 14 is one below the smallest interval. The checker stops at u, yet this card must carry its
  // own error, because a card whose settings are wrong cannot have its pins worked out.
  unknown.N("t", "event.timer", {{"every_min", 14}});
  unknown.N("k", "date.now");
  d = Of(unknown.JSON());
  EXPECT_EQ(d["error"], nlohmann::json({{"code", "unknown_card"}, {"message", "no card \"text.shout\" in format 2"}, {"node", "u"}}));
  EXPECT_EQ(d["nodes"][""]["u"], nlohmann::json::parse(R"({"inputs":[],"outputs":[],"exec_outputs":[],"exec":false,)"
                                                       R"("error":{"code":"unknown_card","message":"no card text.shout","node":"u"}})"));
  EXPECT_EQ(d["nodes"][""]["t"], nlohmann::json::parse(R"({"inputs":[],"outputs":[],"exec_outputs":[],"exec":false,)"
                                                       R"("error":{"code":"config","message":"setting \"every_min\": a whole number from 15 to 10080","node":"t"}})"));
  // The sound card beside the two broken ones keeps its pins.
  EXPECT_EQ(Pins(d["nodes"][""]["k"]["outputs"]), "date:date ");

  // A fault that names no card stands at the top only.
  B variable = Passing();
  // The name is declared once, so it is refused for its form and not as a repeat.
  variable.Var("Bad", "text", "run");
  d = Of(variable.JSON());
  EXPECT_EQ(d["error"], nlohmann::json({{"code", "name"}, {"message", "bad or repeated variable name \"Bad\""}}));
  for (const auto& [unit, cards] : d["nodes"].items()) {
    for (const auto& [id, info] : cards.items()) EXPECT_FALSE(info.contains("error")) << unit << "/" << id;
  }
}

TEST_F(Describe, FunctionsTheDeclarationsLeftOut) {
  using blueprint::build::B;
  auto entry = [](B& f) { f.N("in", "function.entry"); };
  B b;
  b.N("k", "date.now");
  // The capital in the parameter's name makes the declaration of f fail, and the declarations stop
  // there.
  b.Func("f", {{"Bad", "text"}}, {}, entry);
  b.Func("g", {{"x", "text"}}, {}, entry);  // after the first refused one: never declared
  nlohmann::json d = Of(b.JSON());
  EXPECT_EQ(d["error"]["message"], "function f: bad or repeated parameter \"Bad\"");
  // Without a declared signature an entry card has no pins to show, but it is still listed, and
  // the main unit is described as usual.
  EXPECT_EQ(d["nodes"]["f"]["in"]["outputs"], nlohmann::json::array());
  EXPECT_EQ(d["nodes"]["g"]["in"]["outputs"], nlohmann::json::array());
  EXPECT_EQ(d["nodes"][""]["k"]["exec"], false);

  // Two functions share the name h but differ in their parameter and in the id of their card,
  // which shows what the answer takes from which.
  B twice;
  twice.Func("h", {{"a", "text"}}, {}, [](B& f) { f.N("first", "function.entry"); });
  twice.Func("h", {{"b", "number"}}, {}, [](B& f) { f.N("second", "function.entry"); });
  d = Of(twice.JSON());
  EXPECT_EQ(d["error"]["message"], "bad or repeated function name \"h\"");
  ASSERT_EQ(d["nodes"].size(), 2u);  // the main unit, always, and h
  EXPECT_EQ(d["nodes"][""], nlohmann::json::object());
  // The answer is keyed by function name, so the cards of the second h stand in place of the
  // first's. Their pins still follow the signature declared first, hence a:text and not b:number.
  EXPECT_FALSE(d["nodes"]["h"].contains("first"));
  EXPECT_EQ(Pins(d["nodes"]["h"]["second"]["outputs"]), "a:text ");
}

// The palette: families in their order, kinds in byte order inside each.
TEST_F(Describe, ThePaletteOrder) {
  Outcome r = Check({"-cards"});
  ASSERT_EQ(r.code, 0);
  nlohmann::json cat = nlohmann::json::parse(r.out);
  const std::vector<std::string> families{"event",    "flow",      "data", "network", "storage",
                                          "settings", "interface", "log",  "function"};
  // Pairs compare by the family's place first and by kind second. The starting pair, with an empty
  // kind, sorts before any card; the strict comparison further down also rules out a kind listed
  // twice.
  std::pair<size_t, std::string> last{0, ""};
  for (const auto& c : cat["cards"]) {
    // A family missing from the list gives the list's own size as its place, which the next line
    // refuses.
    size_t f = std::ranges::find(families, c["family"].get<std::string>()) - families.begin();
    ASSERT_LT(f, families.size()) << c["kind"];
    std::pair<size_t, std::string> here{f, c["kind"].get<std::string>()};
    EXPECT_LT(last, here);
    last = here;
  }
  // The sum over the families: 56 event, 7 flow, 50 data, 5 network, 6 storage, 7 settings, 22
  // interface, 1 log and 3 function cards. Adding a card means changing this number.
  EXPECT_EQ(cat["cards"].size(), 157u);
}

// A module folder read as the server reads it.
TEST_F(GraphCheck, ReadsAModuleFolder) {
  nlohmann::ordered_json manifest = {{"protocol", 1}, {"id", "x.demo"}, {"name", "Demo"}, {"category", "metadata"},
                                     {"support", "experimental"}, {"engine", {{"id", "engine.blueprint"}, {"format", 1}}}};
  // Makes a module folder under the test's own and returns its path. An empty graph text leaves
  // graph.json out altogether, which the missing case needs.
  auto folder = [&](const std::string& name, const nlohmann::ordered_json& m, const std::string& graph) {
    std::filesystem::path f = dir_ / name;
    std::filesystem::create_directories(f);
    std::ofstream(f / "manifest.json") << m.dump();
    if (!graph.empty()) std::ofstream(f / "graph.json") << graph;
    return f.string();
  };
  blueprint::build::B b;
  b.N("e", "event.check");
  Outcome good = Check({"-module", folder("good", manifest, b.JSON())});
  EXPECT_EQ(good.code, 0);
  EXPECT_EQ(good.out, R"({"analysis":{"hosts":[],"settings":[],"secrets":[],"surfaces":[],"actions":[],)"
                      R"("storage":false,"check":true,"nodes":1}})"
                      "\n");
  nlohmann::ordered_json liar = manifest;
  // The manifest claims storage while the graph has a single event card. Manifest and graph must
  // agree, so the module is refused although each is well formed.
  liar["capabilities"] = {{"storage", true}};
  Outcome lies = Check({"-module", folder("liar", liar, b.JSON())});
  EXPECT_EQ(lies.code, 1);
  EXPECT_EQ(lies.out, R"({"error":{"code":"manifest","message":"the manifest does not say what the graph does: )"
                      R"(storage says true, the graph false"}})"
                      "\n");
  Outcome missing = Check({"-module", folder("missing", manifest, "")});
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, R"({"error":{"code":"syntax","message":"described module: graph.json is missing"}})"
                         "\n");
  // A module is always checked, so -module does not combine with -check, and the pair is wrong
  // usage.
  EXPECT_EQ(Check({"-module", folder("x", manifest, ""), "-check"}).code, 2);
}

// The path leads into the source tree, so an update changes the checked-in file itself.
const std::string kCardsGolden = QM_SOURCE_DIR "/tests/blueprint/testdata/cards.json";

// The whole catalogue; each family that lands updates the file (QM_UPDATE_GOLDEN=1).
TEST_F(GraphCheck, CardsMatchTheGoldenFile) {
  Outcome r = Check({"-cards"});
  ASSERT_EQ(r.code, 0);
  // The file is rewritten before it is read, so a run with the variable set compares the output
  // with itself and proves nothing about the catalogue. A missing file reads as empty text and
  // fails the comparison.
  if (getenv("QM_UPDATE_GOLDEN") != nullptr) std::ofstream(kCardsGolden, std::ios::binary) << r.out;
  std::ifstream in(kCardsGolden, std::ios::binary);
  std::string golden((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(r.out, golden);
}

TEST_F(GraphCheck, CardsAsTheStudioServesThem) {
  // The expressions need the real jq, so a machine without it skips the test and does not fail it.
  if (!std::filesystem::exists("/usr/bin/jq")) GTEST_SKIP() << "jq is not installed";
  Outcome r = Check({"-cards"});
  ASSERT_EQ(r.code, 0);
  std::string file = File(r.out);
  // Each expression must end in true. With -e, jq exits with 0 when its last output is neither
  // false nor null, and with another code when there is no output, so a select that matches no
  // card fails instead of passing unnoticed. Lists are compared in order, so moving a card or a
  // widget breaks them too.
  const char* checks[] = {
      R"(.format == 2)",
      R"([.widgets[].kind] == ["section","text","notice","empty","list","row","cards","card","stats","stat","actions","button","form","field","choice"])",
      R"([.widgets[] | select(.kind == "list" or .kind == "stats" or .kind == "actions") | .props] == [[],[],[]])",
      R"([.widgets[] | select(has("help")) | .kind] == ["section","empty","list"])",
      R"([.widgets[] | select(has("root") | not) | .kind] == ["row","card","stat","button","field","choice"])",
      R"([.widgets[] | select(.root) | .kind] == ["section","text","notice","empty","list","cards","stats","actions","form"])",
      R"([.cards[] | select(.family == "flow") | .kind] == ["flow.fail","flow.for_each","flow.if","flow.sequence","flow.switch","flow.try","flow.wait"])",
      R"([.cards[] | select(.family == "storage") | .kind] == ["store.delete","store.get","store.keys","store.set","var.get","var.set"])",
      R"([.cards[] | select(.family == "settings" or .family == "log") | .kind] == ["secret.encode","secret.format","secret.hmac","secret.if","secret.is_set","secret.matches","settings.get","log.write"])",
      R"([.cards[].family] | [foreach .[] as $f ([]; if .[-1] == $f then . else . + [$f] end)] | last == ["event","flow","data","network","storage","settings","interface","log","function"])",
      R"([.cards[] | select(.dynamic) | .kind] == ["return.screen","flow.sequence","flow.switch","convert.to","list.make","record.get","record.make","text.format","text.regex","http.public","http.request","store.get","var.get","var.set","secret.format","secret.matches","settings.get","ui.join","function.call","function.entry","function.return"])",
      R"([.cards[] | select(.family == "function") | [.kind, .only // "", .event // false]] == [["function.call","",false],["function.entry","function",true],["function.return","function",false]])",
      R"([.cards[] | select(.dynamic) | has("inputs") or has("outputs") or has("exec_outputs")] | any | not)",
      R"(.cards[] | select(.kind == "store.set") | .exec_outputs == ["then"])",
      R"(.cards[] | select(.kind == "flow.fail") | has("exec_outputs") | not)",
      R"([.cards[] | select(.family == "settings") | .pure] | all)",
      // The event family: 27 events where runs begin, 29 return cards that end them.
      R"([.cards[] | select(.family == "event")] | length == 56)",
      R"([.cards[] | select(.family == "event") | .kind | select(startswith("event."))] | length == 27)",
      R"([.cards[] | select(.family == "event") | .kind | select(startswith("return."))] | length == 29)",
      R"([.cards[] | select(.family == "event") | .only == "main" and (has("pure") | not)] | all)",
      R"([.cards[] | select(.kind | startswith("event.")) | .event == true and (has("inputs") | not) and .exec_outputs == ["then"]] | all)",
      R"([.cards[] | select(.kind | startswith("return.")) | (has("event") | not) and (has("exec_outputs") | not)] | all)",
      R"(.cards[] | select(.kind == "event.surface_action") | [.outputs[].name] == ["params","item","position_ms","locale","audience","values"])",
      R"(.cards[] | select(.kind == "event.surface_render") | [.outputs[] | .name + ":" + .type] == ["params:record","item:item","position_ms:number","locale:text","audience:text"])",
      R"(.cards[] | select(.kind == "event.subtitles_search") | [.outputs[].name] == ["kind","title","year","imdb_id","tmdb_id","parent_imdb_id","parent_tmdb_id","season","episode","languages","moviehash","file_name"])",
      R"(.cards[] | select(.kind == "event.subtitles_search") | .outputs[9] == {"name":"languages","type":"list<text>"})",
      R"([.cards[] | select(.family == "event" and (has("help") | not)) | .kind] == ["event.debrid_submit","event.debrid_torrent","event.settings_changed","return.check","return.debrid_account","return.form","return.metadata_found","return.metadata_image","return.metadata_images","return.music_cover","return.open_item","return.open_surface","return.page","return.refresh","return.subtitle_file","return.toast"])",
      R"(.cards[] | select(.kind == "event.metadata_find") | .help.fr == .help.en + " Les identifiants sont ceux de TMDB, que le catalogue garde. En 45 s au plus.")",
      R"(.cards[] | select(.kind == "return.refusal") | .config == [{"name":"kind","kind":"enum","enum":["refused","unavailable","bad_credentials","token_expired","not_premium","quota","busy","login","not_found","unauthorized"]}])",
      R"(.cards[] | select(.kind == "event.timer") | .config == [{"name":"every_min","kind":"int","required":true,"min":15,"max":10080}])",
      // The network family: two requests, three pure readers.
      R"([.cards[] | select(.family == "network") | [.kind, .pure // false]] == [["http.public",false],["http.request",false],["m3u.parse",true],["rss.parse",true],["xml.parse",true]])",
      R"(.cards[] | select(.kind == "http.request") | [.config[] | [.name, .kind, .max // 0]] == [["method","enum",0],["url","text",0],["setting","name",0],["path","text",0],["headers","texts",16],["secret_params","texts",4]])",
      // The data family: fifty pure cards.
      R"([.cards[] | select(.family == "data")] | length == 50)",
      R"([.cards[] | select(.family == "data") | .pure == true and (has("exec_outputs") | not) and (has("event") | not) and (has("only") | not)] | all)",
      R"([.cards[] | select(.family == "data" and has("help"))] | length == 21)",
      R"(.cards[] | select(.kind == "list.get") | [.inputs[], .outputs[] | .type] == ["list<T>","number","T","bool"])",
      // The interface family: 22 pure cards; ui.join alone computes its pins, ui.list alone has help.
      R"([.cards[] | select(.family == "interface")] | length == 22)",
      R"([.cards[] | select(.family == "interface") | .pure == true and (has("exec_outputs") | not) and (has("only") | not) and (has("event") | not)] | all)",
      R"([.cards[] | select(.family == "interface") | .kind | startswith("ui.")] | all)",
      R"([.cards[] | select(.family == "interface" and .dynamic) | .kind] == ["ui.join"])",
      R"([.cards[] | select(.family == "interface" and has("help")) | [.kind, .help.en]] == [["ui.list","Rows made by “Row”."]])",
      R"(.cards[] | select(.kind == "ui.button") | [.config[] | [.name, (.enum | length)]] == [["icon",32],["style",3]])",
      R"(.cards[] | select(.kind == "ui.field") | [.config[] | [.name, .kind, .required // false, .min // null, .max // null]] == [["key","name",true,null,null],["type","enum",true,null,null],["required","bool",false,null,null],["min","int",false,-1073741824,1073741824],["max","int",false,-1073741824,1073741824],["max_length","int",false,1,600]])",
      R"(.cards[] | select(.kind == "ui.form") | [.inputs[] | .name + ":" + .type + (if .optional then "?" else "" end)] == ["fields:list<record>","submit_label:text","submit_action:record"])",
      R"(.cards[] | select(.kind == "ui.row") | [.inputs[] | .name + (if .optional then "?" else "" end)] == ["id?","title","detail?","value?","progress?","tone?","image?","action?"])",
  };
  for (const char* expr : checks) {
    Command cmd;
    cmd.path = "/usr/bin/jq";
    cmd.args = {cmd.path, "-e", expr, file};
    Context ctx;
    Result<Collected> c = Collect(ctx, cmd, 1 << 16, true);
    ASSERT_TRUE(c.has_value());
    // A false expression does not stop the loop, so one run names all that fail; a jq that could
    // not be run ends the test above.
    EXPECT_TRUE(c->status.Success()) << expr << "\n" << c->out;
  }
}

}  // namespace
}  // namespace quillmere
