// The grant store on a migrated database.
#include "remote/sqlstore/sqlstore.h"

#include <gtest/gtest.h>

#include "testing/accounts.h"
#include "testing/migrated_db.h"
#include "testing/tempdir.h"

namespace quillmere::remote::sqlstore {
namespace {

// Checks on a real SQLite database how grants are stored, replaced, revoked and removed. SetUp
// opens the database, puts the store on it and adds three accounts and one TV; the test then acts
// through the store and confirms the outcome through its answers and plain SQL on the tables. The
// steps share one database and build on each other, so their order matters.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = quillmere::testing::OpenMigrated(ctx_, tmp_.Join("quillmere.db"));
    store_ = New(*db_);
    // A failed ASSERT here makes gtest skip the test body, which needs these rows.
    for (const id::ID& a : {a_, b_, c_}) ASSERT_TRUE(quillmere::testing::InsertAccount(ctx_, db_->Writer(), a.Bytes()));
    ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), "UPDATE accounts SET display_name = 'Bruno' WHERE id = ?",
                               {b_.Bytes()}));
    ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(),
                               "INSERT INTO devices (id, secret_hash, name, client, created_at, last_seen_at, "
                               "last_network) VALUES (?, randomblob(32), 'Salon', 'android-tv', 0, 0, 'local')",
                               {tv_.Bytes()}));
  }

  // Members are destroyed in reverse order: the store is released first, then the database, and
  // the folder holding its file last.
  quillmere::testing::TempDir tmp_;
  Context ctx_;
  std::unique_ptr<sqlitedb::DB> db_;
  std::shared_ptr<Store> store_;
  id::ID a_ = id::New(), b_ = id::New(), c_ = id::New(), tv_ = id::New();
  Time t0_ = FromUnixMilli(1'750'000'000'000);
};

TEST_F(StoreTest, OneGrantPerTVAndAccount) {
  EXPECT_EQ(store_->DeviceName(ctx_, tv_).value(), "Salon");
  EXPECT_EQ(store_->DeviceName(ctx_, id::New()).value(), "");  // no such device: no error

  // B's grant is stored first but dated 5 seconds later than C's, so an oldest-first answer cannot
  // come from insertion order.
  ASSERT_TRUE(store_->Grant(ctx_, tv_, b_, a_, t0_ + seconds(5)));
  ASSERT_TRUE(store_->Grant(ctx_, tv_, c_, a_, t0_));
  std::vector<remote::Grant> grants = store_->Grants(ctx_, tv_, a_).value();
  ASSERT_EQ(grants.size(), 2u);
  EXPECT_EQ(grants[0].account, c_);  // oldest first
  EXPECT_EQ(grants[1].account, b_);
  EXPECT_EQ(grants[1].account_name, "Bruno");
  EXPECT_EQ(grants[1].created_at, t0_ + seconds(5));
  EXPECT_EQ(store_->Granted(ctx_, tv_, a_).value().size(), 2u);

  // A second acceptance of B, by C, replaces granted_by and the time.
  ASSERT_TRUE(store_->Grant(ctx_, tv_, b_, c_, t0_ + seconds(9)));
  EXPECT_EQ(store_->Granted(ctx_, tv_, a_).value(), std::vector<id::ID>{c_});
  grants = store_->Grants(ctx_, tv_, c_).value();
  ASSERT_EQ(grants.size(), 1u);
  EXPECT_EQ(grants[0].created_at, t0_ + seconds(9));
  // Counts the whole table without going through the store, so a grant that was replaced rather
  // than added shows as 2 rows, not 3.
  auto count = [&] {
    return sqlitedb::QueryOne<int64_t>(ctx_, db_->Reader(), "SELECT count(*) FROM remote_grants", {},
                                       [](sqlitedb::Rows& r, int64_t& n) { return r.Scan(n); })
        .value();
  };
  EXPECT_EQ(count(), 2);

  // A revoke by another granting account deletes nothing.
  EXPECT_FALSE(store_->Revoke(ctx_, tv_, b_, a_).value());
  // A random TV id matches no row: the answer is false, not an error.
  EXPECT_FALSE(store_->Revoke(ctx_, id::New(), b_, c_).value());
  EXPECT_EQ(count(), 2);
  EXPECT_TRUE(store_->Revoke(ctx_, tv_, b_, c_).value());
  EXPECT_FALSE(store_->Revoke(ctx_, tv_, b_, c_).value());
  EXPECT_EQ(count(), 1);

  // Deleting the granting account leaves a grant that applies to nobody; deleting the TV
  // removes its grants.
  ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), "DELETE FROM accounts WHERE id = ?", {a_.Bytes()}));
  EXPECT_TRUE(store_->Granted(ctx_, tv_, a_).value().empty());
  // The row left is C's, granted by A before A was deleted.
  EXPECT_EQ(count(), 1);
  ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), "DELETE FROM devices WHERE id = ?", {tv_.Bytes()}));
  EXPECT_EQ(count(), 0);
}

}  // namespace
}  // namespace quillmere::remote::sqlstore
