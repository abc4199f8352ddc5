// What the subtitle service asks of the catalogue: a title's subtitle target through the
// service over the real store, and which files are gone for the sweep of saved subtitles.
#include <gtest/gtest.h>

#include "catalog/errors.h"
#include "catalog/service.h"
#include "catalog/sqlstore/store.h"
#include "testing/catalog_fixture.h"

namespace quillmere::catalog::sqlstore {
namespace {

// Checks two things the subtitle service relies on. The service resolves an item, and optionally
// one of its versions, into a SubtitleTarget with the titles, numbers and external ids to search
// by and the file to play. The store reports which file ids are gone, judged against a time limit
// and asked in batches. Targets need analysed files, which SetUp provides for all but the episode
// used to show a pending analysis.
class SubtitleTargetTest : public testing::CatalogFixture {
 protected:
  void SetUp() override {
    CatalogFixture::SetUp();
    store_ = New(db());
    svc_ = NewService(store_, [](const Context&, const identity::Principal&) {
      return Result<std::vector<id::ID>>(std::vector<id::ID>{Id(kFilms), Id(kSeries), Id(kVideos), Id(kFilms2)});
    });
    svc_->SetCuration(store_, nullptr);
    admin_.role = identity::kRoleAdmin;
    admin_.policy.age_limit = "none";
    // The file of kEp102 is left out on purpose, so that episode has a file but no analysis.
    for (int f : {kAmelieFile, kAmelieCutFile, kEp101File, kVacancesFile}) Analyse(f);
  }
  void ExternalID(int item, int library, const char* provider, const char* value) {
    Exec(Sprintf("INSERT INTO external_ids (item_id, library_id, provider, external_id) VALUES (%s, %s, '%s', '%s')",
                 Lit(item), Lit(library), provider, value));
  }
  std::shared_ptr<Store> store_;
  std::shared_ptr<catalog::Service> svc_;
  identity::Principal admin_;
};

TEST_F(SubtitleTargetTest, AnEpisodeCarriesItsSeriesAndNumbers) {
  ExternalID(kKaamelott, kSeries, "tmdb", "1234");
  // The series and the episode get ids from different providers, so a mix-up between ids and
  // series_ids would show.
  ExternalID(kEp101, kSeries, "imdb", "tt0001");
  Result<SubtitleTarget> t = svc_->SubtitleTarget(ctx_, admin_, Id(kEp101));
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(t->kind, Kind::kEpisode);
  EXPECT_EQ(t->title, "Heat");
  EXPECT_EQ(t->year, 2005) << "the series' year";
  EXPECT_EQ(t->season, 1);
  EXPECT_EQ(t->episode, 1);
  EXPECT_EQ(t->series_title, "Kaamelott");
  EXPECT_EQ(t->ids, (std::map<std::string, std::string>{{"imdb", "tt0001"}}));
  EXPECT_EQ(t->series_ids, (std::map<std::string, std::string>{{"tmdb", "1234"}}));
  // No version was asked for, so the target settles on the episode's own file.
  EXPECT_EQ(t->version_file_id, Id(kEp101File));
  EXPECT_EQ(t->playable.rel_path, "Kaamelott/S01E01.mkv");
}

TEST_F(SubtitleTargetTest, FilmsOfThisServerOnly) {
  Result<SubtitleTarget> film = svc_->SubtitleTarget(ctx_, admin_, Id(kAmelie), Id(kAmelieCutVer));
  ASSERT_TRUE(film) << film.error().Message();
  EXPECT_TRUE(film->ids.empty());
  EXPECT_EQ(film->year, 2001);
  EXPECT_FALSE(film->season);
  EXPECT_EQ(film->version_file_id, Id(kAmelieCutFile)) << "the version asked for";

  // Three refusals with distinct errors: a series has nothing to play itself, an episode's file
  // awaits analysis, and an id is unknown.
  EXPECT_TRUE(Is(svc_->SubtitleTarget(ctx_, admin_, Id(kKaamelott)).error(), kErrNotPlayable));
  EXPECT_TRUE(Is(svc_->SubtitleTarget(ctx_, admin_, Id(kEp102)).error(), kErrAnalysisPending));
  EXPECT_TRUE(Is(svc_->SubtitleTarget(ctx_, admin_, id::New()).error(), kErrNotFound));
  // Set only now, because the same film resolved above while its library had no origin. With a
  // link as origin it is refused.
  svc_->SetOrigins([](const Context&) {
    return Result<std::unordered_map<id::ID, Origin>>(
        std::unordered_map<id::ID, Origin>{{Id(kFilms), Origin{.link_id = "lnk_x", .peer_name = "Chez Léa"}}});
  });
  EXPECT_TRUE(Is(svc_->SubtitleTarget(ctx_, admin_, Id(kAmelie)).error(), kErrSharedByLink));
}

TEST_F(SubtitleTargetTest, GoneFilesAreAskedTwoHundredAtATime) {
  const Time now = FromUnixMilli(100LL * 24 * 3600 * 1000);
  // Day 100 less 30 days puts the limit at day 70.
  const Time limit = now - hours(24 * 30);
  auto deleted = [&](int file, Time at) {
    Exec("UPDATE media_files SET presence = 'deleted', presence_since = ? WHERE id = ?",
         {UnixMilli(at), Id(file).Bytes()});
  };
  // Deleted on day 99, after the limit.
  deleted(kAmelieFile, now - hours(24));           // yesterday: kept
  // Deleted on day 69, before the limit.
  deleted(kAmelieCutFile, now - hours(24 * 31));   // gone
  // A missing file may come back, so it is not counted as gone.
  Exec("UPDATE media_files SET presence = 'missing' WHERE id = ?", {Id(kEp101File).Bytes()});
  std::vector<id::ID> ask = {Id(kAmelieFile), Id(kAmelieCutFile), Id(kEp101File), Id(kEp102File)};
  // Four real files and 446 unknown ids make 450, asked as 200, 200 and 50.
  for (int i = 0; i < 446; i++) ask.push_back(Id(60000 + i));  // no rows
  int queries = 0;
  Result<std::vector<id::ID>> gone =
      GoneFilesBy(ctx_, ask, limit, [&](const Context& c, const std::vector<id::ID>& batch) {
        queries++;
        EXPECT_LE(batch.size(), 200u);
        return store_->FileStates(c, batch);
      });
  ASSERT_TRUE(gone) << gone.error().Message();
  EXPECT_EQ(queries, 3);
  // One file deleted long enough ago plus the 446 ids without a row, which count as gone at once.
  ASSERT_EQ(gone->size(), 447u);
  // The answer keeps the order of the ids asked, across batches too.
  EXPECT_EQ((*gone)[0], Id(kAmelieCutFile));
  EXPECT_EQ((*gone)[1], Id(60000));
  EXPECT_EQ(gone->back(), Id(60445));
  // The store's own method must agree with the batching helper run over FileStates.
  EXPECT_EQ(store_->GoneFiles(ctx_, ask, limit).value(), *gone);
}

}  // namespace
}  // namespace quillmere::catalog::sqlstore
