// The studio's starting points, its check and its packaging: the built-in starters and the
// installed described modules a draft can begin from, the check of a manifest and graph as
// the server will check the installed module, and a draft packed as a module archive that
// the module store installs.
#pragma once

#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "blueprint/check.h"

namespace quillmere::blueprint::studio {

// One starting point as administrators see it.
struct Example {
  std::string key;
  std::string name;
  std::string description;
  int64_t cards = 0;
  nlohmann::ordered_json screen;  // the first surface's screen; null when none
  std::string placement;          // that surface's placement

  nlohmann::ordered_json ToJSON() const;  // screen and placement left out when empty
};

// The built-in starters, in the starter table's order; a key without a starter is skipped.
std::vector<Example> Examples();
// The screen of the manifest's first surface that has one in the graph, and its placement;
// null and "" when none. Nothing is checked: what cannot be read counts as absent.
std::pair<nlohmann::ordered_json, std::string> FirstScreen(std::string_view manifest, std::string_view graph);
// The cards of a graph: its main unit's and every function's. Nothing is checked.
int64_t CountCards(std::string_view graph);

// A module folder's manifest.json, graph.json and the regular files of its assets folder.
struct ModuleFiles {
  std::string manifest;
  std::string graph;
  std::map<std::string, std::string> images;
};
Result<ModuleFiles> ReadModuleFiles(const std::string& folder);

// The outcome of a check: the editor's description of the graph, and what is wrong with the
// manifest or with how it matches the graph.
struct CheckResult {
  Description description;
  std::string manifest_error;
  std::string capabilities_error;

  nlohmann::ordered_json ToJSON() const;
};
// Checks a manifest and graph with the images of files_dir's assets folder (none known when
// files_dir is empty). Every problem is inside the result.
CheckResult Check(std::string_view manifest, std::string_view graph, const std::string& files_dir);

// Packs a manifest, a graph and the images of files_dir (may be empty) as a module archive
// into out, once they read as a module whose id begins with "x.". The work folder (in the
// system's temporary folder, "qmmod-*") is removed whatever happens.
Status Package(std::string_view manifest, std::string_view graph, const std::string& files_dir, std::ostream& out);

}  // namespace quillmere::blueprint::studio
