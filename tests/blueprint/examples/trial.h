// What the starters' tests share: a starter's trial in a folder of the test, the sources
// of the tree, and the comparison of a builder's bytes with its golden file.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "blueprint/check.h"
#include "blueprint/engine/engine.h"
#include "blueprint/examples/examples.h"
#include "blueprint/graph.h"
#include "blueprint/studio/trial.h"
#include "modules/external/external.h"
#include "modules/protocol/protocol.h"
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

  // Runs one event of the starter's graph, or of req.graph when given (a harness draft); a
  // trial that cannot run at all fails the test.
  nlohmann::ordered_json Run(studio::TrialRequest req) const {
    req.manifest = starter_.manifest;
    if (req.graph.empty()) req.graph = starter_.graph;
    Result<studio::TrialResult> r =
        studio::Trial(Context(), sealer_, dir_.Join("trial"), dir_.Join("files"),
                      [](std::string_view n) { return "/assets/" + std::string(n); }, req, declared);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? *r : nlohmann::ordered_json();
  }
  const Files& starter() const { return starter_; }
  // The maker of the client of the declared hosts (a fake's); the server's when empty.
  studio::ClientMaker declared;
  // The file of the kept values of the trials' person.
  std::string KeptFile() const { return dir_.Join("trial/blueprint/subjects/studio-trial-person.json"); }

 private:
  Files starter_;
  std::shared_ptr<engine::LocalSealer> sealer_;
  quillmere::testing::TempDir dir_;
};

// A starter's graph whose main unit is replaced by the cards of main: its variables and
// functions stay as the builder made them.
inline std::string WithMain(const std::string& graph, const build::B& main) {
  nlohmann::ordered_json g = nlohmann::ordered_json::parse(graph);
  nlohmann::ordered_json m = nlohmann::ordered_json::parse(main.JSON());
  g["nodes"] = m["nodes"];
  g["links"] = m["links"];
  return g.dump();
}

// The cards of a harness: an event.check calling one function with literal inputs and
// answering its outputs (as a JSON object) as the check's message.
inline void HarnessCards(build::B& h, std::string_view function, const build::Values& inputs,
                         const std::vector<std::string>& outputs) {
  h.N("ev", "event.check");
  h.N("call", "function.call", {{"function", function}}, inputs);
  build::Values fields;
  for (const std::string& o : outputs) fields[o] = "←call." + o;
  h.N("rec", "record.make", {{"fields", outputs}}, fields);
  h.N("out", "json.stringify", {}, {{"value", "←rec.record"}});
  h.N("ret", "return.check", {{"state", "ok"}}, {{"message", "←out.text"}});
  h.Then({"ev", "call", "ret"});
}

// A harness draft: the starter's graph with a main unit of only the harness's cards.
inline std::string Harness(const std::string& graph, std::string_view function, const build::Values& inputs,
                           const std::vector<std::string>& outputs) {
  build::B h;
  HarnessCards(h, function, inputs, outputs);
  return WithMain(graph, h);
}

// A harness draft whose check calls one function once per set of inputs, all in one run:
// the cards call_1, call_2 and so on.
inline std::string Calls(const std::string& graph, std::string_view function, const std::vector<build::Values>& calls) {
  build::B h;
  std::vector<std::string> chain = {h.N("ev", "event.check")};
  for (size_t i = 0; i < calls.size(); i++)
    chain.push_back(h.N("call_" + std::to_string(i + 1), "function.call", {{"function", function}}, calls[i]));
  chain.push_back(h.N("ret", "return.check", {{"state", "ok"}}));
  h.Then(chain);
  return WithMain(graph, h);
}

// A value compared without regard to the order of members.
inline nlohmann::json Plain(const nlohmann::ordered_json& j) { return nlohmann::json::parse(j.dump()); }

// The outputs of a call card of the harness's main unit, as the trial's trace shows them
// (long texts shortened).
inline nlohmann::json CallOutputs(const studio::TrialResult& r, std::string_view node = "call") {
  for (const nlohmann::ordered_json& step : r["steps"]) {
    if (!step.contains("function") && step.value("node", "") == node) return Plain(step.value("outputs", nlohmann::ordered_json()));
  }
  return nullptr;
}

// What the server receives of a role call: the answer, or the error with its reason and wait.
inline nlohmann::json Outcome(const Result<engine::Answer>& a) {
  if (a) return {{"answer", Plain(*a)}};
  const auto* p = As<protocol::Error>(a.error());
  if (p == nullptr) return {{"not a protocol error", a.error().Message()}};
  nlohmann::json j = {{"error", p->Message()}};
  if (!p->reason.empty()) j["reason"] = p->reason;
  if (p->retry_after != 0) j["retry_after"] = p->retry_after;
  return j;
}

// A starter's graph (or a harness of it) checked under its manifest, as a module's engine
// runs it.
inline Result<std::shared_ptr<const Program>> Compile(const Files& starter, const std::string& graph) {
  Graph g = TRY(ParseBytes(graph));
  modules::external::Definition def = TRY(modules::external::ParseDefinitionBytes(starter.manifest));
  Program prog = TRY(Check(g, modules::external::BlueprintEnv(def, "")));
  return std::make_shared<const Program>(std::move(prog));
}

// An engine running it; o.dir is the caller's. A graph the checker refuses fails the test and
// gives none.
inline std::unique_ptr<engine::Engine> EngineOf(const Files& starter, const std::string& graph, engine::Options o) {
  Result<std::shared_ptr<const Program>> prog = Compile(starter, graph);
  EXPECT_TRUE(prog) << (prog ? "" : prog.error().Message());
  if (!prog) return nullptr;
  return engine::New(*prog, std::move(o));
}

}  // namespace quillmere::blueprint::examples::testing
