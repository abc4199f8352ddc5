// Session events and health measures through the playback store.
#include <gtest/gtest.h>

#include "fixture.h"

namespace quillmere::playback::sqlstore {
namespace {

using EventsTest = PlaybackFixture;

// Store calls are mixed with raw SQL on the fixture's database, so that the tests see both what
// the store returns and what the tables hold. They cover which events are kept, the limit per
// session, refusals by table constraints, and health rows that are overwritten, purged or deleted
// along with their session. Events are compared as their kinds joined by commas, in the order
// read.
std::string Kinds(const std::vector<SessionEvent>& events) {
  std::string out;
  for (const SessionEvent& e : events) out += (out.empty() ? "" : ",") + e.kind;
  return out;
}

// A state is dropped only when it repeats the event just before it. In the last case the seek
// breaks the run, so the third event stays and the fourth folds into it.
TEST_F(EventsTest, RepeatedStatesFoldAndSeeksStay) {
  struct Case {
    const char* name;
    std::vector<std::string> added;
    std::string kept;
  } cases[] = {
      {"ten playing", std::vector<std::string>(10, "playing"), "playing"},
      {"playing paused playing", {"playing", "paused", "playing"}, "playing,paused,playing"},
      {"two seeks", {"seek", "seek"}, "seek,seek"},
      {"a seek between two playing", {"playing", "seek", "playing", "playing"}, "playing,seek,playing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this, the "playing" left by the first case would swallow the first event of the
    // second.
    Exec("DELETE FROM playback_session_events");
    int64_t at = 0;
    for (const std::string& kind : c.added) {
      // Braced initialisers run left to right, so position_ms sees the raised value: the first
      // event has time offset and position 10, the second 20.
      ASSERT_TRUE(store_->AddEvent(ctx_, Id(kFilm), {.at = At(at += 10), .kind = kind, .position_ms = at}));
    }
    EXPECT_EQ(Kinds(store_->Events(ctx_, Id(kFilm)).value()), c.kept);
  }
}

TEST_F(EventsTest, EventsReadBackInOrderAndStopAt500) {
  EXPECT_TRUE(store_->Events(ctx_, Id(kEpisode)).value().empty());
  ASSERT_TRUE(store_->AddEvent(ctx_, Id(kEpisode), {.at = At(5), .kind = "started", .detail = "remux"}));
  ASSERT_TRUE(store_->AddEvent(ctx_, Id(kEpisode), {.at = At(9), .kind = "seek", .position_ms = 60000}));
  std::vector<SessionEvent> got = store_->Events(ctx_, Id(kEpisode)).value();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].at, At(5));
  EXPECT_EQ(got[0].detail, "remux");
  EXPECT_EQ(got[1].position_ms, 60000);
  // The empty detail is left out of the JSON, and the time is written in UTC with milliseconds.
  EXPECT_EQ(ToJSON(got[1]).dump(), R"({"at":"2023-11-14T22:13:20.009Z","kind":"seek","position_ms":60000})");

  // 498 more: the session holds 500; the 501st is dropped without error, whatever its kind.
  Exec(Sprintf("WITH RECURSIVE n(k) AS (SELECT 1 UNION ALL SELECT k + 1 FROM n WHERE k < 498) "
               "INSERT INTO playback_session_events (session_id, at, kind) SELECT %s, k, 'seek' FROM n",
               Lit(kEpisode)));
  ASSERT_TRUE(store_->AddEvent(ctx_, Id(kEpisode), {.at = At(10), .kind = "ended", .detail = "idle"}));
  // Seeks do not fold, so only the limit can explain the loss of this one.
  ASSERT_TRUE(store_->AddEvent(ctx_, Id(kEpisode), {.at = At(11), .kind = "seek"}));
  // The bulk rows have times 1 to 498, far below kT0, so a maximum of kT0 + 9 proves that neither
  // the event at 10 nor the one at 11 was stored.
  EXPECT_EQ(One(Sprintf("SELECT count(*), max(at) FROM playback_session_events WHERE session_id = %s",
                        Lit(kEpisode))),
            Sprintf("500|%d", kT0 + 9));
}

TEST_F(EventsTest, RefusedEventsFailTheirChecks) {
  Status stopped = store_->AddEvent(ctx_, Id(kFilm), {.at = At(1), .kind = "stopped"});
  ASSERT_FALSE(stopped);
  EXPECT_NE(stopped.error().Message().find("CHECK"), std::string::npos) << stopped.error().Message();
  // "started" is an accepted kind, so only the missing session 99 can cause this refusal.
  Status unknown = store_->AddEvent(ctx_, Id(99), {.at = At(1), .kind = "started"});
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().Message().find("FOREIGN KEY"), std::string::npos) << unknown.error().Message();
}

TEST_F(EventsTest, HealthIsReplacedWholeAndGoesWithItsSession) {
  EXPECT_FALSE(store_->Health(ctx_, Id(kFilm)).value());

  const playback::Health first{.samples = 12, .tp_n = 4, .tp_min = 800, .tp_sum = 9000, .tp_low = 1,
                               .needed_bps = 5000, .buffer_min = 1500, .speed_n = 3, .speed_min = 0.9,
                               .speed_sum = 3.3, .waits = 2, .waits_behind = 1, .updated_at = At(60'000)};
  // Most fields stay at their defaults, so a save that merged into the old row would leave values
  // such as tp_n 4 behind and fail the comparison.
  const playback::Health second{.samples = 20, .updated_at = At(120'000)};  // buffer_min -1
  ASSERT_TRUE(store_->SaveHealth(ctx_, Id(kFilm), first));
  EXPECT_EQ(store_->Health(ctx_, Id(kFilm)).value(), std::optional<playback::Health>(first));
  ASSERT_TRUE(store_->SaveHealth(ctx_, Id(kFilm), second));
  EXPECT_EQ(store_->Health(ctx_, Id(kFilm)).value(), std::optional<playback::Health>(second));

  // A session that no longer exists is written nothing, without error.
  ASSERT_TRUE(store_->SaveHealth(ctx_, Id(99), first));
  // The single row also shows that the second save replaced the film's first one.
  EXPECT_EQ(One("SELECT count(*) FROM playback_health"), "1");
  // A negative measure where the table wants none fails its check.
  EXPECT_FALSE(store_->SaveHealth(ctx_, Id(kFilm), playback::Health{.samples = -1}));

  // Deleting the session deletes its events and its health.
  ASSERT_TRUE(store_->AddEvent(ctx_, Id(kFilm), {.at = At(1), .kind = "started"}));
  // The episode is never ended, so its row is the one left for the purge below.
  ASSERT_TRUE(store_->SaveHealth(ctx_, Id(kEpisode), first));
  // The session has to end first, as DeleteEnded removes ended sessions; the count of 1 is the
  // film alone.
  ASSERT_TRUE(store_->End(ctx_, Get(kFilm), "stopped", "stopped_by_client", At(2)));
  EXPECT_EQ(store_->DeleteEnded(ctx_, std::nullopt).value(), 1);
  EXPECT_EQ(One(Sprintf("SELECT count(*) FROM playback_session_events WHERE session_id = %s", Lit(kFilm))), "0");
  EXPECT_FALSE(store_->Health(ctx_, Id(kFilm)).value());

  // Purging empties the table.
  ASSERT_TRUE(store_->PurgeHealth(ctx_));
  EXPECT_FALSE(store_->Health(ctx_, Id(kEpisode)).value());
}

}  // namespace
}  // namespace quillmere::playback::sqlstore
