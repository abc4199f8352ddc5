// Modules that are not built into the server: a folder whose manifest.json declares what
// the module is and what it may do. This package reads and checks that file (Definition,
// ParseDefinition) and gives the module contract's view of it (Definition::Manifest).
//
//   Result<Definition> def = ParseDefinition(in);   // the first broken rule, or the record
//   modules::Manifest m = def->Manifest(data_dir);  // what administrators are shown
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "blueprint/cards.h"
#include "blueprint/program.h"
#include "modules/modules.h"

namespace quillmere::modules::external {

// The largest manifest read, in bytes.
inline constexpr size_t kMaxManifest = 262144;
// The module protocol this server speaks.
inline constexpr int64_t kProtocol = 1;
// The one engine module, and the graph formats the server reads.
inline constexpr std::string_view kEngineID = "engine.blueprint";
inline constexpr int64_t kMinFormat = 1;
inline constexpr int64_t kMaxFormat = 2;
// The kind of an engine module.
inline constexpr std::string_view kKindEngine = "engine";
// The extra setting of a module that calls an address the administrator writes.
inline constexpr std::string_view kLocalNetwork = "local_network";

// The destination texts of the contract view, for the capabilities that name no host.
inline constexpr std::string_view kRawHost = "tout hôte, réseau local et ce serveur compris, sans contrôle";
inline constexpr std::string_view kConfiguredHost =
    "l'adresse que vous réglez (sur votre réseau local seulement si vous le cochez)";
inline constexpr std::string_view kPublicHost =
    "toute adresse publique d'Internet (jamais votre réseau local ni ce serveur)";

// The engine a described module is run by.
struct EngineRef {
  std::string id;
  int64_t format = 0;
};

// Direct network access of the program itself.
struct RawUse {
  std::string why;
};
// Calls to the address(es) written into one text setting.
struct ConfiguredUse {
  std::string setting;
  std::string why;
  std::vector<std::string> receives;
};
// Calls to any public address.
struct PublicUse {
  std::string why;
  std::vector<std::string> receives;
};

struct Capabilities {
  std::vector<Use> network_hosts;
  std::optional<RawUse> network_raw;
  std::optional<ConfiguredUse> network_configured;
  std::optional<PublicUse> network_public;
  bool storage = false;   // a described module keeps values of its own
  int64_t timer_min = 0;  // its shortest timer period, in minutes
};

// One setting the administrator fills in.
struct SettingDef {
  std::string key;
  std::string label;
  std::string help;
  std::string type;
  // The default as the manifest wrote it (JSON bytes, never decoded as a tree: a default
  // nested a hundred thousand deep costs nothing); empty when absent.
  std::string default_json;
  std::optional<int64_t> min, max;
  std::vector<ChoiceOption> choices;
  bool required = false;

  // A default that is neither absent nor null.
  bool HasDefault() const;
  // Whether the default fits the type (no default always does).
  bool DefaultFits() const;
};

// One page the module contributes to the apps.
struct SurfaceDef {
  std::string name;
  std::string placement;
  std::map<std::string, bool> clients;  // client -> shown there by default
  std::string audience;
  int64_t refresh_s = 0;
  std::map<std::string, std::string> label;  // language -> text
  std::string icon;
  std::string custom_icon;
  bool essential = false;
  int64_t since = 0;
};

// A module's manifest.json. A plain value.
struct Definition {
  int64_t protocol = 0;
  std::string id;
  std::string version;
  std::string name;
  std::string description;
  std::string category;
  std::string support;
  std::vector<std::string> requires_;
  std::string program;
  std::string kind;
  std::vector<int64_t> formats;
  std::optional<EngineRef> engine;
  Capabilities capabilities;
  std::vector<SettingDef> settings;
  std::vector<std::string> roles;
  std::vector<SurfaceDef> surfaces;
  std::map<std::string, std::vector<std::string>> icons;  // icon name -> SVG path data
  // A described module's graph.json as read, and what its checked graph does: both set by
  // LoadGraph; the analysis is absent until then.
  std::string graph;
  std::optional<blueprint::Analysis> analysis;

  bool IsEngine() const { return kind == kKindEngine; }
  bool IsDescribed() const { return engine.has_value(); }

  // The texts a module wrote, cleaned as every module text is (in place).
  void Clean();
  // The first broken rule, or nothing.
  Status Validate() const;
  // The contract's view of a valid manifest; data_dir is the module's data folder.
  modules::Manifest Manifest(std::string_view data_dir) const;
};

// Reads, cleans and checks one manifest (at most kMaxManifest bytes). A read failure is
// returned as it is; "manifest too large"; "manifest: <why>" when it does not decode into
// the record (unknown keys are refused at every level); "manifest: something follows the
// value"; otherwise the first broken rule.
Result<Definition> ParseDefinition(std::istream& in);
// The same over bytes already read (the size rule included).
Result<Definition> ParseDefinitionBytes(std::string_view data);

// --- Described modules: a folder of manifest.json, graph.json and an assets folder. ---

// Reads a module folder: its manifest, then, for a described module, its graph (LoadGraph).
Result<Definition> ReadModule(const std::string& folder);
// Reads, checks and compares a described module's graph.json with its manifest, keeping the
// bytes and the analysis in def; does nothing for any other module.
Status LoadGraph(Definition& def, const std::string& folder);
// The checker's environment of a module: its settings' types, its surfaces' placements,
// and its images (absent when folder is empty).
blueprint::Env BlueprintEnv(const Definition& def, const std::string& folder);
// The image names of the module's assets folder, in name order; none when it cannot be read.
std::vector<std::string> ListAssets(const std::string& folder);
// Whether a graph does what the manifest says: a check error of code "manifest" listing
// every difference otherwise.
Status Matches(const Definition& def, const blueprint::Analysis& a);
// The differences of the data flows alone, sorted.
std::vector<std::string> MatchesFlows(const Definition& def, const blueprint::Analysis& a);

// The steps of the check, for tests.
Status ValidHost(std::string_view host);
bool IconNumbersFit(std::string_view path);

}  // namespace quillmere::modules::external
