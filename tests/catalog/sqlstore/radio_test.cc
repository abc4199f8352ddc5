// The music player's radio candidates over a seeded catalogue and playback sessions.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/strings.h"
#include "catalog/identify.h"
#include "catalog/music.h"
#include "catalog/service.h"
#include "catalog/sqlstore/store.h"
#include "dbgen/playback.h"
#include "testing/accounts.h"
#include "testing/catalog_fixture.h"

namespace quillmere::catalog::sqlstore {
namespace {

// The store, with its random candidates' queries recorded.
class SpyStore : public Store {
 public:
  using Store::Store;
  // Stands in for the store's random candidate query: it records the RadioQuery the service passes
  // down, then runs the real one, so a test can check both the adjusted limits and names and the
  // tracks found.
  Result<std::vector<RadioTrack>> RadioTracks(const Context& ctx, const MusicQuery& q,
                                              const RadioQuery& radio) const override {
    asked.push_back(radio);
    return Store::RadioTracks(ctx, q, radio);
  }
  // Mutable because the override is const. It grows with each query, so a test clears it before
  // counting.
  mutable std::vector<RadioQuery> asked;
};

// Fixture with two music libraries, one visible to the caller and one hidden, and five songs
// linked through PlanMusic and the store's Link. The service and the tests share one SpyStore, so
// what the service asks can be read back from store_->asked.
class RadioTest : public testing::CatalogFixture {
 protected:
  static constexpr int kMusic = 6, kMusicSrc = 16, kHidden = 7, kHiddenSrc = 17, kMe = 90;

  // The order matters: sources refer to the libraries inserted before them, and Song links through
  // store_, which must exist by then.
  void SetUp() override {
    CatalogFixture::SetUp();
    ASSERT_TRUE(testing::InsertAccount(ctx_, db().Writer(), Id(kMe).Bytes()));
    Exec(Sprintf("INSERT INTO libraries (id, name, kind, created_at, updated_at) VALUES "
                 "(%s, 'Musique', 'music', 1, 1), (%s, 'Cachée', 'music', 1, 1)",
                 Lit(kMusic), Lit(kHidden)));
    Exec(Sprintf("INSERT INTO library_sources (id, library_id, root_path, state, state_since, created_at) VALUES "
                 "(%s, %s, '/mu', 'online', 1, 1), (%s, %s, '/hi', 'online', 1, 1)",
                 Lit(kMusicSrc), Lit(kMusic), Lit(kHiddenSrc), Lit(kHidden)));
    store_ = std::make_shared<SpyStore>(db());
    // The lambda reads visible_ on each call, so a test that changes the vector changes what the
    // caller may see without building a new service.
    svc_ = NewService(store_, [this](const Context&, const identity::Principal&) -> Result<std::vector<id::ID>> {
      return visible_;
    });
    svc_->EnableMusic({.store = store_});
    // The track's own artist differs from its album artist, so a match can be traced to one or the
    // other.
    Song(60, kMusic, "1.flac", {{"album", "Un"}, {"album_artist", "A"}, {"artist", "A feat. B"}, {"title", "Song"},
                                {"genre", "Rock"}, {"youtube", "vidAAAAAAAA"}}, 200000);
    // Files 61 and 62 share artist and title but not library, and only the hidden one has a video
    // id. An answer that ignored visibility would return the wrong Loin.
    Song(61, kHidden, "2.flac", {{"album", "Deux"}, {"album_artist", "Z"}, {"title", "Loin"}, {"youtube", "vidHIDDEN01"}},
         180000);
    Song(62, kMusic, "3.flac", {{"album", "Trois"}, {"album_artist", "Z"}, {"title", "Loin"}}, 185000);
    Song(63, kMusic, "4.flac", {{"album", "Quatre"}, {"album_artist", "X"}, {"artist", "ÉLODIE"}, {"title", "Été"}}, 1000);
    Song(64, kMusic, "5.flac", {{"album", "Cinq"}, {"album_artist", "Élodie"}, {"title", "Hiver"}}, 1000);
  }

  // Takes a song through the steps of an import: file row, tags as JSON, PlanMusic filling the
  // link request, Link writing it, then analysis with the given duration. The tags are serialised
  // before they are moved into the FileRef.
  void Song(int file, int library, std::string rel, std::map<std::string, std::string> tags, int64_t ms) {
    AddFile(file, library == kMusic ? kMusicSrc : kHiddenSrc, rel);
    Exec(Sprintf("UPDATE media_files SET tags = ? WHERE id = %s", Lit(file)), {nlohmann::json(tags).dump()});
    FileRef f{.id = Id(file), .rel_path = std::move(rel), .tags = std::move(tags)};
    LinkRequest req{.file_id = f.id, .library_id = Id(library), .now = FromUnixMilli(1)};
    ASSERT_EQ(PlanMusic(req, f), IdentifyState::kLinked);
    ASSERT_TRUE(store_->Link(ctx_, req));
    Analyse(file, ms);
  }
  // The library is part of the lookup because both libraries hold a track called Loin. A failed
  // read fails the test and yields a default id.
  id::ID Track(const std::string& title, int library = kMusic) {
    Result<sqlitedb::Bytes> b = sqlitedb::QueryOne<sqlitedb::Bytes>(
        ctx_, db().Reader(), "SELECT id FROM media_items WHERE kind = 'track' AND title = ? AND library_id = ?",
        {title, Id(library).Bytes()}, [](sqlitedb::Rows& r, sqlitedb::Bytes& v) { return r.Scan(v); });
    EXPECT_TRUE(b) << title;
    return b ? *id::FromBytes(*b) : id::ID();
  }
  // An adult without an age limit, under the account inserted in SetUp, so the playback sessions
  // written for kMe are this caller's own.
  identity::Principal Caller() {
    identity::Principal p;
    p.account_id = Id(kMe);
    p.role = "adult";
    p.policy.age_limit = "none";
    return p;
  }
  // Sorted because the candidates are random and their order can't be relied on. No tracks gives
  // an empty string.
  std::string Titles(const std::vector<RadioTrack>& tracks) {
    std::vector<std::string> t;
    for (const RadioTrack& r : tracks) t.push_back(r.track.title);
    std::sort(t.begin(), t.end());
    return strings::Join(t, ",");
  }

  std::shared_ptr<SpyStore> store_;
  std::shared_ptr<Service> svc_;
  std::vector<id::ID> visible_ = {Id(kMusic)};
};

TEST_F(RadioTest, RandomCandidates) {
  struct Case {
    int64_t limit, want;
  };
  // A limit of zero or less becomes 50 and one above 200 is cut to 200, while 7 passes unchanged.
  for (Case c : {Case{0, 50}, Case{-3, 50}, Case{500, 200}, Case{7, 7}}) {
    store_->asked.clear();
    ASSERT_TRUE(svc_->RadioTracks(ctx_, Caller(), {.artists = {"A"}, .limit = c.limit}));
    ASSERT_EQ(store_->asked.size(), 1u);
    EXPECT_EQ(store_->asked[0].limit, c.want) << c.limit;
  }
  // Blank names run no query; of 60 names the first 50 count.
  store_->asked.clear();
  EXPECT_TRUE(svc_->RadioTracks(ctx_, Caller(), {.artists = {"  ", ""}})->empty());
  EXPECT_TRUE(store_->asked.empty());
  std::vector<std::string> sixty;
  // Entry 0 is blank and the rest are n1 to n59. Blanks go before the cut to 50, so n50 is last;
  // cutting first would have left 49 names ending at n49.
  for (int k = 0; k < 60; k++) sixty.push_back(k == 0 ? " " : "n" + std::to_string(k));
  ASSERT_TRUE(svc_->RadioTracks(ctx_, Caller(), {.artists = sixty}));
  EXPECT_EQ(store_->asked.at(0).artists.size(), 50u);
  EXPECT_EQ(store_->asked.at(0).artists.back(), "n50");

  // Album artist, own artist (ASCII lower case only) and genre routes.
  auto find = [&](RadioQuery q) { return Titles(*svc_->RadioTracks(ctx_, Caller(), std::move(q))); };
  EXPECT_EQ(find({.artists = {"a"}}), "Song");            // "A feat. B" on an album of A
  EXPECT_EQ(find({.artists = {"A FEAT. B"}}), "Song");    // the track's own artist
  // Lowering ASCII letters alone turns ÉLODIE into Élodie with its capital É kept, and the track
  // Été is not found. Hiver has no artist tag of its own and is found through its album artist.
  EXPECT_EQ(find({.artists = {"Élodie"}}), "Hiver");      // ÉLODIE is not lowered by the database
  // Genres are trimmed and compared without regard to case.
  EXPECT_EQ(find({.genres = {" ROCK "}}), "Song");
  EXPECT_EQ(find({.artists = {"Z"}}), "Loin");            // the hidden library's Loin stays hidden
  // A settling file is no candidate.
  Exec(Sprintf("UPDATE media_files SET presence = 'settling' WHERE id = %s", Lit(60)));
  EXPECT_EQ(find({.artists = {"A"}}), "");
  // Lookup by id still returns the settling track but marks it unavailable, whereas the candidate
  // query drops it.
  EXPECT_EQ(svc_->RadioTracksByID(ctx_, Caller(), {Track("Song")})->at(Track("Song")).track.available, false);
  // No visible library: nothing, and no query.
  visible_.clear();
  // The searches above were recorded too, so the list is emptied before checking that no query
  // follows.
  store_->asked.clear();
  EXPECT_TRUE(svc_->RadioTracks(ctx_, Caller(), {.artists = {"Z"}})->empty());
  EXPECT_TRUE(store_->asked.empty());
  EXPECT_TRUE(svc_->TracksOfVideos(ctx_, Caller(), {{.video = "vidAAAAAAAA"}})->empty());
}

TEST_F(RadioTest, SongsFromOutside) {
  // The answer is keyed by position in this list, and a song without a match has no entry.
  std::vector<SongRef> songs = {
      {.video = "vidAAAAAAAA"},                                          // held here
      {.video = "vidHIDDEN01", .artist = "Z", .title = "Loin", .ms = 180000},  // held unseen: by title
      {.artist = "a", .title = "song", .ms = 0},                         // by title, through the album artist
      {.artist = "Z", .title = "?!", .ms = 0},                           // an empty title key never matches
      {.artist = "Nobody", .title = "Loin"},
  };
  Result<std::unordered_map<size_t, RadioTrack>> got = svc_->TracksOfVideos(ctx_, Caller(), songs);
  ASSERT_TRUE(got) << got.error().Message();
  // Songs 3 and 4 are absent: one has no usable title, the other an artist nobody here has.
  EXPECT_EQ(got->size(), 3u);
  EXPECT_EQ(got->at(0).track.title, "Song");
  EXPECT_EQ(got->at(0).video, "vidAAAAAAAA");
  // The video belongs to the hidden library, so the match falls back to artist and title. The
  // visible Loin lasts 185000 ms against 180000 asked, exactly the 5000 ms still accepted.
  EXPECT_EQ(got->at(1).track.id, Track("Loin"));
  EXPECT_EQ(got->at(2).track.title, "Song");
  EXPECT_EQ(got->at(0).album_artist, "A");
  EXPECT_EQ(got->at(0).genres, std::vector<std::string>{"Rock"});

  // Durations: 5000 ms away matches, 5001 does not; without a duration the shortest wins,
  // and of two equally close the first read stays.
  auto candidate = [](std::string title, int64_t ms) {
    return RadioTrack{.track = {.id = id::New(), .title = std::move(title), .artist = "Z",
                                .duration = std::chrono::milliseconds(ms)},
                      .artist_key = "z"};
  };
  std::vector<RadioTrack> c = {candidate("Loin", 185000), candidate("Loin", 180000), candidate("Loin", 175000)};
  EXPECT_EQ(BestTitleMatch({.artist = "Z", .title = "Loin", .ms = 190000}, {c[0]}), 0u);
  EXPECT_EQ(BestTitleMatch({.artist = "Z", .title = "Loin", .ms = 190001}, {c[0]}), std::nullopt);
  EXPECT_EQ(BestTitleMatch({.artist = "Z", .title = "Loin", .ms = 0}, c), 2u);
  // Both are 5000 ms from 180000, so the earlier stays. The result is an index into the list
  // passed in, not into c.
  EXPECT_EQ(BestTitleMatch({.artist = "Z", .title = "Loin", .ms = 180000}, {c[0], c[2]}), 0u);
  // A candidate of exactly 180000 ms is present, but duration can't make up for a different
  // artist.
  EXPECT_EQ(BestTitleMatch({.artist = "Y", .title = "Loin", .ms = 180000}, c), std::nullopt);
  EXPECT_EQ(BestTitleMatch({.artist = "Z", .title = "...", .ms = 180000}, c), std::nullopt);
}

TEST_F(RadioTest, Plays) {
  // Writes one session with n as both its own and its version's id. The file is 60 throughout, so
  // the track a play reports has to come from item_id.
  auto session = [&](int n, const id::ID& track, int64_t at, int64_t pos) {
    ASSERT_TRUE(dbgen::InsertPlaybackSession(ctx_, db().Writer(),
                                             {.id = Id(n).Bytes(),
                                              .account_id = Id(kMe).Bytes(),
                                              .item_id = track.Bytes(),
                                              .version_id = Id(n).Bytes(),
                                              .file_id = Id(60).Bytes(),
                                              .mode = "direct_play",
                                              .plan = "{}",
                                              .network = "local",
                                              .position_ms = pos,
                                              .started_at = at,
                                              .last_activity_at = at}));
  };
  session(200, Track("Song"), 100, 5000);
  session(201, Track("Loin"), 200, 185000);
  session(202, Id(kAmelie), 300, 1);  // a film is no track play
  ASSERT_TRUE(dbgen::EndPlaybackSession(ctx_, db().Writer(), {.state = "completed", .now = 400, .reason = "ended",
                                                               .id = Id(201).Bytes()}));
  // Sets the completed column directly, so the check below does not depend on what ending a
  // session does to it.
  Exec(Sprintf("UPDATE playback_sessions SET completed = 1 WHERE id = %s", Lit(201)));
  Result<std::vector<TrackPlay>> plays = svc_->TrackPlays(ctx_, Caller(), FromUnixMilli(1000), 10);
  ASSERT_TRUE(plays) << plays.error().Message();
  ASSERT_EQ(plays->size(), 2u);
  // Newest first: Loin started at 200, Song at 100.
  EXPECT_EQ((*plays)[0].track_id, Track("Loin"));
  EXPECT_TRUE((*plays)[0].completed);
  EXPECT_EQ((*plays)[0].album_artist, "Z");
  EXPECT_EQ((*plays)[1].artist, "A feat. B");
  EXPECT_EQ((*plays)[1].played_ms, 5000);
  // The time is an exclusive upper bound: Loin started at exactly 200 and is left out, so one play
  // remains.
  EXPECT_EQ(svc_->TrackPlays(ctx_, Caller(), FromUnixMilli(200), 10)->size(), 1u);
  // A limit of 0 is raised to 1 and returns one of the two plays.
  EXPECT_EQ(svc_->TrackPlays(ctx_, Caller(), FromUnixMilli(1000), 0)->size(), 1u);
  identity::Principal peer = Caller();
  // The account is unchanged, but a principal that comes from a peer gets no play history.
  peer.peer = "lnk_0000000000000000000000000";
  EXPECT_TRUE(svc_->TrackPlays(ctx_, peer, FromUnixMilli(1000), 10)->empty());
}

}  // namespace
}  // namespace quillmere::catalog::sqlstore
