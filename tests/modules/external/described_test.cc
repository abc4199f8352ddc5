// Described modules: a folder's graph.json read, checked and compared with its manifest;
// the images of its assets folder; the engines of a development folder; and what a
// described module starts.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "blueprint/build/build.h"
#include "modules/external/external.h"
#include "modules/external/module.h"
#include "testing/tempdir.h"

namespace quillmere::modules::external {
namespace {

namespace fs = std::filesystem;
using blueprint::build::B;
using nlohmann::ordered_json;

// Builds a manifest as JSON and a graph through the builder B, writes both into a temporary
// folder, and compares what ReadModule answers with an exact message. Described gives a manifest
// that declares no host, role, timer or storage, and With edits a copy of it, so a table row
// differs from an accepted module only by its own edit or graph. The later tests go on from a
// folder or a definition to a Module, then look at the engine it finds and the Launch it gives.
// The callbacks put in Options write into vectors of the test, which show which calls happened and
// in what order.
ordered_json Described() {
  return {{"protocol", 1},  {"id", "x.demo"},         {"version", "1.0"},           {"name", "Demo"},
          {"description", ""}, {"category", "metadata"}, {"support", "experimental"}, {"requires", ordered_json::array()},
          {"engine", {{"id", "engine.blueprint"}, {"format", 1}}},
          {"capabilities", ordered_json::object()}, {"settings", ordered_json::array()},
          {"surfaces", ordered_json::array()}};
}

// With an empty receives the key is left out altogether, not written as an empty list.
ordered_json Host(std::string host, ordered_json receives = ordered_json::array()) {
  ordered_json h = {{"host", std::move(host)}, {"why", "the catalogue"}};
  if (!receives.empty()) h["receives"] = std::move(receives);
  return h;
}

ordered_json Setting(std::string key, std::string type) {
  return {{"key", std::move(key)}, {"label", "Réglage"}, {"type", std::move(type)}, {"required", false}};
}

void Request(B& b, const std::string& id, const std::string& url_or_setting, const blueprint::build::Values& values = {},
             const blueprint::build::Values& extra = {}) {
  blueprint::build::Values cfg{{"method", "GET"}};
  if (url_or_setting.starts_with("https://")) cfg["url"] = url_or_setting;
  else cfg["setting"] = url_or_setting;
  // Copied last, so an entry of extra replaces a method, url or setting of the same name.
  for (const auto& [k, v] : extra) cfg[k] = v;
  b.N(id, "http.request", cfg, values);
}

// The module lives in the subfolder m, which this class creates only on the first Write. A Folder
// never written to thus stands for a module folder without any file. The directory belongs to
// tmp_, so the Folder must live as long as its path is read.
class Folder {
 public:
  std::string path() const { return tmp_.Join("m"); }
  // Creates the parent folders first, so a name such as assets/logo.png works. The unnamed stream
  // closes at the end of its statement, which puts the content on disk before ReadModule opens the
  // file. Writing the same name again replaces the content.
  void Write(const std::string& name, const std::string& content) {
    fs::create_directories(fs::path(path()) / fs::path(name).parent_path());
    std::ofstream(path() + "/" + name, std::ios::binary) << content;
  }

 private:
  testing::TempDir tmp_;
};

// Gives the refusal's message, or an empty text when the module is accepted. A null graph writes
// no graph.json at all, which is a case of its own.
std::string Load(const ordered_json& manifest, const std::function<void(B&)>& graph) {
  Folder f;
  f.Write("manifest.json", manifest.dump());
  if (graph) {
    B b;
    graph(b);
    f.Write("graph.json", b.JSON());
  }
  Result<Definition> d = ReadModule(f.path());
  return d ? "" : d.error().Message();
}

// base is taken by value, so the caller's manifest stays as it was. In nested calls the inner edit
// runs first and the outer one sees its result.
ordered_json With(ordered_json base, const std::function<void(ordered_json&)>& edit) {
  edit(base);
  return base;
}

// Stands once before all the differences, which follow it separated by "; ".
const std::string kDiffers = "the manifest does not say what the graph does: ";

TEST(LoadGraph, ComparesTheGraphWithItsManifest) {
  // Answers a check and nothing else: no request, role, timer or stored variable. That is why it
  // agrees with the bare Described manifest, and why any capability a row adds to the manifest
  // becomes a difference.
  auto check = [](B& b) {
    b.N("e", "event.check");
    b.N("r", "return.check", {{"state", "ok"}});
    b.Then({"e", "r"});
  };
  auto two_formats = [&](B& b) {
    check(b);
    // The builder shows its graph as const. The change has to land in the builder's own graph,
    // because Load writes the file from b.JSON().
    blueprint::Graph& g = const_cast<blueprint::Graph&>(b.graph());
    g.format = 2;
  };
  // Declares the secret and the host, but not that the host receives the secret. One row keeps it
  // so and is refused, the next adds the missing receives and is accepted with the same graph.
  auto api_key = [](ordered_json& j) {
    j["settings"] = {Setting("api_key", "secret")};
    j["capabilities"]["network_hosts"] = {Host("api.example.org")};
  };
  // The request does not name the setting; only the link from card k into header_1 joins the
  // secret to the host. The expected message therefore depends on following links through the
  // graph.
  auto sends_key = [](B& b) {
    b.N("k", "settings.get", {{"key", "api_key"}});
    Request(b, "q", "https://api.example.org/x", {{"header_1", "←k.value"}},
            {{"headers", ordered_json::array({"X-Api-Key"})}});
  };
  auto base_url = [](ordered_json& j) {
    ordered_json url = Setting("url", "text");
    // An address setting named by network_configured must be a required text without default, or
    // the manifest itself is refused.
    url["required"] = true;
    j["settings"] = {url};
  };
  struct Case {
    std::string name;
    ordered_json manifest;
    // Null means that the folder gets no graph.json.
    std::function<void(B&)> graph;
    // Empty when the module must be accepted, otherwise the whole message, with several
    // differences in their expected order.
    std::string error;
  };
  const std::vector<Case> cases{
      {"a graph that does what its manifest says", Described(), check, ""},
      {"no graph", Described(), nullptr, "described module: graph.json is missing"},
      {"a module program needs none",
       With(Described(), [](ordered_json& j) { j.erase("engine"); j["program"] = "run"; }), nullptr, ""},
      {"a format above the engine's", Described(), two_formats,
       "graph: format 2, but the manifest asks an engine of format 1"},
      {"a format below the engine's",
       With(Described(), [](ordered_json& j) { j["engine"]["format"] = 2; }), check, ""},
      {"a graph the checker refuses", Described(), [](B& b) { b.N("w", "log.write", {{"level", "info"}}); },
       R"(graph: card w: input "message" needs a link or a value)"},
      {"two host differences, in order",
       With(Described(), [](ordered_json& j) { j["capabilities"]["network_hosts"] = {Host("other.example.org")}; }),
       [](B& b) { Request(b, "q", "https://api.example.org/x"); },
       kDiffers + "the graph calls api.example.org, which network_hosts does not declare; "
                  "network_hosts declares other.example.org, which the graph never calls"},
      {"a secret sent where the manifest does not say", With(Described(), api_key), sends_key,
       kDiffers + "the graph may send secret:api_key to api.example.org, which the manifest does not say"},
      {"a secret sent where the manifest says", With(With(Described(), api_key), [](ordered_json& j) {
         // Replaces the whole list that api_key wrote, this time with a host that receives
         // secret:api_key.
         j["capabilities"]["network_hosts"] = {Host("api.example.org", {"secret:api_key"})};
       }),
       sends_key, ""},
      {"viewing data never sent to any public address",
       With(Described(), [](ordered_json& j) {
         // One false declaration gives two differences: viewing is never sent, and no public
         // address is reached at all.
         j["capabilities"]["network_public"] = {{"why", "pictures"}, {"receives", {"viewing"}}};
       }),
       check,
       kDiffers + "the manifest says any public address receives viewing, which the graph never sends; "
                  "network_public says true, the graph false"},
      {"roles in another order",
       With(Described(), [](ordered_json& j) {
         // The category moves with the roles, since a role of another category is a refusal of its
         // own and would hide the comparison wanted here.
         j["category"] = "live_tv";
         j["roles"] = {"tv", "recordings"};
       }),
       [](B& b) {
         // Three event cards give two roles. The manifest names the same two, only in the other
         // order, and is still refused: the lists are compared in sequence, not as sets.
         b.N("c", "event.tv_channels");
         b.N("r1", "event.tv_recordings");
         b.N("r2", "event.tv_recording");
       },
       kDiffers + "roles says [tv recordings], the graph answers [recordings tv]"},
      {"roles the graph does not answer",
       With(Described(), [](ordered_json& j) {
         j["category"] = "acquisition";
         // The graph of check answers no role, which the message shows as empty brackets.
         j["roles"] = {"search"};
       }),
       check,
       kDiffers + "roles says [search], the graph answers []"},
      {"a timer the manifest does not say",
       Described(), [](B& b) { b.N("t", "event.timer", {{"every_min", 15}}); },
       kDiffers + "timer_min says 0, the graph's shortest timer is 15"},
      {"storage the manifest does not say", Described(), [](B& b) { b.Var("v", "text", "module"); },
       kDiffers + "storage says false, the graph true"},
      {"a configured address the manifest does not declare", With(Described(), base_url),
       [](B& b) { Request(b, "q", "url"); },
       kDiffers + "the graph calls the address of setting url, which network_configured does not declare"},
      {"a configured address the graph does not call",
       With(With(Described(), base_url), [](ordered_json& j) {
         // The declaration is valid in itself, with url a required text setting; it is refused
         // only because check makes no request.
         j["capabilities"]["network_configured"] = {{"setting", "url"}, {"why", "your own server"}};
       }),
       check, kDiffers + "network_configured names setting url, which the graph does not call"},
  };
  for (const Case& c : cases) EXPECT_EQ(Load(c.manifest, c.graph), c.error) << c.name;
}

TEST(LoadGraph, KeepsTheBytesAndTheAnalysis) {
  Folder f;
  f.Write("manifest.json", Described().dump());
  B b;
  b.N("e", "event.check");
  f.Write("graph.json", b.JSON());
  Result<Definition> d = ReadModule(f.path());
  // The text after << is evaluated only when the assertion fails, so error() is not called on a
  // good result.
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  // The definition holds the same text as the file, not a rewritten form of it.
  EXPECT_EQ(d->graph, b.JSON());
  ASSERT_TRUE(d->analysis.has_value());
  EXPECT_TRUE(d->analysis->check);
  EXPECT_EQ(d->analysis->nodes, 1);
}

// graph.json and manifest.json are read only as plain files, never through a link.
TEST(LoadGraph, OnlyPlainFiles) {
  B b;
  b.N("e", "event.check");
  struct Case {
    std::string name;
    std::function<void(Folder&)> make;
    std::string error;
  };
  const std::vector<Case> cases{
      {"graph.json a link to a good graph",
       [&](Folder& f) {
         // The target is a valid graph, so only the link can cause the refusal. Its relative name
         // is resolved from the folder of the link.
         f.Write("elsewhere.json", b.JSON());
         fs::create_symlink("elsewhere.json", f.path() + "/graph.json");
       },
       "described module: graph.json must be a plain file"},
      {"graph.json a folder", [](Folder& f) { fs::create_directories(f.path() + "/graph.json"); },
       "described module: graph.json must be a plain file"},
      {"graph.json a link to nothing", [](Folder& f) { fs::create_symlink("nothing.json", f.path() + "/graph.json"); },
       "described module: graph.json must be a plain file"},
      {"manifest.json a link",
       [&](Folder& f) {
         // The real manifest and the graph are both good here, which leaves the link as the only
         // reason to refuse.
         fs::rename(f.path() + "/manifest.json", f.path() + "/real.json");
         fs::create_symlink("real.json", f.path() + "/manifest.json");
         f.Write("graph.json", b.JSON());
       },
       "the manifest must be a plain file"},
      {"manifest.json a folder",
       [](Folder& f) {
         // The name must be free before a folder can take it.
         fs::remove(f.path() + "/manifest.json");
         fs::create_directories(f.path() + "/manifest.json");
       },
       "the manifest must be a plain file"},
  };
  for (const Case& c : cases) {
    Folder f;
    f.Write("manifest.json", Described().dump());
    // Runs after the manifest is written, because two of the cases rename or remove that file.
    c.make(f);
    Result<Definition> d = ReadModule(f.path());
    ASSERT_FALSE(d.has_value()) << c.name;
    EXPECT_EQ(d.error().Message(), c.error) << c.name;
  }
  // Nothing was written, so there is no manifest to open. Only the file's name is looked for in
  // the message, not its exact words.
  Folder none;
  Result<Definition> missing = ReadModule(none.path());
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Message().find("manifest.json"), std::string::npos) << missing.error().Message();
}

TEST(LoadGraph, TheImagesOfTheAssetsFolder) {
  Folder f;
  for (const char* name : {"logo.png", "b_2-x.webp", "photo.jpeg", "Logo.png", "notes.txt", "anim.gif", "-x.png"})
    f.Write(std::string("assets/") + name, "x");
  // Both names look like images, but one is a folder and the other a link, even though the link
  // leads to a listed image.
  fs::create_directories(f.path() + "/assets/folder.png");
  fs::create_symlink("logo.png", f.path() + "/assets/link.png");
  // Three of the nine entries remain, in name order and not in the order of writing. A capital, a
  // leading dash, .txt and .gif each keep a name out.
  EXPECT_EQ(ListAssets(f.path()), (std::vector<std::string>{"b_2-x.webp", "logo.png", "photo.jpeg"}));
  Folder empty;
  EXPECT_TRUE(ListAssets(empty.path()).empty());

  ordered_json manifest = Described();
  manifest["settings"] = {Setting("api_key", "secret")};
  blueprint::Env env = BlueprintEnv(ParseDefinitionBytes(manifest.dump()).value(), f.path());
  // The environment maps a setting's key to its type, not to a value.
  EXPECT_EQ(env.settings.at("api_key"), "secret");
  ASSERT_TRUE(env.assets.has_value());
  EXPECT_EQ(env.assets->size(), 3u);
  // With an empty folder path there is no list at all, which differs from the empty list of a
  // folder without images.
  EXPECT_FALSE(BlueprintEnv(ParseDefinitionBytes(manifest.dump()).value(), "").assets.has_value());

  // The graph's image is checked against that list.
  f.Write("manifest.json", Described().dump());
  // Rewrites only graph.json, so the manifest and the images above serve both calls.
  auto graph = [&](const std::string& image) {
    B b;
    b.N("i", "ui.image_asset", {{"name", image}});
    f.Write("graph.json", b.JSON());
    Result<Definition> d = ReadModule(f.path());
    return d ? "" : d.error().Message();
  };
  EXPECT_EQ(graph("logo.png"), "");
  EXPECT_EQ(graph("link.png"), R"(graph: card i: the module has no image "link.png")");
}

ordered_json EngineManifest(std::vector<int> formats) {
  return {{"protocol", 1},  {"id", "engine.blueprint"}, {"version", "2.0"},   {"name", "Engine"},
          {"category", "metadata"}, {"support", "experimental"}, {"kind", "engine"}, {"program", "engine"},
          {"formats", formats}};
}

TEST(Discover, TheFolderEnginesComeFirst) {
  testing::TempDir tmp;
  // Lays out one module of the development folder. The bin folder is made but no program is put in
  // it, as the test only compares paths and starts nothing.
  auto module = [&](const std::string& folder, const ordered_json& manifest, bool graph) {
    fs::create_directories(tmp.Join("dev/" + folder + "/bin"));
    std::ofstream(tmp.Join("dev/" + folder + "/manifest.json")) << manifest.dump();
    if (graph) {
      B b;
      b.N("e", "event.check");
      std::ofstream(tmp.Join("dev/" + folder + "/graph.json")) << b.JSON();
    }
  };
  // This engine reads formats 1 and 2, so it serves x.demo, which asks for 2, as well as x.old,
  // which asks for 1.
  module("engine.blueprint", EngineManifest({1, 2}), false);
  module("x.demo", With(Described(), [](ordered_json& j) { j["engine"]["format"] = 2; }), true);
  module("x.old", With(Described(), [](ordered_json& j) { j["id"] = "x.old"; }), true);

  std::vector<std::pair<std::string, int64_t>> asked;
  Options o{.data_dir = tmp.Join("data")};
  o.engines = [&](const std::string& id, int64_t format) -> std::optional<Engine> {
    asked.emplace_back(id, format);
    // The version "installed" tells this engine from the folder's own "2.0", and it claims
    // whatever format it was asked for.
    return Engine{.id = id, .version = "installed", .exec_dir = "/installed", .program = "engine", .formats = {format}};
  };
  Discovered d = Discover(tmp.Join("dev"), {"engine.blueprint"}, o);
  // errors[0] is read only when the list is not empty, since the message is built only on failure.
  EXPECT_TRUE(d.errors.empty()) << d.errors[0].Message();
  ASSERT_EQ(d.modules.size(), 2u);  // the engine is no module of its own, and its id is never compared
  std::optional<Engine> dev = d.modules[0]->FindEngine();
  ASSERT_TRUE(dev.has_value());
  EXPECT_EQ(dev->version, "2.0");
  EXPECT_EQ(dev->exec_dir, tmp.Join("dev/engine.blueprint/bin"));
  // The folder's engine fits, so the given lookup was not called, neither by Discover nor by
  // FindEngine.
  EXPECT_TRUE(asked.empty());
  Result<Launch> launch = d.modules[0]->Program();
  ASSERT_TRUE(launch.has_value());
  EXPECT_EQ(launch->program, tmp.Join("dev/engine.blueprint/bin/engine"));

  // Format 1 is no format of a [2] engine: the given lookup is asked.
  fs::remove_all(tmp.Join("dev"));
  module("engine.blueprint", EngineManifest({2}), false);
  module("x.old", With(Described(), [](ordered_json& j) { j["id"] = "x.old"; }), true);
  d = Discover(tmp.Join("dev"), {}, o);
  ASSERT_EQ(d.modules.size(), 1u);
  EXPECT_EQ(d.modules[0]->FindEngine()->version, "installed");
  // Exactly one request, for format 1, the format x.old names in its manifest.
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, int64_t>>{{"engine.blueprint", 1}}));

  // Without any lookup the module has no engine and says why in French.
  o.engines = nullptr;
  d = Discover(tmp.Join("dev"), {}, o);
  // A module without a usable engine is still listed. The lack shows in Unavailable and in the
  // error of Program, with the same text.
  ASSERT_EQ(d.modules.size(), 1u);
  const std::string no_engine =
      "le moteur des modules décrits (engine.blueprint) n'est pas installé : installez-le depuis le dépôt officiel";
  EXPECT_EQ(d.modules[0]->Unavailable(), no_engine);
  ASSERT_FALSE(d.modules[0]->Program().has_value());
  EXPECT_EQ(d.modules[0]->Program().error().Message(), no_engine);
}

TEST(Program, AnEngineIsVerifiedBeforeTheModulesOwnCheck) {
  testing::TempDir tmp;
  std::vector<std::string> ran;
  Definition def = ParseDefinitionBytes(Described().dump()).value();
  Options o{.data_dir = tmp.Join("data")};
  // The module's own check, which should run only once the engine has been verified.
  o.before_start = [&]() -> Status {
    ran.push_back("own");
    return Ok();
  };
  // The verify callback reads this variable by reference, so changing it later also changes the
  // launch already obtained.
  bool verify_fails = true;
  o.engines = [&](const std::string& id, int64_t) -> std::optional<Engine> {
    return Engine{.id = id, .exec_dir = "/e", .program = "run", .formats = {1}, .verify = [&]() -> Status {
                    ran.push_back("verify");
                    if (verify_fails) return Fail(quillmere::Error::New("bin/run changed"));
                    return Ok();
                  }};
  };
  std::shared_ptr<Module> m = New(tmp.Join("bin"), def, o);
  EXPECT_EQ(m->Unavailable(), "");
  Result<Launch> launch = m->Program();
  ASSERT_TRUE(launch.has_value());
  EXPECT_EQ(launch->exec_dir, "/e");
  EXPECT_EQ(launch->program, "/e/run");
  Status first = launch->before_start();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().Message(), "moteur : bin/run changed");
  // A single entry: neither Unavailable nor Program verified anything, and the failed verification
  // kept "own" from running.
  EXPECT_EQ(ran, (std::vector<std::string>{"verify"}));
  verify_fails = false;
  EXPECT_TRUE(launch->before_start().has_value());
  // The second start verifies again instead of keeping an earlier answer, and only then runs the
  // module's own check.
  EXPECT_EQ(ran, (std::vector<std::string>{"verify", "verify", "own"}));

  // A module program runs its own program from its bin folder.
  ordered_json program = Described();
  program.erase("engine");
  program["program"] = "run";
  // The same options still offer an engine, but a module with its own program does not take it.
  std::shared_ptr<Module> p = New(tmp.Join("bin"), ParseDefinitionBytes(program.dump()).value(), o);
  EXPECT_EQ(p->FindEngine(), std::nullopt);
  EXPECT_EQ(p->Program()->program, tmp.Join("bin/run"));
}

}  // namespace
}  // namespace quillmere::modules::external
