// The module_fixture program installed as a module and bound by the metadata parts'
// binding function: it runs through the real launcher (quillmere module-exec), answers the
// role methods fixture.json gives it, and logs each of those calls to calls.jsonl in its
// data folder.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/metadata.h"
#include "modules/external/external.h"
#include "modules/external/module.h"

namespace quillmere::app {

using namespace std::chrono_literals;

// Binds the fixture as module id (with those roles, which only a described module's manifest
// may declare, so they are set on the definition) under dir, with its data in data_dir.
inline BoundModule BindFixture(const MetadataParts& parts, const std::string& dir, const std::string& id,
                               std::vector<std::string> roles, const nlohmann::json& fixture,
                               const std::string& data_dir) {
  std::string bin = dir + "/" + id + "/bin";
  std::filesystem::create_directories(bin);
  if (!std::filesystem::exists(bin + "/fixture")) std::filesystem::copy_file(QM_FIXTURE, bin + "/fixture");
  std::ofstream(bin + "/fixture.json") << nlohmann::json({{"module", id}, {"answers", fixture}}).dump();
  nlohmann::json manifest = {{"protocol", 1},         {"id", id},          {"name", "Module d'essai"},
                             {"category", "metadata"}, {"support", "validated"}, {"program", "fixture"},
                             {"settings", nlohmann::json::array()}};
  modules::external::Definition def = modules::external::ParseDefinitionBytes(manifest.dump()).value();
  def.roles = std::move(roles);
  modules::external::Options o{.data_dir = data_dir,
                               .launcher = QM_BINARY_DIR "/quillmere",
                               .launcher_args = {"module-exec"},
                               .development = true,
                               .min_backoff = 20ms,
                               .max_backoff = 100ms};
  return parts.Bind(bin, std::move(def), std::move(o));
}

// The role-method calls the fixture received, in order.
inline std::vector<nlohmann::json> FixtureCalls(const std::string& data_dir, const std::string& id) {
  std::vector<nlohmann::json> out;
  std::ifstream in(data_dir + "/modules/" + id + "/data/calls.jsonl");
  for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
  return out;
}

}  // namespace quillmere::app
