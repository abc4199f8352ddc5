// The import's store over a migrated database with the small test catalogue.
#include <gtest/gtest.h>

#include "migration/sqlstore/sqlstore.h"
#include "testing/accounts.h"
#include "testing/catalog_fixture.h"

namespace quillmere::migration {
namespace {

// Runs the import's store against a seeded database and reads the outcome back with plain SQL.
// SetUp adds three accounts, two libraries the matcher must not see, external ids and a deleted
// file, then opens the store on a clock the tests control. The first test checks what Index() and
// Accounts() let through. The other two pass writes to Apply() and compare its counts and the
// stored rows, covering repeated, older, undated and failing writes.
class SQLStoreTest : public quillmere::testing::CatalogFixture {
 protected:
  static constexpr int kAlice = 91, kBob = 92, kGone = 93;
  static constexpr int kPrivate = 5, kPrivateSrc = 15, kMusic = 6, kMusicSrc = 16, kSecret = 29;

  void SetUp() override {
    CatalogFixture::SetUp();
    // A fatal failure here makes gtest skip the test body, so no test runs on a half-seeded
    // database.
    for (int a : {kAlice, kBob, kGone}) ASSERT_TRUE(quillmere::testing::InsertAccount(ctx_, db().Writer(), Id(a).Bytes()));
    Exec("UPDATE accounts SET display_name = 'Zoé' WHERE id = " + Lit(kAlice));
    Exec("UPDATE accounts SET display_name = 'Bob' WHERE id = " + Lit(kBob));
    Exec("UPDATE accounts SET state = 'disabled' WHERE id = " + Lit(kGone));
    // A private library and a music library: neither is offered to the matcher.
    Exec(Sprintf("INSERT INTO libraries (id, name, kind, owner_account_id, created_at, updated_at) VALUES "
                 "(%s, 'Privé', 'private', %s, 1, 1), (%s, 'Musique', 'music', NULL, 1, 1)",
                 Lit(kPrivate), Lit(kBob), Lit(kMusic)));
    // Both sources are online, so their absence from Roots() has to come from the kind of library
    // and not from the state of the source.
    Exec(Sprintf("INSERT INTO library_sources (id, library_id, root_path, state, state_since, created_at) VALUES "
                 "(%s, %s, '/p', 'online', 1, 2), (%s, %s, '/music', 'online', 1, 2)",
                 Lit(kPrivateSrc), Lit(kPrivate), Lit(kMusicSrc), Lit(kMusic)));
    AddWork(kSecret, kPrivate, kPrivateSrc, "movie", "Secret");
    // Three ids go in and the index is expected to hold two: the last belongs to the film in the
    // private library.
    Exec(Sprintf("INSERT INTO external_ids (item_id, library_id, provider, external_id) VALUES "
                 "(%s, %s, 'tmdb', '194'), (%s, %s, 'tvdb', '79175'), (%s, %s, 'tmdb', '1')",
                 Lit(kAmelie), Lit(kFilms), Lit(kKaamelott), Lit(kSeries), Lit(kSecret), Lit(kPrivate)));
    // This file hangs on the same version and source as a listed film, so its state alone sets it
    // apart.
    AddFile(60, kFilmsSrc, "gone/old.mkv", kAmelieVer, "deleted");
    // The lambda reads now_ms_ at each call, so a test can move the clock without opening the
    // store again.
    store_ = sqlstore::New(db(), [this] { return FromUnixMilli(now_ms_); });
  }

  std::string Progress(int account, int item) {
    return One(Sprintf("SELECT position_ms, duration_ms, completed, client_event_at, updated_at, last_version_id "
                       "FROM playback_progress WHERE account_id = %s AND item_id = %s",
                       Lit(account), Lit(item)));
  }

  std::shared_ptr<sqlstore::Store> store_;
  int64_t now_ms_ = 1'750'000'000'000;
};

TEST_F(SQLStoreTest, IndexesTheSharedCatalogue) {
  Result<migration::Index> index = store_->Index(ctx_);
  ASSERT_TRUE(index) << index.error().Message();
  std::vector<std::string> roots;
  for (const Root& r : index->Roots()) roots.push_back(r.path);
  // Compared without sorting, so the order of the roots is part of the expectation; "/p" and
  // "/music" must be missing.
  EXPECT_EQ(roots, (std::vector<std::string>{"/m", "/s", "/v", "/m4k"}));

  // Films and episodes only, deleted files and private libraries left out.
  std::vector<std::string> files;
  for (const File& f : index->files) {
    // A film is its own root, while an episode's root is its series.
    EXPECT_EQ(f.root, f.item == Id(kAmelie) ? Id(kAmelie) : Id(kKaamelott)) << f.rel_path;
    files.push_back(f.rel_path);
  }
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"Amelie (2001)/amelie.dc.mkv", "Amelie (2001)/amelie.mkv",
                                             "Kaamelott/S01E01.mkv", "Kaamelott/S01E02.mkv", "Kaamelott/S02E01.mkv"}));
  ASSERT_EQ(index->ids.size(), 2u);
  for (const ExternalID& x : index->ids) {
    EXPECT_EQ(x.kind, x.item == Id(kAmelie) ? "movie" : "series");
  }
  EXPECT_EQ(index->episodes.size(), 3u);
  // The key is series, season, episode: season 2, episode 1 leads to kEp201.
  EXPECT_EQ(index->episodes.at(EpisodeKey{Id(kKaamelott), 2, 1}), Id(kEp201));

  Result<std::vector<Account>> accounts = store_->Accounts(ctx_);
  ASSERT_TRUE(accounts);
  std::vector<std::string> names;
  for (const Account& a : *accounts) names.push_back(a.name);
  EXPECT_EQ(names, (std::vector<std::string>{"Bob", "Zoé"}));  // the disabled account is not offered
  EXPECT_FALSE((*accounts)[0].email.empty());
}

TEST_F(SQLStoreTest, AppliesWritesOnceAndKeepsNewerRows) {
  const Time march = FromUnixMilli(1'709'323'200'000);
  // Bob watched the first episode later on this server already.
  Exec(Sprintf("INSERT INTO playback_progress (account_id, item_id, position_ms, duration_ms, completed, "
               "last_version_id, client_event_at, updated_at) VALUES (%s, %s, 5, 9, 0, %s, 1800000000000, 7)",
               Lit(kBob), Lit(kEp101), Lit(kEp101Ver)));
  std::vector<Write> writes{
      {WriteKind::kProgress, Id(kAmelie), 0, 7'200'000, true, march},
      {WriteKind::kHistory, Id(kAmelie), 0, 0, false, march},
      {WriteKind::kList, Id(kAmelie), 0, 0, false, march},
      {WriteKind::kProgress, Id(kEp102), 0, 1000, true, Time{}},  // no date
      {WriteKind::kProgress, Id(kEp101), 42, 1000, false, march},  // older than Bob's own
      {WriteKind::kList, Id(kKaamelott), 0, 0, false, Time{}},
  };
  Result<Written> w = store_->Apply(ctx_, Id(kBob), writes);
  ASSERT_TRUE(w) << w.error().Message();
  // The counts are progress, history, list and skipped. Of six writes, two progress rows, one
  // viewing and two list entries go in, and the progress older than Bob's own is skipped: 2 + 1 +
  // 2 + 1 = 6.
  EXPECT_EQ(*w, (Written{2, 1, 2, 1}));
  // The write's own date fills both client_event_at and updated_at, not the store's clock.
  EXPECT_EQ(Progress(kBob, kAmelie), "0|7200000|1|1709323200000|1709323200000|NULL");
  // Without a date, client_event_at becomes 1, which loses to a real date, while updated_at takes
  // the clock.
  EXPECT_EQ(Progress(kBob, kEp102), "0|1000|1|1|1750000000000|NULL");
  EXPECT_EQ(Progress(kBob, kEp101), "5|9|0|1800000000000|7|#43");
  EXPECT_EQ(One(Sprintf("SELECT count(*), min(watched_at) FROM watch_history WHERE account_id = %s", Lit(kBob))),
            "1|1709323200000");
  // The undated list entry is stamped with the clock, so it sorts after the one from March.
  EXPECT_EQ(One(Sprintf("SELECT group_concat(added_at) FROM (SELECT added_at FROM account_lists WHERE account_id = %s "
                        "ORDER BY added_at)",
                        Lit(kBob))),
            "1709323200000,1750000000000");

  // The same writes again change nothing.
  now_ms_ += 1000;
  w = store_->Apply(ctx_, Id(kBob), writes);
  ASSERT_TRUE(w);
  // Although the clock has moved on a second, the undated writes do not count as newer: all six
  // are skipped.
  EXPECT_EQ(*w, (Written{0, 0, 0, 6}));

  // A later date replaces; an equal one does not; a played film without a date never
  // replaces an existing row.
  Result<Written> later = store_->Apply(
      ctx_, Id(kBob),
      {{WriteKind::kProgress, Id(kAmelie), 300, 7'200'000, false, march + milliseconds(1)},
       {WriteKind::kProgress, Id(kEp102), 0, 1000, true, Time{}},
       {WriteKind::kHistory, Id(kAmelie), 0, 0, false, march + milliseconds(1)}});
  ASSERT_TRUE(later);
  // One millisecond is enough to replace the progress and to record a second viewing; the undated
  // film is the one skipped.
  EXPECT_EQ(*later, (Written{1, 1, 0, 1}));
  EXPECT_EQ(Progress(kBob, kAmelie), "300|7200000|0|1709323200001|1709323200001|NULL");
}

TEST_F(SQLStoreTest, AFailedWriteLeavesTheAccountUntouched) {
  // The valid write comes first on purpose: its row can be missing afterwards only if the whole
  // batch is undone when the second write fails.
  Result<Written> w = store_->Apply(ctx_, Id(kAlice),
                                    {{WriteKind::kProgress, Id(kAmelie), 10, 20, false, FromUnixMilli(5)},
                                     {WriteKind::kList, Id(250), 0, 0, false, FromUnixMilli(5)}});  // no such item
  ASSERT_FALSE(w);
  EXPECT_EQ(Progress(kAlice, kAmelie), "<none>");
  EXPECT_EQ(One(Sprintf("SELECT count(*) FROM account_lists WHERE account_id = %s", Lit(kAlice))), "0");
}

}  // namespace
}  // namespace quillmere::migration
