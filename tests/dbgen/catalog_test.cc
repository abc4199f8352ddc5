// The catalogue's named queries on a migrated database holding a small catalogue.
#include "dbgen/catalog.h"

#include <gtest/gtest.h>

#include "testing/catalog_fixture.h"

namespace quillmere::dbgen {
namespace {

using sqlitedb::kErrNoRows;

// Checks the catalogue's reads and writes one statement at a time on a migrated database, mostly
// by writing through a query and reading the row back, either through another query or as text
// joined by bars. The main subject is what happens on a repeat: some statements overwrite, some
// skip silently and some fail, and callers depend on which. Lookups that find nothing must give
// kErrNoRows, while list queries give an empty result. Times are small distinct numbers, so a
// value bound to the wrong column shows up.
class CatalogQueriesTest : public testing::CatalogFixture {
 protected:
  // The id as raw bytes for binding to a query; Lit writes the same id into handwritten SQL.
  static Bytes B(int n) { return Id(n).Bytes(); }
};

TEST_F(CatalogQueriesTest, ItemsAreFoundAndMade) {
  // The top level by key, a child by its number; a NULL number finds nothing.
  EXPECT_EQ(FindTopItem(ctx_, db().Reader(), {B(kFilms), "movie", "amélie"}).value(), B(kAmelie));
  // The kind is part of the key, so a film and a series with the same title in one library are not
  // taken for each other.
  EXPECT_TRUE(Is(FindTopItem(ctx_, db().Reader(), {B(kFilms), "series", "amélie"}).error(), kErrNoRows));
  EXPECT_EQ(FindChildItem(ctx_, db().Reader(), {B(kKaamelott), 2}).value(), B(kSeason2));
  EXPECT_TRUE(Is(FindChildItem(ctx_, db().Reader(), {B(kKaamelott), std::nullopt}).error(), kErrNoRows));

  // A new episode under season 2, unmatched, with the table's defaults.
  ASSERT_TRUE(InsertItem(ctx_, db().Writer(),
                         {B(90), B(kSeries), "episode", B(kSeason2), B(kKaamelott), 2, "", "Duel", "duel", 7, 8, 9}));
  // Columns that InsertItem does not take must come from the table. The times given were 7, 8 and
  // 9, and added_at has to be the first of them.
  MediaItem m = GetItem(ctx_, db().Reader(), B(90)).value();
  EXPECT_EQ(m.parent_id, B(kSeason2));
  EXPECT_EQ(m.index_number, 2);
  EXPECT_EQ(m.match_state, "unmatched");
  EXPECT_EQ(m.genres, "[]");
  EXPECT_EQ(m.original_title, "");
  EXPECT_FALSE(m.year);
  EXPECT_FALSE(m.provider_checked_at);
  EXPECT_EQ(m.added_at, 7);
  EXPECT_TRUE(Is(GetItem(ctx_, db().Reader(), B(99)).error(), kErrNoRows));
  // A plain insert: the same number under the same parent is the database's error.
  EXPECT_FALSE(InsertItem(ctx_, db().Writer(),
                          {B(91), B(kSeries), "episode", B(kSeason2), B(kKaamelott), 2, "", "X", "x", 1, 1, 1}));

  // Children by number; counts per parent, parents without children absent.
  std::vector<MediaItem> eps = ChildItems(ctx_, db().Reader(), B(kSeason2)).value();
  ASSERT_EQ(eps.size(), 2u);
  EXPECT_EQ(eps[0].id, B(kEp201));
  EXPECT_EQ(eps[1].id, B(90));
  // Direct children only: the series counts its 2 seasons and not their episodes. The episode has
  // no children and therefore no row, so a caller must read an absent parent as zero.
  std::vector<ChildCountsRow> counts =
      ChildCounts(ctx_, db().Reader(), {B(kKaamelott), B(kSeason1), B(kEp101)}).value();
  std::map<Bytes, int64_t> by;
  for (const auto& c : counts) by[c.parent_id] = c.n;
  EXPECT_EQ(by, (std::map<Bytes, int64_t>{{B(kKaamelott), 2}, {B(kSeason1), 2}}));
  EXPECT_TRUE(ChildCounts(ctx_, db().Reader(), {}).value().empty());

  // External ids find the item of their library only.
  ASSERT_TRUE(InsertExternalID(ctx_, db().Writer(), {B(kAmelie), B(kFilms), "tmdb", "194"}));
  FindItemByExternalIDRow x = FindItemByExternalID(ctx_, db().Reader(), {B(kFilms), "tmdb", "194"}).value();
  EXPECT_EQ(x.id, B(kAmelie));
  EXPECT_EQ(x.kind, "movie");
  EXPECT_TRUE(Is(FindItemByExternalID(ctx_, db().Reader(), {B(kFilms2), "tmdb", "194"}).error(), kErrNoRows));
}

TEST_F(CatalogQueriesTest, EditionsVersionsAndLinks) {
  EXPECT_EQ(FindEdition(ctx_, db().Reader(), {B(kAmelie), "Director's Cut"}).value(), B(kAmelieCutEd));
  EXPECT_EQ(FindEdition(ctx_, db().Reader(), {B(kAmelie), ""}).value(), B(kAmelieEd));
  // Labels are compared exactly, case included, and the empty label above is the default edition.
  EXPECT_TRUE(Is(FindEdition(ctx_, db().Reader(), {B(kAmelie), "director's cut"}).error(), kErrNoRows));
  // Built from the top down, as each step names the id of the one before: edition 90 of the work,
  // version 91 of that edition, then the file.
  ASSERT_TRUE(InsertEdition(ctx_, db().Writer(), {B(90), B(kAmelie), "Version longue", 5}));
  ASSERT_TRUE(InsertVersion(ctx_, db().Writer(), {B(91), B(90), 5}));
  AddFile(92, kFilmsSrc, "Amelie (2001)/amelie.long.mkv");
  // The parameters are version, time and then file. Linking also sets the state to linked, so it
  // needs no separate call for that.
  ASSERT_TRUE(LinkFile(ctx_, db().Writer(), {B(91), 77, B(92)}));
  EXPECT_EQ(One("SELECT version_id, identify_state, updated_at FROM media_files WHERE id = ?", {B(92)}),
            "#91|linked|77");
  // Changes the state and the time but leaves the version, so a file marked extra stays attached
  // to #91.
  ASSERT_TRUE(SetIdentifyState(ctx_, db().Writer(), {"extra", 78, B(92)}));
  EXPECT_EQ(One("SELECT version_id, identify_state, updated_at FROM media_files WHERE id = ?", {B(92)}),
            "#91|extra|78");
}

TEST_F(CatalogQueriesTest, FindCopyVersionOnlyFromLiveCopiesOfTheEdition) {
  // 64 hex digits make 32 bytes, so this literal and fp_bytes are the same fingerprint, once for
  // SQL text and once for binding.
  std::string fp = "x'" + std::string(64, 'a') + "'";
  Bytes fp_bytes(32, 0xaa);
  Exec(Sprintf("UPDATE media_files SET size_bytes = 5000, quick_fingerprint = %s WHERE id = %s", fp, Lit(kAmelieFile)));
  // A new file, same size and fingerprint, in the default edition: it shares the version.
  AddFile(90, kFilmsSrc, "copie/amelie.mkv", {}, "present", 5000, fp);
  // The last parameter is the file being placed, which is kept out of the search so that it cannot
  // be found as its own copy.
  EXPECT_EQ(FindCopyVersion(ctx_, db().Reader(), {B(kAmelieEd), 5000, fp_bytes, B(90)}).value(), B(kAmelieVer));
  struct Case {
    const char* name;
    int edition;
    int64_t size;
    int file;
    const char* before;  // a change made first
  };
  // Each case spoils one condition of the match above. In the first, the only other copy is file
  // 90, which has no version to share. The deletion must come last because its change stays in the
  // database.
  const Case cases[] = {
      {"the file's own version", kAmelieEd, 5000, kAmelieFile, ""},
      {"another size", kAmelieEd, 5001, 90, ""},
      {"a copy in another edition", kAmelieCutEd, 5000, 90, ""},
      {"a deleted copy", kAmelieEd, 5000, 90, "UPDATE media_files SET presence = 'deleted' WHERE id = x'%032x'"},
  };
  for (const auto& c : cases) {
    // The change is a format string that takes the id of Amélie's file; an empty one means no
    // change.
    if (*c.before) Exec(Sprintf(c.before, kAmelieFile));
    EXPECT_TRUE(
        Is(FindCopyVersion(ctx_, db().Reader(), {B(c.edition), c.size, fp_bytes, B(c.file)}).error(), kErrNoRows))
        << c.name;
  }
}

TEST_F(CatalogQueriesTest, FilesToIdentify) {
  // Ids and paths run in different orders, 90 being c.mkv and 91 a.mkv, so the expected lists show
  // sorting by path.
  AddFile(90, kFilmsSrc, "c.mkv");
  AddFile(91, kFilmsSrc, "a.mkv");
  AddFile(92, kFilmsSrc, "b.mkv", {}, "missing");
  AddFile(93, kFilmsSrc, ".quillmere/d.mkv.part", {}, "settling");
  AddFile(94, kFilmsSrc, "e.mkv", {}, "settling");
  AddFile(95, kSeriesSrc, "a.mkv");
  // Marks one present and one arriving file as analysed, so the restricted list below has to keep
  // one of each kind and drop a.mkv.
  Exec(Sprintf("UPDATE media_files SET analysis_version = 3 WHERE id IN (%s, %s)", Lit(90), Lit(93)));
  Exec(
      Sprintf("INSERT INTO media_arrivals (file_id, download_id, name, bytes_total, updated_at) "
              "VALUES (%s, %s, 'd', 10, 1)",
              Lit(93), Lit(200)));
  auto paths = [&](int analysed_only, int64_t lim) {
    std::vector<std::string> out;
    auto rows = FilesToIdentify(ctx_, db().Reader(), {B(kFilmsSrc), analysed_only, lim}).value();
    for (const auto& r : rows) out.push_back(r.rel_path);
    return out;
  };
  using V = std::vector<std::string>;
  // Pending and present, or arriving (settling but listed in media_arrivals); not missing,
  // not a settling file without arrival, not linked, not another source's.
  EXPECT_EQ(paths(0, 10), (V{".quillmere/d.mkv.part", "a.mkv", "c.mkv"}));
  EXPECT_EQ(paths(1, 10), (V{".quillmere/d.mkv.part", "c.mkv"}));
  // The limit cuts after sorting, and the dot of the hidden folder sorts before letters, so c.mkv
  // is the one left out.
  EXPECT_EQ(paths(0, 2), (V{".quillmere/d.mkv.part", "a.mkv"}));
  // The count covers all pending files, analysed or not, and so matches the unrestricted list of
  // 3.
  EXPECT_EQ(CountFilesToIdentify(ctx_, db().Reader(), B(kFilmsSrc)).value(), 3);
  auto row = FilesToIdentify(ctx_, db().Reader(), {B(kFilmsSrc), 0, 1}).value().at(0);
  EXPECT_EQ(row.id, B(93));
  EXPECT_EQ(row.size_bytes, 1000);
  EXPECT_FALSE(row.quick_fingerprint);
  EXPECT_EQ(row.tags, "{}");
}

TEST_F(CatalogQueriesTest, ValuesAndResolution) {
  Bytes a = B(kAmelie);
  ASSERT_TRUE(UpsertMetadataValue(ctx_, db().Writer(), {a, "title", "nfo", "\"Amelie\"", 1}));
  // The lock is set by hand between two upserts of the same field and source. The second must
  // replace the value and time, yet leave the lock at 1.
  Exec("UPDATE metadata_values SET is_locked = 1 WHERE source = 'nfo'");
  ASSERT_TRUE(UpsertMetadataValue(ctx_, db().Writer(), {a, "title", "nfo", "\"Amélie\"", 2}));
  ASSERT_TRUE(UpsertManualValue(ctx_, db().Writer(), {a, "title", "\"Le Fabuleux Destin\"", 3}));
  // Takes the lock off a manual value so that the next upsert has to put it back.
  Exec("UPDATE metadata_values SET is_locked = 0 WHERE source = 'manual'");
  ASSERT_TRUE(UpsertManualValue(ctx_, db().Writer(), {a, "title", "\"Amélie Poulain\"", 4}));
  ASSERT_TRUE(UpsertMetadataValue(ctx_, db().Writer(), {a, "year", "filename", "2001", 5}));
  auto values = [&] {
    std::map<std::string, std::string> out;
    auto rows = ItemMetadataValues(ctx_, db().Reader(), a).value();
    for (const auto& v : rows)
      out[v.field + "/" + v.source] = Sprintf("%s %d %d", v.value, v.is_locked ? 1 : 0, v.collected_at);
    return out;
  };
  using M = std::map<std::string, std::string>;
  // An upsert keeps the lock flag it finds; a manual value is always locked.
  EXPECT_EQ(
      values(),
      (M{{"title/nfo", "\"Amélie\" 1 2"}, {"title/manual", "\"Amélie Poulain\" 1 4"}, {"year/filename", "2001 0 5"}}));
  ASSERT_TRUE(DeleteManualValue(ctx_, db().Writer(), {a, "title"}));
  // Only the manual value goes; the one from nfo for the same field remains for resolution to fall
  // back on.
  EXPECT_EQ(values(), (M{{"title/nfo", "\"Amélie\" 1 2"}, {"year/filename", "2001 0 5"}}));
  // Values are stored as JSON, which is why the titles above carry their own quotes; other text is
  // an error.
  EXPECT_FALSE(UpsertMetadataValue(ctx_, db().Writer(), {a, "title", "nfo", "not json", 6}));

  // The match state written by resolution.
  struct Case {
    const char* current;
    const char* given;
    const char* want;
  };
  // The given state wins in all but one case: auto does not clear pending_review, so an automatic
  // match cannot take a work out of review, while a manual choice does. Manual itself is not
  // protected and gives way to auto.
  const Case cases[] = {
      {"auto", "manual", "manual"},
      {"pending_review", "manual", "manual"},
      {"pending_review", "auto", "pending_review"},
      {"auto", "unmatched", "unmatched"},
      {"unmatched", "auto", "auto"},
      {"manual", "auto", "auto"},
  };
  for (const auto& c : cases) {
    Exec(Sprintf("UPDATE media_items SET match_state = '%s' WHERE id = %s", c.current, Lit(kAmelie)));
    // The same values are written each time, so only the match state varies between cases. The id
    // comes last, after the time 50.
    ASSERT_TRUE(UpdateItemResolved(ctx_, db().Writer(),
                                   {"Amélie", "amelie", "Le Fabuleux Destin d'Amélie Poulain", 2001, "Une serveuse.",
                                    12, "[\"Comédie\"]", c.given, 50, a}));
    EXPECT_EQ(One("SELECT match_state FROM media_items WHERE id = ?", {a}), c.want) << c.current << " + " << c.given;
  }
  EXPECT_EQ(One("SELECT title, original_title, year, synopsis, age_min, genres, updated_at FROM media_items "
                "WHERE id = ?",
                {a}),
            "Amélie|Le Fabuleux Destin d'Amélie Poulain|2001|Une serveuse.|12|[\"Comédie\"]|50");
  EXPECT_EQ(CountExternalIDs(ctx_, db().Reader(), a).value(), 0);
}

TEST_F(CatalogQueriesTest, PeopleCreditsAndCollections) {
  Bytes a = B(kAmelie);
  // A new person keeps the given id; an existing one keeps its own, its name replaced, its
  // photo only by a non-empty one.
  EXPECT_EQ(UpsertPerson(ctx_, db().Writer(), {B(100), "provider:tmdb", "1", "Audrey Tautou", "/a.jpg"}).value(),
            B(100));
  // The person is recognised by source and external id. The offered id 101 is dropped and 100
  // comes back, so callers must use the returned id for credits.
  EXPECT_EQ(UpsertPerson(ctx_, db().Writer(), {B(101), "provider:tmdb", "1", "A. Tautou", ""}).value(), B(100));
  EXPECT_EQ(One("SELECT name, photo_path FROM people WHERE id = ?", {B(100)}), "A. Tautou|/a.jpg");
  EXPECT_EQ(UpsertPerson(ctx_, db().Writer(), {B(102), "provider:tmdb", "1", "Audrey Tautou", "/b.jpg"}).value(),
            B(100));
  EXPECT_EQ(One("SELECT name, photo_path FROM people WHERE id = ?", {B(100)}), "Audrey Tautou|/b.jpg");
  EXPECT_EQ(One("SELECT count(*) FROM people"), "1");
  EXPECT_EQ(UpsertPerson(ctx_, db().Writer(), {B(103), "provider:tmdb", "2", "Mathieu Kassovitz", ""}).value(), B(103));

  // Credits: a repeated credit is skipped without error and keeps its first values.
  ASSERT_TRUE(InsertCredit(ctx_, db().Writer(), {a, B(100), "actor", "Amélie", 0}));
  ASSERT_TRUE(InsertCredit(ctx_, db().Writer(), {a, B(100), "actor", "Autre", 5}));
  ASSERT_TRUE(InsertCredit(ctx_, db().Writer(), {a, B(103), "actor", "Nino", 1}));
  // Three inserts leave 2 rows. The highest position is 1, where an overwritten credit would have
  // brought in 5.
  EXPECT_EQ(One("SELECT count(*), max(position) FROM item_credits WHERE item_id = ?", {a}), "2|1");
  // A role the table refuses is an error, not a skipped row: a match carrying it must fail.
  EXPECT_FALSE(InsertCredit(ctx_, db().Writer(), {a, B(103), "producer", "", 2}));
  // External ids likewise.
  ASSERT_TRUE(InsertExternalID(ctx_, db().Writer(), {a, B(kFilms), "tmdb", "194"}));
  // A second number from the same provider is skipped, so the first, 194, stays.
  ASSERT_TRUE(InsertExternalID(ctx_, db().Writer(), {a, B(kFilms), "tmdb", "195"}));
  EXPECT_EQ(One("SELECT external_id FROM external_ids WHERE item_id = ?", {a}), "194");
  EXPECT_EQ(CountExternalIDs(ctx_, db().Reader(), a).value(), 1);

  // Collections: images replaced even by empty ones; the stored id comes back.
  EXPECT_EQ(UpsertCollection(ctx_, db().Writer(), {B(110), "provider:tmdb", "9", "Saga", "/p.jpg", "/b.jpg"}).value(),
            B(110));
  EXPECT_EQ(UpsertCollection(ctx_, db().Writer(), {B(111), "provider:tmdb", "9", "La Saga", "", ""}).value(), B(110));
  // Both images are now empty, unlike a person's photo, which an empty path leaves alone.
  EXPECT_EQ(One("SELECT name, poster_path, backdrop_path FROM collections"), "La Saga||");
  ASSERT_TRUE(InsertItemCollection(ctx_, db().Writer(), {a, B(110)}));
  // Unlike a repeated credit, a repeated membership is an error, so it has to be deleted before it
  // is written again.
  EXPECT_FALSE(InsertItemCollection(ctx_, db().Writer(), {a, B(110)}));

  // People first, then the saga, with a space between. The order among the people is not fixed, so
  // both are accepted.
  std::string words = ItemCreditWords(ctx_, db().Reader(), a).value();
  EXPECT_TRUE(words == "Audrey Tautou Mathieu Kassovitz La Saga" || words == "Mathieu Kassovitz Audrey Tautou La Saga")
      << words;
  ASSERT_TRUE(DeleteItemCredits(ctx_, db().Writer(), a));
  // The space between the two parts stays even when one of them, or both, is empty, so a result
  // without words is " " and not an empty string.
  EXPECT_EQ(ItemCreditWords(ctx_, db().Reader(), a).value(), " La Saga");
  ASSERT_TRUE(DeleteItemCollection(ctx_, db().Writer(), a));
  EXPECT_EQ(ItemCreditWords(ctx_, db().Reader(), a).value(), " ");
}

TEST_F(CatalogQueriesTest, MarkersAreReplacedWithTheirCheck) {
  Bytes f = B(kEp101File);
  ASSERT_TRUE(InsertFileMarker(ctx_, db().Writer(), {f, "intro", 1000, 60000}));
  ASSERT_TRUE(InsertFileMarker(ctx_, db().Writer(), {f, "credits", 1500000, 1560000}));
  EXPECT_FALSE(InsertFileMarker(ctx_, db().Writer(), {f, "intro", 0, 5}));  // one per kind
  // Size, mtime and time of the check, stored apart from the markers.
  ASSERT_TRUE(SetMarkerCheck(ctx_, db().Writer(), {f, 1000, 1, 10}));
  ASSERT_TRUE(DeleteFileMarkers(ctx_, db().Writer(), f));
  // Replaces the earlier check instead of failing on it. A file can thus be recorded as checked
  // while having no markers, which tells it from one that was never looked at.
  ASSERT_TRUE(SetMarkerCheck(ctx_, db().Writer(), {f, 2000, 2, 20}));
  EXPECT_EQ(One("SELECT count(*) FROM media_markers WHERE file_id = ?", {f}), "0");
  EXPECT_EQ(One("SELECT size_bytes, mtime, checked_at FROM media_marker_checks WHERE file_id = ?", {f}), "2000|2|20");
}

}  // namespace
}  // namespace quillmere::dbgen
