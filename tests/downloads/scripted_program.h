// A module program for the tests of module bindings: each call is answered with the next
// answer queued for its method, and every call is recorded.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "modules/external/module.h"
#include "modules/protocol/protocol.h"

namespace quillmere::downloads {

// A module program answering each call with the next answer the test queued for its method
// (the last one repeats); an answer {"error": code, "message": text} is a module error.
class ScriptedProgram final : public modules::external::Program {
 public:
  explicit ScriptedProgram(std::string id) : id_(std::move(id)) {}
  void Queue(const std::string& method, nlohmann::json answer) {
    std::lock_guard lock(mu_);
    answers_[method].push_back(std::move(answer));
  }
  std::vector<std::pair<std::string, nlohmann::json>> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t CountOf(const std::string& method) {
    size_t n = 0;
    for (const auto& [m, p] : Calls()) n += m == method;
    return n;
  }
  Status Call(const Context&, std::string_view method, const nlohmann::json& params, protocol::Answer* answer) override {
    nlohmann::json a;
    {
      std::lock_guard lock(mu_);
      calls_.emplace_back(std::string(method), params);
      std::vector<nlohmann::json>& q = answers_[std::string(method)];
      if (q.empty()) {
        a = nlohmann::json::object();
      } else {
        a = q.front();
        if (q.size() > 1) q.erase(q.begin());
      }
    }
    if (a.contains("error")) return Fail(Error::Make(protocol::Error(a["error"].get<std::string>(), a.value("message", ""))));
    if (answer) {
      answer->result = a;
      answer->has_result = true;
    }
    return Ok();
  }
  Status Check(const Context&) override { return Ok(); }
  void Close() override {}
  void Configure(const Context&, bool, const modules::Values&) override {}
  modules::Manifest Manifest() const override { return {.id = id_}; }
  Status Purge(const Context&) override { return Ok(); }
  std::string Unavailable() const override { return ""; }
  std::vector<modules::Notice> Notices() const override { return {}; }

 private:
  std::string id_;
  std::mutex mu_;
  std::map<std::string, std::vector<nlohmann::json>> answers_;
  std::vector<std::pair<std::string, nlohmann::json>> calls_;
};

}  // namespace quillmere::downloads
