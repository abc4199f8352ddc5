// One-shot timers run on one shared background thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/time.h"

namespace quillmere {

// A pending call of a function after a delay. Stop cancels it if it has not started yet.
// The function runs on the timer thread and must not block for long.
class Timer {
 public:
  Timer() = default;
  Timer(Timer&& other) noexcept : id_(other.id_) { other.id_ = 0; }
  Timer& operator=(Timer&& other) noexcept;
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;
  // Not stopped by destruction: a fire-and-forget timer is dropped; call Stop to cancel.
  ~Timer() = default;

  // Returns true when the call was cancelled before it started.
  bool Stop();
  bool Armed() const { return id_ != 0; }

 private:
  friend Timer AfterFuncAt(Time when, std::function<void()> f);
  explicit Timer(uint64_t id) : id_(id) {}
  uint64_t id_ = 0;
};

// Runs f once after d (at once, on the timer thread, when d <= 0).
Timer AfterFunc(Duration d, std::function<void()> f);
Timer AfterFuncAt(Time when, std::function<void()> f);

}  // namespace quillmere
