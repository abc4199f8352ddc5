// The sessions of the playback store: creation, reads, touches, the three ends, the
// administrators' pages and the room rule's list.
#include <gtest/gtest.h>

#include "dbgen/playback.h"
#include "fixture.h"

namespace quillmere::playback::sqlstore {
namespace {

using SessionsTest = PlaybackFixture;

// Create takes the identity, plan, position and start from the record, but sets the state,
// completion, saved time, activity and end itself. The record is therefore filled with values that
// must not come back.
TEST_F(SessionsTest, ANewSessionReadsBackReadyWhateverTheRecordSays) {
  // The start is 5000 and not kT0, so an activity copied from the start can be told from one left
  // at the fixture's default.
  Record r = Session(90, kAnna, kEp102, kRemux, kTV, 5000);
  r.state = "playing";
  r.completed = true;
  r.position_ms = 1200;
  r.progress_saved_at = At(3000);
  r.last_activity = At(9000);
  r.ended_at = At(9000);
  ASSERT_TRUE(store_->Create(ctx_, r));

  Record got = Get(90);
  EXPECT_EQ(got.state, "ready");
  EXPECT_FALSE(got.completed);
  EXPECT_EQ(got.position_ms, 1200);
  // Progress that was never saved reads back as Unix time 0, not as an absent value.
  EXPECT_EQ(UnixMilli(got.progress_saved_at), 0);
  // The activity begins at the start time, so the 9000 given in the record is dropped. The idle
  // limits below count from this value.
  EXPECT_EQ(got.last_activity, got.started_at);
  EXPECT_EQ(got.started_at, At(5000));
  EXPECT_FALSE(got.ended_at);
  EXPECT_EQ(got.device_id, std::optional<id::ID>(Id(kTV)));
  EXPECT_EQ(got.plan, r.plan);
  EXPECT_EQ(got.mode, "remux");
  EXPECT_EQ(got.version_id, Id(kEp102Ver));
  EXPECT_EQ(got.file_id, Id(kEp102File));
  // Sequence -1 and client time 0 lie below what a player sends, which lets the first progress
  // report apply.
  EXPECT_EQ(One(Sprintf("SELECT seq, client_event_at, end_reason FROM playback_sessions WHERE id = %s", Lit(90))),
            "-1|0|");

  // Without a device, the device stays absent.
  EXPECT_FALSE(Get(kEpisode).device_id);
}

TEST_F(SessionsTest, UnknownSessionsAreNotFoundForGetAndFileOnly) {
  // Both errors are collected first so that the two calls are held to the same kind, code, status
  // and message.
  for (const quillmere::Error& err : {store_->Get(ctx_, Id(99)).error(), store_->File(ctx_, Id(99)).error()}) {
    EXPECT_TRUE(Is(err, kErrNotFound));
    const auto* coded = As<playback::Error>(err);
    ASSERT_NE(coded, nullptr);
    EXPECT_EQ(coded->ErrorCode(), "not_found");
    EXPECT_EQ(coded->HTTPStatus(), 404);
    EXPECT_EQ(err.Message(), "playback session not found");
  }
  // The writers treat an unknown session as nothing to do: Touch and End succeed, and Progress
  // answers false without an error. A caller cannot use them to learn whether a session exists.
  EXPECT_TRUE(store_->Touch(ctx_, Id(99), At(60000)));
  EXPECT_FALSE(store_->Progress(ctx_, Session(99, kAnna, kAmelie, kDirectPlay), Update{.seq = 1, .now = At(1)}, false).value());
  EXPECT_TRUE(store_->End(ctx_, Session(99, kAnna, kAmelie, kDirectPlay), "stopped", "stopped_by_client", At(1)));
  // The three sessions are those of the fixture, so none of the calls above inserted a row for 99.
  EXPECT_EQ(One("SELECT count(*) FROM playback_sessions"), "3");
}

// Touch writes only when the stored activity is more than 15 seconds older than the given time.
// From 0, a touch at 15,000 changes nothing and one at 15,001 is stored, which keeps frequent
// requests from writing each time.
TEST_F(SessionsTest, TouchMovesTheActivityAtMostOncePer15Seconds) {
  struct Case {
    const char* name;
    int64_t after_ms;
    int64_t want;  // last activity after the touch, ms after kT0
  } cases[] = {
      {"10 s", 10'000, 0},
      {"exactly 15 s", 15'000, 0},
      {"15.001 s", 15'001, 15'001},
      {"16 s", 16'000, 16'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the activity back to kT0 so each case measures its gap from the same point.
    Exec(Sprintf("UPDATE playback_sessions SET last_activity_at = %d WHERE id = %s", kT0, Lit(kFilm)));
    ASSERT_TRUE(store_->Touch(ctx_, Id(kFilm), At(c.after_ms)));
    EXPECT_EQ(UnixMilli(Get(kFilm).last_activity) - kT0, c.want);
  }
  // Never backwards, and nothing on an ended session.
  ASSERT_TRUE(store_->Touch(ctx_, Id(kFilm), At(1000)));
  EXPECT_EQ(UnixMilli(Get(kFilm).last_activity) - kT0, 16'000);
  ASSERT_TRUE(store_->End(ctx_, Get(kFilm), "stopped", "stopped_by_client", At(17'000)));
  // This is 44 seconds after the stored activity, so the 15 second rule would let it through. Only
  // the end of the session stops it.
  ASSERT_TRUE(store_->Touch(ctx_, Id(kFilm), At(60'000)));
  EXPECT_EQ(Row(kFilm), "stopped|0|0|0|16000|17000|stopped_by_client");
}

// File reports three separate facts instead of failing. The ended flag covers more than the
// session's own end: it is also set when the account is disabled, or when the session has a device
// whose sign-ins are all revoked.
TEST_F(SessionsTest, FileTellsWhetherTheSessionMayStillBeServed) {
  const std::string anna = Lit(kAnna), film = Lit(kFilm), file = Lit(kAmelieFile), src = Lit(kFilmsSrc);
  struct Case {
    const char* name;
    std::string change, undo;  // SQL run before and after the read ("" for none)
    int session;
    bool ended, present, online;
  } cases[] = {
      {"served", "", "", kFilm, false, true, true},
      {"no device needs no sign-in", "UPDATE account_sessions SET state = 'revoked'",
       "UPDATE account_sessions SET state = 'active'", kEpisode, false, true, true},
      {"account disabled", "UPDATE accounts SET state = 'disabled' WHERE id = " + anna,
       "UPDATE accounts SET state = 'active' WHERE id = " + anna, kFilm, true, true, true},
      {"device with only revoked sign-ins", "UPDATE account_sessions SET state = 'revoked'",
       "UPDATE account_sessions SET state = 'active'", kFilm, true, true, true},
      {"a locked sign-in still counts", "UPDATE account_sessions SET state = 'locked'",
       "UPDATE account_sessions SET state = 'active'", kFilm, false, true, true},
      {"session ended", "UPDATE playback_sessions SET ended_at = 1 WHERE id = " + film,
       "UPDATE playback_sessions SET ended_at = NULL WHERE id = " + film, kFilm, true, true, true},
      {"file missing", "UPDATE media_files SET presence = 'missing' WHERE id = " + file,
       "UPDATE media_files SET presence = 'present' WHERE id = " + file, kFilm, false, false, true},
      {"source offline", "UPDATE library_sources SET state = 'unavailable' WHERE id = " + src,
       "UPDATE library_sources SET state = 'online' WHERE id = " + src, kFilm, false, true, false},
  };
  // The cases share one database, so each one undoes its change before the next begins. The
  // "session ended" case sets only ended_at and leaves the state as it was, so the flag follows
  // the end time and not the state text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.change.empty()) Exec(c.change);
    Result<FileRef> f = store_->File(ctx_, Id(c.session));
    // The undo comes before the checks, which work on the result already read.
    if (!c.undo.empty()) Exec(c.undo);
    ASSERT_TRUE(f) << f.error().Message();
    EXPECT_EQ(f->ended, c.ended);
    EXPECT_EQ(f->present, c.present);
    EXPECT_EQ(f->online, c.online);
  }
  FileRef f = store_->File(ctx_, Id(kFilm)).value();
  EXPECT_EQ(f.session_id, Id(kFilm));
  EXPECT_EQ(f.account_id, Id(kAnna));
  EXPECT_EQ(f.root, "/m");
  EXPECT_EQ(f.rel_path, "Amelie (2001)/amelie.mkv");
  EXPECT_EQ(f.size, 1000);
  // The reads above left the activity at the start, so asking for the file does not count as a
  // touch.
  EXPECT_EQ(f.last_activity, At(0));
}

TEST_F(SessionsTest, EachSessionEndsOnceWhicheverEndComesFirst) {
  // End keeps the first state, time and reason.
  ASSERT_TRUE(store_->End(ctx_, Get(kFilm), "completed", "stopped_by_client", At(1000)));
  // The second End still answers success, so callers may end a session twice without handling an
  // error.
  ASSERT_TRUE(store_->End(ctx_, Get(kFilm), "stopped", "stopped_by_admin", At(2000)));
  EXPECT_EQ(Row(kFilm), "completed|0|0|0|0|1000|stopped_by_client");

  // Orphan runs: the two conversions, once; the direct play of Anna's film stays live.
  ASSERT_TRUE(store_->Create(ctx_, Session(90, kBruno, kEp101, kDirectPlay)));
  // The remux of the episode and Bruno's transcode count as runs. Session 90 is a direct play, has
  // no conversion to lose, and is passed over.
  EXPECT_EQ(store_->EndOrphanRuns(ctx_, At(3000)).value(), 2);
  EXPECT_EQ(store_->EndOrphanRuns(ctx_, At(4000)).value(), 0);
  EXPECT_EQ(Row(kEpisode), "failed|0|0|0|0|3000|server_restarted");
  EXPECT_EQ(Row(kConvert), "failed|0|0|0|0|3000|server_restarted");
  EXPECT_EQ(Row(90), "ready|0|0|0|0|NULL|");

  // Nothing changes an ended session.
  EXPECT_FALSE(store_->Progress(ctx_, Get(kEpisode), Update{.position_ms = 5, .state = "playing", .seq = 9,
                                                            .client_event_at = At(9), .now = At(5000)},
                                   false)
                   .value());
  // The limit lies far after the activity of all the sessions, so by idleness alone they would all
  // qualify. Only 90 is returned because the others have already ended.
  EXPECT_TRUE(store_->ExpireIdle(ctx_, At(10'000'000), At(6000)).value() == std::vector<id::ID>{Id(90)});
  EXPECT_EQ(Row(kEpisode), "failed|0|0|0|0|3000|server_restarted");
  EXPECT_EQ(Row(90), "expired|0|0|0|0|6000|idle");
}

// The sessions have activities 0, 1000 and 2000, and a session expires only when its activity is
// lower than the limit. A limit of 1000 takes the film alone, and 1001 then takes the episode.
TEST_F(SessionsTest, ExpireIdleEndsOnlySessionsIdleStrictlyBeforeTheLimit) {
  Exec(Sprintf("UPDATE playback_sessions SET last_activity_at = %d + 1000 WHERE id = %s", kT0, Lit(kEpisode)));
  Exec(Sprintf("UPDATE playback_sessions SET last_activity_at = %d + 2000 WHERE id = %s", kT0, Lit(kConvert)));
  struct Case {
    const char* name;
    int64_t idle_before;
    std::vector<id::ID> want;
  } cases[] = {
      {"nothing idle", 0, {}},
      {"equal activity stays", 1000, {Id(kFilm)}},
      {"one more", 1001, {Id(kEpisode)}},
      {"ended ones are not ended again", 100'000, {Id(kConvert)}},
      {"none left", 200'000, {}},
  };
  // The cases are not independent: each one expires sessions that the next must not find, so their
  // order matters.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<id::ID> got = store_->ExpireIdle(ctx_, At(c.idle_before), At(50'000)).value();
    // The order of the returned ids is not part of what is checked, so they are sorted before
    // comparing.
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, c.want);
  }
  // The end is dated by the second time argument, 50,000, not by the idle limit, and the last
  // activity is left at 1000.
  EXPECT_EQ(Row(kEpisode), "expired|0|0|0|1000|50000|idle");
}

TEST_F(SessionsTest, DeleteEndedKeepsLiveSessionsAndThoseEndedAtTheCutoff) {
  ASSERT_TRUE(store_->End(ctx_, Get(kFilm), "stopped", "stopped_by_client", At(1000)));
  ASSERT_TRUE(store_->End(ctx_, Get(kEpisode), "stopped", "stopped_by_client", At(2000)));
  // The film ended at 1000 and goes; the episode ended exactly at the cutoff of 2000 and stays.
  EXPECT_EQ(store_->DeleteEnded(ctx_, At(2000)).value(), 1);
  EXPECT_EQ(One("SELECT count(*) FROM playback_sessions"), "2");
  // Without a cutoff the remaining ended session goes whatever its end time, but the live one is
  // still kept.
  EXPECT_EQ(store_->DeleteEnded(ctx_, std::nullopt).value(), 1);
  EXPECT_EQ(store_->DeleteEnded(ctx_, std::nullopt).value(), 0);
  EXPECT_EQ(Row(kConvert), "ready|0|0|0|0|NULL|");
}

TEST_F(SessionsTest, LiveListsWhatTheAdministratorsSee) {
  AddStream(kAmelieFile, {.index = 0, .kind = "video", .width = 1920, .height = 1080, .codec = "h264"});
  AddStream(kAmelieFile, {.index = 1, .kind = "audio", .codec = "aac", .channels = 2});
  AddStream(kAmelieFile, {.index = 2, .kind = "subtitle", .codec = "subrip"});
  ASSERT_TRUE(store_->Create(ctx_, Session(90, kAnna, kSecret, kDirectPlay, {}, 10)));
  // One millisecond before the limit used below is enough to drop this session from the list.
  Exec(Sprintf("UPDATE playback_sessions SET last_activity_at = %d - 1 WHERE id = %s", kT0, Lit(kConvert)));

  std::vector<LiveRecord> live = store_->Live(ctx_, At(0), 500).value();
  ASSERT_EQ(live.size(), 3u);  // Bruno's session is idle since before kT0
  EXPECT_EQ(live[0].id, Id(90));  // the latest start first
  // The work is really called "Anniversaire". A work from a private library is listed under a
  // neutral title, so the administrators see that a session exists but not what is played.
  EXPECT_EQ(live[0].title, "Contenu privé");
  EXPECT_TRUE(live[0].is_private);
  EXPECT_FALSE(live[0].episode);
  EXPECT_FALSE(live[0].parent_id);

  // Equal starts: the higher id first.
  EXPECT_EQ(live[1].id, Id(kEpisode));
  // For an episode the main title is that of the series; the episode's own title and numbers are
  // in the episode field.
  EXPECT_EQ(live[1].title, "Kaamelott");
  ASSERT_TRUE(live[1].episode);
  EXPECT_EQ(ToJSON(*live[1].episode).dump(), R"({"season":1,"number":1,"title":"Heat"})");
  EXPECT_EQ(live[1].parent_id, std::optional<id::ID>(Id(kKaamelott)));
  EXPECT_TRUE(live[1].streams.empty());
  EXPECT_EQ(live[1].device, "");

  EXPECT_EQ(live[2].id, Id(kFilm));
  EXPECT_EQ(live[2].title, "Amélie");
  EXPECT_EQ(live[2].account_name, "Anna");
  EXPECT_EQ(live[2].device, "Salon");
  EXPECT_EQ(live[2].client, "android-tv");
  // Three streams were added to this file and two are returned: the subtitle stream is left out.
  ASSERT_EQ(live[2].streams.size(), 2u);
  EXPECT_EQ(ToJSON(live[2].streams.at(0)).dump(), R"({"codec":"h264","width":1920,"height":1080})");
  EXPECT_EQ(ToJSON(live[2].streams.at(1)).dump(), R"({"codec":"aac","channels":2})");

  // The streams' statement: no file listed, an element that is not hexadecimal, bad JSON.
  EXPECT_TRUE(dbgen::LiveStreamsOfFiles(ctx_, db().Reader(), "[]").value().empty());
  // An element that cannot be a file id matches nothing, whereas the malformed JSON on the next
  // line is an error.
  EXPECT_TRUE(dbgen::LiveStreamsOfFiles(ctx_, db().Reader(), R"(["zz"])").value().empty());
  EXPECT_FALSE(dbgen::LiveStreamsOfFiles(ctx_, db().Reader(), "[").has_value());

  EXPECT_EQ(store_->Live(ctx_, At(-1), 500).value().size(), 4u);  // activity equal to the limit is listed
  EXPECT_EQ(store_->Live(ctx_, At(0), 1).value().size(), 1u);

  // The device row gone: the session is listed without its names.
  Exec(Sprintf("DELETE FROM devices WHERE id = %s", Lit(kTV)));
  live = store_->Live(ctx_, At(0), 500).value();
  EXPECT_EQ(live[2].device, "");
  // The session keeps the device's id after the device row is gone, so only the names are lost.
  // The lookup must tolerate a missing device or the session would vanish from the list.
  EXPECT_EQ(live[2].device_id, std::optional<id::ID>(Id(kTV)));
  EXPECT_EQ(store_->DeviceOf(ctx_, Id(kTV)).value().name, "");
}

// Pages run from the latest start to the earliest, and from the higher id to the lower among equal
// starts. The next page continues after the start and id of the last row, because a start alone
// would skip or repeat sessions that began together.
TEST_F(SessionsTest, EndedPagesWalkEqualStartTimesByIdentifier) {
  // Five ended sessions: three started together.
  const int ids[] = {90, 91, 92, 93, 94};
  const int64_t starts[] = {100, 200, 200, 200, 300};
  for (int k = 0; k < 5; k++) {
    ASSERT_TRUE(store_->Create(ctx_, Session(ids[k], kBruno, kEp102, kDirectPlay, {}, starts[k])));
    // The sessions all end at the same time, so the order of the pages can only come from the
    // start and the id.
    ASSERT_TRUE(store_->End(ctx_, Get(ids[k]), "stopped", "stopped_by_admin", At(1000)));
  }
  std::vector<int> seen;
  // No start and an empty id ask for the first page.
  std::optional<Time> start;
  std::vector<uint8_t> cursor;
  // Five rows in pages of two need three pages and an empty one. The bound of ten keeps a cursor
  // that does not advance from looping forever.
  for (int page = 0; page < 10; page++) {
    std::vector<EndedRecord> rows = store_->Ended(ctx_, start, cursor, 2).value();
    if (rows.empty()) break;
    for (const EndedRecord& e : rows) {
      // The last byte of the id holds the small number given to Id(), which works here because the
      // numbers are below 256.
      seen.push_back(e.id.Raw()[15]);
      EXPECT_EQ(e.end_reason, "stopped_by_admin");
      EXPECT_TRUE(e.streams.empty());
    }
    // With the data above, the first page is 94 and 93, the cursor (200, 93) gives 92 and 91, and
    // (200, 91) gives 90.
    start = rows.back().started_at;
    cursor = rows.back().id.Bytes();
  }
  EXPECT_EQ(seen, (std::vector<int>{94, 93, 92, 91, 90}));

  // A start with an empty cursor id: only the strictly earlier starts.
  std::vector<EndedRecord> rows = store_->Ended(ctx_, At(200), {}, 10).value();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, Id(90));
}

// Anna's conversions are a remux active at 5000 and a transcode active at 3000, so the transcode
// comes first. Bruno's conversion is not listed because the query is for one account.
TEST_F(SessionsTest, LiveConversionsComeIdleLongestFirst) {
  ASSERT_TRUE(store_->Create(ctx_, Session(90, kAnna, kEp102, kTranscode, kTV)));
  Exec(Sprintf("UPDATE playback_sessions SET last_activity_at = %d + 5000 WHERE id = %s", kT0, Lit(kEpisode)));
  Exec(Sprintf("UPDATE playback_sessions SET last_activity_at = %d + 3000 WHERE id = %s", kT0, Lit(90)));
  std::vector<HeldConversion> held = store_->LiveConversions(ctx_, Id(kAnna), At(0)).value();
  ASSERT_EQ(held.size(), 2u);  // the direct play is not a conversion
  EXPECT_EQ(held[0].session_id, Id(90));
  EXPECT_EQ(held[0].device_id, std::optional<id::ID>(Id(kTV)));
  EXPECT_EQ(held[1].session_id, Id(kEpisode));
  EXPECT_FALSE(held[1].device_id);
  // The last argument is an activity limit: 3001 drops the session active at 3000, and 5001 drops
  // the other as well.
  EXPECT_EQ(store_->LiveConversions(ctx_, Id(kAnna), At(3001)).value().size(), 1u);
  EXPECT_EQ(store_->LiveConversions(ctx_, Id(kAnna), At(5001)).value().size(), 0u);
}

TEST_F(SessionsTest, DeviceOfNamesADevice) {
  DeviceNamer::Device d = store_->DeviceOf(ctx_, Id(kTV)).value();
  EXPECT_EQ(d.name, "Salon");
  EXPECT_EQ(d.client, "android-tv");
  // An unknown device is not an error; it gives empty names, the same answer as for a deleted one.
  d = store_->DeviceOf(ctx_, Id(99)).value();
  EXPECT_EQ(d.name, "");
  EXPECT_EQ(d.client, "");
}

TEST_F(SessionsTest, AStoredPlanThatDoesNotDecodeFailsTheReads) {
  // The text is valid JSON but an array, so it passes as JSON and fails only when decoded into a
  // plan.
  Exec(Sprintf("UPDATE playback_sessions SET plan = '[1]' WHERE id = %s", Lit(kEpisode)));
  EXPECT_FALSE(store_->Get(ctx_, Id(kEpisode)));
  // One unreadable plan fails the whole list; the session is not silently skipped.
  EXPECT_FALSE(store_->Live(ctx_, At(0), 500));
  // A plan that cannot be written fails the insert.
  Record r = Session(90, kAnna, kEp102, kRemux);
  // The byte 0xff cannot occur in UTF-8, so this text has no valid JSON form.
  r.plan.client_profile = "\xff";
  EXPECT_FALSE(store_->Create(ctx_, r));
}

}  // namespace
}  // namespace quillmere::playback::sqlstore
