// A YouTube Music module program for the tests: one answer (or module error, or silence until
// the call's context ends) per method, a hook that may change it per call, every call kept.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "modules/external/module.h"
#include "modules/protocol/protocol.h"

namespace quillmere::downloads::fakes {

struct Answer {
  nlohmann::json result;
  std::string code, message;  // a module error when code is set
  bool silent = false;
};

class YTMusicProgram final : public modules::external::Program {
 public:
  void Set(const std::string& method, Answer a) {
    std::lock_guard lock(mu_);
    answers_[method] = std::move(a);
  }
  // Runs for every call, under the program's lock, on the answer about to be given.
  void Hook(std::function<void(const std::string&, const nlohmann::json&, Answer&)> h) {
    std::lock_guard lock(mu_);
    hook_ = std::move(h);
  }
  std::vector<std::pair<std::string, nlohmann::json>> Calls(const std::string& method = "") {
    std::lock_guard lock(mu_);
    std::vector<std::pair<std::string, nlohmann::json>> out;
    for (const auto& c : calls_)
      if (method.empty() || c.first == method) out.push_back(c);
    return out;
  }
  nlohmann::json Last(const std::string& method) {
    std::vector<std::pair<std::string, nlohmann::json>> c = Calls(method);
    return c.empty() ? nlohmann::json() : c.back().second;
  }

  Status Call(const Context& ctx, std::string_view method, const nlohmann::json& params,
              protocol::Answer* answer) override {
    Answer a;
    {
      std::lock_guard lock(mu_);
      calls_.push_back({std::string(method), params});
      auto it = answers_.find(std::string(method));
      if (it == answers_.end()) return Fail(Error::Make(protocol::Error("unknown", "no such method")));
      a = it->second;
      if (hook_) hook_(std::string(method), params, a);
    }
    if (a.silent) {
      ctx.Wait();
      return Fail(ctx.Err());
    }
    if (!a.code.empty()) return Fail(Error::Make(protocol::Error(a.code, a.message)));
    if (answer) {
      answer->result = a.result;
      answer->has_result = true;
    }
    return Ok();
  }
  Status Check(const Context&) override { return Ok(); }
  void Close() override {}
  void Configure(const Context&, bool, const modules::Values&) override {}
  modules::Manifest Manifest() const override { return {.id = "downloads.ytmusic"}; }
  Status Purge(const Context&) override { return Ok(); }
  std::string Unavailable() const override { return ""; }
  std::vector<modules::Notice> Notices() const override { return {}; }

 private:
  std::mutex mu_;
  std::map<std::string, Answer> answers_;
  std::function<void(const std::string&, const nlohmann::json&, Answer&)> hook_;
  std::vector<std::pair<std::string, nlohmann::json>> calls_;
};

}  // namespace quillmere::downloads::fakes
