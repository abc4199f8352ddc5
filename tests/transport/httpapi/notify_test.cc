// The notification routes over a running server: the caller's inbox with its limit and
// cursor, who sees server-wide notifications, and the push registration of the caller's
// device with its refusals.
#include <gtest/gtest.h>

#include "accounts_fixture.h"
#include "base/base64.h"
#include "notify/notify.h"
#include "notify/sqlstore/sqlstore.h"

namespace quillmere::httpapi {
namespace {

// Sends HTTP requests to a running server and compares the answers with what was put straight into
// the notify service behind it. A test calls StartWith before anything else; it builds the service
// over the fixture's database, keeps it in svc_notify_ and gives the same object to the server.
// Add then writes through that pointer, so notifications appear without a route to create them.
// Service and tests share the clock now_, which advances with every Add and so fixes the order of
// the inbox. The last test needs no server and calls a service of its own.
class NotifyAPITest : public AccountsFixture {
 protected:
  // The base SetUp is deliberately not run, and svc_notify_ stays null until StartWith, so calling
  // Add before it would dereference a null pointer.
  void SetUp() override {}  // each test starts the server its way
  // The inbox over the database; push registration only with push.
  void StartWith(bool push) {
    Start([&](Options& o) {
      // The clock is read through this at every call, so moving now_ later is seen by the service
      // already running.
      notify::Options n{.store = notify::sqlstore::New(*db_), .now = [this] { return now_; }};
      if (push) {
        std::vector<uint8_t> key(secretbox::kKeySize, 4);
        // Without targets the service has nowhere to keep registrations, and the PUT route answers
        // 409 push_disabled.
        n.targets = notify::sqlstore::NewTargets(*db_, secretbox::Box::New(key).value());
      }
      svc_notify_ = std::make_shared<notify::Service>(std::move(n));
      o.notify = svc_notify_;
    });
  }
  // One text serves as both the key and the version parameter, so a test can recognise a
  // notification by its version. Without an account the notification is server-wide. The ASSERT
  // inside only leaves this helper, not the test that called it.
  void Add(const std::string& key, std::optional<std::string> account = std::nullopt) {
    notify::Notification n{.kind = "update.available", .params = {{"version", key}}, .key = key};
    if (account) n.account = id::Decode("acc", *account).value();
    ASSERT_TRUE(svc_notify_->Add(ctx_, std::move(n)));
    // Two notifications never share a time: the first is at 1,800,000,000,000 ms, the next one
    // millisecond later. Tests of the newest-first order rely on it.
    now_ += milliseconds(1);
  }
  // n counts the bytes before encoding, which is what the route's 32-byte rule measures.
  std::string Key(size_t n) { return EncodeBase64(std::string(n, 'k')); }

  Time now_ = FromUnixMilli(1'800'000'000'000);
  std::shared_ptr<notify::Service> svc_notify_;
};

TEST_F(NotifyAPITest, TheInboxTakesALimitAndACursor) {
  StartWith(false);
  Add("first");
  testing::HttpResponse r = Do("GET", "/api/v1/me/notifications", owner_);
  ASSERT_EQ(r.status, 200) << r.body;
  // Taken while it is the only item, so it is the oldest and its id can serve as the cursor below.
  nlohmann::json first = JSON(r)["items"][0];
  for (int i = 0; i < 60; ++i) Add(Sprintf("update:%d", i));
  for (const char* bad : {"0", "101", "ten", "-1", "1.5"}) {
    r = Do("GET", std::string("/api/v1/me/notifications?limit=") + bad, owner_);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(Code(r), "bad_request");
    EXPECT_EQ(JSON(r).value("detail", ""), "limit: 1 to 100") << bad;
  }
  // An id is a four-character prefix and 26 more characters. Swapping the prefix gives a
  // well-formed id of another kind, which must be refused too.
  r = Do("GET", "/api/v1/me/notifications?after=dwn_" + first["id"].get<std::string>().substr(4), owner_);
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(JSON(r).value("detail", ""), "after: not a notification id");

  // 60 newer than the cursor: the 50 newest, newest first.
  nlohmann::json items = JSON(Do("GET", "/api/v1/me/notifications?limit=&after=" + first["id"].get<std::string>(), owner_))["items"];
  // An empty limit counts as the default of 50. Of update:0 to update:59, the cut drops the ten
  // oldest, so the page runs from 59 down to 10 and does not start next to the cursor.
  ASSERT_EQ(items.size(), 50u);
  EXPECT_EQ(items[0]["params"]["version"], "update:59");
  EXPECT_EQ(items[49]["params"]["version"], "update:10");
  EXPECT_EQ(JSON(Do("GET", "/api/v1/me/notifications?limit=100", owner_))["items"].size(), 61u);
  // Nothing is newer than the newest item, and the answer is an empty array, not null.
  EXPECT_EQ(JSON(Do("GET", "/api/v1/me/notifications?after=" + items[0]["id"].get<std::string>(), owner_))["items"], nlohmann::json::array());
  EXPECT_EQ(Do("GET", "/api/v1/me/notifications", {}).status, 401);
  // The four fields are id, kind, params and at; a new field in the answer fails here.
  EXPECT_EQ(first.size(), 4u);
  EXPECT_EQ(first["kind"], "update.available");
  EXPECT_EQ(first["id"].get<std::string>().size(), 30u);
  EXPECT_EQ(first["at"], "2027-01-15T08:00:00Z");
}

// The same owner account is asked twice, once signed in by password and once by quick unlock: the
// session, not just the role, decides whether update:1.3.0 is shown.
TEST_F(NotifyAPITest, OnlyAdministratorsWithTheirPasswordSeeServerWideNotifications) {
  StartWith(false);
  Caller member = Invite("adult", "alice@example.org");
  Caller quick = QuickUnlockedOwner();
  Add("update:1.3.0");
  Add("download:dwn_x:done", member.account_id);
  Add("download:dwn_y:done", owner_.account_id);
  auto versions = [&](const Caller& c) {
    std::vector<std::string> out;
    testing::HttpResponse r = Do("GET", "/api/v1/me/notifications", c);
    EXPECT_EQ(r.status, 200) << r.body;
    nlohmann::json j = JSON(r);
    for (const auto& it : j["items"]) out.push_back(it["params"]["version"]);
    return out;
  };
  EXPECT_EQ(versions(owner_), (std::vector<std::string>{"download:dwn_y:done", "update:1.3.0"}));
  EXPECT_EQ(versions(member), std::vector<std::string>{"download:dwn_x:done"});
  EXPECT_EQ(versions(quick), std::vector<std::string>{"download:dwn_y:done"});
}

TEST_F(NotifyAPITest, APhoneRegistersItsHandleAndKey) {
  StartWith(true);
  auto put = [&](const nlohmann::json& body) { return Do("PUT", "/api/v1/me/devices/current/push", owner_, body); };
  EXPECT_EQ(put({{"handle", "h-123456"}, {"key", Key(32)}}).status, 204);
  // A second registration from the same device replaces the first, hence one row holding the new
  // handle.
  EXPECT_EQ(put({{"handle", "h-second"}, {"key", Key(32)}}).status, 204);
  EXPECT_EQ(Count("SELECT count(*) FROM push_targets WHERE handle = 'h-second'"), 1);
  EXPECT_EQ(Count("SELECT count(*) FROM push_targets"), 1);
  // 200 characters is the longest handle accepted and 8 the shortest: the cases below refuse 201
  // and 7.
  EXPECT_EQ(put({{"handle", std::string(200, 'h')}, {"key", Key(32)}}).status, 204);

  struct Bad {
    nlohmann::json body;
    std::string detail;
  };
  const std::string sizes = "a handle and a 32-byte key are expected";
  // Text that is not base64 has its own message. An empty key decodes to zero bytes and so fails
  // on size instead.
  for (const Bad& b : {Bad{{{"handle", "h-123456"}, {"key", "not base64!"}}, "key: base64 expected"},
                       Bad{{{"handle", "h-123456"}, {"key", ""}}, sizes},
                       Bad{{{"handle", "h-12345"}, {"key", Key(32)}}, sizes},
                       Bad{{{"handle", std::string(201, 'h')}, {"key", Key(32)}}, sizes},
                       Bad{{{"handle", "h-123456"}, {"key", Key(31)}}, sizes},
                       Bad{{{"handle", "h-123456"}, {"key", Key(33)}}, sizes}}) {
    testing::HttpResponse r = put(b.body);
    EXPECT_EQ(r.status, 400) << b.body.dump();
    EXPECT_EQ(Code(r), "bad_request");
    EXPECT_EQ(JSON(r).value("detail", ""), b.detail) << b.body.dump();
  }
  EXPECT_EQ(put({{"handle", "h-123456"}, {"key", Key(32)}, {"extra", 1}}).status, 400);

  EXPECT_EQ(Do("DELETE", "/api/v1/me/devices/current/push", owner_).status, 204);
  EXPECT_EQ(Count("SELECT count(*) FROM push_targets"), 0);
  // Removing twice still answers 204, so an app can repeat the call without harm.
  EXPECT_EQ(Do("DELETE", "/api/v1/me/devices/current/push", owner_).status, 204);
}

TEST_F(NotifyAPITest, WithoutPushRegistrationIsRefusedAndRemovalSucceeds) {
  StartWith(false);
  testing::HttpResponse r = Do("PUT", "/api/v1/me/devices/current/push", owner_, {{"handle", "h-123456"}, {"key", Key(32)}});
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(Code(r), "push_disabled");
  EXPECT_EQ(JSON(r).value("title", ""), "This server sends no push: the app checks it now and then");
  EXPECT_EQ(Do("DELETE", "/api/v1/me/devices/current/push", owner_).status, 204);
}

// The principal carries an account and a role but no device. Register needs a device to attach the
// handle to and fails with kErrNoDevice, while Unregister has nothing to remove and succeeds.
TEST(NotifyRegister, ASessionWithoutDeviceHasNothingToRegister) {
  std::vector<uint8_t> key(secretbox::kKeySize, 4);
  quillmere::testing::TempDir tmp;
  Context ctx;
  auto db = quillmere::testing::OpenMigrated(ctx, tmp.Join("q.db"));
  notify::Service svc({.store = notify::sqlstore::New(*db),
                       .targets = notify::sqlstore::NewTargets(*db, secretbox::Box::New(key).value())});
  identity::Principal p{.account_id = id::New(), .role = "adult"};
  EXPECT_TRUE(Is(svc.Register(ctx, p, "h-123456", std::vector<uint8_t>(32, 1)).error(), notify::kErrNoDevice));
  EXPECT_TRUE(svc.Unregister(ctx, p));
}

}  // namespace
}  // namespace quillmere::httpapi
