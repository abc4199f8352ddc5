// The browsing queries on a migrated database holding a small catalogue: visibility,
// filters and keyset pages of the three orders, facet flags, files and streams under works,
// marker and preview inputs, credits, sagas and the purges.
#include "dbgen/browse.h"

#include <gtest/gtest.h>

#include "testing/catalog_fixture.h"

namespace quillmere::dbgen {
namespace {

using sqlitedb::kErrNoRows;

// Runs the browsing queries against a real migrated database: each test changes the fixture's
// small catalogue by SQL or helper calls, then compares the rows that come back with results
// worked out by hand. Works are named by small integers that become ids, and list results are
// turned back into those integers, so an expectation reads as works in order. Lists and counts
// take the same filter and are often checked side by side, since a page and its total must agree.
// Changes pile up within a test, so the order of its steps matters.
class BrowseQueriesTest : public testing::CatalogFixture {
 protected:
  static Bytes B(int n) { return Id(n).Bytes(); }
  // A JSON list of ids as the store binds it.
  static std::string Libs(std::initializer_list<int> ns) {
    // The bracket already makes the text one character long, so a comma goes only before the
    // second and later ids, and an empty list gives []. Each id is padded to 32 lower-case hex
    // digits: 10 ends in 0a.
    std::string out = "[";
    for (int n : ns) out += (out.size() > 1 ? "," : "") + Sprintf("\"%032x\"", n);
    return out + "]";
  }
  // The widest filter: nothing hidden, and age limit 99, which lets works of unknown age through
  // as well. Tests narrow it one field at a time, so a changed result is down to that field.
  static ListItemsFilter F(const std::string& libs, int64_t age = 99) {
    ListItemsFilter f;
    f.libs = libs;
    f.hidden = "[]";
    f.age_limit = age;
    return f;
  }
  static std::vector<int> Nums(const std::vector<MediaItem>& items) {
    std::vector<int> out;
    // Only the last two bytes of the id are read, high byte first: 1 and 44 give 1 * 256 + 44 =
    // 300. Test numbers must stay below 65536, or two works would look the same.
    for (const auto& m : items) out.push_back(m.id[14] * 256 + m.id[15]);
    return out;
  }
  // A page resumes after the added time and id of the last work seen; leaving both out asks for
  // the first page. The id is needed because several works can share one time.
  std::vector<int> Added(const ListItemsFilter& f, std::optional<int64_t> after = {}, std::optional<int> after_id = {},
                         int64_t lim = 100) {
    ListItemsByAddedParams p{.f = f, .lim = lim};
    if (after) p.after_added = *after;
    if (after_id) p.after_id = B(*after_id);
    return Nums(ListItemsByAdded(ctx_, db().Reader(), p).value());
  }
  std::vector<int> ByTitle(const ListItemsFilter& f, std::optional<std::string> after = {},
                           std::optional<int> after_id = {}) {
    ListItemsByTitleParams p{.f = f, .lim = 100};
    // Asks whether a cursor was given, not whether it is empty, so an empty title is still passed
    // on to the query.
    if (after) p.after_title = *after;
    if (after_id) p.after_id = B(*after_id);
    return Nums(ListItemsByTitle(ctx_, db().Reader(), p).value());
  }
  std::vector<int> ByYear(const ListItemsFilter& f, std::optional<int64_t> after = {}, std::optional<int> after_id = {}) {
    ListItemsByYearParams p{.f = f, .lim = 100};
    // True for a given year of 0 too, which is the cursor position of works without a year.
    if (after) p.after_year = *after;
    if (after_id) p.after_id = B(*after_id);
    return Nums(ListItemsByYear(ctx_, db().Reader(), p).value());
  }
  int64_t Count(const ListItemsFilter& f) { return CountItems(ctx_, db().Reader(), f).value(); }

  // The year is text that ends up in the SQL, which lets a test pass NULL for a film of unknown
  // year.
  void AddFilm(int id, std::string_view title, std::string_view year, int64_t added) {
    AddWork(id, kFilms, kFilmsSrc, "movie", title, year, added);
  }
  // Ids of the files that belong to works 60, 61 and 62, each a fixed distance above its work, so
  // a test can change a file without looking it up.
  static constexpr int F0 = 60 + kFileOf, F1 = 61 + kFileOf, F2 = 62 + kFileOf;
};

// Each rule is tried on the state the one before it left. The ages set halfway stay set, which is
// why the later steps ask with limit 99, where age excludes nothing.
TEST_F(BrowseQueriesTest, VisibilityOfWorks) {
  const std::string all = Libs({kFilms, kSeries, kVideos});
  EXPECT_EQ(Added(F(all)), (std::vector<int>{kVacances, kKaamelott, kAmelie}));
  EXPECT_EQ(Count(F(all)), 3);
  // No library: nothing anywhere.
  EXPECT_TRUE(Added(F("[]")).empty());
  EXPECT_EQ(Count(F("[]")), 0);
  EXPECT_TRUE(FacetItems(ctx_, db().Reader(), {"[]", "[]", {}, {}, {}, 99}).value().empty());
  EXPECT_TRUE(VisibleCollections(ctx_, db().Reader(), {"[]", 99}).value().empty());
  // Hidden works are left out; an element that is not an id leaves nothing at all.
  ListItemsFilter hidden = F(all);
  hidden.hidden = Libs({kKaamelott});
  EXPECT_EQ(Added(hidden), (std::vector<int>{kVacances, kAmelie}));
  // An unreadable list must not pass for an empty one, or the works it was meant to hide would
  // appear.
  hidden.hidden = R"(["zz"])";
  EXPECT_TRUE(Added(hidden).empty());
  EXPECT_EQ(Count(hidden), 0);

  // Age: 12 shows 12, hides 16 and unknown; 99 shows all.
  Exec(Sprintf("UPDATE media_items SET age_min = 12 WHERE id = %s", Lit(kAmelie)));
  Exec(Sprintf("UPDATE media_items SET age_min = 16 WHERE id = %s", Lit(kKaamelott)));
  EXPECT_EQ(Added(F(all, 12)), (std::vector<int>{kAmelie}));
  EXPECT_EQ(Count(F(all, 12)), 1);
  // Limit 0 leaves nothing: Amélie needs 12, Kaamelott 16, and Vacances has no age, which counts
  // as not allowed.
  EXPECT_EQ(Added(F(all, 0)), (std::vector<int>{}));
  EXPECT_EQ(Count(F(all, 99)), 3);

  // A work whose only files are missing is out of lists, count, facets and saga counts,
  // while its files are still read; a settling file keeps it listed.
  Exec(Sprintf("UPDATE media_files SET presence = 'missing' WHERE id = %s", Lit(kVacancesFile)));
  EXPECT_EQ(Added(F(all)), (std::vector<int>{kKaamelott, kAmelie}));
  // Facets give one row for each visible work: three works less Vacances makes 2.
  EXPECT_EQ(FacetItems(ctx_, db().Reader(), {all, "[]", {}, {}, {}, 99}).value().size(), 2u);
  EXPECT_EQ(FilesUnder(ctx_, db().Reader(), {B(kVacances)}).value().size(), 1u);
  Exec(Sprintf("UPDATE media_files SET presence = 'settling' WHERE id = %s", Lit(kVacancesFile)));
  EXPECT_EQ(Count(F(all)), 3);
  // Only the deleted ones vanish from the files.
  Exec(Sprintf("UPDATE media_files SET presence = 'deleted' WHERE id = %s", Lit(kVacancesFile)));
  EXPECT_TRUE(FilesUnder(ctx_, db().Reader(), {B(kVacances)}).value().empty());
  // For visibility a deleted file counts like a missing one, so the total is 2 again.
  EXPECT_EQ(Count(F(all)), 2);
}

TEST_F(BrowseQueriesTest, FiltersOfTheList) {
  const std::string all = Libs({kFilms, kSeries, kVideos});
  // The spellings differ on purpose. COMEDY has to be folded to find the stored comedy, while
  // comédie finds Comédie because only the plain C needs folding.
  Exec(Sprintf(R"(UPDATE media_items SET genres = '["Comédie","Drame"]' WHERE id = %s)", Lit(kAmelie)));
  Exec(Sprintf(R"(UPDATE media_items SET genres = '["comedy"]' WHERE id = %s)", Lit(kKaamelott)));
  struct Case {
    const char* name;
    std::function<void(ListItemsFilter&)> set;
    std::vector<int> want;
  };
  // The functions run only in the loop below, after person 70 and saga 80 have been inserted, so
  // the table may name them here. An unknown quality has to match nothing; ignoring it would
  // return all three works.
  const Case cases[] = {
      {"kind", [](ListItemsFilter& f) { f.kind = "series"; }, {kKaamelott}},
      {"genre ascii case", [](ListItemsFilter& f) { f.genre = "COMEDY"; }, {kKaamelott}},
      {"genre with accent as stored", [](ListItemsFilter& f) { f.genre = "comédie"; }, {kAmelie}},
      // lower() folds A to Z only: an upper-case accented letter stays as it is.
      {"genre accented upper case", [](ListItemsFilter& f) { f.genre = "COMÉDIE"; }, {}},
      {"year min", [](ListItemsFilter& f) { f.year_min = 2002; }, {kKaamelott}},
      {"year max", [](ListItemsFilter& f) { f.year_max = 2001; }, {kAmelie}},
      {"year bound excludes unknown", [](ListItemsFilter& f) { f.year_min = 1; }, {kKaamelott, kAmelie}},
      {"unknown quality", [](ListItemsFilter& f) { f.quality = "4k"; }, {}},
      {"person", [](ListItemsFilter& f) { f.person = Bytes(B(70)); }, {kAmelie}},
      {"saga", [](ListItemsFilter& f) { f.collection = Bytes(B(80)); }, {kKaamelott}},
  };
  Exec(Sprintf("INSERT INTO people (id, source, external_id, name) VALUES (%s, 'provider:tmdb', '1', 'Audrey')",
               Lit(70)));
  Exec(Sprintf("INSERT INTO item_credits (item_id, person_id, role, position) VALUES (%s, %s, 'actor', 0)",
               Lit(kAmelie), Lit(70)));
  Exec(Sprintf("INSERT INTO collections (id, source, external_id, name) VALUES (%s, 'provider:tmdb', '2', 'Saga')",
               Lit(80)));
  Exec(Sprintf("INSERT INTO item_collections (item_id, collection_id) VALUES (%s, %s)", Lit(kKaamelott), Lit(80)));
  for (const Case& c : cases) {
    // A fresh filter for each case keeps the conditions from adding up.
    ListItemsFilter f = F(all);
    c.set(f);
    EXPECT_EQ(Added(f), c.want) << c.name;
    EXPECT_EQ(Count(f), static_cast<int64_t>(c.want.size())) << c.name;
  }
}

TEST_F(BrowseQueriesTest, QualityAndFacetFlagsReadTheFirstVideoStream) {
  const std::string films = Libs({kFilms});
  AddFilm(60, "Dune", "2021", 60);
  AddFilm(61, "Heat", "1995", 61);
  AddFilm(62, "Tall", "2000", 62);
  AddStream(F0, {.index = 0, .kind = "video", .width = 3840, .height = 1600, .hdr = "hdr10"});  // 2160p, HDR
  // Audio comes first in this file, so its first video stream is index 1. A query that looked at
  // index 0, or accepted any video stream, would get film 61 wrong.
  AddStream(F1, {.index = 0, .kind = "audio"});
  AddStream(F1, {.index = 1, .kind = "video", .width = 1920, .height = 800, .hdr = "none"});
  // Not the first video stream.
  AddStream(F1, {.index = 2, .kind = "video", .width = 3840, .height = 2160, .hdr = "hlg"});
  AddStream(F2, {.index = 0, .kind = "video", .width = 2560, .height = 1800});  // 2160p by its height
  auto quality = [&](const char* q) {
    ListItemsFilter f = F(films);
    f.quality = q;
    return Added(f);
  };
  // Film 62 precedes 60 because the list is newest first and these films have their own number as
  // added time.
  EXPECT_EQ(quality("2160p"), (std::vector<int>{62, 60}));
  EXPECT_EQ(quality("hdr"), (std::vector<int>{60}));
  // A missing file does not lend its quality.
  Exec(Sprintf("UPDATE media_files SET presence = 'missing' WHERE id = %s", Lit(F2)));
  // A second, present file under the same version, with no streams. Without it film 62 would have
  // only a missing file and leave the list altogether, and its absence below would say nothing
  // about quality.
  AddFile(63, kFilmsSrc, "tall2.mkv", 62 + kVersionOf);
  EXPECT_EQ(quality("2160p"), (std::vector<int>{60}));

  std::vector<FacetItemsRow> rows = FacetItems(ctx_, db().Reader(), {films, "[]", {}, {}, {}, 99}).value();
  // Keyed by year so that row order does not matter. This needs the four films to have different
  // years, as a second row of the same year would overwrite the first.
  std::map<std::optional<int64_t>, std::pair<int64_t, int64_t>> flags;
  for (const auto& r : rows) flags[r.year] = {r.uhd, r.hdr};
  EXPECT_EQ(flags, (std::map<std::optional<int64_t>, std::pair<int64_t, int64_t>>{
                       {2001, {0, 0}}, {2021, {1, 1}}, {1995, {0, 0}}, {2000, {0, 0}}}));
}

TEST_F(BrowseQueriesTest, KeysetPagesNeitherRepeatNorSkip) {
  const std::string films = Libs({kFilms});
  // Two works added in the same millisecond, two with the same sort title, two without a
  // year.
  AddFilm(60, "Same", "2010", 500);
  // Ties with film 60 on both title and added time, so this one pair tests the tie-break of two
  // orders.
  AddFilm(61, "Same", "NULL", 500);
  AddFilm(62, "Other", "NULL", 400);
  // Added: the same millisecond in descending id; the boundary between them is exact.
  EXPECT_EQ(Added(F(films)), (std::vector<int>{61, 60, 62, kAmelie}));
  // Film 60 has the same time as the cursor but a lower id, so it comes next. A cursor on the time
  // alone would skip it, since 500 is not below 500.
  EXPECT_EQ(Added(F(films), 500, 61), (std::vector<int>{60, 62, kAmelie}));
  // A limit of 1 ends the page between the two tied films, which is where the cursor above takes
  // over.
  EXPECT_EQ(Added(F(films), {}, {}, 1), (std::vector<int>{61}));
  // Title: byte order of the sort title, then ascending id.
  EXPECT_EQ(ByTitle(F(films)), (std::vector<int>{kAmelie, 62, 60, 61}));
  // Ids ascend within a title, against the descending ids of the other two orders, so 61 follows
  // 60 here.
  EXPECT_EQ(ByTitle(F(films), "same", 60), (std::vector<int>{61}));
  // An empty title sorts before the others, so this cursor skips nothing and gives the full first
  // page.
  EXPECT_EQ(ByTitle(F(films), ""), (std::vector<int>{kAmelie, 62, 60, 61}));
  // Year: works without a year last, as year 0, in descending id.
  EXPECT_EQ(ByYear(F(films)), (std::vector<int>{60, kAmelie, 62, 61}));
  // A page may end among the undated films: after year 0 and id 62, only the lower id 61 is left.
  EXPECT_EQ(ByYear(F(films), 0, 62), (std::vector<int>{61}));
  // Crosses from dated to undated films. They must compare as 0, because a comparison of NULL with
  // 2001 is never true and would end the list here.
  EXPECT_EQ(ByYear(F(films), 2001, kAmelie), (std::vector<int>{62, 61}));
}

TEST_F(BrowseQueriesTest, FilesAndStreamsUnderWorks) {
  Analyse(kEp101File, 1800000);
  // Added against the order of their indexes, so the sorted result further down cannot be mere
  // insertion order.
  AddStream(kEp101File, {.index = 1, .kind = "audio"});
  AddStream(kEp101File, {.index = 0, .kind = "video", .width = 1920, .height = 1080});
  std::vector<FilesUnderRow> files = FilesUnder(ctx_, db().Reader(), {B(kKaamelott), B(kAmelie)}).value();
  // Two files of Amélie and three episodes. Kaamelott is asked for first, yet Amélie's files lead:
  // the ids given select rows and do not order them.
  ASSERT_EQ(files.size(), 5u);
  // By item id, then edition label: Amélie's default edition before the director's cut.
  EXPECT_EQ(files[0].file_id, B(kAmelieFile));
  EXPECT_EQ(files[1].file_id, B(kAmelieCutFile));
  EXPECT_EQ(files[1].edition_label, "Director's Cut");
  EXPECT_EQ(files[2].file_id, B(kEp101File));
  // The root is the work that was asked for and the item is the episode holding the file, so a
  // caller can group rows by work whatever their depth.
  EXPECT_EQ(files[2].root_id, B(kKaamelott));
  EXPECT_EQ(files[2].item_id, B(kEp101));
  EXPECT_EQ(files[2].root_path, "/s");
  EXPECT_EQ(files[2].source_state, "online");
  EXPECT_EQ(files[2].analysis_status, "ok");
  EXPECT_EQ(files[2].duration_ms, 1800000);
  // A file that was never analysed still gets its row, with the analysis columns null.
  EXPECT_FALSE(files[0].analysis_status);
  EXPECT_FALSE(files[0].container);
  EXPECT_TRUE(FilesUnder(ctx_, db().Reader(), {}).value().empty());

  std::vector<MediaStream> streams = StreamsOfFiles(ctx_, db().Reader(), {B(kEp101File), B(kAmelieFile)}).value();
  ASSERT_EQ(streams.size(), 2u);
  EXPECT_EQ(streams[0].stream_index, 0);
  EXPECT_EQ(streams[0].width, 1920);
  EXPECT_EQ(streams[1].kind, "audio");
  EXPECT_TRUE(StreamsOfFiles(ctx_, db().Reader(), {}).value().empty());
}

TEST_F(BrowseQueriesTest, MarkerAndPreviewInputs) {
  // Episode 1: default audio 2 over audio 1, a forced subtitle skipped, a bitmap one
  // skipped, text subtitle 5. Episode 2: no audio, no text subtitle. Episode 3 unanalysed.
  Analyse(kEp101File);
  Analyse(kEp102File);
  AddStream(kEp101File, {.index = 0, .kind = "video", .width = 1920, .height = 1080});
  AddStream(kEp101File, {.index = 1, .kind = "audio"});
  AddStream(kEp101File, {.index = 2, .kind = "audio", .codec = "aac", .is_default = true});
  AddStream(kEp101File, {.index = 3, .kind = "subtitle", .codec = "subrip", .forced = true});
  AddStream(kEp101File, {.index = 4, .kind = "subtitle", .codec = "hdmv_pgs_subtitle"});
  AddStream(kEp101File, {.index = 5, .kind = "subtitle", .codec = "ass"});
  AddStream(kEp102File, {.index = 0, .kind = "video", .width = 1920, .height = 1080});
  // A check keeps the size and mtime it was made for. These two rows differ in size alone, 1000
  // against 999, which makes the second one stale.
  Exec(Sprintf("INSERT INTO media_marker_checks (file_id, size_bytes, mtime, checked_at) VALUES (%s, 1000, 1, 5), "
               "(%s, 999, 1, 5)",
               Lit(kEp101File), Lit(kEp102File)));
  std::vector<MarkerEpisodesRow> eps = MarkerEpisodes(ctx_, db().Reader(), B(kSeries)).value();
  ASSERT_EQ(eps.size(), 2u);
  EXPECT_EQ(eps[0].season_id, B(kSeason1));
  EXPECT_EQ(eps[0].audio_index, 2);
  EXPECT_EQ(eps[0].subtitle_index, 5);
  EXPECT_TRUE(eps[0].checked);
  // No suitable stream is told by -1, since 0 is a valid stream index.
  EXPECT_EQ(eps[1].audio_index, -1);
  EXPECT_EQ(eps[1].subtitle_index, -1);
  EXPECT_FALSE(eps[1].checked);  // its size changed since the check
  Exec(Sprintf("INSERT INTO media_markers (file_id, kind, start_ms, end_ms) VALUES (%s, 'credits', 900, 1000), "
               "(%s, 'intro', 10, 90)",
               Lit(kEp101File), Lit(kEp101File)));
  std::vector<FileMarkersRow> marks = FileMarkers(ctx_, db().Reader(), B(kEp101File)).value();
  ASSERT_EQ(marks.size(), 2u);
  // The intro starts at 10 and the credits at 900. It comes first although it was inserted second
  // and is later in the alphabet.
  EXPECT_EQ(marks[0].kind, "intro");

  // Previews: linked, present, analysed at one minute or more, with a video stream.
  AddFilm(60, "Long", "2000", 60);
  AddFilm(61, "Short", "2000", 61);
  AddFilm(62, "Audio", "2000", 62);
  AddFile(63, kFilmsSrc, "loose.mkv");  // not linked
  Analyse(F0, 60000);
  // One millisecond short. This file has a video stream, so length alone rules it out and shows
  // that the limit includes 60000 itself.
  Analyse(F1, 59999);
  Analyse(F2, 60000);
  Analyse(63, 600000);
  AddStream(F0, {.index = 0, .kind = "audio"});
  AddStream(F0, {.index = 1, .kind = "video", .width = 1280, .height = 720, .hdr = "none"});
  AddStream(F1, {.index = 0, .kind = "video", .width = 1280, .height = 720});
  AddStream(F2, {.index = 0, .kind = "audio"});
  AddStream(63, {.index = 0, .kind = "video", .width = 1280, .height = 720});
  std::vector<PreviewFilesRow> pre = PreviewFiles(ctx_, db().Reader(), B(kFilmsSrc)).value();
  ASSERT_EQ(pre.size(), 1u);
  EXPECT_EQ(pre[0].id, B(F0));
  // The index within the whole file, not among its video streams: audio takes 0 here.
  EXPECT_EQ(pre[0].stream_index, 1);
  EXPECT_EQ(pre[0].hdr, "none");
  Exec(Sprintf("UPDATE media_files SET presence = 'deleted' WHERE id = %s", Lit(63)));
  // Ten files exist by now, six of the fixture, three of the films and file 63, and only the
  // deleted one is left out. The keys therefore also cover files that PreviewFiles passes over,
  // such as the short one.
  EXPECT_EQ(PreviewKeys(ctx_, db().Reader()).value().size(), 9u);
}

TEST_F(BrowseQueriesTest, CreditsSagasAndPurges) {
  Exec(Sprintf("INSERT INTO people (id, source, external_id, name, photo_path) VALUES "
               "(%s, 'provider:tmdb', '1', 'Audrey', '/a.jpg'), (%s, 'provider:tmdb', '2', 'Jean-Pierre', ''), "
               "(%s, 'provider:tmdb', '3', 'Nobody', '')",
               Lit(70), Lit(71), Lit(72)));
  // The director goes in first but with position 1, so Audrey leading the result shows that
  // credits follow their position.
  Exec(Sprintf("INSERT INTO item_credits (item_id, person_id, role, character, position) VALUES "
               "(%s, %s, 'director', '', 1), (%s, %s, 'actor', 'Amélie', 0)",
               Lit(kAmelie), Lit(71), Lit(kAmelie), Lit(70)));
  // Names run against ids, 80 being B and 81 being A, so sorting by name cannot be confused with
  // sorting by id.
  Exec(Sprintf("INSERT INTO collections (id, source, external_id, name) VALUES (%s, 'provider:tmdb', '9', 'B'), "
               "(%s, 'provider:tmdb', '8', 'A'), (%s, 'provider:tmdb', '7', 'Unused')",
               Lit(80), Lit(81), Lit(82)));
  Exec(Sprintf("INSERT INTO item_collections (item_id, collection_id) VALUES (%s, %s), (%s, %s)", Lit(kAmelie),
               Lit(80), Lit(kKaamelott), Lit(81)));

  std::vector<ItemCreditsRow> credits = ItemCredits(ctx_, db().Reader(), B(kAmelie)).value();
  ASSERT_EQ(credits.size(), 2u);
  EXPECT_EQ(credits[0].name, "Audrey");
  EXPECT_EQ(credits[0].character, "Amélie");
  EXPECT_EQ(credits[0].photo_path, "/a.jpg");
  EXPECT_EQ(credits[1].role, "director");
  EXPECT_EQ(ItemCollection(ctx_, db().Reader(), B(kAmelie)).value().name, "B");
  EXPECT_TRUE(Is(ItemCollection(ctx_, db().Reader(), B(kVacances)).error(), kErrNoRows));

  // Sagas by name with their visible members.
  const std::string all = Libs({kFilms, kSeries});
  std::vector<VisibleCollectionsRow> sagas = VisibleCollections(ctx_, db().Reader(), {all, 99}).value();
  ASSERT_EQ(sagas.size(), 2u);
  EXPECT_EQ(sagas[0].name, "A");
  EXPECT_EQ(sagas[1].items, 1);
  Exec(Sprintf("UPDATE media_items SET age_min = 12 WHERE id = %s", Lit(kAmelie)));
  // At limit 12 Amélie's saga stays, while Kaamelott's goes because that series was given no age.
  EXPECT_EQ(VisibleCollections(ctx_, db().Reader(), {all, 12}).value().size(), 1u);
  EXPECT_EQ(VisibleCollections(ctx_, db().Reader(), {Libs({kSeries}), 99}).value().size(), 1u);

  // A person is visible through a visible work only: by library, age and availability.
  EXPECT_EQ(VisiblePerson(ctx_, db().Reader(), {B(70), all, 12}).value().name, "Audrey");
  EXPECT_TRUE(Is(VisiblePerson(ctx_, db().Reader(), {B(70), all, 10}).error(), kErrNoRows));
  EXPECT_TRUE(Is(VisiblePerson(ctx_, db().Reader(), {B(70), Libs({kSeries}), 99}).error(), kErrNoRows));
  Exec("UPDATE media_files SET presence = 'missing'");
  EXPECT_TRUE(Is(VisiblePerson(ctx_, db().Reader(), {B(70), all, 99}).error(), kErrNoRows));
  EXPECT_TRUE(VisibleCollections(ctx_, db().Reader(), {all, 99}).value().empty());

  // The purges take only what nothing uses.
  ASSERT_TRUE(db().WithTx(ctx_, [&](sqlitedb::Tx& tx) -> Status {
    // TRY returns at the first error, so collections are purged only once the people were.
    TRY(PurgeUnusedPeople(ctx_, tx));
    return PurgeUnusedCollections(ctx_, tx);
  }));
  // Audrey and Jean-Pierre stay although every file is missing and neither is visible now. Use
  // means a credit, not visibility; otherwise files missing for a while would cost the catalogue
  // its people.
  EXPECT_EQ(One("SELECT count(*) FROM people"), "2");
  EXPECT_EQ(One("SELECT count(*) FROM collections"), "2");
  // Also works directly on the writer, and a second run finds nothing more to remove.
  ASSERT_TRUE(PurgeUnusedPeople(ctx_, db().Writer()));
  EXPECT_EQ(One("SELECT count(*) FROM people"), "2");
}

}  // namespace
}  // namespace quillmere::dbgen
