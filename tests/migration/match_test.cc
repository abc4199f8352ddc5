// The path map and the matcher, as pure functions over a hand-made local index.
#include <gtest/gtest.h>

#include "base/format.h"
#include "migration/match.h"

namespace quillmere::migration {
namespace {

// Puts n in the last of 16 bytes and leaves the others zero. Ids differ for n from 0 to 255;
// beyond that the cast wraps, so 256 would give the same id as 0.
id::ID Id(int n) {
  std::array<uint8_t, 16> b{};
  b[15] = static_cast<uint8_t>(n);
  return id::ID(b);
}

// Writes the entries as "from>to;" in their order, with "(auto)" after the target of an automatic
// one. One string comparison then covers content, order and flag, and an empty map gives an empty
// string.
std::string MapText(const std::vector<PathMap>& m) {
  std::string out;
  for (const PathMap& e : m) out += e.from + ">" + e.to + (e.is_auto ? "(auto)" : "") + ";";
  return out;
}

// NormPath trims blanks and turns backslashes into slashes but keeps a trailing one. LastElem
// looks past a trailing separator, and for a path of nothing else it returns an empty string.
TEST(PathMap, NormalFormsAndOrder) {
  EXPECT_EQ(NormPath("  D:\\Media\\Films\\ "), "D:/Media/Films/");
  EXPECT_EQ(LastElem("D:\\Media\\Films\\"), "Films");
  EXPECT_EQ(LastElem("film.mkv"), "film.mkv");
  EXPECT_EQ(LastElem("/"), "");
  // Longer origins go first, measured in normal form: " /a/b\" has 6 characters as written and
  // would lead "/a/bb" with its 5 if the raw text counted. Entries of equal length, here /a and
  // /c, keep the order they came in, and the text of each entry is left as given.
  std::vector<PathMap> sorted = SortMap({{"/a", "1"}, {"/a/bb", "2"}, {"/c", "3"}, {" /a/b\\", "4"}});
  EXPECT_EQ(MapText(sorted), "/a/bb>2; /a/b\\>4;/a>1;/c>3;");
}

TEST(PathMap, Apply) {
  // The subfolder's entry applies inside it, whatever the request's order.
  std::vector<PathMap> m = SortMap({{"/srv/media/", "/data/"}, {"\\\\nas\\media\\kids", "/kids/"}, {"/srv/media/films", "/films"}});
  struct Case {
    std::string path, want;
  };
  // A prefix matches whole path elements only, so /srv/mediatheque is not inside /srv/media. The
  // folder itself maps too, without gaining a trailing slash: /srv/media becomes /data. A path
  // under no entry comes back trimmed but otherwise unchanged.
  for (const Case& c : {Case{"/srv/media/films/a.mkv", "/films/a.mkv"}, Case{"/srv/media/series/x", "/data/series/x"},
                        Case{"/srv/media", "/data"}, Case{"/srv/mediatheque/a", "/srv/mediatheque/a"},
                        Case{"\\\\nas\\media\\kids\\Toy Story.mkv", "/kids/Toy Story.mkv"},
                        Case{" /other/a.mkv ", "/other/a.mkv"}}) {
    EXPECT_EQ(ApplyMap(m, c.path), c.want) << c.path;
  }
}

TEST(PathMap, RootsOfPaths) {
  // Roots 2 and 3 are the same folder, with and without a trailing slash. They must count as
  // equally long, so that the order in the list decides between them.
  std::vector<Root> roots{{Id(1), "/data"}, {Id(2), "/data/films/"}, {Id(3), "/data/films"}};
  std::optional<RootMatch> r = RootOf(roots, "/data/films/a/b.mkv");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->root.source_id, Id(2));  // the longest, the first of equal length
  EXPECT_EQ(r->rest, "a/b.mkv");
  r = RootOf(roots, "/data/films");
  ASSERT_TRUE(r);
  // A path equal to the root belongs to it, with nothing left over.
  EXPECT_EQ(r->rest, "");
  EXPECT_EQ(RootOf(roots, "/data/x")->root.source_id, Id(1));
  // /database begins with the letters of /data but is another folder.
  EXPECT_FALSE(RootOf(roots, "/database/x"));
  EXPECT_TRUE(HasRootUnder(roots, "/"));
  EXPECT_TRUE(HasRootUnder(roots, "/data/"));
  // A root does not lie under itself, so the folder has to be a true parent of some root.
  EXPECT_FALSE(HasRootUnder({{Id(1), "/data"}, {Id(3), "/data/films"}}, "/data/films"));
}

// The effective map is the request's entries followed by those derived from the source's folders.
// A folder gets an automatic entry when exactly one local root has the same last element.
TEST(PathMap, EffectiveMapAndItsReport) {
  std::vector<Root> one{{Id(1), "/data/films"}, {Id(2), "/data/series"}, {Id(3), "/srv/kids"}};
  // Films and films are one name when letter case is ignored, so this list offers two candidates
  // and no automatic entry may be made.
  std::vector<Root> two{{Id(1), "/data/films"}, {Id(2), "/backup/Films"}};
  struct Case {
    const char* name;
    std::vector<PathMap> requested;
    std::vector<std::string> folders;
    std::vector<Root> roots;
    std::string want;
  };
  // An automatic flag sent in the request is cleared, since it marks entries the map added itself.
  // Folders that equal, lie inside or contain a local root get no entry: /data/films/Films ends in
  // a root's name but is already a local path. Nor does a folder that an earlier entry covers,
  // whether requested or automatic.
  for (const Case& c : {
           Case{"blank from dropped, auto dropped from the request", {{" ", "/x"}, {"/s", "/t", true}},
                {}, one, "/s>/t;"},
           Case{"backslashes and Films", {}, {"D:\\Media\\Films"}, one, "D:\\Media\\Films>/data/films(auto);"},
           Case{"letter case aside", {}, {"/mnt/FILMS/"}, one, "/mnt/FILMS/>/data/films(auto);"},
           Case{"two local roots named films", {}, {"D:\\Media\\Films"}, two, ""},
           Case{"already a local root", {}, {"/data/films"}, one, ""},
           Case{"inside a local root", {}, {"/data/films/Films"}, one, ""},
           Case{"holds a local root", {}, {"/data"}, one, ""},
           Case{"covered by the request", {{"D:\\Media\\Films", "/data/films"}}, {"D:\\Media\\Films"}, one,
                "D:\\Media\\Films>/data/films;"},
           Case{"no root of that name", {}, {"/mnt/Docs"}, one, ""},
           Case{"later folders see earlier automatic entries", {}, {"/x/films", "/x/films/more"}, one,
                "/x/films>/data/films(auto);"},
       }) {
    SCOPED_TRACE(c.name);
    std::vector<Library> libs{{"L", "movies", c.folders}};
    std::vector<PathMap> eff = EffectiveMap(c.requested, libs, c.roots);
    EXPECT_EQ(MapText(eff), c.want);
  }
  // The first folder maps to the root films and is found. /elsewhere has no entry, so it maps to
  // itself and is not found. The library without folders must print an empty list, not null.
  std::vector<Library> libs{{"Films", "movies", {"D:\\Media\\Films", "/elsewhere"}}, {"Vide", "other", {}}};
  std::vector<PathMap> eff = EffectiveMap({}, libs, one);
  std::vector<LibraryReport> rep = LibraryReports(libs, eff, one);
  ASSERT_EQ(rep.size(), 2u);
  EXPECT_EQ(rep[0].ToJSON().dump(),
            R"({"name":"Films","kind":"movies","folders":[{"path":"D:\\Media\\Films","mapped_to":"/data/films","found":true},)"
            R"({"path":"/elsewhere","mapped_to":"/elsewhere","found":false}]})");
  EXPECT_EQ(rep[1].ToJSON().dump(), R"({"name":"Vide","kind":"other","folders":[]})");
}

// A local catalogue: films in /data/films (source 1) and /data/films4k (source 2), series in
// /data/series (source 3).
class MatcherTest : public ::testing::Test {
 protected:
  // The numbers start above 0 because Want uses 0 for no match. 20 and 30 are series and the
  // others near them are their episodes.
  static constexpr int kAmelie = 10, kHeat = 11, kHeat4k = 12, kUnique = 13, kDupA = 14, kDupB = 15;
  static constexpr int kKaamelott = 20, kE101 = 21, kE102 = 22, kE201 = 23, kOther = 30, kOtherEp = 31;

  void SetUp() override {
    index_.root_list = {{Id(1), "/data/films"}, {Id(2), "/data/films4k"}, {Id(3), "/data/series"}};
    // The item is the work a file plays and the root the work at the top. For a film they are the
    // same; for an episode the root is its series.
    auto file = [&](int src, std::string rel, int item, int root, int64_t size = 1000) {
      index_.files.push_back(File{Id(src), std::move(rel), size, Id(item), Id(root)});
    };
    file(1, "Amelie (2001)/amelie.mkv", kAmelie, kAmelie);
    file(1, "Heat (1995)/heat.mkv", kHeat, kHeat);
    // A second work for the same film, sharing tmdb 949 with kHeat, which makes that id ambiguous.
    file(2, "Heat (1995)/heat.2160p.mkv", kHeat4k, kHeat4k);
    file(1, "loose/Unique.mkv", kUnique, kUnique, 4242);
    // Two files of one name in different sources, told apart by size alone: 1000 against 2000.
    file(1, "a/dup.mkv", kDupA, kDupA);
    file(2, "b/dup.mkv", kDupB, kDupB, 2000);
    file(3, "Kaamelott/Livre I/S01E01.mkv", kE101, kKaamelott);
    file(3, "Kaamelott/Livre I/S01E02.mkv", kE102, kKaamelott);
    file(3, "Kaamelott/Livre II/S02E01.mkv", kE201, kKaamelott);
    // This folder holds files of two series, so a series matched by folder cannot be decided here.
    file(3, "Mixed/x.mkv", kE101, kKaamelott);
    file(3, "Mixed/y.mkv", kOtherEp, kOther);
    // The upper-case TT checks that ids are compared without regard to letter case. 194 is held by
    // a film and by a series, so a lookup must take the kind into account.
    index_.ids = {{"tmdb", "194", "movie", Id(kAmelie)},     {"imdb", "TT0211915", "movie", Id(kAmelie)},
                  {"tmdb", "949", "movie", Id(kHeat)},       {"tmdb", "949", "movie", Id(kHeat4k)},
                  {"imdb", "tt0113277", "movie", Id(kHeat)}, {"tvdb", "79175", "series", Id(kKaamelott)},
                  {"tmdb", "194", "series", Id(kOther)}};
    // Keyed by series, season and number, which is how an episode is found when its own path is
    // unknown.
    index_.episodes = {{{Id(kKaamelott), 1, 1}, Id(kE101)},
                       {{Id(kKaamelott), 1, 2}, Id(kE102)},
                       {{Id(kKaamelott), 2, 1}, Id(kE201)}};
  }

  struct Want {
    MatchBy by;
    int item;  // 0: none
    // The path looked for after mapping, expected on failed matches too; empty when the source
    // gave no path.
    std::string tried;
  };
  // Runs one Matcher over the whole list, so the items of a case may refer to each other: an
  // episode finds its series through by_id. The map holds pointers into source, which outlives the
  // matcher.
  void Expect(const std::vector<PathMap>& map, const std::vector<Item>& source, const std::vector<Want>& want) {
    std::unordered_map<std::string, const Item*> by_id;
    for (const Item& it : source) by_id.emplace(it.id, &it);
    Matcher m(index_, map, by_id);
    // Stops before the loop if the lists differ in length, since want is indexed by the position
    // in source.
    ASSERT_EQ(source.size(), want.size());
    for (size_t i = 0; i < source.size(); ++i) {
      SCOPED_TRACE(source[i].id);
      MatchResult r = m.Match(source[i]);
      EXPECT_EQ(static_cast<int>(r.by), static_cast<int>(want[i].by));
      EXPECT_EQ(r.item, want[i].item == 0 ? id::ID() : Id(want[i].item));
      EXPECT_EQ(r.tried, want[i].tried);
    }
  }

  // The id doubles as the title, which lets the trace in Expect name the case. A size of 0 means
  // that the source did not tell it.
  static Item Film(std::string id, std::string path, std::map<std::string, std::string> ids = {}, int64_t size = 0) {
    return Item{.id = id, .kind = ItemKind::kMovie, .title = id, .path = path, .size = size, .providers = ids};
  }
  static Item Series(std::string id, std::string path, std::map<std::string, std::string> ids = {}) {
    return Item{.id = id, .kind = ItemKind::kSeries, .title = id, .path = path, .providers = ids};
  }
  static Item Episode(std::string id, std::string series, std::string path, std::optional<int64_t> season,
                      std::optional<int64_t> number) {
    return Item{.id = id, .kind = ItemKind::kEpisode, .title = id, .path = path, .series_id = series,
                .season = season, .number = number};
  }

  migration::Index index_;
};

TEST_F(MatcherTest, Films) {
  // The wider entry comes first on purpose: the one for the 4K subfolder must still win inside it.
  std::vector<PathMap> map{{"D:\\Films", "/data/films"}, {"D:\\Films\\4K", "/data/films4k"}};
  // The path is tried first, then tmdb, then imdb, then the file name. An id held by two works
  // decides nothing and the next is tried: 949 fails, tt0113277 finds kHeat. A name must lead to
  // one file. A known size has to agree, so 99 against 4242 is refused and 2000 picks one of the
  // two dup.mkv; without a size those two stay undecided. A path equal to the root names no file.
  Expect(map,
         {Film("path", "D:\\Films\\Amelie (2001)\\amelie.mkv"),
          Film("subfolder map", "D:\\Films\\4K\\Heat (1995)\\heat.2160p.mkv"),
          Film("ids, lower-cased imdb", "/gone/a.mkv", {{"imdb", " tt0211915 "}}),
          Film("tmdb held twice, imdb next", "", {{"tmdb", "949"}, {"imdb", "tt0113277"}}),
          Film("tmdb held twice, nothing else", "", {{"tmdb", "949"}}),
          Film("tmdb of a series only", "", {{"tmdb", "foo"}, {"tvdb", "79175"}}),
          Film("blank tmdb skipped", "", {{"tmdb", "  "}, {"imdb", "tt0211915"}}),
          Film("by name, letter case aside", "/old/UNIQUE.MKV"),
          Film("by name, size must agree", "/old/unique.mkv", {}, 99),
          Film("by name, one of two by size", "/old/dup.mkv", {}, 2000),
          Film("by name, two files", "/old/dup.mkv"),
          Film("the root itself", "D:\\Films")},
         {{MatchBy::kPath, kAmelie, "/data/films/Amelie (2001)/amelie.mkv"},
          {MatchBy::kPath, kHeat4k, "/data/films4k/Heat (1995)/heat.2160p.mkv"},
          {MatchBy::kIDs, kAmelie, "/gone/a.mkv"},
          {MatchBy::kIDs, kHeat, ""},
          {MatchBy::kNone, 0, ""},
          {MatchBy::kNone, 0, ""},
          {MatchBy::kIDs, kAmelie, ""},
          {MatchBy::kName, kUnique, "/old/UNIQUE.MKV"},
          {MatchBy::kNone, 0, "/old/unique.mkv"},
          {MatchBy::kName, kDupB, "/old/dup.mkv"},
          {MatchBy::kNone, 0, "/old/dup.mkv"},
          {MatchBy::kNone, 0, "/data/films"}});
}

// Adds what films do not need: a series is known by the files in its folder, and an episode can be
// found through its series.
TEST_F(MatcherTest, SeriesAndEpisodes) {
  std::vector<PathMap> map{{"/tv", "/data/series"}};
  // A folder leads to a series when its files belong to one work; Mixed has two, so tvdb decides.
  // An episode tries its own path, then season and number within its matched series, then its file
  // name. The middle step needs everything at once: a series in the source, that series matched,
  // both numbers given and the pair known here. The last item passes it by, as its series is
  // absent, and is found by name.
  Expect(map,
         {Series("by folder", "/tv/Kaamelott"),
          // The episode's own path is unknown here: its series and numbers find it, counted by ids.
          Episode("numbers", "by folder", "/tv/elsewhere/e.mkv", 2, 1),
          Episode("own path", "by folder", "/tv/Kaamelott/Livre I/S01E02.mkv", 1, 2),
          Series("folder of two works, ids next", "/tv/Mixed", {{"tvdb", "79175"}}),
          Series("tmdb id of a film and a series", "", {{"tmdb", "194"}}),
          Series("nothing", "/tv/Nothing"),
          Episode("series unmatched", "nothing", "", 1, 1),
          Episode("no number", "by folder", "", 1, std::nullopt),
          Episode("numbers unknown here", "by folder", "", 9, 9),
          Episode("series not in the source", "absent", "", 1, 1),
          Episode("by name", "absent", "/x/S01E01.mkv", 1, 1)},
         {{MatchBy::kPath, kKaamelott, "/data/series/Kaamelott"},
          {MatchBy::kIDs, kE201, "/data/series/elsewhere/e.mkv"},
          {MatchBy::kPath, kE102, "/data/series/Kaamelott/Livre I/S01E02.mkv"},
          {MatchBy::kIDs, kKaamelott, "/data/series/Mixed"},
          {MatchBy::kIDs, kOther, ""},
          {MatchBy::kNone, 0, "/data/series/Nothing"},
          {MatchBy::kNone, 0, ""},
          {MatchBy::kNone, 0, ""},
          {MatchBy::kNone, 0, ""},
          {MatchBy::kNone, 0, ""},
          {MatchBy::kName, kE101, "/x/S01E01.mkv"}});
}

}  // namespace
}  // namespace quillmere::migration
