// The named queries of scanning: runs, file rows and their presence states.
#include <gtest/gtest.h>

#include <set>

#include "dbgen/libraries.h"
#include "dbgen/scanning.h"
#include "testing/catalog_fixture.h"

namespace quillmere::dbgen {
namespace {

using sqlitedb::Bytes;

// Writes go through the writer handle and checks read back through the reader handle, so a test
// judges a query by what it left in the database. Rows are named by small integers, which B turns
// into key bytes.
class ScanningQueriesTest : public testing::CatalogFixture {
 protected:
  static Bytes B(int n) { return Id(n).Bytes(); }
  sqlitedb::DBTX& w() { return db_->Writer(); }
  sqlitedb::DBTX& r() { return db_->Reader(); }
  // presence, presence_since, missed_scans, analysis_version, last_seen_at of a file.
  std::tuple<std::string, int64_t, int64_t, int64_t, int64_t> Row(int file) {
    // Columns are scanned by position, so the SELECT list and the std::get indices must keep the
    // same order; the tests also pick single columns by these indices, such as 3 for
    // analysis_version.
    return sqlitedb::QueryOne<std::tuple<std::string, int64_t, int64_t, int64_t, int64_t>>(
               ctx_, r(),
               "SELECT presence, presence_since, missed_scans, analysis_version, last_seen_at FROM media_files "
               "WHERE id = ?",
               {B(file)},
               [](sqlitedb::Rows& rows, auto& t) {
                 return rows.Scan(std::get<0>(t), std::get<1>(t), std::get<2>(t), std::get<3>(t), std::get<4>(t));
               })
        .value();
  }
  // The five trailing times are all 7, so a 7 read back later is a value that the tested query
  // left alone. A failed ASSERT here leaves only this helper, and the test goes on.
  void Insert(int file, std::string path, std::string presence = "present") {
    ASSERT_TRUE(InsertFile(ctx_, w(), {B(file), B(kFilmsSrc), path, 10, 5, {}, presence, 7, 7, 7, 7, 7}));
  }
};

TEST_F(ScanningQueriesTest, PresenceTransitions) {
  Insert(60, "a.mkv");
  // Missing twice: the time of the first mark stays, the count grows.
  ASSERT_TRUE(MarkFileMissing(ctx_, w(), {100, B(60)}));
  ASSERT_TRUE(MarkFileMissing(ctx_, w(), {200, B(60)}));
  ASSERT_TRUE(MarkFileMissing(ctx_, w(), {300, B(60)}));
  // The 7 in last_seen_at is still the one from the insert: a mark is not a sighting.
  EXPECT_EQ(Row(60), std::make_tuple(std::string("missing"), int64_t{100}, int64_t{3}, int64_t{0}, int64_t{7}));
  // A missing row seen again comes back; with the content changed its analysis is reset.
  Exec(Sprintf("UPDATE media_files SET analysis_version = 4 WHERE id = %s", Lit(60)));
  // Size and time are the 10 and 5 of the insert and the flag before the id is false, so version 4
  // survives. The count goes back to 0 and both times move to 400.
  ASSERT_TRUE(UpdateFileSeen(ctx_, w(), {"a.mkv", 10, 5, {}, "present", 400, 400, false, B(60)}));
  EXPECT_EQ(Row(60), std::make_tuple(std::string("present"), int64_t{400}, int64_t{0}, int64_t{4}, int64_t{400}));
  ASSERT_TRUE(UpdateFileSeen(ctx_, w(), {"a.mkv", 11, 6, {}, "present", 500, 500, true, B(60)}));
  EXPECT_EQ(std::get<3>(Row(60)), 0);
  // Only a missing row is deleted.
  ASSERT_TRUE(MarkFileDeleted(ctx_, w(), {600, B(60)}));
  // The call above succeeded although it changed nothing, so its status does not tell a caller
  // whether the file was deleted.
  EXPECT_EQ(std::get<0>(Row(60)), "present");
  ASSERT_TRUE(MarkFileMissing(ctx_, w(), {700, B(60)}));
  ASSERT_TRUE(MarkFileDeleted(ctx_, w(), {800, B(60)}));
  EXPECT_EQ(std::get<0>(Row(60)), "deleted");
  // Deleted is final: neither a sighting nor a mark brings it back.
  ASSERT_TRUE(UpdateFileSeen(ctx_, w(), {"a.mkv", 10, 5, {}, "present", 900, 900, false, B(60)}));
  ASSERT_TRUE(MarkFileMissing(ctx_, w(), {900, B(60)}));
  // 800 is the time of the deletion and 500 the last sighting before it. The count is 1, not 4,
  // because the sighting at 400 cleared the first three marks and only the one at 700 followed.
  // Both calls at 900 succeed and leave the row as it was.
  EXPECT_EQ(Row(60), std::make_tuple(std::string("deleted"), int64_t{800}, int64_t{1}, int64_t{0}, int64_t{500}));
  // A deleted row does not block its path; a missing one does.
  Insert(61, "a.mkv");
  ASSERT_TRUE(MarkFileMissing(ctx_, w(), {1000, B(61)}));
  EXPECT_TRUE(sqlitedb::IsUniqueViolation(
      InsertFile(ctx_, w(), {B(62), B(kFilmsSrc), "a.mkv", 1, 1, {}, "present", 1, 1, 1, 1, 1}).error()));
}

TEST_F(ScanningQueriesTest, LiveFilesAndRuns) {
  Insert(60, "settling.mkv", "settling");
  Insert(61, "gone.mkv", "missing");
  Insert(62, "deleted.mkv", "deleted");
  Insert(63, "arriving.mkv", "settling");
  // Files 60 and 63 are both settling; the arrival row is what sets 63 apart and keeps it out of
  // the live list.
  Exec(Sprintf("INSERT INTO media_arrivals (file_id, download_id, name, bytes_total, updated_at) "
               "VALUES (%s, %s, 'Film', 100, 1)",
               Lit(63), Lit(99)));
  std::vector<LiveFilesRow> live = LiveFiles(ctx_, r(), B(kFilmsSrc)).value();
  std::set<std::string> paths;
  for (const auto& f : live) paths.insert(f.rel_path);
  // The two Amelie files come from the base fixture. Comparing as a set leaves the order of
  // LiveFiles unchecked.
  EXPECT_EQ(paths, (std::set<std::string>{"Amelie (2001)/amelie.mkv", "Amelie (2001)/amelie.dc.mkv", "settling.mkv",
                                          "gone.mkv"}));

  ASSERT_TRUE(StartScanRun(ctx_, w(), {B(70), B(kFilmsSrc), "full", 100}));
  ASSERT_TRUE(StartScanRun(ctx_, w(), {B(71), B(kFilmsSrc), "incremental", 200}));
  // The eight counters all differ, so a swapped column would show: 7 must come back as
  // files_settling and 8 as errors. The empty optional leaves finished_at null even for an aborted
  // run.
  ASSERT_TRUE(FinishScanRun(ctx_, w(), {"aborted", "empty_root", 1, 2, 3, 4, 5, 6, 7, 8, {}, B(71)}));
  std::vector<ScanRun> runs = LastScanRuns(ctx_, r(), {B(kFilmsSrc), 5}).value();
  ASSERT_EQ(runs.size(), 2u);
  // The newest run comes first: 71 was started with 200, 70 with 100.
  EXPECT_EQ(runs[0].id, B(71));
  EXPECT_EQ(runs[0].abort_reason, "empty_root");
  EXPECT_EQ(runs[0].files_settling, 7);
  EXPECT_EQ(runs[0].errors, 8);
  EXPECT_FALSE(runs[0].finished_at);
  EXPECT_EQ(runs[1].state, "running");
  // A limit of 0 means no rows, not an unlimited list.
  EXPECT_TRUE(LastScanRuns(ctx_, r(), {B(kFilmsSrc), 0}).value().empty());

  ASSERT_TRUE(SetSourceFullScan(ctx_, w(), {1234, B(kFilmsSrc)}));
  EXPECT_EQ(GetSource(ctx_, r(), B(kFilmsSrc)).value().last_full_scan_at, 1234);
}

}  // namespace
}  // namespace quillmere::dbgen
