#include "jobs/signal.h"

#include <algorithm>
#include <condition_variable>

namespace quillmere::jobs {

struct Signal::Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool poked = false;

  void Poke() {
    {
      std::lock_guard lock(mu);
      poked = true;
    }
    cv.notify_all();
  }
};

void Signal::Notify() {
  // Poked under the slot's lock: a waiter removes itself under that lock before it goes
  // away, so no poke can reach a waiter that has left. (The lock order is always the
  // slot's, then the waiter's.)
  std::lock_guard lock(mu_);
  pending_ = true;
  for (Waiter* w : waiters_) w->Poke();
}

bool Signal::TryTake() {
  std::lock_guard lock(mu_);
  return std::exchange(pending_, false);
}

void Signal::Add(Waiter* w) {
  std::lock_guard lock(mu_);
  waiters_.push_back(w);
}

void Signal::Remove(Waiter* w) {
  std::lock_guard lock(mu_);
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
}

int Signal::WaitAny(const Context& ctx, std::initializer_list<Signal*> signals, std::optional<Time> until) {
  auto take = [&]() -> int {
    int i = 0;
    for (Signal* s : signals) {
      if (s && s->TryTake()) return i;
      i++;
    }
    return kTimedOut;
  };
  if (int got = take(); got >= 0) return got;
  if (ctx.Done()) return kDone;

  Waiter w;
  for (Signal* s : signals) {
    if (s) s->Add(&w);
  }
  int result = kTimedOut;
  {
    DoneRegistration reg = ctx.OnDone([&w] { w.Poke(); });
    while (true) {
      if (int got = take(); got >= 0) {
        result = got;
        break;
      }
      if (ctx.Done()) {
        result = kDone;
        break;
      }
      std::unique_lock lock(w.mu);
      if (!w.poked) {
        if (until) {
          if (w.cv.wait_until(lock, *until) == std::cv_status::timeout && !w.poked) {
            result = kTimedOut;
            break;
          }
        } else {
          w.cv.wait(lock);
        }
      }
      w.poked = false;
    }
  }
  for (Signal* s : signals) {
    if (s) s->Remove(&w);
  }
  return result;
}

}  // namespace quillmere::jobs
