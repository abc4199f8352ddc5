// The named queries of libraries, sources and the per-library statistics.
#include <gtest/gtest.h>

#include "dbgen/libraries.h"
#include "testing/accounts.h"
#include "testing/catalog_fixture.h"

namespace quillmere::dbgen {
namespace {

using sqlitedb::Bytes;
using testing::CatalogFixture;

class LibraryQueriesTest : public CatalogFixture {
 protected:
  static Bytes B(int n) { return Id(n).Bytes(); }
  sqlitedb::DBTX& w() { return db_->Writer(); }
  sqlitedb::DBTX& r() { return db_->Reader(); }
  void Shared(int id, std::string name) { ASSERT_TRUE(CreateLibrary(ctx_, w(), {B(id), name, "movies", {}, 1, 1})); }
  void Private(int id, int owner) {
    ASSERT_TRUE(testing::InsertAccount(ctx_, w(), B(owner)));
    ASSERT_TRUE(CreateLibrary(ctx_, w(), {B(id), "Moi", "private", B(owner), 1, 1}));
  }
  void Source(int id, int library, std::string root) {
    ASSERT_TRUE(CreateSource(ctx_, w(), {B(id), B(library), root, "online", 5, "", "local", 5, 5}));
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    std::vector<Library> all = ListLibraries(ctx_, r()).value();
    for (const Library& l : all) out.push_back(l.name);
    return out;
  }
};

TEST_F(LibraryQueriesTest, LibrariesListCountAndChange) {
  Shared(100, "gamma");
  Shared(101, "Beta");
  Shared(102, "alpha");
  Shared(103, "Émile");
  Private(104, 200);
  // The fixture's libraries too; lower() folds ASCII only, so É sorts after every ASCII letter.
  EXPECT_EQ(Names(), (std::vector<std::string>{"alpha", "Beta", "Films", "Films 4K", "gamma", "Séries", "Vidéos",
                                               "Émile"}));
  EXPECT_TRUE(GetLibrary(ctx_, r(), B(104)).value().owner_account_id.has_value());
  EXPECT_EQ(GetPrivateLibrary(ctx_, r(), B(200)).value().id, B(104));
  EXPECT_TRUE(Is(GetPrivateLibrary(ctx_, r(), B(201)).error(), sqlitedb::kErrNoRows));

  struct Case {
    std::vector<Bytes> ids;
    int64_t want;
  } cases[] = {{{}, 0}, {{B(100), B(100)}, 1}, {{B(104)}, 0}, {{B(100), B(101), B(250)}, 2}};
  for (const Case& c : cases) EXPECT_EQ(CountLibrariesByIDs(ctx_, r(), c.ids).value(), c.want);

  // A shared name is unique without regard to case; a private library may take it.
  Status dup = CreateLibrary(ctx_, w(), {B(105), "ALPHA", "movies", {}, 1, 1});
  EXPECT_TRUE(sqlitedb::IsUniqueViolation(dup.error()));
  EXPECT_EQ(RenameLibrary(ctx_, w(), {"Alpha", 9, B(250)}).value(), 0);
  EXPECT_EQ(SetLibraryAcceptsDownloads(ctx_, w(), {true, 9, B(100)}).value(), 1);
  EXPECT_EQ(SetLibraryPreviews(ctx_, w(), {true, 10, B(100)}).value(), 1);
  Library g = GetLibrary(ctx_, r(), B(100)).value();
  EXPECT_TRUE(g.accepts_downloads);
  EXPECT_TRUE(g.previews_enabled);
  EXPECT_EQ(g.updated_at, 10);
  EXPECT_EQ(DeleteLibrary(ctx_, w(), B(250)).value(), 0);
  EXPECT_EQ(DeleteLibrary(ctx_, w(), B(100)).value(), 1);
}

TEST_F(LibraryQueriesTest, SourcesStateAndDeletion) {
  Shared(100, "A");
  Shared(101, "B");
  Source(110, 100, "/b");
  Source(111, 100, "/a");
  Source(112, 101, "/c");
  EXPECT_TRUE(sqlitedb::IsUniqueViolation(
      CreateSource(ctx_, w(), {B(113), B(101), "/a", "online", 5, "", "", {}, 5}).error()));
  std::vector<LibrarySource> of = ListLibrarySources(ctx_, r(), B(100)).value();
  ASSERT_EQ(of.size(), 2u);
  EXPECT_EQ(of[0].root_path, "/a");
  EXPECT_FALSE(of[0].last_full_scan_at);

  // A probe that does not find the folder keeps the last time it was seen online.
  ASSERT_TRUE(UpdateSourceState(ctx_, w(), {"unavailable", 7, "gone", "local (ssd)", {}, B(111)}));
  LibrarySource s = GetSource(ctx_, r(), B(111)).value();
  EXPECT_EQ(s.state, "unavailable");
  EXPECT_EQ(s.state_detail, "gone");
  EXPECT_EQ(s.last_seen_online_at, 5);
  ASSERT_TRUE(UpdateSourceState(ctx_, w(), {"online", 8, "", "local", 8, B(111)}));
  EXPECT_EQ(GetSource(ctx_, r(), B(111)).value().last_seen_online_at, 8);

  EXPECT_EQ(DeleteSource(ctx_, w(), {B(112), B(100)}).value(), 0);  // another library's source
  EXPECT_EQ(DeleteSource(ctx_, w(), {B(112), B(101)}).value(), 1);
  std::vector<LibrarySource> all = ListSources(ctx_, r()).value();
  std::vector<std::string> roots;
  for (const LibrarySource& x : all) roots.push_back(x.root_path);
  // The fixture's sources (libraries 1 to 4) come first in library id order.
  EXPECT_EQ(roots, (std::vector<std::string>{"/m", "/s", "/v", "/m4k", "/a", "/b"}));
}

TEST_F(LibraryQueriesTest, FileStatsAndLastScans) {
  // Settling, missing and deleted files are neither counted nor summed; the series library
  // keeps only settling files, and has no row.
  Exec(Sprintf("UPDATE media_files SET presence = 'settling' WHERE source_id = %s", Lit(kSeriesSrc)));
  AddFile(60, kFilmsSrc, "more.mkv", {}, "present", 5000);
  AddFile(61, kFilmsSrc, "gone.mkv", {}, "missing", 7000);
  Exec(Sprintf("INSERT INTO scan_runs (id, source_id, kind, state, started_at, finished_at) VALUES "
               "(%s, %s, 'full', 'completed', 1, 50), (%s, %s, 'full', 'completed', 60, 70), "
               "(%s, %s, 'full', 'aborted', 80, 90), (%s, %s, 'incremental', 'running', 95, NULL)",
               Lit(70), Lit(kSeriesSrc), Lit(71), Lit(kSeriesSrc), Lit(72), Lit(kFilmsSrc), Lit(73), Lit(kFilmsSrc)));
  std::map<Bytes, std::pair<int64_t, int64_t>> stats;
  std::vector<LibraryFileStatsRow> rows = LibraryFileStats(ctx_, r()).value();
  for (const auto& row : rows) stats[row.library_id] = {row.files, row.bytes};
  EXPECT_EQ(stats[B(kFilms)], (std::pair<int64_t, int64_t>{3, 7000}));
  EXPECT_EQ(stats.count(B(kSeries)), 0u);
  EXPECT_EQ(stats.size(), 2u);  // films and videos

  std::vector<LibraryLastScansRow> scans = LibraryLastScans(ctx_, r()).value();
  ASSERT_EQ(scans.size(), 1u);  // only completed runs count
  EXPECT_EQ(scans[0].library_id, B(kSeries));
  EXPECT_EQ(scans[0].finished_at, 70);
}

TEST_F(LibraryQueriesTest, ItemCountsFollowAgeLimitAndFiles) {
  auto counts = [&](int64_t limit) {
    std::map<int, std::pair<int64_t, int64_t>> out;
    std::vector<LibraryItemCountsRow> rows = LibraryItemCounts(ctx_, r(), limit).value();
    for (const auto& row : rows) out[row.library_id.back()] = {row.items, row.pending};
    return out;
  };
  // Amélie 12, Kaamelott 16, the personal video unrated.
  Exec(Sprintf("UPDATE media_items SET age_min = 12 WHERE id = %s", Lit(kAmelie)));
  Exec(Sprintf("UPDATE media_items SET age_min = 16 WHERE id = %s", Lit(kKaamelott)));
  using P = std::pair<int64_t, int64_t>;
  EXPECT_EQ(counts(12), (std::map<int, P>{{kFilms, {1, 0}}}));
  EXPECT_EQ(counts(99), (std::map<int, P>{{kFilms, {1, 0}}, {kSeries, {1, 0}}, {kVideos, {1, 0}}}));

  // Pending: in review, or a film or series left unmatched after the provider was asked.
  Exec(Sprintf("UPDATE media_items SET provider_checked_at = 5 WHERE id IN (%s, %s)", Lit(kAmelie),
               Lit(kVacances)));
  Exec(Sprintf("UPDATE media_items SET match_state = 'pending_review' WHERE id = %s", Lit(kKaamelott)));
  EXPECT_EQ(counts(99), (std::map<int, P>{{kFilms, {1, 1}}, {kSeries, {1, 1}}, {kVideos, {1, 0}}}));

  // A series whose every episode file is missing or deleted is not counted; one settling
  // episode file brings it back.
  Exec(Sprintf("UPDATE media_files SET presence = 'missing' WHERE source_id = %s", Lit(kSeriesSrc)));
  Exec(Sprintf("UPDATE media_files SET presence = 'deleted' WHERE id = %s", Lit(kEp201File)));
  EXPECT_EQ(counts(99).count(kSeries), 0u);
  Exec(Sprintf("UPDATE media_files SET presence = 'settling' WHERE id = %s", Lit(kEp102File)));
  EXPECT_EQ(counts(99)[kSeries], (P{1, 1}));
}

}  // namespace
}  // namespace quillmere::dbgen
