// The music player's store on a migrated database.
#include "musicplayer/sqlstore/sqlstore.h"

#include <gtest/gtest.h>

#include "../fixture.h"

namespace quillmere::musicplayer::sqlstore {
namespace {

using testing::Build;
using testing::Id;
using testing::SongOf;

// Tests go through the store's methods and use raw SQL (Exec, Count) where they need rows changed
// behind its back or counted directly. Small integers become account and device ids through Id().
class StoreTest : public testing::DBFixture {
 protected:
  void SetUp() override {
    DBFixture::SetUp();
    // New dereferences db_, so the base class has to finish its SetUp first.
    store_ = New(*db_);
  }
  // Builds a queue record without a position: position_item and position_ms keep their defaults,
  // and a test that cares about them sets them on the result. Times are Unix milliseconds.
  Stored At(int account, int device, int64_t version, int64_t updated_ms, std::string notation = ">1c 2c") {
    return Stored{.account = Id(account),
                  .device = Id(device),
                  .version = version,
                  .queue = Build(notation),
                  .updated_at = FromUnixMilli(updated_ms)};
  }
  std::shared_ptr<Store> store_;
};

TEST_F(StoreTest, QueuesReadWriteAndPosition) {
  // The outer value() unwraps the Result and leaves the optional, so a failed read stays distinct
  // from a device that has no queue.
  std::optional<Stored> none = store_->Queue(ctx_, Id(kAnna), Id(kPhone)).value();
  EXPECT_FALSE(none) << "no queue is no error";
  // A position can only be saved onto an existing queue row. Without one the call fails with
  // kErrNoQueue instead of creating a row.
  Status st = store_->SavePosition(ctx_, Id(kAnna), Id(kPhone), "1", 10, FromUnixMilli(5));
  ASSERT_FALSE(st);
  EXPECT_TRUE(Is(st.error(), kErrNoQueue));
  EXPECT_EQ(st.error().Message(), "No music queue on this device");

  Stored s = At(kAnna, kPhone, 3, 1000, "1c >2c 3n end");
  s.position_item = "2";
  s.position_ms = 40;
  ASSERT_TRUE(store_->SaveQueue(ctx_, s));
  // Version 3 over version 3 succeeds, so a caller cannot rely on SaveQueue to reject a repeated
  // version.
  ASSERT_TRUE(store_->SaveQueue(ctx_, s)) << "the store compares no version";
  Stored got = store_->Queue(ctx_, Id(kAnna), Id(kPhone)).value().value();
  EXPECT_EQ(got.account, Id(kAnna));
  EXPECT_EQ(got.device, Id(kPhone));
  EXPECT_EQ(got.version, 3);
  EXPECT_EQ(got.queue, s.queue);
  EXPECT_EQ(got.position_item, "2") << "a new row takes the position as given";
  EXPECT_EQ(got.position_ms, 40);
  EXPECT_EQ(UnixMilli(got.updated_at), 1000);
  EXPECT_EQ(got.device_name, "Téléphone");

  // A position moves the queue first in the list and keeps its version and document.
  ASSERT_TRUE(store_->SaveQueue(ctx_, At(kAnna, kLaptop, 1, 2000)));
  // The list runs by updated_at, newest first: the laptop's 2000 beats the phone's 1000 here, and
  // the position saved at 3000 below puts the phone back in front.
  ASSERT_EQ(store_->Queues(ctx_, Id(kAnna)).value().front().device, Id(kLaptop));
  ASSERT_TRUE(store_->SavePosition(ctx_, Id(kAnna), Id(kPhone), "3", 77, FromUnixMilli(3000)));
  std::vector<Stored> list = store_->Queues(ctx_, Id(kAnna)).value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].device, Id(kPhone));
  EXPECT_EQ(list[0].version, 3);
  EXPECT_EQ(list[0].queue, s.queue);
  EXPECT_EQ(list[0].position_item, "3");
  EXPECT_EQ(list[0].position_ms, 77);
  EXPECT_TRUE(store_->Queues(ctx_, Id(kBruno)).value().empty());

  // A device row that is gone reads with an empty name (the table itself would cascade, so
  // the row is dropped with foreign keys off).
  Exec("PRAGMA foreign_keys = OFF");
  Exec("DELETE FROM devices WHERE id = ?", {Id(kLaptop).Bytes()});
  // SQLite keeps this setting per connection, so the three statements depend on sharing one.
  // Turning it on again brings back the cascades and reference checks for the rest of the test.
  Exec("PRAGMA foreign_keys = ON");
  EXPECT_EQ(store_->Queue(ctx_, Id(kAnna), Id(kLaptop)).value()->device_name, "");

  // A document that no longer reads fails the reads.
  Exec("UPDATE music_queues SET state = '{\"items\":7}' WHERE device_id = ?", {Id(kPhone).Bytes()});
  // The stored text is valid JSON, but items is a number where a list belongs, so it is the
  // decoding into a queue that fails, not the query.
  Result<std::optional<Stored>> bad = store_->Queue(ctx_, Id(kAnna), Id(kPhone));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("music queue: ")) << bad.error().Message();
  // One unreadable document fails the whole list, although the laptop's queue still reads on its
  // own. FeedbackList behaves differently and skips such rows.
  EXPECT_FALSE(store_->Queues(ctx_, Id(kAnna)));

  // The checks of the table stay in force.
  EXPECT_FALSE(store_->SaveQueue(ctx_, At(kBruno, kBrunoTV, 0, 1))) << "version 0";
}

// A position reported after the queue was read outlives the save of that queue; only a
// replacing write sets the position.
TEST_F(StoreTest, QueueSaveKeepsANewerPosition) {
  ASSERT_TRUE(store_->SaveQueue(ctx_, At(kAnna, kPhone, 1, 1000)));
  // This copy is taken before the position is reported, so it still carries the empty position the
  // row was created with.
  Stored read = store_->Queue(ctx_, Id(kAnna), Id(kPhone)).value().value();
  // The report's time, 1500, lies before the 2000 of the save below. The position survives anyway,
  // because the save does not weigh the two times against each other in favour of its own copy.
  ASSERT_TRUE(store_->SavePosition(ctx_, Id(kAnna), Id(kPhone), "1", 95'000, FromUnixMilli(1500)));
  read.version = 2;
  read.queue.items[0].played_at = FromUnixMilli(1400);
  read.updated_at = FromUnixMilli(2000);
  // On an existing row SaveQueue writes the version and the document but leaves the position
  // columns alone. Otherwise the old position in this copy would overwrite item 1 at 95,000 ms.
  ASSERT_TRUE(store_->SaveQueue(ctx_, read));
  Stored got = store_->Queue(ctx_, Id(kAnna), Id(kPhone)).value().value();
  EXPECT_EQ(got.version, 2);
  EXPECT_EQ(got.queue, read.queue);
  EXPECT_EQ(got.position_item, "1");
  EXPECT_EQ(got.position_ms, 95'000);

  read.version = 3;
  read.position_item = "";
  read.position_ms = 0;
  // ReplaceQueue writes the position along with the rest, so an empty item and 0 ms really clear
  // what was stored.
  ASSERT_TRUE(store_->ReplaceQueue(ctx_, read));
  got = store_->Queue(ctx_, Id(kAnna), Id(kPhone)).value().value();
  EXPECT_EQ(got.version, 3);
  EXPECT_EQ(got.position_item, "");
  EXPECT_EQ(got.position_ms, 0);
}

TEST_F(StoreTest, SixtyQueuesListFifty) {
  for (int d = 0; d < 60; ++d) {
    // A queue row refers to a device row, so each of the sixty queues needs its own device before
    // it can be saved.
    Exec("INSERT INTO devices (id, secret_hash, name, client, created_at, last_seen_at, last_network) "
         "VALUES (?, randomblob(32), 'd', 'web', 0, 0, 'local')",
         {Id(500 + d).Bytes()});
    ASSERT_TRUE(store_->SaveQueue(ctx_, At(kBruno, 500 + d, 1, 10'000 + d)));
  }
  std::vector<Stored> list = store_->Queues(ctx_, Id(kBruno)).value();
  ASSERT_EQ(list.size(), 50u);
  // Queue d is stamped 10,000 + d, so the newest is d = 59, device 559. The fifty newest run down
  // to d = 10, device 510, and the ten oldest are cut off.
  EXPECT_EQ(list.front().device, Id(559));
  EXPECT_EQ(list.back().device, Id(510));
}

// AccountDevice gives the device's name if the account has a session on it that still counts.
// Another account's device or an unknown id such as 999 gives nullopt, which is a normal answer
// and no error.
TEST_F(StoreTest, AccountDevice) {
  struct {
    int account, device;
    std::optional<std::string> want;
  } cases[] = {
      {kAnna, kPhone, "Téléphone"}, {kAnna, kLaptop, "Portable"}, {kAnna, kBrunoTV, std::nullopt},
      {kAnna, kRevoked, std::nullopt}, {kAnna, kSessionless, std::nullopt}, {kAnna, 999, std::nullopt},
      {kBruno, kBrunoTV, "Salon"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store_->AccountDevice(ctx_, Id(c.account), Id(c.device)).value(), c.want) << c.device;
  }
  Exec("UPDATE account_sessions SET state = 'locked' WHERE device_id = ?", {Id(kLaptop).Bytes()});
  EXPECT_EQ(store_->AccountDevice(ctx_, Id(kAnna), Id(kLaptop)).value(), "Portable") << "locked still counts";
  // The device row stays as it is. Changing the state of the session is enough to hide the device
  // from the account.
  Exec("UPDATE account_sessions SET state = 'revoked' WHERE device_id = ?", {Id(kLaptop).Bytes()});
  EXPECT_EQ(store_->AccountDevice(ctx_, Id(kAnna), Id(kLaptop)).value(), std::nullopt);
}

TEST_F(StoreTest, Settings) {
  // An account that never saved settings gets nullopt rather than the defaults, so a caller can
  // tell the two apart.
  EXPECT_EQ(store_->Settings(ctx_, Id(kAnna)).value(), std::nullopt) << "no row";
  AccountSettings s{.autoplay = false, .shuffle = true, .repeat = "all", .crossfade_s = 4, .normalize = "album",
                    .gapless = false};
  ASSERT_TRUE(store_->SaveSettings(ctx_, Id(kAnna), s, FromUnixMilli(1)));
  EXPECT_EQ(store_->Settings(ctx_, Id(kAnna)).value(), s);
  s.crossfade_s = 6;
  // A second save for the account overwrites its row, so the read below sees a crossfade of 6 and
  // no longer 4.
  ASSERT_TRUE(store_->SaveSettings(ctx_, Id(kAnna), s, FromUnixMilli(2)));
  EXPECT_EQ(store_->Settings(ctx_, Id(kAnna)).value(), s);

  struct {
    std::string stored;
    std::optional<AccountSettings> want;
  } docs[] = {
      {R"({"shuffle":true})", AccountSettings{.shuffle = true}},
      {R"("a string")", std::nullopt},
      {R"({"crossfade_s":"5"})", std::nullopt},
      {R"({})", AccountSettings{}},
  };
  // Missing fields take their defaults, so {} reads as a full set of defaults. A document of the
  // wrong type, or one field of the wrong type, drops the whole document and reads as nullopt: the
  // text "5" is not converted to a number.
  for (const auto& d : docs) {
    // This only updates, so it depends on the row that SaveSettings created above.
    Exec("UPDATE music_settings SET settings = ? WHERE account_id = ?", {d.stored, Id(kAnna).Bytes()});
    EXPECT_EQ(store_->Settings(ctx_, Id(kAnna)).value(), d.want) << d.stored;
  }
}

TEST_F(StoreTest, Feedback) {
  Song liked = SongOf(1);
  Song yt{.source = "youtube", .video_id = "dQw4w9WgXcQ", .title = "Never", .artist = "Rick"};
  ASSERT_TRUE(store_->SetFeedback(ctx_, Id(kAnna), {.song = liked, .kind = "like", .at = FromUnixMilli(10)}));
  ASSERT_TRUE(store_->SetFeedback(ctx_, Id(kAnna), {.song = yt, .kind = "like", .at = FromUnixMilli(20)}));
  std::vector<Feedback> likes = store_->FeedbackList(ctx_, Id(kAnna), "like", 10).value();
  ASSERT_EQ(likes.size(), 2u);
  // The newest feedback comes first: the mark made at 20 stands before the one made at 10.
  EXPECT_EQ(likes[0].song, yt);
  EXPECT_EQ(likes[1].song, liked);
  EXPECT_EQ(UnixMilli(likes[1].at), 10);
  EXPECT_EQ(store_->FeedbackList(ctx_, Id(kAnna), "like", 1).value().size(), 1u);

  // A refusal replaces the like; deleting a like then deletes nothing.
  ASSERT_TRUE(store_->SetFeedback(ctx_, Id(kAnna), {.song = liked, .kind = "not_this", .at = FromUnixMilli(30)}));
  // The kind has to match as well as the key. The row now says not_this, so deleting a like
  // succeeds and leaves the refusal in place, as the map below shows.
  ASSERT_TRUE(store_->DeleteFeedback(ctx_, Id(kAnna), liked.Key(), "like"));
  std::map<std::string, std::string> kinds =
      store_->FeedbackOf(ctx_, Id(kAnna), {liked.Key(), yt.Key(), "v:unknown"}).value();
  // A key without feedback is simply absent from the map, so v:unknown yields no entry.
  EXPECT_EQ(kinds, (std::map<std::string, std::string>{{liked.Key(), "not_this"}, {yt.Key(), "like"}}));
  ASSERT_TRUE(store_->DeleteFeedback(ctx_, Id(kAnna), liked.Key(), "not_this"));
  EXPECT_EQ(store_->FeedbackOf(ctx_, Id(kAnna), {liked.Key()}).value().size(), 0u);
  EXPECT_TRUE(store_->FeedbackOf(ctx_, Id(kBruno), {yt.Key()}).value().empty());

  // No key: an empty answer without a query (a closed database would fail one).
  ASSERT_TRUE(db_->Close());
  Result<std::map<std::string, std::string>> nothing = store_->FeedbackOf(ctx_, Id(kAnna), {});
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
  // The same call with one key does fail, which proves that the database is closed and that the
  // success above came without a query.
  EXPECT_FALSE(store_->FeedbackOf(ctx_, Id(kAnna), {yt.Key()}));
  // The store was built on this database, so it must not be called after this point.
  db_.reset();
}

TEST_F(StoreTest, FeedbackThatNoLongerReadsIsLeftOut) {
  ASSERT_TRUE(store_->SetFeedback(ctx_, Id(kAnna), {.song = SongOf(1), .kind = "like", .at = FromUnixMilli(10)}));
  ASSERT_TRUE(store_->SetFeedback(ctx_, Id(kAnna), {.song = SongOf(2), .kind = "like", .at = FromUnixMilli(20)}));
  Exec("UPDATE music_feedback SET meta = '[1]' WHERE song = ?", {SongOf(2).Key()});
  std::vector<Feedback> likes = store_->FeedbackList(ctx_, Id(kAnna), "like", 10).value();
  // The unreadable row is the newer one, 20 against 10, so it is met first and the listing has to
  // carry on past it.
  ASSERT_EQ(likes.size(), 1u);
  EXPECT_EQ(likes[0].song, SongOf(1));
  // A key too short for the table is refused.
  EXPECT_FALSE(store_->SetFeedback(ctx_, Id(kAnna), {.song = Song{.source = "youtube"}, .kind = "like"}));
}

TEST_F(StoreTest, Plays) {
  EXPECT_EQ(store_->FirstPlay(ctx_, Id(kAnna)).value(), std::nullopt);
  // An empty batch is accepted and adds nothing.
  ASSERT_TRUE(store_->AddPlays(ctx_, Id(kAnna), {}));
  Time now = Now();
  // AddPlays tidies what it stores: the blank artist becomes empty, the spaces around Zaz go, and
  // a played time of -5 is raised to 0.
  ASSERT_TRUE(store_->AddPlays(ctx_, Id(kAnna),
                               {{.song = "t:a", .artist = "   ", .played_ms = -5, .skipped = true, .at = now},
                                {.song = "t:b", .artist = " Zaz ", .played_ms = 1000, .at = now}}));
  std::vector<Play> plays = store_->Plays(ctx_, Id(kAnna), 10).value();
  ASSERT_EQ(plays.size(), 2u);
  EXPECT_EQ(plays[0].song, "t:b") << "same time: the later row first";
  EXPECT_EQ(plays[0].artist, "Zaz");
  EXPECT_FALSE(plays[0].skipped);
  EXPECT_EQ(plays[1].artist, "");
  EXPECT_EQ(plays[1].played_ms, 0);
  EXPECT_TRUE(plays[1].skipped);
  // Times are stored in whole milliseconds, so the finer part of now has to be cut off before
  // comparing.
  EXPECT_EQ(store_->FirstPlay(ctx_, Id(kAnna)).value(), TruncateToMillis(now));

  // Older than a year goes at the next batch; so does all beyond the newest 5,000.
  Exec("INSERT INTO music_plays (account_id, song, at) VALUES (?, 't:old', ?)",
       {Id(kAnna).Bytes(), UnixMilli(now - hours(24 * 366))});
  // This row is just as old but belongs to Bruno, so it shows that a batch prunes only the account
  // it is written for.
  Exec("INSERT INTO music_plays (account_id, song, at) VALUES (?, 't:bruno', ?)",
       {Id(kBruno).Bytes(), UnixMilli(now - hours(24 * 366))});
  std::vector<Play> batch;
  for (int i = 0; i < 5000; ++i) batch.push_back({.song = Sprintf("t:%d", i), .at = now + milliseconds(i % 7)});
  // Anna would now hold 5,003 rows. t:old goes because of its age; t:a and t:b go because of the
  // limit, since they share the earliest time in the batch and were inserted before it, which
  // places them last.
  ASSERT_TRUE(store_->AddPlays(ctx_, Id(kAnna), batch));
  EXPECT_EQ(Count("SELECT count(*) FROM music_plays WHERE account_id = ?", {Id(kAnna).Bytes()}), 5000);
  EXPECT_EQ(Count("SELECT count(*) FROM music_plays WHERE song IN ('t:old', 't:a', 't:b')"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM music_plays WHERE song = 't:bruno'"), 1) << "another account's";

  // All or nothing: a failing insert keeps none of its batch.
  Exec("CREATE TRIGGER refuse BEFORE INSERT ON music_plays WHEN new.song = 't:bad' BEGIN SELECT RAISE(ABORT, 'no'); END");
  // t:good is inserted before the trigger refuses t:bad, so a count of 0 means that the insert was
  // rolled back.
  EXPECT_FALSE(store_->AddPlays(ctx_, Id(kAnna), {{.song = "t:good", .at = now}, {.song = "t:bad", .at = now}}));
  EXPECT_EQ(Count("SELECT count(*) FROM music_plays WHERE song = 't:good'"), 0);
}

TEST_F(StoreTest, DeletingCascades) {
  ASSERT_TRUE(store_->SaveQueue(ctx_, At(kAnna, kPhone, 1, 1)));
  ASSERT_TRUE(store_->SaveQueue(ctx_, At(kAnna, kLaptop, 1, 1)));
  ASSERT_TRUE(store_->SaveSettings(ctx_, Id(kAnna), {}, FromUnixMilli(1)));
  ASSERT_TRUE(store_->SetFeedback(ctx_, Id(kAnna), {.song = SongOf(1), .kind = "like"}));
  ASSERT_TRUE(store_->AddPlays(ctx_, Id(kAnna), {{.song = "t:a", .at = Now()}}));
  ASSERT_TRUE(store_->SaveQueue(ctx_, At(kBruno, kBrunoTV, 1, 1)));

  // Removing a device takes its queue along, while the same account's queue on the laptop stays.
  Exec("DELETE FROM devices WHERE id = ?", {Id(kPhone).Bytes()});
  EXPECT_FALSE(store_->Queue(ctx_, Id(kAnna), Id(kPhone)).value());
  EXPECT_TRUE(store_->Queue(ctx_, Id(kAnna), Id(kLaptop)).value());

  Exec("DELETE FROM accounts WHERE id = ?", {Id(kAnna).Bytes()});
  // Anna still has at least one row in each of these tables before her account is deleted,
  // music_queues through the laptop, so a count of 0 is the work of the cascade.
  for (std::string table : {"music_queues", "music_settings", "music_feedback", "music_plays"}) {
    EXPECT_EQ(Count("SELECT count(*) FROM " + table + " WHERE account_id = ?", {Id(kAnna).Bytes()}), 0) << table;
  }
  EXPECT_TRUE(store_->Queue(ctx_, Id(kBruno), Id(kBrunoTV)).value());
}

}  // namespace
}  // namespace quillmere::musicplayer::sqlstore
