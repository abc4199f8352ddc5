// A scripted peer on loopback for the starters' trials: each path (the target up to its "?")
// answers its queued replies in turn, then its standing reply, else 404; every request is
// recorded.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "testing/test_server.h"

namespace quillmere::blueprint::examples::testing {

using quillmere::testing::Reply;
using quillmere::testing::SeenRequest;

class Scripted {
 public:
  Scripted() = default;
  Scripted(const Scripted&) = delete;
  Scripted& operator=(const Scripted&) = delete;

  // The next answer of path.
  void Add(const std::string& path, Reply r) {
    std::lock_guard lock(mu_);
    queued_[path].push_back(std::move(r));
  }
  void Add(const std::string& path, int status, std::string body,
           std::vector<std::pair<std::string, std::string>> headers = {}) {
    Add(path, Reply{.status = status, .headers = std::move(headers), .body = std::move(body)});
  }
  // What path answers once its queue is empty.
  void Always(const std::string& path, Reply r) {
    std::lock_guard lock(mu_);
    standing_[path] = std::move(r);
  }
  // Forgets the script and the requests seen.
  void Reset() {
    std::lock_guard lock(mu_);
    queued_.clear();
    standing_.clear();
    taken_ = server_.Requests().size();
  }
  // The requests since the last Reset or Take, and forgets them.
  std::vector<SeenRequest> Take() {
    std::vector<SeenRequest> all = server_.Requests();
    std::lock_guard lock(mu_);
    std::vector<SeenRequest> out(all.begin() + static_cast<std::ptrdiff_t>(std::min(taken_, all.size())), all.end());
    taken_ = all.size();
    return out;
  }
  std::string URL(std::string_view path = "/") const { return server_.URL(path); }
  int port() const { return server_.port(); }

 private:
  Reply Answer(const SeenRequest& r) {
    const std::string path = r.target.substr(0, r.target.find('?'));
    std::lock_guard lock(mu_);
    auto q = queued_.find(path);
    if (q != queued_.end() && !q->second.empty()) {
      Reply out = q->second.front();
      q->second.pop_front();
      return out;
    }
    auto s = standing_.find(path);
    if (s != standing_.end()) return s->second;
    return Reply{.status = 404, .body = "no script for " + path};
  }

  std::mutex mu_;
  std::map<std::string, std::deque<Reply>> queued_;
  std::map<std::string, Reply> standing_;
  size_t taken_ = 0;
  // Last: it answers through the members above from its first request on.
  quillmere::testing::TestServer server_{[this](const SeenRequest& r) { return Answer(r); }};
};

}  // namespace quillmere::blueprint::examples::testing
