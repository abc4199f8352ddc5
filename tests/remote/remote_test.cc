// The remote-control service with an injected clock, an in-memory grant store and a bus
// subscriber standing for each device's event stream.
#include "remote/remote.h"

#include <gtest/gtest.h>

#include <map>

#include "events/bus.h"

namespace quillmere::remote {
namespace {

// Grants in memory, keyed (TV, allowed account) like the table.
class FakeStore final : public Store {
 public:
  Result<std::string> DeviceName(const Context&, const id::ID& device) override {
    if (fail) return Fail(*fail);
    auto it = names.find(device);
    return it == names.end() ? std::string() : it->second;
  }
  Result<std::vector<id::ID>> Granted(const Context&, const id::ID& device, const id::ID& by) override {
    if (fail) return Fail(*fail);
    std::vector<id::ID> out;
    for (const auto& [key, row] : rows)
      if (key.first == device && row.first == by) out.push_back(key.second);
    return out;
  }
  Result<std::vector<remote::Grant>> Grants(const Context&, const id::ID& device, const id::ID& by) override {
    if (fail) return Fail(*fail);
    std::vector<remote::Grant> out;
    for (const auto& [key, row] : rows)
      if (key.first == device && row.first == by) out.push_back({key.second, "", row.second});
    return out;
  }
  Status Grant(const Context&, const id::ID& device, const id::ID& account, const id::ID& by, Time at) override {
    if (fail) return Fail(*fail);
    if (auto once = std::exchange(while_granting, nullptr)) TRY(once());
    rows[{device, account}] = {by, at};
    return Ok();
  }
  Result<bool> Revoke(const Context&, const id::ID& device, const id::ID& account, const id::ID& by) override {
    if (fail) return Fail(*fail);
    auto it = rows.find({device, account});
    if (it == rows.end() || it->second.first != by) return false;
    rows.erase(it);
    return true;
  }

  std::map<id::ID, std::string> names;
  std::map<std::pair<id::ID, id::ID>, std::pair<id::ID, Time>> rows;  // → (granted_by, at)
  std::optional<quillmere::Error> fail;
  std::function<Status()> while_granting;  // runs inside the next Grant; its failure is Grant's
};

// What one device's event stream would carry: events for its device or its account.
class Stream {
 public:
  Stream(events::Bus& bus, const identity::Principal& p) : p_(p), sub_(bus.Subscribe(0).sub) {}
  // Every waiting event of topic remote for this device, as "type" and data.
  std::vector<std::pair<std::string, nlohmann::json>> Take() {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    while (std::optional<events::Event> ev = sub_->TryNext()) {
      const events::Audience& a = ev->audience;
      bool mine = (a.account && *a.account == p_.account_id) || (a.device && *a.device == p_.device_id);
      if (ev->topic == "remote" && mine) out.emplace_back(ev->type, *ev->data);
    }
    return out;
  }
  std::vector<std::string> Types() {
    std::vector<std::string> out;
    for (auto& [type, data] : Take()) out.push_back(type);
    return out;
  }

 private:
  identity::Principal p_;
  std::shared_ptr<events::Subscription> sub_;
};

std::string CodeOf(const quillmere::Error& err) {
  const Error* e = As<Error>(err);
  return e ? std::string(e->ErrorCode()) + " " + std::to_string(e->HTTPStatus()) + " " + e->Message()
           : "not a remote error: " + err.Message();
}

constexpr std::string_view kItem = "itm_01HZX0000000000000000000AB";

class RemoteTest : public ::testing::Test {
 protected:
  RemoteTest() {
    store_->names = {{tv_.device_id, "Salon"}, {phone_a_.device_id, "Pixel"}, {phone_b_.device_id, "iPhone"}};
    svc_ = New(store_, {.bus = bus_, .now = [this] { return now_; }});
  }
  static identity::Principal Who(std::string name, id::ID account) {
    return identity::Principal{.account_id = account, .device_id = id::New(), .display_name = std::move(name)};
  }
  Result<SendResult> Send(const identity::Principal& p, const identity::Principal& to, Command cmd = {.type = "pause"}) {
    return svc_->Send(ctx_, p, to.device_id, cmd);
  }

  Context ctx_;
  Time now_ = FromUnixMilli(1'750'000'000'000);  // on a whole second
  std::shared_ptr<FakeStore> store_ = std::make_shared<FakeStore>();
  std::shared_ptr<events::Bus> bus_ = std::make_shared<events::Bus>();
  std::shared_ptr<Service> svc_;
  id::ID a_ = id::New(), b_ = id::New(), c_ = id::New();
  identity::Principal tv_ = Who("Anne", a_), phone_a_ = Who("Anne", a_), phone_b_ = Who("Bruno", b_),
                      phone_c_ = Who("Chloé", c_);
};

TEST_F(RemoteTest, TokensAreSixteenBase32Characters) {
  std::string t = NewToken();
  EXPECT_EQ(t.size(), 16u);
  EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ234567"), std::string::npos) << t;
  EXPECT_NE(NewToken(), t);
}

TEST_F(RemoteTest, AnnounceChecksTheStateAndListsTheTV) {
  Stream a(*bus_, phone_a_);
  std::string exact = "\"" + std::string(kMaxState - 2, 'x') + "\"";
  struct Case {
    std::string state;
    std::string err;  // "" for accepted
  } cases[] = {
      {exact, ""},
      {exact + " ", "validation_failed 422 state too large"},
      {"{\"title\":", "validation_failed 422 state: JSON expected"},
      {"not json", "validation_failed 422 state: JSON expected"},
      {"", ""},
      {"{\"playing\":\"itm_1\",\"position_ms\":5}", ""},
  };
  for (const Case& c : cases) {
    Status s = svc_->Announce(ctx_, tv_, {.can_launch = true, .state = c.state});
    EXPECT_EQ(s ? "" : CodeOf(s.error()), c.err) << c.state.substr(0, 20);
  }
  // Every accepted announce published the TV's state to its account; refused ones nothing.
  auto events = a.Take();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].second["state"], std::string(kMaxState - 2, 'x'));
  EXPECT_FALSE(events[1].second.contains("state"));  // the empty state
  EXPECT_EQ(events[2].second["state"]["position_ms"], 5);
  EXPECT_EQ(events[2].second["device_id"], id::Encode("dev", tv_.device_id));
  EXPECT_EQ(events[2].second["same_account"], true);

  std::vector<Target> seen_by_b = svc_->Targets(phone_b_);
  ASSERT_EQ(seen_by_b.size(), 1u);
  EXPECT_EQ(seen_by_b[0].name, "Salon");
  EXPECT_EQ(seen_by_b[0].account_name, "Anne");
  EXPECT_FALSE(seen_by_b[0].allowed);
  EXPECT_TRUE(seen_by_b[0].state.empty());
  EXPECT_FALSE(seen_by_b[0].ToJSON().contains("state"));
  std::vector<Target> seen_by_a = svc_->Targets(phone_a_);
  ASSERT_EQ(seen_by_a.size(), 1u);
  EXPECT_TRUE(seen_by_a[0].allowed && seen_by_a[0].same_account && seen_by_a[0].can_launch);
  EXPECT_EQ(seen_by_a[0].ToJSON()["state"]["playing"], "itm_1");
  EXPECT_TRUE(svc_->Targets(tv_).empty());  // never its own device

  // Leaving publishes a last state with gone and no state.
  svc_->Leave(tv_);
  events = a.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second["gone"], true);
  EXPECT_FALSE(events[0].second.contains("state"));
  EXPECT_TRUE(svc_->Targets(phone_a_).empty());
  svc_->Leave(tv_);  // not announced: nothing
  EXPECT_TRUE(a.Take().empty());
}

TEST_F(RemoteTest, AllowedTVsFirstThenByName) {
  // TVs of C (not allowed for A) and of A, named so that names alone would mix them.
  std::vector<std::pair<identity::Principal, std::string>> tvs = {
      {Who("Chloé", c_), "A-chambre"}, {Who("Anne", a_), "Z-salon"}, {Who("Anne", a_), "M-bureau"},
      {Who("Chloé", c_), "B-cuisine"}};
  for (auto& [p, name] : tvs) {
    store_->names[p.device_id] = name;
    ASSERT_TRUE(svc_->Announce(ctx_, p, {}));
  }
  std::vector<std::string> order;
  for (const Target& t : svc_->Targets(phone_a_)) order.push_back(t.name + (t.allowed ? "+" : "-"));
  EXPECT_EQ(order, (std::vector<std::string>{"M-bureau+", "Z-salon+", "A-chambre-", "B-cuisine-"}));
}

TEST_F(RemoteTest, StaleTVsAndTheLimitOfTVs) {
  ASSERT_TRUE(svc_->Announce(ctx_, tv_, {}));
  Stream a(*bus_, phone_a_);
  now_ += kStaleAfter;
  EXPECT_EQ(svc_->Targets(phone_a_).size(), 1u);  // 75 s: still there
  EXPECT_TRUE(svc_->Drivable(phone_a_, tv_.device_id).ok);
  now_ += nanoseconds(1);
  EXPECT_TRUE(svc_->Targets(phone_a_).empty());
  EXPECT_TRUE(a.Take().empty());  // forgotten without an event
  Result<SendResult> r = Send(phone_a_, tv_);
  EXPECT_EQ(CodeOf(r.error()),
            "device_unreachable 404 This TV is not reachable: Quillmere is not running on it, or it is off");
  EXPECT_FALSE(svc_->Drivable(phone_a_, tv_.device_id).ok);

  // 512 TVs: a new one is refused, an announced one may announce again.
  std::vector<identity::Principal> many;
  for (size_t i = 0; i < kMaxTVs; ++i) {
    many.push_back(Who("Anne", a_));
    ASSERT_TRUE(svc_->Announce(ctx_, many.back(), {})) << i;
    if (i == kMaxTVs / 2) now_ += seconds(40);  // the first half announced 40 s earlier
  }
  Status s = svc_->Announce(ctx_, tv_, {});
  EXPECT_EQ(CodeOf(s.error()), "unavailable 503 Too many TVs announced");
  EXPECT_TRUE(svc_->Announce(ctx_, many[0], {}));
  EXPECT_EQ(svc_->Targets(phone_a_).size(), kMaxTVs);
  // Once the older ones (but many[0]) are stale, the new TV is accepted.
  now_ += seconds(36);
  EXPECT_TRUE(svc_->Announce(ctx_, tv_, {}));
  EXPECT_EQ(svc_->Targets(phone_a_).size(), 257u);  // the 255 announced later, many[0] and tv_
}

TEST_F(RemoteTest, TwentyCommandsPerAccountAndSecond) {
  ASSERT_TRUE(svc_->Announce(ctx_, tv_, {}));
  now_ += milliseconds(999);  // the last millisecond of a second
  identity::Principal other_phone_a = Who("Anne", a_);
  identity::Principal nowhere = Who("", id::New());
  for (int i = 1; i <= 20; ++i) {
    // Two devices of one account share the counter; commands to unreachable TVs count.
    Result<SendResult> r = i % 5 == 0 ? Send(phone_a_, nowhere) : Send(i % 2 ? phone_a_ : other_phone_a, tv_);
    if (i % 5 == 0) {
      EXPECT_EQ(CodeOf(r.error()).substr(0, 22), "device_unreachable 404");
    } else {
      EXPECT_TRUE(r) << i << " " << r.error().Message();
    }
  }
  // Refused by the check or addressed to itself: not counted.
  EXPECT_FALSE(Send(phone_a_, tv_, {.type = "jump"}));
  EXPECT_FALSE(Send(phone_a_, phone_a_));
  EXPECT_EQ(CodeOf(Send(other_phone_a, tv_).error()), "rate_limited 429 Too many commands");
  EXPECT_EQ(CodeOf(Send(phone_a_, tv_).error()), "rate_limited 429 Too many commands");
  EXPECT_TRUE(Send(phone_b_, tv_));  // another account counts on its own
  now_ += milliseconds(1);           // the next second starts again at 0
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(Send(phone_a_, tv_)) << i;
  EXPECT_FALSE(Send(phone_a_, tv_));
}

TEST_F(RemoteTest, SameAccountDrivesAtOnce) {
  ASSERT_TRUE(svc_->Announce(ctx_, tv_, {}));
  Stream tv(*bus_, tv_);
  Stream phone(*bus_, phone_a_);
  Command seek{.type = "seek", .item_id = "kept as sent", .delta_ms = -30000};
  Result<SendResult> r = Send(phone_a_, tv_, seek);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, "sent");
  EXPECT_EQ(r->ToJSON().dump(), R"({"status":"sent","id":")" + r->id + "\"}");
  auto events = tv.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "command");
  nlohmann::json want{{"id", r->id},
                      {"at", FormatRFC3339(now_)},
                      {"from",
                       {{"account_id", id::Encode("acc", a_)},
                        {"account_name", "Anne"},
                        {"device_id", id::Encode("dev", phone_a_.device_id)},
                        {"device_name", "Pixel"}}},
                      {"type", "seek"},
                      {"item_id", "kept as sent"},
                      {"delta_ms", -30000}};
  EXPECT_EQ(events[0].second, want);
  EXPECT_TRUE(phone.Take().empty());  // commands reach the TV's device only
  EXPECT_EQ(CodeOf(Send(phone_a_, phone_a_, seek).error()), "validation_failed 422 A device cannot drive itself");
  // The check comes before the own-device rule.
  EXPECT_EQ(CodeOf(Send(phone_a_, phone_a_, {.type = "seek"}).error()),
            "validation_failed 422 seek: position_ms or delta_ms expected");
  Drive d = svc_->Drivable(phone_a_, tv_.device_id);
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.account, a_);
  EXPECT_EQ(d.name, "Salon");
  EXPECT_FALSE(svc_->Drivable(tv_, tv_.device_id).ok);
  EXPECT_FALSE(svc_->Drivable(phone_b_, tv_.device_id).ok);
}

TEST_F(RemoteTest, ConsentRequestAcceptedOnce) {
  ASSERT_TRUE(svc_->Announce(ctx_, tv_, {.state = "{\"p\":1}"}));
  Stream tv(*bus_, tv_);
  Stream b(*bus_, phone_b_);
  Result<SendResult> first = Send(phone_b_, tv_, {.type = "key", .key = "up"});
  ASSERT_TRUE(first);
  EXPECT_EQ(first->status, "pending");
  EXPECT_EQ(first->request_id.size(), 16u);
  EXPECT_NE(first->request_id, first->id);
  auto events = tv.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "request");
  EXPECT_EQ(events[0].second["id"], first->request_id);
  EXPECT_EQ(events[0].second["from"]["account_name"], "Bruno");
  EXPECT_EQ(events[0].second["expires_at"], FormatRFC3339(now_ + kRequestLife));

  now_ += seconds(30);
  Result<SendResult> second = Send(phone_b_, tv_, {.type = "key", .key = "down"});
  ASSERT_TRUE(second);
  EXPECT_EQ(second->request_id, first->request_id);
  EXPECT_TRUE(tv.Take().empty());  // no second request event
  EXPECT_FALSE(svc_->Drivable(phone_b_, tv_.device_id).ok);

  // Only the TV may answer: another device of its account finds nothing, and the request
  // stays open.
  EXPECT_EQ(CodeOf(svc_->Answer(ctx_, phone_a_, first->request_id, true).error()),
            "not_found 404 No such request, or it has expired");
  now_ += seconds(30);  // exactly at its expiry: still valid
  ASSERT_TRUE(svc_->Answer(ctx_, tv_, first->request_id, true));
  ASSERT_EQ(store_->rows.size(), 1u);
  EXPECT_EQ(store_->rows.begin()->first, std::make_pair(tv_.device_id, b_));
  EXPECT_EQ(store_->rows.begin()->second, std::make_pair(a_, now_));

  events = tv.Take();  // the TV's stream also sees its account's state event
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "state");
  EXPECT_EQ(events[1].first, "command");
  EXPECT_EQ(events[1].second["key"], "down");  // the second command, with a new id
  EXPECT_NE(events[1].second["id"], second->id);
  EXPECT_EQ(events[1].second["at"], FormatRFC3339(now_));
  events = b.Take();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].first, "state");
  EXPECT_EQ(events[0].second["allowed"], true);
  EXPECT_EQ(events[0].second["same_account"], false);
  EXPECT_EQ(events[0].second["state"]["p"], 1);
  EXPECT_EQ(events[1].first, "answer");
  EXPECT_EQ(events[1].second, (nlohmann::json{{"request_id", first->request_id},
                                              {"device_id", id::Encode("dev", tv_.device_id)},
                                              {"accepted", true}}));
  EXPECT_EQ(CodeOf(svc_->Answer(ctx_, tv_, first->request_id, true).error()),
            "not_found 404 No such request, or it has expired");
  EXPECT_EQ(Send(phone_b_, tv_)->status, "sent");
  EXPECT_TRUE(svc_->Drivable(phone_b_, tv_.device_id).ok);

  // Announces now reach B too, as B sees the TV.
  ASSERT_TRUE(svc_->Announce(ctx_, tv_, {.state = "{\"p\":2}"}));
  events = b.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second["state"]["p"], 2);
}

TEST_F(RemoteTest, ExpiredRequestsAndRefusals) {
  ASSERT_TRUE(svc_->Announce(ctx_, tv_, {}));
  Stream tv(*bus_, tv_);
  Stream b(*bus_, phone_b_);
  Result<SendResult> r = Send(phone_b_, tv_);
  now_ += kRequestLife + milliseconds(1);
  ASSERT_TRUE(svc_->Announce(ctx_, tv_, {}));
  EXPECT_FALSE(svc_->Answer(ctx_, tv_, r->request_id, true));
  // A new request after the expiry.
  Result<SendResult> again = Send(phone_b_, tv_);
  EXPECT_NE(again->request_id, r->request_id);
  tv.Take();
  b.Take();

  ASSERT_TRUE(svc_->Answer(ctx_, tv_, again->request_id, false));
  EXPECT_TRUE(store_->rows.empty());
  EXPECT_TRUE(tv.Take().empty());  // nothing delivered
  auto events = b.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "answer");
  EXPECT_EQ(events[0].second["accepted"], false);

  now_ += minutes(59);
  ASSERT_TRUE(svc_->Announce(ctx_, tv_, {}));  // keeps the TV listed
  tv.Take();
  EXPECT_EQ(CodeOf(Send(phone_b_, tv_).error()), "refused 403 This TV refused; ask again later");
  Result<SendResult> c = Send(phone_c_, tv_);  // another account may still ask
  EXPECT_EQ(c->status, "pending");
  EXPECT_EQ(tv.Types(), std::vector<std::string>{"request"});
  now_ += minutes(1);
  ASSERT_TRUE(svc_->Announce(ctx_, tv_, {}));  // keeps the TV listed
  EXPECT_EQ(Send(phone_b_, tv_)->status, "pending");  // the hour is over
}

TEST_F(RemoteTest, GrantsFollowTheAccountOnTheTV) {
  store_->rows[{tv_.device_id, b_}] = {a_, now_};
  store_->rows[{tv_.device_id, c_}] = {a_, now_ + seconds(1)};
  ASSERT_TRUE(svc_->Announce(ctx_, tv_, {}));
  EXPECT_TRUE(svc_->Drivable(phone_b_, tv_.device_id).ok);
  EXPECT_EQ(Send(phone_b_, tv_)->status, "sent");
  Result<std::vector<remote::Grant>> grants = svc_->Grants(ctx_, tv_);
  ASSERT_EQ(grants->size(), 2u);

  // Chloé signs in on the TV: Anne's grants no longer apply; they return with Anne.
  identity::Principal tv_as_c = tv_;
  tv_as_c.account_id = c_;
  tv_as_c.display_name = "Chloé";
  ASSERT_TRUE(svc_->Announce(ctx_, tv_as_c, {}));
  EXPECT_EQ(Send(phone_b_, tv_)->status, "pending");
  EXPECT_TRUE(svc_->Grants(ctx_, tv_as_c)->empty());
  // Chloé cannot withdraw what Anne gave.
  EXPECT_EQ(CodeOf(svc_->Revoke(ctx_, tv_as_c, b_).error()), "not_found 404 This account is not allowed on this TV");
  ASSERT_TRUE(svc_->Announce(ctx_, tv_, {}));
  EXPECT_EQ(Send(phone_b_, tv_)->status, "sent");

  // Revoking shows B the TV as not allowed, at once and to B alone.
  Stream b(*bus_, phone_b_);
  Stream c(*bus_, phone_c_);
  ASSERT_TRUE(svc_->Revoke(ctx_, tv_, b_));
  auto events = b.Take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "state");
  EXPECT_EQ(events[0].second["allowed"], false);
  EXPECT_FALSE(events[0].second.contains("state"));
  EXPECT_TRUE(c.Take().empty());
  EXPECT_EQ(Send(phone_b_, tv_)->status, "pending");
  EXPECT_EQ(CodeOf(svc_->Revoke(ctx_, tv_, b_).error()), "not_found 404 This account is not allowed on this TV");
}

TEST_F(RemoteTest, StoreFailures) {
  ASSERT_TRUE(svc_->Announce(ctx_, tv_, {}));
  Result<SendResult> r = Send(phone_b_, tv_);
  Stream tv(*bus_, tv_);
  store_->fail = quillmere::Error::New("disk gone");
  // A failing grant delivers nothing, and the request stays open for the TV to answer again.
  EXPECT_EQ(svc_->Answer(ctx_, tv_, r->request_id, true).error().Message(), "disk gone");
  EXPECT_TRUE(tv.Take().empty());
  EXPECT_FALSE(svc_->Drivable(phone_b_, tv_.device_id).ok);
  EXPECT_FALSE(Send(phone_a_, tv_));  // the sender's device name cannot be read
  // A TV new to the service is not created when its reads fail.
  identity::Principal other = Who("Anne", a_);
  EXPECT_FALSE(svc_->Announce(ctx_, other, {}));
  store_->fail.reset();
  ASSERT_TRUE(svc_->Answer(ctx_, tv_, r->request_id, true));
  EXPECT_EQ(store_->rows.size(), 1u);
  EXPECT_EQ(tv.Types(), (std::vector<std::string>{"state", "command"}));
  EXPECT_TRUE(svc_->Drivable(phone_b_, tv_.device_id).ok);
  EXPECT_EQ(CodeOf(svc_->Answer(ctx_, tv_, r->request_id, true).error()),
            "not_found 404 No such request, or it has expired");
  EXPECT_EQ(svc_->Targets(phone_a_).size(), 1u);
}

// What happens while a grant that will fail is being written: a second answer finds nothing,
// and a newer request of the same phone replaces the one whose grant failed.
TEST_F(RemoteTest, AFailedGrantKeepsOneRequestOpen) {
  struct Case {
    std::string name;
    bool newer_request;
  };
  for (const Case& c : std::vector<Case>{{"a second answer meanwhile", false}, {"a newer request meanwhile", true}}) {
    SCOPED_TRACE(c.name);
    svc_ = New(store_, {.bus = bus_, .now = [this] { return now_; }});
    store_->rows.clear();
    ASSERT_TRUE(svc_->Announce(ctx_, tv_, {}));
    Stream tv(*bus_, tv_);
    std::string first = Send(phone_b_, tv_, {.type = "key", .key = "up"})->request_id;
    std::string newer;
    store_->while_granting = [&]() -> Status {
      if (c.newer_request) {
        newer = Send(phone_b_, tv_, {.type = "key", .key = "down"})->request_id;
      } else {
        EXPECT_EQ(CodeOf(svc_->Answer(ctx_, tv_, first, true).error()),
                  "not_found 404 No such request, or it has expired");
      }
      return Fail(quillmere::Error::New("disk gone"));
    };
    EXPECT_EQ(svc_->Answer(ctx_, tv_, first, true).error().Message(), "disk gone");
    EXPECT_TRUE(store_->rows.empty());
    std::string open = c.newer_request ? newer : first;
    EXPECT_NE(open, "");
    EXPECT_EQ(Send(phone_b_, tv_, {.type = "key", .key = "ok"})->request_id, open);
    tv.Take();
    if (c.newer_request) {
      EXPECT_EQ(CodeOf(svc_->Answer(ctx_, tv_, first, true).error()),
                "not_found 404 No such request, or it has expired");
    }
    ASSERT_TRUE(svc_->Answer(ctx_, tv_, open, true));
    EXPECT_EQ(store_->rows.size(), 1u);
    auto events = tv.Take();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].first, "command");
    EXPECT_EQ(events[1].second["key"], "ok");
    EXPECT_EQ(CodeOf(svc_->Answer(ctx_, tv_, open, true).error()), "not_found 404 No such request, or it has expired");
  }
}

TEST_F(RemoteTest, WithoutABusEverythingButEventsWorks) {
  auto svc = New(store_, {.now = [this] { return now_; }});
  ASSERT_TRUE(svc->Announce(ctx_, tv_, {}));
  EXPECT_EQ(svc->Send(ctx_, phone_a_, tv_.device_id, {.type = "stop"})->status, "sent");
  Result<SendResult> r = svc->Send(ctx_, phone_b_, tv_.device_id, {.type = "stop"});
  ASSERT_TRUE(svc->Answer(ctx_, tv_, r->request_id, true));
  EXPECT_TRUE(svc->Drivable(phone_b_, tv_.device_id).ok);
  svc->Leave(tv_);
  EXPECT_TRUE(svc->Targets(phone_b_).empty());
}

}  // namespace
}  // namespace quillmere::remote
