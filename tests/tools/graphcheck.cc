// graphcheck <graph.json>: reads a graph document as a described module's graph is read.
// On a refusal it prints {"error": <the check error>} and exits 1; on success it prints the
// graph back through the document writer and exits 0; bad usage exits 2.
// graphcheck -check [-env env.json] <graph.json>: reads and checks the graph; prints
// {"analysis": ...} and exits 0, or {"error": ...} and exits 1. env.json is
// {"settings": {key: type}, "surfaces": {name: placement}, "assets": [names]}; without
// "assets" the module's images are unknown.
// graphcheck -describe [-env env.json] <graph.json>: prints what the editor draws of the
// graph (its Description) and exits 0, even when the graph does not check.
// graphcheck -module <folder>: reads a module folder as the server does (its manifest, then
// a described module's graph checked and compared with it); prints {"analysis": ...} and
// exits 0, or {"error": ...} (an error without a code as "syntax") and exits 1.
// graphcheck -cards: prints the card and widget catalogue as the studio serves it.
#include <fstream>
#include <iostream>
#include <sstream>

#include "base/flags.h"
#include "blueprint/cards.h"
#include "blueprint/check.h"
#include "blueprint/graph.h"
#include "modules/external/external.h"

namespace {

using namespace quillmere;

int Refuse(const quillmere::Error& err) {
  nlohmann::ordered_json out;
  out["error"] = blueprint::CheckErrorOf(err).ToJSON();
  std::cout << out.dump() << "\n";
  return 1;
}

// The module's environment from an env.json file.
Result<blueprint::Env> ReadEnv(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(quillmere::Error::New("cannot open " + path));
  std::stringstream text;
  text << in.rdbuf();
  nlohmann::json j = nlohmann::json::parse(text.str(), nullptr, /*allow_exceptions=*/false);
  if (!j.is_object()) return Fail(quillmere::Error::New(path + ": not a JSON object"));
  blueprint::Env env;
  try {
    const nlohmann::json settings = j.value("settings", nlohmann::json::object());
    const nlohmann::json surfaces = j.value("surfaces", nlohmann::json::object());
    for (const auto& [k, v] : settings.items()) env.settings[k] = v.get<std::string>();
    for (const auto& [k, v] : surfaces.items()) env.surfaces[k] = v.get<std::string>();
    if (j.contains("assets")) env.assets = j["assets"].get<std::vector<std::string>>();
  } catch (const nlohmann::json::exception&) {
    return Fail(quillmere::Error::New(path + ": settings and surfaces map names to texts, assets lists names"));
  }
  return env;
}

}  // namespace

int main(int argc, char** argv) {
  FlagSet flags("graphcheck", std::cerr);
  bool cards = false, check = false, describe = false;
  std::string env_path, module;
  flags.Bool("cards", &cards, "print the card and widget catalogue");
  flags.Bool("check", &check, "check the graph and print its analysis");
  flags.String("module", &module, "read a module folder and print its graph's analysis");
  flags.Bool("describe", &describe, "print the editor's description of the graph");
  flags.String("env", &env_path, "the module's environment (env.json) for -check and -describe");
  std::vector<std::string> args(argv + 1, argv + argc);
  if (!flags.Parse(args)) return 2;
  if (!module.empty() && !cards && !check && !describe && env_path.empty() && flags.Args().empty()) {
    Result<modules::external::Definition> def = modules::external::ReadModule(module);
    if (!def) return Refuse(def.error());
    nlohmann::ordered_json out;
    out["analysis"] = def->analysis ? blueprint::ToJSON(*def->analysis) : nlohmann::ordered_json(nullptr);
    std::cout << out.dump() << "\n";
    return 0;
  }
  if (cards && !check && !describe && env_path.empty() && flags.Args().empty()) {
    std::cout << blueprint::CatalogueJSON().dump(2) << "\n";
    return 0;
  }
  if (cards || flags.Args().size() != 1 || (!env_path.empty() && !check && !describe) || (check && describe)) {
    std::cerr << "usage: graphcheck <graph.json> | graphcheck -check|-describe [-env env.json] <graph.json> | "
                 "graphcheck -module <folder> | graphcheck -cards\n";
    return 2;
  }
  blueprint::Env env;
  if (!env_path.empty()) {
    Result<blueprint::Env> e = ReadEnv(env_path);
    if (!e) {
      std::cerr << "graphcheck: " << e.error().Message() << "\n";
      return 2;
    }
    env = std::move(*e);
  }
  const std::string& path = flags.Args()[0];
  std::ifstream in(path, std::ios::binary);
  if (!in) return Refuse(quillmere::Error::New("graphcheck: cannot open " + path));
  std::string bytes;
  Result<blueprint::Graph> g = blueprint::Parse(in, bytes);
  if (!g) return Refuse(g.error());
  if (describe) {
    std::cout << blueprint::ToJSON(blueprint::Describe(*g, env)).dump() << "\n";
    return 0;
  }
  if (check) {
    Result<blueprint::Program> prog = blueprint::Check(*g, env);
    if (!prog) return Refuse(prog.error());
    nlohmann::ordered_json out;
    out["analysis"] = blueprint::ToJSON(prog->analysis);
    std::cout << out.dump() << "\n";
    return 0;
  }
  Result<std::string> text = blueprint::Write(*g);
  if (!text) return Refuse(text.error());
  std::cout << *text;
  return 0;
}
