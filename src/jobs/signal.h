// A one-slot wake-up: Notify never blocks, and notifications that arrive before the
// receiver looks coalesce into one. The queue wakes its runner with one when a job becomes
// ready now; the runner wakes its own loop with another when a job ends.
#pragma once

#include <initializer_list>
#include <mutex>
#include <optional>
#include <vector>

#include "base/context.h"
#include "base/time.h"

namespace quillmere::jobs {

class Signal {
 public:
  Signal() = default;
  Signal(const Signal&) = delete;
  Signal& operator=(const Signal&) = delete;

  // Sets the slot; a slot already set stays as it is. Wakes whoever waits for it.
  void Notify();
  // Takes the pending notification: true when there was one.
  bool TryTake();

  // What ended a WaitAny.
  static constexpr int kTimedOut = -1;
  static constexpr int kDone = -2;
  // Waits for the first notification of any of the signals (absent ones are skipped) and
  // takes it, returning its position in the list; kDone when ctx ends first, kTimedOut when
  // the time passes first (no time: wait without a bound).
  static int WaitAny(const Context& ctx, std::initializer_list<Signal*> signals, std::optional<Time> until);

 private:
  struct Waiter;
  void Add(Waiter* w);
  void Remove(Waiter* w);

  std::mutex mu_;
  bool pending_ = false;
  std::vector<Waiter*> waiters_;
};

}  // namespace quillmere::jobs
