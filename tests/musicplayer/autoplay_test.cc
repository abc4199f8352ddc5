// Autoplay, radios, likes and the play rule: the tastes and the draw as plain functions with a
// seeded generator, then the service with a catalogue and a YouTube part in memory.
#include <gtest/gtest.h>

#include <cmath>

#include "fake_library.h"
#include "fixture.h"
#include "musicplayer/musicplayer.h"
#include "musicplayer/sqlstore/sqlstore.h"

namespace quillmere::musicplayer {
namespace {

using testing::Id;

const Time kT0 = FromUnixMilli(1'800'000'000'000);

// The same n gives the same track id. Without a title the number goes into it, so that songs with
// different n are not taken for copies of each other by title and artist.
Song Lib(int n, std::string artist, std::string title = "") {
  return Song{.source = "library",
              .track_id = id::Encode("itm", Id(n)),
              .title = title.empty() ? Sprintf("Titre %d", n) : title,
              .artist = std::move(artist)};
}

// The reason is a filler; the tests that use this helper look at songs and scores.
Candidate Cand(Song s, double score) { return Candidate{.song = std::move(s), .reason = {"x", "x"}, .score = score}; }

std::vector<std::string> Artists(const std::vector<Candidate>& cs) {
  std::vector<std::string> out;
  for (const Candidate& c : cs) out.push_back(c.song.artist);
  return out;
}

TEST(TastesTest, BuildWeightAndTop) {
  // Two counted listens bring Zaz to 6, and Brel too, since a skip at 30,000 ms still counts.
  // Piaf's skip at 29,999 ms is no listen. The two spellings of Noir Désir fold into one key at -2
  // each, hence -4. The empty artist and "Various Artists" get no score.
  Tastes t;
  t.Build({{.artist = "Zaz", .played_ms = 200'000, .at = kT0},
           {.artist = " Brel ", .played_ms = 30'000, .skipped = true, .at = kT0 + minutes(3)},
           {.artist = "Piaf", .played_ms = 29'999, .skipped = true, .at = kT0 + minutes(6)},
           {.artist = "Zaz", .played_ms = 10, .at = kT0 + minutes(40)},
           {.artist = "Various Artists", .played_ms = 10, .at = kT0 + minutes(41)},
           {.artist = "Brel", .played_ms = 10, .at = kT0 + minutes(42)}},
          {{.song = {.artist = "Piaf"}}, {.song = {.artist = ""}}},
          {{.song = {.artist = "Noir Désir"}}, {.song = {.artist = "Noir Desir"}}});
  EXPECT_EQ(t.score, (std::map<std::string, double>{{"brel", 6}, {"noir desir", -4}, {"piaf", 1}, {"zaz", 6}}));
  EXPECT_EQ(t.name.at("brel"), "Brel") << "the first name met, trimmed";
  EXPECT_EQ(t.name.at("noir desir"), "Noir Désir");
  // Brel, Piaf and Zaz have a score above zero; the refused Noir Désir is not counted as known.
  EXPECT_EQ(t.known, 3);
  // Zaz then Brel within 20 minutes; Brel then Piaf does not count (an early skip); Piaf then
  // Zaz is 34 minutes later; various artists is no exception here.
  EXPECT_EQ(t.after, (std::map<std::string, std::map<std::string, int64_t>>{
                         {"zaz", {{"brel", 1}, {"various artists", 1}}}, {"various artists", {{"brel", 1}}}}));
  // Above zero the weight is 1 + ln(1 + score) / 3, so a score of 6 gives about 1.65. The values
  // below zero fit 1 + score / 10: -4 gives 0.6 and -10 gives 0. An artist not met weighs 1.
  struct {
    std::string key;
    double want;
  } weights[] = {{"nobody", 1.0}, {"noir desir", 0.6}, {"zaz", std::log1p(6.0) / 3 + 1}, {"piaf", std::log1p(1.0) / 3 + 1}};
  for (const auto& w : weights) EXPECT_DOUBLE_EQ(t.Weight(w.key), w.want) << w.key;
  t.score["five refusals"] = -10;
  EXPECT_DOUBLE_EQ(t.Weight("five refusals"), 0);
  // Eight are asked for but three come back, because artists with a negative score are left out.
  // Brel and Zaz both have 6, so the key decides.
  EXPECT_EQ(t.Top(8, ""), (std::vector<std::string>{"brel", "zaz", "piaf"})) << "ties by key";
  // The second argument excludes an artist before the limit applies, so the place goes to the next
  // one.
  EXPECT_EQ(t.Top(1, "brel"), (std::vector<std::string>{"zaz"}));

  // Genres are compared trimmed and without regard to case.
  EXPECT_EQ(SharedGenre({"Pop", " rock "}, {"Jazz", "ROCK"}), "rock");
  EXPECT_EQ(SharedGenre({"Pop"}, {"Jazz"}), "");
  // 30 seconds is the limit for a skipped song, and it counts itself. A song that was not skipped
  // counts however short the play.
  EXPECT_FALSE(PlayCounts({.played_ms = 29'999, .skipped = true}));
  EXPECT_TRUE(PlayCounts({.played_ms = 30'000, .skipped = true}));
  EXPECT_TRUE(PlayCounts({.played_ms = 1}));
}

TEST(PickTest, Filters) {
  Tastes t;
  Song seen = Lib(1, "A", "Song");
  // Another source and another id, but the same artist and, without "(Live)", the same title. It
  // must fall with the song already seen, despite the highest score in the list.
  Song yt_copy{.source = "youtube", .video_id = "vid000001", .title = "Song (Live)", .artist = "A"};
  Song refused = Lib(2, "B");
  Song avoided = Lib(3, "C");
  Song zero = Lib(4, "D");
  Song kept = Lib(5, "E");
  // An avoid count of 0, as for "e", does not exclude the artist, while 2 for "c" does. The keys
  // are the folded lower-case names.
  DrawArgs a{.seen = {seen.Key()}, .refused = std::set<std::string>{refused.Key()}, .avoid = {{"c", 2}, {"e", 0}},
             .limit = 10};
  // Key() alone would cover the library track. The other keys are what lets the YouTube copy be
  // recognised.
  for (const std::string& k : seen.Keys()) a.seen.insert(k);
  Rand rng(1);
  // One candidate falls to each rule, two to the seen keys, and a score of 0 is never drawn. E is
  // what remains.
  std::vector<Candidate> got =
      Pick({Cand(seen, 1), Cand(yt_copy, 5), Cand(refused, 1), Cand(avoided, 1), Cand(zero, 0), Cand(kept, 1)}, t, rng, a);
  EXPECT_EQ(Artists(got), std::vector<std::string>{"E"});

  // The same song from two sources: one place, the higher score.
  Song library = Lib(6, "F", "Même");
  Song copy{.source = "youtube", .video_id = "vid000006", .title = "Même", .artist = "F"};
  // The draw is random, but G's share is 0.0001 in 3.0001, about one in 30,000, so with a limit of
  // 1 the merged song wins in practice.
  got = Pick({Cand(library, 2), Cand(copy, 3), Cand(Lib(7, "G"), 0.0001)}, t, rng, {.limit = 1});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].song.source, "youtube") << "3 beats 2 (a draw of 3 against 0.0001)";
  // The scores are turned round to show that the score decides, not the source or the place in the
  // list. The limit of 5 leaves room for a duplicate, and still one song comes back.
  got = Pick({Cand(library, 4), Cand(copy, 3)}, t, rng, {.limit = 5});
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].song.source, "library");
}

TEST(PickTest, Variety) {
  Tastes t;
  std::vector<Candidate> cands;
  for (int i = 0; i < 10; ++i) {
    cands.push_back(Cand(Lib(100 + i, "A"), 1));
    cands.push_back(Cand(Lib(200 + i, "B"), 1));
  }
  // These rules must hold whatever is drawn, so they are tried with twenty seeds. With "a" as the
  // last artist the pick has to start with B and alternate: B A B A B A. Then both artists have
  // their three songs and the draw stops at 6, short of the limit of 10.
  for (uint64_t seed = 1; seed <= 20; ++seed) {
    Rand rng(seed);
    std::vector<std::string> got = Artists(Pick(cands, t, rng, {.last = "a", .limit = 10}));
    ASSERT_EQ(got.size(), 6u) << "three of each, then nothing may follow";
    EXPECT_EQ(got.front(), "B") << "never the artist before the first pick";
    for (size_t i = 1; i < got.size(); ++i) EXPECT_NE(got[i], got[i - 1]);
  }
}

TEST(PickTest, DiscoveriesAreCappedWithTenKnownArtists) {
  // Nine and ten sit on either side of the threshold at which the cap on unknown artists begins.
  for (int known : {9, 10}) {
    Tastes t;
    for (int i = 0; i < known; ++i) t.score[Sprintf("k%d", i)] = 3;
    t.known = known;
    std::vector<Candidate> cands;
    // A million times the score of the known artists, so the unknown ones fill the places unless
    // the cap stops them.
    for (int i = 0; i < 5; ++i) cands.push_back(Cand(Lib(300 + i, Sprintf("X%d", i)), 1000));
    for (int i = 0; i < 3; ++i) cands.push_back(Cand(Lib(400 + i, Sprintf("K%d", i)), 0.001));
    Rand rng(5);
    // X0 is the seed's artist and is not counted as a discovery. With nine known artists X1 to X4
    // all get in, which makes 4. With ten, two of them do and the other places are left to X0 and
    // the K artists.
    std::vector<Candidate> got = Pick(cands, t, rng, {.seed = Lib(1, "X0"), .limit = 5});
    int discoveries = 0;
    for (const Candidate& c : got) discoveries += c.song.artist.starts_with("X") && c.song.artist != "X0";
    EXPECT_EQ(discoveries, known == 10 ? 2 : 4) << known << " known artists";
  }
}

TEST(PickTest, WeightsDecideTheOdds) {
  Tastes t;
  Rand rng(2026);
  int first = 0;
  const int n = 20'000;
  for (int i = 0; i < n; ++i) {
    // The scores 1 and 3 give A a chance of 1 / (1 + 3), or 25 %. Over 20,000 draws the standard
    // deviation is about 0.3 points, so the tolerance of 1 is wide enough, and the fixed seed
    // makes the result repeatable.
    std::vector<Candidate> got = Pick({Cand(Lib(1, "A"), 1), Cand(Lib(2, "B"), 3)}, t, rng, {.limit = 1});
    first += got.at(0).song.artist == "A";
  }
  EXPECT_NEAR(100.0 * first / n, 25.0, 1.0);
  double u = Uniform53(rng);
  // The range is half-open: 0 may come up, 1 may not.
  EXPECT_GE(u, 0.0);
  EXPECT_LT(u, 1.0);
}


// A catalogue of four Rock artists (Zaz, Brel, Piaf, Ferré), five tracks each (track n of
// artist a is Id(a * 100 + n)), all of genre Rock.
class AutoplayTest : public testing::DBFixture {
 protected:
  // The base class goes first because the store needs its database. The subscription exists before
  // the service does, so no event of the service can be missed.
  void SetUp() override {
    DBFixture::SetUp();
    store_ = sqlstore::New(*db_);
    lib_ = std::make_shared<testing::FakeLibrary>();
    yt_ = std::make_shared<testing::FakeYouTube>();
    bus_ = std::make_shared<events::Bus>();
    sub_ = bus_->Subscribe(0).sub;
    const char* artists[] = {"Zaz", "Brel", "Piaf", "Ferré"};
    // Counted from 1 because a is part of the track id: 101 is Zaz's first track, 305 Piaf's
    // fifth.
    for (int a = 1; a <= 4; ++a) {
      for (int n = 1; n <= 5; ++n) {
        catalog::RadioTrack rt{.album_title = "Album", .album_artist = artists[a - 1],
                               .artist_key = catalog::ArtistKey(artists[a - 1]), .genres = {"Rock"}};
        rt.track = {.id = Id(a * 100 + n), .album_id = Id(a * 1000), .title = Sprintf("Titre %d", a * 100 + n),
                    .artist = artists[a - 1], .available = true};
        lib_->tracks[rt.track.id] = rt;
        lib_->pool.push_back(rt);
      }
    }
    anna_ = {.account_id = Id(kAnna), .device_id = Id(kPhone)};
    Make(false);
  }
  // Replaces the service but keeps store, library and bus, so saved queues, settings and likes
  // outlive the change. A null youtube stands for a server without that part. The clock reads now_
  // at each call, so a test moves time by changing now_, and the generator restarts from the same
  // seed.
  void Make(bool youtube) {
    svc_ = New({.store = store_,
                .library = lib_,
                .youtube = youtube ? std::shared_ptr<YouTube>(yt_) : nullptr,
                .bus = bus_,
                .now = [this] { return now_; },
                .rand = std::make_shared<Rand>(9)});
  }
  std::string Pub(int n) { return id::Encode("itm", Id(n)); }
  // Both unwraps expect a value, so this is for use once the phone has a saved queue.
  Stored Read() { return store_->Queue(ctx_, Id(kAnna), Id(kPhone)).value().value(); }

  std::shared_ptr<sqlstore::Store> store_;
  std::shared_ptr<testing::FakeLibrary> lib_;
  std::shared_ptr<testing::FakeYouTube> yt_;
  std::shared_ptr<events::Bus> bus_;
  std::shared_ptr<events::Subscription> sub_;
  std::shared_ptr<Service> svc_;
  identity::Principal anna_;
  Time now_ = kT0;
};

TEST_F(AutoplayTest, ARadioOfASeed) {
  // The limit of 0 leaves the size to the service, which may return up to 30. With four artists
  // and at most three songs of each, 12 is the most this catalogue can give.
  RadioView v = svc_->Radio(ctx_, anna_, {.id = Pub(101)}, 0).value();
  EXPECT_EQ(v.seed.item.id, "seed");
  EXPECT_EQ(v.seed.item.part, "context");
  EXPECT_EQ(v.seed.item.song.track_id, Pub(101));
  ASSERT_FALSE(v.items.empty());
  EXPECT_LE(v.items.size(), 30u);
  EXPECT_NE(v.items[0].item.song.artist, "Zaz") << "never the seed's artist first";
  std::map<std::string, int> per_artist;
  for (size_t i = 0; i < v.items.size(); ++i) {
    const ItemView& it = v.items[i];
    // The ids are the positions counted from 1, as text.
    EXPECT_EQ(it.item.id, std::to_string(i + 1));
    EXPECT_EQ(it.item.part, "auto");
    EXPECT_FALSE(it.liked);
    EXPECT_NE(it.item.song.track_id, Pub(101)) << "never the seed itself";
    ASSERT_TRUE(it.item.reason);
    // All the tracks are Rock, so the genre would fit Zaz's songs as well; the same artist is the
    // reason that must win.
    const Reason want = it.item.song.artist == "Zaz" ? Reason{"same_artist", "Même artiste"}
                                                     : Reason{"same_genre", "Même genre : Rock"};
    EXPECT_EQ(*it.item.reason, want);
    // The first item has no neighbour before it; its artist was compared with the seed's above.
    if (i > 0) {
      EXPECT_NE(it.item.song.artist, v.items[i - 1].item.song.artist);
    }
    EXPECT_LE(++per_artist[it.item.song.artist], 3);
  }
  EXPECT_EQ(svc_->Radio(ctx_, anna_, {.id = Pub(101)}, 2)->items.size(), 2u);
  // 999 is a well-formed id that the catalogue does not have, while "x" cannot be decoded at all.
  // The two give different errors.
  EXPECT_TRUE(Is(svc_->Radio(ctx_, anna_, {.id = Pub(999)}, 0).error(), kErrNothingToPlay));
  EXPECT_EQ(svc_->Radio(ctx_, anna_, {.id = "x"}, 0).error().Message(), "context.id: malformed");
}

TEST_F(AutoplayTest, TastesShapeTheSources) {
  // Brel is played right after Zaz, Piaf liked, Ferré refused five times (weight 0).
  std::vector<Play> plays;
  // Zaz at 0, 10, 20 and 30 minutes, Brel three minutes after each. These gaps are within the 20
  // minutes that make one artist count as played after another.
  for (int i = 0; i < 4; ++i) {
    plays.push_back({.song = "t:" + Pub(101), .artist = "Zaz", .played_ms = 200'000, .at = kT0 + minutes(10 * i)});
    plays.push_back({.song = "t:" + Pub(201), .artist = "Brel", .played_ms = 200'000, .at = kT0 + minutes(10 * i + 3)});
  }
  ASSERT_TRUE(store_->AddPlays(ctx_, Id(kAnna), plays));
  for (int n = 1; n <= 5; ++n) {
    // Five refusals at -2 each give a score of -10 and so a weight of 0, which takes all of
    // Ferré's songs out of the draw.
    ASSERT_TRUE(store_->SetFeedback(ctx_, Id(kAnna), {.song = Lib(400 + n, "Ferré"), .kind = "not_this", .at = kT0}));
  }
  std::vector<Candidate> got = svc_->Draw(ctx_, anna_, {.seed = SongOfTrack(lib_->tracks[Id(101)]), .limit = 30});
  std::set<std::string> reasons;
  for (const Candidate& c : got) {
    EXPECT_NE(c.song.artist, "Ferré");
    reasons.insert(c.reason.text);
  }
  EXPECT_TRUE(reasons.contains("Souvent écouté après Zaz")) << strings::Join(std::vector<std::string>(reasons.begin(), reasons.end()), ", ");
  EXPECT_TRUE(reasons.contains("Même artiste"));
  // The fake keeps the library queries in the order they were made. The size is asserted first
  // because the checks below index into the list.
  ASSERT_GE(lib_->radio_queries.size(), 3u);
  // The second query asks for the artists often heard after the seed's, learnt from the plays
  // above.
  EXPECT_EQ(lib_->radio_queries[1].artists, std::vector<std::string>{"Brel"});
  EXPECT_EQ(lib_->radio_queries[1].limit, 30);
  EXPECT_EQ(lib_->radio_queries.back().artists, std::vector<std::string>{"Brel"}) << "taste: the seed's artist aside";
}

TEST_F(AutoplayTest, YouTubeRadioScoresAndCache) {
  Make(true);
  // The score falls by 0.01 per place from 1.1 and reaches its floor of 0.5 at place 60, so 70
  // items cover both the slope and the floor. Each has an artist of its own, so the limits per
  // artist do not drop any.
  for (int j = 0; j < 70; ++j) {
    yt_->radio.items.push_back({.kind = "track", .id = Sprintf("vid%06d", j), .title = "T", .artist = Sprintf("Y%d", j)});
  }
  yt_->radio.video = "vid999999";
  Song seed{.source = "youtube", .video_id = "vid999999", .title = "Graine", .artist = "Quelqu'un"};
  std::vector<Candidate> got = svc_->Draw(ctx_, anna_, {.seed = seed, .limit = 100});
  int checked = 0;
  for (const Candidate& c : got) {
    if (c.song.source != "youtube") continue;
    // The number after "vid" is the item's place in the radio; stoi reads it as decimal despite
    // the leading zeros.
    int j = std::stoi(c.song.video_id.substr(3));
    EXPECT_DOUBLE_EQ(c.score, std::max(1.1 - 0.01 * j, 0.5)) << j;
    EXPECT_EQ(c.reason.text, "Radio YouTube de Graine");
    checked++;
  }
  // Only 60 items lie before the floor, so more than 60 checked means that at least one score on
  // the floor was among them.
  EXPECT_GT(checked, 60);
  ASSERT_EQ(yt_->asked.size(), 1u);
  // Anna's principal has no admin role, so the request goes out as a guest's.
  EXPECT_TRUE(yt_->asked[0].guest);

  // The cache: per key and guest flag, 30 minutes; a failure is cached empty.
  identity::Principal admin = anna_;
  admin.role = "admin";
  // The draw above already filled the entry for this video, so the number of requests stays at 1.
  EXPECT_EQ(svc_->YouTubeRadio(ctx_, anna_, "vid999999", "", "", 0)->items.size(), 70u);
  EXPECT_EQ(yt_->asked.size(), 1u);
  // The admin asks for the same video without the guest flag, which is a separate entry and a
  // second request.
  ASSERT_TRUE(svc_->YouTubeRadio(ctx_, admin, "vid999999", "", "", 0));
  EXPECT_EQ(yt_->asked.size(), 2u);
  EXPECT_FALSE(yt_->asked[1].guest);
  yt_->fail = true;
  // At exactly 30 minutes the entry is already too old, so the request goes out again and meets
  // the failure. The caller gets an empty answer, not an error.
  now_ += minutes(30);
  YouTubeRadioAnswer failed = svc_->YouTubeRadio(ctx_, anna_, "vid999999", "", "", 0).value();
  EXPECT_TRUE(failed.items.empty());
  EXPECT_EQ(failed.video, "");
  yt_->fail = false;
  // 29 minutes after the failure its empty entry is still valid, although the fake would answer
  // again. The third request counted below is the one that failed.
  now_ += minutes(29);
  EXPECT_TRUE(svc_->YouTubeRadio(ctx_, anna_, "vid999999", "", "", 0)->items.empty()) << "the failure is kept";
  EXPECT_EQ(yt_->asked.size(), 3u);
  ASSERT_TRUE(svc_->YouTubeRadio(ctx_, anna_, "", "Zaz", "Les Passants", 215'900));
  EXPECT_EQ(yt_->asked.back().title, "Les Passants");
  // 215,900 ms are cut to whole seconds, not rounded to 216.
  EXPECT_EQ(yt_->asked.back().seconds, 215);

  // A video id that is too short, a title of blanks, and an artist and a title one character over
  // the limit of 300.
  struct {
    std::string video, artist, title;
  } bad[] = {{"abcde", "", ""}, {"", "x", "  "}, {"", std::string(301, 'a'), "t"}, {"", "", std::string(301, 't')}};
  for (const auto& b : bad) {
    EXPECT_EQ(svc_->YouTubeRadio(ctx_, anna_, b.video, b.artist, b.title, 0).error().Message(),
              "video, or artist and title, expected");
  }
  // 300 characters is still accepted, and the artist may be empty when there is a title.
  EXPECT_TRUE(svc_->YouTubeRadio(ctx_, anna_, "", "", std::string(300, 't'), 0));
  Make(false);
  EXPECT_TRUE(Is(svc_->YouTubeRadio(ctx_, anna_, "vid999999", "", "", 0).error(), kErrForbidden));
}

TEST_F(AutoplayTest, FillTopsUpRadioQueuesOnly) {
  struct Case {
    std::string name;
    ContextRef ref;
    std::function<void()> before;
    // The exact number of added songs depends on the draw, so each case gives bounds; 0 and 0
    // means that none may be added.
    int min_auto, max_auto;
  } cases[] = {
      {"a track", {.kind = "track", .id = Pub(101)}, [] {}, 1, 10},
      {"an album with five songs to come", {.kind = "album", .id = id::Encode("itm", Id(1000))}, [] {}, 0, 0},
      {"autoplay off", {.kind = "track", .id = Pub(101)},
       [&] { ASSERT_TRUE(store_->SaveSettings(ctx_, Id(kAnna), {.autoplay = false}, kT0)); }, 0, 0},
      {"repeat all", {.kind = "track", .id = Pub(101)},
       [&] { ASSERT_TRUE(store_->SaveSettings(ctx_, Id(kAnna), {.repeat = "all"}, kT0)); }, 0, 0},
  };
  catalog::AlbumDetail album;
  album.album.title = "Album";
  // Six tracks: one becomes current and five are left to come, enough that nothing is added.
  for (int n : {101, 102, 103, 104, 105, 201}) album.tracks.push_back({.id = Pub(n)});
  lib_->albums[Id(1000)] = album;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Settings are stored per account and would carry over from the case before, so they are reset
    // before the case makes its own change.
    ASSERT_TRUE(store_->SaveSettings(ctx_, Id(kAnna), {}, kT0));
    c.before();
    View v = svc_->Start(ctx_, anna_, c.ref, "", false).value();
    EXPECT_GE(v.counts.auto_, c.min_auto);
    EXPECT_LE(v.counts.auto_, c.max_auto);
    for (const ItemView& it : v.upcoming) {
      // A song the listener did not choose must say why it is there; the other parts need no
      // reason.
      EXPECT_TRUE(it.item.part != "auto" || it.item.reason) << it.item.id;
    }
  }
  // A queue with five songs to come gains none; autoplay off drops the auto ones.
  ASSERT_TRUE(store_->SaveSettings(ctx_, Id(kAnna), {}, kT0));
  View v = svc_->Start(ctx_, anna_, {.kind = "track", .id = Pub(101)}, "", false).value();
  ASSERT_GT(v.counts.auto_, 0);
  // The queue above had gained auto songs, so the 0 below shows that they were removed and not
  // merely held back.
  v = svc_->Change(ctx_, anna_, 0, false, {}, {}).value();
  EXPECT_EQ(v.counts.auto_, 0);
}

TEST_F(AutoplayTest, Feedback) {
  // The same account on a device that has no queue, so item ids cannot be found from here.
  identity::Principal laptop{.account_id = Id(kAnna), .device_id = Id(kLaptop)};
  // The action is checked first: "love" is refused for its action although item 1 does not exist
  // here either. Song details alone name no song, even with a track id inside them; the id has to
  // be in the request itself.
  struct {
    FeedbackRequest req;
    std::string want;
  } refused[] = {
      {{.action = "love", .item_id = "1"}, "action: like, unlike, not_this or undo_not_this"},
      {{.action = "like", .item_id = "42"}, "No such song in the queue"},
      {{.action = "like"}, "item_id, track_id or video_id expected"},
      {{.action = "like", .song = SongMeta{.track_id = Pub(101)}}, "item_id, track_id or video_id expected"},
      {{.action = "like", .track_id = Pub(999)}, "Nothing to play here"},
  };
  for (const auto& r : refused) EXPECT_EQ(svc_->SendFeedback(ctx_, laptop, r.req).error().Message(), r.want);

  // From a device without queue a refusal is still kept.
  ASSERT_TRUE(svc_->SendFeedback(ctx_, laptop, {.action = "not_this", .track_id = Pub(305)}));
  // Feedback is kept per account and not per device, under "t:" and the public track id.
  EXPECT_EQ(store_->FeedbackOf(ctx_, Id(kAnna), {"t:" + Pub(305)}).value().at("t:" + Pub(305)), "not_this");
  ASSERT_TRUE(svc_->SendFeedback(ctx_, laptop, {.action = "unlike", .video_id = "vid000077"}))
      << "a bare video is enough to take a like back";

  // "not_this" on the next song: it goes, with its later copies, the current one stays.
  ASSERT_TRUE(store_->SaveSettings(ctx_, Id(kAnna), {.autoplay = false}, kT0));
  Stored s{.account = Id(kAnna), .device = Id(kPhone), .version = 4, .updated_at = kT0};
  s.queue.context = {.kind = "track", .radio = true};
  // Autoplay is off here as well as in the saved settings, so no refill can hide which items were
  // removed.
  s.queue.settings = {.autoplay = false};
  // Item 4 is the YouTube copy of item 2, with the same title and artist under another id.
  // Refusing item 2 has to take it out too.
  s.queue.items = {{.id = "1", .part = "context", .song = SongOfTrack(lib_->tracks[Id(201)])},
                   {.id = "2", .part = "auto", .song = SongOfTrack(lib_->tracks[Id(202)])},
                   {.id = "3", .part = "auto", .song = SongOfTrack(lib_->tracks[Id(203)])},
                   {.id = "4", .part = "auto",
                    .song = {.source = "youtube", .video_id = "vid000202", .title = "Titre 202", .artist = "Brel"}}};
  s.queue.current = 0;
  ASSERT_TRUE(store_->SaveQueue(ctx_, s));
  // Empties the subscription, so that the event read below can come only from the refusal.
  while (sub_->TryNext()) {
  }
  ASSERT_TRUE(svc_->SendFeedback(ctx_, anna_, {.action = "not_this", .item_id = "2"}));
  Stored after = Read();
  // Items 2 and 4 are gone. Item 1 is still current and item 3 keeps its id; ids are not
  // renumbered.
  EXPECT_EQ(testing::Summary(after.queue), ">1c 3a");
  EXPECT_EQ(after.version, 5);
  // All keys of the refused song are remembered, not just its track id, so that copies from
  // another source are covered.
  EXPECT_EQ(after.queue.skipped, SongOfTrack(lib_->tracks[Id(202)]).Keys());
  std::optional<events::Event> ev = sub_->TryNext();
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->data->at("reason"), "edited");
  // Not in the queue: still a new version, the keys skipped.
  ASSERT_TRUE(svc_->SendFeedback(ctx_, anna_, {.action = "not_this", .track_id = Pub(104)}));
  EXPECT_EQ(Read().version, 6);
  // The current song is never taken out.
  ASSERT_TRUE(svc_->SendFeedback(ctx_, anna_, {.action = "not_this", .item_id = "1"}));
  EXPECT_EQ(testing::Summary(Read().queue), ">1c 3a");

  // like, then not_this, then unlike: one refusal stays.
  ASSERT_TRUE(svc_->SendFeedback(ctx_, anna_, {.action = "like", .track_id = Pub(102)}));
  ASSERT_TRUE(svc_->SendFeedback(ctx_, anna_, {.action = "not_this", .track_id = Pub(102)}));
  ASSERT_TRUE(svc_->SendFeedback(ctx_, anna_, {.action = "unlike", .track_id = Pub(102)}));
  // The refusal replaced the like, and "unlike" takes back a like only. Removing the refusal needs
  // "undo_not_this".
  EXPECT_EQ(store_->FeedbackOf(ctx_, Id(kAnna), {"t:" + Pub(102)}).value().at("t:" + Pub(102)), "not_this");
  ASSERT_TRUE(svc_->SendFeedback(ctx_, anna_, {.action = "undo_not_this", .track_id = Pub(102)}));
  EXPECT_TRUE(store_->FeedbackOf(ctx_, Id(kAnna), {"t:" + Pub(102)}).value().empty());

  // A liked YouTube song counts as a listen when the account may use YouTube.
  Make(true);
  ASSERT_TRUE(svc_->SendFeedback(ctx_, anna_,
                                 {.action = "like", .video_id = "vid000123", .song = SongMeta{.title = "Une", .artist = "X"}}));
  EXPECT_EQ(yt_->liked, std::vector<std::string>{"vid000123"});
}

TEST_F(AutoplayTest, LikedSongs) {
  for (int n : {101, 202, 303}) {
    // One minute between the likes gives them a definite order; track 303, liked at kT0 + 3
    // minutes, is the newest of the three.
    now_ += minutes(1);
    ASSERT_TRUE(svc_->SendFeedback(ctx_, anna_, {.action = "like", .track_id = Pub(n)}));
  }
  // Written straight to the store, with a later time than the others, as the service has no
  // YouTube part at this point.
  ASSERT_TRUE(store_->SetFeedback(ctx_, Id(kAnna),
                                  {.song = {.source = "youtube", .video_id = "vid000001", .title = "Y", .artist = "Y"},
                                   .kind = "like", .at = now_ + minutes(1)}));
  std::vector<LikedView> liked = svc_->Liked(ctx_, anna_, 0).value();
  ASSERT_EQ(liked.size(), 3u) << "no YouTube part: its likes are left out";
  // Newest first.
  EXPECT_EQ(liked[0].view.item.song.track_id, Pub(303));
  EXPECT_EQ(liked[2].view.item.song.track_id, Pub(101));
  nlohmann::ordered_json j = liked[0].ToJSON();
  EXPECT_EQ(j["id"], "1");
  EXPECT_EQ(j["part"], "context");
  EXPECT_EQ(j["liked"], true);
  EXPECT_EQ(j["liked_at"], FormatRFC3339(kT0 + minutes(3)));
  EXPECT_EQ(j["album"], "Album") << "rebuilt from the catalogue";

  // A track out of sight leaves the list and comes back with it.
  catalog::RadioTrack gone = lib_->tracks[Id(202)];
  lib_->tracks.erase(Id(202));
  // The like itself stays in the store; the list is matched against the catalogue at each call,
  // which is why the track can return below.
  EXPECT_EQ(svc_->Liked(ctx_, anna_, 10)->size(), 2u);
  lib_->tracks[Id(202)] = gone;
  EXPECT_EQ(svc_->Liked(ctx_, anna_, 10)->size(), 3u);
  Make(true);
  // The three tracks and the YouTube song, which shows again once the part is there.
  EXPECT_EQ(svc_->Liked(ctx_, anna_, 10)->size(), 4u);

  // The "liked" context plays them in that order.
  Make(false);
  View v = svc_->Start(ctx_, anna_, {.kind = "liked"}, "", false).value();
  EXPECT_EQ(v.context, (QueueContext{.kind = "liked", .id = "", .title = "Titres aimés", .radio = false}));
  // The newest like is the YouTube song, but without that part it is passed over and playback
  // starts at track 303.
  EXPECT_EQ(v.current->item.song.track_id, Pub(303));
  // The context is not a radio, so only two songs to come do not lead to a refill, even with
  // autoplay left at its default.
  EXPECT_EQ(v.counts.auto_, 0);
}

}  // namespace
}  // namespace quillmere::musicplayer
