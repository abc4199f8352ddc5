// Log levels and the run-time threshold.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"
#include "base/time.h"

namespace quillmere::logging {

// Levels are signed integers; a level between two names prints as the lower name and the
// distance ("INFO+2").
inline constexpr int kDebug = -4;
inline constexpr int kInfo = 0;
inline constexpr int kWarn = 4;
inline constexpr int kError = 8;

// "DEBUG", "INFO", "WARN", "ERROR", or "WARN+2" and the like.
std::string LevelName(int level);
// Reads "warn", "INFO", "warn+2", "debug-1" (the forms of QUILLMERE_LOG_LEVEL).
Result<int> ParseLevel(std::string_view text);

// The longest a temporary level stays in force.
inline constexpr quillmere::Duration kMaxTemporaryLevel = std::chrono::hours(24);

// Arms a one-shot call after a delay and returns the function that cancels it. The default
// uses the shared timer thread; tests hand in one they fire themselves.
using Scheduler = std::function<std::function<void()>(quillmere::Duration, std::function<void()>)>;

// The output threshold of a logger: the level configured at start, which can be replaced
// for a limited time before it falls back to that base by itself. Shared by the logger and
// the endpoint that changes it (hold it in a shared_ptr: NewLevel).
class Level {
 public:
  explicit Level(int level, Scheduler scheduler = nullptr, std::function<quillmere::Time()> now = nullptr);
  ~Level();
  Level(const Level&) = delete;
  Level& operator=(const Level&) = delete;

  // The level in force now, read without a lock (the line writer calls it on every record).
  int Current() const { return state_->v.load(std::memory_order_relaxed); }
  struct Reading {
    int level;
    quillmere::Time until;  // zero when no temporary level is in force
  };
  Reading Get() const;
  int Base() const { return state_->base; }
  // Makes level current; when it differs from the base it falls back after d (d <= 0 or
  // more than 24 hours means 24 hours). Returns the fall-back time, zero when level is the
  // base. Only the fall-back armed by the latest Set ever restores the base.
  quillmere::Time Set(int level, quillmere::Duration d);

 private:
  struct State {
    std::atomic<int> v;
    int base;
    std::mutex mu;
    quillmere::Time until{};
    std::function<void()> stop;
    uint64_t generation = 0;
  };
  std::shared_ptr<State> state_;
  Scheduler scheduler_;
  std::function<quillmere::Time()> now_;
};

std::shared_ptr<Level> NewLevel(int level);

}  // namespace quillmere::logging
