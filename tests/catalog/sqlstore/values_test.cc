// Shown values in the store: manual values, resolution, and the one-time sort-key rewrite.
#include <gtest/gtest.h>

#include "catalog/sqlstore/store.h"
#include "testing/catalog_fixture.h"

namespace quillmere::catalog::sqlstore {
namespace {

// Each test gets a fresh store over the fixture's own database. The tests write rows with plain
// SQL, call the store, and read the columns of media_items back, so they check what the store
// saved and not only what it returned.
class ValuesStoreTest : public testing::CatalogFixture {
 protected:
  void SetUp() override {
    // The base fixture has to be set up first, because the store is built on its db().
    CatalogFixture::SetUp();
    store_ = New(db());
  }
  // One returns the row as text with the columns joined by "|", so a single comparison covers
  // every resolved column of the item.
  std::string Shown(int item) {
    return One(Sprintf("SELECT title, sort_title, year, age_min, genres, match_state FROM media_items WHERE id = %s",
                       Lit(item)));
  }
  std::shared_ptr<Store> store_;
};

TEST_F(ValuesStoreTest, ManualValuesWinAndGoBack) {
  // The value column holds JSON text: a title carries its own double quotes, a year is a bare
  // number.
  Exec(Sprintf("INSERT INTO metadata_values VALUES (%s, 'title', 'nfo', '\"Le Fabuleux Destin\"', 0, 1), "
               "(%s, 'title', 'filename', '\"amelie\"', 0, 1), (%s, 'year', 'nfo', '2001', 0, 1)",
               Lit(kAmelie), Lit(kAmelie), Lit(kAmelie)));
  // No manual year is given, so the 2001 expected below still has to come from the nfo row.
  ASSERT_TRUE(store_->SetManual(ctx_, Id(kAmelie),
                                {{"title", R"("Amélie")"}, {"age_min", "12"}, {"genres", R"(["Comédie"])"}},
                                FromUnixMilli(9000)));
  EXPECT_EQ(Shown(kAmelie), "Amélie|amelie|2001|12|[\"Comédie\"]|manual");
  // A manual value is stored locked, with the time passed to SetManual in milliseconds.
  EXPECT_EQ(One(Sprintf("SELECT is_locked, collected_at FROM metadata_values WHERE item_id = %s AND source = 'manual' "
                        "AND field = 'title'",
                        Lit(kAmelie))),
            "1|9000");
  // The work is searchable under its new title.
  EXPECT_EQ(One("SELECT count(*) FROM search_keys"), "1");

  // Removing the manual title brings the NFO's back; the other manual values keep the state.
  ASSERT_TRUE(store_->SetManual(ctx_, Id(kAmelie), {{"title", std::nullopt}}, FromUnixMilli(9100)));
  // With the manual title gone, nfo beats filename, and the sort key is rebuilt from the new
  // winner: "Le Fabuleux Destin" loses its article and its capitals.
  EXPECT_EQ(Shown(kAmelie), "Le Fabuleux Destin|fabuleux destin|2001|12|[\"Comédie\"]|manual");

  EXPECT_TRUE(Is(store_->SetManual(ctx_, Id(99), {{"title", R"("x")"}}, FromUnixMilli(1)).error(), kErrNotFound));
  // The message names the refused field, so a caller who sends several values can tell which one
  // failed.
  Status bad = store_->SetManual(ctx_, Id(kAmelie), {{"rating", R"("x")"}}, FromUnixMilli(1));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("catalog store: manual rating: ")) << bad.error().Message();
}

TEST_F(ValuesStoreTest, ReviewIsKeptUnlessManual) {
  Exec(Sprintf("UPDATE media_items SET match_state = 'pending_review' WHERE id = %s", Lit(kKaamelott)));
  Exec(Sprintf("INSERT INTO metadata_values VALUES (%s, 'title', 'provider:tmdb', '\"Kaamelott\"', 0, 1)",
               Lit(kKaamelott)));
  // An edit with no values succeeds and must leave the pending review in place.
  ASSERT_TRUE(store_->SetManual(ctx_, Id(kKaamelott), {}, FromUnixMilli(1)));
  EXPECT_EQ(One(Sprintf("SELECT match_state FROM media_items WHERE id = %s", Lit(kKaamelott))), "pending_review");
  // One manual field is enough to end the review, even though the title still comes from a
  // provider.
  ASSERT_TRUE(store_->SetManual(ctx_, Id(kKaamelott), {{"year", "2005"}}, FromUnixMilli(1)));
  EXPECT_EQ(One(Sprintf("SELECT match_state FROM media_items WHERE id = %s", Lit(kKaamelott))), "manual");
}

TEST_F(ValuesStoreTest, RefreshSortKeysOnce) {
  Exec(Sprintf("UPDATE media_items SET sort_title = 'old' WHERE id = %s", Lit(kAmelie)));
  // Three sources compete for one item. If the empty manual value were passed over for the next
  // best, the nfo's "L'Été" would give "ete"; the expected key comes from the title instead.
  Exec(Sprintf("INSERT INTO metadata_values VALUES (%s, 'sort_title', 'filename', '\"Z\"', 0, 1), "
               "(%s, 'sort_title', 'nfo', '\"L''Été\"', 0, 1), (%s, 'sort_title', 'manual', '\"\"', 0, 1)",
               Lit(kVacances), Lit(kVacances), Lit(kVacances)));
  int64_t items = std::stoll(One("SELECT count(*) FROM media_items"));
  // The result counts every item in the table, not just those whose key changed.
  EXPECT_EQ(store_->RefreshSortKeys(ctx_).value(), items);
  EXPECT_EQ(One(Sprintf("SELECT sort_title FROM media_items WHERE id = %s", Lit(kAmelie))), "amelie");
  // The best value is the manual one (by rank); it is empty, so the title decides.
  EXPECT_EQ(One(Sprintf("SELECT sort_title FROM media_items WHERE id = %s", Lit(kVacances))), "vacances 2019");
  EXPECT_EQ(One("SELECT value, updated_by FROM settings WHERE key = 'catalog.sort_key_version'"), "2|NULL");
  // Kept to show that a second run does not write the settings row again.
  std::string stamp = One("SELECT updated_at FROM settings WHERE key = 'catalog.sort_key_version'");

  // A stale key planted after the version was recorded shows that the next run skips the items
  // altogether.
  Exec(Sprintf("UPDATE media_items SET sort_title = 'old' WHERE id = %s", Lit(kAmelie)));
  EXPECT_EQ(store_->RefreshSortKeys(ctx_).value(), 0);
  EXPECT_EQ(One(Sprintf("SELECT sort_title FROM media_items WHERE id = %s", Lit(kAmelie))), "old");
  EXPECT_EQ(One("SELECT updated_at FROM settings WHERE key = 'catalog.sort_key_version'"), stamp);

  // Version 1, or a value that does not read as a number, runs the rewrite again.
  Exec("UPDATE settings SET value = '\"x\"' WHERE key = 'catalog.sort_key_version'");
  EXPECT_EQ(store_->RefreshSortKeys(ctx_).value(), items);
  EXPECT_EQ(One(Sprintf("SELECT sort_title FROM media_items WHERE id = %s", Lit(kAmelie))), "amelie");
}

}  // namespace
}  // namespace quillmere::catalog::sqlstore
