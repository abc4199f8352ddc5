// A small pool of threads for work that may hang on a disk (a sleeping drive, a stuck
// network mount): at most `threads` tasks run at once and at most `queue` wait; a task
// beyond that is refused at once, so that a hung mount never piles up threads. Callers wait
// for a task's result with their own bound and drop a late one.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace quillmere {

class Workers {
 public:
  Workers(size_t threads, size_t queue) : max_threads_(threads), max_queue_(queue) {}
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  // Queues f; false, without running it, when the queue is full. Threads start on first
  // use, one more each time a task waits while fewer than `threads` run; the destructor
  // runs what is queued and joins them.
  bool TrySubmit(std::function<void()> f);

 private:
  void Loop();

  const size_t max_threads_, max_queue_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stop_ = false;
};

}  // namespace quillmere
