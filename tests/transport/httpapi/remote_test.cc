// Remote control over a running server: a TV signed in as Alice, a phone of Alice and a phone
// of Bob, each with its event stream open on topic remote; the service's clock is the test's.
#include <gtest/gtest.h>

#include <atomic>

#include "events/bus.h"
#include "identity/fixture.h"
#include "remote/remote.h"
#include "remote/sqlstore/sqlstore.h"
#include "transport/httpapi/fixture.h"

namespace quillmere::httpapi {
namespace {

using identity::testing::kAdminPassword;
using identity::testing::kAlicePassword;
constexpr std::string_view kBobPassword = "Kx9#mPq2vL-bob";

// The data of every frame of that event name received so far.
std::vector<nlohmann::json> Frames(const Stream& s, std::string_view event) {
  // Works on the text received up to this call and does not wait, so tests call WaitFor first. The
  // newline in the search head ends the event name, so a longer name that starts the same way is
  // not matched, and the data line must follow the event line directly.
  std::vector<nlohmann::json> out;
  std::string head = "event: " + std::string(event) + "\ndata: ";
  for (size_t at = s.got().find(head); at != std::string::npos; at = s.got().find(head, at + 1)) {
    size_t start = at + head.size();
    // One frame's data is the rest of that single line: from the end of the head to the next
    // newline, without the newline itself.
    out.push_back(nlohmann::json::parse(s.got().substr(start, s.got().find('\n', start) - start)));
  }
  return out;
}

// Each test gets one server built on one bus: the handler passes requests to remote_, and its
// event streams and remote_ share bus_, so an HTTP call made by one device can show up as a frame
// on another's stream. Tokens stand for devices: tv_ and phone_a_ belong to one account, phone_b_
// to another. Time moves only when a test calls Tick.
class RemoteAPITest : public identity::testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    AddAccount("adult", "bob@example.org", kBobPassword, "Bob");
    auto [stop, cancel] = WithCancel(Context());
    stop_cancel_ = cancel;
    // The service reads the clock through this on each call, so a Tick takes effect at once
    // without rebuilding anything. The store sits on db_, which comes from the base fixture and
    // outlives every member declared here.
    remote_ = remote::New(remote::sqlstore::New(*db_),
                          {.bus = bus_, .now = [this] { return FromUnixMilli(clock_ms_.load()); }});
    // The handler is given no clock: ping and lifetime do not follow clock_ms_, so a jump made
    // with Tick does not age an open stream. The stop context is cancelled in TearDown, before the
    // members are destroyed.
    handler_ = NewHandler({.logger = log_.logger(),
                           .identity = svc_,
                           .bus = bus_,
                           .stop = stop,
                           .event_ping = milliseconds(100),
                           .event_lifetime = seconds(60),
                           .remote = remote_})
                   .value();
    server_ = std::make_unique<TestServer>(handler_);
    // The grant is kept whole for a moment because the TV also needs its device secret: a later
    // sign-in that passes it is the same device under another account. The two phones sign in
    // without one, so each becomes a device of its own.
    identity::SessionGrant tv = Login("alice@example.org", kAlicePassword).value();
    tv_ = tv.token;
    tv_secret_ = tv.device_secret;
    phone_a_ = Login("alice@example.org", kAlicePassword).value().token;
    phone_b_ = Login("bob@example.org", kBobPassword).value().token;
    // Paths and JSON use the prefixed text form of ids, so both are encoded once here for building
    // URLs and comparing answers.
    tv_dev_ = id::Encode("dev", Auth(tv_).device_id);
    bob_ = id::Encode("acc", Auth(phone_b_).account_id);
  }
  void TearDown() override { stop_cancel_(); }

  // The body goes out as raw text, which lets a test send broken JSON. The Authorization header is
  // added whatever the token, so a signed-out request has to use server_->Do directly.
  testing::HttpResponse Call(const std::string& token, std::string_view method, std::string_view target,
                             std::string_view body = "") {
    return server_->Do(method, target, {"Authorization: Bearer " + token, "Content-Type: application/json"}, body);
  }
  // An empty dev means the TV. That default holds after the TV changes account too, because
  // signing in with tv_secret_ keeps its device id.
  testing::HttpResponse Command(const std::string& token, const nlohmann::json& cmd, std::string dev = "") {
    return Call(token, "POST", "/api/v1/remote/devices/" + (dev.empty() ? tv_dev_ : dev) + "/commands", cmd.dump());
  }
  testing::HttpResponse Announce(const std::string& token, std::string_view body = R"({"can_launch":true})") {
    return Call(token, "PUT", "/api/v1/remote/devices/current", body);
  }
  // Returns only once the opening retry line has arrived, so a test does not act before the server
  // has begun to answer the stream. The check is an EXPECT because gtest's ASSERT macros need a
  // function returning void.
  std::unique_ptr<Stream> Open(const std::string& token) {
    auto s = std::make_unique<Stream>(server_->addr(), "/api/v1/events?topics=remote",
                                      std::vector<std::string>{"Authorization: Bearer " + token});
    EXPECT_TRUE(s->WaitFor("retry: 3000\n\n"));
    return s;
  }
  static nlohmann::json Body(const testing::HttpResponse& r) { return nlohmann::json::parse(r.body); }
  // The duration is brought to milliseconds before it is added: seconds(61) moves the clock by
  // 61000.
  void Tick(Duration d = seconds(1)) { clock_ms_ += std::chrono::duration_cast<milliseconds>(d).count(); }

  LogCapture log_;
  std::shared_ptr<events::Bus> bus_ = std::make_shared<events::Bus>();
  // Atomic because the service may read it from a server thread while the test moves it. It is
  // declared before remote_, whose clock function reads it, and so is destroyed after it.
  std::atomic<int64_t> clock_ms_{1'750'000'000'000};
  std::shared_ptr<remote::Service> remote_;
  CancelFunc stop_cancel_;
  http::Handler handler_;
  // Declared after the handler, the service and the bus it depends on: members are destroyed in
  // reverse order, so the server goes first.
  std::unique_ptr<TestServer> server_;
  std::string tv_, tv_secret_, phone_a_, phone_b_, tv_dev_, bob_;
};

// One long scenario in which each step builds on the grants, requests and clock left by the steps
// before it. Moving or removing a step changes what the later ones should see.
TEST_F(RemoteAPITest, DrivingATVAcrossAccounts) {
  // All three streams open before the first announcement, so the frame counts checked further down
  // cover everything sent since the start.
  auto tv = Open(tv_);
  auto pa = Open(phone_a_);
  auto pb = Open(phone_b_);

  // The state's limit is counted on its compact text.
  std::string exact = R"({"state": ")" + std::string(remote::kMaxState - 2, 'x') + "\"}";
  EXPECT_EQ(Announce(tv_, exact).status, 204);
  // The two quotes count as well. With a limit of 10, the text above would hold 8 letters and make
  // exactly 10, although its body has a space after the colon; this one would hold 9 and make 11.
  testing::HttpResponse big = Announce(tv_, R"({"state":")" + std::string(remote::kMaxState - 1, 'x') + "\"}");
  EXPECT_EQ(big.status, 422);
  EXPECT_EQ(Body(big)["title"], "state too large");
  EXPECT_EQ(Announce(tv_, R"({"state": {"title": )").status, 400);  // not JSON: the body itself
  // Replaces the long state stored above. Its title is read from the list below, and its
  // position_ms of 5 is what Bob's phone receives once it is accepted.
  EXPECT_EQ(Announce(tv_, R"({"can_launch": true, "state": {"title": "Film", "position_ms": 5}})").status, 204);

  testing::HttpResponse list = Call(phone_a_, "GET", "/api/v1/remote/devices");
  ASSERT_EQ(list.status, 200);
  ASSERT_EQ(Body(list).size(), 1u);
  nlohmann::json target = Body(list)[0];
  EXPECT_EQ(target["device_id"], tv_dev_);
  EXPECT_EQ(target["name"], "Salon");
  EXPECT_EQ(target["account_name"], "Alice");
  EXPECT_EQ(target["allowed"], true);
  EXPECT_EQ(target["same_account"], true);
  EXPECT_EQ(target["can_launch"], true);
  EXPECT_EQ(target["state"]["title"], "Film");
  list = Call(phone_b_, "GET", "/api/v1/remote/devices");
  // Another account does see the TV, but as not allowed, and the state key is left out altogether
  // rather than sent as null.
  ASSERT_EQ(Body(list).size(), 1u);
  EXPECT_EQ(Body(list)[0]["allowed"], false);
  EXPECT_FALSE(Body(list)[0].contains("state"));
  EXPECT_EQ(Call(tv_, "GET", "/api/v1/remote/devices").body, "[]\n");  // never its own device
  ASSERT_TRUE(pa->WaitFor("event: remote.state\n"));

  // Alice's phone drives at once.
  testing::HttpResponse sent = Command(phone_a_, {{"type", "pause"}});
  ASSERT_EQ(sent.status, 202) << sent.body;
  EXPECT_EQ(Body(sent)["status"], "sent");
  ASSERT_TRUE(tv->WaitFor("event: remote.command\n"));
  // The id in the phone's answer is the one in the TV's frame, so the two sides can be matched.
  EXPECT_EQ(Frames(*tv, "remote.command")[0]["id"], Body(sent)["id"]);

  // Bob's phone asks first; a second command replaces the waiting one.
  testing::HttpResponse first = Command(phone_b_, {{"type", "key"}, {"key", "up"}});
  ASSERT_EQ(first.status, 202);
  // Both outcomes answer 202; only the status field tells a delivered command from one that waits
  // for consent.
  EXPECT_EQ(Body(first)["status"], "pending");
  std::string request_id = Body(first)["request_id"];
  ASSERT_TRUE(tv->WaitFor("event: remote.request\n"));
  nlohmann::json request = Frames(*tv, "remote.request")[0];
  EXPECT_EQ(request["id"], request_id);
  EXPECT_EQ(request["from"]["account_name"], "Bob");
  // The same request_id comes back, so the TV has one question to answer, and "down" takes the
  // place of "up" behind it.
  EXPECT_EQ(Body(Command(phone_b_, {{"type", "key"}, {"key", "down"}}))["request_id"], request_id);

  // Only the TV answers.
  std::string answer = "/api/v1/remote/requests/" + request_id;
  // Sharing the TV's account is not enough: Alice's phone gets the same 404 as for a request that
  // does not exist.
  testing::HttpResponse foreign = Call(phone_a_, "POST", answer, R"({"accept": true})");
  EXPECT_EQ(foreign.status, 404);
  EXPECT_EQ(Body(foreign)["title"], "No such request, or it has expired");
  // Accepting does three things checked below: it tells Bob's phone, gives it the TV's state, and
  // delivers the command that was waiting.
  EXPECT_EQ(Call(tv_, "POST", answer, R"({"accept": true})").status, 204);
  ASSERT_TRUE(pb->WaitFor("event: remote.answer\n"));
  std::vector<nlohmann::json> states = Frames(*pb, "remote.state");
  // Exactly one frame means that the earlier announcements, made while Bob was not allowed, never
  // reached his stream. Reading it right after the answer arrived relies on the state being sent
  // before the answer.
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states[0]["allowed"], true);
  EXPECT_EQ(states[0]["state"]["position_ms"], 5);
  EXPECT_EQ(Frames(*pb, "remote.answer")[0]["accepted"], true);
  // Waits for the key and not for the event name, since the pause has already put a remote.command
  // frame in this stream and the wait would end too early.
  ASSERT_TRUE(tv->WaitFor("\"key\":\"down\""));
  std::vector<nlohmann::json> commands = Frames(*tv, "remote.command");
  ASSERT_EQ(commands.size(), 2u);  // the pause, then only the second of Bob's
  EXPECT_EQ(commands[1]["key"], "down");
  // An answer uses the request up; the grant it created stays, so Bob's next command is sent
  // without asking.
  EXPECT_EQ(Call(tv_, "POST", answer, R"({"accept": true})").status, 404);
  EXPECT_EQ(Body(Command(phone_b_, {{"type", "stop"}}))["status"], "sent");

  testing::HttpResponse grants = Call(tv_, "GET", "/api/v1/remote/devices/current/grants");
  ASSERT_EQ(grants.status, 200);
  ASSERT_EQ(Body(grants).size(), 1u);
  EXPECT_EQ(Body(grants)[0]["account_id"], bob_);
  EXPECT_EQ(Body(grants)[0]["account_name"], "Bob");
  // The clock has not moved since SetUp, so the time of the grant can be compared exactly.
  EXPECT_EQ(Body(grants)[0]["created_at"], FormatRFC3339(FromUnixMilli(clock_ms_.load())));

  // Another account signs in on the TV: Alice's grants no longer apply, until she is back.
  std::string tv_admin = Login("admin@example.org", kAdminPassword, tv_secret_).value().token;
  EXPECT_EQ(Announce(tv_admin).status, 204);
  EXPECT_EQ(Body(Call(phone_b_, "GET", "/api/v1/remote/devices"))[0]["allowed"], false);
  // The grant belongs to the pair of TV and signed-in account: the administrator neither sees it
  // nor can withdraw it. It is kept, not deleted, as Alice's return shows.
  EXPECT_EQ(Call(tv_admin, "GET", "/api/v1/remote/devices/current/grants").body, "[]\n");
  EXPECT_EQ(Call(tv_admin, "DELETE", "/api/v1/remote/devices/current/grants/" + bob_).status, 404);
  std::string tv_alice = Login("alice@example.org", kAlicePassword, tv_secret_).value().token;
  EXPECT_EQ(Announce(tv_alice).status, 204);
  EXPECT_EQ(Body(Call(phone_b_, "GET", "/api/v1/remote/devices"))[0]["allowed"], true);

  // Withdrawn at once; a second time there is nothing to withdraw.
  std::string revoke = "/api/v1/remote/devices/current/grants/" + bob_;
  EXPECT_EQ(Call(tv_alice, "DELETE", revoke).status, 204);
  ASSERT_TRUE(pb->WaitFor("\"allowed\":false"));
  // Takes the newest frame, because the one that allowed Bob is still among the received text.
  EXPECT_EQ(Frames(*pb, "remote.state").back()["allowed"], false);
  EXPECT_FALSE(Frames(*pb, "remote.state").back().contains("state"));
  testing::HttpResponse again = Call(tv_alice, "DELETE", revoke);
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(Body(again)["title"], "This account is not allowed on this TV");
  // An id with another prefix than an account's gets the same 404 as an account without a grant,
  // not a 400.
  EXPECT_EQ(Call(tv_alice, "DELETE", "/api/v1/remote/devices/current/grants/dev_01HZX0000000000000000000AB").status,
            404);

  // A request answered after its 60 s finds nothing.
  Tick();
  std::string late = Body(Command(phone_b_, {{"type", "stop"}}))["request_id"];
  Tick(seconds(61));
  // The TV announces itself again after the jump of 61 s, so the 404 that follows concerns the
  // request and not a TV long silent.
  EXPECT_EQ(Announce(tv_alice).status, 204);
  EXPECT_EQ(Call(tv_alice, "POST", "/api/v1/remote/requests/" + late, R"({"accept": true})").status, 404);

  // A refusal blocks that account for an hour; other accounts may still ask.
  std::string phone_admin = Login("admin@example.org", kAdminPassword).value().token;
  std::string refused = Body(Command(phone_admin, {{"type", "stop"}}))["request_id"];
  EXPECT_EQ(Call(tv_alice, "POST", "/api/v1/remote/requests/" + refused, R"({"accept": false})").status, 204);
  testing::HttpResponse blocked = Command(phone_admin, {{"type", "stop"}});
  EXPECT_EQ(blocked.status, 403);
  EXPECT_EQ(Body(blocked)["code"], "refused");
  EXPECT_EQ(Body(blocked)["title"], "This TV refused; ask again later");
  // Bob has to ask again because his grant was withdrawn. His late request lapsed without a
  // refusal, so nothing blocks him.
  EXPECT_EQ(Body(Command(phone_b_, {{"type", "stop"}}))["status"], "pending");

  // Leaving: the TV is gone from the lists and commands find nobody.
  EXPECT_EQ(Call(tv_alice, "DELETE", "/api/v1/remote/devices/current").status, 204);
  // Leaving twice succeeds both times, unlike withdrawing a grant, where the second call is a 404.
  EXPECT_EQ(Call(tv_alice, "DELETE", "/api/v1/remote/devices/current").status, 204);
  EXPECT_EQ(Call(phone_a_, "GET", "/api/v1/remote/devices").body, "[]\n");
  testing::HttpResponse gone = Command(phone_a_, {{"type", "stop"}});
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(Body(gone)["code"], "device_unreachable");
}

// Runs a table of command bodies from a phone of the TV's own account, so that no consent is
// needed and a valid body is answered at once with 202.
TEST_F(RemoteAPITest, CommandBodies) {
  // Without an announcement the commands would find no device, and the accepted rows would fail
  // with a 404.
  ASSERT_EQ(Announce(tv_).status, 204);
  std::vector<std::string> queue;
  // One id more than a queue may hold: all 501 are refused, while the first 500 pass with index 0
  // or 499 and fail with 500.
  for (int i = 0; i < 501; ++i) queue.push_back(id::Encode("itm", id::New()));
  nlohmann::json q500 = std::vector<std::string>(queue.begin(), queue.begin() + 500);
  std::string item = queue[0];
  std::string track64(64, 'a');
  // A 400 is for a body of the wrong shape, such as an unknown key or a string where a number
  // belongs; a 422 is for a well-formed command whose values break a rule. Position 0 is accepted
  // and -1 refused, and names are case-sensitive, as "Home" and "PAUSE" show.
  struct Case {
    nlohmann::json body;
    int status;
    std::string title;  // of a refusal
  } cases[] = {
      {{{"type", "pause"}}, 202, ""},
      {{{"type", "volume"}, {"level", 0}}, 202, ""},
      {{{"type", "volume"}, {"level", 100}}, 202, ""},
      {{{"type", "volume"}, {"step", "mute"}}, 202, ""},
      {{{"type", "volume"}, {"level", 5}, {"step", "up"}}, 422, "volume: level or step expected"},
      {{{"type", "volume"}}, 422, "volume: level or step expected"},
      {{{"type", "volume"}, {"level", -1}}, 422, "volume: level from 0 to 100"},
      {{{"type", "volume"}, {"level", 101}}, 422, "volume: level from 0 to 100"},
      {{{"type", "volume"}, {"step", "louder"}}, 422, "volume: step is up, down, mute or unmute"},
      {{{"type", "play_music"}, {"item_ids", q500}, {"index", 499}}, 202, ""},
      {{{"type", "play_music"}, {"item_ids", q500}, {"index", 0}}, 202, ""},
      {{{"type", "play_music"}, {"item_ids", q500}, {"index", 500}}, 422, "play_music: index out of the queue"},
      {{{"type", "play_music"}, {"item_ids", queue}}, 422, "play_music: 1 to 500 item_ids expected"},
      {{{"type", "play_music"}, {"item_ids", nlohmann::json::array()}}, 422, "play_music: 1 to 500 item_ids expected"},
      {{{"type", "play_music"}, {"item_ids", {item, "itm_1"}}}, 422, "play_music: invalid item id"},
      {{{"type", "seek"}, {"position_ms", 0}}, 202, ""},
      {{{"type", "seek"}, {"delta_ms", -30000}}, 202, ""},
      {{{"type", "seek"}, {"position_ms", 0}, {"delta_ms", 10}}, 422, "seek: position_ms or delta_ms expected"},
      {{{"type", "seek"}}, 422, "seek: position_ms or delta_ms expected"},
      {{{"type", "seek"}, {"position_ms", -1}}, 422, "position_ms: must be positive"},
      {{{"type", "play"}, {"item_id", item}, {"parent_id", item}, {"position_ms", 0}}, 202, ""},
      {{{"type", "play"}, {"item_id", "ITM_01HZX0000000000000000000AB"}}, 422, "play: item_id expected"},
      {{{"type", "play"}, {"item_id", item}, {"parent_id", "x"}}, 422, "play: invalid parent_id"},
      {{{"type", "play"}, {"item_id", item}, {"position_ms", -5}}, 422, "position_ms: must be positive"},
      {{{"type", "audio"}, {"track", "fr:2.1-a_b"}}, 202, ""},
      {{{"type", "subtitles"}, {"track", track64}}, 202, ""},
      {{{"type", "subtitles"}, {"track", track64 + "a"}}, 422, "subtitles: track expected"},
      {{{"type", "audio"}, {"track", "a b"}}, 422, "audio: track expected"},
      {{{"type", "key"}, {"key", "home"}}, 202, ""},
      {{{"type", "key"}, {"key", "Home"}}, 422, "key: unknown key"},
      {{{"type", "play_channel"}, {"channel_id", item}}, 202, ""},
      {{{"type", "play_channel"}}, 422, "play_channel: channel_id expected"},
      {{{"type", "PAUSE"}}, 422, "unknown command type"},
      {nlohmann::json::object(), 422, "unknown command type"},
      {{{"type", "pause"}, {"volume", 3}}, 400, "Bad request"},  // an unknown key
      {{{"type", "seek"}, {"position_ms", "12"}}, 400, "Bad request"},
  };
  for (const Case& c : cases) {
    Tick();  // one command a second: the counter never interferes
    testing::HttpResponse r = Command(phone_a_, c.body);
    // The body is cut to 120 characters because a row with 501 item ids would flood the failure
    // message.
    EXPECT_EQ(r.status, c.status) << c.body.dump().substr(0, 120) << " " << r.body;
    if (c.status != 202) { EXPECT_EQ(Body(r)["title"], c.title) << c.body.dump().substr(0, 120); }
  }
  testing::HttpResponse self = Command(tv_, {{"type", "pause"}});
  EXPECT_EQ(self.status, 422);
  EXPECT_EQ(Body(self)["title"], "A device cannot drive itself");
  // An account id in the device's place is a 404; the body "[1]" below is valid JSON but not an
  // object, hence 400.
  EXPECT_EQ(Command(phone_a_, {{"type", "pause"}}, "acc_01HZX0000000000000000000AB").status, 404);
  EXPECT_EQ(Call(phone_a_, "POST", "/api/v1/remote/devices/" + tv_dev_ + "/commands", "[1]").status, 400);
  // Everything sits behind sign-in.
  EXPECT_EQ(server_->Do("GET", "/api/v1/remote/devices").status, 401);
}

}  // namespace
}  // namespace quillmere::httpapi
