// What a download's names say: nature, library choice, TMDB answers, container names, site
// tags, scene names, the album a file's path or tags give, and the folders a file goes to
// over small library trees made in the test.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "downloads/downloads.h"
#include "downloads/names.h"
#include "testing/tempdir.h"

namespace quillmere::downloads {
namespace {

TEST(NamesTest, NatureOf) {
  struct Case {
    std::string name;
    Nature want;
  };
  // An audio extension decides first and in any case, then an episode or season mark anywhere in
  // the path, with backslashes read as separators. A year makes a film, but 1080p alone is not
  // taken for one, so Film.1080p.mkv stays unknown.
  for (const Case& c : std::vector<Case>{
           {"Artist - Song.flac", Nature::kMusic},
           {"Show.S01E02.flac", Nature::kMusic},  // audio wins over an episode
           {"Film.2019.FLAC", Nature::kMusic},
           {"Show.S02E03.mkv", Nature::kSeries},
           {"Show\\Saison 2\\Episode 7.mkv", Nature::kSeries},  // the whole path says it
           {"Film.2019.1080p.mkv", Nature::kMovie},
           {"Film.1080p.mkv", Nature::kUnknown},
           {"", Nature::kUnknown},
       }) {
    EXPECT_EQ(NatureOf(c.name), c.want) << c.name;
  }
  // An unknown nature still gets a kind, so a library can be looked for whatever the name says.
  EXPECT_EQ(KindFor(Nature::kUnknown), "movies");
  EXPECT_EQ(KindFor(Nature::kMovie), "movies");
  EXPECT_EQ(KindFor(Nature::kSeries), "series");
  EXPECT_EQ(KindFor(Nature::kMusic), "music");
}

// The creation time is in milliseconds, and only its order against the other libraries matters
// here.
library::Library Lib(std::string kind, int64_t created, bool accepts = true) {
  return library::Library{
      .id = id::New(), .kind = std::move(kind), .accepts_downloads = accepts, .created_at = FromUnixMilli(created)};
}

TEST(NamesTest, PickLibrary) {
  // The first filter lets everything through, leaving kind and age to decide. The second also
  // turns away libraries closed to downloads.
  auto all = [](const library::Library&) { return true; };
  auto open = [](const library::Library& l) { return l.accepts_downloads; };
  library::Library old_movies = Lib("movies", 10), new_movies = Lib("movies", 20), twin = Lib("movies", 10);
  library::Library series = Lib("series", 5), priv = Lib("private", 1), personal = Lib("personal", 3);
  library::Library closed_music = Lib("music", 1, false);

  std::vector<library::Library> libs = {new_movies, twin, series, old_movies, priv};
  // Oldest first; the same instant keeps the given order (twin came before old_movies).
  EXPECT_EQ(PickLibrary(libs, "movies", all), twin.id);
  // The newer library is listed first, so this shows that age 10 beats age 20 whatever the order
  // given. The series library is older still, at 5, but a library of the wanted kind comes first.
  libs = {new_movies, old_movies, series};
  EXPECT_EQ(PickLibrary(libs, "movies", all), old_movies.id);
  // No library of the kind: the oldest usable of any kind; a private one never.
  libs = {new_movies, series, priv, personal, closed_music};
  // Of the five, closed_music is the right kind but refused by the filter, and priv is left out
  // although it is as old. Among personal (3), series (5) and new_movies (20), the oldest wins.
  EXPECT_EQ(PickLibrary(libs, "music", open), personal.id);
  libs = {priv};
  // Neither asking for the private kind by name nor a filter that accepts everything gets a
  // private library chosen.
  EXPECT_EQ(PickLibrary(libs, "private", all), std::nullopt);
  libs = {closed_music};
  EXPECT_EQ(PickLibrary(libs, "music", open), std::nullopt);
}

TEST(NamesTest, ParseTMDB) {
  struct Case {
    std::string text;
    // Zero cannot mark a refusal, because it is the valid answer for blank text, where no number
    // was given. A typed 0 is refused all the same.
    int64_t want;  // -1: refused
  };
  // Ten digits are the most accepted: 9999999999 passes, and needs 64 bits, while 12345678901 is
  // refused both bare and in a link. In a link the www, the language part, the title after the
  // number and the query are all optional, and both movie and tv paths are read.
  for (const Case& c : std::vector<Case>{
           {"", 0},
           {"   ", 0},
           {" 603 ", 603},
           {"9999999999", 9999999999},
           {"https://www.themoviedb.org/movie/603", 603},
           {"https://www.themoviedb.org/fr-FR/movie/603-the-matrix", 603},
           {"https://www.themoviedb.org/fr/tv/1399-game-of-thrones?x=1", 1399},
           {"https://themoviedb.org/movie/603", 603},
           {"0", -1},
           {"-5", -1},
           {"12345678901", -1},
           {"https://www.themoviedb.org/movie/12345678901", -1},  // not its first ten digits
           {"matrix", -1},
           {"https://example.org/movie/603", -1},
       }) {
    Result<int64_t> got = ParseTMDB(c.text);
    if (c.want >= 0) {
      // The value may only be read from a successful result, so this must stop the test rather
      // than let the next line run.
      ASSERT_TRUE(got) << c.text;
      EXPECT_EQ(*got, c.want) << c.text;
    } else {
      ASSERT_FALSE(got) << c.text;
      // Every refused text must give this same code and message, whether it is a bad number, plain
      // words or a link to another site.
      EXPECT_EQ(ErrorCodeOf(got.error()), "validation_failed");
      EXPECT_EQ(got.error().Message(), "tmdb: un numéro TMDB ou un lien themoviedb.org est attendu");
    }
  }
}

TEST(NamesTest, ContainerAndArrivalNames) {
  // Backslashes become slashes, and slashes at either end go, so the result is a relative path. An
  // empty container name adds no leading folder.
  EXPECT_EQ(ArrivedAs("", "/a\\b.mkv/"), "a/b.mkv");
  EXPECT_EQ(ArrivedAs("Pack", "x/y.mkv"), "Pack/x/y.mkv");
  struct Case {
    std::string name, want;
  };
  // Outer spaces go, then an archive or torrent extension in any case, then a site tag. A video
  // extension is part of the name and stays. For site.com.zip the tag would be all that is left,
  // so site.com is kept, whereas StripSite alone gives an empty string for it.
  for (const Case& c : std::vector<Case>{
           {"  Pack.S01.1080p.rar  ", "Pack.S01.1080p"},
           {"Pack.S01.RAR", "Pack.S01"},
           {"album.7z", "album"},
           {"x.torrent", "x"},
           {"Film.2019.mkv", "Film.2019.mkv"},
           {"[www.site.com] Album Name.zip", "Album Name"},
           {"site.com.zip", "site.com"},  // nothing left once stripped: the name stays
       }) {
    EXPECT_EQ(ContainerName(c.name), c.want) << c.name;
  }
}

TEST(NamesTest, SiteAndReleaseTags) {
  struct Case {
    std::string name, stripped, cleaned;
  };
  // The second column loses only the site tag, at the start or the end and with or without
  // brackets. The third also loses the year and the format, but keeps a bracket that tells
  // editions apart, such as (Deluxe Edition). In Mr. Big a space follows the dot, so it is not
  // read as a site.
  for (const Case& c : std::vector<Case>{
           {"[site.com] Album Title", "Album Title", "Album Title"},
           {"(www.my-site.net)Album Title", "Album Title", "Album Title"},
           {"site.fr - Album Title", "Album Title", "Album Title"},
           {"www.some-site.to_Album Title", "Album Title", "Album Title"},
           {"Album Title - site.com", "Album Title", "Album Title"},
           {"Album Title [site.org]", "Album Title", "Album Title"},
           {"site.com", "", ""},
           {"Album Title (2019) [FLAC 24bit]", "Album Title (2019) [FLAC 24bit]", "Album Title"},
           {"Album (Deluxe Edition)", "Album (Deluxe Edition)", "Album (Deluxe Edition)"},
           {"Mr. Big", "Mr. Big", "Mr. Big"},
       }) {
    EXPECT_EQ(StripSite(c.name), c.stripped) << c.name;
    EXPECT_EQ(CleanSegment(c.name), c.cleaned) << c.name;
  }
}

TEST(NamesTest, SceneName) {
  using P = std::optional<std::pair<std::string, std::string>>;
  // The name is cut at its dashes. The last part is dropped, the one before it must be a year, the
  // first is the artist and the album follows. WEB is left out of the album, and underscores
  // become spaces.
  EXPECT_EQ(SceneName("Artist_Name-Album_Title-WEB-2020-GRP"), P({"Artist Name", "Album Title"}));
  // The parts are Artist, Album, Name, (Deluxe), 2019 and GRP. The bracketed part is dropped, and
  // Album and Name are joined again with their dash.
  EXPECT_EQ(SceneName("Artist-Album-Name-(Deluxe)-2019-GRP"), P({"Artist", "Album-Name"}));
  EXPECT_EQ(SceneName("Some.Artist-Album-2019-GRP"), P({"Some Artist", "Album"}));
  EXPECT_EQ(SceneName("Artist-Album-GRP"), std::nullopt);         // three parts
  EXPECT_EQ(SceneName("Artist-Album-WEB-GRP"), std::nullopt);     // no year before the last
  EXPECT_EQ(SceneName("Artist Name-Album-2019-GRP"), std::nullopt);  // a space
  // The shape and the year are right here, but the artist part is empty, so there is no answer.
  EXPECT_EQ(SceneName("-Album-2019-GRP"), std::nullopt);
}

TEST(NamesTest, AlbumFromPathAndTags) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> tags;
    std::string path;
    // The order is artist, album, then two flags. In the rows below both flags are true exactly
    // when an artist and an album were both found.
    Guess want;
  };
  // Tags win over the path, and the path fills in what they lack: the last row takes Tagged from
  // the tag and Artist from the folder. A compilation tag replaces even a given artist, and
  // album_artist is trimmed and goes before artist.
  for (const Case& c : std::vector<Case>{
           {"compilation", {{"compilation", "1"}, {"album", "Hits"}, {"artist", "A"}}, "x.flac",
            {"Artistes variés", "Hits", true, true}},
           {"album artist before artist",
            {{"album_artist", " B "}, {"artist", "A"}, {"album", "Hits"}},
            "x.flac",
            {"B", "Hits", true, true}},
           {"a disc folder is passed over", {}, "Some Folder/CD 2/01 Title.flac", {"", "Some Folder", false, false}},
           {"a scene folder", {}, "Artist_Name-Album_Title-WEB-2020-GRP/01-title.flac",
            {"Artist Name", "Album Title", true, true}},
           {"one folder 'Artist - Album'", {}, "Artist - Album/01 Song.mp3", {"Artist", "Album", true, true}},
           {"artist and album folders", {}, "Artist/Album (1999)/01 Song.mp3", {"Artist", "Album", true, true}},
           {"a site-named folder is dropped", {}, "site.com/Artist/Album/01 Song.mp3",
            {"Artist", "Album", true, true}},
           {"a bracketed site tag goes", {}, "[site.com] Album Title/01 Song.mp3",
            {"", "Album Title", false, false}},
           {"a file alone names its artist", {}, "Artist - Song.mp3", {"Artist", "", false, false}},
           {"the album tag with the artist from the folders",
            {{"album", "Tagged"}},
            "Artist/Album/01 Song.mp3",
            {"Artist", "Tagged", true, true}},
       }) {
    EXPECT_EQ(AlbumOf(c.tags, c.path), c.want) << c.name;
  }
}

// Each test gets a fixture of its own and so an empty tree. Within a test the folders add up, so
// the order of the steps matters: an earlier folder can change a later answer.
class FoldersTest : public ::testing::Test {
 protected:
  // Makes one level only, so a parent has to be made first. A failed assertion here leaves this
  // helper but not the test that called it.
  void Dir(const std::string& rel) { ASSERT_EQ(mkdir(tmp_.Join(rel).c_str(), 0755), 0) << rel; }
  void File(const std::string& rel, const std::string& body = "") { std::ofstream(tmp_.Join(rel)) << body; }
  // A missing file reads as an empty string, so comparing with some text also checks that the file
  // exists.
  std::string Read(const std::string& rel) {
    std::ifstream in(tmp_.Join(rel));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::string Root() { return tmp_.path(); }
  testing::TempDir tmp_;
};

TEST_F(FoldersTest, FilmFolders) {
  // Nothing exists yet, so these are the names for new folders, with the year in brackets when it
  // is known. A personal library gets an empty answer, meaning no folder of its own.
  EXPECT_EQ(FolderFor(Root(), "movies", "The.Matrix.1999.1080p.mkv"), "The Matrix (1999)");
  EXPECT_EQ(FolderFor(Root(), "movies", "Film.mkv"), "Film");
  EXPECT_EQ(FolderFor(Root(), "personal", "The.Matrix.1999.mkv"), "");
  Dir("the matrix (1999)");
  // The match ignores case and returns the name as it is on disk, so no second folder differing
  // only in case is made.
  EXPECT_EQ(FolderFor(Root(), "movies", "The.Matrix.1999.1080p.mkv"), "the matrix (1999)");
  // Removed so that the next step has only a folder with another year to look at.
  ASSERT_EQ(rmdir(tmp_.Join("the matrix (1999)").c_str()), 0);
  Dir("The Matrix (2021)");
  // A folder for 2021 is a different film from the 1999 one, so it is not reused and the new name
  // comes back.
  EXPECT_EQ(FolderFor(Root(), "movies", "The.Matrix.1999.1080p.mkv"), "The Matrix (1999)");
  Dir("The Matrix");
  // A folder without a year can hold the film, so it is taken ahead of making The Matrix (1999).
  EXPECT_EQ(FolderFor(Root(), "movies", "The.Matrix.1999.1080p.mkv"), "The Matrix");
  // A film without a year takes any folder of its title.
  EXPECT_EQ(ExistingFolder(Root(), "", "The Matrix", 0), "The Matrix");
  // Hidden folders and plain files are never title folders.
  Dir(".quillmere");
  File("Quillmere");
  EXPECT_EQ(ExistingFolder(Root(), "", "Quillmere", 0), "");
  // The slash becomes an underscore so that a title cannot add a folder level. A title of dots
  // alone leaves nothing, and the answer is then empty rather than a year by itself.
  EXPECT_EQ(Titled("  a/b  ", 2001), "a_b (2001)");
  EXPECT_EQ(Titled("...", 2001), "");
}

TEST_F(FoldersTest, SeriesAndSeasonFolders) {
  EXPECT_EQ(FolderFor(Root(), "series", "Show.S01E02.mkv"), "Show/Saison 1");
  EXPECT_EQ(FolderFor(Root(), "series", "Show.S00E02.mkv"), "Show/Spéciaux");
  EXPECT_EQ(FolderFor(Root(), "series", "Show (2019)/Film.mkv"), "Show/Saison 1");  // read as a film
  Dir("Show");
  // Stays for the rest of the test, to show that season numbers are compared whole: 10 begins with
  // 1 but is not season 1.
  Dir("Show/Season 10");
  EXPECT_EQ(FolderFor(Root(), "series", "Show.S01E02.mkv"), "Show/Saison 1");
  // Each spelling is alone with Season 10 when it is looked up, then removed, so a match cannot
  // come from the one before. Leading zeros, a bare S, case and the separator make no difference.
  for (std::string name : {"Season 01", "S1", "saison_1"}) {
    Dir("Show/" + name);
    EXPECT_EQ(SeasonFolder(Root(), "Show", 1), name);
    ASSERT_EQ(rmdir(tmp_.Join("Show/" + name).c_str()), 0);
  }
  // Season 0 has names of its own. Either of these is reused when present, and Spéciaux is only
  // the name for a new folder.
  for (std::string name : {"Specials", "Hors-saison"}) {
    Dir("Show/" + name);
    EXPECT_EQ(FolderFor(Root(), "series", "Show.S00E01.mkv"), "Show/" + name);
    ASSERT_EQ(rmdir(tmp_.Join("Show/" + name).c_str()), 0);
  }
  // A series folder that does not exist gives the default name instead of an error.
  EXPECT_EQ(SeasonFolder(Root(), "Missing", 3), "Saison 3");
}

TEST_F(FoldersTest, MusicFoldersAreReused) {
  Dir("The Beatles");
  Dir("The Beatles/Abbey Road (1969)");
  Dir("The Beatles/.Abbey Road");
  EXPECT_EQ(ExistingDir(Root(), "", "the beatles"), "The Beatles");
  // The year in the folder's name is ignored, although none was asked for. The hidden .Abbey Road
  // is passed over, and the answer is relative to the parent folder.
  EXPECT_EQ(ExistingDir(Root(), "The Beatles", "Abbey Road"), "Abbey Road (1969)");
  EXPECT_EQ(ExistingDir(Root(), "The Beatles", "Let It Be"), "");
  // A missing parent is treated as one with no match.
  EXPECT_EQ(ExistingDir(Root(), "Nobody", "Abbey Road"), "");
  EXPECT_EQ(ExistingDir(Root(), "", "..."), "");
}

TEST_F(FoldersTest, NFOFiles) {
  // Default options are enough, since WriteNFO is given the library root and the path with each
  // call.
  auto svc = Service::New({});
  Dir("Film (2019)");
  // For a film the file sits beside the video, with the same name and .nfo in place of the
  // extension.
  svc->WriteNFO(Root(), "movies", "Film (2019)/Film.2019.mkv", 603);
  EXPECT_EQ(Read("Film (2019)/Film.2019.nfo"), "https://www.themoviedb.org/movie/603\n");
  struct stat st {};
  ASSERT_EQ(stat(tmp_.Join("Film (2019)/Film.2019.nfo").c_str(), &st), 0);
  // The mask drops the file type bits. The mode lets other accounts on the machine read the file.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // With no extension to replace, .nfo is added to the end.
  svc->WriteNFO(Root(), "movies", "noext", 7);
  EXPECT_EQ(Read("noext.nfo"), "https://www.themoviedb.org/movie/7\n");

  Dir("Show");
  Dir("Show/Saison 1");
  // A series has one file in its own folder, above the season. The second call, with 42, finds it
  // there and leaves 1399 in place.
  svc->WriteNFO(Root(), "series", "Show/Saison 1/e01.mkv", 1399);
  svc->WriteNFO(Root(), "series", "Show/Saison 1/e02.mkv", 42);  // written once for the series
  EXPECT_EQ(Read("Show/tvshow.nfo"), "https://www.themoviedb.org/tv/1399\n");
  // This episode lies in the library root with no series folder around it. A tvshow.nfo there
  // would speak for the whole library, so none is written.
  svc->WriteNFO(Root(), "series", "e01.mkv", 1399);
  EXPECT_EQ(access(tmp_.Join("tvshow.nfo").c_str(), F_OK), -1);
  // Music gets no such file, and the call does not create the missing folder either.
  svc->WriteNFO(Root(), "music", "a/b.flac", 1);
  EXPECT_EQ(access(tmp_.Join("a").c_str(), F_OK), -1);

  // An NFO that came with the download is kept.
  File("Film (2019)/Other.nfo", "<movie/>");
  svc->WriteNFO(Root(), "movies", "Film (2019)/Other.mkv", 603);
  EXPECT_EQ(Read("Film (2019)/Other.nfo"), "<movie/>");
}

}  // namespace
}  // namespace quillmere::downloads
