/*
 * Runs functions at set times on one background thread. AfterFunc and AfterFuncAt queue the
 * function and hand back a Timer holding only its id, with which Stop takes it out again. The
 * queue, the index and the stop flag are shared between callers and the thread under one mutex,
 * which is released while a function runs.
 */
#include "base/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace quillmere {

namespace {

// The process-wide timer thread. It starts with the first timer and is joined when the
// process exits.
class TimerService {
 public:
  static TimerService& Get() {
    static TimerService service;
    return service;
  }

  uint64_t Add(Time when, std::function<void()> f) {
    std::unique_lock lock(mu_);
    if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
    // Ids begin at 1, because 0 marks a Timer that holds nothing.
    uint64_t id = ++next_id_;
    auto it = queue_.emplace(when, Entry{id, std::move(f)});
    index_.emplace(id, it);
    // The thread may be sleeping until a later time than this one, so it has to look again.
    cv_.notify_all();
    return id;
  }

  bool Remove(uint64_t id) {
    std::unique_lock lock(mu_);
    auto it = index_.find(id);
    if (it == index_.end()) return false;
    queue_.erase(it->second);
    index_.erase(it);
    return true;
  }

  // Calls still queued are dropped; one already running is waited for.
  ~TimerService() {
    {
      std::unique_lock lock(mu_);
      stopping_ = true;
      cv_.notify_all();
    }
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct Entry {
    uint64_t id;
    std::function<void()> f;
  };

  void Loop() {
    std::unique_lock lock(mu_);
    while (!stopping_) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = queue_.begin();
      Time now = Now();
      if (first->first > now) {
        // A copy: while waiting, the entry may be removed and its node freed.
        const Time next = first->first;
        cv_.wait_until(lock, next);
        continue;
      }
      Entry e = std::move(first->second);
      // Taken out of both containers before the call, so Stop returns false once the function is
      // about to run.
      index_.erase(e.id);
      queue_.erase(first);
      // Unlocked so that f can itself start or stop timers without a deadlock.
      lock.unlock();
      e.f();
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Time, Entry> queue_;
  // Multimap iterators stay valid while other entries come and go, so they can be kept here.
  std::map<uint64_t, std::multimap<Time, Entry>::iterator> index_;
  uint64_t next_id_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

Timer& Timer::operator=(Timer&& other) noexcept {
  // Without this test, assigning a timer to itself would clear its id. A call held before the
  // assignment is not cancelled.
  if (this != &other) {
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

bool Timer::Stop() {
  if (id_ == 0) return false;
  bool removed = TimerService::Get().Remove(id_);
  id_ = 0;
  return removed;
}

Timer AfterFunc(Duration d, std::function<void()> f) { return AfterFuncAt(Now() + d, std::move(f)); }

Timer AfterFuncAt(Time when, std::function<void()> f) {
  return Timer(TimerService::Get().Add(when, std::move(f)));
}

}  // namespace quillmere
