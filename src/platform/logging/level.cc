/*
 * Holds the logging threshold in a block shared with the pending fall-back call, so that a
 * temporary level returns to the base by itself. Set cancels the earlier fall-back, stores the new
 * level and arms the next one, while the lock and a generation counter decide which fall-back may
 * still act.
 */
#include "platform/logging/level.h"

#include "base/timer.h"
#include "platform/config/config.h"

namespace quillmere::logging {

std::string LevelName(int level) { return config::LevelName(level); }

Result<int> ParseLevel(std::string_view text) { return config::ParseLevel(text); }

namespace {

std::function<void()> TimerScheduler(quillmere::Duration d, std::function<void()> f) {
  auto timer = std::make_shared<Timer>(AfterFunc(d, std::move(f)));
  return [timer] { timer->Stop(); };
}

}  // namespace

Level::Level(int level, Scheduler scheduler, std::function<quillmere::Time()> now)
    : state_(std::make_shared<State>()),
      scheduler_(scheduler ? std::move(scheduler) : Scheduler(TimerScheduler)),
      now_(now ? std::move(now) : std::function<quillmere::Time()>(Now)) {
  state_->v.store(level);
  state_->base = level;
}

Level::~Level() {
  std::unique_lock lock(state_->mu);
  if (state_->stop) state_->stop();
  state_->stop = nullptr;
  // Also stops a fall-back that already holds the state and is waiting for the lock.
  ++state_->generation;
}

Level::Reading Level::Get() const {
  std::unique_lock lock(state_->mu);
  return {state_->v.load(), state_->until};
}

quillmere::Time Level::Set(int level, quillmere::Duration d) {
  std::unique_lock lock(state_->mu);
  if (state_->stop) state_->stop();
  state_->stop = nullptr;
  // A fall-back already fired and waiting for the lock sees a newer generation and does
  // nothing.
  uint64_t generation = ++state_->generation;
  state_->v.store(level);
  state_->until = quillmere::Time{};
  if (level == state_->base) return quillmere::Time{};
  // A d of zero or of 48 hours becomes 24 hours.
  if (d <= quillmere::Duration::zero() || d > kMaxTemporaryLevel) d = kMaxTemporaryLevel;
  state_->until = now_() + d;
  std::weak_ptr<State> weak = state_;
  // The scheduler is called with the lock held, so it must not run the callback before it returns.
  // The weak pointer keeps a pending call from holding the state alive.
  state_->stop = scheduler_(d, [weak, generation] {
    std::shared_ptr<State> s = weak.lock();
    if (!s) return;
    std::unique_lock l(s->mu);
    if (s->generation != generation) return;
    s->v.store(s->base);
    s->until = quillmere::Time{};
    s->stop = nullptr;
  });
  return state_->until;
}

std::shared_ptr<Level> NewLevel(int level) { return std::make_shared<Level>(level); }

}  // namespace quillmere::logging
