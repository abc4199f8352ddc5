// The music reads of the store and the browsing service over them: which albums, artists
// and tracks a caller sees, in which order, with which file standing for each track.
#include <gtest/gtest.h>

#include <atomic>

#include "catalog/identify.h"
#include "catalog/music.h"
#include "catalog/service.h"
#include "catalog/sqlstore/store.h"
#include "testing/accounts.h"
#include "music_fixture.h"

namespace quillmere::catalog::sqlstore {
namespace {

TEST_F(MusicBrowseTest, StoreReads) {
  // Album "Deux" of A: one track with a settling file of high rate and a present one of
  // lower rate, one track numbered 0, tracks on two discs.
  Song(60, kMusic, "A/Deux/x1.flac", {{"album", "Deux"}, {"album_artist", "A"}, {"title", "Un"}, {"track", "1"},
                                      {"date", "2020"}, {"genre", "Rock"}}, {.presence = "settling", .bit_rate = 2000000});
  Song(61, kMusic, "A/Deux/x2.flac", {{"album", "Deux"}, {"album_artist", "A"}, {"title", "Un"}, {"track", "1"},
                                      {"date", "2020"}}, {.bit_rate = 500000, .codec = "mp3", .bit_depth = 0});
  Song(62, kMusic, "A/Deux/x3.flac", {{"album", "Deux"}, {"album_artist", "A"}, {"title", "Zéro"}, {"date", "2020"}});
  Song(63, kMusic, "A/Deux/x4.flac", {{"album", "Deux"}, {"album_artist", "A"}, {"title", "Deux"}, {"track", "2"}});
  Song(64, kMusic, "A/Deux/x5.flac", {{"album", "Deux"}, {"album_artist", "A"}, {"title", "Autre"}, {"disc", "2"},
                                      {"track", "1"}});
  // Album "Aube" of B, no year; album "Vieux" of A, 1999; album "Perdu" of A, 2024, every
  // file missing; album "Hidden" of A in another library, 2030.
  Song(65, kMusic, "B/Aube/1.flac", {{"album", "Aube"}, {"album_artist", "B"}, {"title", "50% off"}});
  Song(66, kMusic, "A/Vieux/1.flac", {{"album", "Vieux"}, {"album_artist", "A"}, {"date", "1999"}, {"title", "a_b"}});
  Song(67, kMusic, "A/Perdu/1.flac", {{"album", "Perdu"}, {"album_artist", "A"}, {"date", "2024"}},
       {.presence = "missing"});
  Song(68, kHidden, "A/Hidden/1.flac", {{"album", "Hidden"}, {"album_artist", "A"}, {"date", "2030"}});

  // Tracks: by disc, numbered before unnumbered, the present file before the settling one.
  auto tracks = store_->MusicTracks(ctx_, {Album("Deux"), Album("Perdu")});
  ASSERT_TRUE(tracks) << tracks.error().Message();
  EXPECT_FALSE(tracks->contains(Album("Perdu")));
  const std::vector<TrackRow>& deux = (*tracks)[Album("Deux")];
  std::string order;
  for (const TrackRow& t : deux) order += t.title + ":" + std::to_string(t.disc) + "/" + std::to_string(t.number) + " ";
  EXPECT_EQ(order, "Un:1/1 Deux:1/2 Zéro:1/0 Autre:2/1 ");
  EXPECT_TRUE(deux[0].available);
  EXPECT_EQ(deux[0].codec, "mp3");
  EXPECT_EQ(deux[0].bit_rate, 500000);  // the file's rate when the stream has none
  EXPECT_EQ(deux[0].duration, std::chrono::milliseconds(1000));
  // With both files present, the one of higher rate stands for the track.
  Exec(Sprintf("UPDATE media_files SET presence = 'present' WHERE id = %s", Lit(60)));
  tracks = store_->MusicTracks(ctx_, {Album("Deux")});
  EXPECT_EQ((*tracks)[Album("Deux")][0].codec, "flac");

  struct Case {
    std::string sort;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"year", "Deux,Vieux,Aube"},
                                         {"title", "Aube,Deux,Vieux"},
                                         {"artist", "Vieux,Deux,Aube"},
                                         {"", "Vieux,Aube,Deux"},
                                         {"recent", "Vieux,Aube,Deux"}}) {
    Result<AlbumRows> rows = store_->MusicAlbums(ctx_, All(c.sort));
    ASSERT_TRUE(rows) << rows.error().Message();
    EXPECT_EQ(Titles(rows->rows), c.want) << c.sort;
    EXPECT_EQ(rows->total, 3) << c.sort;
  }
  // "artist" sorts an artist's undated album first: give Vieux no year.
  Exec("UPDATE media_items SET year = NULL WHERE title = 'Vieux'");
  EXPECT_EQ(Titles(store_->MusicAlbums(ctx_, All("artist"))->rows), "Vieux,Deux,Aube");
  EXPECT_TRUE(Is(store_->MusicAlbums(ctx_, All("popular")).error(), kErrBadRequest));
  MusicQuery rock = All("title");
  rock.genre = "rock";
  EXPECT_EQ(Titles(store_->MusicAlbums(ctx_, rock)->rows), "Deux");
  MusicQuery page = All("title");
  page.offset = 1;
  page.limit = 1;
  EXPECT_EQ(Titles(store_->MusicAlbums(ctx_, page)->rows), "Deux");

  // "%" and "_" are matched as they are.
  Exec("UPDATE media_items SET sort_title = '50% off' WHERE title = 'Aube'");
  Exec("UPDATE media_items SET sort_title = 'a_b' WHERE title = 'Vieux'");
  EXPECT_EQ(Titles(store_->MusicAlbums(ctx_, All("title", "50%"))->rows), "Aube");
  EXPECT_EQ(Titles(store_->MusicAlbums(ctx_, All("title", "0% o"))->rows), "Aube");
  EXPECT_EQ(Titles(store_->MusicAlbums(ctx_, All("title", "a_b"))->rows), "Vieux");
  Exec("UPDATE media_items SET sort_title = 'axb' WHERE title = 'Vieux'");
  EXPECT_EQ(store_->MusicAlbums(ctx_, All("title", "a_b"))->total, 0);
  Exec("UPDATE media_items SET sort_title = '50x off' WHERE title = 'Aube'");
  EXPECT_EQ(store_->MusicAlbums(ctx_, All("title", "50%"))->total, 0);
  Exec("UPDATE media_items SET sort_title = '50% off' WHERE kind = 'track' AND title = '50% off'");
  Result<std::vector<TrackHit>> hits = store_->SearchTracks(ctx_, All("", "50%"));
  ASSERT_TRUE(hits) << hits.error().Message();
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].album_title, "Aube");

  // Artists: A counts its two visible albums; its cover is its newest album of all, though
  // that one has no live file (the A of the other library is an artist of its own).
  Result<ArtistRows> artists = store_->MusicArtists(ctx_, All());
  ASSERT_TRUE(artists) << artists.error().Message();
  ASSERT_EQ(artists->rows.size(), 2u);
  EXPECT_EQ(artists->total, 2);
  EXPECT_EQ(artists->rows[0].name, "A");
  EXPECT_EQ(artists->rows[0].albums, 2);
  EXPECT_EQ(artists->rows[0].cover, Album("Perdu"));
  EXPECT_EQ(artists->rows[1].name, "B");
  EXPECT_EQ(artists->rows[1].cover, Album("Aube"));
  EXPECT_EQ(store_->MusicArtistVisible(ctx_, All(), Artist("B"))->albums, 1);
  MusicQuery hidden_only{.libs = {Id(kHidden)}, .age_limit = 99, .limit = 10};
  EXPECT_TRUE(Is(store_->MusicArtistVisible(ctx_, hidden_only, Artist("B")).error(), kErrNotFound));

  // Recently played: by the latest progress on any track, then by album id; an album
  // without live file, and a film, are left out.
  auto progress = [&](int account, const id::ID& item, int64_t at) {
    Exec("INSERT INTO playback_progress (account_id, item_id, position_ms, client_event_at, updated_at) "
         "VALUES (?, ?, 10, 1, ?) ON CONFLICT DO UPDATE SET updated_at = excluded.updated_at",
         {Id(account).Bytes(), item.Bytes(), at});
  };
  progress(kMe, Track("Un"), 500);
  progress(kMe, Track("50% off"), 500);
  progress(kMe, Track("Deux"), 100);
  progress(kMe, Track("1"), 900);  // Perdu's track
  progress(kMe, Id(kAmelie), 950);
  Result<std::vector<AlbumRow>> recent = store_->RecentAlbums(ctx_, Id(kMe), All());
  ASSERT_TRUE(recent) << recent.error().Message();
  std::string want = Album("Aube") < Album("Deux") ? "Aube,Deux" : "Deux,Aube";
  EXPECT_EQ(Titles(*recent), want);
  EXPECT_TRUE(store_->RecentAlbums(ctx_, Id(kOther), All())->empty());
  EXPECT_TRUE(Is(store_->MusicAlbum(ctx_, Id(kAmelie)).error(), kErrNotFound));
  EXPECT_EQ(store_->MusicAlbum(ctx_, Album("Perdu"))->title, "Perdu");
}

TEST_F(MusicBrowseTest, RightsAndPages) {
  Song(60, kMusic, "A/Tous/1.flac", {{"album", "Tous"}, {"album_artist", "The Orchestra"}, {"title", "Ouverture"}});
  Song(61, kMusic, "A/Seize/1.flac", {{"album", "Seize"}, {"album_artist", "The Orchestra"}});
  Song(62, kMusic, "A/Inconnu/1.flac", {{"album", "Inconnu"}, {"album_artist", "C"}});
  Song(63, kHidden, "H/Cache/1.flac", {{"album", "Caché"}, {"album_artist", "D"}});
  Song(64, kPrivate, "P/Perso/1.flac", {{"album", "Perso"}, {"album_artist", "E"}});
  Song(65, kMusic, "A/Vide/1.flac", {{"album", "Vide"}, {"album_artist", "C"}}, {.presence = "deleted"});
  Exec("UPDATE media_items SET age_min = 16 WHERE title = 'Seize'");
  Exec("UPDATE media_items SET age_min = NULL WHERE title = 'Inconnu'");

  // Music off: not found, whatever is asked.
  EXPECT_TRUE(Is(svc_->Albums(ctx_, Caller(), {}, "").error(), kErrNotFound));
  EXPECT_TRUE(Is(svc_->SearchMusic(ctx_, Caller(), "", 0).error(), kErrNotFound));
  Enable();

  struct Case {
    std::string age;
    std::optional<int> library;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"none", {}, "Inconnu,Seize,Tous"},
           {"all", {}, "Tous"},
           {"16", {}, "Seize,Tous"},
           {"12", {}, "Tous"},
           {"18+", {}, "Tous"},  // an unknown stored text is the strictest ceiling
           {"none", kPrivate, "Perso"},
           {"none", kHidden, ""},
       }) {
    MusicQuery q{.sort = "title"};
    if (c.library) q.library = Id(*c.library);
    Result<AlbumPage> page = svc_->Albums(ctx_, Caller(c.age), q, "");
    ASSERT_TRUE(page) << page.error().Message();
    EXPECT_EQ(Titles(page->items), c.want) << c.age;
    EXPECT_EQ(page->total, static_cast<int64_t>(page->items.size())) << c.age;
  }
  // A page reads the tracks of all its albums in one call.
  counting_->track_reads = 0;
  Result<AlbumPage> first = svc_->Albums(ctx_, Caller(), MusicQuery{.sort = "title", .limit = 2}, "");
  ASSERT_TRUE(first);
  EXPECT_EQ(counting_->track_reads, 1);
  EXPECT_EQ(first->items[0].track_count, 1);
  EXPECT_EQ(first->next_cursor, "2");
  EXPECT_EQ(first->total, 3);
  Result<AlbumPage> last = svc_->Albums(ctx_, Caller(), MusicQuery{.sort = "title", .limit = 2}, "2");
  EXPECT_EQ(Titles(last->items), "Tous");
  EXPECT_EQ(last->next_cursor, "");
  EXPECT_TRUE(svc_->Albums(ctx_, Caller(), MusicQuery{}, "3")->items.empty());
  for (std::string_view bad : {"-1", "abc", "1.5", " 1"})
    EXPECT_TRUE(Is(svc_->Albums(ctx_, Caller(), {}, bad).error(), kErrBadRequest)) << bad;
  EXPECT_TRUE(Is(svc_->Albums(ctx_, Caller(), {.sort = "popular"}, "").error(), kErrBadRequest));
  EXPECT_EQ(svc_->Artists(ctx_, Caller(), {.sort = "popular"}, "")->total, 2);

  // Hidden answers like missing.
  auto not_found = [&](const auto& r) { return !r && Is(r.error(), kErrNotFound); };
  EXPECT_TRUE(not_found(svc_->AlbumOf(ctx_, Caller(), Album("Caché"))));
  EXPECT_TRUE(not_found(svc_->AlbumOf(ctx_, Caller("all"), Album("Seize"))));
  EXPECT_TRUE(not_found(svc_->AlbumOf(ctx_, Caller(), Album("Vide"))));
  EXPECT_TRUE(not_found(svc_->AlbumOf(ctx_, Caller(), Track("Ouverture"))));
  EXPECT_TRUE(not_found(svc_->AlbumOf(ctx_, Caller(), id::New())));
  EXPECT_TRUE(not_found(svc_->ArtistOf(ctx_, Caller(), Artist("D"))));
  EXPECT_TRUE(not_found(svc_->ArtistOf(ctx_, Caller("all"), Artist("C"))));
  Result<AlbumDetail> tous = svc_->AlbumOf(ctx_, Caller("all"), Album("Tous"));
  ASSERT_TRUE(tous) << tous.error().Message();
  EXPECT_EQ(tous->tracks.size(), 1u);
  // The caller's own private album opens by id, and the other account's does not.
  EXPECT_TRUE(svc_->AlbumOf(ctx_, Caller(), Album("Perso")));
  Result<ArtistDetail> orchestra = svc_->ArtistOf(ctx_, Caller("16"), Artist("The Orchestra"));
  ASSERT_TRUE(orchestra);
  EXPECT_EQ(Titles(orchestra->albums), "Seize,Tous");
  EXPECT_EQ(orchestra->artist.album_count, 2);

  // Search: the key keeps a leading article that sort names drop.
  Result<MusicSearch> found = svc_->SearchMusic(ctx_, Caller(), "ORCHESTRA", 0);
  ASSERT_TRUE(found);
  ASSERT_EQ(found->artists.size(), 1u);
  EXPECT_EQ(found->artists[0].name, "The Orchestra");
  EXPECT_TRUE(svc_->SearchMusic(ctx_, Caller(), "the orchestra", 0)->artists.empty());
  Result<MusicSearch> track = svc_->SearchMusic(ctx_, Caller(), "ouvert", 0);
  ASSERT_EQ(track->tracks.size(), 1u);
  EXPECT_EQ(track->tracks[0].album_title, "Tous");
  EXPECT_EQ(track->tracks[0].cover_url, CoverURL(Album("Tous")));
  counting_->reads = 0;
  Result<MusicSearch> none = svc_->SearchMusic(ctx_, Caller(), "?! …", 0);
  EXPECT_EQ(none->ToJSON().dump(), R"({"artists":[],"albums":[],"tracks":[]})");
  EXPECT_EQ(counting_->reads, 0);

  // Recently played: nothing for an account that never played.
  EXPECT_TRUE(svc_->RecentlyPlayed(ctx_, Caller("none", kOther), 0)->empty());
  Exec("INSERT INTO playback_progress (account_id, item_id, position_ms, client_event_at, updated_at) VALUES (?, ?, "
       "10, 1, 5)",
       {Id(kMe).Bytes(), Track("Ouverture").Bytes()});
  EXPECT_EQ(Titles(*svc_->RecentlyPlayed(ctx_, Caller(), 0)), "Tous");
}

}  // namespace
}  // namespace quillmere::catalog::sqlstore
