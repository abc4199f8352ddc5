// The music player service over its store on a migrated database, with a library that
// holds nothing and a subscriber on the bus.
#include <gtest/gtest.h>

#include <thread>

#include "fake_library.h"
#include "fixture.h"
#include "musicplayer/musicplayer.h"
#include "musicplayer/sqlstore/sqlstore.h"

namespace quillmere::musicplayer {
namespace {

using testing::Build;
using testing::Id;
using testing::SongOf;
using testing::Summary;

// Exercises the service through its public calls on top of the SQL store, with a clock the tests
// move by hand. A test usually writes a queue straight into the store with Seed, calls svc_ as
// Anna's phone, then compares the stored state from Read and the published changes from Events.
// This covers what the service adds to the queue's own logic: who may call, version checks,
// validation, trimming on save, play history and settings. In most calls here a version of 0 means
// that no check is wanted.
const Time kT0 = FromUnixMilli(1'800'000'000'000);

class ServiceTest : public testing::DBFixture {
 protected:
  // The base SetUp must run first, because the store is built on db_. The subscription is made
  // before the service exists, so that Events sees its changes from the first call on.
  void SetUp() override {
    DBFixture::SetUp();
    store_ = sqlstore::New(*db_);
    bus_ = std::make_shared<events::Bus>();
    sub_ = bus_->Subscribe(0).sub;
    auto lib = std::make_shared<testing::FakeLibrary>();
    lib->all_seen = true;
    svc_ = New({.store = store_,
                .library = lib,
                .bus = bus_,
                .now = [this] { return now_; },
                .rand = std::make_shared<Rand>(1)});
    // A principal with both an account and a device and no peer; the first test shows that the
    // service refuses callers who differ in one of these.
    anna_ = {.account_id = Id(kAnna), .device_id = Id(kPhone)};
  }
  // Stores a queue for Anna's phone at that version.
  void Seed(std::string_view notation, int64_t version = 1) {
    // Writes past the service, so it publishes nothing and sets the version as given. Seeding
    // again replaces the phone's queue, but plays and account settings from earlier steps remain.
    ASSERT_TRUE(store_->SaveQueue(
        ctx_, {.account = Id(kAnna), .device = Id(kPhone), .version = version, .queue = Build(notation), .updated_at = kT0}));
  }
  // The first value() opens the store's result, the second the queue, which may be absent; tests
  // call this only after a Seed.
  Stored Read() { return store_->Queue(ctx_, Id(kAnna), Id(kPhone)).value().value(); }
  // Takes the waiting events off the subscription, so a second call returns only what was
  // published since the first.
  std::vector<events::Event> Events() {
    std::vector<events::Event> out;
    while (std::optional<events::Event> e = sub_->TryNext()) out.push_back(std::move(*e));
    return out;
  }

  std::shared_ptr<sqlstore::Store> store_;
  std::shared_ptr<events::Bus> bus_;
  std::shared_ptr<events::Subscription> sub_;
  std::shared_ptr<Service> svc_;
  identity::Principal anna_;
  // The service reads this through the lambda given as its clock, so assigning it moves the
  // service's time at once.
  Time now_ = kT0;
};

// Checks that each listed call refuses a peer, a caller without a device and one without an
// account. The arguments are otherwise plausible, so that the refusal comes from the caller and
// not from a bad value.
TEST_F(ServiceTest, CallersWithoutAccountAndDeviceAreRefused) {
  Seed(">1c 2c 3c");
  identity::Principal peer = anna_;
  peer.peer = "lnk_x";
  identity::Principal no_device{.account_id = Id(kAnna)};
  identity::Principal no_account{.device_id = Id(kPhone)};
  using Op = std::function<Error(const identity::Principal&)>;
  // The calls return results of different types; this reduces them to an Error, empty on success,
  // so a call that wrongly went through fails the check below.
  auto err = [](const auto& r) { return r ? Error() : r.error(); };
  std::vector<std::pair<std::string, Op>> ops = {
      {"Settings", [&](auto& p) { return err(svc_->Settings(ctx_, p)); }},
      {"SetSettings", [&](auto& p) { return err(svc_->SetSettings(ctx_, p, {})); }},
      {"Get", [&](auto& p) { return err(svc_->Get(ctx_, p, 0)); }},
      {"Change", [&](auto& p) { return err(svc_->Change(ctx_, p, 0, true, {}, {})); }},
      {"Advance", [&](auto& p) { return err(svc_->Advance(ctx_, p, {{.item_id = "1", .reason = "ended"}})); }},
      {"Position", [&](auto& p) { return err(svc_->Position(ctx_, p, "1", 10)); }},
      {"Remove", [&](auto& p) { return err(svc_->Remove(ctx_, p, 0, "3")); }},
      {"Order", [&](auto& p) { return err(svc_->Order(ctx_, p, 0, {"3"})); }},
      {"Clear", [&](auto& p) { return err(svc_->Clear(ctx_, p, 0, "")); }},
      {"Start", [&](auto& p) { return err(svc_->Start(ctx_, p, {.kind = "track", .id = SongOf(1).track_id}, "", {})); }},
      {"Add", [&](auto& p) { return err(svc_->Add(ctx_, p, 0, "last", {{.track_id = SongOf(1).track_id}})); }},
      {"Queues", [&](auto& p) { return err(svc_->Queues(ctx_, p)); }},
      {"Transfer", [&](auto& p) { return err(svc_->Transfer(ctx_, p, Id(kLaptop), {})); }},
  };
  for (const auto& [name, op] : ops) {
    for (const identity::Principal* p : {&peer, &no_device, &no_account}) {
      Error e = op(*p);
      EXPECT_TRUE(Is(e, kErrForbidden)) << name << ": " << e.Message();
    }
  }
  // The seeded version and the empty bus show that the refused edits saved nothing.
  EXPECT_EQ(Read().version, 1);
  EXPECT_TRUE(Events().empty());
  EXPECT_EQ(ErrorCodeOf(kErrForbidden), "forbidden");
}

TEST_F(ServiceTest, GetAndItsWindow) {
  Result<View> none = svc_->Get(ctx_, anna_, 0);
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), kErrNoQueue));

  // 700 songs are more than the largest window, so the sizes below come from the window rules and
  // not from the queue running out.
  std::string big = ">1c";
  for (int i = 2; i <= 700; ++i) big += Sprintf(" %dc", i);
  Seed(big);
  // A window of 0 means the default of 100, 250 is taken as asked, and 1000 is cut to 500.
  for (auto [window, want] : std::vector<std::pair<int, size_t>>{{0, 100}, {1, 1}, {250, 250}, {1000, 500}}) {
    View v = svc_->Get(ctx_, anna_, window).value();
    EXPECT_EQ(v.upcoming.size(), want) << window;
    EXPECT_EQ(v.window_size, 5);
  }

  Seed(">1c");
  nlohmann::ordered_json j = svc_->Get(ctx_, anna_, 0).value().ToJSON();
  // With a single song there is no previous item, which is written as null, while upcoming is
  // still an array, only empty.
  EXPECT_TRUE(j["previous"].is_null());
  EXPECT_EQ(j["upcoming"], nlohmann::ordered_json::array());
  EXPECT_EQ(j["window_size"], 5);
  EXPECT_EQ(j["device_id"], id::Encode("dev", Id(kPhone)));
  EXPECT_EQ(j["current"]["id"], "1");
  EXPECT_EQ(j["current"]["liked"], false);
  EXPECT_EQ(j["updated_at"], FormatRFC3339(kT0));

  // Counts, likes and the position of the current song.
  Seed("1c 2n >3c 4n 5c 6a 7o");
  ASSERT_TRUE(store_->SetFeedback(ctx_, Id(kAnna), {.song = SongOf(4), .kind = "like"}));
  // A "not_this" is also feedback but must not show as a like, so song 5 stays unliked in the
  // view.
  ASSERT_TRUE(store_->SetFeedback(ctx_, Id(kAnna), {.song = SongOf(5), .kind = "not_this"}));
  ASSERT_TRUE(svc_->Position(ctx_, anna_, "3", 61'000));
  View v = svc_->Get(ctx_, anna_, 0).value();
  EXPECT_EQ(v.previous->item.id, "2");
  EXPECT_EQ(v.position_ms, 61'000);
  // Two items lie before the current one. 2n is among them, so only 4n counts as next_up; 5c and
  // 6a give one each. The offline 7o is in no count here, though it makes upcoming four long.
  EXPECT_EQ(v.counts.played, 2);
  EXPECT_EQ(v.counts.next_up, 1);
  EXPECT_EQ(v.counts.context, 1);
  EXPECT_EQ(v.counts.auto_, 1);
  ASSERT_EQ(v.upcoming.size(), 4u);
  EXPECT_TRUE(v.upcoming[0].liked);
  EXPECT_FALSE(v.upcoming[1].liked);
  // A position for an item that is not current is accepted without error, but the view then
  // reports 0 rather than applying it to the wrong song.
  ASSERT_TRUE(svc_->Position(ctx_, anna_, "2", 5));
  EXPECT_EQ(svc_->Get(ctx_, anna_, 0)->position_ms, 0) << "a position of another item";

  // A YouTube song without a YouTube part: not ready, with its audio address.
  Stored s = Read();
  // Index 3 of the queue is the first item after the current one at index 2, so it appears as
  // upcoming[0].
  s.queue.items[3].song = Song{.source = "youtube", .video_id = "dQw4w9WgXcQ", .title = "T", .artist = "A"};
  ASSERT_TRUE(store_->SaveQueue(ctx_, s));
  nlohmann::ordered_json yt = svc_->Get(ctx_, anna_, 0)->ToJSON()["upcoming"][0];
  EXPECT_EQ(yt["ready"], false);
  EXPECT_EQ(yt["audio_url"], "/api/v1/music/youtube/passing/dQw4w9WgXcQ/audio");
  // The next song comes from the library, so it has no "ready" member at all, not even a false
  // one.
  EXPECT_FALSE(svc_->Get(ctx_, anna_, 0)->ToJSON()["upcoming"][1].contains("ready"));
}

// Makes five successful edits from version 4 and expects versions 5 to 9, with one event for each.
TEST_F(ServiceTest, EverySaveRaisesTheVersionAndPublishesOnce) {
  Seed(">1c 2c 3c 4c", 4);
  now_ = kT0 + seconds(5);
  ASSERT_TRUE(svc_->Order(ctx_, anna_, 0, {"4"}));
  // Passes the version that the Order before it produced, so a check against the current version
  // succeeds.
  ASSERT_TRUE(svc_->Remove(ctx_, anna_, 5, "3"));
  ASSERT_TRUE(svc_->Advance(ctx_, anna_, {{.item_id = "1", .reason = "ended", .played_ms = 200'000}}));
  // A change that sets nothing is still a save: it raises the version and publishes "settings".
  ASSERT_TRUE(svc_->Change(ctx_, anna_, 0, {}, {}, {}));
  ASSERT_TRUE(svc_->Clear(ctx_, anna_, 0, ""));
  std::vector<events::Event> evs = Events();
  ASSERT_EQ(evs.size(), 5u);
  const char* reasons[] = {"edited", "edited", "advanced", "settings", "edited"};
  for (size_t i = 0; i < evs.size(); ++i) {
    EXPECT_EQ(evs[i].topic, "music.queue");
    EXPECT_EQ(evs[i].type, "changed");
    // Both sides are compared as text. nlohmann::json sorts its keys, so the order they are listed
    // in here does not matter.
    EXPECT_EQ(evs[i].data->dump(),
              nlohmann::json({{"device_id", id::Encode("dev", Id(kPhone))},
                              {"version", 5 + static_cast<int64_t>(i)},
                              {"reason", reasons[i]}})
                  .dump());
    // The event is addressed to one device of one account, and the wider audiences must stay off.
    EXPECT_EQ(evs[i].audience.account, Id(kAnna));
    EXPECT_EQ(evs[i].audience.device, Id(kPhone));
    EXPECT_FALSE(evs[i].audience.everyone || evs[i].audience.admins || evs[i].audience.library);
  }
  Stored s = Read();
  EXPECT_EQ(s.version, 9);
  EXPECT_EQ(s.updated_at, now_);

  // A position report: no version, no event.
  ASSERT_TRUE(svc_->Position(ctx_, anna_, "2", 1));
  EXPECT_EQ(Read().version, 9);
  EXPECT_TRUE(Events().empty());
}

TEST_F(ServiceTest, ChangeChecksTheVersion) {
  Seed(">1c 2c 3a 4n 5a", 3);
  Result<View> stale = svc_->Change(ctx_, anna_, 2, false, {}, {});
  ASSERT_FALSE(stale);
  EXPECT_TRUE(Is(stale.error(), kErrConflict));
  EXPECT_EQ(ErrorCodeOf(stale.error()), "queue_conflict");
  // The conflict error carries the view as stored, so the caller can catch up without another
  // read. It shows version 3 and autoplay still on, as the refused change had no effect.
  const View* stored = ConflictView(stale.error());
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->version, 3);
  EXPECT_TRUE(stored->settings.autoplay);
  EXPECT_TRUE(Events().empty());
  EXPECT_FALSE(svc_->Change(ctx_, anna_, -1, {}, {}, {})) << "a negative version is a version";

  // Repeat "one" drops the auto songs to come and stays on the queue only.
  ASSERT_TRUE(store_->SaveSettings(ctx_, Id(kAnna), {.repeat = "all", .crossfade_s = 3}, kT0));
  View v = svc_->Change(ctx_, anna_, 3, {}, true, std::string("one")).value();
  EXPECT_EQ(v.version, 4);
  EXPECT_EQ(v.settings.repeat, "one");
  EXPECT_TRUE(v.settings.shuffle);
  // 3a and 5a are gone while the added 4n stays. Shuffle went on as well, but with 2c the only
  // context song to come there is nothing to reorder, so the text can be compared exactly.
  EXPECT_EQ(Summary(Read().queue), ">1c 2c 4n");
  AccountSettings as = store_->Settings(ctx_, Id(kAnna)).value().value();
  // The account accepts only "off" or "all", so "one" leaves its stored repeat alone, while
  // shuffle is carried over and crossfade is kept.
  EXPECT_EQ(as.repeat, "all");
  EXPECT_TRUE(as.shuffle);
  EXPECT_EQ(as.crossfade_s, 3);

  EXPECT_EQ(svc_->Change(ctx_, anna_, 0, {}, {}, std::string("twice")).error().Message(), "repeat: off, all or one");
  ASSERT_TRUE(svc_->Change(ctx_, anna_, 0, {}, {}, std::string("off")));
  // Unlike "one", "off" is valid for an account and replaces the stored "all".
  EXPECT_EQ(store_->Settings(ctx_, Id(kAnna)).value()->repeat, "off");
}

TEST_F(ServiceTest, AdvanceRefusesAWholeBatch) {
  Seed(">1c 2c 3c");
  // One more than the limit; the same list loses an entry further down to test the limit itself.
  std::vector<Report> many(501, Report{.item_id = "1", .reason = "ended"});
  // Several cases put a good report before the bad one, so that a service applying reports as it
  // validated them would be caught by the checks after the loop.
  struct {
    std::vector<Report> reports;
    std::string want;
  } cases[] = {
      {{}, "reports: 1 to 500"},
      {many, "reports: 1 to 500"},
      {{{.item_id = "1", .reason = "ended"}, {.item_id = "2", .reason = "paused"}},
       "reason: ended, skipped, previous or jump"},
      {{{.item_id = "1", .reason = "ended"}, {.reason = "ended"}}, "item_id, track_id or video_id expected"},
      {{{.item_id = "1", .reason = "ended"}, {.item_id = "2", .reason = "ended", .played_ms = -1}},
       "track_id, video_id or played_ms: malformed"},
      {{{.track_id = "itm_short", .reason = "ended"}}, "track_id, video_id or played_ms: malformed"},
      {{{.video_id = "a b c d e", .reason = "ended"}}, "track_id, video_id or played_ms: malformed"},
  };
  for (const auto& c : cases) {
    Result<View> r = svc_->Advance(ctx_, anna_, c.reports);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_EQ(ErrorCodeOf(r.error()), "validation_failed");
  }
  // Neither the queue nor the play table changed, so validation covers the whole batch before the
  // first report takes effect.
  EXPECT_EQ(Read().version, 1);
  EXPECT_EQ(Count("SELECT count(*) FROM music_plays"), 0);
  // At exactly 500 the batch passes and each report becomes a play. The first moves the queue on
  // from item 1; the others name an item already played and are still kept.
  many.pop_back();
  ASSERT_TRUE(svc_->Advance(ctx_, anna_, many));
  EXPECT_EQ(Count("SELECT count(*) FROM music_plays"), 500);
}

TEST_F(ServiceTest, AdvanceKeepsPlaysAndAvoidsAnEarlySkip) {
  Seed(">1c 2c 3c");
  now_ = kT0 + minutes(1);
  View v = svc_->Advance(ctx_, anna_,
                         {{.item_id = "1", .reason = "skipped", .played_ms = 4000},
                          {.track_id = id::Encode("itm", Id(77)), .reason = "ended", .played_ms = 180'000}})
               .value();
  EXPECT_EQ(v.current->item.id, "2");
  Stored s = Read();
  // The skip at 4,000 ms sets the artist to 10. Then each of the two plays in the batch, the skip
  // itself included, takes one off: 10, 9, 8.
  EXPECT_EQ(s.queue.avoid, (std::map<std::string, int64_t>{{"artiste 1", 8}}))
      << "set to 10, lowered once per play";
  std::vector<Play> plays = store_->Plays(ctx_, Id(kAnna), 10).value();
  ASSERT_EQ(plays.size(), 2u);
  // Plays come back latest first, so index 1 is the skip and index 0 the track that was played
  // outside the queue.
  EXPECT_EQ(plays[1].song, SongOf(1).Key());
  EXPECT_TRUE(plays[1].skipped);
  EXPECT_EQ(plays[1].artist, "Artiste 1");
  EXPECT_EQ(plays[0].song, "t:" + id::Encode("itm", Id(77)));

  Seed(">1c 2c 3c");
  svc_->Advance(ctx_, anna_, {{.item_id = "1", .reason = "skipped", .played_ms = 29'999}}).value();
  // The same skip alone, just under the 30-second limit, leaves 9, since only one play lowered it.
  EXPECT_EQ(Read().queue.avoid.at("artiste 1"), 9);
}

// Covers the end of the last song with repeat "all" and with repeat off.
TEST_F(ServiceTest, RepeatAllAppendsTheContext) {
  Seed("1c 2c 9n >3c");
  ASSERT_TRUE(svc_->Change(ctx_, anna_, 0, {}, {}, std::string("all")));
  View v = svc_->Advance(ctx_, anna_, {{.item_id = "3", .reason = "ended", .played_ms = 1}}).value();
  // The three context songs come back with new ids from 10 and playback moves to the first copy.
  // 9n was added by hand and is not repeated.
  EXPECT_EQ(Summary(Read().queue), "1c 2c 9n 3c >10c 11c 12c");
  EXPECT_FALSE(v.ended);
  EXPECT_EQ(v.current->item.song, SongOf(1));

  // The newly seeded queue has repeat off, and the fake library's pool is empty, so the queue has
  // nothing to go on with and ends on its last song.
  Seed("1c >2c");
  View off = svc_->Advance(ctx_, anna_, {{.item_id = "2", .reason = "ended"}}).value();
  EXPECT_TRUE(off.ended);
  EXPECT_EQ(Summary(Read().queue), "1c >2c end");
}

TEST_F(ServiceTest, SaveTrimsHistoryAndLength) {
  std::string q;
  // Song 251 is current at index 250, so 250 songs have been played.
  for (int i = 1; i <= 300; ++i) q += Sprintf(i == 251 ? " >%dc" : " %dc", i);
  Seed(q);
  ASSERT_TRUE(svc_->Change(ctx_, anna_, 0, {}, {}, {}));
  Stored s = Read();
  // Saving keeps the last 200 played songs. The 50 oldest go, so the first id is 51 and current
  // moves from 250 to 200 to stay on the same song.
  EXPECT_EQ(s.queue.current, 200);
  EXPECT_EQ(s.queue.items.front().id, "51");
  EXPECT_EQ(s.queue.items.size(), 250u);

  std::string long_queue = ">1c";
  for (int i = 2; i <= 6001; ++i) long_queue += Sprintf(" %dc", i);
  Seed(long_queue);
  ASSERT_TRUE(svc_->Change(ctx_, anna_, 0, {}, {}, {}));
  s = Read();
  // Too long a queue is cut at its far end: with 6,001 songs only the last one is dropped.
  EXPECT_EQ(s.queue.items.size(), 6000u);
  EXPECT_EQ(s.queue.items.back().id, "6000");
}

TEST_F(ServiceTest, EditsOfTheSongsToCome) {
  Seed("1c >2c 3c 4n 5a 6c");
  // The current item, a played one and an unknown id get the same error: only songs to come can be
  // removed.
  EXPECT_TRUE(Is(svc_->Remove(ctx_, anna_, 0, "2").error(), kErrNoSongToCome));
  EXPECT_TRUE(Is(svc_->Remove(ctx_, anna_, 0, "1").error(), kErrNoSongToCome));
  EXPECT_TRUE(Is(svc_->Remove(ctx_, anna_, 0, "42").error(), kErrNoSongToCome));
  ASSERT_TRUE(svc_->Remove(ctx_, anna_, 0, "4"));
  EXPECT_EQ(Summary(Read().queue), "1c >2c 3c 5a 6c");

  EXPECT_EQ(svc_->Order(ctx_, anna_, 0, {"2"}).error().Message(), "item_ids: songs to come of this queue, once each");
  // The length is checked before the ids are looked at; otherwise the repeated "3" would give the
  // other message.
  EXPECT_EQ(svc_->Order(ctx_, anna_, 0, std::vector<std::string>(6001, "3")).error().Message(), "item_ids: too many");
  ASSERT_TRUE(svc_->Order(ctx_, anna_, 0, {}));
  // Seeded at 1, raised by the Remove and by this Order; the refused edits in between did not
  // count.
  EXPECT_EQ(Read().version, 3) << "an empty order still saves";

  EXPECT_EQ(svc_->Clear(ctx_, anna_, 0, "played").error().Message(), "part: next_up, context or auto");
  // Only the context songs to come go, 3c and 6c; the played 1c and the current 2c are context
  // songs too and stay. An empty part, used next, clears whatever is still to come.
  ASSERT_TRUE(svc_->Clear(ctx_, anna_, 0, "context"));
  EXPECT_EQ(Summary(Read().queue), "1c >2c 5a");
  ASSERT_TRUE(svc_->Clear(ctx_, anna_, 0, ""));
  EXPECT_EQ(Summary(Read().queue), "1c >2c");

  EXPECT_EQ(svc_->Position(ctx_, anna_, "", 1).error().Message(), "item_id and position_ms expected");
  // An item id may have up to 20 characters, and it need not be in the queue; the 21-character one
  // below is refused.
  EXPECT_TRUE(svc_->Position(ctx_, anna_, "12345678901234567890", 1));
  EXPECT_FALSE(svc_->Position(ctx_, anna_, "123456789012345678901", 1));
  EXPECT_FALSE(svc_->Position(ctx_, anna_, "1", -1));
  // Same account, other device: a queue belongs to one device, so the laptop has none.
  identity::Principal laptop{.account_id = Id(kAnna), .device_id = Id(kLaptop)};
  EXPECT_TRUE(Is(svc_->Position(ctx_, laptop, "1", 1).error(), kErrNoQueue));
  EXPECT_TRUE(Is(svc_->Clear(ctx_, laptop, 0, "").error(), kErrNoQueue));
}

// Two edits race on version 7. Whichever saves first makes version 8, and the other must be told
// of the conflict instead of overwriting it.
TEST_F(ServiceTest, TwoOrdersOfOneVersion) {
  Seed(">1c 2c 3c 4c", 7);
  // The starting error is neither a success nor a conflict, so a slot left unwritten would fail
  // the counts. Each thread writes only its own element and both are joined before reading, so no
  // lock is needed.
  std::vector<Result<View>> got(2, Fail(Error::New("not run")));
  std::thread a([&] { got[0] = svc_->Order(ctx_, anna_, 7, {"4", "3"}); });
  std::thread b([&] { got[1] = svc_->Order(ctx_, anna_, 7, {"3", "2"}); });
  a.join();
  b.join();
  int ok = 0, conflicts = 0;
  for (const Result<View>& r : got) {
    if (r) ok++;
    else if (Is(r.error(), kErrConflict) && ConflictView(r.error())->version == 8) conflicts++;
  }
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(conflicts, 1);
  EXPECT_EQ(Read().version, 8);
  // The losing order publishes nothing.
  EXPECT_EQ(Events().size(), 1u);
}

TEST_F(ServiceTest, AccountSettings) {
  // Nothing is stored yet, so the defaults come back instead of an error.
  EXPECT_EQ(svc_->Settings(ctx_, anna_).value(), AccountSettings{});
  EXPECT_EQ(AccountSettings{}.ToJSON().dump(),
            R"({"autoplay":true,"shuffle":false,"repeat":"off","crossfade_s":0,"normalize":"auto","gapless":true})");
  // The first case has two faults and expects the message about repeat, which fixes the order of
  // the checks. "one" is valid on a queue but not as an account setting.
  struct {
    AccountSettings s;
    std::string want;
  } bad[] = {
      {{.repeat = "one", .crossfade_s = 13}, "repeat: off or all"},
      {{.crossfade_s = 13}, "crossfade_s: 0 to 12"},
      {{.crossfade_s = -1}, "crossfade_s: 0 to 12"},
      {{.normalize = "loud"}, "normalize: auto, track, album or off"},
  };
  for (const auto& b : bad) EXPECT_EQ(svc_->SetSettings(ctx_, anna_, b.s).error().Message(), b.want);
  // 12 is the highest crossfade allowed, one below the refused 13.
  AccountSettings good{.autoplay = false, .crossfade_s = 12, .normalize = "off"};
  EXPECT_EQ(svc_->SetSettings(ctx_, anna_, good).value(), good);
  EXPECT_EQ(svc_->Settings(ctx_, anna_).value(), good);
}

}  // namespace
}  // namespace quillmere::musicplayer
