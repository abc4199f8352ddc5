/*
 * Writes settings and the instance row through the writer handle and reads them back through the
 * reader handle, so each check sees stored data. The settings tests cover overwriting, listing,
 * deleting, the table's own checks and lookup by a literal key prefix. The instance test relies on
 * the order of its calls: reading and touching come before the row exists, then one creation
 * succeeds, a second is refused, and a touch updates the row that is there.
 */
#include <gtest/gtest.h>

#include "dbgen/fixture.h"
#include "dbgen/instance.h"
#include "dbgen/settings.h"

namespace quillmere::dbgen {
namespace {

using sqlitedb::Bytes;

class SettingsTest : public DbgenTest {
 protected:
  void Put(std::string key, std::string value, int64_t at = 1, std::optional<Bytes> by = {}) {
    ASSERT_TRUE(UpsertSetting(ctx_, db_->Writer(), {key, value, at, by}));
  }
  // Takes an Arg instead of a string so that a null prefix can be passed too.
  std::vector<std::string> Keys(const sqlitedb::Arg& prefix) {
    std::vector<std::string> keys;
    auto rows = ListSettingsWithPrefix(ctx_, db_->Reader(), prefix).value();
    for (const auto& r : rows) keys.push_back(r.key);
    return keys;
  }
};

TEST_F(SettingsTest, SettingsRoundTrip) {
  EXPECT_TRUE(Is(GetSetting(ctx_, db_->Reader(), "server.name").error(), sqlitedb::kErrNoRows));
  Put("server.name", "\"Maison\"", 10, Bytes(16, 7));
  Put("server.name", "\"Chalet\"", 20);  // second write wins, author cleared
  Setting s = GetSetting(ctx_, db_->Reader(), "server.name").value();
  EXPECT_EQ(s.value, "\"Chalet\"");
  EXPECT_EQ(s.updated_at, 20);
  EXPECT_FALSE(s.updated_by);
  Put("playback.when_too_slow", "\"ask\"", 30, Bytes(16, 1));
  std::vector<Setting> all = ListSettings(ctx_, db_->Reader()).value();
  ASSERT_EQ(all.size(), 2u);
  // Written last but listed first: rows come in key order, not in order of writing.
  EXPECT_EQ(all[0].key, "playback.when_too_slow");
  EXPECT_EQ(all[0].updated_by, Bytes(16, 1));
  ASSERT_TRUE(DeleteSetting(ctx_, db_->Writer(), "playback.when_too_slow"));
  // Deleting a key that was never written succeeds, so callers need not look first.
  ASSERT_TRUE(DeleteSetting(ctx_, db_->Writer(), "never.written"));
  EXPECT_EQ(ListSettings(ctx_, db_->Reader()).value().size(), 1u);
  // The table's checks: JSON values, keys of 1 to 128 characters.
  EXPECT_FALSE(UpsertSetting(ctx_, db_->Writer(), {"bad.json", "{", 1, {}}));
  // The value 1 is valid JSON, so only the empty key can be the cause of this refusal.
  EXPECT_FALSE(UpsertSetting(ctx_, db_->Writer(), {"", "1", 1, {}}));
}

TEST_F(SettingsTest, PrefixIsPlainText) {
  // Each key rules out one wrong way of matching "module.a.": "module.ab.z" a lost final dot,
  // "module.A.w" a match that ignores case, as SQLite's LIKE does for ASCII letters by default.
  for (const char* k : {"module.a.x", "module.a.y", "module.ab.z", "module.A.w", "module%a.v", "other"}) Put(k, "1");
  EXPECT_EQ(Keys("module.a."), (std::vector<std::string>{"module.a.x", "module.a.y"}));
  // As a LIKE wildcard, % would bring back all five module keys.
  EXPECT_EQ(Keys("module%"), (std::vector<std::string>{"module%a.v"}));
  // As a wildcard, _ would match the dot after "module"; taken literally it matches nothing.
  EXPECT_EQ(Keys("module_"), (std::vector<std::string>{}));
  EXPECT_EQ(Keys("").size(), 6u);
  // A null prefix gives an empty list without an error, unlike the empty string, which matches
  // every key.
  EXPECT_EQ(Keys(sqlitedb::Arg(nullptr)), (std::vector<std::string>{}));
}

TEST_F(SettingsTest, InstanceRow) {
  EXPECT_TRUE(Is(GetInstance(ctx_, db_->Reader()).error(), sqlitedb::kErrNoRows));
  ASSERT_TRUE(TouchInstance(ctx_, db_->Writer(), {5, "1.0.0"}));  // no row: nothing, no error
  EXPECT_TRUE(Is(GetInstance(ctx_, db_->Reader()).error(), sqlitedb::kErrNoRows));
  ASSERT_TRUE(CreateInstance(ctx_, db_->Writer(), {Bytes(16, 9), 100, 100, "1.0.0"}));
  // A different id does not help: the table takes one row, and the checks below still find the id
  // made of nines.
  EXPECT_FALSE(CreateInstance(ctx_, db_->Writer(), {Bytes(16, 8), 200, 200, "1.0.0"}));
  ASSERT_TRUE(TouchInstance(ctx_, db_->Writer(), {300, "1.1.0"}));
  GetInstanceRow r = GetInstance(ctx_, db_->Reader()).value();
  EXPECT_EQ(r.instance_id, Bytes(16, 9));
  // The touch at 300 moves last_started_at and last_version but leaves the creation time alone.
  EXPECT_EQ(r.created_at, 100);
  EXPECT_EQ(r.last_started_at, 300);
  EXPECT_EQ(r.last_version, "1.1.0");
}

}  // namespace
}  // namespace quillmere::dbgen
