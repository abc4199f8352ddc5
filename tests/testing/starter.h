// A built-in starter laid out as a module folder, as an administrator installs one from its
// file. A test that includes it links the blueprint examples library.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "blueprint/examples/examples.h"

namespace quillmere::testing {

// Lays a starter out as a module folder: its manifest (under another id when given, as a
// draft started from it, or the official repository's copy, has) and graph, and its images.
inline void WriteStarter(const std::string& key, const std::string& folder, const std::string& id = "") {
  std::optional<blueprint::examples::Files> s = blueprint::examples::Starter(key);
  ASSERT_TRUE(s) << key;
  std::filesystem::create_directories(folder + "/assets");
  if (!id.empty()) {
    nlohmann::ordered_json m = nlohmann::ordered_json::parse(s->manifest);
    m["id"] = id;
    s->manifest = m.dump(2) + "\n";
  }
  std::ofstream(folder + "/manifest.json", std::ios::binary) << s->manifest;
  std::ofstream(folder + "/graph.json", std::ios::binary) << s->graph;
  for (const auto& [name, bytes] : s->assets) std::ofstream(folder + "/assets/" + name, std::ios::binary) << bytes;
}

}  // namespace quillmere::testing
