// Matching in the store: the works due, each outcome in one transaction, and the candidates
// and works the review shows.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "catalog/sqlstore/store.h"
#include "testing/catalog_fixture.h"

namespace quillmere::catalog::sqlstore {
namespace {

class MatchStoreTest : public testing::CatalogFixture {
 protected:
  void SetUp() override {
    CatalogFixture::SetUp();
    store_ = New(db());
  }
  static constexpr int64_t kNow = 1'700'000'000'000;
  MatchUpdate Auto(int item, std::string title) {
    MatchUpdate u{.item_id = Id(item), .source = "provider:tmdb", .state = MatchState::kAuto,
                  .now = FromUnixMilli(kNow)};
    u.values.push_back(*V("title", "provider:tmdb", title));
    u.ids = {{"tmdb", "194"}};
    u.replace = true;
    return u;
  }
  // The state of a work as the matching leaves it.
  std::string Work(int item) {
    return One("SELECT title, match_state, provider_checked_at, (SELECT count(*) FROM match_candidates "
               "WHERE item_id = i.id), (SELECT count(*) FROM metadata_values WHERE item_id = i.id), "
               "(SELECT group_concat(provider || '=' || external_id) FROM external_ids WHERE item_id = i.id) "
               "FROM media_items i WHERE id = " +
               Lit(item));
  }
  std::shared_ptr<Store> store_;
};

TEST_F(MatchStoreTest, AnOutcomeIsWrittenWhole) {
  MatchUpdate u = Auto(kAmelie, "Le Fabuleux Destin d'Amélie Poulain");
  u.ids["imdb"] = "tt0211915";
  u.ids["allocine"] = "1234";  // not kept
  u.artwork = {{"poster", "/first.jpg", "fr", 500, 750}, {"poster", "/second.jpg", "", 0, 0},
               {"backdrop", "/b.jpg", "", 1280, 720}};
  u.credits = {{"1", "Audrey Tautou", "actor", "Amélie Poulain", "/t.jpg"}};
  ASSERT_TRUE(store_->ApplyMatch(ctx_, u));
  EXPECT_EQ(Work(kAmelie),
            Sprintf("Le Fabuleux Destin d'Amélie Poulain|auto|%d|0|1|imdb=tt0211915,tmdb=194", kNow));
  // Two images of one kind: the second stays.
  EXPECT_EQ(One("SELECT group_concat(kind || ':' || remote_path) FROM (SELECT * FROM artwork_assets WHERE item_id = " +
                Lit(kAmelie) + " ORDER BY kind)"),
            "backdrop:/b.jpg,poster:/second.jpg");
  EXPECT_EQ(One("SELECT count(*) FROM item_credits WHERE item_id = " + Lit(kAmelie)), "1");
  // The work is found under its new title.
  EXPECT_EQ(One("SELECT count(*) FROM search_keys"), "1");

  // An "unmatched" outcome without values keeps the provider's values; "auto" without values
  // removes them.
  ASSERT_TRUE(store_->ApplyMatch(ctx_, {.item_id = Id(kAmelie), .source = "provider:tmdb",
                                        .state = MatchState::kUnmatched, .now = FromUnixMilli(kNow + 1)}));
  EXPECT_EQ(One("SELECT count(*) FROM metadata_values WHERE source = 'provider:tmdb' AND item_id = " + Lit(kAmelie)),
            "1");
  ASSERT_TRUE(store_->ApplyMatch(ctx_, {.item_id = Id(kAmelie), .source = "provider:tmdb",
                                        .state = MatchState::kAuto, .now = FromUnixMilli(kNow + 2)}));
  EXPECT_EQ(One("SELECT count(*) FROM metadata_values WHERE source = 'provider:tmdb' AND item_id = " + Lit(kAmelie)),
            "0");

  // An id another work of the library holds is skipped; the rest of the update goes on.
  AddWork(100, kFilms, kFilmsSrc, "movie", "Autre");
  MatchUpdate other = Auto(100, "Autre film");
  ASSERT_TRUE(store_->ApplyMatch(ctx_, other));
  EXPECT_EQ(Work(100), Sprintf("Autre film|auto|%d|0|1|NULL", kNow));

  ASSERT_FALSE(store_->ApplyMatch(ctx_, Auto(999, "X")));
  EXPECT_EQ(store_->ApplyMatch(ctx_, Auto(999, "X")).error().Message(),
            "catalog store: item: sqlitedb: no rows in result set");
}

TEST_F(MatchStoreTest, AFailingStepLeavesTheWorkAsItWas) {
  // A first match with candidates, an image toned, a credit.
  MatchUpdate review{.item_id = Id(kAmelie), .source = "provider:tmdb", .state = MatchState::kPendingReview,
                     .now = FromUnixMilli(kNow)};
  review.candidates = {metadata::Candidate{.id = "1", .title = "A"}, metadata::Candidate{.id = "2", .title = "B"}};
  review.scores = {0.7, 0.6};
  ASSERT_TRUE(store_->ApplyMatch(ctx_, review));
  std::string before = Work(kAmelie);
  EXPECT_EQ(before, Sprintf("Amélie|pending_review|%d|2|0|NULL", kNow));

  // An outcome carrying a credit whose role the table refuses changes nothing at all.
  MatchUpdate bad = Auto(kAmelie, "Autre titre");
  bad.artwork = {{"poster", "/p.jpg", "", 0, 0}};
  bad.collection = metadata::CollectionRef{"9", "Saga", "", ""};
  bad.credits = {{"1", "Quelqu'un", "producer", "", ""}};
  bad.now = FromUnixMilli(kNow + 5);
  Status s = store_->ApplyMatch(ctx_, bad);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("catalog store: credits: ")) << s.error().Message();
  EXPECT_EQ(Work(kAmelie), before);
  EXPECT_EQ(One("SELECT count(*) FROM artwork_assets"), "0");
  EXPECT_EQ(One("SELECT count(*) FROM item_collections"), "0");
  EXPECT_EQ(One("SELECT count(*) FROM people"), "0");
}

TEST_F(MatchStoreTest, ReviewStatesAndCandidates) {
  // Nine candidates would be cut by the matcher; the store keeps what it is given: a year 0
  // is NULL, an overview of 3000 characters is cut to 2000.
  MatchUpdate review{.item_id = Id(kAmelie), .source = "provider:tmdb", .state = MatchState::kPendingReview,
                     .now = FromUnixMilli(kNow)};
  std::string long_overview;
  for (int i = 0; i < 3000; i++) long_overview += "é";
  review.candidates = {metadata::Candidate{.id = "1", .title = "A", .year = 0, .overview = long_overview},
                       metadata::Candidate{.id = "2", .title = "B", .year = 2001, .poster_path = "/b.jpg"}};
  review.scores = {0.6, 0.8};
  ASSERT_TRUE(store_->ApplyMatch(ctx_, review));
  std::vector<Candidate> got = store_->Candidates(ctx_, Id(kAmelie)).value();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(ToJSON(got[0]).dump(),
            R"({"provider":"tmdb","external_id":"2","title":"B","year":2001,"score":0.8,)"
            R"("poster_url":"/api/v1/admin/metadata/image?provider=tmdb&path=%2Fb.jpg"})");
  EXPECT_FALSE(got[1].year);
  EXPECT_EQ(strings::RuneCount(got[1].overview), 2000u);
  std::vector<Item> pending = store_->PendingReview(ctx_, 10).value();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].id, Id(kAmelie));

  // An "auto" outcome takes the work out of review and leaves no candidate.
  ASSERT_TRUE(store_->ApplyMatch(ctx_, Auto(kAmelie, "Amélie")));
  EXPECT_EQ(Work(kAmelie), Sprintf("Amélie|auto|%d|0|1|tmdb=194", kNow));
  EXPECT_TRUE(store_->PendingReview(ctx_, 10).value().empty());

  // A manual work keeps its state through an ambiguous ask, which still records its
  // candidates and the time of the ask; its locked values win over a provider's.
  ASSERT_TRUE(store_->SetManual(ctx_, Id(kKaamelott), {{"title", "\"Kaamelott (manuel)\""}}, FromUnixMilli(1)));
  MatchUpdate series{.item_id = Id(kKaamelott), .source = "provider:tmdb", .state = MatchState::kPendingReview,
                     .now = FromUnixMilli(kNow)};
  series.candidates = {metadata::Candidate{.id = "5", .title = "K"}};
  series.scores = {0.6};
  ASSERT_TRUE(store_->ApplyMatch(ctx_, series));
  EXPECT_EQ(Work(kKaamelott), Sprintf("Kaamelott (manuel)|manual|%d|1|1|NULL", kNow));
  MatchUpdate rematch = Auto(kKaamelott, "Kaamelott");
  rematch.ids = {{"tmdb", "1234"}};
  ASSERT_TRUE(store_->ApplyMatch(ctx_, rematch));
  EXPECT_EQ(Work(kKaamelott), Sprintf("Kaamelott (manuel)|manual|%d|0|2|tmdb=1234", kNow));

  // A season's update (no state) touches neither candidates nor the time of the ask.
  MatchUpdate season{.item_id = Id(kSeason1), .source = "provider:tmdb", .now = FromUnixMilli(kNow + 9)};
  season.values.push_back(*V("title", "provider:tmdb", "Livre I"));
  ASSERT_TRUE(store_->ApplyMatch(ctx_, season));
  EXPECT_EQ(One("SELECT title, provider_checked_at FROM media_items WHERE id = " + Lit(kSeason1)), "Livre I|NULL");
}

TEST_F(MatchStoreTest, LockedImagesAndUnchangedPathsSurviveARematch) {
  MatchUpdate first = Auto(kAmelie, "Amélie");
  first.artwork = {{"poster", "/p.jpg", "", 500, 750}, {"backdrop", "/b.jpg", "", 0, 0}};
  ASSERT_TRUE(store_->ApplyMatch(ctx_, first));
  std::string poster = One("SELECT hex(id) FROM artwork_assets WHERE kind = 'poster'");
  Exec("UPDATE artwork_assets SET dominant_color = '#112233', analyzed_at = 5 WHERE kind = 'poster'");
  Exec("UPDATE artwork_assets SET locked = 1 WHERE kind = 'backdrop'");
  MatchUpdate again = Auto(kAmelie, "Amélie");
  again.artwork = {{"poster", "/p.jpg", "fr", 600, 900}, {"backdrop", "/other.jpg", "", 0, 0}};
  ASSERT_TRUE(store_->ApplyMatch(ctx_, again));
  EXPECT_EQ(One("SELECT hex(id), dominant_color, analyzed_at, language, width FROM artwork_assets WHERE kind = "
                "'poster'"),
            poster + "|#112233|5|fr|600");
  EXPECT_EQ(One("SELECT remote_path FROM artwork_assets WHERE kind = 'backdrop'"), "/b.jpg");
}

TEST_F(MatchStoreTest, WorksDueForAnAsk) {
  Exec("INSERT INTO external_ids VALUES (" + Lit(kAmelie) + ", " + Lit(kFilms) + ", 'imdb', 'tt0211915')");
  AddWork(100, kFilms, kFilmsSrc, "movie", "Sans année", "NULL", 500);
  Exec("UPDATE media_items SET provider_checked_at = 100 WHERE id = " + Lit(kAmelie));
  // Amélie was asked without a match at 100: due again only with a bound after that.
  std::vector<MatchItem> due = store_->ToMatch(ctx_, Id(kFilms), FromUnixMilli(50), 50).value();
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ(due[0].id, Id(100));
  EXPECT_EQ(due[0].year, 0);
  due = store_->ToMatch(ctx_, Id(kFilms), FromUnixMilli(200), 50).value();
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[1].id, Id(kAmelie));
  EXPECT_EQ(due[1].kind, Kind::kMovie);
  EXPECT_EQ(due[1].title, "Amélie");
  EXPECT_EQ(due[1].year, 2001);
  EXPECT_EQ(due[1].ids, (std::map<std::string, std::string>{{"imdb", "tt0211915"}}));
  ASSERT_TRUE(store_->ResetProviderChecked(ctx_, Id(kAmelie)));
  EXPECT_EQ(store_->ToMatch(ctx_, Id(kFilms), FromUnixMilli(50), 50).value().size(), 2u);
}

}  // namespace
}  // namespace quillmere::catalog::sqlstore
