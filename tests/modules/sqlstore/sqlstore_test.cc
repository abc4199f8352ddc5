/*
 * Checks the settings store directly against a migrated temporary database. Put takes a map in
 * which a value writes a row and nullopt deletes one, all in a single transaction, and Settings
 * reads rows back by prefix. The last test goes past the store and reads the table itself, because
 * the author and time of a write are not part of what Settings returns.
 */
#include <gtest/gtest.h>

#include "dbgen/settings.h"
#include "modules/sqlstore/sqlstore.h"
#include "testing/migrated_db.h"
#include "testing/tempdir.h"

namespace quillmere::modules::sqlstore {
namespace {

class SettingsStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::OpenMigrated(ctx_, tmp_.Join("quillmere.db"));
    store_ = New(*db_);
  }
  std::map<std::string, std::string> All() { return store_->Settings(ctx_, "").value(); }

  Context ctx_;
  testing::TempDir tmp_;
  std::unique_ptr<sqlitedb::DB> db_;
  std::shared_ptr<Store> store_;
};

TEST_F(SettingsStoreTest, ABatchCommitsWholeOrNotAtAll) {
  // The first batch gives the second one a row to delete and a row to leave alone.
  ASSERT_TRUE(store_->Put(ctx_, {{"module.a.x", "1"}, {"module.a.y", "\"y\""}}, std::nullopt, FromUnixMilli(10)));
  // One write and one delete together; deleting a key that is not stored is no error.
  ASSERT_TRUE(store_->Put(ctx_, {{"module.a.x", std::nullopt}, {"module.a.z", "true"}, {"never.stored", std::nullopt}},
                          std::nullopt, FromUnixMilli(20)));
  std::map<std::string, std::string> want = {{"module.a.y", "\"y\""}, {"module.a.z", "true"}};
  EXPECT_EQ(All(), want);

  // A key over 128 characters, or a value that is not JSON, rolls back the whole batch.
  for (auto bad : std::vector<std::map<std::string, std::optional<std::string>>>{
           {{"module.a.y", std::nullopt}, {"module.a.w", "1"}, {std::string(129, 'k'), "1"}},
           {{"module.a.y", std::nullopt}, {"module.a.w", "1"}, {"module.a.v", "{not json"}},
       }) {
    // Both batches also delete module.a.y and add module.a.w, which are valid on their own; if
    // either took effect, All() would differ from want.
    EXPECT_FALSE(store_->Put(ctx_, bad, std::nullopt, FromUnixMilli(30)));
    EXPECT_EQ(All(), want);
  }
  // 128 characters is the longest key accepted, one fewer than in the batch refused above.
  ASSERT_TRUE(store_->Put(ctx_, {{std::string(128, 'k'), "1"}}, std::nullopt, FromUnixMilli(30)));
}

TEST_F(SettingsStoreTest, PrefixReadsReturnExtendingIdentifiersToo) {
  ASSERT_TRUE(store_->Put(ctx_,
                          {{"module.metadata.enabled", "true"},
                           {"module.metadata.tmdb.api_key", "\"k\""},
                           {"module.metadataX.a", "1"},
                           {"module.Metadata.b", "1"},
                           {"surface.metadata/home/web", "{}"}},
                          std::nullopt, Now()));
  // The final dot keeps module.metadataX out, and the comparison is case-sensitive: SQLite's LIKE,
  // which ignores ASCII case by default, would also return module.Metadata.b. Callers must sort
  // out longer identifiers such as metadata.tmdb themselves.
  std::map<std::string, std::string> got = store_->Settings(ctx_, "module.metadata.").value();
  std::map<std::string, std::string> want = {{"module.metadata.enabled", "true"}, {"module.metadata.tmdb.api_key", "\"k\""}};
  EXPECT_EQ(got, want);
  EXPECT_TRUE(store_->Settings(ctx_, "module.none.").value().empty());
}

TEST_F(SettingsStoreTest, AuthorAndTimeOfEachWrite) {
  id::ID admin = id::New();
  ASSERT_TRUE(store_->Put(ctx_, {{"module.a.by_admin", "1"}}, admin, FromUnixMilli(1234)));
  ASSERT_TRUE(store_->Put(ctx_, {{"module.a.at_start", "1"}}, std::nullopt, FromUnixMilli(5678)));
  dbgen::Setting a = dbgen::GetSetting(ctx_, db_->Reader(), "module.a.by_admin").value();
  EXPECT_EQ(a.updated_at, 1234);
  // The author is kept as the raw bytes of the identifier, not as its text.
  EXPECT_EQ(a.updated_by, sqlitedb::Bytes(admin.Raw().begin(), admin.Raw().end()));
  dbgen::Setting s = dbgen::GetSetting(ctx_, db_->Reader(), "module.a.at_start").value();
  EXPECT_EQ(s.updated_at, 5678);
  // A write without an account leaves the column null.
  EXPECT_FALSE(s.updated_by);
  // A later write without an account clears the author.
  ASSERT_TRUE(store_->Put(ctx_, {{"module.a.by_admin", "2"}}, std::nullopt, FromUnixMilli(9999)));
  EXPECT_FALSE(dbgen::GetSetting(ctx_, db_->Reader(), "module.a.by_admin").value().updated_by);
}

}  // namespace
}  // namespace quillmere::modules::sqlstore
