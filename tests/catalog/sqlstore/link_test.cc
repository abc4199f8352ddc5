// The write side of identification: files to identify, marks, and links of files under their
// chain of items, edition and version.
#include <gtest/gtest.h>

#include "catalog/sqlstore/store.h"
#include "catalog/values.h"
#include "testing/catalog_fixture.h"

namespace quillmere::catalog::sqlstore {
namespace {

class LinkTest : public testing::CatalogFixture {
 protected:
  void SetUp() override {
    CatalogFixture::SetUp();
    store_ = New(db());
  }

  static Level Movie(std::string title, int64_t year, std::optional<ExternalIDs> ids = {}) {
    Level l{.kind = Kind::kMovie, .key = title + "|" + std::to_string(year), .title = title, .ids = std::move(ids)};
    if (auto v = V(kFieldTitle, kSourceFilename, title)) l.values.push_back(*v);
    return l;
  }
  static std::vector<Level> Episode(int64_t season, int64_t episode) {
    return {Level{.kind = Kind::kSeries, .key = "kaamelott|2005", .title = "Kaamelott"},
            Level{.kind = Kind::kSeason, .index = season, .title = "Saison " + std::to_string(season)},
            Level{.kind = Kind::kEpisode, .index = episode, .title = "Épisode " + std::to_string(episode)}};
  }
  LinkRequest Request(int file, int library, std::vector<Level> chain, std::string edition = "") {
    return LinkRequest{.file_id = Id(file),
                       .library_id = Id(library),
                       .chain = std::move(chain),
                       .edition = std::move(edition),
                       .size = 1000,
                       .now = FromUnixMilli(5000)};
  }
  // The item, edition label and version of a file ("item|label|version" with #ids), and its state.
  std::string Placed(int file) {
    return One(
        "SELECT i.id, e.label, v.id, f.identify_state FROM media_files f JOIN media_versions v ON v.id = f.version_id "
        "JOIN editions e ON e.id = v.edition_id JOIN media_items i ON i.id = e.item_id WHERE f.id = ?",
        {Id(file).Bytes()});
  }
  std::string ItemOf(int file) {
    return One(
        "SELECT e.item_id FROM media_files f JOIN media_versions v ON v.id = f.version_id "
        "JOIN editions e ON e.id = v.edition_id WHERE f.id = ?",
        {Id(file).Bytes()});
  }
  std::string Count(const std::string& table) { return One("SELECT count(*) FROM " + table); }

  std::shared_ptr<Store> store_;
};

TEST_F(LinkTest, EpisodesMeetUnderTheirSeriesAndSeason) {
  // Kaamelott (match key "kaamelott" in the fixture) is found again by key.
  Exec(Sprintf("UPDATE media_items SET match_key = 'kaamelott|2005', provider_checked_at = 9 WHERE id = %s",
               Lit(kKaamelott)));
  AddFile(60, kSeriesSrc, "Kaamelott/S01E03.mkv");
  ASSERT_TRUE(store_->Link(ctx_, Request(60, kSeries, Episode(1, 3))));
  EXPECT_EQ(One("SELECT parent_id, root_id, index_number, title FROM media_items WHERE id = (" +
                std::string("SELECT e.item_id FROM media_files f JOIN media_versions v ON v.id = f.version_id "
                            "JOIN editions e ON e.id = v.edition_id WHERE f.id = ") +
                Lit(60) + ")"),
            Sprintf("#%d|#%d|3|Épisode 3", kSeason1, kKaamelott));
  // A new episode clears the series' provider check; the season was found, not made.
  EXPECT_EQ(One(Sprintf("SELECT provider_checked_at FROM media_items WHERE id = %s", Lit(kKaamelott))), "NULL");
  EXPECT_EQ(Count("media_items WHERE kind = 'season'"), "2");

  // A second episode of a new season in the same way: one season and one episode more.
  Exec(Sprintf("UPDATE media_items SET provider_checked_at = 9 WHERE id = %s", Lit(kKaamelott)));
  AddFile(61, kSeriesSrc, "Kaamelott/S03E01.mkv");
  AddFile(62, kSeriesSrc, "Kaamelott/S03E02.mkv");
  ASSERT_TRUE(store_->Link(ctx_, Request(61, kSeries, Episode(3, 1))));
  Exec(Sprintf("UPDATE media_items SET provider_checked_at = 9 WHERE id = %s", Lit(kKaamelott)));
  ASSERT_TRUE(store_->Link(ctx_, Request(62, kSeries, Episode(3, 2))));
  EXPECT_EQ(Count("media_items WHERE kind = 'season'"), "3");
  EXPECT_EQ(Count("media_items WHERE kind = 'series'"), "1");
  EXPECT_EQ(One(Sprintf("SELECT provider_checked_at FROM media_items WHERE id = %s", Lit(kKaamelott))), "NULL");
  // The new season got its shown title and no search rows (only works are indexed).
  EXPECT_EQ(One("SELECT title, sort_title, match_state FROM media_items WHERE kind = 'season' AND index_number = 3"),
            "Saison 3|saison 3|unmatched");
  EXPECT_EQ(Placed(62).substr(Placed(62).size() - 7), "|linked");
}

TEST_F(LinkTest, ProviderIdentifiersFindTheWork) {
  Exec(Sprintf("INSERT INTO external_ids VALUES (%s, %s, 'tmdb', '194')", Lit(kAmelie), Lit(kFilms)));
  Exec(Sprintf("INSERT INTO external_ids VALUES (%s, %s, 'imdb', 'tt0211915')", Lit(kKaamelott), Lit(kSeries)));
  AddFile(60, kFilmsSrc, "Le.Fabuleux.Destin.mkv");
  AddFile(61, kFilmsSrc, "Other.mkv");
  // Held by Amélie under another title: the file joins Amélie.
  ASSERT_TRUE(store_->Link(ctx_, Request(60, kFilms, {Movie("Le Fabuleux Destin", 2001, ExternalIDs{{"tmdb", "194"}})})));
  EXPECT_EQ(ItemOf(60), Sprintf("#%d", kAmelie));
  // The title from the file joins Amélie's values, but the NFO-less file name ranks lowest.
  EXPECT_EQ(One(Sprintf("SELECT title, match_state FROM media_items WHERE id = %s", Lit(kAmelie))), "Le Fabuleux Destin|auto");

  // An identifier held by an item of another kind (here in another library, so the insert
  // is allowed) does not find it: the key decides, and a new film is made.
  ASSERT_TRUE(store_->Link(ctx_, Request(61, kFilms, {Movie("Other", 0, ExternalIDs{{"imdb", "tt0211915"}})})));
  EXPECT_EQ(One("SELECT kind, title, match_key FROM media_items WHERE match_key = 'Other|0'"), "movie|Other|Other|0");
  EXPECT_EQ(Count("external_ids WHERE external_id = 'tt0211915'"), "2");
}

TEST_F(LinkTest, CopiesShareAVersionAndEditionsSplit) {
  std::string fp = "x'" + std::string(64, 'a') + "'";
  AddFile(60, kFilmsSrc, "disk1/Heat.1995.mkv", {}, "present", 4000, fp);
  AddFile(61, kFilmsSrc, "disk2/Heat.1995.mkv", {}, "present", 4000, fp);
  AddFile(62, kFilmsSrc, "Heat.1995.720p.mkv", {}, "present", 2000, fp);
  AddFile(63, kFilmsSrc, "Heat.1995.Directors.Cut.mkv");
  auto req = [&](int file, int64_t size, std::string edition = "") {
    LinkRequest r = Request(file, kFilms, {Movie("Heat", 1995)}, std::move(edition));
    r.size = size;
    if (file != 63) r.fingerprint = std::vector<uint8_t>(32, 0xaa);
    return r;
  };
  ASSERT_TRUE(store_->Link(ctx_, req(60, 4000)));
  ASSERT_TRUE(store_->Link(ctx_, req(61, 4000)));
  ASSERT_TRUE(store_->Link(ctx_, req(62, 2000)));
  ASSERT_TRUE(store_->Link(ctx_, req(63, 1000, "Director's Cut")));
  EXPECT_EQ(Placed(60), Placed(61));  // the same file on two disks
  EXPECT_NE(Placed(60), Placed(62));  // another encode
  EXPECT_EQ(ItemOf(60), ItemOf(62));
  EXPECT_EQ(ItemOf(60), ItemOf(63));
  EXPECT_EQ(Count("editions WHERE item_id = (SELECT id FROM media_items WHERE match_key = 'Heat|1995')"), "2");

  // Identified again into the edition where it already was: not a copy of itself.
  std::string before = Placed(60);
  Exec(Sprintf("UPDATE media_files SET identify_state = 'pending' WHERE id = %s", Lit(61)));
  Exec(Sprintf("DELETE FROM media_files WHERE id = %s", Lit(60)));
  ASSERT_TRUE(store_->Link(ctx_, req(61, 4000)));
  EXPECT_NE(Placed(61), before);
}

TEST_F(LinkTest, AFailedLinkWritesNothing) {
  AddFile(60, kFilmsSrc, "Nouveau.mkv");
  const std::string items = Count("media_items"), values = Count("metadata_values");
  LinkRequest r = Request(60, kFilms, {Movie("Nouveau", 2020)});
  // An age no table accepts: the item was made and its values written before the
  // resolution breaks the check.
  r.chain[0].values.push_back(*V(kFieldAgeMin, kSourceNFO, int64_t{7}));
  Status st = store_->Link(ctx_, r);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("catalog store: movie: ") ||
              st.error().Message().starts_with("catalog store: resolve: "))
      << st.error().Message();
  EXPECT_EQ(Count("media_items"), items);
  EXPECT_EQ(Count("metadata_values"), values);
  EXPECT_EQ(One(Sprintf("SELECT identify_state, version_id FROM media_files WHERE id = %s", Lit(60))), "pending|NULL");

  EXPECT_TRUE(Is(store_->Link(ctx_, Request(60, kFilms, {})).error(), kErrEmptyChain));
  EXPECT_EQ(store_->Link(ctx_, Request(60, kFilms, {})).error().Message(), "catalog store: empty chain");

  // A level with an empty title makes an item titled "?".
  Level blank{.kind = Kind::kMovie, .key = "|"};
  ASSERT_TRUE(store_->Link(ctx_, Request(60, kFilms, {blank})));
  EXPECT_EQ(One("SELECT title, sort_title FROM media_items WHERE match_key = '|'"), "?|?");
}

TEST_F(LinkTest, FilesToIdentifyAndMarks) {
  AddFile(60, kFilmsSrc, "b.mkv");
  AddFile(61, kFilmsSrc, ".quillmere/7/Heat.1995.mkv.part", {}, "settling");
  AddFile(62, kFilmsSrc, ".quillmere/stray.mkv");
  AddFile(63, kFilmsSrc, "a.mkv", {}, "missing");
  Exec(Sprintf("UPDATE media_files SET tags = '{\"artist\":\"X\",\"n\":1}', quick_fingerprint = x'%s' WHERE id = %s",
               std::string(64, 'b'), Lit(60)));
  Exec(Sprintf("INSERT INTO media_arrivals (file_id, download_id, name, tmdb_id, bytes_total, updated_at) "
               "VALUES (%s, %s, 'Heat (1995)', 949, 10, 1)",
               Lit(61), Lit(7)));
  std::vector<FileRef> files = store_->ToIdentify(ctx_, Id(kFilmsSrc), false, 10).value();
  ASSERT_EQ(files.size(), 3u);
  EXPECT_EQ(files[0].rel_path, ".quillmere/7/Heat.1995.mkv.part");
  EXPECT_EQ(files[0].name, "Heat (1995)");
  EXPECT_EQ(files[0].tmdb, 949);
  EXPECT_EQ(files[1].rel_path, ".quillmere/stray.mkv");
  EXPECT_EQ(files[1].name, "");
  EXPECT_EQ(files[2].rel_path, "b.mkv");
  EXPECT_EQ(files[2].tags, (std::map<std::string, std::string>{{"artist", "X"}}));
  EXPECT_EQ(files[2].fingerprint, std::vector<uint8_t>(32, 0xbb));
  EXPECT_EQ(store_->PendingIdentification(ctx_, Id(kFilmsSrc)).value(), 3);
  EXPECT_TRUE(store_->ToIdentify(ctx_, Id(kFilmsSrc), true, 10).value().empty());

  ASSERT_TRUE(store_->MarkFile(ctx_, Id(60), IdentifyState::kExtra, FromUnixMilli(777)));
  EXPECT_EQ(One(Sprintf("SELECT identify_state, updated_at FROM media_files WHERE id = %s", Lit(60))), "extra|777");
  EXPECT_EQ(store_->PendingIdentification(ctx_, Id(kFilmsSrc)).value(), 2);
}

}  // namespace
}  // namespace quillmere::catalog::sqlstore
