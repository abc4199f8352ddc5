// Progress reports, the saved progress and the watch history through the playback store.
#include <gtest/gtest.h>

#include <thread>

#include "fixture.h"

namespace quillmere::playback::sqlstore {
namespace {

using ProgressTest = PlaybackFixture;

// One report of the tables below: times in ms after kT0.
struct Report {
  // A new session row holds sequence -1 and client time 0, so a first report numbered 0 already
  // counts as newer.
  int64_t seq = 0;
  int64_t client = 0;
  int64_t position = 0;
  bool completed = false;
  // Asks for the playback_progress row to be written too. The session's progress_saved_at then
  // takes the time in now, and a report without the flag leaves it as it was.
  bool save = false;
  // Travels beside the Update as the last argument of Progress, so it works independently of save.
  bool history = false;
  // The server's clock, kept apart from the player's clock in client. An applied report makes it
  // the session's last activity.
  int64_t now = 0;
};

// Each case replays its reports on a fresh session, then checks the answer to the last report, the
// session row, the saved row and the history count. A report is newer when either its sequence or
// its client time is higher than the stored one: after (5, 100), both (3, 200) and (6, 50) apply,
// while (5, 100) again is refused.
TEST_F(ProgressTest, ReportsApplyWhenNewerAndSaveWhatTheyAreAskedTo) {
  struct Case {
    const char* name;
    std::vector<Report> reports;
    // Only the answer to the final report is compared, because each report overwrites the previous
    // answer.
    bool last_applied;
    std::string session;   // state|position|completed|progress_saved_at|last_activity|ended_at|end_reason
    std::string saved;     // position|completed|client time of the saved row, "<none>"
    std::string history;   // watch_history rows of the item
  } cases[] = {
      {"the first report applies whatever its numbering", {{.seq = 0, .client = 0, .position = 10, .now = 5}},
       true, "playing|10|0|0|5|NULL|", "<none>", "0"},
      {"a lower sequence with a later client time applies",
       {{.seq = 5, .client = 100, .position = 10, .now = 5}, {.seq = 3, .client = 200, .position = 20, .now = 6}},
       true, "playing|20|0|0|6|NULL|", "<none>", "0"},
      {"a higher sequence with an earlier client time applies",
       {{.seq = 5, .client = 100, .position = 10, .now = 5}, {.seq = 6, .client = 50, .position = 20, .now = 6}},
       true, "playing|20|0|0|6|NULL|", "<none>", "0"},
      {"an equal pair does not",
       {{.seq = 5, .client = 100, .position = 10, .now = 5}, {.seq = 5, .client = 100, .position = 20, .now = 6}},
       false, "playing|10|0|0|5|NULL|", "<none>", "0"},
      {"completion is never undone while the saved row follows the latest report",
       {{.seq = 1, .client = 100, .position = 7000, .completed = true, .save = true, .now = 5},
        {.seq = 2, .client = 200, .position = 10, .save = true, .now = 6}},
       true, "playing|10|1|6|6|NULL|", "10|0|200", "0"},
      {"without save only the session moves", {{.seq = 1, .client = 100, .position = 10, .now = 5}}, true,
       "playing|10|0|0|5|NULL|", "<none>", "0"},
      {"a save keeps its time until the next save",
       {{.seq = 1, .client = 100, .position = 10, .save = true, .now = 5},
        {.seq = 2, .client = 200, .position = 20, .now = 6}},
       true, "playing|20|0|5|6|NULL|", "10|0|100", "0"},
      {"the history flag adds one row even without a save",
       {{.seq = 1, .client = 100, .position = 7000, .completed = true, .history = true, .now = 5}}, true,
       "playing|7000|1|0|5|NULL|", "<none>", "1"},
      {"a stale report adds no history",
       {{.seq = 1, .client = 100, .position = 10, .now = 5},
        {.seq = 1, .client = 100, .position = 7000, .completed = true, .save = true, .history = true, .now = 6}},
       false, "playing|10|0|0|5|NULL|", "<none>", "0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The checks look up the saved row and the history by account and item, not by session, so
    // rows left by the previous case would be counted in the next.
    Exec("DELETE FROM playback_progress");
    Exec("DELETE FROM watch_history");
    // Session 90 is made anew for each case, so the stored sequence, client time and completion
    // start over.
    Exec(Sprintf("DELETE FROM playback_sessions WHERE id = %s", Lit(90)));
    Record r = Session(90, kAnna, kEp102, kRemux);
    ASSERT_TRUE(store_->Create(ctx_, r));
    bool applied = false;
    for (const Report& rep : c.reports) {
      Update u{.session_id = r.id,
               .position_ms = rep.position,
               .state = "playing",
               .seq = rep.seq,
               .client_event_at = At(rep.client),
               .completed = rep.completed,
               .save = rep.save,
               .now = At(rep.now)};
      // The same record goes with each report and is not read again, so what earlier reports
      // changed has to be found in the stored row.
      Result<bool> got = store_->Progress(ctx_, r, u, rep.history);
      // This only checks that the call did not fail. A refused report is a successful result
      // holding false, which is why the value is unpacked on the next line.
      ASSERT_TRUE(got) << got.error().Message();
      applied = *got;
    }
    EXPECT_EQ(applied, c.last_applied);
    EXPECT_EQ(Row(90), c.session);
    // The saved row can disagree with the session on purpose: after a completed report at 7000 and
    // a later one at 10, the session still reads completed 1 while this row reads 10|0|200.
    EXPECT_EQ(One(Sprintf("SELECT position_ms, completed, client_event_at - %d FROM playback_progress "
                          "WHERE account_id = %s AND item_id = %s",
                          kT0, Lit(kAnna), Lit(kEp102))),
              c.saved);
    EXPECT_EQ(One(Sprintf("SELECT count(*) FROM watch_history WHERE account_id = %s AND item_id = %s", Lit(kAnna),
                          Lit(kEp102))),
              c.history);
  }
  // The saved row names the version played and the duration known at the start.
  ASSERT_TRUE(store_->Progress(ctx_, Get(90),
                               Update{.state = "paused", .seq = 9, .client_event_at = At(900), .save = true, .now = At(901)},
                               true));
  // The last case left session 90 at sequence 1 and client time 100, so the report numbered 9
  // applies. The duration comes from the record made by Session(), and updated_at is the server
  // time 901, not the client time 900.
  EXPECT_EQ(One(Sprintf("SELECT duration_ms, last_version_id, updated_at - %d FROM playback_progress", kT0)),
            Sprintf("7200000|#%d|901", kEp102Ver));
  // The loop's last case added no history, so this is the row of the report just sent. It too is
  // dated by the server time.
  EXPECT_EQ(One(Sprintf("SELECT watched_at - %d FROM watch_history", kT0)), "901");
}

// Two reports that both complete the session, sent at once, make one history row: the
// store decides it from the stored completion inside its write transaction.
TEST_F(ProgressTest, ConcurrentCompletingReportsMakeOneHistoryRow) {
  ASSERT_TRUE(store_->Create(ctx_, Session(90, kAnna, kEp102, kRemux)));
  // One snapshot, read before any report, is shared by all the threads. It says "not completed" to
  // each of them, so a decision based on it would add a row per report.
  Record r = Get(90);
  std::vector<std::thread> reports;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run;
    // the rest can be shared by reference since the threads are joined before the test ends.
    reports.emplace_back([&, i] {
      // Sequence and client time rise together, so a report that arrives after a higher one is
      // refused, and one that applies after the first finds the completion already stored. The
      // count must be 1 in whatever order they run.
      Update u{.position_ms = 7'000'000, .state = "playing", .seq = i + 1, .client_event_at = At(100 + i),
               .completed = true, .save = true, .now = At(200 + i)};
      // Whether the report applied depends on timing, so only the absence of an error is checked.
      EXPECT_TRUE(store_->Progress(ctx_, r, u, true));
    });
  }
  for (std::thread& t : reports) t.join();
  EXPECT_EQ(One("SELECT count(*) FROM watch_history"), "1");
}

// End writes the saved row from the record it is given, and three things must hold: the record
// says progress was saved before, it has a position above 0 or is completed, and no stored row has
// a client time later than the end.
TEST_F(ProgressTest, EndSavesTheRecordsProgressOnlyWhenItWasSavedBefore) {
  struct Case {
    const char* name;
    int64_t position;
    bool completed;
    // Sets progress_saved_at on the record only. It does not create a saved row; stored_client
    // does that, so the two can be combined freely.
    bool saved_before;
    int64_t stored_client;  // client time of a row already saved (-1: none)
    bool already_ended;
    std::string want;       // position|completed|client time after End at 5000
  } cases[] = {
      {"never saved: nothing, even with a position", 3000, false, false, -1, false, "<none>"},
      {"saved before: the end position, at the end time", 3000, false, true, -1, false, "3000|0|5000"},
      {"position 0 and not completed: nothing", 0, false, true, -1, false, "<none>"},
      {"completed at position 0 is saved", 0, true, true, -1, false, "0|1|5000"},
      {"a player clock ahead of the server keeps its row", 3000, false, true, 9000, false, "10|0|9000"},
      {"an equal client time overwrites", 3000, false, true, 5000, false, "3000|0|5000"},
      {"ending an ended session still saves", 3000, false, true, -1, true, "3000|0|5000"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM playback_progress");
    Exec(Sprintf("DELETE FROM playback_sessions WHERE id = %s", Lit(90)));
    Record r = Session(90, kAnna, kEp102, kRemux);
    ASSERT_TRUE(store_->Create(ctx_, r));
    // The inserted row has position 10, which no case ends at, so a result of 10 means End left
    // the row alone.
    if (c.stored_client >= 0) {
      Exec(Sprintf("INSERT INTO playback_progress (account_id, item_id, position_ms, completed, client_event_at, "
                   "updated_at) VALUES (%s, %s, 10, 0, %d, 1)",
                   Lit(kAnna), Lit(kEp102), kT0 + c.stored_client));
    }
    // The record still has position 0 and no saved time here, so this first End writes no
    // progress. The row expected afterwards can only come from the second End.
    if (c.already_ended) {
      ASSERT_TRUE(store_->End(ctx_, r, "stopped", "stopped_by_admin", At(4000)));
    }
    // These values are put on the record after Create, so the session row never sees them; End has
    // to take them from its argument.
    r.position_ms = c.position;
    r.completed = c.completed;
    if (c.saved_before) r.progress_saved_at = At(100);
    ASSERT_TRUE(store_->End(ctx_, r, "completed", "stopped_by_client", At(5000)));
    // The end time serves as the client time of the saved row. Against an end at 5000, a stored
    // 9000 is later and stays, while a stored 5000 is equal and is overwritten.
    EXPECT_EQ(One(Sprintf("SELECT position_ms, completed, client_event_at - %d FROM playback_progress", kT0)), c.want);
    EXPECT_EQ(One("SELECT count(*) FROM watch_history"), "0");
    // The session row keeps position 0 even when the record said 3000, so End updates the state,
    // end time and reason but not the row's position. A session that had already ended keeps its
    // first end at 4000.
    EXPECT_EQ(Row(90), c.already_ended ? "stopped|0|0|0|0|4000|stopped_by_admin" : "completed|0|0|0|0|5000|stopped_by_client");
  }
}

TEST_F(ProgressTest, ProgressOfReadsTheAccountsSavedPositions) {
  // An empty list of items is a valid request and gives an empty map, not an error.
  EXPECT_TRUE(store_->ProgressOf(ctx_, Id(kAnna), {}).value().empty());
  // Bruno's row is for an episode that Anna is also asked about below, so a query that forgot the
  // account would return a third entry.
  Exec(Sprintf("INSERT INTO playback_progress (account_id, item_id, position_ms, duration_ms, completed, "
               "client_event_at, updated_at) VALUES (%s, %s, 60000, 5400000, 0, 1, 1), (%s, %s, 0, 0, 1, 1, 1), "
               "(%s, %s, 5, 0, 0, 1, 1)",
               Lit(kAnna), Lit(kAmelie), Lit(kAnna), Lit(kEp101), Lit(kBruno), Lit(kEp102)));
  std::unordered_map<id::ID, Resume> got =
      store_->ProgressOf(ctx_, Id(kAnna), {Id(kAmelie), Id(kEp101), Id(kEp102), Id(kKaamelott)}).value();
  // Four items are asked for and two come back: an item without a saved row for this account is
  // left out of the map, not returned with zeros.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(ToJSON(got.at(Id(kAmelie))).dump(), R"({"position_ms":60000,"duration_ms":5400000,"completed":false})");
  // A duration of 0 means unknown and is left out of the JSON, while position 0 is still written.
  EXPECT_EQ(ToJSON(got.at(Id(kEp101))).dump(), R"({"position_ms":0,"completed":true})");

  // The catalogue's hook carries the same positions.
  auto hook = CatalogProgress(store_);
  std::unordered_map<id::ID, catalog::Progress> shown = hook(ctx_, Id(kAnna), {Id(kAmelie)}).value();
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown.at(Id(kAmelie)).position_ms, 60000);
  EXPECT_FALSE(shown.at(Id(kAmelie)).completed);
}

}  // namespace
}  // namespace quillmere::playback::sqlstore
