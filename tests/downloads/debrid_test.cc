// The debrid account through the download service: administrators only, the token sealed
// under its row's associated data, the password kept nowhere, route switches, failures
// recorded on the account, and the binding of a debrid module program.
#include <gtest/gtest.h>

#include "base/random.h"
#include "debrid/debrid.h"
#include "downloads/bindings.h"
#include "downloads/downloads.h"
#include "downloads/sqlstore/sqlstore.h"
#include "modules/protocol/protocol.h"
#include "platform/secretbox/secretbox.h"
#include "testing/migrated_db.h"
#include "testing/tempdir.h"

namespace quillmere::downloads {
namespace {

using nlohmann::json;

// A debrid module program answering debrid.connect with a token, or refusing.
class FakeDebrid final : public modules::external::Program {
 public:
  std::string refuse;  // a module error code to answer with
  // Filled before the refusal and method checks, so a failed call leaves a trace too; an empty
  // list proves that nothing reached the module.
  std::vector<json> seen;
  Status Call(const Context&, std::string_view method, const json& params, protocol::Answer* answer) override {
    seen.push_back(params);
    if (!refuse.empty()) return Fail(Error::Make(protocol::Error(refuse, "refusé")));
    if (method != "debrid.connect") return Fail(Error::New("unexpected"));
    if (answer) {
      // The token is built from the login received, so a test can predict it: login "l" gives
      // "tok-l". It therefore also shows whether the login arrived trimmed.
      answer->result = json{{"token", "tok-" + params.value("login", "")}, {"name", "Zoé"}};
      answer->has_result = true;
    }
    return Ok();
  }
  Status Check(const Context&) override { return Ok(); }
  void Close() override { closed = true; }
  void Configure(const Context&, bool, const modules::Values&) override {}
  modules::Manifest Manifest() const override { return {.id = "debrid.megadebrid"}; }
  Status Purge(const Context&) override { return Ok(); }
  std::string Unavailable() const override { return ""; }
  std::vector<modules::Notice> Notices() const override { return {}; }
  bool closed = false;
};

// Runs the real service over a migrated database in a temporary folder, with the fake program
// behind a real DebridModule. The sealing key is random for each test, so expectations open the
// sealed bytes through box_ instead of comparing them.
class DebridAccountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db_ = testing::OpenMigrated(ctx_, tmp_.Join("quillmere.db"));
    store_ = sqlstore::New(*db_);
    std::vector<uint8_t> key(32);
    ASSERT_TRUE(RandomBytes(key));
    box_ = secretbox::Box::New(key).value();
    // The callback counts account changes into changed_, so a test can tell a refused call, which
    // leaves the count alone, from a successful one.
    svc_ = Service::New({.store = store_, .box = box_, .account_changed = [this](const Context&) { ++changed_; }});
    svc_->SetEnabled(true, 0);
    program_ = std::make_shared<FakeDebrid>();
    binding_ = std::make_shared<DebridModule>(program_, svc_);
    // The binding must be configured as enabled before a test calls Connect, because IsDebridOn
    // and the calls to the program depend on it.
    binding_->Configure(ctx_, true, {});
  }
  // Reads the column straight from the database, past the service, to see what is really stored. A
  // NULL token becomes an empty blob through coalesce, and a missing row falls back to an empty
  // vector, so an empty result covers both.
  std::vector<uint8_t> Sealed() {
    return sqlitedb::QueryOne<std::vector<uint8_t>>(
               ctx_, db_->Reader(), "SELECT coalesce(token_sealed, x'') FROM debrid_accounts", {},
               [](sqlitedb::Rows& r, std::vector<uint8_t>& b) { return r.Scan(b); })
        .value_or(std::vector<uint8_t>{});
  }

  // Declared before db_, so it is destroyed after it: members go in reverse order, and the folder
  // outlives the database opened inside it.
  testing::TempDir tmp_;
  Context ctx_;
  std::unique_ptr<sqlitedb::DB> db_;
  std::shared_ptr<sqlstore::Store> store_;
  std::shared_ptr<const secretbox::Box> box_;
  std::shared_ptr<Service> svc_;
  std::shared_ptr<FakeDebrid> program_;
  std::shared_ptr<DebridModule> binding_;
  int changed_ = 0;
  identity::Principal admin_{.account_id = id::New(), .role = "admin"};
};

TEST_F(DebridAccountTest, AdministratorsOnly) {
  // The adult may download, yet every account call is refused: that permission gives no access to
  // the debrid account.
  identity::Principal adult{.account_id = id::New(), .role = "adult",
                            .policy = {.downloads_allowed = true}};
  // A copy of the administrator that differs by the quick unlock alone, which shows that the role
  // by itself is not enough.
  identity::Principal quick = admin_;
  quick.quick_unlocked = true;
  for (const identity::Principal& p : {adult, quick}) {
    EXPECT_TRUE(Is(svc_->DebridAccount(ctx_, p).error(), kErrAdminsOnly));
    EXPECT_TRUE(Is(svc_->Connect(ctx_, p, "a", "b").error(), kErrAdminsOnly));
    EXPECT_TRUE(Is(svc_->SetRoutes(ctx_, p, true, true).error(), kErrAdminsOnly));
    EXPECT_TRUE(Is(svc_->Unlink(ctx_, p).error(), kErrAdminsOnly));
  }
  // Compared as text, so the order of the keys is part of the expectation. Without a linked
  // account, both routes already read as true.
  EXPECT_EQ(svc_->DebridAccount(ctx_, admin_).value().ToJSON().dump(),
            R"({"provider":"megadebrid","connected":false,"account":null,"premium_until":null,)"
            R"("route_torrents":true,"route_hosters":true,"last_error":null})");
}

TEST_F(DebridAccountTest, ConnectSealsTheTokenAndKeepsNoPassword) {
  struct Bad {
    std::string login, password;
  };
  // Each pair breaks one bound: a login blank once trimmed, a login of 201 characters, an empty
  // password, a password of 513. The accepted call below uses exactly 200 and 512.
  for (const Bad& b : std::vector<Bad>{{"   ", "pw"}, {std::string(201, 'l'), "pw"}, {"l", ""}, {"l", std::string(513, 'p')}}) {
    Result<AccountView> r = svc_->Connect(ctx_, admin_, b.login, b.password);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "login and password are required");
  }
  // The four refusals came before the module was called, since the program records even the calls
  // it rejects.
  EXPECT_TRUE(program_->seen.empty());
  // The raw login has 202 characters with its two spaces and still passes, so its length is
  // measured after trimming.
  AccountView v = svc_->Connect(ctx_, admin_, " " + std::string(200, 'l') + " ", std::string(512, 'p')).value();
  EXPECT_TRUE(v.connected);
  EXPECT_EQ(v.account, "Zoé");
  EXPECT_EQ(program_->seen.at(0)["login"], std::string(200, 'l'));
  // One change for one successful connect; the four refused attempts did not raise the count.
  EXPECT_EQ(changed_, 1);
  std::vector<uint8_t> sealed = Sealed();
  std::string token = "tok-" + std::string(200, 'l');
  EXPECT_EQ(std::string(sealed.begin(), sealed.end()).find(token), std::string::npos);
  std::vector<uint8_t> opened = box_->Open(sealed, secretbox::AD("debrid_accounts", "token_sealed", "megadebrid")).value();
  EXPECT_EQ(std::string(opened.begin(), opened.end()), token);
  // The associated data names the table, the column and the provider. Changing the provider alone
  // makes the same bytes fail to open, so a sealed token cannot be moved to another provider's
  // row.
  EXPECT_FALSE(box_->Open(sealed, secretbox::AD("debrid_accounts", "token_sealed", "other")));
  // Looks for the whole 512-character password inside the two text columns, the account name and
  // the error message, where it could have been copied.
  int64_t with_password = sqlitedb::QueryOne<int64_t>(
                              ctx_, db_->Reader(),
                              "SELECT count(*) FROM debrid_accounts WHERE instr(account, ?) > 0 OR "
                              "instr(error_message, ?) > 0",
                              {std::string(512, 'p'), std::string(512, 'p')},
                              [](sqlitedb::Rows& r, int64_t& n) { return r.Scan(n); })
                              .value();
  EXPECT_EQ(with_password, 0);
  EXPECT_EQ(svc_->AccountOf(ctx_).value().token, token);
}

TEST_F(DebridAccountTest, ModuleRefusals) {
  program_->refuse = "debrid_bad_credentials";
  Result<AccountView> bad = svc_->Connect(ctx_, admin_, "l", "p");
  ASSERT_FALSE(bad);
  // As looks for a CodedError in the returned error, which carries the module's own code along
  // with the HTTP status the service chose.
  const auto* coded = As<CodedError>(bad.error());
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->ErrorCode(), "debrid_bad_credentials");
  EXPECT_EQ(coded->HTTPStatus(), 422);
  // With the binding closed there is no module to ask, so the next connect gets the service's own
  // message and a 502, not the 422 of a refusal by the module.
  binding_->Close();
  Result<AccountView> none = svc_->Connect(ctx_, admin_, "l", "p");
  coded = As<CodedError>(none.error());
  ASSERT_NE(coded, nullptr);
  EXPECT_EQ(coded->HTTPStatus(), 502);
  EXPECT_EQ(none.error().Message(), "Le module Mega-Debrid n'est pas installé.");
}

TEST_F(DebridAccountTest, RoutesSurviveANewConnectButNotAnUnlink) {
  EXPECT_TRUE(Is(svc_->SetRoutes(ctx_, admin_, false, std::nullopt).error(), kErrDebridNotLinked));
  ASSERT_TRUE(svc_->Connect(ctx_, admin_, "l", "p"));
  // A nullopt leaves its route as it was: this call turns the hosters off and the torrents stay
  // on.
  EXPECT_EQ(svc_->SetRoutes(ctx_, admin_, std::nullopt, false).value().route_torrents, true);
  AccountView v = svc_->SetRoutes(ctx_, admin_, std::nullopt, std::nullopt).value();
  EXPECT_FALSE(v.route_hosters);
  EXPECT_TRUE(v.connected);  // the token stays through a routes change
  // Connecting with another login replaces the account but keeps the hosters route off, as the
  // administrator chose.
  v = svc_->Connect(ctx_, admin_, "l2", "p").value();
  EXPECT_FALSE(v.route_hosters);
  // Unlinking forgets the choices with the account, so the connect that follows starts again with
  // both routes on.
  ASSERT_TRUE(svc_->Unlink(ctx_, admin_));
  v = svc_->Connect(ctx_, admin_, "l3", "p").value();
  EXPECT_TRUE(v.route_hosters);
  EXPECT_TRUE(v.route_torrents);
}

TEST_F(DebridAccountTest, FailuresRecordedOnTheAccount) {
  ASSERT_TRUE(svc_->Connect(ctx_, admin_, "l", "p"));
  ASSERT_TRUE(binding_->Check(ctx_));
  for (std::string_view code : {debrid::kRefused, debrid::kUnavailable})
    svc_->AccountFailed(ctx_, debrid::MakeError(code, "x"));
  EXPECT_EQ(svc_->DebridAccount(ctx_, admin_).value().err_code, "");
  // The debrid error is wrapped with %w, so recording it depends on searching the error chain and
  // not on the outermost error. The two codes above, refused and unavailable, left no mark on the
  // account.
  svc_->AccountFailed(ctx_, Errorf("fetch: %w", debrid::MakeError(debrid::kNotPremium, "Plus premium")));
  AccountView v = svc_->DebridAccount(ctx_, admin_).value();
  EXPECT_TRUE(v.connected);
  EXPECT_EQ(v.err_code, "debrid_not_premium");
  // Unlike the lost premium, which keeps the account connected, an expired token erases the sealed
  // token. The error stays on the account, so the reason can still be shown.
  svc_->AccountFailed(ctx_, debrid::MakeError(debrid::kTokenExpired, "Jeton expiré"));
  nlohmann::ordered_json j = svc_->DebridAccount(ctx_, admin_).value().ToJSON();
  EXPECT_EQ(j["connected"], false);
  EXPECT_EQ(j["last_error"], (nlohmann::ordered_json{{"code", "debrid_token_expired"}, {"message", "Jeton expiré"}}));
  EXPECT_TRUE(Sealed().empty());
  Status check = binding_->Check(ctx_);
  ASSERT_FALSE(check);
  // The binding's check reports the dead token as setup to be done, with the message recorded on
  // the account.
  const auto* setup = As<modules::SetupNeeded>(check.error());
  ASSERT_NE(setup, nullptr);
  EXPECT_EQ(check.error().Message(), "Jeton expiré");
}

TEST_F(DebridAccountTest, AReplacedBindingLeavesItsSuccessor) {
  EXPECT_TRUE(svc_->IsDebridOn());
  // Configuring a second binding on the same service takes the place of the first, as happens when
  // a module is replaced while its old binding still exists.
  auto newer = std::make_shared<DebridModule>(std::make_shared<FakeDebrid>(), svc_);
  newer->Configure(ctx_, true, {});
  // Closing the old binding closes its own program but must not detach the newer one; otherwise a
  // late close would switch debrid off.
  binding_->Close();
  EXPECT_TRUE(program_->closed);
  EXPECT_TRUE(svc_->IsDebridOn());
  EXPECT_TRUE(svc_->Connect(ctx_, admin_, "l", "p"));
  newer->Close();
  EXPECT_FALSE(svc_->IsDebridOn());
  binding_->Configure(ctx_, false, {});
  EXPECT_FALSE(svc_->IsDebridOn());  // attached, switched off
}

}  // namespace
}  // namespace quillmere::downloads
