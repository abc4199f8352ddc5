// What the starters' tests share: a starter's trial in a folder of the test, the sources
// of the tree, and the comparison of a builder's bytes with its golden file.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "blueprint/examples/examples.h"
#include "blueprint/studio/trial.h"
#include "testing/tempdir.h"

namespace quillmere::blueprint::examples::testing {

inline std::string ReadSource(const std::string& rel) {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/" + rel, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A builder's graph against tests/blueprint/examples/testdata/<name>.graph.json, written anew
// with QM_UPDATE_GOLDEN=1.
inline void ExpectGolden(const std::string& graph, const std::string& name) {
  const std::string path = std::string(QM_SOURCE_DIR) + "/tests/blueprint/examples/testdata/" + name + ".graph.json";
  if (std::getenv("QM_UPDATE_GOLDEN") != nullptr) std::ofstream(path, std::ios::binary) << graph;
  EXPECT_EQ(graph, ReadSource("tests/blueprint/examples/testdata/" + name + ".graph.json")) << name;
}

// Trials of one starter, the kept values of its runs in one trial folder.
class Trials {
 public:
  // The starter's images lie in the draft's files, as a draft started from it has them.
  explicit Trials(std::string_view key) : starter_(*Starter(key)), sealer_(engine::NewLocalSealer()) {
    std::filesystem::create_directories(dir_.Join("files/assets"));
    for (const auto& [name, bytes] : starter_.assets)
      std::ofstream(dir_.Join("files/assets/" + name), std::ios::binary) << bytes;
  }

  // Runs one event; a trial that cannot run at all fails the test.
  nlohmann::ordered_json Run(studio::TrialRequest req) const {
    req.manifest = starter_.manifest;
    req.graph = starter_.graph;
    Result<studio::TrialResult> r =
        studio::Trial(Context(), sealer_, dir_.Join("trial"), dir_.Join("files"),
                      [](std::string_view n) { return "/assets/" + std::string(n); }, req);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? *r : nlohmann::ordered_json();
  }
  const Files& starter() const { return starter_; }
  // The file of the kept values of the trials' person.
  std::string KeptFile() const { return dir_.Join("trial/blueprint/subjects/studio-trial-person.json"); }

 private:
  Files starter_;
  std::shared_ptr<engine::LocalSealer> sealer_;
  quillmere::testing::TempDir dir_;
};

}  // namespace quillmere::blueprint::examples::testing
