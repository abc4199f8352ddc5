// The playback reaper with ticks and a clock of the test: the history purge at start and
// on every 60th tick, the idle expiry on every tick. The subtitle sweep with its timer and
// clock.
#include <gtest/gtest.h>

#include <atomic>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/internal.h"
#include "catalog/sqlstore/store.h"
#include "playback/service.h"
#include "playback/sqlstore/fixture.h"
#include "subtitles/subtitles.h"
#include "testing/catalog_fixture.h"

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
    if (tick == 5) { EXPECT_EQ(live(), "2") << "idle for 5 minutes exactly"; }
    if (tick == 6) { EXPECT_EQ(live(), "0") << "idle for 6 minutes"; }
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

class SubtitleSweep : public testing::CatalogFixture {};

TEST_F(SubtitleSweep, FilesGoneForThirtyDaysLoseTheirFolders) {
  const Time now = FromUnixMilli(200LL * 86400000);
  auto deleted = [&](int file, int days) {
    Exec("UPDATE media_files SET presence = 'deleted', presence_since = ? WHERE id = ?",
         {UnixMilli(now - hours(24 * days)), Id(file).Bytes()});
  };
  deleted(kAmelieFile, 29);
  deleted(kAmelieCutFile, 31);
  subtitles::Store store(tmp_.Join("subtitles"));
  const id::ID unknown = id::New();
  for (const id::ID& f : {Id(kAmelieFile), Id(kAmelieCutFile), Id(kEp101File), unknown}) {
    std::filesystem::create_directories(store.Dir() + "/" + f.String());
    std::ofstream(store.Dir() + "/" + f.String() + "/1.fre.srt") << "1\n00:00:01,000 --> 00:00:02,000\nx\n";
  }
  std::ostringstream out;
  logging::Logger log = logging::NewWith(logging::StreamSink(out), "json", nullptr, nullptr);
  std::vector<Duration> waits;
  SweepTimer timer{.wait = [&](const Context&, Duration d) {
                     waits.push_back(d);
                     return waits.size() < 3;
                   },
                   .now = [&] { return now; }};
  SweepSubtitles(ctx_, store, *catalog::sqlstore::New(db()), log, timer);
  EXPECT_EQ(waits, (std::vector<Duration>{minutes(10), hours(24), hours(24)}));
  EXPECT_TRUE(std::filesystem::exists(store.Dir() + "/" + Id(kAmelieFile).String())) << "deleted 29 days ago";
  EXPECT_TRUE(std::filesystem::exists(store.Dir() + "/" + Id(kEp101File).String())) << "present";
  EXPECT_FALSE(std::filesystem::exists(store.Dir() + "/" + Id(kAmelieCutFile).String())) << "deleted 31 days ago";
  EXPECT_FALSE(std::filesystem::exists(store.Dir() + "/" + unknown.String())) << "no row";
  EXPECT_NE(out.str().find("subtitles: saved subtitles of files gone removed"), std::string::npos) << out.str();
  EXPECT_NE(out.str().find("\"files\":2"), std::string::npos) << out.str();
}

}  // namespace
}  // namespace quillmere::app
