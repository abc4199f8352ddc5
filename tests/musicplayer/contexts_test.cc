// Play contexts, the window checks and the moves of queues between devices, with a catalogue
// and a YouTube part in memory.
#include <gtest/gtest.h>

#include "fake_library.h"
#include "fixture.h"
#include "musicplayer/musicplayer.h"
#include "musicplayer/sqlstore/sqlstore.h"

namespace quillmere::musicplayer {
namespace {

using testing::Build;
using testing::Id;
using testing::SongOf;

// The service's clock is pinned here, so stored times can be compared exactly. An hour earlier is
// written kT0 - hours(1) in the transfer test.
const Time kT0 = FromUnixMilli(1'800'000'000'000);


// Answers from a plain map which devices the caller may drive as a TV. A device left out of the
// map gets the default answer, and the transfer test expects that to be refused. A listed one
// carries the account under which the moved queue is then stored.
class FakeTVs final : public Drivable {
 public:
  // Empty after SetUp. A test adds an entry when it wants a push to another account's TV to pass.
  std::map<id::ID, id::ID> tvs;  // device: account signed in there
  DriveAnswer DrivableTV(const identity::Principal&, const id::ID& device) override {
    auto it = tvs.find(device);
    if (it == tvs.end()) return {};
    return {.account = it->second, .name = "Salon", .ok = true};
  }
};

// Albums 100 (tracks 101-104), 200 (201-203); artist 300 with both albums; playlist 400 of
// 203, 101, 999 (a track the account does not see), 101.
class ContextTest : public testing::DBFixture {
 protected:
  // The base SetUp must run first, because the store is built on its database. The subscription is
  // taken before any service call, so the events of a test's first call are caught too. Make comes
  // last, since it hands all these parts to the service.
  void SetUp() override {
    DBFixture::SetUp();
    store_ = sqlstore::New(*db_);
    lib_ = std::make_shared<testing::FakeLibrary>();
    yt_ = std::make_shared<testing::FakeYouTube>();
    tvs_ = std::make_shared<FakeTVs>();
    bus_ = std::make_shared<events::Bus>();
    sub_ = bus_->Subscribe(0).sub;
    Album(100, "Abbey Road", {101, 102, 103, 104});
    Album(200, "Help!", {201, 202, 203});
    catalog::ArtistDetail artist;
    artist.artist.name = "The Beatles";
    // Album 200 is listed before 100 on purpose: an artist's songs are expected as 201 202 203 101
    // and so on, which shows that the list's order counts and not the numbers.
    artist.albums = {catalog::AlbumSummary{.id = Pub(200)}, catalog::AlbumSummary{.id = Pub(100)}};
    lib_->artists[Id(300)] = artist;
    catalog::PlaylistDetail pl;
    pl.playlist.name = "Matin";
    // Track 999 is never put in the fake library, so it drops out of the resolution, while 101
    // stands twice and must stay twice: the result is 203 101 101.
    for (int t : {203, 101, 999, 101}) pl.entries.push_back({.track = {.id = Pub(t)}});
    lib_->playlists[Id(400)] = pl;
    anna_ = {.account_id = Id(kAnna), .device_id = Id(kPhone)};
    Make(true);
  }
  // Can be called again in the middle of a test. The new service shares the store, library and bus
  // with the old one, so saved queues and the subscription carry on, and only the YouTube part
  // comes or goes.
  void Make(bool with_youtube) {
    // Without YouTube the service gets a null pointer, the state in which pages and videos are
    // refused. The fixed clock and the fixed seed of Rand make runs repeatable.
    svc_ = New({.store = store_,
                .library = lib_,
                .youtube = with_youtube ? std::shared_ptr<YouTube>(yt_) : nullptr,
                .bus = bus_,
                .tvs = tvs_,
                .now = [] { return kT0; },
                .rand = std::make_shared<Rand>(3)});
  }
  // Albums and tracks share the prefix "itm", so an album's id is well formed where a track is
  // asked for. Artists need "ars" and playlists "pll".
  static std::string Pub(int n, std::string_view prefix = "itm") { return id::Encode(prefix, Id(n)); }
  // Fills two places: the album's detail, which gives the order of its tracks, and the track
  // table, which gives their fields. A test that erases a track from the table leaves it listed in
  // its album.
  void Album(int album, std::string title, std::vector<int> tracks) {
    catalog::AlbumDetail d;
    d.album.title = title;
    for (int t : tracks) {
      d.tracks.push_back({.id = Pub(t)});
      catalog::RadioTrack rt{.album_title = title, .album_artist = "The Beatles", .genres = {"Rock"}};
      // The artist is blank so that the album's artist has to step in, and the duration has a half
      // second so that a loss of milliseconds would show.
      rt.track = {.id = Id(t), .album_id = Id(album), .title = Sprintf("Titre %d", t), .artist = "  ",
                  .duration = milliseconds(200'500), .codec = "flac", .sample_rate = 44100, .available = true};
      lib_->tracks[Id(t)] = rt;
    }
    lib_->albums[Id(album)] = d;
  }
  // The tracks of a resolution, as their numbers, or the error's message.
  std::string Tracks(const Result<Resolved>& r) {
    // Errors and songs come out as the same kind of string, so one expected text per case covers
    // both. An empty string is what a resolution without songs gives.
    if (!r) return r.error().Message();
    std::vector<std::string> out;
    for (const Song& s : r->songs) {
      // A library song is turned back into its number from bytes 14 and 15 of its id, high byte
      // first: 203 is 0 * 256 + 203. The decoded id is used unchecked, so a library song here must
      // carry a valid "itm" id.
      out.push_back(s.source == "youtube" ? s.video_id
                                          : std::to_string(id::Decode("itm", s.track_id)->Raw()[14] * 256 +
                                                           id::Decode("itm", s.track_id)->Raw()[15]));
    }
    return strings::Join(out, " ");
  }
  // Reads the stored queue past the service, so tests see what was saved and not only the answered
  // view. The two value() calls take off the result and then the optional, so the queue must
  // exist.
  Stored Read(int account = kAnna, int device = kPhone) {
    return store_->Queue(ctx_, Id(account), Id(device)).value().value();
  }
  // Three YouTube songs, the first current.
  void SaveYouTubeQueue() {
    Stored y{.account = Id(kAnna), .device = Id(kPhone), .version = 1, .updated_at = kT0};
    for (std::string vid : {"vid000001", "vid000002", "vid000003"}) {
      // The item's id is the ninth character of the video id, so "vid000002" becomes item "2".
      y.queue.items.push_back({.id = vid.substr(8), .part = "context",
                               .song = {.source = "youtube", .video_id = vid, .title = "t"}});
    }
    y.queue.current = 0;
    ASSERT_TRUE(store_->SaveQueue(ctx_, y));
  }
  // Empties the subscription, so each call returns only what was published since the last one.
  // Tests also call it just to throw away the events of their preparation.
  std::vector<events::Event> Events() {
    std::vector<events::Event> out;
    while (std::optional<events::Event> e = sub_->TryNext()) out.push_back(std::move(*e));
    return out;
  }

  std::shared_ptr<sqlstore::Store> store_;
  std::shared_ptr<testing::FakeLibrary> lib_;
  std::shared_ptr<testing::FakeYouTube> yt_;
  std::shared_ptr<FakeTVs> tvs_;
  std::shared_ptr<events::Bus> bus_;
  // Holds published events until Events() takes them.
  std::shared_ptr<events::Subscription> sub_;
  std::shared_ptr<Service> svc_;
  // Anna on her phone, without a role. Tests that need another device or an administrator make
  // their own principal.
  identity::Principal anna_;
};

// Each row is one request to Resolve. The rows also fix the order of the checks: "Album" with a
// malformed id complains about the id, and only with a good id about the kind.
TEST_F(ContextTest, Resolutions) {
  const SongMeta titled{.title = "Never", .artist = "Rick"};
  // Only the first entry survives: the second is of kind "video" and the third has a space in its
  // id.
  yt_->pages["PLyt"] = YouTubePage{.title = "Liste", .tracks = {{.kind = "track", .id = "vid000001", .title = "A"},
                                                                 {.kind = "video", .id = "vid000002", .title = "B"},
                                                                 {.kind = "track", .id = "bad id", .title = "C"}}};
  yt_->pages["VLLM"] = YouTubePage{.title = "J'aime", .tracks = {{.kind = "track", .id = "vid000003", .title = "D"}}};
  // An owned page still allows radio for Anna, who has no role. The administrator further down
  // gets the opposite answer for the same page.
  yt_->pages["OWN"] = YouTubePage{.title = "Mienne", .owned = true,
                                  .tracks = {{.kind = "track", .id = "vid000004", .title = "E"}}};
  YouTubePage many{.title = "Artiste"};
  // 35 tracks, more than an artist gives: the expected list stops after 20, at vid100019.
  for (int i = 0; i < 35; ++i) many.tracks.push_back({.kind = "track", .id = Sprintf("vid1%05d", i), .title = "T"});
  yt_->pages["UCartist"] = many;
  struct Case {
    std::string kind, id;
    // What the caller says about a video. A video id that is well formed is refused without it,
    // for want of a title; a malformed one is refused for its form first, as with 21 letters.
    std::optional<SongMeta> song;
    std::string want;        // track numbers or video ids, or the error
    std::string title = "";  // when resolved
    bool radio = true;
  } cases[] = {
      {"album", Pub(100), {}, "101 102 103 104", "Abbey Road"},
      {"album", Pub(400, "pll"), {}, "context.id: malformed"},
      {"album", Pub(999), {}, "Nothing to play here"},
      {"Album", Pub(100), {}, "context.kind: track, album, playlist, artist, liked or radio"},
      {"Album", "not an id!", {}, "context.id: malformed"},
      {"playlist", Pub(400, "pll"), {}, "203 101 101", "Matin", false},
      {"artist", Pub(300, "ars"), {}, "201 202 203 101 102 103 104", "The Beatles"},
      {"track", Pub(102), {}, "102", "Titre 102"},
      {"track", Pub(100), {}, ""},
      {"track", Pub(300, "ars"), {}, "context.id: a track, an album, an artist or a video expected"},
      {"radio", Pub(100), {}, "104", "Titre 104"},
      {"radio", Pub(300, "ars"), {}, "201", "Titre 201"},
      {"radio", Pub(400, "pll"), {}, "context.id: a track, an album, an artist or a video expected"},
      {"track", "dQw4w9WgXcQ", {}, "a YouTube song needs its title (300 characters at most)"},
      {"track", "dQw4w9WgXcQ", titled, "dQw4w9WgXcQ", "Never"},
      {"track", "abcde", titled, "video_id: malformed"},
      {"track", std::string(21, 'a'), {}, "video_id: malformed"},
      {"track", std::string(65, 'a'), {}, "context.id: malformed"},
      {"liked", "", {}, "", "Titres aimés", false},
      {"liked", "!! anything", {}, "", "Titres aimés", false},
      {"playlist", "PLyt", {}, "vid000001", "Liste", true},
      {"playlist", "VLLM", {}, "vid000003", "J'aime", false},
      {"playlist", "OWN", {}, "vid000004", "Mienne", true},  // owned counts for administrators only
      {"artist", "UCartist", {}, "vid100000 vid100001 vid100002 vid100003 vid100004 vid100005 vid100006 vid100007 "
                                 "vid100008 vid100009 vid100010 vid100011 vid100012 vid100013 vid100014 vid100015 "
                                 "vid100016 vid100017 vid100018 vid100019", "Artiste"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind + " " + c.id);
    Result<Resolved> r = svc_->Resolve(ctx_, anna_, c.kind, c.id, c.song);
    EXPECT_EQ(Tracks(r), c.want);
    // For a refusal only the message is compared; title, radio and id exist only in a resolution.
    if (!r) continue;
    EXPECT_EQ(r->context.title, c.title);
    EXPECT_EQ(r->context.radio, c.radio);
    // Liked songs ignore the id they are asked with, even "!! anything", and answer with an empty
    // one.
    EXPECT_EQ(r->context.id, c.kind == "liked" ? "" : c.id);
    // The seed is the last song of an album but the first of everything else. That is also why
    // radio on album 100 gives 104 and radio on artist 300 gives 201.
    if (!r->songs.empty()) {
      EXPECT_EQ(r->seed, c.kind == "album" ? r->songs.back() : r->songs.front());
    }
  }
  identity::Principal admin = anna_;
  admin.role = "admin";
  // The same page and request as in the table, where radio was true; only the role differs.
  EXPECT_FALSE(svc_->Resolve(ctx_, admin, "playlist", "OWN", {})->context.radio);

  // A library song: its fields from the catalogue's track.
  Song s = svc_->Resolve(ctx_, anna_, "track", Pub(101), {})->songs.at(0);
  EXPECT_EQ(s.artist, "The Beatles") << "a blank track artist gives the album's";
  EXPECT_EQ(s.album, "Abbey Road");
  EXPECT_EQ(s.album_id, Pub(100));
  EXPECT_EQ(s.duration_ms, 200'500);
  EXPECT_EQ(s.cover_url, "/api/v1/music/albums/" + Pub(100) + "/cover");
  // Stops the test here if there is no format, since the next line dereferences it.
  ASSERT_TRUE(s.format);
  EXPECT_EQ(s.format->codec, "flac");
  EXPECT_EQ(s.genres, std::vector<std::string>{"Rock"});

  // Without a YouTube part, pages are refused.
  Make(false);
  EXPECT_TRUE(Is(svc_->Resolve(ctx_, anna_, "album", "PLyt", {}).error(), kErrForbidden));
}

TEST_F(ContextTest, AnArtistsMostPlayedFirst) {
  // These plays come from the library, while those added below come from the service's own store.
  // The ranking adds up both.
  lib_->plays = {{.track_id = Id(103)}, {.track_id = Id(103)}, {.track_id = Id(202)}};
  ASSERT_TRUE(store_->AddPlays(ctx_, Id(kAnna),
                               {{.song = "t:" + Pub(104), .at = Now()},
                                {.song = "t:" + Pub(104), .played_ms = 30'000, .skipped = true, .at = Now()},
                                {.song = "t:" + Pub(104), .played_ms = 29'999, .skipped = true, .at = Now()},
                                {.song = "t:" + Pub(201), .played_ms = 100, .skipped = true, .at = Now()}}));
  // 104: two plays that count (a skip at 30 s counts, one before does not), 103: two
  // sessions, 202: one; the others keep the albums' order.
  EXPECT_EQ(Tracks(svc_->Resolve(ctx_, anna_, "artist", Pub(300, "ars"), {})), "103 104 202 201 203 101 102");
  // Artist radio takes the first song of the same ranking. 103 and 104 tie at two plays, and 103
  // wins because it comes first on the album.
  EXPECT_EQ(Tracks(svc_->Resolve(ctx_, anna_, "radio", Pub(300, "ars"), {})), "103");
}

// The rows sit on the edges of the limits. A title of 300 characters passes and 301 does not; an
// image address of 8 + 1992 = 2000 characters passes and 2001 does not, and it is refused with the
// title's message.
TEST_F(ContextTest, SongDescriptions) {
  std::string t300(300, 'x');
  struct Case {
    std::vector<SongMeta> metas;
    bool youtube;
    // Without YouTube, a list of videos alone is an error, but in a mixed list the videos are
    // dropped and the library tracks stay. Tracks the account does not see are dropped without an
    // error, even when nothing is left.
    std::string want;
  } cases[] = {
      {{{.track_id = "itm_bad"}}, true, "track_id: malformed"},
      {{{.title = "x"}}, true, "track_id or video_id expected"},
      {{{.video_id = "a!b!c!d", .title = "x"}}, true, "video_id: malformed"},
      {{{.video_id = "vid000001", .title = "  "}}, true, "a YouTube song needs its title (300 characters at most)"},
      {{{.video_id = "vid000001", .title = t300}}, true, "vid000001"},
      {{{.video_id = "vid000001", .title = t300 + "x"}}, true, "a YouTube song needs its title (300 characters at most)"},
      {{{.video_id = "vid000001", .title = "x", .image = "https://" + std::string(1992, 'i')}}, true, "vid000001"},
      {{{.video_id = "vid000001", .title = "x", .image = "https://" + std::string(1993, 'i')}},
       true,
       "a YouTube song needs its title (300 characters at most)"},
      {{{.video_id = "vid000001", .title = "x", .image = "http://x"}}, true, "image: https address expected"},
      {{{.video_id = "vid000001", .title = "x"}, {.video_id = "vid000002", .title = "y"}}, false,
       "Not for this account"},
      {{{.video_id = "vid000001", .title = "x"}, {.track_id = Pub(102)}, {.track_id = Pub(999)}}, false, "102"},
      {{{.track_id = Pub(999)}}, false, ""},
  };
  for (const Case& c : cases) {
    // A new service for each row, because the YouTube part can only be given when it is built.
    Make(c.youtube);
    Result<std::vector<Song>> got = svc_->SongsOf(ctx_, anna_, c.metas);
    // The songs are wrapped in a Resolved only so that Tracks can print them or the error.
    EXPECT_EQ(Tracks(got ? Result<Resolved>(Resolved{.songs = *got}) : Result<Resolved>(Fail(got.error()))), c.want)
        << c.metas.size();
  }
  // A video the library holds plays from the library, even without YouTube.
  lib_->videos[0] = lib_->tracks[Id(203)];
  Make(false);
  EXPECT_EQ(Tracks(Resolved{.songs = svc_->SongsOf(ctx_, anna_, {{.video_id = "vid000001", .title = "x"}}).value()}),
            "203");
}

TEST_F(ContextTest, StartAndAdd) {
  // A queue at version 7 with a saved position, so the start that follows has something to
  // replace: the version must go on to 8 and the position must be cleared. In Build's notation ">"
  // marks the current song, the number is the item's id and "c" means part "context".
  ASSERT_TRUE(store_->SaveQueue(ctx_, {.account = Id(kAnna), .device = Id(kPhone), .version = 7,
                                       .queue = Build(">1c"), .position_item = "1", .position_ms = 5, .updated_at = kT0}));
  View v = svc_->Start(ctx_, anna_, {.kind = "track", .id = Pub(102)}, "", std::nullopt).value();
  EXPECT_EQ(v.version, 8);
  EXPECT_EQ(v.current->item.reason, (Reason{"seed", "Votre choix"}));
  EXPECT_EQ(Read().position_item, "") << "a new start has no position";
  EXPECT_EQ(Events().back().data->at("reason"), "started");

  // Naming a song starts the album there. The song that was current, 102, becomes the previous
  // one, so a start keeps what was played before it.
  v = svc_->Start(ctx_, anna_, {.kind = "album", .id = Pub(100)}, Pub(103), false).value();
  EXPECT_EQ(v.current->item.song.track_id, Pub(103));
  EXPECT_FALSE(v.current->item.reason);
  EXPECT_EQ(v.previous->item.song.track_id, Pub(102));
  // 201 exists but belongs to album 200, so it cannot be the starting song of album 100.
  EXPECT_EQ(svc_->Start(ctx_, anna_, {.kind = "album", .id = Pub(100)}, Pub(201), {}).error().Message(),
            "start: a song of this context expected");
  // Here an album's id is sent as a track. Resolving it finds no songs, and Start turns that into
  // an error.
  EXPECT_TRUE(Is(svc_->Start(ctx_, anna_, {.kind = "track", .id = Pub(100)}, "", {}).error(), kErrNothingToPlay));

  // Shuffle from the account unless the request says.
  ASSERT_TRUE(store_->SaveSettings(ctx_, Id(kAnna), {.autoplay = false, .shuffle = true, .repeat = "all"}, kT0));
  // With nullopt the saved shuffle applies, whereas false above would have overruled it. The
  // chosen song stays current even though the rest is shuffled.
  v = svc_->Start(ctx_, anna_, {.kind = "album", .id = Pub(100)}, Pub(102), std::nullopt).value();
  EXPECT_EQ(v.settings, (QueueSettings{.autoplay = false, .shuffle = true, .repeat = "all"}));
  EXPECT_EQ(v.current->item.song.track_id, Pub(102));

  // Adding to a device without queue starts one, whatever version is named.
  identity::Principal laptop{.account_id = Id(kAnna), .device_id = Id(kLaptop)};
  // None of these three refusals may leave a queue behind; the version of 1 after the first
  // accepted call shows it.
  EXPECT_EQ(svc_->Add(ctx_, laptop, 0, "soon", {{.track_id = Pub(101)}}).error().Message(), "mode: next or last");
  EXPECT_EQ(svc_->Add(ctx_, laptop, 0, "last", {}).error().Message(), "tracks: 1 to 50");
  EXPECT_TRUE(Is(svc_->Add(ctx_, laptop, 0, "last", {{.track_id = Pub(999)}}).error(), kErrNothingToPlay));
  // Version 42 matches nothing, but with no queue stored there is nothing to conflict with.
  v = svc_->Add(ctx_, laptop, 42, "last", {{.track_id = Pub(101)}, {.track_id = Pub(102)}}).value();
  EXPECT_EQ(v.version, 1);
  EXPECT_EQ(v.context, (QueueContext{.kind = "playlist", .id = "", .title = "À suivre", .radio = false}));
  // Shuffle and repeat are off although Anna's account has just saved shuffle on and repeat "all":
  // a queue begun by adding does not take them over.
  EXPECT_EQ(v.settings, (QueueSettings{.autoplay = false, .shuffle = false, .repeat = "off"}));
  // "n" stands for part "next_up". The first added song becomes current at once.
  EXPECT_EQ(testing::Summary(Read(kAnna, kLaptop).queue), ">1n 2n");
  EXPECT_EQ(Events().back().data->at("reason"), "started");
  // Then the version counts, and "À suivre" holds 500 songs at most.
  EXPECT_TRUE(Is(svc_->Add(ctx_, laptop, 42, "next", {{.track_id = Pub(103)}}).error(), kErrConflict));
  Stored s = Read(kAnna, kLaptop);
  // Brings the queue to 1 current song and 498 waiting. Three more would make 501 and are refused;
  // two make exactly 500 and pass, so the current song is not counted.
  for (int i = 0; i < 497; ++i) s.queue.items.push_back({.id = Sprintf("x%d", i), .part = "next_up"});
  ASSERT_TRUE(store_->SaveQueue(ctx_, s));
  std::vector<SongMeta> three(3, SongMeta{.track_id = Pub(103)});
  // Version 0 names no version, so the call gets past the version check and reaches the limit.
  EXPECT_EQ(svc_->Add(ctx_, laptop, 0, "last", three).error().Message(), "À suivre: 500 songs at most");
  three.pop_back();
  // Version 1 is the stored one, as the queue was saved back with its version unchanged. "next"
  // puts the songs before those already waiting.
  v = svc_->Add(ctx_, laptop, 1, "next", three).value();
  EXPECT_EQ(v.version, 2);
  EXPECT_EQ(v.upcoming[0].item.part, "next_up");
  EXPECT_EQ(v.upcoming[0].item.song.track_id, Pub(103));
}

TEST_F(ContextTest, WindowChecks) {
  // 2 gone, 4 offline, 5 not an id of ours: only the current song moves on.
  lib_->tracks.erase(Id(102));
  // 104 stays in the catalogue but cannot be played now, which is marked "offline", unlike 102,
  // which is gone altogether.
  lib_->tracks[Id(104)].track.available = false;
  Stored s{.account = Id(kAnna), .device = Id(kPhone), .version = 1, .updated_at = kT0};
  for (int t : {101, 102, 103, 104}) {
    // The item's id is the track's number, so the summaries below read directly as tracks.
    s.queue.items.push_back({.id = std::to_string(t), .part = "context",
                             .song = {.source = "library", .track_id = Pub(t), .title = "t"}});
  }
  s.queue.items.push_back({.id = "5", .part = "context", .song = {.source = "library", .track_id = "itm_nope"}});
  s.queue.current = 0;
  ASSERT_TRUE(store_->SaveQueue(ctx_, s));
  View v = svc_->Advance(ctx_, anna_, {{.item_id = "101", .reason = "ended"}}).value();
  // "!" marks an unavailable song. The move from 101 skips 102 and stops at 103; 104 is marked
  // ahead of time but stays in its place, and item 5 gets no mark because its id cannot be looked
  // up.
  EXPECT_EQ(testing::Summary(Read().queue), "101c 102c! >103c 104c! 5c");
  EXPECT_EQ(v.upcoming[0].item.unavailable, "offline");
  // The whole window is looked up in a single call, not one call per song.
  EXPECT_EQ(lib_->by_id_calls, 1);

  // A gone current song moves on past the marked ones, to the end when nothing is left.
  lib_->tracks.erase(Id(103));
  // Takes away the songs after the current one, so that 103 has nothing left to move on to.
  v = svc_->Clear(ctx_, anna_, 0, "").value();
  lib_->by_id_calls = 0;
  v = svc_->Advance(ctx_, anna_, {{.item_id = "103", .reason = "previous"}}).value();
  // 101 can still be played, but a gone song is only left forwards, even when the request was
  // "previous". With nothing after 103 the queue ends.
  EXPECT_EQ(testing::Summary(Read().queue), "101c 102c! >103c! end") << "103 gone, nothing after it";
  EXPECT_TRUE(v.ended);

  // YouTube songs alone: a failed one is marked but the current one does not move.
  SaveYouTubeQueue();
  // The second flag means the song has failed; the first, used in the next test, means it is
  // ready.
  yt_->states["vid000001"] = {false, true};
  yt_->states["vid000003"] = {false, true};
  lib_->by_id_calls = 0;
  svc_->Advance(ctx_, anna_, {{.item_id = "2", .reason = "jump", .next_item_id = "1"}}).value();
  // The jump lands on the failed song 1 and stays there, where a gone library song would have been
  // passed over.
  EXPECT_EQ(testing::Summary(Read().queue), ">1c! 2c 3c!");
  // Neither failed song is prepared again. With no library song in the queue, the catalogue is not
  // asked at all.
  EXPECT_EQ(yt_->prepared, std::vector<std::string>{"vid000002"});
  EXPECT_EQ(lib_->by_id_calls, 0);
}

TEST_F(ContextTest, PrepareFetchesOneSongAhead) {
  SaveYouTubeQueue();
  // The current song is ready, so the fetch goes to the one after it.
  yt_->states["vid000001"] = {true, false};
  // An empty order at version 0 changes no places; it serves here to make the service look at the
  // window.
  ASSERT_TRUE(svc_->Order(ctx_, anna_, 0, {}));
  EXPECT_EQ(yt_->prepared, std::vector<std::string>{"vid000002"});
  yt_->prepared.clear();
  yt_->states.clear();
  ASSERT_TRUE(svc_->Order(ctx_, anna_, 0, {}));
  // With no states known, the current song itself is fetched first, and the second must wait: one
  // song per request.
  EXPECT_EQ(yt_->prepared, std::vector<std::string>{"vid000001"});
}

TEST_F(ContextTest, QueuesAndTransfers) {
  identity::Principal laptop{.account_id = Id(kAnna), .device_id = Id(kLaptop)};
  // All of these run before any queue exists. Exactly one of from and to must be set, and it must
  // not be the caller's own device; a device without a session, a revoked one and a TV that is not
  // drivable share one message.
  struct {
    id::ID from, to;
    std::string want;
  } refused[] = {
      {Id(kLaptop), Id(kLaptop), "from or to expected"},
      {{}, {}, "from or to expected"},
      {Id(kPhone), {}, "from: another device"},
      {{}, Id(kPhone), "to: another device"},
      {{}, Id(kSessionless), "No such device of this account, or a TV you cannot drive"},
      {{}, Id(kRevoked), "No such device of this account, or a TV you cannot drive"},
      {{}, Id(kBrunoTV), "No such device of this account, or a TV you cannot drive"},
      {Id(kLaptop), {}, "No music queue on this device"},
  };
  for (const auto& r : refused) EXPECT_EQ(svc_->Transfer(ctx_, anna_, r.from, r.to).error().Message(), r.want);

  ASSERT_TRUE(svc_->Start(ctx_, anna_, {.kind = "album", .id = Pub(100)}, Pub(102), {}));
  // Item "2" is track 102, the second of the album. The report leaves the version at 1, as the
  // check after the pull shows.
  ASSERT_TRUE(svc_->Position(ctx_, anna_, "2", 42'000));
  // The laptop has its own, older queue at version 7, so the pull has to count on from the
  // target's version and not from the source's.
  ASSERT_TRUE(store_->SaveQueue(ctx_, {.account = Id(kAnna), .device = Id(kLaptop), .version = 7,
                                       .queue = Build(">9c"), .updated_at = kT0 - hours(1)}));
  // Drops the events of the preparation so that the counts below are exact.
  Events();

  // A pull: the next version on the target, the source untouched and told nothing.
  View pulled = svc_->Transfer(ctx_, laptop, Id(kPhone), {}).value();
  EXPECT_EQ(pulled.version, 8);
  EXPECT_EQ(pulled.current->item.song.track_id, Pub(102));
  EXPECT_EQ(pulled.position_ms, 42'000);
  std::vector<events::Event> evs = Events();
  // A single event, for the laptop that pulled.
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0].audience.device, Id(kLaptop));
  EXPECT_EQ(evs[0].data->at("reason"), "transferred");
  EXPECT_EQ(Read().version, 1);

  std::vector<Summary> list = svc_->Queues(ctx_, anna_).value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].device_name, "Téléphone") << "the position report moved it first";
  // Which queue is "this device" depends on who asks: Anna asks from her phone here.
  EXPECT_TRUE(list[0].this_device);
  EXPECT_FALSE(list[1].this_device);
  EXPECT_EQ(list[1].version, 8);
  EXPECT_EQ(list[0].ToJSON()["current"]["id"], "2");

  // A push to the other device: the source hears that the music went away.
  ASSERT_TRUE(svc_->Transfer(ctx_, laptop, {}, Id(kPhone)));
  evs = Events();
  // The target is told first, with its new version 1 + 1 = 2, then the source, whose version stays
  // at 8.
  ASSERT_EQ(evs.size(), 2u);
  EXPECT_EQ(evs[0].audience.device, Id(kPhone));
  EXPECT_EQ(evs[0].data->at("version"), 2);
  EXPECT_EQ(evs[1].audience.device, Id(kLaptop));
  EXPECT_EQ(evs[1].data->at("reason"), "moved_away");
  EXPECT_EQ(evs[1].data->at("version"), 8);

  // A push to the TV of another account: kept under that account with the sender's refusals,
  // answered cut down.
  tvs_->tvs[Id(kBrunoTV)] = Id(kBruno);
  ASSERT_TRUE(store_->SetFeedback(ctx_, Id(kAnna), {.song = SongOf(5), .kind = "not_this", .at = kT0}));
  View tv = svc_->Transfer(ctx_, anna_, {}, Id(kBrunoTV)).value();
  nlohmann::ordered_json j = tv.ToJSON();
  // The TV had no queue before, so it starts at version 1.
  EXPECT_EQ(j["version"], 1);
  // Anna may send music to the TV but not see its queue: songs, counts and time come back empty,
  // the time as the epoch, and only the likes of the context's title are kept.
  EXPECT_TRUE(j["current"].is_null());
  EXPECT_TRUE(j["previous"].is_null());
  EXPECT_EQ(j["upcoming"], nlohmann::ordered_json::array());
  EXPECT_EQ(j["window_size"], 0);
  EXPECT_EQ(j["counts"]["played"], 0);
  EXPECT_EQ(j["updated_at"], "1970-01-01T00:00:00Z");
  EXPECT_EQ(j["context"]["title"], "Abbey Road");
  Stored bruno = Read(kBruno, kBrunoTV);
  // Anna's "not_this" goes along inside the queue, as the keys of the refused song, because the
  // TV's account has no such feedback of its own.
  EXPECT_EQ(bruno.queue.skipped, SongOf(5).Keys());
  // The position has survived three moves: phone to laptop, back to the phone, then on to the TV.
  EXPECT_EQ(bruno.position_ms, 42'000);
}

}  // namespace
}  // namespace quillmere::musicplayer
