// The playback reaper with ticks and a clock of the test: the history purge at start and
// on every 60th tick, the idle expiry on every tick.
#include <gtest/gtest.h>

#include <atomic>

#include "app/internal.h"
#include "playback/service.h"
#include "playback/sqlstore/fixture.h"

namespace quillmere::app {
namespace {

class PlaybackReaper : public playback::sqlstore::PlaybackFixture {};

TEST_F(PlaybackReaper, PurgesAtStartAndHourlyAndExpiresEveryMinute) {
  // The history is kept one day; the episode's session ended two days ago.
  ASSERT_TRUE(store_->SetHistoryRetention(ctx_, 1, id::ID(), At(0)));
  Exec(Sprintf("UPDATE playback_sessions SET ended_at = %d, state = 'stopped', end_reason = 'stopped_by_client' "
               "WHERE id = %s",
               kT0 - 2 * 86400000LL, Lit(kEpisode)));
  std::atomic<Time> now{At(0)};
  playback::Options o;
  o.now = [&] { return now.load(); };
  auto svc = playback::NewService(store_, nullptr, nullptr, std::move(o));
  auto live = [&] { return One("SELECT count(*) FROM playback_sessions WHERE ended_at IS NULL"); };
  auto all = [&] { return One("SELECT count(*) FROM playback_sessions"); };

  int tick = 0;
  ReaperTicks ticks = [&](const Context&) {
    if (tick == 0) {
      // Purged at start, nothing expired before the first minute.
      EXPECT_EQ(all(), "2");
      EXPECT_EQ(live(), "2");
    }
    if (tick == 5) EXPECT_EQ(live(), "2") << "idle for 5 minutes exactly";
    if (tick == 6) EXPECT_EQ(live(), "0") << "idle for 6 minutes";
    if (tick == 59) {
      EXPECT_EQ(all(), "2") << "no purge before the hour";
      now = At(3 * 86400000LL);  // the next purge finds them past the retention
    }
    if (tick == 60) {
      EXPECT_EQ(all(), "0");
      return false;
    }
    ++tick;
    if (tick < 60) now = At(tick * 60000LL);
    return true;
  };
  RunPlaybackReaper(ctx_, *svc, logging::Logger(), ticks);
  EXPECT_EQ(tick, 60);
  EXPECT_EQ(One(Sprintf("SELECT count(*) FROM playback_session_events WHERE kind = 'ended' AND detail = 'idle'")), "0")
      << "removed with their sessions";
}

}  // namespace
}  // namespace quillmere::app
