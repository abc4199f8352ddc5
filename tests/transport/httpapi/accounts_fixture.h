// A server with the account routes and a first administrator (the owner) signed in in token
// mode; helpers to invite members and to unlock the owner with a quick code elsewhere.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fixture.h"
#include "identity/service.h"
#include "identity/sqlstore/sqlstore.h"
#include "platform/secretbox/secretbox.h"
#include "testing/migrated_db.h"
#include "testing/tempdir.h"

namespace quillmere::httpapi {

// Goes both into the service's options and into the setup request in Start; the two must agree or
// no owner is created.
constexpr std::string_view kCode = "K7QZ-3MPA";
constexpr std::string_view kPassword = "Kx9#mPq2vL-owner";

// A signed-in caller in token mode.
struct Caller {
  std::string token;
  std::string device_secret;
  std::string account_id;  // "acc_..."
  // A default Caller has an empty token and so sends no Authorization header: that is how the
  // tests write an anonymous caller, as {}.
  std::vector<std::string> Headers() const {
    if (token.empty()) return {"Content-Type: application/json"};
    return {"Authorization: Bearer " + token, "Content-Type: application/json"};
  }
};

class AccountsFixture : public ::testing::Test {
 protected:
  // A derived fixture that needs more services can override this and call Start with its own
  // function. Start must run once per database, because setup succeeds a single time and is
  // answered 409 afterwards.
  void SetUp() override { Start({}); }

  // Starts the server; more(o) adds services to the options first.
  void Start(const std::function<void(Options&)>& more) {
    db_ = quillmere::testing::OpenMigrated(ctx_, tmp_.Join("quillmere.db"));
    // A very low Argon2 cost (64 KiB, one pass) keeps the many password hashes of these tests
    // quick.
    auto hasher = std::make_shared<identity::Hasher>(identity::Argon2Params{.memory_kib = 64, .iterations = 1});
    // The key must be exactly kKeySize bytes long; its content does not matter to the tests.
    std::vector<uint8_t> key(secretbox::kKeySize, 5);
    auto store = identity::sqlstore::New(*db_)->WithBox(secretbox::Box::New(key).value());
    svc_ = identity::NewService(store, {.hasher = hasher,
                                                                 .meters = telemetry::MeterProvider::New(),
                                                                 .setup_token = std::string(kCode)})
               .value();
    Options o;
    o.logger = log_.logger();
    o.identity = svc_;
    // The tests connect over loopback, and the first setup is refused to clients outside the local
    // networks, so loopback has to be declared local.
    o.local_networks = {net::Prefix::ParseLenient("127.0.0.0/8").value()};
    // Runs after the base options are filled, so it can replace them too, and before NewHandler
    // reads them. The empty function that SetUp passes is skipped.
    if (more) more(o);
    server_ = std::make_unique<TestServer>(NewHandler(o).value(), log_.logger());
    // Last step, since Do needs server_ to be running. The caller {} is anonymous: no account
    // exists yet.
    owner_ = SignedIn(Do("POST", "/api/v1/setup", {},
                         {{"setup_token", kCode},
                          {"email", "owner@example.org"},
                          {"password", kPassword},
                          {"display_name", "Zoé"},
                          {"device", {{"client", "web"}}},
                          {"session_mode", "token"}}),
                      201);
  }

  // A null body is sent as no body at all, not as the text "null"; pass an empty object to send
  // "{}". The extra headers follow the caller's own and the Origin.
  testing::HttpResponse Do(std::string_view method, std::string_view target, const Caller& c,
                           const nlohmann::json& body = nullptr, std::vector<std::string> extra = {}) {
    std::vector<std::string> headers = c.Headers();
    headers.push_back("Origin: http://" + server_->addr());  // as a browser on this server would
    headers.insert(headers.end(), extra.begin(), extra.end());
    return server_->Do(method, target, headers, body.is_null() ? "" : body.dump());
  }
  // Parses without exceptions: an unreadable body gives a discarded value instead of throwing.
  static nlohmann::json JSON(const testing::HttpResponse& r) { return nlohmann::json::parse(r.body, nullptr, false); }
  static std::string Code(const testing::HttpResponse& r) { return JSON(r).value("code", ""); }
  // Checks the status without stopping the test, then reads what the answer holds. A token or
  // device_secret left out becomes "", as happens in cookie mode or for a device that already has
  // its secret.
  Caller SignedIn(const testing::HttpResponse& r, int status) {
    EXPECT_EQ(r.status, status) << r.body;
    nlohmann::json j = JSON(r);
    return Caller{j.value("token", ""), j.value("device_secret", ""), j["account"].value("id", "")};
  }
  nlohmann::json NewAccount(std::string email, std::string mode = "token") {
    return {{"email", email},
            {"password", "Kx9#mPq2vL-" + email.substr(0, email.find('@'))},
            {"display_name", email.substr(0, email.find('@'))},
            {"device", {{"name", "Téléphone"}, {"client", "android"}}},
            {"session_mode", mode}};
  }
  // An invitation created by the owner, then accepted: the new member in token mode.
  Caller Invite(std::string role, std::string email) {
    testing::HttpResponse inv = Do("POST", "/api/v1/invitations", owner_, {{"role", role}});
    EXPECT_EQ(inv.status, 201) << inv.body;
    // The code is read from the creation answer, as the invitation list does not show it. The
    // acceptance itself is anonymous.
    return SignedIn(Do("POST", "/api/v1/invitations/by-code/" + JSON(inv)["code"].get<std::string>() + "/accept", {},
                       NewAccount(email)),
                    201);
  }
  // The owner again on another device, unlocked there with a quick code.
  Caller QuickUnlockedOwner() {
    // No device secret is sent, so the server registers a new device and returns its secret in c;
    // owner_ keeps its own session.
    Caller c = SignedIn(Do("POST", "/api/v1/auth/login", {},
                           {{"email", "owner@example.org"},
                            {"password", kPassword},
                            {"device", {{"client", "tv"}}},
                            {"session_mode", "token"}}),
                        201);
    // The order matters: the quick code is set while the session still rests on the password, then
    // the logout locks the account on this device, and the unlock below opens it with the code.
    EXPECT_EQ(Do("PUT", "/api/v1/me/quick-code", c, {{"code", "2468"}}).status, 204);
    EXPECT_EQ(Do("POST", "/api/v1/auth/logout", c).status, 204);
    Caller q = SignedIn(Do("POST", "/api/v1/devices/current/accounts/" + owner_.account_id + "/unlock", {},
                           {{"method", "quick_code"}, {"secret", "2468"}, {"session_mode", "token"}},
                           {"X-Device-Secret: " + c.device_secret}),
                        200);
    // Same device as c, so its secret still applies and is carried over.
    q.device_secret = c.device_secret;
    return q;
  }
  // The query must give one row with one integer column. It reads the database directly, past the
  // HTTP layer.
  int64_t Count(std::string_view sql) {
    return sqlitedb::QueryOne<int64_t>(ctx_, db_->Reader(), sql, {},
                                       [](sqlitedb::Rows& r, int64_t& n) { return r.Scan(n); })
        .value();
  }

  // Members are destroyed in reverse order: the server stops before the service and the database
  // go, and the directory holding the database file is removed after them.
  quillmere::testing::TempDir tmp_;
  Context ctx_;
  LogCapture log_;
  std::unique_ptr<sqlitedb::DB> db_;
  std::shared_ptr<identity::Service> svc_;
  std::unique_ptr<TestServer> server_;
  Caller owner_;
};

}  // namespace quillmere::httpapi
