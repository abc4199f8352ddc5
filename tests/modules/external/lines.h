// The lines a test's logger wrote, safe to read while the module's threads write.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/logging/logger.h"

namespace quillmere::modules::external {

class Lines {
 public:
  logging::Logger Logger() {
    return logging::NewWith(
        [this](std::string_view line) -> Status {
          std::lock_guard lock(mu_);
          lines_.emplace_back(line);
          return Ok();
        },
        "json", std::make_shared<logging::Level>(logging::kDebug), nullptr);
  }
  std::string Text() {
    std::lock_guard lock(mu_);
    std::string all;
    for (const std::string& l : lines_) all += l;
    return all;
  }
  // The JSON lines whose message begins with prefix.
  std::vector<nlohmann::json> Messages(std::string_view prefix) {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const std::string& l : lines_) {
      nlohmann::json j = nlohmann::json::parse(l, nullptr, false);
      if (j.is_object() && j.value("msg", "").starts_with(prefix)) out.push_back(j);
    }
    return out;
  }
  // Waits until the text holds s.
  bool WaitFor(const std::string& s, Duration limit = std::chrono::seconds(30)) {
    auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (Text().find(s) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace quillmere::modules::external
