/*
 * Each task gets its own thread, which on ending moves its handle from live_ to finished_ for a
 * later Go or Wait to join.
 */
#include "transcoding/taskset.h"

namespace quillmere::transcoding {

void TaskSet::Go(std::function<void()> f) {
  std::vector<std::thread> reap;
  {
    std::lock_guard lock(mu_);
    reap.swap(finished_);
    if (!closed_) {
      const uint64_t id = next_++;
      live_.emplace(id, std::thread([this, id, f = std::move(f)] {
                      f();
                      std::lock_guard l(mu_);
                      // Go holds mu_ across the emplace, so even an instant task finds its entry.
                      auto it = live_.find(id);
                      finished_.push_back(std::move(it->second));
                      live_.erase(it);
                      cv_.notify_all();
                    }));
      // A moved-from std::function may still hold its target; clearing it stops a second run
      // below.
      f = nullptr;
    }
  }
  for (std::thread& t : reap) t.join();
  // After Wait no thread is started any more: the task runs on the caller's thread.
  if (f) f();
}

void TaskSet::Wait() {
  std::unique_lock lock(mu_);
  // Closed first, so live_ can only shrink during the wait.
  closed_ = true;
  cv_.wait(lock, [&] { return live_.empty(); });
  std::vector<std::thread> reap;
  reap.swap(finished_);
  lock.unlock();
  for (std::thread& t : reap) t.join();
}

}  // namespace quillmere::transcoding
