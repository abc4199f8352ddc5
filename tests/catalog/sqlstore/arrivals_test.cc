// Arrivals: a download's file shown in the catalogue until it lands or is withdrawn.
#include <gtest/gtest.h>

#include "catalog/sqlstore/store.h"
#include "testing/catalog_fixture.h"

namespace quillmere::catalog::sqlstore {
namespace {

// Times are passed in as milliseconds through At, so the tests can tell which call last wrote a
// row. Rows are read back as text, columns joined by "|".
class ArrivalsTest : public testing::CatalogFixture {
 protected:
  void SetUp() override {
    CatalogFixture::SetUp();
    store_ = New(db());
  }
  // A download of a film into the films library's staging folder.
  catalog::Arrival Download(int download, std::string name = "Amelie.2001.1080p.mkv") {
    catalog::Arrival a;
    a.download_id = Id(download);
    a.source_id = Id(kFilmsSrc);
    // Built before the next line moves name away; swapped, the path would hold a moved-from
    // string.
    a.rel_path = Sprintf(".quillmere/%d/%s.part", download, name);
    a.name = std::move(name);
    a.tmdb = 194;
    a.total = 1000;
    a.done = 100;
    a.rate_bps = 50;
    return a;
  }
  std::string File(const id::ID& f) {
    return One("SELECT rel_path, presence, size_bytes, analysis_version FROM media_files WHERE id = ?", {f.Bytes()});
  }
  std::string ArrivalRow(int download) {
    return One(
        "SELECT name, tmdb_id, bytes_total, bytes_done, rate_bps, state, updated_at FROM media_arrivals "
        "WHERE download_id = ?",
        {Id(download).Bytes()});
  }
  Time At(int64_t ms) { return FromUnixMilli(ms); }

  std::shared_ptr<Store> store_;
};

TEST_F(ArrivalsTest, DeclaredOnceWithItsValuesBounded) {
  catalog::Arrival a = Download(200);
  id::ID f = store_->DeclareArrival(ctx_, At(5000), a).value();
  // While the download runs, the file is "settling" at its staging path, with the announced total
  // of 1000 as its size rather than the 100 bytes done.
  EXPECT_EQ(File(f), ".quillmere/200/Amelie.2001.1080p.mkv.part|settling|1000|0");
  EXPECT_EQ(One("SELECT quick_fingerprint, mtime, presence_since, first_seen_at, identify_state FROM media_files "
                "WHERE id = ?",
                {f.Bytes()}),
            "NULL|5000|5000|5000|pending");
  EXPECT_EQ(ArrivalRow(200), "Amelie.2001.1080p.mkv|194|1000|100|50|running|5000");
  // Declaring again keeps the first file, whatever the new values.
  a.total = 2000;
  // The second call returns the same id and writes nothing: the total stays 1000, not 2000, and
  // updated_at stays 5000.
  EXPECT_EQ(store_->DeclareArrival(ctx_, At(6000), a).value(), f);
  EXPECT_EQ(One("SELECT count(*) FROM media_files WHERE rel_path LIKE '.quillmere/200/%'"), "1");
  EXPECT_EQ(ArrivalRow(200), "Amelie.2001.1080p.mkv|194|1000|100|50|running|5000");

  // A name over 255 bytes with a two-byte letter across byte 255 is cut before the letter.
  catalog::Arrival longer = Download(201, std::string(254, 'a') + "é" + std::string(20, 'b'));
  longer.done = 5000;
  longer.rate_bps = -3;
  longer.tmdb = -1;
  longer.paused = true;
  ASSERT_TRUE(store_->DeclareArrival(ctx_, At(7000), longer));
  // The letter takes bytes 255 and 256, so 254 bytes remain. The done count of 5000 is cut to the
  // total of 1000, and the negative rate and tmdb become 0.
  EXPECT_EQ(ArrivalRow(201), std::string(254, 'a') + "|0|1000|1000|0|paused|7000");
  catalog::Arrival negative = Download(202);
  negative.done = -5;
  ASSERT_TRUE(store_->DeclareArrival(ctx_, At(7000), negative));
  EXPECT_EQ(One("SELECT bytes_done FROM media_arrivals WHERE download_id = ?", {Id(202).Bytes()}), "0");

  // Progress is bounded the same way; a download without arrival changes nothing.
  struct Step {
    int64_t done, rate;
    bool paused;
    const char* want;
  };
  const Step steps[] = {
      {400, 80, false, "400|80|running"},
      {1500, 80, false, "1000|80|running"},
      {-1, -9, true, "0|0|paused"},
  };
  for (const auto& s : steps) {
    ASSERT_TRUE(store_->UpdateArrival(ctx_, Id(200), s.done, s.rate, s.paused, At(8000)));
    EXPECT_EQ(One("SELECT bytes_done, rate_bps, state FROM media_arrivals WHERE download_id = ?", {Id(200).Bytes()}),
              s.want);
  }
  // Succeeds although download 299 was never declared, so a late progress report is no error.
  EXPECT_TRUE(store_->UpdateArrival(ctx_, Id(299), 1, 1, false, At(8000)));

  // Incomplete declarations write nothing.
  for (auto change : {+[](catalog::Arrival& x) { x.name.clear(); }, +[](catalog::Arrival& x) { x.total = 0; },
                      +[](catalog::Arrival& x) { x.rel_path.clear(); }}) {
    catalog::Arrival bad = Download(203);
    change(bad);
    Result<id::ID> r = store_->DeclareArrival(ctx_, At(9000), bad);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), kErrArrivalIncomplete));
    EXPECT_EQ(r.error().Message(), "catalog store: arrival without name, size or path");
  }
  EXPECT_EQ(ArrivalRow(203), "<none>");
}

TEST_F(ArrivalsTest, ReadByFile) {
  id::ID f = store_->DeclareArrival(ctx_, At(5000), Download(200)).value();
  EXPECT_TRUE(store_->Arrivals(ctx_, {}).value().empty());
  // Files without an arrival are left out of the map rather than given an empty entry, so two ids
  // asked for give one result.
  auto all = store_->Arrivals(ctx_, {f, Id(kAmelieFile)}).value();
  ASSERT_EQ(all.size(), 1u);
  const catalog::Arrival& a = all.at(f);
  EXPECT_EQ(a.file_id, f);
  EXPECT_EQ(a.download_id, Id(200));
  EXPECT_EQ(a.source_id, Id(kFilmsSrc));
  EXPECT_EQ(a.rel_path, ".quillmere/200/Amelie.2001.1080p.mkv.part");
  EXPECT_EQ(a.name, "Amelie.2001.1080p.mkv");
  EXPECT_EQ(a.tmdb, 194);
  EXPECT_EQ(a.total, 1000);
  EXPECT_EQ(a.done, 100);
  EXPECT_EQ(a.rate_bps, 50);
  EXPECT_FALSE(a.paused);
  EXPECT_EQ(UnixMilli(a.updated_at), 5000);
  EXPECT_EQ(store_->Arrival(ctx_, f).value()->name, "Amelie.2001.1080p.mkv");
  EXPECT_FALSE(store_->Arrival(ctx_, Id(kAmelieFile)).value());
}

TEST_F(ArrivalsTest, FinishMovesTheFileIntoPlace) {
  id::ID f = store_->DeclareArrival(ctx_, At(5000), Download(200)).value();
  // Identified while arriving: linked to a version of its own.
  Exec("UPDATE media_files SET version_id = ?, identify_state = 'linked', analysis_version = 2 WHERE id = ?",
       {Id(kAmelieVer).Bytes(), f.Bytes()});
  // The path, size and modification time come from the arguments, here 990 bytes and 4000, and
  // replace those declared at the start.
  FinishedArrival done =
      store_->FinishArrival(ctx_, Id(200), Id(kFilmsSrc), "Amelie (2001)/Amelie.2001.1080p.mkv", 990, 4000, At(9000))
          .value();
  EXPECT_EQ(done.file_id, f);
  EXPECT_TRUE(done.moved);
  // The analysis version drops from 2 back to 0, since what was analysed was the partial file.
  EXPECT_EQ(File(f), "Amelie (2001)/Amelie.2001.1080p.mkv|present|990|0");
  // The link to the version and its "linked" state survive the move, so work identified during the
  // download is not lost.
  EXPECT_EQ(One("SELECT mtime, presence_since, last_seen_at, missed_scans, version_id, identify_state "
                "FROM media_files WHERE id = ?",
                {f.Bytes()}),
            "4000|9000|9000|0|#41|linked");
  EXPECT_FALSE(store_->Arrival(ctx_, f).value());
  // Finishing again, or a download never declared: nothing, no error.
  for (int download : {200, 299}) {
    // The first finish removed the arrival row, so a repeated call has nothing to act on and
    // returns a zero id.
    FinishedArrival none = store_->FinishArrival(ctx_, Id(download), Id(kFilmsSrc), "x.mkv", 1, 1, At(9000)).value();
    EXPECT_FALSE(none.moved);
    EXPECT_TRUE(none.file_id.IsZero());
  }
}

TEST_F(ArrivalsTest, FinishAfterTheScannerOrInAnotherLibraryDeletesTheArrival) {
  // The scanner found the final file first.
  id::ID f = store_->DeclareArrival(ctx_, At(5000), Download(200)).value();
  // A file row now holds the destination path before the download finishes, so the arrival cannot
  // take it.
  AddFile(90, kFilmsSrc, "Amelie (2001)/final.mkv");
  FinishedArrival r =
      store_->FinishArrival(ctx_, Id(200), Id(kFilmsSrc), "Amelie (2001)/final.mkv", 990, 4000, At(9000)).value();
  EXPECT_FALSE(r.moved);
  EXPECT_EQ(File(f), ".quillmere/200/Amelie.2001.1080p.mkv.part|deleted|1000|0");
  // The scanner's row is left as it was: its size stays 1000, not the 990 given to FinishArrival.
  EXPECT_EQ(File(Id(90)), "Amelie (2001)/final.mkv|present|1000|0");
  EXPECT_EQ(ArrivalRow(200), "<none>");

  // The file landed in a source of another library.
  id::ID g = store_->DeclareArrival(ctx_, At(5000), Download(201)).value();
  // The arrival was declared in kFilmsSrc. Rather than moving across libraries, its file row is
  // marked deleted at the time of the call.
  r = store_->FinishArrival(ctx_, Id(201), Id(kFilms2Src), "Amelie.mkv", 990, 4000, At(9000)).value();
  EXPECT_FALSE(r.moved);
  EXPECT_EQ(One("SELECT presence, presence_since, updated_at FROM media_files WHERE id = ?", {g.Bytes()}),
            "deleted|9000|9000");
}

TEST_F(ArrivalsTest, Withdraw) {
  id::ID f = store_->DeclareArrival(ctx_, At(5000), Download(200)).value();
  ASSERT_TRUE(store_->WithdrawArrival(ctx_, At(6000), Id(200)));
  EXPECT_EQ(ArrivalRow(200), "<none>");
  EXPECT_EQ(One("SELECT presence, presence_since FROM media_files WHERE id = ?", {f.Bytes()}), "deleted|6000");
  // A second withdrawal succeeds without touching the row: presence_since keeps 6000, the time of
  // the first.
  ASSERT_TRUE(store_->WithdrawArrival(ctx_, At(7000), Id(200)));
  EXPECT_EQ(One("SELECT presence_since FROM media_files WHERE id = ?", {f.Bytes()}), "6000");
  // The path is free again for a new declaration of another download.
  EXPECT_TRUE(store_->DeclareArrival(ctx_, At(8000), Download(201)));
}

TEST_F(ArrivalsTest, TheWorkOfADownload) {
  id::ID f = store_->DeclareArrival(ctx_, At(5000), Download(200)).value();
  const std::string final_path = "Amelie (2001)/Amelie.2001.1080p.mkv";
  // Not identified yet: no work.
  EXPECT_FALSE(store_->WorkOfDownload(ctx_, final_path, Id(200), Id(kFilms)).value());
  Exec("UPDATE media_files SET version_id = ? WHERE id = ?", {Id(kAmelieCutVer).Bytes(), f.Bytes()});
  // The French still has the lower id, 82, and the logo and poster come before both stills, so
  // only the preference by kind and language can lead to 83.
  Exec(Sprintf(
      "INSERT INTO artwork_assets (id, item_id, kind, source, remote_path, language, created_at) VALUES "
      "(%s, %s, 'logo', 'provider:tmdb', '/l.png', '', 1), (%s, %s, 'poster', 'provider:tmdb', '/p.jpg', '', 1), "
      "(%s, %s, 'still', 'local:x', '/s1.jpg', 'fr', 1), (%s, %s, 'still', 'provider:tmdb', '/s2.jpg', '', 1)",
      Lit(80), Lit(kAmelie), Lit(81), Lit(kAmelie), Lit(82), Lit(kAmelie), Lit(83), Lit(kAmelie)));
  // No file has final_path yet, so the work is reached through the arrival of download 200. The
  // first value() opens the Result, the second the optional.
  DownloadWork w = store_->WorkOfDownload(ctx_, final_path, Id(200), Id(kFilms)).value().value();
  EXPECT_EQ(w.id, Id(kAmelie));
  EXPECT_EQ(w.kind, Kind::kMovie);
  EXPECT_EQ(w.title, "Amélie");
  EXPECT_EQ(w.artwork_id, Id(83));  // a still before a poster, without language first
  EXPECT_FALSE(w.gone);

  // Waiting for a person: in review, or a film the providers were asked about.
  struct Case {
    const char* state;
    const char* checked_at;
    bool want;
  };
  // A film in review qualifies without a provider check, an unmatched one only after it. "auto"
  // and "manual" never do, even with a check time.
  const Case cases[] = {{"pending_review", "NULL", true},
                        {"unmatched", "5", true},
                        {"unmatched", "NULL", false},
                        {"auto", "5", false},
                        {"manual", "5", false}};
  for (const auto& c : cases) {
    // The check time is written into the SQL text unquoted, so that "NULL" becomes a real null and
    // not a string.
    Exec(Sprintf("UPDATE media_items SET match_state = '%s', provider_checked_at = %s WHERE id = %s", c.state,
                 c.checked_at, Lit(kAmelie)));
    std::optional<WorkTitle> t = store_->WorkToIdentify(ctx_, final_path, Id(200), Id(kFilms)).value();
    EXPECT_EQ(t.has_value(), c.want) << c.state << " " << c.checked_at;
    if (t) {
      EXPECT_EQ(t->title, "Amélie");
    }
  }

  // Once landed, the work is found by the final path in the library (not another's).
  Exec(Sprintf("UPDATE media_items SET match_state = 'pending_review' WHERE id = %s", Lit(kAmelie)));
  ASSERT_TRUE(store_->FinishArrival(ctx_, Id(200), Id(kFilmsSrc), final_path, 1, 1, At(9000)).value().moved);
  EXPECT_TRUE(store_->WorkToIdentify(ctx_, final_path, Id(200), Id(kFilms)).value());
  EXPECT_FALSE(store_->WorkToIdentify(ctx_, final_path, Id(200), Id(kFilms2)).value());
  // Finishing removed the arrival, so the download id no longer leads to the file; with an empty
  // path nothing is found.
  EXPECT_FALSE(store_->WorkToIdentify(ctx_, "", Id(200), Id(kFilms)).value());
  // A deleted file is no work to identify, but still names the download's work, gone.
  Exec("UPDATE media_files SET presence = 'deleted' WHERE id = ?", {f.Bytes()});
  EXPECT_FALSE(store_->WorkToIdentify(ctx_, final_path, Id(200), Id(kFilms)).value());
  DownloadWork gone = store_->WorkOfDownload(ctx_, final_path, Id(200), Id(kFilms)).value().value();
  EXPECT_TRUE(gone.gone);
  // A live file at the same place is preferred.
  AddFile(90, kFilmsSrc, final_path, kEp101Ver);
  DownloadWork live = store_->WorkOfDownload(ctx_, final_path, Id(200), Id(kFilms)).value().value();
  EXPECT_FALSE(live.gone);
  // An episode's file names its series as the work, not the episode.
  EXPECT_EQ(live.id, Id(kKaamelott));
  EXPECT_EQ(live.kind, Kind::kSeries);
  EXPECT_FALSE(live.artwork_id);
}

}  // namespace
}  // namespace quillmere::catalog::sqlstore
