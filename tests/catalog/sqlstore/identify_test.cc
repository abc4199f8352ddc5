// Identification of a source's files over the catalogue store: file rows seeded in the
// database, NFO files in a temporary folder opened as the source's root.
#include "catalog/identify.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "catalog/sqlstore/store.h"
#include "testing/accounts.h"
#include "testing/catalog_fixture.h"

namespace quillmere::catalog {
namespace {

class IdentifyTest : public testing::CatalogFixture {
 protected:
  static constexpr int kPrivate = 5, kPrivateSrc = 15, kMusic = 6, kMusicSrc = 16, kOwner = 90;

  void SetUp() override {
    CatalogFixture::SetUp();
    store_ = sqlstore::New(db());
    ASSERT_TRUE(testing::InsertAccount(ctx_, db().Writer(), Id(kOwner).Bytes()));
    Exec(Sprintf("INSERT INTO libraries (id, name, kind, owner_account_id, created_at, updated_at) VALUES "
                 "(%s, 'Privé', 'private', %s, 1, 1), (%s, 'Musique', 'music', NULL, 1, 1)",
                 Lit(kPrivate), Lit(kOwner), Lit(kMusic)));
    Exec(Sprintf("INSERT INTO library_sources (id, library_id, root_path, state, state_since, created_at) VALUES "
                 "(%s, %s, '/p', 'online', 1, 1), (%s, %s, '/mu', 'online', 1, 1)",
                 Lit(kPrivateSrc), Lit(kPrivate), Lit(kMusicSrc), Lit(kMusic)));
    root_ = tmp_.Join("source");
    std::filesystem::create_directories(root_);
  }

  // A file beside the media (an NFO), inside the source folder.
  void Put(const std::string& rel, const std::string& content) {
    std::filesystem::path p = std::filesystem::path(root_) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << content;
  }

  IdentifyCounters Run(int source, int library, std::string_view kind, bool analyses = false,
                       std::vector<int64_t>* progress = nullptr) {
    Identifier ident(analyses, store_, logging::Logger(), [] { return FromUnixMilli(123456); });
    IdentifyCounters c;
    Status st = ident.IdentifySource(
        ctx_, [&](int64_t n) { if (progress) progress->push_back(n); }, Id(source), Id(library), kind, root_, c);
    EXPECT_TRUE(st) << st.error().Message();
    return c;
  }

  // "kind|title|year|match_key" of the item a file was linked to (the top of its chain).
  std::string Work(int file) {
    return One(Sprintf(
        "SELECT r.kind, r.title, ifnull(r.year, 0), r.match_key FROM media_files f "
        "JOIN media_versions v ON v.id = f.version_id JOIN editions e ON e.id = v.edition_id "
        "JOIN media_items i ON i.id = e.item_id JOIN media_items r ON r.id = i.root_id WHERE f.id = %s",
        Lit(file)));
  }
  std::string Leaf(int file) {
    return One(Sprintf(
        "SELECT i.kind, i.title, p.title, e.label FROM media_files f JOIN media_versions v ON v.id = f.version_id "
        "JOIN editions e ON e.id = v.edition_id JOIN media_items i ON i.id = e.item_id "
        "LEFT JOIN media_items p ON p.id = i.parent_id WHERE f.id = %s",
        Lit(file)));
  }
  std::string State(int file) {
    return One(Sprintf("SELECT identify_state FROM media_files WHERE id = %s", Lit(file)));
  }
  std::string IDs(const std::string& match_key) {
    return One("SELECT group_concat(provider || ':' || external_id, ',') FROM (SELECT x.provider, x.external_id "
               "FROM external_ids x JOIN media_items i ON i.id = x.item_id WHERE i.match_key = ? ORDER BY 1)",
               {match_key});
  }

  std::shared_ptr<sqlstore::Store> store_;
  std::string root_;
};

TEST_F(IdentifyTest, FilmLibrary) {
  Put("Heat (1995)/movie.nfo", "<movie><title>Heat</title><uniqueid type=\"tmdb\">949</uniqueid>"
                               "<mpaa>Rated R</mpaa><genre>Crime/Drame</genre></movie>");
  Put("Brazil.1985.nfo", "<movie><year>1984</year><imdbid>tt0088846</imdbid></movie>");
  Put("Alien.1979.nfo", "https://www.themoviedb.org/movie/348");
  Put(".quillmere/9/Dune.2021.nfo", "<movie><title>Wrong</title></movie>");
  AddFile(60, kFilmsSrc, "Heat (1995)/Heat.1995.1080p.mkv");
  AddFile(61, kFilmsSrc, "Heat (1995)/Heat.1995.Directors.Cut.mkv");
  AddFile(62, kFilmsSrc, "Heat (1995)/Heat-trailer.mkv");
  AddFile(63, kFilmsSrc, "Brazil.1985.mkv");
  AddFile(64, kFilmsSrc, "Alien.1979.mkv");
  AddFile(65, kFilmsSrc, ".quillmere/9/Dune.2021.mkv.part", {}, "settling");
  Exec(Sprintf("INSERT INTO media_arrivals (file_id, download_id, name, tmdb_id, bytes_total, updated_at) "
               "VALUES (%s, %s, 'C:\\Downloads\\Dune.Part.One.2021.2160p.mkv', 438631, 10, 1)",
               Lit(65), Lit(9)));

  std::vector<int64_t> progress;
  IdentifyCounters c = Run(kFilmsSrc, kFilms, "movies", false, &progress);
  EXPECT_EQ(c.ToJSON().dump(), R"({"linked":5,"extras":1,"unrecognized":0,"artwork":0})");
  EXPECT_EQ(progress, (std::vector<int64_t>{1, 2, 3, 4, 5, 6}));

  // Two files of one film read the folder's movie.nfo and land under one work; the
  // director's cut is a second edition.
  EXPECT_EQ(Work(60), "movie|Heat|1995|heat|1995");
  EXPECT_EQ(Work(61), Work(60));
  EXPECT_EQ(Leaf(60), "movie|Heat|NULL|");
  EXPECT_EQ(Leaf(61), "movie|Heat|NULL|Director's Cut");
  EXPECT_EQ(IDs("heat|1995"), "tmdb:949");
  EXPECT_EQ(One("SELECT age_min, genres, match_state FROM media_items WHERE match_key = 'heat|1995'"),
            "16|[\"Crime\",\"Drame\"]|auto");
  EXPECT_EQ(State(62), "extra");
  // The NFO's year replaces the name's in the key.
  EXPECT_EQ(Work(63), "movie|Brazil|1984|brazil|1984");
  EXPECT_EQ(IDs("brazil|1984"), "imdb:tt0088846");
  // A link-only NFO gives its identifier.
  EXPECT_EQ(IDs("alien|1979"), "tmdb:348");
  // A download is named by the last element of its name, never by an NFO, and carries the
  // TMDB id its owner gave.
  EXPECT_EQ(Work(65), "movie|Dune Part One|2021|dune part one|2021");
  EXPECT_EQ(IDs("dune part one|2021"), "tmdb:438631");

  // Nothing is left: a second run does nothing.
  EXPECT_EQ(Run(kFilmsSrc, kFilms, "movies").ToJSON().dump(),
            R"({"linked":0,"extras":0,"unrecognized":0,"artwork":0})");
}

TEST_F(IdentifyTest, SeriesLibrary) {
  Put("Lost/tvshow.nfo", "<tvshow><title>Lost</title><year>2004</year><tvdbid>73739</tvdbid></tvshow>");
  Put("Lost/Season 1/Lost.S01E02.nfo",
      "<episodedetails><title>Pilot, Part 2</title><uniqueid type=\"tmdb\">63056</uniqueid></episodedetails>");
  AddFile(60, kSeriesSrc, "Lost/Season 1/Lost.S01E01.Pilot.mkv");
  AddFile(61, kSeriesSrc, "Lost/Season 1/Lost.S01E02.mkv");
  AddFile(62, kSeriesSrc, "Lost/Specials/Lost.S00E01.mkv");
  AddFile(63, kSeriesSrc, "Lost/Lost - making of.mkv");
  AddFile(64, kSeriesSrc, "Lost/Season 1/sample.mkv");
  AddFile(65, kSeriesSrc, "Fargo (2014)/S01/Fargo.S01E01.mkv");
  Put("Fargo (2014)/tvshow.nfo", "<tvshow><year>1996</year></tvshow>");

  IdentifyCounters c = Run(kSeriesSrc, kSeries, "series");
  EXPECT_EQ(c.ToJSON().dump(), R"({"linked":4,"extras":1,"unrecognized":1,"artwork":0})");
  // The tvshow.nfo's year counts when the path gives none.
  EXPECT_EQ(Work(60), "series|Lost|2004|lost|2004");
  EXPECT_EQ(Work(61), Work(60));
  EXPECT_EQ(IDs("lost|2004"), "tvdb:73739");
  EXPECT_EQ(Leaf(60), "episode|Pilot|Saison 1|");
  EXPECT_EQ(Leaf(61), "episode|Pilot, Part 2|Saison 1|");
  EXPECT_EQ(Leaf(62), "episode|Épisode 1|Épisodes spéciaux|");
  EXPECT_EQ(State(63), "unrecognized");
  EXPECT_EQ(State(64), "extra");
  // ... and not when it does: the key keeps the path's year (the shown year is the NFO's,
  // which outranks the name).
  EXPECT_EQ(Work(65), "series|Fargo|1996|fargo|2014");
  EXPECT_EQ(One("SELECT count(*) FROM media_items WHERE kind = 'season' AND root_id = (SELECT id FROM media_items "
                "WHERE match_key = 'lost|2004')"),
            "2");
}

TEST_F(IdentifyTest, PersonalAndPrivateLibraries) {
  AddFile(60, kVideosSrc, "Noël/sample.mkv");
  AddFile(61, kVideosSrc, "Noël/Trailers/Film.mkv");
  EXPECT_EQ(Run(kVideosSrc, kVideos, "personal").linked, 2);
  EXPECT_EQ(Work(60), "personal_video|sample|0|file:noël/sample.mkv");

  AddFile(70, kPrivateSrc, "Vacances/plage.mp4");
  AddFile(71, kPrivateSrc, "Audio/chanson.mp3");
  AddFile(72, kPrivateSrc, "Audio/z.FLAC");
  IdentifyCounters c = Run(kPrivateSrc, kPrivate, "private");
  EXPECT_EQ(c.linked, 3);
  EXPECT_EQ(One("SELECT title, age_min FROM media_items WHERE match_key = 'file:vacances/plage.mp4'"), "plage|0");
  // The songs of a private library become albums and tracks.
  EXPECT_EQ(Work(71), "album|Audio|0|d:audio|audio");
  EXPECT_EQ(Work(72), Work(71));
  EXPECT_EQ(Leaf(72), "track|z|Audio|");

  // With analysis configured, unanalysed files of a private library wait.
  AddFile(73, kPrivateSrc, "Vacances/ski.mp4");
  AddFile(74, kPrivateSrc, "Vacances/luge.mp4");
  Exec(Sprintf("UPDATE media_files SET analysis_version = 1 WHERE id = %s", Lit(74)));
  EXPECT_EQ(Run(kPrivateSrc, kPrivate, "private", true).linked, 1);
  EXPECT_EQ(State(73), "pending");
  EXPECT_EQ(State(74), "linked");
  EXPECT_EQ(Run(kFilms2Src, kFilms2, "movies").linked, 0);
}

TEST_F(IdentifyTest, MusicLibrary) {
  auto tags = [&](int file, const std::string& json) {
    Exec(Sprintf("UPDATE media_files SET tags = ?, analysis_version = 1 WHERE id = %s", Lit(file)), {json});
  };
  // Two disc folders of one album, the first untagged, the second tagged without album
  // artist: one album of two discs.
  AddFile(80, kMusicSrc, "A/Album (1999)/CD 1/01.flac");
  AddFile(81, kMusicSrc, "A/Album (1999)/CD 2/01.flac");
  tags(80, "{}");
  tags(81, R"({"album":"Album","artist":"A","title":"Fin","track":"1"})");
  AddFile(82, kMusicSrc, "A/Album (1999)/cover.jpg");
  tags(82, "{}");
  AddFile(83, kMusicSrc, "Artist/Album (1999)/CD 2/03 - Title.flac");  // not analysed yet
  IdentifyCounters c = Run(kMusicSrc, kMusic, "music", true);
  EXPECT_EQ(c.ToJSON().dump(), R"({"linked":2,"extras":1,"unrecognized":0,"artwork":0})");
  EXPECT_EQ(Work(80), "album|Album|1999|d:a/album (1999)|album");
  EXPECT_EQ(Work(81), Work(80));
  EXPECT_EQ(One("SELECT group_concat(disc || '/' || number || '/' || artist, ',') FROM (SELECT m.disc, m.number, "
                "m.artist FROM music_tracks m JOIN media_items t ON t.id = m.item_id ORDER BY t.index_number)"),
            "1/0/A,2/1/A");
  EXPECT_EQ(State(82), "extra");
  EXPECT_EQ(State(83), "pending");
  // Without analysis configured, the path alone files it.
  EXPECT_EQ(Run(kMusicSrc, kMusic, "music").linked, 1);
  EXPECT_EQ(Work(83), "album|Album|1999|d:artist/album (1999)|album");
  EXPECT_EQ(Leaf(83), "track|Title|Album|");
}

// A store that fails the second link.
class FailingStore : public IdentifyStore {
 public:
  explicit FailingStore(std::shared_ptr<const IdentifyStore> s) : s_(std::move(s)) {}
  Result<std::vector<FileRef>> ToIdentify(const Context& ctx, const id::ID& src, bool a, int64_t n) const override {
    return s_->ToIdentify(ctx, src, a, n);
  }
  Status MarkFile(const Context& ctx, const id::ID& f, IdentifyState st, Time t) const override {
    return s_->MarkFile(ctx, f, st, t);
  }
  Status Link(const Context& ctx, const LinkRequest& r) const override {
    if (++links_ == 2) return Fail(quillmere::Error::Fixed("disk full"));
    return s_->Link(ctx, r);
  }

 private:
  std::shared_ptr<const IdentifyStore> s_;
  mutable int links_ = 0;
};

TEST_F(IdentifyTest, StopsAtTheFirstFailure) {
  AddFile(60, kFilmsSrc, "A.2001.mkv");
  AddFile(61, kFilmsSrc, "B.2002.mkv");
  AddFile(62, kFilmsSrc, "C.2003.mkv");
  Identifier failing(false, std::make_shared<FailingStore>(store_), logging::Logger());
  IdentifyCounters c;
  Status st = failing.IdentifySource(ctx_, nullptr, Id(kFilmsSrc), Id(kFilms), "movies", root_, c);
  EXPECT_EQ(st.error().Message(), "disk full");
  EXPECT_EQ(c.linked, 1);
  EXPECT_EQ(State(61), "pending");
  EXPECT_EQ(State(62), "pending");

  // An ended context stops before the next file.
  auto [done, cancel] = WithCancel(ctx_);
  cancel();
  Identifier ident(false, store_, logging::Logger());
  EXPECT_TRUE(Is(ident.IdentifySource(done, nullptr, Id(kFilmsSrc), Id(kFilms), "movies", root_, c).error(), kCanceled));
  EXPECT_EQ(State(61), "pending");

  Status gone = ident.IdentifySource(ctx_, nullptr, Id(kFilmsSrc), Id(kFilms), "movies", root_ + "/nowhere", c);
  EXPECT_TRUE(gone.error().Message().starts_with("catalog: open source: ")) << gone.error().Message();
  EXPECT_EQ(State(61), "pending");
}

}  // namespace
}  // namespace quillmere::catalog
