// A friend of the manager for tests: the watch's keep-up step taken with the test's own
// clock, and the entries read under the manager's lock.
#pragma once

#include <memory>
#include <mutex>

#include "transcoding/entry.h"
#include "transcoding/manager.h"

namespace quillmere::transcoding {

// The watch's steps, taken by the test.
struct ManagerPeer {
  static std::shared_ptr<Entry> Of(Manager& m, const id::ID& s) {
    std::lock_guard lock(m.mu_);
    return m.sessions_.at(s);
  }
  static bool Tick(Manager& m, const id::ID& s, Time now, bool paused = false) {
    std::shared_ptr<Entry> e = Of(m, s);
    std::shared_ptr<Run> run;
    {
      std::lock_guard lock(m.mu_);
      run = e->run;
    }
    return m.KeepUpCheck(e, run, now, paused);
  }
  template <typename F>
  static auto Read(Manager& m, const id::ID& s, F f) {
    std::shared_ptr<Entry> e = Of(m, s);
    std::lock_guard lock(m.mu_);
    return f(*e);
  }
};

}  // namespace quillmere::transcoding
