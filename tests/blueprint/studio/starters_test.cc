// The studio's starting points, its check and its packaging.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "base/error.h"
#include "blueprint/build/build.h"
#include "blueprint/examples/examples.h"
#include "blueprint/studio/starters.h"
#include "blueprint/studio/studio.h"
#include "modules/repo/repo.h"
#include "testing/tempdir.h"

namespace quillmere::blueprint::studio {
namespace {

namespace fs = std::filesystem;

// The eight-byte PNG signature followed by forty filler bytes. That is enough where an image is
// judged by its leading bytes, as in these tests, though no decoder could turn it into a picture.
const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(40, 'p');

// Joins the error code and the message with one space, so a single comparison covers both. A
// prefix such as "blueprint_invalid " then matches any message under that code.
std::string Code(const Error& err) { return std::string(ErrorCodeOf(err)) + " " + err.Message(); }

// A complete manifest that Package accepts together with CheckGraph(). The format goes into the
// engine entry only and is set apart from the graph's, so a test can make the two disagree. The
// empty values are spelled object() and array() because bare braces would not say which kind is
// meant.
nlohmann::json Manifest(std::string id = "x.demo", int format = 1) {
  return {{"protocol", 1},        {"id", id},
          {"version", "1.0"},     {"name", "Demo"},
          {"description", ""},    {"category", "metadata"},
          {"support", "experimental"}, {"requires", nlohmann::json::array()},
          {"engine", {{"id", "engine.blueprint"}, {"format", format}}},
          {"capabilities", nlohmann::json::object()},
          {"settings", nlohmann::json::array()},
          {"surfaces", nlohmann::json::array()}};
}

// A graph answering the self-check, of the given format.
std::string CheckGraph(int format = 1) {
  build::B b;
  b.N("c", "event.check");
  b.N("r", "return.check", {{"state", "ok"}});
  b.Then({"c", "r"});
  nlohmann::json g = nlohmann::json::parse(b.JSON());
  // Set after the build, on the parsed text, so the graph can claim any format whatever the
  // builder writes.
  g["format"] = format;
  return g.dump();
}

// Each test gets its own folder and studio. dir has to stay declared before st: the studio's
// initializer reads it, and members are destroyed in reverse order, so the folder outlives the
// studio.
struct StartersTest : ::testing::Test {
  quillmere::testing::TempDir dir;
  Studio st{dir.Join("blueprints")};
};

TEST_F(StartersTest, ExamplesListTheBuiltStarters) {
  std::vector<Example> list = Examples();
  ASSERT_FALSE(list.empty());
  auto it = std::ranges::find(list, std::string("routes-telechargements"), &Example::key);
  ASSERT_NE(it, list.end());
  EXPECT_EQ(it->name, "Routes des téléchargements");
  EXPECT_TRUE(it->description.starts_with("Choisit la route")) << it->description;
  EXPECT_EQ(it->cards, 24);
  nlohmann::ordered_json j = it->ToJSON();
  EXPECT_FALSE(j.contains("screen"));
  EXPECT_FALSE(j.contains("placement"));
  // In the table's order.
  std::span<const std::string_view> keys = examples::StarterKeys();
  // The cursor only moves forward through the table. With keys a, b, c, a list of a, c passes: b
  // is skipped and a starter may be absent. A list of c, a fails: the cursor stands on c, finds no
  // a after it and runs to the end, as it also does for a key the table lacks.
  size_t at = 0;
  for (const Example& e : list) {
    while (at < keys.size() && keys[at] != e.key) at++;
    ASSERT_LT(at, keys.size()) << e.key << " out of order";
  }
}

TEST_F(StartersTest, FirstScreenAndCountCards) {
  const std::string manifest =
      R"({"surfaces": [{"name": "a", "placement": "home"}, {"name": "b", "placement": "nav"}]})";
  // Surface a comes first in the manifest but has no screen here, and screen z belongs to no
  // surface, so the first match is b. The card count is 2 at the top plus 3 in the first function.
  // The function whose nodes are a number and the bare 7 add nothing, which gives 5.
  const std::string graph = R"({"screens": {"b": {"title": "B", "blocks": []}, "z": {}},
                                "nodes": [{}, {}], "functions": [{"nodes": [{}, {}, {}]}, {"nodes": 3}, 7]})";
  auto [screen, placement] = FirstScreen(manifest, graph);
  EXPECT_EQ(screen, nlohmann::ordered_json::parse(R"({"title": "B", "blocks": []})"));
  EXPECT_EQ(placement, "nav");
  EXPECT_EQ(CountCards(graph), 5);

  // Each pair spoils one side: a graph without screens, a graph that is not JSON, a manifest that
  // is an array, and surfaces that are no list. All of them give a null screen and an empty
  // placement instead of an error.
  for (const auto& [m, g] : std::vector<std::pair<std::string, std::string>>{
           {manifest, R"({"nodes": []})"}, {manifest, "not json"}, {"[]", graph}, {R"({"surfaces": 1})", graph}}) {
    auto [none, empty] = FirstScreen(m, g);
    EXPECT_TRUE(none.is_null()) << m << " " << g;
    EXPECT_EQ(empty, "");
  }
  // Valid JSON that is no object counts as zero cards, the same as text that does not parse.
  EXPECT_EQ(CountCards("[1, 2]"), 0);
  EXPECT_EQ(CountCards(""), 0);
}

TEST_F(StartersTest, StartFromAStarter) {
  // The blanks around the name are there to be trimmed; the manifest must hold "Mes routes".
  Result<Draft> d = st.Start("x.routes", "  Mes routes ", "routes-telechargements");
  ASSERT_TRUE(d) << d.error().Message();
  // Parsed as ordered_json because it keeps the keys in the order of the text. Plain json sorts
  // them itself, and the sorted-keys check below would then pass for any manifest.
  nlohmann::ordered_json m = nlohmann::ordered_json::parse(d->manifest);
  EXPECT_EQ(m["id"], "x.routes");
  EXPECT_EQ(m["name"], "Mes routes");
  EXPECT_EQ(m["description"].get<std::string>().substr(0, 16), "Choisit la route");
  std::vector<std::string> keys;
  for (auto& [k, v] : m.items()) keys.push_back(k);
  EXPECT_TRUE(std::ranges::is_sorted(keys)) << d->manifest;
  // Compared as parsed values, so spacing and key order may differ between the draft and the
  // starter.
  EXPECT_EQ(nlohmann::json::parse(d->graph), nlohmann::json::parse(examples::Starter("routes-telechargements")->graph));

  // Again over the same id: refused, the draft unchanged.
  Result<Draft> again = st.Start("x.routes", "Autre", "routes-telechargements");
  ASSERT_FALSE(again);
  EXPECT_EQ(Code(again.error()), "exists a draft already has this id");
  // Read back from the studio, since the error alone would not show that the stored draft kept its
  // name.
  EXPECT_EQ(nlohmann::json::parse(st.Get("x.routes")->manifest)["name"], "Mes routes");

  // An empty or blank name keeps the starter's.
  ASSERT_TRUE(st.Start("x.other", " \t", "routes-telechargements"));
  EXPECT_EQ(nlohmann::json::parse(st.Get("x.other")->manifest)["name"], "Routes des téléchargements");

  // Keys match exactly: a capital letter or a trailing space is enough to miss, and an empty key
  // does not fall back to a default starter.
  for (std::string_view key : {"module", "", "Routes-telechargements", "routes-telechargements ", "nothing"}) {
    Result<Draft> none = st.Start("x.none", "", key);
    ASSERT_FALSE(none) << key;
    EXPECT_EQ(Code(none.error()), "blueprint_invalid no such example");
  }
  EXPECT_EQ(Code(st.Start("bad", "", "routes-telechargements").error()),
            "blueprint_invalid a module made here has an id starting with x., in lower case");
}

TEST_F(StartersTest, StartFromModuleFiles) {
  const std::string folder = dir.Join("module");
  // The subfolder must be passed over when the images are gathered, hence the count of two below.
  fs::create_directories(folder + "/assets/sub");
  std::ofstream(folder + "/manifest.json") << Manifest("other.module").dump();
  std::ofstream(folder + "/graph.json") << CheckGraph();
  std::ofstream(folder + "/assets/logo.png", std::ios::binary) << kPNG;
  std::ofstream(folder + "/assets/Any Name.txt") << "text";
  Result<ModuleFiles> files = ReadModuleFiles(folder);
  ASSERT_TRUE(files) << files.error().Message();
  EXPECT_EQ(files->images.size(), 2u);  // any regular file, whatever its name; no folders
  EXPECT_EQ(files->images["logo.png"], kPNG);

  // An image the studio refuses stops the start; the draft stays with what was stored.
  Result<Draft> d = st.StartFrom("x.copy", "", files->manifest, files->images, files->graph);
  ASSERT_FALSE(d);
  EXPECT_EQ(ErrorCodeOf(d.error()), "blueprint_invalid");
  ASSERT_TRUE(st.Get("x.copy"));
  EXPECT_EQ(nlohmann::json::parse(st.Get("x.copy")->manifest)["id"], "x.copy");

  // "Any Name.txt" was the refused file. The second start needs a fresh id, because x.copy is
  // taken by the draft the failed start left.
  files->images.erase("Any Name.txt");
  ASSERT_TRUE(st.StartFrom("x.copy2", "Copie", files->manifest, files->images, files->graph));
  std::vector<Asset> assets = *st.Assets("x.copy2");
  ASSERT_EQ(assets.size(), 1u);
  EXPECT_EQ(assets[0].name, "logo.png");

  // The graph is required: without it the whole reading fails rather than returning a partial
  // module.
  fs::remove(folder + "/graph.json");
  EXPECT_FALSE(ReadModuleFiles(folder));
}

TEST_F(StartersTest, CheckReportsEveryProblemInItsResult) {
  std::optional<examples::Files> s = examples::Starter("routes-telechargements");
  ASSERT_TRUE(s);
  // Check returns a report in every case here, so problems are looked up as keys of its JSON and
  // not as a failed Result.
  nlohmann::ordered_json good = Check(s->manifest, s->graph, "").ToJSON();
  EXPECT_FALSE(good.contains("error")) << good.dump();
  EXPECT_FALSE(good.contains("manifest_error")) << good.dump();
  EXPECT_FALSE(good.contains("capabilities_error")) << good.dump();
  EXPECT_TRUE(good.contains("analysis"));
  // The same 24 as the card count the list of examples gives for this starter.
  EXPECT_EQ(good["nodes"][""].size(), 24u);

  // A manifest that is not JSON: the graph is still described, nothing is compared.
  nlohmann::ordered_json broken = Check("{not json", s->graph, "").ToJSON();
  EXPECT_TRUE(broken.contains("manifest_error"));
  EXPECT_FALSE(broken.contains("capabilities_error"));
  EXPECT_EQ(broken["nodes"][""].size(), 24u);

  // Its settings and surfaces still reach the checker.
  build::B uses;
  uses.N("c", "event.check");
  // This card is left out of the chain below, yet the checker still looks at it: its key must name
  // a setting the manifest declares.
  uses.N("k", "settings.get", {{"key", "token"}});
  uses.N("r", "return.check", {{"state", "ok"}});
  uses.Then({"c", "r"});
  nlohmann::ordered_json lenient =
      Check(R"({"settings": [{"key": "token", "type": "text"}], "extra": 1})", uses.JSON(), "").ToJSON();
  EXPECT_TRUE(lenient.contains("manifest_error"));
  EXPECT_FALSE(lenient.contains("error")) << lenient.dump();
  // The same unknown "extra" key, but no settings. The graph error can therefore only come from
  // the missing token, which shows that the case above did pass its settings on.
  nlohmann::ordered_json unknown = Check(R"({"extra": 1})", uses.JSON(), "").ToJSON();
  EXPECT_TRUE(unknown.contains("error")) << unknown.dump();

  // The graph's number is the one that counts: the message asks the manifest to move from 1 to 2,
  // not the reverse.
  nlohmann::ordered_json format = Check(Manifest("x.demo", 1).dump(), CheckGraph(2), "").ToJSON();
  EXPECT_EQ(format["manifest_error"], "the graph is format 2: the manifest's engine format must be 2") << format.dump();

  nlohmann::json program = Manifest();
  // With a program in place of the engine, the message spells out the whole entry to write,
  // including the graph's format.
  program.erase("engine");
  program["program"] = "run";
  nlohmann::ordered_json no_engine = Check(program.dump(), CheckGraph(), "").ToJSON();
  EXPECT_EQ(no_engine["manifest_error"],
            R"(the manifest names the engine: "engine": {"id": "engine.blueprint", "format": 1})")
      << no_engine.dump();

  // One graph parses but is no object, the other does not parse. Both leave nodes as an empty
  // object, so a reader of the report can count on the key, while analysis is absent.
  for (const std::string graph : {"[1, 2]", "not json"}) {
    nlohmann::ordered_json bad = Check(Manifest().dump(), graph, "").ToJSON();
    ASSERT_TRUE(bad.contains("error")) << graph;
    EXPECT_FALSE(bad["error"]["code"].get<std::string>().empty());
    EXPECT_EQ(bad["nodes"], nlohmann::ordered_json::object()) << graph;
    EXPECT_FALSE(bad.contains("analysis"));
  }

  // What the graph does and what the manifest declares differ.
  nlohmann::json storage = Manifest();
  // Storage is declared but the self-check graph never uses it. The manifest is well formed, so
  // the difference shows under capabilities_error alone.
  storage["capabilities"]["storage"] = true;
  nlohmann::ordered_json caps = Check(storage.dump(), CheckGraph(), "").ToJSON();
  EXPECT_FALSE(caps.contains("manifest_error")) << caps.dump();
  EXPECT_TRUE(caps.contains("capabilities_error")) << caps.dump();
}

// The archive's entries and contents.
std::map<std::string, std::string> Unpacked(const std::string& archive, const std::string& into) {
  fs::create_directories(into);
  std::istringstream in(archive);
  // EXPECT and not ASSERT: a fatal assertion returns without a value, which does not compile in a
  // function that returns a map.
  EXPECT_TRUE(modules::repo::Unpack(in, into));
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(into)) {
    // Folders are skipped, so the result lists files only and an empty folder in the archive would
    // not show.
    if (!e.is_regular_file()) continue;
    std::ifstream f(e.path(), std::ios::binary);
    std::ostringstream s;
    s << f.rdbuf();
    // Keyed by the path relative to the target folder, which lets a test compare with names such
    // as "assets/logo.png".
    out[fs::relative(e.path(), into).string()] = s.str();
  }
  return out;
}

// Lists the entries starting with "qmmod-" in the temporary folder. The packaging test expects
// none, after an archive was made and after a refusal alike.
std::vector<std::string> Leftovers(const std::string& tmp) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(tmp)) {
    if (e.path().filename().string().starts_with("qmmod-")) out.push_back(e.path().string());
  }
  return out;
}

TEST_F(StartersTest, PackageHoldsTheModuleAndItsImagesOnly) {
  const std::string tmp = dir.Join("tmp");
  fs::create_directories(tmp);
  // Points temporary files at the test's own folder before the first packaging, so that Leftovers
  // looks in the right place. The final 1 replaces a value already in the environment.
  setenv("TMPDIR", tmp.c_str(), 1);
  const std::string files = dir.Join("files");
  // Around the one good image stand the entries to leave out: a folder named like an image, a text
  // file, a PNG with a capital in its name, and a file outside assets.
  fs::create_directories(files + "/assets/folder.png");
  std::ofstream(files + "/assets/logo.png", std::ios::binary) << kPNG;
  std::ofstream(files + "/assets/notes.txt") << "not an image";
  std::ofstream(files + "/assets/Upper.png", std::ios::binary) << kPNG;
  std::ofstream(files + "/other.json") << "{}";

  const std::string manifest = Manifest().dump();
  const std::string graph = CheckGraph();
  std::ostringstream first, second;
  ASSERT_TRUE(Package(manifest, graph, files, first));
  ASSERT_TRUE(Package(manifest, graph, files, second));
  // The same input must give the same bytes, so nothing that varies between two calls may enter
  // the archive.
  EXPECT_EQ(first.str(), second.str());
  std::map<std::string, std::string> got = Unpacked(first.str(), dir.Join("out"));
  // The manifest and the graph are compared as text: they must be packed exactly as passed, not
  // parsed and written anew.
  EXPECT_EQ(got, (std::map<std::string, std::string>{
                     {"assets/logo.png", kPNG}, {"graph.json", graph}, {"manifest.json", manifest}}));
  EXPECT_TRUE(Leftovers(tmp).empty());

  // Without a files folder: the manifest and the graph alone.
  std::ostringstream bare;
  ASSERT_TRUE(Package(manifest, graph, "", bare));
  EXPECT_EQ(Unpacked(bare.str(), dir.Join("bare")).size(), 2u);

  struct Case {
    // want is only a prefix. The last two cases give just the code and a space, leaving the
    // wording of the message open.
    std::string manifest, graph, want;
  } refused[] = {
      {Manifest("demo").dump(), graph, "blueprint_invalid a module made here has an id starting with x."},
      {Manifest("x.demo", 1).dump(), CheckGraph(2), "blueprint_invalid "},
      {"[]", graph, "blueprint_invalid "},
  };
  for (const Case& c : refused) {
    std::ostringstream out;
    // Inside this loop st is the returned status and hides the fixture's studio.
    Status st = Package(c.manifest, c.graph, files, out);
    ASSERT_FALSE(st) << c.manifest;
    EXPECT_TRUE(Code(st.error()).starts_with(c.want)) << Code(st.error());
    // A refusal must leave the stream untouched, so the checks have to come before the first byte
    // is written.
    EXPECT_TRUE(out.str().empty());
  }
  EXPECT_TRUE(Leftovers(tmp).empty());
}

}  // namespace
}  // namespace quillmere::blueprint::studio
