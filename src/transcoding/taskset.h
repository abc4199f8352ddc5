// Counted background tasks of a long-lived service (the conversion manager, the subtitle
// cache): each runs on a thread of its own, finished threads are joined as new tasks start,
// and Wait joins the rest. After Wait a task runs on the caller's thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace quillmere::transcoding {

class TaskSet {
 public:
  void Go(std::function<void()> f);
  void Wait();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t next_ = 0;
  bool closed_ = false;
  std::map<uint64_t, std::thread> live_;
  std::vector<std::thread> finished_;
};

}  // namespace quillmere::transcoding
