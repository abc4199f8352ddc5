// The music rows written when audio files are linked: artists, albums and tracks, in the
// link's one transaction.
#include <gtest/gtest.h>

#include "catalog/identify.h"
#include "catalog/music.h"
#include "catalog/sqlstore/store.h"
#include "testing/catalog_fixture.h"

namespace quillmere::catalog::sqlstore {
namespace {

// Each test links files from a path and tags, then compares the stored rows as text, with columns
// joined by "|". AlbumOf and TrackOf start from the file, so they also prove that the file leads
// to its album and track.
class MusicRowsTest : public testing::CatalogFixture {
 protected:
  static constexpr int kMusic = 6, kMusicSrc = 16, kMusic2 = 7, kMusic2Src = 17;

  void SetUp() override {
    CatalogFixture::SetUp();
    store_ = New(db());
    Exec(Sprintf("INSERT INTO libraries (id, name, kind, created_at, updated_at) VALUES "
                 "(%s, 'Musique', 'music', 1, 1), (%s, 'Vinyles', 'music', 1, 1)",
                 Lit(kMusic), Lit(kMusic2)));
    Exec(Sprintf("INSERT INTO library_sources (id, library_id, root_path, state, state_since, created_at) VALUES "
                 "(%s, %s, '/mu', 'online', 1, 1), (%s, %s, '/vi', 'online', 1, 1)",
                 Lit(kMusicSrc), Lit(kMusic), Lit(kMusic2Src), Lit(kMusic2)));
  }

  // Plans and links one file of a music library from its path and tags.
  Status LinkFile(int file, std::string rel, std::map<std::string, std::string> tags, int library = kMusic) {
    // Must run before rel is moved into the FileRef. A library other than kMusic gets the source
    // of kMusic2.
    AddFile(file, library == kMusic ? kMusicSrc : kMusic2Src, rel);
    FileRef f{.id = Id(file), .rel_path = std::move(rel), .size = 1000, .tags = std::move(tags)};
    LinkRequest req{.file_id = f.id, .library_id = Id(library), .size = 1000, .now = FromUnixMilli(5000)};
    // PlanMusic fills req.music from the path and tags, and Link then writes it. EXPECT is used
    // because this method returns a Status, which rules out ASSERT.
    EXPECT_EQ(PlanMusic(req, f), IdentifyState::kLinked);
    return store_->Link(ctx_, req);
  }
  // "album title|artist name|artist_tagged|compilation|age_min" of a file's album.
  std::string AlbumOf(int file) {
    // The path is file, version, edition, track, then the track's parent, the album. The joins are
    // inner, so a file that is not linked gives no row.
    return One(
        "SELECT a.title, r.name, m.artist_tagged, m.compilation, ifnull(a.age_min, 'NULL') FROM media_files f "
        "JOIN media_versions v ON v.id = f.version_id JOIN editions e ON e.id = v.edition_id "
        "JOIN media_items t ON t.id = e.item_id JOIN media_items a ON a.id = t.parent_id "
        "JOIN music_albums m ON m.item_id = a.id JOIN music_artists r ON r.id = m.artist_id WHERE f.id = ?",
        {Id(file).Bytes()});
  }
  // "title|disc|number|artist|musicbrainz_id" of a file's track.
  std::string TrackOf(int file) {
    return One(
        "SELECT t.title, m.disc, m.number, m.artist, m.musicbrainz_id FROM media_files f "
        "JOIN media_versions v ON v.id = f.version_id JOIN editions e ON e.id = v.edition_id "
        "JOIN media_items t ON t.id = e.item_id JOIN music_tracks m ON m.item_id = t.id WHERE f.id = ?",
        {Id(file).Bytes()});
  }
  std::string Artists(int library = kMusic) {
    // The inner query sorts first so that the names are joined in a stable order.
    return One("SELECT group_concat(name, ',') FROM (SELECT name FROM music_artists WHERE library_id = ? "
               "ORDER BY name)",
               {Id(library).Bytes()});
  }

  std::shared_ptr<Store> store_;
};

TEST_F(MusicRowsTest, AFolderAlbumOfSeveralArtistsBecomesACompilation) {
  ASSERT_TRUE(LinkFile(60, "Mix/Été/01.mp3", {{"album", "Été"}, {"artist", "A"}, {"title", "Un"}}));
  // With no album_artist tag, the album takes the artist of its first track, and artist_tagged
  // stays 0.
  EXPECT_EQ(AlbumOf(60), "Été|A|0|0|0");
  ASSERT_TRUE(LinkFile(61, "Mix/Été/02.mp3", {{"album", "Été"}, {"artist", "B"}, {"title", "Deux"}}));
  // The second file has another artist, B instead of A, so the same album moves to the various
  // artists row and becomes a compilation.
  EXPECT_EQ(AlbumOf(61), "Été|Artistes variés|0|1|0");
  ASSERT_TRUE(LinkFile(62, "Mix/Été/03.mp3", {{"album", "Été"}, {"artist", "C"}, {"title", "Trois"}}));
  EXPECT_EQ(AlbumOf(62), "Été|Artistes variés|0|1|0");
  EXPECT_EQ(AlbumOf(60), AlbumOf(62));
  // A keeps its row after the album has left it, and B and C have rows though the album ends under
  // neither.
  EXPECT_EQ(Artists(), "A,Artistes variés,B,C");
  // The title comes from the tag. The number stays 0 although the file is named 02.mp3.
  EXPECT_EQ(TrackOf(61), "Deux|1|0|B|");
  EXPECT_EQ(One("SELECT count(*) FROM media_items WHERE kind = 'album'"), "1");

  // An album whose files name its artist keeps it whatever its tracks' artists are.
  ASSERT_TRUE(LinkFile(63, "X/1.flac", {{"album", "Duos"}, {"album_artist", "Zaz"}, {"artist", "Zaz & M"}}));
  // Another folder and another case of the same name still lead to the same album, which keeps the
  // first spelling, Zaz.
  ASSERT_TRUE(LinkFile(64, "Y/2.flac", {{"album", "Duos"}, {"album_artist", "ZAZ"}, {"artist", "Zaz & N"}}));
  EXPECT_EQ(AlbumOf(63), "Duos|Zaz|1|0|0");
  EXPECT_EQ(AlbumOf(64), AlbumOf(63));
  // Without a title tag, the title is the file name without its extension: "2.flac" gives "2".
  EXPECT_EQ(TrackOf(64), "2|1|0|Zaz & N|");
}

TEST_F(MusicRowsTest, OneVariousArtistsRowPerLibraryKeepingTheFirstSpelling) {
  ASSERT_TRUE(LinkFile(60, "a.mp3", {{"album", "Hits"}, {"album_artist", "Various Artists"}}));
  ASSERT_TRUE(LinkFile(61, "b.mp3", {{"album", "Hits 2"}, {"album_artist", "Artistes variés"}}));
  ASSERT_TRUE(LinkFile(62, "c.mp3", {{"album", "Hits 3"}, {"compilation", "1"}}));
  EXPECT_EQ(Artists(), "Various Artists");
  // The query has no library filter and shows that the row's key does not depend on which spelling
  // came first.
  EXPECT_EQ(One("SELECT match_key, sort_name FROM music_artists"), "various artists|various artists");
  // The compilation tag alone is enough: the file names no album artist, yet its album joins the
  // existing row and counts as tagged.
  EXPECT_EQ(AlbumOf(62), "Hits 3|Various Artists|1|1|0");
  // Another library has its own.
  ASSERT_TRUE(LinkFile(63, "d.mp3", {{"album", "Hits"}, {"compilation", "1"}}, kMusic2));
  // No file of this library has spelled the name, so the row gets the default one.
  EXPECT_EQ(Artists(kMusic2), "Artistes variés");
}

TEST_F(MusicRowsTest, RelinkingATrackUpdatesItsRowNeverTheAlbums) {
  ASSERT_TRUE(LinkFile(60, "A/Alb/01 Song.flac", {{"album", "Alb"}, {"artist", "A"}, {"musicbrainz_album", "rel-1"}}));
  std::string album = One("SELECT id FROM media_items WHERE kind = 'album'");
  std::string track = One("SELECT id FROM media_items WHERE kind = 'track'");
  // The same file read again with other facts, on the same track.
  LinkRequest req{.file_id = Id(60), .library_id = Id(kMusic), .size = 1000, .now = FromUnixMilli(6000)};
  FileRef f{.id = Id(60), .rel_path = "A/Alb/01 Song.flac", .tags = {{"album", "Alb"}, {"artist", "A"}}};
  ASSERT_EQ(PlanMusic(req, f), IdentifyState::kLinked);
  // The plan is changed by hand so that the track's disc, number, artist and id all differ from
  // the stored ones, as do the album's two flags and its release id.
  req.music->disc = 2;
  req.music->number = 7;
  req.music->artist = "A feat. B";
  req.music->mb_track = "trk";
  req.music->mb_album = "rel-2";
  req.music->artist_tagged = true;
  req.music->compilation = true;
  // Puts the file back in the state it had before its first link.
  Exec(Sprintf("UPDATE media_files SET identify_state = 'pending' WHERE id = %s", Lit(60)));
  ASSERT_TRUE(store_->Link(ctx_, req));
  EXPECT_EQ(One("SELECT id FROM media_items WHERE kind = 'track'"), track);
  EXPECT_EQ(TrackOf(60), "Song|2|7|A feat. B|trk");
  // The track took its new values, but the album keeps both flags at 0 and the release of the
  // first link: rel-2 is dropped.
  EXPECT_EQ(One("SELECT item_id, artist_tagged, compilation, musicbrainz_id FROM music_albums"), album + "|0|0|rel-1");
}

TEST_F(MusicRowsTest, AlbumsGetAllAgesUnlessTheyHaveAnAge) {
  ASSERT_TRUE(LinkFile(60, "A/Alb/01.flac", {}));
  // With no tags at all, the folders give the artist and the album: A/Alb.
  EXPECT_EQ(AlbumOf(60), "Alb|A|0|0|0");
  Result<id::ID> id = id::FromBytes(*sqlitedb::QueryOne<sqlitedb::Bytes>(
      ctx_, db().Reader(), "SELECT id FROM media_items WHERE kind = 'album'", {},
      [](sqlitedb::Rows& r, sqlitedb::Bytes& b) { return r.Scan(b); }));
  ASSERT_TRUE(id);
  // The age is set between two links to the same album, so the second link would show 0 if it
  // wrote the default again.
  ASSERT_TRUE(store_->SetManual(ctx_, *id, {{"age_min", "12"}}, FromUnixMilli(5500)));
  ASSERT_TRUE(LinkFile(61, "A/Alb/02.flac", {}));
  EXPECT_EQ(AlbumOf(61), "Alb|A|0|0|12");
}

TEST_F(MusicRowsTest, DeletionsCascade) {
  ASSERT_TRUE(LinkFile(60, "A/Alb/01.flac", {}));
  ASSERT_TRUE(LinkFile(61, "B/Other/01.flac", {}, kMusic2));
  // Gives each of the two albums an enrichment row, so the counts below go from 2 to 1 to 0.
  Exec("INSERT INTO music_enrichment (album_id, release_id, checked_at) SELECT id, 'r', 1 FROM media_items "
       "WHERE kind = 'album'");
  // Deleting an album takes its rows; its artist stays.
  Exec(Sprintf("DELETE FROM media_items WHERE kind = 'album' AND library_id = %s", Lit(kMusic2)));
  EXPECT_EQ(One("SELECT count(*) FROM music_albums"), "1");
  EXPECT_EQ(One("SELECT count(*) FROM music_tracks"), "1");
  EXPECT_EQ(One("SELECT count(*) FROM music_enrichment"), "1");
  EXPECT_EQ(Artists(kMusic2), "B");
  // Deleting a library takes its artists and everything under it.
  Exec(Sprintf("DELETE FROM libraries WHERE id = %s", Lit(kMusic)));
  EXPECT_EQ(One("SELECT count(*) FROM music_artists WHERE library_id = ?", {Id(kMusic).Bytes()}), "0");
  EXPECT_EQ(One("SELECT count(*) FROM music_albums"), "0");
  EXPECT_EQ(One("SELECT count(*) FROM music_tracks"), "0");
  EXPECT_EQ(One("SELECT count(*) FROM music_enrichment"), "0");
  // SQLite returns one row for each broken reference, so no row means that the deletions left none
  // dangling.
  EXPECT_EQ(One("PRAGMA foreign_key_check"), "<none>");
  // A track under a series is refused.
  EXPECT_TRUE(ExecErr(Sprintf("INSERT INTO media_items (id, library_id, kind, parent_id, root_id, index_number, title, "
                            "sort_title, match_state, added_at, created_at, updated_at) VALUES (%s, %s, 'track', %s, "
                            "%s, 1, 'x', 'x', 'unmatched', 1, 1, 1)",
                            Lit(99), Lit(kSeries), Lit(kKaamelott), Lit(kKaamelott)))
                  .starts_with("media_items: parent of a different kind or library"));
}

TEST_F(MusicRowsTest, AFailingMusicPartLeavesNothing) {
  // LinkFile cannot be used here, because the request has to be spoilt between the plan and the
  // link.
  AddFile(60, kMusicSrc, "A/Alb/01.flac");
  FileRef f{.id = Id(60), .rel_path = "A/Alb/01.flac"};
  LinkRequest req{.file_id = f.id, .library_id = Id(kMusic), .size = 1000, .now = FromUnixMilli(5000)};
  ASSERT_EQ(PlanMusic(req, f), IdentifyState::kLinked);
  req.music->album_artist = "";  // an artist row needs a name
  Status st = store_->Link(ctx_, req);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("catalog store: music: ")) << st.error().Message();
  EXPECT_EQ(One("SELECT count(*) FROM media_items WHERE library_id = ?", {Id(kMusic).Bytes()}), "0");
  // The seeded catalogue has editions and versions of its own, so the totals are compared with
  // those that belong to other libraries. A row left by the failed link, even one without its
  // item, would make the totals larger.
  EXPECT_EQ(One("SELECT count(*) FROM editions") + One("SELECT count(*) FROM media_versions"),
            One("SELECT count(*) FROM editions e JOIN media_items i ON i.id = e.item_id WHERE i.library_id <> ?",
                {Id(kMusic).Bytes()}) +
                One("SELECT count(*) FROM media_versions v JOIN editions e ON e.id = v.edition_id "
                    "JOIN media_items i ON i.id = e.item_id WHERE i.library_id <> ?",
                    {Id(kMusic).Bytes()}));
  // The counts are joined as text, not added, so three zeros read "000".
  EXPECT_EQ(One("SELECT count(*) FROM music_artists") + One("SELECT count(*) FROM music_albums") +
                One("SELECT count(*) FROM music_tracks"),
            "000");
  // The file is still pending and has no version, as before the attempt.
  EXPECT_EQ(One("SELECT identify_state, version_id FROM media_files WHERE id = ?", {Id(60).Bytes()}), "pending|NULL");
}

}  // namespace
}  // namespace quillmere::catalog::sqlstore
