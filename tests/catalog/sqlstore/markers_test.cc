// The store's side of season markers and seek previews: the episode files a comparison
// reads, the season's one write, the files the previews job makes sheets of and the keys of
// the files that still exist.
#include <gtest/gtest.h>

#include "catalog/markers.h"
#include "catalog/sqlstore/store.h"
#include "testing/catalog_fixture.h"

namespace quillmere::catalog::sqlstore {
namespace {

class MarkerStoreTest : public testing::CatalogFixture {
 protected:
  void SetUp() override {
    CatalogFixture::SetUp();
    store_ = New(db());
    for (int f : {kEp101File, kEp102File, kEp201File}) Analyse(f, 1800000);
    // Episode 1: two audio streams, neither default; a forced subtitle and a default one.
    AddStream(kEp101File, {.index = 0, .kind = "video", .codec = "h264"});
    AddStream(kEp101File, {.index = 2, .kind = "audio", .codec = "aac"});
    AddStream(kEp101File, {.index = 1, .kind = "audio", .codec = "ac3"});
    AddStream(kEp101File, {.index = 3, .kind = "subtitle", .codec = "subrip", .forced = true});
    AddStream(kEp101File, {.index = 5, .kind = "subtitle", .codec = "ass"});
    AddStream(kEp101File, {.index = 4, .kind = "subtitle", .codec = "webvtt", .is_default = true});
    // Episode 2: a default audio stream; only forced or image subtitles.
    AddStream(kEp102File, {.index = 1, .kind = "audio", .codec = "aac"});
    AddStream(kEp102File, {.index = 2, .kind = "audio", .codec = "aac", .is_default = true});
    AddStream(kEp102File, {.index = 3, .kind = "subtitle", .codec = "hdmv_pgs_subtitle"});
    AddStream(kEp102File, {.index = 4, .kind = "subtitle", .codec = "subrip", .forced = true});
  }
  std::string List() {
    Result<std::vector<MarkerEpisode>> eps = store_->MarkerEpisodes(ctx_, Id(kSeries));
    if (!eps) return "error: " + eps.error().Message();
    std::string out;
    for (const MarkerEpisode& e : *eps) {
      out += Sprintf("%s a%d s%d %d %s%s;", e.rel_path, e.audio_index, e.subtitle_index, e.duration_ms,
                     e.season_id == Id(kSeason1) ? "S1" : "S2", e.checked ? " checked" : "");
    }
    return out;
  }
  std::shared_ptr<Store> store_;
};

TEST_F(MarkerStoreTest, ListsTheEpisodesThatCanBeCompared) {
  EXPECT_EQ(List(),
            "Kaamelott/S01E01.mkv a1 s4 1800000 S1;Kaamelott/S01E02.mkv a2 s-1 1800000 S1;"
            "Kaamelott/S02E01.mkv a-1 s-1 1800000 S2;");
  // Offline sources, missing files and files not analysed are left out.
  Exec(Sprintf("UPDATE media_analyses SET status = 'unreadable' WHERE file_id = %s", Lit(kEp102File)));
  Exec(Sprintf("UPDATE media_files SET presence = 'missing' WHERE id = %s", Lit(kEp201File)));
  EXPECT_EQ(List(), "Kaamelott/S01E01.mkv a1 s4 1800000 S1;");
  Exec(Sprintf("UPDATE library_sources SET state = 'unavailable' WHERE id = %s", Lit(kSeriesSrc)));
  EXPECT_EQ(List(), "");
}

TEST_F(MarkerStoreTest, SavesASeasonWhole) {
  std::vector<MarkerEpisode> season = store_->MarkerEpisodes(ctx_, Id(kSeries)).value();
  season.resize(2);
  MarkerMap found = {{Id(kEp101File), {{"recap", 0, 20000}, {"intro", 25000, 65000}, {"credits", 1700000, 1800000}}}};
  ASSERT_TRUE(store_->SaveMarkers(ctx_, season, found, FromUnixMilli(777)));
  EXPECT_EQ(List(),
            "Kaamelott/S01E01.mkv a1 s4 1800000 S1 checked;Kaamelott/S01E02.mkv a2 s-1 1800000 S1 checked;"
            "Kaamelott/S02E01.mkv a-1 s-1 1800000 S2;");
  std::vector<Marker> shown = store_->Markers(ctx_, Id(kEp101File)).value();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[1].kind, "intro");
  EXPECT_EQ(One(Sprintf("SELECT checked_at FROM media_marker_checks WHERE file_id = %s", Lit(kEp102File))), "777");

  // A replaced file reads back unchecked.
  Exec(Sprintf("UPDATE media_files SET size_bytes = 2000 WHERE id = %s", Lit(kEp102File)));
  EXPECT_NE(List().find("S01E02.mkv a2 s-1 1800000 S1;"), std::string::npos) << List();

  // A marker the table refuses rolls the whole season back.
  MarkerMap bad = {{Id(kEp101File), {{"intro", 1000, 2000}}}, {Id(kEp102File), {{"intro", 5000, 5000}}}};
  EXPECT_FALSE(store_->SaveMarkers(ctx_, season, bad, FromUnixMilli(888)));
  EXPECT_EQ(store_->Markers(ctx_, Id(kEp101File)).value().size(), 3u);
  EXPECT_EQ(One(Sprintf("SELECT checked_at FROM media_marker_checks WHERE file_id = %s", Lit(kEp101File))), "777");

  // An empty map removes the old markers and records the checks.
  ASSERT_TRUE(store_->SaveMarkers(ctx_, season, {}, FromUnixMilli(999)));
  EXPECT_TRUE(store_->Markers(ctx_, Id(kEp101File)).value().empty());
  EXPECT_EQ(One(Sprintf("SELECT size_bytes, checked_at FROM media_marker_checks WHERE file_id = %s", Lit(kEp102File))),
            "1000|999");
}

TEST_F(MarkerStoreTest, PreviewCandidatesAndKeys) {
  // A film of two hours with HDR video, a 59-second clip, an audio-only file.
  Analyse(kAmelieFile, 7200000);
  AddStream(kAmelieFile, {.index = 1, .kind = "video", .width = 3840, .height = 2160, .hdr = "hdr10"});
  AddStream(kAmelieFile, {.index = 0, .kind = "audio"});
  AddStream(kAmelieFile, {.index = 2, .kind = "video", .width = 320, .height = 240});
  Analyse(kAmelieCutFile, 59000);
  AddStream(kAmelieCutFile, {.index = 0, .kind = "video", .width = 1920, .height = 1080});
  AddFile(60, kFilmsSrc, "a-song.flac", kAmelieVer);
  Analyse(60, 300000);
  AddStream(60, {.index = 0, .kind = "audio"});
  AddFile(61, kFilmsSrc, "pending.mkv");  // not linked to a version
  Analyse(61, 300000);
  AddStream(61, {.index = 0, .kind = "video"});
  std::vector<PreviewFile> files = store_->PreviewFiles(ctx_, Id(kFilmsSrc)).value();
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0].file_id, Id(kAmelieFile));
  EXPECT_EQ(files[0].video_index, 1);
  EXPECT_EQ(files[0].width, 3840);
  EXPECT_EQ(files[0].hdr, "hdr10");
  EXPECT_EQ(files[0].duration_ms, 7200000);

  Exec(Sprintf("UPDATE media_files SET presence = 'deleted' WHERE id = %s", Lit(kVacancesFile)));
  std::vector<PreviewFile> keys = store_->PreviewKeys(ctx_).value();
  EXPECT_EQ(keys.size(), 7u);  // the seeded files and the two added, but the deleted one
  for (const PreviewFile& k : keys) EXPECT_NE(k.file_id, Id(kVacancesFile));
}

}  // namespace
}  // namespace quillmere::catalog::sqlstore
