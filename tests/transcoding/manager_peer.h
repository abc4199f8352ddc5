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
  // The watch's release step, the lead read as the watch reads it (its run since `since`).
  static bool Ahead(Manager& m, const id::ID& s, Time since) {
    std::shared_ptr<Entry> e = Of(m, s);
    std::shared_ptr<Run> run;
    Duration lead;
    {
      std::lock_guard lock(m.mu_);
      run = e->run;
      lead = run->Offset() + run->Position() - m.PlayerAtLocked(*e, run->Offset(), since);
    }
    return m.ParkAhead(e, run, lead);
  }
  // One tick of the return task of a parked conversion; true when the task would end.
  static bool Return(Manager& m, const id::ID& s, bool& warned) { return m.ReclaimTick(Of(m, s), warned); }
  static void SetRelease(Manager& m, bool on) { m.release_ = on; }
  // Parks the conversion at once, as the watch does far ahead of its player.
  static bool ParkNow(Manager& m, const id::ID& s) {
    std::shared_ptr<Entry> e = Of(m, s);
    std::shared_ptr<Run> run;
    {
      std::lock_guard lock(m.mu_);
      run = e->run;
    }
    return m.ParkAhead(e, run, Duration::max());
  }
  template <typename F>
  static auto Read(Manager& m, const id::ID& s, F f) {
    std::shared_ptr<Entry> e = Of(m, s);
    std::lock_guard lock(m.mu_);
    return f(*e);
  }
};

}  // namespace quillmere::transcoding
