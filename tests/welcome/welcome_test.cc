// The welcome module: its settings as Configure cleans them, the measurements with their
// bounds and the 20 kept per account, the administrator's list, and the refusals while off.
#include <gtest/gtest.h>

#include "dbgen/welcome.h"
#include "testing/accounts.h"
#include "testing/migrated_db.h"
#include "testing/tempdir.h"
#include "welcome/sqlstore/sqlstore.h"
#include "welcome/welcome.h"

namespace quillmere::welcome {
namespace {

class WelcomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::OpenMigrated(ctx_, tmp_.Join("quillmere.db"));
    svc_ = std::make_shared<Service>(sqlstore::New(*db_), [this] { return now_; });
    for (auto& [who, name] : {std::pair{&alice_, "Alice"}, std::pair{&bob_, "Bob"}}) {
      *who = id::New();
      ASSERT_TRUE(testing::InsertAccount(ctx_, db_->Writer(), who->Bytes()));
      ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), "UPDATE accounts SET display_name = ? WHERE id = ?",
                                 {std::string(name), sqlitedb::Bytes(who->Bytes())}));
    }
    svc_->Configure(true, {});
  }
  identity::Principal Adult(const id::ID& who) {
    return identity::Principal{.account_id = who, .role = "adult", .network = "remote"};
  }
  identity::Principal Admin() { return identity::Principal{.account_id = bob_, .role = "admin", .network = "local"}; }
  static std::string CodeOf(const quillmere::Error& err) {
    const Error* e = As<Error>(err);
    return e ? std::string(e->ErrorCode()) : "other: " + err.Message();
  }
  int64_t Rows(const id::ID& who) {
    return sqlitedb::QueryOne<int64_t>(ctx_, db_->Reader(), "SELECT count(*) FROM welcome_checks WHERE account_id = ?",
                                       {sqlitedb::Bytes(who.Bytes())},
                                       [](sqlitedb::Rows& r, int64_t& n) { return r.Scan(n); })
        .value();
  }

  testing::TempDir tmp_;
  Context ctx_;
  std::unique_ptr<sqlitedb::DB> db_;
  Time now_ = FromUnixMilli(1'750'000'000'123);
  std::shared_ptr<Service> svc_;
  id::ID alice_, bob_;
};

TEST_F(WelcomeTest, MeasurementBounds) {
  struct Case {
    int64_t down, rtt;
    std::string device;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{
           {100'000'000'000, 0, "", true},
           {100'000'000'001, 0, "", false},
           {0, 60'000, "tv", true},
           {0, 60'001, "tv", false},
           {-1, 10, "phone", false},
           {1000, -1, "computer", false},
           {0, 0, "other", true},
           {0, 0, "TV", false},
           {0, 0, "tablet", false},
       }) {
    Result<Check> r = svc_->Record(ctx_, Adult(alice_), c.down, c.rtt, c.device);
    EXPECT_EQ(r.has_value(), c.ok) << c.down << " " << c.rtt << " " << c.device;
    if (!r) {
      EXPECT_EQ(CodeOf(r.error()), "validation_failed");
    }
  }
  Check c = svc_->Record(ctx_, Adult(alice_), 42, 7, "").value();
  nlohmann::ordered_json j = c.ToJSON();
  EXPECT_EQ(j.dump(), nlohmann::ordered_json({{"account_id", id::Encode("acc", alice_)},
                                              {"at", "2025-06-15T15:06:40.123Z"},
                                              {"down_bps", 42},
                                              {"rtt_ms", 7},
                                              {"network", "remote"},
                                              {"device", ""}})
                          .dump());
}

TEST_F(WelcomeTest, KeepsTwentyAndListsTheNewest) {
  for (int i = 0; i < 21; ++i) {
    now_ += milliseconds(1);
    ASSERT_TRUE(svc_->Record(ctx_, Adult(alice_), 1000 + i, 5, "phone"));
  }
  ASSERT_TRUE(svc_->Record(ctx_, Adult(bob_), 1, 1, ""));
  EXPECT_EQ(Rows(alice_), 20);
  EXPECT_EQ(Rows(bob_), 1);
  int64_t oldest = sqlitedb::QueryOne<int64_t>(ctx_, db_->Reader(), "SELECT min(down_bps) FROM welcome_checks", {},
                                               [](sqlitedb::Rows& r, int64_t& n) { return r.Scan(n); })
                       .value();
  EXPECT_EQ(oldest, 1);  // Bob's; Alice's first (1000) is gone
  // Two of Alice's in the same millisecond: the one inserted later counts as newer.
  now_ += milliseconds(5);
  ASSERT_TRUE(svc_->Record(ctx_, Adult(alice_), 7, 1, ""));
  ASSERT_TRUE(svc_->Record(ctx_, Adult(alice_), 8, 1, ""));

  std::vector<Check> latest = svc_->Latest(ctx_, Admin()).value();
  ASSERT_EQ(latest.size(), 2u);
  EXPECT_EQ(latest[0].account, alice_);
  EXPECT_EQ(latest[0].down_bps, 8);
  EXPECT_EQ(latest[0].display_name, "Alice");
  EXPECT_EQ(latest[1].account, bob_);
  EXPECT_EQ(latest[1].ToJSON()["display_name"], "Bob");
  EXPECT_EQ(Rows(alice_), 20);
}

TEST_F(WelcomeTest, RefusalsWhileOffAndForNonAdministrators) {
  identity::Principal quick = Admin();
  quick.quick_unlocked = true;
  for (bool on : {true, false}) {
    svc_->Configure(on, {});
    EXPECT_EQ(CodeOf(svc_->Latest(ctx_, Adult(alice_)).error()), "forbidden") << on;
    EXPECT_EQ(CodeOf(svc_->Latest(ctx_, quick).error()), "forbidden") << on;
  }
  EXPECT_EQ(CodeOf(svc_->Latest(ctx_, Admin()).error()), "module_disabled");
  EXPECT_EQ(CodeOf(svc_->Record(ctx_, Adult(alice_), 1, 1, "").error()), "module_disabled");
  EXPECT_FALSE(svc_->Current().second);
  svc_->Configure(true, {});
  EXPECT_TRUE(svc_->Latest(ctx_, Admin()).value().empty());
}

TEST_F(WelcomeTest, Settings) {
  struct Case {
    nlohmann::json url;
    std::string want;
    bool problem;
  };
  for (const Case& c : std::vector<Case>{
           {"https://films.example.fr:8443/maison//?a=1#haut", "https://films.example.fr:8443/maison", false},
           {" HTTP://[::1]:8096/ ", "http://[::1]:8096", false},
           {"https://films.example.fr/a%20b/", "https://films.example.fr/a%20b", false},
           {"ftp://films.example.fr", "", true},
           {"https:///chemin", "", true},
           {"https://moi:secret@films.example.fr", "", true},
           {"films.example.fr", "", true},
           {"   ", "", false},
           {nullptr, "", false},
           {42, "", false},
       }) {
    modules::Values v;
    if (!c.url.is_null()) v["public_url"] = c.url;
    svc_->Configure(true, v);
    EXPECT_EQ(svc_->Current().first.public_url, c.want) << c.url;
    Status health = svc_->CheckHealth();
    EXPECT_EQ(!health, c.problem) << c.url;
    if (!health) {
      EXPECT_EQ(health.error().Message(), "l’adresse publique doit commencer par https:// ou http://");
    }
    EXPECT_TRUE(svc_->Current().second);  // a bad address never turns the module off
  }
  std::string accented;
  for (int i = 0; i < 500; ++i) accented += "é";
  svc_->Configure(true, {{"message", "  " + accented + "  "}});
  EXPECT_EQ(svc_->Current().first.message, accented);
  svc_->Configure(true, {{"message", std::string(501, 'a')}});
  EXPECT_EQ(svc_->Current().first.message, std::string(500, 'a'));
  svc_->Configure(true, {{"message", true}});
  EXPECT_EQ(svc_->Current().first.message, "");
}

TEST_F(WelcomeTest, PurgeAndAccountDeletion) {
  ASSERT_TRUE(svc_->Record(ctx_, Adult(alice_), 1, 1, ""));
  ASSERT_TRUE(svc_->Record(ctx_, Adult(bob_), 1, 1, ""));
  ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), "DELETE FROM accounts WHERE id = ?", {sqlitedb::Bytes(bob_.Bytes())}));
  EXPECT_EQ(Rows(bob_), 0);
  Module m(svc_);
  EXPECT_EQ(m.Manifest().id, "welcome");
  ASSERT_TRUE(m.Purge(ctx_));
  EXPECT_EQ(Rows(alice_), 0);
}

}  // namespace
}  // namespace quillmere::welcome
