// The live event stream over a running server: two signed-in accounts, the bus, and short
// re-check and lifetime periods.
#include <gtest/gtest.h>

#include "events/bus.h"
#include "identity/fixture.h"
#include "transport/httpapi/fixture.h"
#include "transport/httpapi/internal.h"

namespace quillmere::httpapi {
namespace {

using identity::testing::kAdminPassword;
using identity::testing::kAlicePassword;

// Signs in an administrator and Alice on a running server and reads its streams with Stream, while
// events are put straight on bus_. The short ping period keeps the waits brief, and the 60-second
// lifetime keeps streams from ending by themselves in tests that are about something else.
class EventStreamTest : public identity::testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    auto [stop, cancel] = WithCancel(Context());
    // Kept so that a test can trigger the server's stop while streams are open.
    stop_cancel_ = cancel;
    handler_ = NewHandler({.logger = log_.logger(),
                           .identity = svc_,
                           .bus = bus_,
                           .stop = stop,
                           .event_ping = milliseconds(100),
                           .event_lifetime = seconds(60)})
                   .value();
    server_ = std::make_unique<TestServer>(handler_);
    admin_token_ = Login("admin@example.org", kAdminPassword).value().token;
    alice_token_ = Login("alice@example.org", kAlicePassword).value().token;
  }
  std::unique_ptr<Stream> Open(const std::string& token, std::string query = "", std::vector<std::string> headers = {}) {
    headers.push_back("Authorization: Bearer " + token);
    return std::make_unique<Stream>(server_->addr(), "/api/v1/events" + query, headers);
  }
  // Each event takes the next id on the bus, starting at 1, whether or not a stream is listening;
  // the ids expected in the tests depend on this.
  void Publish(std::string topic, events::Audience a, int n = 1) {
    for (int i = 0; i < n; ++i) bus_->Publish(topic, "updated", {{"n", i}}, a);
  }

  LogCapture log_;
  std::shared_ptr<events::Bus> bus_ = std::make_shared<events::Bus>();
  CancelFunc stop_cancel_;
  http::Handler handler_;
  // Declared after the bus and the handler, so it is destroyed before them.
  std::unique_ptr<TestServer> server_;
  std::string admin_token_, alice_token_;
};

TEST_F(EventStreamTest, FramesTopicsAndKeepAlive) {
  // Spaces and empty names in the list are ignored. Of the two topics parameters the first one
  // counts, so catalog is not subscribed.
  auto s = Open(admin_token_, "?topics=jobs,%20libraries,,&topics=catalog");
  // Wait for the opening frame before publishing: a stream without a resume point gets no earlier
  // events.
  ASSERT_TRUE(s->WaitFor("retry: 3000\n\n"));
  EXPECT_NE(s->got().find("Content-Type: text/event-stream"), std::string::npos);
  EXPECT_NE(s->got().find("X-Accel-Buffering: no"), std::string::npos);
  EXPECT_EQ(s->got().find("event: resync"), std::string::npos);
  // Published first on purpose. Once id 3 has arrived, a catalog event with id 1 would have been
  // seen already, so its absence below means something.
  Publish("catalog", {.everyone = true});
  Publish("libraries", {.admins = true});
  Publish("jobs", {.everyone = true});
  ASSERT_TRUE(s->WaitFor("id: 3\nevent: jobs.updated\ndata: {\"n\":0}\n\n")) << s->got();
  EXPECT_NE(s->got().find("id: 2\nevent: libraries.updated\n"), std::string::npos);
  EXPECT_EQ(s->got().find("catalog.changed"), std::string::npos);
  EXPECT_EQ(s->got().find("event: catalog"), std::string::npos);
  EXPECT_TRUE(s->WaitFor(": ping\n\n"));
}

TEST_F(EventStreamTest, ResumeReplayAndResync) {
  // These get ids 1 to 5, which the resume points below refer to.
  Publish("jobs", {.everyone = true}, 5);
  struct Case {
    std::vector<std::string> headers;
    std::string query;
    bool resync;
    std::string first;  // the first replayed id, or "" for none
  } cases[] = {
      {{}, "", false, ""},
      {{"Last-Event-ID: 3"}, "", false, "id: 4\n"},
      {{"Last-Event-ID: 5"}, "", false, ""},
      {{}, "?last_event_id=2", false, "id: 3\n"},
      {{"Last-Event-ID: 4"}, "?last_event_id=1", false, "id: 5\n"},  // the header wins
      {{"Last-Event-ID: 99"}, "", true, ""},                         // from an earlier run
  };
  // Replay starts at the id after the resume point: 3 gives 4, while 5, the newest, gives nothing.
  // An id the bus has not reached yet, 99, gives a resync and no replay.
  for (const Case& c : cases) {
    auto s = Open(alice_token_, c.query, c.headers);
    ASSERT_TRUE(s->WaitFor("retry: 3000\n\n"));
    if (!c.first.empty()) {
      EXPECT_TRUE(s->WaitFor(c.first)) << c.query << " " << s->got();
    }
    // Waiting for a ping gives an unwanted replay or resync time to show up before its absence is
    // checked.
    EXPECT_TRUE(s->WaitFor(": ping")) << s->got();
    EXPECT_EQ(s->got().find("event: resync") != std::string::npos, c.resync) << s->got();
    if (c.first.empty()) {
      EXPECT_EQ(s->got().find("id: "), std::string::npos) << s->got();
    }
  }
  // The ring has moved past a resume point more than one below its oldest event.
  Publish("jobs", {.everyone = true}, 1030);
  // Now 5 + 1030 = 1035 events have been published and the oldest one kept is 12, so the ring
  // holds 1024. Resuming after 5 would need 6, which is gone: the stream says resync first, then
  // replays from 12.
  auto gap = Open(alice_token_, "", {"Last-Event-ID: 5"});
  ASSERT_TRUE(gap->WaitFor("id: 1035\n"));
  EXPECT_NE(gap->got().find("retry: 3000\n\nevent: resync\ndata: {}\n\n"), std::string::npos);
  EXPECT_NE(gap->got().find("id: 12\n"), std::string::npos);
  EXPECT_EQ(gap->got().find("id: 11\n"), std::string::npos);
  // Resuming after 11 needs 12, which is still there, so nothing was missed and no resync is sent.
  auto exact = Open(alice_token_, "", {"Last-Event-ID: 11"});
  ASSERT_TRUE(exact->WaitFor("id: 1035\n"));
  EXPECT_EQ(exact->got().find("resync"), std::string::npos);

  // Only plain digits that fit in 64 bits pass: 18446744073709551616 is 2^64, one above the
  // largest value.
  for (std::string bad : {"abc", "-1", "+3", "18446744073709551616", "1.5"}) {
    testing::HttpResponse r =
        server_->Get("/api/v1/events", {"Authorization: Bearer " + alice_token_, "Last-Event-ID: " + bad});
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_NE(r.body.find("Last-Event-ID: expected an integer"), std::string::npos) << r.body;
  }
  EXPECT_EQ(server_->Get("/api/v1/events").status, 401);
}

TEST_F(EventStreamTest, Audiences) {
  id::ID lib = id::New(), device = id::New();
  identity::Principal admin{.account_id = admin_, .role = "admin"};
  identity::Principal quick = admin;
  // Being quick-unlocked takes away what the admin role gives: this principal gets neither admin
  // nor library events.
  quick.quick_unlocked = true;
  identity::Principal listed{.account_id = alice_, .device_id = device, .role = "adult"};
  listed.policy.library_ids = {lib};
  identity::Principal all{.account_id = alice_, .role = "adult"};
  all.policy.all_libraries = true;
  identity::Principal other{.account_id = id::New(), .role = "adult"};
  // Without account_and_device, one matching field is enough, and an empty audience reaches
  // nobody. With it, everyone and admins are ignored and both ids must match. An unset device
  // matches no one, not even the principal "all", whose own device is unset too.
  struct Case {
    events::Audience a;
    std::vector<bool> want;  // admin, quick, listed, all, other
  } cases[] = {
      {{.everyone = true}, {true, true, true, true, true}},
      {{.admins = true}, {true, false, false, false, false}},
      {{.account = alice_}, {false, false, true, true, false}},
      {{.library = lib}, {true, false, true, true, false}},
      {{.device = device}, {false, false, true, false, false}},
      {{}, {false, false, false, false, false}},
      // One account on one device: both must match, and nothing else counts.
      {{.account = alice_, .device = device, .account_and_device = true}, {false, false, true, false, false}},
      {{.everyone = true, .account = alice_, .account_and_device = true}, {false, false, false, false, false}},
      {{.admins = true, .account = admin_, .device = device, .account_and_device = true},
       {false, false, false, false, false}},
      {{.account = alice_, .device = id::New(), .account_and_device = true}, {false, false, false, false, false}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    std::vector<bool> got;
    // The order here must be that of the columns in want.
    for (const auto* p : {&admin, &quick, &listed, &all, &other}) got.push_back(Allowed(cases[i].a, *p));
    EXPECT_EQ(got, cases[i].want) << "case " << i;
  }
}

TEST_F(EventStreamTest, SlotsRechecksAndEnds) {
  std::vector<std::unique_ptr<Stream>> open;
  for (int i = 0; i < 16; ++i) {
    open.push_back(Open(alice_token_));
    // Waiting for each stream to open makes sure its slot is taken before the next request.
    ASSERT_TRUE(open.back()->WaitFor("retry: 3000"));
  }
  // The seventeenth stream of the account is refused before any event stream starts.
  testing::HttpResponse refused = server_->Get("/api/v1/events", {"Authorization: Bearer " + alice_token_});
  EXPECT_EQ(refused.status, 429);
  EXPECT_EQ(refused.header.Get("Retry-After"), "30");
  auto admin = Open(admin_token_);  // other accounts still get streams
  EXPECT_TRUE(admin->WaitFor("retry: 3000"));
  // A revoked session's streams end at the next re-check, without a frame.
  ASSERT_TRUE(svc_->Logout(ctx_, true, Auth(alice_token_)));
  for (auto& s : open) {
    EXPECT_TRUE(s->WaitEnd());
    EXPECT_EQ(s->got().find("id: "), std::string::npos);
  }
  // The slots came back.
  alice_token_ = Login("alice@example.org", kAlicePassword).value().token;
  auto again = Open(alice_token_);
  EXPECT_TRUE(again->WaitFor("retry: 3000"));
  // The server's stop ends every stream at once.
  stop_cancel_();
  // Both accounts' streams end here, long before their 60-second lifetime.
  EXPECT_TRUE(again->WaitEnd());
  EXPECT_TRUE(admin->WaitEnd());
}

TEST_F(EventStreamTest, AStreamEndsAfterItsLifetime) {
  // The server of SetUp goes first, then a new one starts with a 200 ms lifetime. It is given no
  // stop, and the session stays valid, so the lifetime is what ends the stream. Alice's token
  // still works because svc_ is the same.
  server_.reset();
  handler_ = NewHandler({.logger = log_.logger(), .identity = svc_, .bus = bus_, .event_lifetime = milliseconds(200)})
                 .value();
  server_ = std::make_unique<TestServer>(handler_);
  auto s = Open(alice_token_);
  ASSERT_TRUE(s->WaitFor("retry: 3000"));
  EXPECT_TRUE(s->WaitEnd());
}

}  // namespace
}  // namespace quillmere::httpapi
