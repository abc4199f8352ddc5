/*
 * Checks that a server refuses to start when its database holds sealed values but the key file
 * that opens them is gone. The fixture opens a database without the check and then calls it
 * directly, giving it a made-up environment, while sealed rows are written with plain SQL. The
 * sealed columns are discovered from the schema, then their values are counted, and the count and
 * column names end up in the refusal. The last test goes through the full opening on the real
 * migrations, where the process environment is read, so it sets and clears the variable itself.
 */
#include "app/datadir/secrets_key.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

#include "app/datadir/datadir.h"
#include "base/format.h"
#include "platform/id/id.h"
#include "testing/tempdir.h"

namespace quillmere::datadir {
namespace {

namespace fs = std::filesystem;

// Plays the environment from a map. An absent name gives a default result, while a name mapped to
// "" is reported as set and empty, so the tests can tell the two apart. The map is captured by
// value because the lookup is used after the argument is gone.
config::Lookup Env(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> config::LookupResult {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return {};
    return {it->second, true};
  };
}

// A small schema of its own: sealed columns among others, in a known order.
class SecretsKeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg_.data_dir = tmp_.Join("data");
    // The column names probe the matching rule: x_sealed and sealedx_sealed end in "_sealed" and
    // count, while sealed and not_sealedx do not. The quote inside the table name breaks any query
    // that inserts the name without escaping it. variants has no telling name and is handled by
    // its content.
    Files files = {migrations::Files().front(),
                   {"00002_sealed.sql",
                    "-- migrate:up\n"
                    "CREATE TABLE downloads (id INTEGER PRIMARY KEY, source_sealed BLOB, name TEXT);\n"
                    "CREATE TABLE second_factors (account_id BLOB, secret_sealed BLOB, recovery_sealed BLOB);\n"
                    "CREATE TABLE tv_channels (id INTEGER PRIMARY KEY, variants TEXT);\n"
                    "CREATE TABLE \"odd\"\"name\" (x_sealed TEXT, sealed TEXT, not_sealedx TEXT, sealedx_sealed BLOB);\n"
                    "-- migrate:down\n"
                    "DROP TABLE downloads;\n"}};
    // The null check lets the fixture open its database without a key file, leaving each test to
    // run the check when its rows are ready.
    c_ = OpenCoordinatorDB(ctx_, log_, cfg_, nullptr, files).value();
  }
  void Exec(const std::string& sql) { ASSERT_TRUE(c_->db().Writer().ExecContext(ctx_, sql)) << sql; }
  Status Check(std::map<std::string, std::string> env = {}) {
    return CheckSecretsKeyWith(ctx_, cfg_.data_dir, c_->db(), Env(std::move(env)));
  }

  testing::TempDir tmp_;
  config::Config cfg_;
  Context ctx_;
  logging::Logger log_;
  std::unique_ptr<CoordinatorDB> c_;
};

TEST_F(SecretsKeyTest, ColumnsComeFromTheSchema) {
  std::vector<SealedColumn> cols = SealedColumns(ctx_, c_->db().Reader()).value();
  std::vector<std::string> names;
  for (auto& c : cols) names.push_back(c.table + "." + c.column);
  // Tables come in the order they were created and columns in the order they were declared, so
  // secret_sealed precedes recovery_sealed. The refusal message lists them in this order too.
  EXPECT_EQ(names, (std::vector<std::string>{"downloads.source_sealed", "second_factors.secret_sealed",
                                             "second_factors.recovery_sealed", "odd\"name.x_sealed",
                                             "odd\"name.sealedx_sealed"}));
}

TEST_F(SecretsKeyTest, NothingSealedLetsTheStartGoOn) {
  EXPECT_TRUE(Check());
  // Empty values and NULLs are not secrets.
  Exec("INSERT INTO downloads (source_sealed) VALUES (NULL), (x''), ('')");
  // A variants value counts when it is a JSON string beginning with "sealed:". A plain array and a
  // string with another prefix are both left out.
  Exec("INSERT INTO tv_channels (variants) VALUES ('[\"plain\"]'), ('\"other:x\"')");
  Sealed s = SealedValues(ctx_, c_->db()).value();
  EXPECT_EQ(s.count, 0);
  EXPECT_TRUE(s.columns.empty());
  EXPECT_TRUE(Check());
}

TEST_F(SecretsKeyTest, MissingKeyWithSealedValuesRefusesTheStart) {
  Exec("INSERT INTO second_factors VALUES (x'01', x'aa', x'bb'), (x'02', x'cc', x'dd')");
  Exec("INSERT INTO downloads (source_sealed) VALUES (x'ee'), (NULL)");
  // Five is two secret_sealed, two recovery_sealed and one source_sealed. The account_id blobs are
  // not sealed columns, and the NULL source adds nothing.
  const std::string want = Sprintf(
      "the secrets key is missing: %s/quillmere.key is gone, and the database holds 5 secrets sealed with it "
      "(downloads.source_sealed, second_factors.secret_sealed, second_factors.recovery_sealed). Put the key back "
      "from the backup it was saved with, then start again. To start with a new key and enter those secrets again, "
      "set QUILLMERE_NEW_SECRETS_KEY=1",
      cfg_.data_dir);
  // The override is compared exactly with "1": no trimming, no number parsing, no other word for
  // yes. Each of these values gives the same refusal as an unset variable.
  for (std::string v : {"", "true", "01", " 1", "yes", "0"}) {
    Status s = Check({{"QUILLMERE_NEW_SECRETS_KEY", v}});
    ASSERT_FALSE(s) << '"' << v << '"';
    EXPECT_TRUE(Is(s.error(), kErrSecretsKeyMissing));
    EXPECT_EQ(s.error().Message(), want);
  }
  EXPECT_FALSE(Check());
  EXPECT_TRUE(Check({{"QUILLMERE_NEW_SECRETS_KEY", "1"}}));
  EXPECT_FALSE(fs::exists(cfg_.data_dir + "/quillmere.key")) << "the check never makes a key";

  // With the key in place (or something there that the key loading will judge) the check passes.
  std::ofstream(cfg_.data_dir + "/quillmere.key") << std::string(32, 'k');
  EXPECT_TRUE(Check());
  fs::remove(cfg_.data_dir + "/quillmere.key");
  // Even a directory at the key's path satisfies the check, which asks whether something is there
  // and not whether it is a usable key.
  fs::create_directory(cfg_.data_dir + "/quillmere.key");
  EXPECT_TRUE(Check());
}

TEST_F(SecretsKeyTest, ChannelVariantsSealedInPlaceCount) {
  Exec("INSERT INTO tv_channels (variants) VALUES ('\"sealed:AAAA\"'), ('\"sealed:BBBB\"'), ('[]')");
  Exec("INSERT INTO \"odd\"\"name\" (x_sealed, sealed) VALUES ('s', 'not counted')");
  Sealed s = SealedValues(ctx_, c_->db()).value();
  // Two sealed variants and one x_sealed text make three. The text 's' counts although it is no
  // blob, the column named just sealed does not, and columns without a value are missing from the
  // list.
  EXPECT_EQ(s.count, 3);
  EXPECT_EQ(s.columns, (std::vector<std::string>{"odd\"name.x_sealed", "tv_channels.variants"}));
  Status st = Check();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().Message().find("holds 3 secrets sealed with it (odd\"name.x_sealed, tv_channels.variants)"),
            std::string::npos)
      << st.error().Message();
}

// The whole start on the real schema: the server's opening runs the check by itself.
TEST(SecretsKeyStart, OpeningTheDatabaseRunsTheCheck) {
  testing::TempDir tmp;
  config::Config cfg;
  cfg.data_dir = tmp.Join("data");
  Context ctx;
  logging::Logger log;
  ::unsetenv("QUILLMERE_NEW_SECRETS_KEY");

  auto first = OpenCoordinatorDB(ctx, log, cfg);
  ASSERT_TRUE(first) << first.error().Message();
  std::vector<std::string> names;
  std::vector<SealedColumn> cols = SealedColumns(ctx, (*first)->db().Reader()).value();
  for (auto& c : cols) names.push_back(c.table + "." + c.column);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"debrid_accounts.token_sealed", "downloads.source_sealed",
                                             "push_targets.key_sealed", "second_factors.recovery_sealed",
                                             "second_factors.secret_sealed", "tv_sources.app_token_sealed",
                                             "tv_sources.url_sealed", "tv_sources.xmltv_url_sealed"}));

  sqlitedb::DBTX& w = (*first)->db().Writer();
  // Each of the two accounts gets a sealed secret and a sealed recovery value, and one download
  // has a sealed source: 2 x 2 + 1 gives the 5 in the refusal below.
  id::ID a1 = id::New(), a2 = id::New(), lib = id::New(), dl = id::New();
  for (const id::ID& a : {a1, a2}) {
    ASSERT_TRUE(w.ExecContext(ctx,
                              "INSERT INTO accounts (id, email, email_normalized, password_hash, role, display_name, "
                              "color, created_at, updated_at, password_changed_at) "
                              "VALUES (?, ?, ?, '$argon2id$x', 'adult', 'A', '#000000', 1, 1, 1)",
                              {a.Bytes(), a.String() + "@x", a.String() + "@x"}));
    ASSERT_TRUE(w.ExecContext(ctx,
                              "INSERT INTO second_factors (account_id, secret_sealed, recovery_sealed, created_at) "
                              "VALUES (?, x'01', x'02', 1)",
                              {a.Bytes()}));
  }
  ASSERT_TRUE(w.ExecContext(ctx, "INSERT INTO libraries (id, name, kind, created_at, updated_at) VALUES (?, 'F', 'movies', 1, 1)",
                            {lib.Bytes()}));
  ASSERT_TRUE(w.ExecContext(ctx,
                            "INSERT INTO downloads (id, owner_id, library_id, source_kind, source_sealed, route, state, "
                            "created_at, updated_at) VALUES (?, ?, ?, 'url', x'03', 'direct', 'queued', 1, 1)",
                            {dl.Bytes(), a1.Bytes(), lib.Bytes()}));
  // Gives the lock back; otherwise the next opening would be refused for the lock before reaching
  // the key check.
  ASSERT_TRUE((*first)->Close());

  auto refused = OpenCoordinatorDB(ctx, log, cfg);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kErrSecretsKeyMissing));
  EXPECT_NE(refused.error().Message().find(" holds 5 secrets sealed with it ("), std::string::npos)
      << refused.error().Message();
  // Refused without a trace: no key made, the lock released.
  EXPECT_FALSE(fs::exists(cfg.data_dir + "/quillmere.key"));
  // The acquired lock is a temporary that goes at the end of this statement, so the opening below
  // can take it again.
  EXPECT_TRUE(sqlitedb::AcquireInstanceLock(ctx, cfg.data_dir));

  ::setenv("QUILLMERE_NEW_SECRETS_KEY", "1", 1);
  auto allowed = OpenCoordinatorDB(ctx, log, cfg);
  ::unsetenv("QUILLMERE_NEW_SECRETS_KEY");
  ASSERT_TRUE(allowed) << allowed.error().Message();
}

}  // namespace
}  // namespace quillmere::datadir
