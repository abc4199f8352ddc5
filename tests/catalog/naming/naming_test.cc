/*
 * Checks how paths and names are turned into catalog data: movie titles with year and edition,
 * home videos, episodes, comparison keys, extras and trailers. Most tests walk a table of inputs
 * and expected results, and no state passes from one row to the next. The movie and personal
 * parsers return a Title, while the episode parser reports success as a bool and fills a struct
 * given by the caller. The four trailer functions each take the same path and are checked side by
 * side, since together they describe one file.
 */
#include "catalog/naming/naming.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmere::catalog::naming {
namespace {

// The title runs up to the year or the first release word. When several numbers look like years
// the last one counts: "2001.A.Space.Odyssey.1968" is from 1968. A name that is nothing but a year
// stays a title. An ambiguous word like "Final" is dropped only where something marks the end of
// the title: "Movie.Final.1080p" gives "Movie", "Movie.Final" keeps both words.
TEST(NamingTest, ParseMovie) {
  struct Case {
    const char* path;
    const char* title;
    int64_t year;
    const char* edition;
  };
  // Where the file has no year, its folder supplies one, as in the second row. Escapes are decoded
  // before the split: "Inception%202010" is "Inception", a space, then 2010. A year in square
  // brackets is dropped with them and not read.
  const Case cases[] = {
      {"The.Matrix.1999.1080p.BluRay.x264-GROUP.mkv", "The Matrix", 1999, ""},
      {"Films/The Matrix (1999)/The.Matrix.1080p.mkv", "The Matrix", 1999, ""},
      {"Films/Blade Runner (1982)/Blade.Runner.1982.Final.Cut.1080p.mkv", "Blade Runner", 1982, "Final Cut"},
      {"2001.A.Space.Odyssey.1968.mkv", "2001 A Space Odyssey", 1968, ""},
      {"1917 (2019).mkv", "1917", 2019, ""},
      {"1917.mkv", "1917", 0, ""},
      {"Amelie.2001.FRENCH.1080p.mkv", "Amelie", 2001, ""},
      {"Amelie.2001.FRENCH.mkv", "Amelie", 2001, ""},
      {"Movie.Final.mkv", "Movie Final", 0, ""},
      {"Movie.Final.1080p.mkv", "Movie", 0, ""},
      {"Alien {edition-Director's Cut} (1979).mkv", "Alien", 1979, "Director's Cut"},
      {"Movie [2010].mkv", "Movie", 0, ""},
      {"Movie+Title+2005.mkv", "Movie Title", 2005, ""},
      {"Inception%202010.mkv", "Inception", 2010, ""},
      {"Marvels.Agents.of.S.H.I.E.L.D.S01.1080p.mkv", "Marvels Agents of S.H.I.E.L.D", 0, ""},
      // Beyond the list: the edition table, the folder's edition, site signatures, a
      // malformed escape kept as it is, a file whose year disagrees with its folder's.
      {"Aliens.1986.Extended.Edition.mkv", "Aliens", 1986, "Extended"},
      {"Le.Grand.Bleu.1988.Version.Longue.mkv", "Le Grand Bleu", 1988, "Extended"},
      {"Brazil (1985) {edition-Final Cut}/Brazil.mkv", "Brazil", 1985, "Final Cut"},
      {"www.example.com - Heat.1995.mkv", "Heat", 1995, ""},
      {"Heat.1995.720p-RARBG.mkv", "Heat", 1995, ""},
      {"100%.Wolf.mkv", "100% Wolf", 0, ""},
      {"Dune (2021)/Dune.1984.mkv", "Dune", 1984, ""},
      {"", "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    Title t = ParseMovie(c.path);
    EXPECT_EQ(t.title, c.title);
    EXPECT_EQ(t.year, c.year);
    EXPECT_EQ(t.edition, c.edition);
  }
}

// Home videos keep nearly everything as title: release words, and a year in parentheses, stay in,
// because for them these words may be part of the name. Dots become spaces, and the folder adds
// nothing.
TEST(NamingTest, ParsePersonal) {
  EXPECT_EQ(ParsePersonal("2019/Vacances.a.Biarritz.1080p.mp4").title, "Vacances a Biarritz 1080p");
  EXPECT_EQ(ParsePersonal("Anniversaire de Léa (2020).mov").title, "Anniversaire de Léa (2020)");
  EXPECT_EQ(ParsePersonal("Noël [caméscope].mp4").title, "Noël");
  // Bracketed text is normally removed, but here that would leave an empty title, so it is kept.
  EXPECT_EQ(ParsePersonal("[x].mp4").title, "[x]");
  EXPECT_EQ(ParsePersonal("clip.mp4").year, 0);
}

// The series comes from the folder above any season folder, and the season from the file name
// first: "Disque 2/The.Office.S03E10" is season 3. A bare number, as in "One Piece - 1071", is an
// episode of season 1, and Specials is season 0. A name with a date is refused, and so is "Episode
// 3.mkv" with no folder to name the series.
TEST(NamingTest, ParseEpisode) {
  struct Case {
    const char* path;
    bool ok;
    const char* show;
    // An episode_end of 0 means a single episode. "S02E05E06" gives 5 and 6, but "S01E03-02" runs
    // backwards, so its end is ignored.
    int64_t year, season, episode, episode_end;
    const char* episode_title;
    // The path of the series folder as written, year included, or empty when no folder stands for
    // the series.
    const char* show_dir;
  };
  const Case cases[] = {
      {"Breaking Bad/Season 1/Breaking.Bad.S01E02.Cats.in.the.Bag.720p.mkv", true, "Breaking Bad", 0, 1, 2, 0,
       "Cats in the Bag", "Breaking Bad"},
      {"Show/Show.S02E05E06.1080p.mkv", true, "Show", 0, 2, 5, 6, "", "Show"},
      {"Show/Show.S01E03-02.mkv", true, "Show", 0, 1, 3, 0, "", "Show"},
      {"Show.2x05.Title.mkv", true, "Show", 0, 2, 5, 0, "Title", ""},
      {"TV/Doctor Who (2005)/S01/Doctor.Who.2005.S01E01.Rose.mkv", true, "Doctor Who", 2005, 1, 1, 0, "Rose",
       "TV/Doctor Who (2005)"},
      {"Downloads/Breaking.Bad.S01E01.mkv", true, "Downloads", 0, 1, 1, 0, "", "Downloads"},
      {"Show/Show - S01E01 - Show.mkv", true, "Show", 0, 1, 1, 0, "", "Show"},
      {"Anime/One Piece/One Piece - 1071 [1080p].mkv", true, "One Piece", 0, 1, 1071, 0, "", "Anime/One Piece"},
      {"Show/Specials/Episode 3.mkv", true, "Show", 0, 0, 3, 0, "", "Show"},
      {"Show/Saison 2/Episode 7.mkv", true, "Show", 0, 2, 7, 0, "", "Show"},
      {"Season 2/Episode 5.mkv", true, "Season 2", 0, 1, 5, 0, "", "Season 2"},
      {"Episode 3.mkv", false, "", 0, 0, 0, 0, "", ""},
      {"Show/Show.2024.01.15.mkv", false, "", 0, 0, 0, 0, "", ""},
      // Beyond the list: the series folder found by its title among several, a season
      // folder at the top (no series folder: the file names the series), a language word
      // where the episode title would be.
      {"Séries/The Office/Disque 2/The.Office.S03E10.mkv", true, "The Office", 0, 3, 10, 0, "",
       "Séries/The Office"},
      {"Saison 1/Kaamelott.S01E01.Heat.mkv", true, "Kaamelott", 0, 1, 1, 0, "Heat", ""},
      {"Lupin/Lupin.S01E01.FRENCH.1080p.mkv", true, "Lupin", 0, 1, 1, 0, "", "Lupin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Declared inside the loop so that fields set by one row cannot satisfy the checks of the
    // next.
    EpisodeInfo e;
    bool ok = ParseEpisode(c.path, e);
    EXPECT_EQ(ok, c.ok);
    // For a refused path only the return value is promised; what is left in e is not checked.
    if (!c.ok) continue;
    EXPECT_EQ(e.show, c.show);
    EXPECT_EQ(e.year, c.year);
    EXPECT_EQ(e.season, c.season);
    EXPECT_EQ(e.episode, c.episode);
    EXPECT_EQ(e.episode_end, c.episode_end);
    EXPECT_EQ(e.episode_title, c.episode_title);
    EXPECT_EQ(e.show_dir, c.show_dir);
  }
}

// Apostrophes vanish and join their neighbours, so "L'Été" becomes "lete", while other punctuation
// turns into a space: "S.H.I.E.L.D." becomes "s h i e l d". Æ and ß shrink to a single letter, not
// to "ae" or "ss".
TEST(NamingTest, Key) {
  const std::pair<const char*, const char*> cases[] = {
      {"L'Été Meurtrier", "lete meurtrier"},
      {"Amélie (2001)", "amelie 2001"},
      {"S.H.I.E.L.D.", "s h i e l d"},
      {"Ocean’s Eleven", "oceans eleven"},
      {"Æon Flux", "aon flux"},
      {"Straße", "strase"},
      {"  ", ""},
      {"", ""},
      // Beyond the list: other scripts and digits are kept, ² becomes 2, invalid bytes break.
      {"Alien³", "alien3"},
      {"千と千尋の神隠し", "千と千尋の神隠し"},
      {"Трое в лодке", "трое в лодке"},
      {"٣ idiots", "٣ idiots"},
      {"Bad\xff" "Name", "bad name"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Key(in), want) << in;
}

// An extra is recognised by a suffix after a hyphen, by the exact name of a folder, or by "sample"
// as a word of its own. "Samples of Life" therefore stays a normal folder, and a file simply
// called "teaser" is no extra.
TEST(NamingTest, IsExtraShownAndDefaultTitles) {
  for (const char* p : {"Movie/Movie-trailer.mkv", "Movie/Extras/Making of.mkv", "Movie/sample.mkv",
                        "Movie/Movie.sample.mkv", "Movie/Bande-annonce/Movie.mkv", "Movie/Movie-Deleted.mkv"})
    EXPECT_TRUE(IsExtra(p)) << p;
  for (const char* p : {"Movie/teaser.mkv", "Movie/Movie.mkv", "Samples of Life/Film.mkv"})
    EXPECT_FALSE(IsExtra(p)) << p;

  EXPECT_EQ(Shown("the matrix"), "The matrix");
  // The first letter is raised only when the title has no capital anywhere; a capital further on
  // means the spelling is deliberate and is left alone.
  EXPECT_EQ(Shown("the Matrix"), "the Matrix");
  EXPECT_EQ(Shown("été"), "Été");
  EXPECT_EQ(Shown(""), "");

  for (const char* t : {"Saison 3", "Épisode 12", "Épisodes spéciaux"}) EXPECT_TRUE(IsDefaultTitle(t)) << t;
  // After the word and one space, only digits may follow, up to the very end: a sign, a letter or
  // a trailing space makes it a real title.
  for (const char* t : {"Saison -1", "Saison x", "Saison 1 ", "Saison +1", "Saison ", "Épisode 3a", "Livre I"})
    EXPECT_FALSE(IsDefaultTitle(t)) << t;
}

// A "-trailer" or "-teaser" suffix gives a kind and a stem; a trailers folder gives the kind
// "trailer" whatever the file is called, with an empty stem. TrailerFolder steps over the trailers
// folder to reach the movie's own. Folder and name are filled for ordinary files too, so only an
// empty kind says that a file is no trailer.
TEST(NamingTest, TrailerFiles) {
  struct Case {
    const char* path;
    const char* kind;
    const char* stem;
    const char* folder;
    // A file marked by its suffix gets the generic label, as its own name only repeats the movie;
    // one in a trailers folder is shown under its file name.
    const char* name;
  };
  const Case cases[] = {
      {"Movie (2010)/Movie-trailer.mkv", "trailer", "Movie", "Movie (2010)", "Bande-annonce"},
      {"Movie (2010)/Movie-Teaser.mp4", "teaser", "Movie", "Movie (2010)", "Teaser"},
      {"Movie (2010)/trailers/Official Trailer 2.mkv", "trailer", "", "Movie (2010)", "Official Trailer 2"},
      {"Movie (2010)/Trailer.mkv", "trailer", "", "Movie (2010)", "Bande-annonce"},
      {"Movie (2010)/teaser.mkv", "", "", "Movie (2010)", "teaser"},
      {"Bandes-annonces/Teaser.mkv", "trailer", "", "", "Teaser"},
      {"Movie-trailer.mkv", "trailer", "Movie", "", "Bande-annonce"},
      {"Movie (2010)/BANDE-ANNONCE/Movie - Le Retour-TRAILER.mkv", "trailer", "Movie - Le Retour", "Movie (2010)",
       "Bande-annonce"},
      {"Films/Movie (2010)/Trailers/Teaser officiel.mkv", "trailer", "", "Films/Movie (2010)", "Teaser officiel"},
      {"Movie (2010)/Movie.mkv", "", "", "Movie (2010)", "Movie"},
      {"Movie (2010)/Movie-trailer", "trailer", "Movie", "Movie (2010)", "Bande-annonce"},  // no extension
      {"Trailers (2012)/Film.mkv", "", "", "Trailers (2012)", "Film"},  // only exact folder names
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(TrailerKind(c.path), c.kind);
    EXPECT_EQ(TrailerStem(c.path), c.stem);
    EXPECT_EQ(TrailerFolder(c.path), c.folder);
    EXPECT_EQ(TrailerName(c.path), c.name);
  }
}

}  // namespace
}  // namespace quillmere::catalog::naming
