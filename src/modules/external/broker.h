// The answers to a module program's own calls on one channel (one broker per start).
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/result.h"
#include "modules/protocol/protocol.h"

namespace quillmere::modules::external {

class Module;

class Broker {
 public:
  // on_hello runs once, after the first accepted greeting; binary lets the channel send
  // attachments.
  Broker(Module& m, std::function<void()> on_hello, std::function<void()> binary)
      : m_(m), on_hello_(std::move(on_hello)), binary_(std::move(binary)) {}

  // The channel's handler of the program's calls.
  Result<protocol::Reply> Handle(const Context& ctx, std::string_view method, const nlohmann::json& params);

 private:
  Result<protocol::Reply> Hello(const nlohmann::json& params);
  Result<protocol::Reply> Log(const nlohmann::json& params);
  Result<protocol::Reply> Fetch(const Context& ctx, const nlohmann::json& params);
  Result<protocol::Reply> Secret(bool seal, const nlohmann::json& params);

  Module& m_;
  std::function<void()> on_hello_;
  std::function<void()> binary_;
  std::mutex mu_;
  bool greeted_ = false;
  bool log_started_ = false;
  std::chrono::steady_clock::time_point log_at_, byte_at_;
  int logs_ = 0;
  int64_t bytes_ = 0;
  int fetches_ = 0;
};

}  // namespace quillmere::modules::external
