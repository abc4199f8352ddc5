// The downloads store on a migrated database: what an update may change, absent values, times,
// the 500-row lists, the debrid account's upsert and what the tables refuse.
#include <set>

#include <gtest/gtest.h>

#include "downloads/sqlstore/sqlstore.h"
#include "testing/accounts.h"
#include "testing/migrated_db.h"
#include "testing/tempdir.h"

namespace quillmere::downloads::sqlstore {
namespace {

// Each test runs the store against a freshly migrated SQLite file in its own temporary directory,
// seeded with one account and one library that new rows refer to. Downloads and debrid accounts go
// in and come back through the store. Raw SQL on the same database adds accounts and libraries,
// bulk rows and deletions, and reads counts and columns directly. The tests can therefore tell
// what the store does from what the tables enforce by themselves.
class DownloadsStoreTest : public ::testing::Test {
 protected:
  // The order matters: the store is built on the open database, and both helpers write through its
  // writer.
  void SetUp() override {
    db_ = testing::OpenMigrated(ctx_, tmp_.Join("quillmere.db"));
    store_ = New(*db_);
    owner_ = AddAccount();
    library_ = AddLibrary();
  }
  // EXPECT, not ASSERT, because gtest's ASSERT macros return void and can't be used in a function
  // that returns a value.
  id::ID AddAccount() {
    id::ID a = id::New();
    EXPECT_TRUE(testing::InsertAccount(ctx_, db_->Writer(), a.Bytes()));
    return a;
  }
  // The id is part of the name, so two libraries in one test never share one.
  id::ID AddLibrary() {
    id::ID l = id::New();
    EXPECT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(),
                               "INSERT INTO libraries (id, name, kind, created_at, updated_at) "
                               "VALUES (?, ?, 'movies', 0, 0)",
                               {l.Bytes(), "Films " + l.String()}));
    return l;
  }
  // Builds a row that the tables accept but does not insert it. Each call takes a new id, so tests
  // can spoil one field and know that field is the reason for a refusal.
  Download Row(Time created, std::optional<id::ID> owner = std::nullopt) {
    return Download{.id = id::New(),
                    .owner = owner.value_or(owner_),
                    .library = library_,
                    .name = "Film.mkv",
                    .source_kind = "url",
                    .route = "direct",
                    .state = "queued",
                    .created_at = created,
                    .updated_at = created};
  }
  int64_t Count(const std::string& sql) {
    return sqlitedb::QueryOne<int64_t>(ctx_, db_->Reader(), sql, {},
                                       [](sqlitedb::Rows& r, int64_t& n) { return r.Scan(n); })
        .value();
  }

  // Members are destroyed in reverse order, so this fixture lets go of the store before the
  // database it was built on, and of the database before the directory holding its file.
  testing::TempDir tmp_;
  Context ctx_;
  std::unique_ptr<sqlitedb::DB> db_;
  std::shared_ptr<Store> store_;
  id::ID owner_, library_;
};

TEST_F(DownloadsStoreTest, InsertGetAndUpdateKeepTheFixedColumns) {
  Download d = Row(FromUnixMilli(1'700'000'000'123) + microseconds(456));
  ASSERT_TRUE(store_->Insert(ctx_, d, {1, 2, 3}));
  auto [got, sealed] = store_->Get(ctx_, d.id).value();
  // The sealed bytes travel beside the Download, not inside it: Insert takes them as an argument
  // and Get returns them as the second half of a pair.
  EXPECT_EQ(sealed, (std::vector<uint8_t>{1, 2, 3}));
  // Microseconds are cut, and the source is never filled by the store.
  EXPECT_EQ(got.created_at, FromUnixMilli(1'700'000'000'123));
  EXPECT_TRUE(got.source.empty());
  EXPECT_FALSE(got.bytes_total.has_value());
  EXPECT_FALSE(got.cached_ratio.has_value());
  EXPECT_FALSE(got.finished_at.has_value());

  // Owner, route, kind and creation time never move; everything else does.
  Download changed = got;
  // A real account, so an Update that wrote the owner would succeed and show up in the comparison
  // below instead of failing on an unknown account.
  changed.owner = AddAccount();
  changed.route = "debrid";
  changed.source_kind = "magnet";
  changed.created_at = FromUnixMilli(5);
  changed.state = "completed";
  changed.bytes_total = 0;  // 0 is not absent
  changed.cached_ratio = 0.0;
  changed.bytes_done = 42;
  changed.destination_auto = true;
  changed.tmdb = 603;
  changed.music_artist = "A";
  changed.music_album = "B";
  changed.imported_as = "Films/Film.mkv";
  changed.import_done = 1;
  changed.err_code = "x";
  changed.err_msg = "y";
  changed.finished_at = FromUnixMilli(9'000);
  changed.updated_at = FromUnixMilli(8'000);
  ASSERT_TRUE(store_->Update(ctx_, changed));
  Download back = store_->Get(ctx_, d.id).value().first;
  // The expected row is the changed one with the four fixed columns put back. Comparing whole rows
  // also catches a changed column that Update forgets to write.
  Download want = changed;
  want.owner = got.owner;
  want.route = "direct";
  want.source_kind = "url";
  want.created_at = got.created_at;
  EXPECT_EQ(back, want);
  ASSERT_TRUE(back.bytes_total.has_value());
  EXPECT_EQ(*back.bytes_total, 0);
  // Update is given no sealed bytes, so those from the insert must still be there.
  EXPECT_EQ(store_->Get(ctx_, d.id).value().second, (std::vector<uint8_t>{1, 2, 3}));
}

TEST_F(DownloadsStoreTest, MissingRows) {
  // Not inserted until further down, so the first Get, Update and Delete meet an id the table has
  // never held.
  Download d = Row(FromUnixMilli(1));
  EXPECT_TRUE(Is(store_->Get(ctx_, d.id).error(), kErrRowNotFound));
  EXPECT_TRUE(Is(store_->Update(ctx_, d).error(), kErrRowNotFound));
  EXPECT_TRUE(store_->Delete(ctx_, d.id));
  EXPECT_TRUE(Is(store_->GetAccount(ctx_, "megadebrid").error(), kErrRowNotFound));
  EXPECT_TRUE(store_->DeleteAccount(ctx_, "megadebrid"));
  // Deleted meanwhile: the update is refused, a second delete is fine.
  ASSERT_TRUE(store_->Insert(ctx_, d, {1}));
  ASSERT_TRUE(store_->Delete(ctx_, d.id));
  EXPECT_TRUE(Is(store_->Update(ctx_, d).error(), kErrRowNotFound));
  EXPECT_TRUE(store_->Delete(ctx_, d.id));
}

TEST_F(DownloadsStoreTest, ListsThe500LatestLatestFirst) {
  id::ID other = AddAccount();
  // Creation times run from 1000 to 1500 ms, one row more than the list holds, so the row at 1000
  // is the one that drops out.
  for (int i = 0; i < 501; ++i) ASSERT_TRUE(store_->Insert(ctx_, Row(FromUnixMilli(1000 + i)), {1}));
  ASSERT_TRUE(store_->Insert(ctx_, Row(FromUnixMilli(10), other), {1}));
  std::vector<Download> mine = store_->List(ctx_, owner_).value();
  ASSERT_EQ(mine.size(), 500u);
  EXPECT_EQ(mine.front().created_at, FromUnixMilli(1500));
  EXPECT_EQ(mine.back().created_at, FromUnixMilli(1001));
  // Without an owner the list covers both accounts, 502 rows in all; the 500 limit applies to the
  // whole list, not to each account.
  std::vector<Download> all = store_->List(ctx_, std::nullopt).value();
  ASSERT_EQ(all.size(), 500u);
  EXPECT_EQ(all.back().created_at, FromUnixMilli(1001));  // the other account's older row is left out
  EXPECT_EQ(store_->List(ctx_, other).value().size(), 1u);
}

// Every row, over pages of the listing: rows of one creation time stay apart by their id, and
// no row is read twice or missed at a page's edge.
TEST_F(DownloadsStoreTest, ListAllReadsEveryRowOldestFirst) {
  id::ID other = AddAccount();
  // 12,001 rows of the owner, three a millisecond (more than two pages), and one of another.
  ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(),
                             "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 12000) "
                             "INSERT INTO downloads (id, owner_id, library_id, source_kind, source_sealed, route, state, "
                             "created_at, updated_at) SELECT randomblob(16), ?1, ?2, 'url', x'01', 'direct', 'queued', "
                             "1000 + i / 3, 0 FROM n",
                             {owner_.Bytes(), library_.Bytes()}));
  // The bulk rows start at 1000 ms, so this one at 10 ms must come first. Their i / 3 is an
  // integer division: i = 0, 1 and 2 share 1000 ms, and i = 12000 stands alone at 5000 ms.
  ASSERT_TRUE(store_->Insert(ctx_, Row(FromUnixMilli(10), other), {1}));
  std::vector<Download> all = store_->ListAll(ctx_, std::nullopt).value();
  ASSERT_EQ(all.size(), 12002u);
  EXPECT_EQ(all.front().owner, other);
  std::set<id::ID> seen;
  for (size_t i = 1; i < all.size(); ++i) {
    // The comparison is strict on time, then id, so a repeated neighbour fails as well as a wrong
    // order.
    ASSERT_TRUE(all[i - 1].created_at < all[i].created_at ||
                (all[i - 1].created_at == all[i].created_at && all[i - 1].id < all[i].id))
        << i;
    // The loop starts at 1 and leaves out the other account's row, hence 12,001 ids here against
    // 12,002 rows.
    seen.insert(all[i].id);
  }
  EXPECT_EQ(seen.size(), 12001u) << "no row read twice at a page's edge";
  EXPECT_EQ(store_->ListAll(ctx_, owner_).value().size(), 12001u);
  EXPECT_EQ(store_->ListAll(ctx_, other).value().size(), 1u);
}

TEST_F(DownloadsStoreTest, PutAccountTwiceKeepsOneRow) {
  Account a{.provider = "megadebrid", .name = "first", .premium_until = FromUnixMilli(77), .route_torrents = false};
  ASSERT_TRUE(store_->PutAccount(ctx_, a, {9}, FromUnixMilli(100)));
  // Sets neither premium_until nor route_torrents, which the first put did set. Reading back
  // exactly this value shows that the second put replaces the row instead of merging into it, and
  // the token {9} gives way to an empty one.
  Account b{.provider = "megadebrid", .name = "second", .route_hosters = false, .err_code = "e", .err_msg = "m"};
  ASSERT_TRUE(store_->PutAccount(ctx_, b, {}, FromUnixMilli(200)));
  EXPECT_EQ(Count("SELECT count(*) FROM debrid_accounts"), 1);
  // The time is an argument of PutAccount, not part of the Account, so it is read from the column.
  EXPECT_EQ(Count("SELECT updated_at FROM debrid_accounts"), 200);
  auto [got, token] = store_->GetAccount(ctx_, "megadebrid").value();
  EXPECT_EQ(got, b);
  EXPECT_TRUE(token.empty());
  ASSERT_TRUE(store_->DeleteAccount(ctx_, "megadebrid"));
  EXPECT_EQ(Count("SELECT count(*) FROM debrid_accounts"), 0);
}

TEST_F(DownloadsStoreTest, TheTablesRefuseWhatTheyDoNotHold) {
  Download bad_route = Row(FromUnixMilli(1));
  bad_route.route = "ftp";
  Download long_name = Row(FromUnixMilli(1));
  long_name.name = std::string(256, 'a');
  // This owner id was never added to the accounts table.
  Download no_owner = Row(FromUnixMilli(1), id::New());
  for (const Download& d : {bad_route, long_name, no_owner}) EXPECT_FALSE(store_->Insert(ctx_, d, {1})) << d.name;
  EXPECT_FALSE(store_->PutAccount(ctx_, Account{.provider = "realdebrid"}, {}, FromUnixMilli(1)));
  // Counts can't be negative, so a sum of 0 means both tables are empty.
  EXPECT_EQ(Count("SELECT count(*) FROM downloads") + Count("SELECT count(*) FROM debrid_accounts"), 0);
}

TEST_F(DownloadsStoreTest, DeletingTheAccountOrTheLibraryRemovesItsDownloads) {
  id::ID other_lib = AddLibrary();
  Download a = Row(FromUnixMilli(1));
  Download b = Row(FromUnixMilli(2));
  b.library = other_lib;
  // Shares its library with the first row but belongs to another account, so it must outlive both
  // deletions.
  Download c = Row(FromUnixMilli(3), AddAccount());
  for (const Download& d : {a, b, c}) ASSERT_TRUE(store_->Insert(ctx_, d, {1}));
  // No store method is called for either deletion; the database itself has to remove the
  // downloads. The library goes first because its row also belongs to owner_: after the account's
  // deletion, its absence would prove nothing about libraries.
  ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), "DELETE FROM libraries WHERE id = ?", {other_lib.Bytes()}));
  EXPECT_TRUE(Is(store_->Get(ctx_, b.id).error(), kErrRowNotFound));
  ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), "DELETE FROM accounts WHERE id = ?", {owner_.Bytes()}));
  EXPECT_TRUE(Is(store_->Get(ctx_, a.id).error(), kErrRowNotFound));
  EXPECT_TRUE(store_->Get(ctx_, c.id));
}

}  // namespace
}  // namespace quillmere::downloads::sqlstore
