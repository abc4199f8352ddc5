// A counting semaphore whose waiters leave when their context ends: a bounded number of
// holders at once (thumbnails made two at a time), or one holder across a slow request that
// others wait behind only as long as their own request lasts.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/context.h"
#include "base/result.h"

namespace quillmere {

class Slots {
 public:
  explicit Slots(int n) : free_(n) {}
  // Ctx's error when it ends first.
  Status Acquire(const Context& ctx);
  void Release();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int free_;
};

// Holds one slot from a successful Acquire until it goes out of scope.
class SlotHold {
 public:
  explicit SlotHold(Slots& s) : s_(&s) {}
  SlotHold(const SlotHold&) = delete;
  SlotHold& operator=(const SlotHold&) = delete;
  ~SlotHold() { s_->Release(); }

 private:
  Slots* s_;
};

}  // namespace quillmere
