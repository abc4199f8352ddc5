// Shared helpers of the live TV tests: the callers, and a loopback server of fixed pages
// that records what was fetched.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "identity/identity.h"
#include "testing/test_server.h"

namespace quillmere::livetv {

// A status meaning: send these bytes as they are instead of an HTTP answer.
inline constexpr int kNoHTTP = -1;

inline identity::Principal TestViewer() {
  identity::Principal p;
  p.role = identity::kRoleAdult;
  p.policy.live_tv_allowed = true;
  p.network = std::string(identity::kNetworkLocal);
  return p;
}

inline identity::Principal TestAdmin() {
  identity::Principal p = TestViewer();
  p.role = identity::kRoleAdmin;
  return p;
}

// Pages by path; any other path answers 404.
class Pages {
 public:
  void Serve(const std::string& path, std::string body, int status = 200) {
    std::lock_guard lock(mu_);
    pages_[path] = {status, std::move(body)};
  }
  int Fetches(const std::string& path) {
    int n = 0;
    for (const testing::SeenRequest& r : server_.Requests()) n += r.target == path ? 1 : 0;
    return n;
  }
  std::string URL(const std::string& path) const { return server_.URL(path); }
  testing::TestServer& server() { return server_; }

 private:
  std::mutex mu_;
  std::map<std::string, std::pair<int, std::string>> pages_;
  testing::TestServer server_{[this](const testing::SeenRequest& r) {
    std::lock_guard lock(mu_);
    auto it = pages_.find(r.target);
    if (it == pages_.end()) return testing::Reply{.status = 404, .body = "absent"};
    if (it->second.first == kNoHTTP) return testing::Reply{.raw = it->second.second};
    return testing::Reply{.status = it->second.first, .body = it->second.second};
  }};
};

}  // namespace quillmere::livetv
