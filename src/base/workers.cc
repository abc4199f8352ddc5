/*
 * Runs queued tasks on threads started as the queue grows. One mutex guards all the shared state
 * but is released while a task runs.
 */
#include "base/workers.h"

namespace quillmere {

Workers::~Workers() {
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  for (std::thread& t : threads_) t.join();
}

bool Workers::TrySubmit(std::function<void()> f) {
  {
    std::lock_guard l(mu_);
    if (stop_ || queue_.size() >= max_queue_) return false;
    queue_.push_back(std::move(f));
    // A notified thread counts as idle until it holds the lock again, so one idle thread and two
    // queued tasks start another.
    if (idle_ < queue_.size() && threads_.size() < max_threads_) threads_.emplace_back([this] { Loop(); });
  }
  cv_.notify_one();
  return true;
}

void Workers::Loop() {
  std::unique_lock l(mu_);
  while (true) {
    idle_++;
    cv_.wait(l, [&] { return stop_ || !queue_.empty(); });
    idle_--;
    if (queue_.empty()) return;  // stopping, nothing left
    std::function<void()> f = std::move(queue_.front());
    queue_.pop_front();
    l.unlock();
    f();
    l.lock();
  }
}

}  // namespace quillmere
