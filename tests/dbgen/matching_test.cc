// The named queries of matching, review and the images matching writes, on a migrated
// database holding a small catalogue.
#include <gtest/gtest.h>

#include "dbgen/artwork.h"
#include "dbgen/catalog.h"
#include "testing/catalog_fixture.h"

namespace quillmere::dbgen {
namespace {

class MatchingQueriesTest : public testing::CatalogFixture {
 protected:
  static Bytes B(int n) { return Id(n).Bytes(); }

  // The ids ItemsToMatch gives for the library, in order.
  std::vector<int> Due(int library, std::optional<int64_t> before, int64_t lim = 50) {
    std::vector<int> out;
    std::vector<ItemsToMatchRow> rows = ItemsToMatch(ctx_, db().Reader(), {B(library), before, lim}).value();
    for (const ItemsToMatchRow& r : rows)
      out.push_back(r.id[14] * 256 + r.id[15]);
    return out;
  }
  std::vector<int> InReview(int64_t lim = 50) {
    std::vector<int> out;
    std::vector<MediaItem> items = PendingReview(ctx_, db().Reader(), lim).value();
    for (const MediaItem& m : items)
      out.push_back(m.id[14] * 256 + m.id[15]);
    return out;
  }
  void SetState(int item, std::string_view state, std::string_view checked) {
    Exec(Sprintf("UPDATE media_items SET match_state = '%s', provider_checked_at = %s WHERE id = %s", state, checked,
                 Lit(item)));
  }
  UpsertArtworkParams Art(int id, std::string path, std::string language = "", int64_t width = 500) {
    return {B(id), B(kAmelie), "poster", "provider:tmdb", std::move(path), std::move(language), width, 750, 5};
  }
};

TEST_F(MatchingQueriesTest, ItemsToMatchTakesOnlyDueWorks) {
  // Films of the library: each row says what ItemsToMatch must do with it.
  struct Case {
    int id;
    const char* state;
    const char* checked;
    bool tmdb;
    bool due;
  };
  const Case cases[] = {
      {100, "unmatched", "NULL", false, true},       // never asked
      {101, "auto", "NULL", false, true},            // reset
      {102, "auto", "500", false, false},            // asked, matched
      {103, "unmatched", "500", false, true},        // asked before the bound
      {104, "unmatched", "1500", false, false},      // asked after the bound
      {105, "pending_review", "500", false, true},   // in review, old
      {106, "pending_review", "1000", false, false}, // at the bound: not before it
      {107, "manual", "NULL", false, false},         // manual without a TMDB id
      {108, "manual", "NULL", true, true},           // manual with a TMDB id, never asked
      {109, "manual", "500", true, false},           // manual with a TMDB id, asked
  };
  for (const Case& c : cases) {
    AddWork(c.id, kFilms, kFilmsSrc, "movie", Sprintf("W%d", c.id), "NULL", c.id);
    SetState(c.id, c.state, c.checked);
    if (c.tmdb) Exec(Sprintf("INSERT INTO external_ids VALUES (%s, %s, 'tmdb', '%d')", Lit(c.id), Lit(kFilms), c.id));
  }
  SetState(kAmelie, "auto", "1");
  // Newest added first; seasons, episodes, personal videos and other libraries never.
  EXPECT_EQ(Due(kFilms, 1000), (std::vector<int>{108, 105, 103, 101, 100}));
  EXPECT_EQ(Due(kFilms, 1000, 2), (std::vector<int>{108, 105}));
  // No bound: only works never asked (or reset).
  EXPECT_EQ(Due(kFilms, std::nullopt), (std::vector<int>{108, 101, 100}));
  EXPECT_EQ(Due(kSeries, 1000), (std::vector<int>{kKaamelott}));
  EXPECT_TRUE(Due(kVideos, 1000).empty());

  // The row carries what the matcher needs.
  ItemsToMatchRow r = ItemsToMatch(ctx_, db().Reader(), {B(kSeries), 1000, 1}).value().at(0);
  EXPECT_EQ(r.kind, "series");
  EXPECT_EQ(r.title, "Kaamelott");
  EXPECT_EQ(r.year, 2005);
  EXPECT_EQ(r.match_state, "unmatched");
}

TEST_F(MatchingQueriesTest, ReviewStatesMoveOnlyUnderTheirGuards) {
  auto state = [&](int item) { return One("SELECT match_state, updated_at FROM media_items WHERE id = " + Lit(item)); };
  // Pending review: settling files count, missing and deleted do not.
  AddWork(100, kFilms, kFilmsSrc, "movie", "A", "NULL", 10, "NULL", "settling");
  AddWork(101, kFilms, kFilmsSrc, "movie", "B", "NULL", 11, "NULL", "missing");
  AddWork(102, kFilms, kFilmsSrc, "movie", "C", "NULL", 12);
  SetState(100, "pending_review", "5");
  SetState(101, "pending_review", "5");
  SetState(102, "unmatched", "NULL");  // never asked: not in review
  SetState(kKaamelott, "unmatched", "5");  // asked without a match; its files are under episodes
  EXPECT_EQ(InReview(), (std::vector<int>{kKaamelott, 100}));  // added at 22 and 10
  EXPECT_EQ(InReview(1), (std::vector<int>{kKaamelott}));

  // SetMatchState never touches a manual item; LeaveReview only a pending one.
  ASSERT_TRUE(SetMatchState(ctx_, db().Writer(), {"pending_review", 77, B(102)}));
  EXPECT_EQ(state(102), "pending_review|77");
  SetState(102, "manual", "NULL");
  ASSERT_TRUE(SetMatchState(ctx_, db().Writer(), {"pending_review", 78, B(102)}));
  EXPECT_EQ(state(102), "manual|77");
  ASSERT_TRUE(LeaveReview(ctx_, db().Writer(), {"auto", 79, B(kAmelie)}));
  EXPECT_EQ(state(kAmelie), "unmatched|1");
  ASSERT_TRUE(LeaveReview(ctx_, db().Writer(), {"auto", 80, B(100)}));
  EXPECT_EQ(state(100), "auto|80");

  // DismissReview: pending, or a film or series asked without a match; nothing else.
  SetState(kAmelie, "unmatched", "NULL");
  EXPECT_EQ(DismissReview(ctx_, db().Writer(), {81, B(kAmelie)}).value(), 0);  // never asked
  EXPECT_EQ(DismissReview(ctx_, db().Writer(), {81, B(100)}).value(), 0);      // auto
  EXPECT_EQ(DismissReview(ctx_, db().Writer(), {81, B(101)}).value(), 1);
  EXPECT_EQ(DismissReview(ctx_, db().Writer(), {82, B(kKaamelott)}).value(), 1);
  EXPECT_EQ(state(kKaamelott), "manual|82");
  EXPECT_EQ(DismissReview(ctx_, db().Writer(), {83, B(999)}).value(), 0);

  ASSERT_TRUE(SetProviderChecked(ctx_, db().Writer(), {42, B(kAmelie)}));
  EXPECT_EQ(One("SELECT provider_checked_at FROM media_items WHERE id = " + Lit(kAmelie)), "42");
  ASSERT_TRUE(ResetProviderChecked(ctx_, db().Writer(), B(kAmelie)));
  EXPECT_EQ(One("SELECT provider_checked_at FROM media_items WHERE id = " + Lit(kAmelie)), "NULL");
}

TEST_F(MatchingQueriesTest, CandidatesIdsAndValues) {
  ASSERT_TRUE(InsertCandidate(ctx_, db().Writer(), {B(kAmelie), "tmdb", "1", "Un", 2001, 0.6, "/a.jpg", "o", 9}));
  ASSERT_TRUE(InsertCandidate(ctx_, db().Writer(), {B(kAmelie), "tmdb", "2", "Deux", std::nullopt, 0.9, "", "", 9}));
  // The same key replaces the row whole.
  ASSERT_TRUE(InsertCandidate(ctx_, db().Writer(), {B(kAmelie), "tmdb", "1", "Un bis", 2002, 0.7, "", "", 10}));
  std::vector<MatchCandidate> got = ItemCandidates(ctx_, db().Reader(), B(kAmelie)).value();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].external_id, "2");
  EXPECT_FALSE(got[0].year);
  EXPECT_EQ(got[1].title, "Un bis");
  EXPECT_EQ(got[1].year, 2002);
  EXPECT_EQ(got[1].poster_path, "");
  EXPECT_EQ(got[1].created_at, 10);
  ASSERT_TRUE(DeleteCandidates(ctx_, db().Writer(), B(kAmelie)));
  EXPECT_TRUE(ItemCandidates(ctx_, db().Reader(), B(kAmelie)).value().empty());

  // External ids: replaced in place with the stored library; another work's id is refused.
  ASSERT_TRUE(ReplaceExternalID(ctx_, db().Writer(), {B(kAmelie), B(kFilms), "tmdb", "194"}));
  ASSERT_TRUE(ReplaceExternalID(ctx_, db().Writer(), {B(kAmelie), B(kFilms2), "tmdb", "195"}));
  EXPECT_EQ(One("SELECT library_id, external_id FROM external_ids WHERE item_id = " + Lit(kAmelie)),
            Sprintf("#%d|195", kFilms));
  AddWork(100, kFilms, kFilmsSrc, "movie", "X");
  auto dup = ReplaceExternalID(ctx_, db().Writer(), {B(100), B(kFilms), "tmdb", "195"});
  ASSERT_FALSE(dup);
  EXPECT_TRUE(sqlitedb::IsUniqueViolation(dup.error()));
  ASSERT_TRUE(ReplaceExternalID(ctx_, db().Writer(), {B(kAmelie), B(kFilms), "imdb", "tt0211915"}));
  auto ids = ItemExternalIDs(ctx_, db().Reader(), B(kAmelie)).value();
  std::map<std::string, std::string> by;
  for (const auto& r : ids) by[r.provider] = r.external_id;
  EXPECT_EQ(by, (std::map<std::string, std::string>{{"imdb", "tt0211915"}, {"tmdb", "195"}}));

  // A provider's values go as a set; other sources stay.
  Exec("INSERT INTO metadata_values VALUES (" + Lit(kAmelie) + ", 'title', 'provider:tmdb', '\"T\"', 0, 1), (" +
       Lit(kAmelie) + ", 'year', 'provider:tmdb', '2001', 0, 1), (" + Lit(kAmelie) +
       ", 'title', 'manual', '\"M\"', 1, 1), (" + Lit(kAmelie) + ", 'genres', 'manual', '[]', 1, 1)");
  ASSERT_TRUE(DeleteProviderValues(ctx_, db().Writer(), {B(kAmelie), "provider:tmdb"}));
  EXPECT_EQ(One("SELECT count(*) FROM metadata_values WHERE item_id = " + Lit(kAmelie)), "2");
  EXPECT_EQ(ItemManualFields(ctx_, db().Reader(), B(kAmelie)).value(), (std::vector<std::string>{"genres", "title"}));
}

TEST_F(MatchingQueriesTest, ArtworkUpsertsKeepAnImageIDForOneImage) {
  auto row = [&](int item = kAmelie) {
    return One("SELECT id, remote_path, language, width, locked, dominant_color, focus_x, analyzed_at, created_at "
               "FROM artwork_assets WHERE item_id = " +
               Lit(item));
  };
  auto tone = [&](int id, const char* path) {
    ASSERT_TRUE(SetArtworkTone(ctx_, db().Writer(), {"#102030", 0.25, 7, B(id), path}));
  };
  ASSERT_TRUE(UpsertArtwork(ctx_, db().Writer(), Art(200, "/a.jpg")));
  tone(200, "/a.jpg");
  EXPECT_EQ(row(), "#200|/a.jpg||500|0|#102030|0.25|7|5");
  // The same path: id and tone kept, language and size updated, created_at kept.
  UpsertArtworkParams same = Art(201, "/a.jpg", "fr", 1000);
  same.created_at = 99;
  ASSERT_TRUE(UpsertArtwork(ctx_, db().Writer(), same));
  EXPECT_EQ(row(), "#200|/a.jpg|fr|1000|0|#102030|0.25|7|5");
  // Another path: the new id, tone cleared; a stale tone write changes nothing.
  ASSERT_TRUE(UpsertArtwork(ctx_, db().Writer(), Art(202, "/b.jpg")));
  EXPECT_EQ(row(), "#202|/b.jpg||500|0||NULL|NULL|5");
  tone(202, "/a.jpg");
  EXPECT_EQ(row(), "#202|/b.jpg||500|0||NULL|NULL|5");

  // An administrator's choice locks; matching then changes nothing at all.
  tone(202, "/b.jpg");
  ASSERT_TRUE(SetArtworkChoice(ctx_, db().Writer(), Art(203, "/b.jpg", "en", 600)));
  EXPECT_EQ(row(), "#202|/b.jpg|en|600|1|#102030|0.25|7|5");
  ASSERT_TRUE(UpsertArtwork(ctx_, db().Writer(), Art(204, "/c.jpg", "de", 700)));
  EXPECT_EQ(row(), "#202|/b.jpg|en|600|1|#102030|0.25|7|5");
  // A new choice over a locked row with another path: new id, tone cleared, still locked.
  ASSERT_TRUE(SetArtworkChoice(ctx_, db().Writer(), Art(205, "/d.jpg")));
  EXPECT_EQ(row(), "#205|/d.jpg||500|1||NULL|NULL|5");

  // Unlock: every source of that kind, other kinds untouched.
  UpsertArtworkParams local = Art(206, "/e.jpg");
  local.source = "local:src";
  ASSERT_TRUE(SetArtworkChoice(ctx_, db().Writer(), local));
  UpsertArtworkParams backdrop = Art(207, "/f.jpg");
  backdrop.kind = "backdrop";
  ASSERT_TRUE(SetArtworkChoice(ctx_, db().Writer(), backdrop));
  ASSERT_TRUE(UnlockArtwork(ctx_, db().Writer(), {B(kAmelie), "poster"}));
  EXPECT_EQ(One("SELECT group_concat(kind || locked, ',') FROM (SELECT kind, locked FROM artwork_assets "
                "WHERE item_id = " +
                Lit(kAmelie) + " ORDER BY kind, source)"),
            "backdrop1,poster0,poster0");
}

}  // namespace
}  // namespace quillmere::dbgen
