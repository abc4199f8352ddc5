// Waiting in tests for something another process or thread will do.
#pragma once

#include <chrono>
#include <thread>

namespace quillmere::testing {

// Waits (polling every 10 ms) until cond holds; false after a generous bound of 10 s. Never
// a measure of speed: only a guard against waiting forever.
template <class F>
bool Eventually(F cond) {
  for (int i = 0; i < 1000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return cond();
}

}  // namespace quillmere::testing
