// Hole punching over the tests' in-memory QUIC: two linked servers and a meeting point on
// UDP loopback, the tokens registered, the introductions and their limits, who dials, which
// connections are taken, and a server linking by an invitation through the meeting point.
#include <gtest/gtest.h>

#include <openssl/sha.h>

#include <algorithm>
#include <thread>

#include "base/format.h"
#include "federation/code.h"
#include "federation/meetmodule.h"
#include "federation/puncher.h"
#include "fake_punch.h"
#include "side.h"
#include "testing/eventually.h"

namespace quillmere::federation {
namespace {

using namespace std::chrono_literals;
using testkeys::FakeNet;
using testkeys::KeyOf;
using testkeys::Loopback;
using testkeys::PubOf;
using testkeys::Side;
using testkeys::Threads;
using testing::TestMeetingPoint;


// A clock that sleeps by moving on.
struct FakeClock {
  std::atomic<Time> now{FromUnixMilli(1'790'000'000'000)};
  std::mutex mu;
  std::vector<Duration> slept;
  Sleeper Sleep() {
    return [this](const Context& ctx, Duration d) {
      if (ctx.Done()) return false;
      {
        std::lock_guard lock(mu);
        slept.push_back(d);
      }
      now = now.load() + d;
      return true;
    };
  }
};

Pin PinOf(const PublicKey& k) {
  uint8_t sum[SHA256_DIGEST_LENGTH];
  SHA256(k.data(), k.size(), sum);
  Pin p{};
  std::copy(sum, sum + 16, p.begin());
  return p;
}

class Punching : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& c : cancels_) c();
    for (std::thread& t : runs_) t.join();
    for (Side* s : {alice_.get(), bruno_.get()})
      if (s) s->svc->Punch().Stop();
    threads_.Join();
    alice_.reset();
    bruno_.reset();
  }
  std::unique_ptr<Side> Make(const std::string& name, uint8_t key, std::function<void(Options&)> more = nullptr) {
    return std::make_unique<Side>(tmp_, name, key, name, [this, more](Options& o) {
      o.go = threads_.Go();
      o.punch = net_;
      if (more) more(o);
    });
  }
  // Links the two sides to each other, without addresses.
  std::pair<Link, Link> LinkBoth(Side& a, Side& b, std::string state = "active") {
    Link la, lb;
    la.id = id::New();
    lb.id = id::New();
    la.account_id = a.admin.account_id;
    lb.account_id = b.admin.account_id;
    la.peer_key = b.svc->Pub();
    lb.peer_key = a.svc->Pub();
    la.peer_link_id = lb.id;
    lb.peer_link_id = la.id;
    la.peer_name = lb.peer_name = "Quillmere";
    la.state = lb.state = state;
    la.created_at = lb.created_at = Now();
    EXPECT_TRUE(a.store->CreateLink(ctx_, la));
    EXPECT_TRUE(b.store->CreateLink(ctx_, lb));
    return {la, lb};
  }
  void RunMeet(Side& s) {
    auto [c, cancel] = WithCancel(Context());
    cancels_.push_back(cancel);
    runs_.emplace_back([svc = s.svc, c] { svc->RunMeet(c); });
  }

  testing::TempDir tmp_;
  Context ctx_;
  Threads threads_;
  std::shared_ptr<FakeNet> net_ = std::make_shared<FakeNet>();
  std::unique_ptr<Side> alice_, bruno_;
  std::vector<CancelFunc> cancels_;
  std::vector<std::thread> runs_;
};

TEST_F(Punching, LinkedServersMeetAndTheSmallerKeyDials) {
  TestMeetingPoint mp;
  alice_ = Make("Alice", 1);
  bruno_ = Make("Bruno", 3);
  auto [la, lb] = LinkBoth(*alice_, *bruno_);
  for (Side* s : {alice_.get(), bruno_.get()}) {
    s->svc->ConfigureMeet(true, mp.Address());
    RunMeet(*s);
  }
  ASSERT_TRUE(testing::Eventually([&] {
    return alice_->svc->Punch().Peer(bruno_->svc->Pub()) && bruno_->svc->Punch().Peer(alice_->svc->Pub());
  }));
  const PublicKey a = alice_->svc->Pub(), b = bruno_->svc->Pub();
  const PublicKey smaller = std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end()) ? a : b;
  std::vector<std::pair<PublicKey, std::shared_ptr<testkeys::FakeConn>>> dialled = net_->Dialled();
  ASSERT_FALSE(dialled.empty());
  for (const auto& [who, conn] : dialled) EXPECT_EQ(who, smaller) << "only the smaller key dials on a link token";
  // Both registered the one link token they share.
  const meet::Token token = meet::LinkToken(a, la.id.Raw(), b, lb.id.Raw());
  std::set<int> ports;
  for (const auto& [port, packet] : mp.Registers()) {
    EXPECT_GE(packet.size(), 256u);
    meet::Packet p = meet::Parse(packet).value();
    if (std::find(p.tokens.begin(), p.tokens.end(), token) != p.tokens.end()) ports.insert(port);
  }
  EXPECT_EQ(ports.size(), 2u);
  // The meeting point saw both; its address is shown.
  MeetState st = alice_->svc->Meet();
  EXPECT_TRUE(st.on);
  EXPECT_TRUE(st.seen.starts_with("127.0.0.1:")) << st.seen;
  EXPECT_TRUE(st.seen_at.has_value());
  // The peer API runs over the connection both ways.
  ASSERT_TRUE(alice_->svc->Call(ctx_, "POST", "/api/v1/federation/peer/changed", la, "{}"));
  EXPECT_EQ(alice_->svc->Route(la.id).via, "punched");
  ASSERT_TRUE(bruno_->svc->Call(ctx_, "POST", "/api/v1/federation/peer/changed", lb, "{}"));
  EXPECT_EQ(bruno_->svc->Route(lb.id).via, "punched");
  // Switched off: the socket and the connections go.
  alice_->svc->ConfigureMeet(false, mp.Address());
  ASSERT_TRUE(testing::Eventually([&] { return !alice_->svc->Punch().Peer(b); }));
  EXPECT_FALSE(alice_->svc->Meet().on);
  EXPECT_EQ(alice_->svc->Meet().seen, "");
}

TEST_F(Punching, TheTokensOfLinksAndOpenInvitations) {
  FakeClock clock;
  TestMeetingPoint mp;
  alice_ = Make("Alice", 1, [&](Options& o) {
    o.now = [&] { return clock.now.load(); };
    o.sleep = clock.Sleep();
  });
  bruno_ = Make("Bruno", 3);
  Side carol(tmp_, "Carol", 5, "Carol");
  auto [active, back] = LinkBoth(*alice_, *bruno_);
  auto [suspended, back2] = LinkBoth(*alice_, carol, "suspended");
  Service::NewInvite open = alice_->svc->CreateInvite(ctx_, alice_->admin, "", "http://127.0.0.1:9", {}).value();
  Service::NewInvite used = alice_->svc->CreateInvite(ctx_, alice_->admin, "", "http://127.0.0.1:9", {}).value();
  Link made;
  made.id = id::New();
  made.peer_key = PubOf(KeyOf(7));
  made.peer_link_id = id::New();
  made.peer_name = "x";
  made.created_at = clock.now.load();
  ASSERT_TRUE(alice_->store->UseInvite(ctx_, used.invite.id, [&] {
    // The secret is the code's; read it back from the code.
    Code c = ParseCode(used.code).value();
    std::array<uint8_t, 32> d;
    SHA256(c.secret.data(), c.secret.size(), d.data());
    return d;
  }(), made, clock.now.load()));
  // Made to expire: a day past its end.
  Service::NewInvite expired = alice_->svc->CreateInvite(ctx_, alice_->admin, "", "http://127.0.0.1:9", {}).value();
  ASSERT_TRUE(sqlitedb::Exec(ctx_, alice_->db->Writer(),
                             Sprintf("UPDATE federation_invites SET expires_at = %d WHERE id = x'%x'",
                                     UnixMilli(clock.now.load()) - 1, expired.invite.id.Bytes())));
  alice_->svc->ConfigureMeet(true, mp.Address());
  Puncher& p = alice_->svc->Punch();
  {
    auto [c, cancel] = WithCancel(Context());
    std::thread run([&, c] { alice_->svc->RunMeet(c); });
    ASSERT_TRUE(testing::Eventually([&] { return !mp.Registers().empty(); }));
    cancel();
    run.join();
  }
  std::map<meet::Token, TokenInfo> tokens = p.Tokens();
  const Code code = ParseCode(open.code).value();
  const meet::Token invite_token = meet::InviteToken(code.pin, open.invite.id.Raw());
  const meet::Token link_token = meet::LinkToken(alice_->svc->Pub(), active.id.Raw(), bruno_->svc->Pub(), back.id.Raw());
  // The link the used invitation made has its token; the suspended link and the used and
  // expired invitations give none.
  EXPECT_EQ(tokens.size(), 3u);
  EXPECT_TRUE(tokens.contains(meet::LinkToken(alice_->svc->Pub(), made.id.Raw(), made.peer_key, made.peer_link_id.Raw())));
  ASSERT_TRUE(tokens.contains(invite_token));
  EXPECT_TRUE(tokens[invite_token].invite);
  EXPECT_FALSE(tokens[invite_token].dial) << "the inviting server only punches and accepts";
  ASSERT_TRUE(tokens.contains(link_token));
  EXPECT_EQ(tokens[link_token].key, bruno_->svc->Pub());
  // Bruno computes the same link token from his side.
  EXPECT_EQ(meet::LinkToken(bruno_->svc->Pub(), back.id.Raw(), alice_->svc->Pub(), active.id.Raw()), link_token);
  meet::Packet reg = meet::Parse(mp.Registers()[0].second).value();
  EXPECT_EQ(reg.tokens.size(), 3u);
  EXPECT_EQ(mp.Registers()[0].second.size(), 256u);
}

// Many links: packets of 64 tokens, 1.1 s apart; a new cookie registers again 1.2 s later,
// not again within 5 s.
TEST_F(Punching, RegistrationsAndCookies) {
  FakeClock clock;
  TestMeetingPoint mp;
  mp.silent = true;  // the observed packets are the test's
  alice_ = Make("Alice", 1, [&](Options& o) {
    o.now = [&] { return clock.now.load(); };
    o.sleep = clock.Sleep();
  });
  for (int i = 0; i < 70; ++i) {
    Link l;
    l.id = id::New();
    l.account_id = alice_->admin.account_id;
    std::array<uint8_t, 32> seed{};
    seed.fill(static_cast<uint8_t>(100 + i));
    l.peer_key = PubOf(notify::InstallKeyFromSeed(seed).value().bytes);
    l.peer_link_id = id::New();
    l.peer_name = "x";
    l.created_at = clock.now.load();
    ASSERT_TRUE(alice_->store->CreateLink(ctx_, l));
  }
  alice_->svc->ConfigureMeet(true, mp.Address());
  Puncher& p = alice_->svc->Punch();
  {
    auto [c, cancel] = WithCancel(Context());
    std::thread run([&, c] { alice_->svc->RunMeet(c); });
    ASSERT_TRUE(testing::Eventually([&] { return mp.Registers().size() >= 2; }));
    cancel();
    run.join();
  }
  std::vector<std::pair<int, std::string>> regs = mp.Registers();
  EXPECT_EQ(meet::Parse(regs[0].second)->tokens.size(), 64u);
  EXPECT_EQ(meet::Parse(regs[1].second)->tokens.size(), 6u);
  {
    std::lock_guard lock(clock.mu);
    EXPECT_GE(std::count(clock.slept.begin(), clock.slept.end(), 1100ms), 1) << "1.1 s between two packets";
  }
  // Observed packets with new cookies, from the meeting point itself.
  alice_->svc->ConfigureMeet(true, mp.Address());
  auto [c, cancel] = WithCancel(Context());
  std::thread run([&, c] { alice_->svc->RunMeet(c); });
  ASSERT_TRUE(testing::Eventually([&] { return alice_->svc->Meet().on; }));
  const UDPAddr meeting = Loopback(mp.Port());
  meet::Cookie c1{}, c2{};
  c1.fill(1);
  c2.fill(2);
  const size_t before = clock.slept.size();
  auto slept_1200 = [&] {
    std::lock_guard lock(clock.mu);
    return std::count(clock.slept.begin() + static_cast<long>(before), clock.slept.end(), 1200ms);
  };
  p.Handle(meeting, meet::Observed(Loopback(40000), c1));
  ASSERT_TRUE(testing::Eventually([&] { return slept_1200() == 1; }));
  p.Handle(meeting, meet::Observed(Loopback(40000), c2));  // within 5 s: none
  p.Handle(meeting, meet::Observed(Loopback(40001), c2));  // the same cookie: none
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(slept_1200(), 1);
  // From another port of the meeting point's host: dropped.
  p.Handle(Loopback(mp.Port() + 1), meet::Observed(Loopback(40999), c1));
  EXPECT_EQ(alice_->svc->Meet().seen, "127.0.0.1:40001");
  clock.now = clock.now.load() + 5s;
  p.Handle(meeting, meet::Observed(Loopback(40001), c1));
  ASSERT_TRUE(testing::Eventually([&] { return slept_1200() == 2; }));
  cancel();
  run.join();
}

TEST(PunchRules, IntroductionsAllowedByWhereTheMeetingPointIs) {
  // The rules only, on a puncher that has resolved its meeting point.
  testing::TempDir tmp;
  struct Case {
    std::string meeting, introduced;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"203.0.113.5", "198.51.100.7", true},   {"203.0.113.5", "192.168.1.20", false},
      {"192.168.1.2", "192.168.1.20", true},   {"203.0.113.5", "100.100.5.5", false},
      {"100.64.0.1", "100.100.5.5", true},     {"127.0.0.1", "100.100.5.5", true},
      {"203.0.113.5", "127.0.0.1", true},      {"203.0.113.5", "0.0.0.0", false},
      {"203.0.113.5", "224.0.0.1", false},     {"203.0.113.5", "169.254.1.1", false},
      {"203.0.113.5", "::ffff:198.51.100.7", true}, {"10.0.0.1", "fd7a:115c:a1e0::5", true},
      {"203.0.113.5", "fd7a:115c:a1e0::5", false}, {"203.0.113.5", "2001:db8::1", true},
  };
  for (const Case& c : cases) {
    Threads threads;
    Side s(tmp, "S" + c.introduced, 1, "S", [&](Options& o) {
      o.go = threads.Go();
      o.resolve = [ip = c.meeting](const Context&, const std::string&) -> Result<std::vector<net::Addr>> {
        return std::vector<net::Addr>{net::Addr::Parse(ip).value()};
      };
      o.punch = std::make_shared<FakeNet>();
    });
    s.svc->ConfigureMeet(true, "meet.example:7845");
    Puncher& p = s.svc->Punch();
    // A registration resolves the meeting point (an open invitation gives it a token).
    (void)s.svc->CreateInvite(s.ctx, s.admin, "", "http://127.0.0.1:9", {});
    auto [ctx, cancel] = WithCancel(Context());
    std::thread run([&, ctx] { s.svc->RunMeet(ctx); });
    ASSERT_TRUE(testing::Eventually([&] { return s.svc->Meet().on; }));
    p.Register(s.ctx);
    EXPECT_EQ(p.IntroAllowed(net::Addr::Parse(c.introduced).value()), c.allowed)
        << c.meeting << " introducing " << c.introduced;
    cancel();
    run.join();
    threads.Join();
  }
}

TEST(PunchRules, SameAddr) {
  struct Case {
    std::string a;
    int a_port;
    std::string b;
    int b_port;
    bool same;
  };
  const std::vector<Case> cases = {
      {"192.0.2.1", 5000, "192.0.2.1", 5000, true},
      {"192.0.2.1", 5000, "::ffff:192.0.2.1", 5000, true},
      {"::ffff:192.0.2.1", 5000, "::ffff:192.0.2.1", 5000, true},
      {"192.0.2.1", 5000, "192.0.2.1", 5001, false},
      {"192.0.2.1", 5000, "192.0.2.2", 5000, false},
      {"192.0.2.1", 5000, "::ffff:192.0.2.2", 5000, false},
      // An IPv4-compatible form is not a mapped one.
      {"192.0.2.1", 5000, "::c000:201", 5000, false},
      {"2001:db8::1", 443, "2001:db8::1", 443, true},
      {"fe80::1%eth0", 443, "fe80::1%eth0", 443, true},
      {"fe80::1%eth0", 443, "fe80::1%eth1", 443, false},
      {"fe80::1%eth0", 443, "fe80::1", 443, false},
  };
  for (const Case& c : cases) {
    const UDPAddr a{.ip = net::Addr::Parse(c.a).value(), .port = c.a_port};
    const UDPAddr b{.ip = net::Addr::Parse(c.b).value(), .port = c.b_port};
    EXPECT_EQ(SameAddr(a, b), c.same) << c.a << ":" << c.a_port << " and " << c.b << ":" << c.b_port;
    EXPECT_EQ(SameAddr(b, a), c.same) << c.b << ":" << c.b_port << " and " << c.a << ":" << c.a_port;
  }
}

// Introductions of one token: a fifth new address within 60 s is dropped, one already seen is
// always acted on; each sends 8 punch packets at 0, 0.1, 0.3, 0.6, 1, 2, 3 and 5 s.
TEST_F(Punching, IntroductionsPunchOnTheirSchedule) {
  FakeClock clock;
  TestMeetingPoint mp;
  mp.silent = true;  // no new cookie moves the clock meanwhile
  net_->clock = [&] { return clock.now.load(); };
  alice_ = Make("Alice", 1, [&](Options& o) {
    o.now = [&] { return clock.now.load(); };
    o.sleep = clock.Sleep();
  });
  Service::NewInvite inv = alice_->svc->CreateInvite(ctx_, alice_->admin, "", "http://127.0.0.1:9", {}).value();
  const meet::Token token = meet::InviteToken(ParseCode(inv.code)->pin, inv.invite.id.Raw());
  alice_->svc->ConfigureMeet(true, mp.Address());
  auto [c, cancel] = WithCancel(Context());
  std::thread run([&, c] { alice_->svc->RunMeet(c); });
  ASSERT_TRUE(testing::Eventually([&] { return alice_->svc->Meet().on && !mp.Registers().empty(); }));
  Puncher& p = alice_->svc->Punch();
  std::shared_ptr<testkeys::FakeEndpoint> ep = net_->Last();
  const UDPAddr meeting = Loopback(mp.Port());
  auto punches_to = [&](int port) {
    std::vector<Time> at;
    for (const auto& s : ep->Sent())
      if (s.to.port == port && meet::Parse(s.datagram)->kind == meet::kPunch) at.push_back(s.at);
    return at;
  };
  const Time t0 = clock.now.load();
  p.Handle(meeting, meet::Introduction(token, Loopback(41001)));
  ASSERT_TRUE(testing::Eventually([&] { return punches_to(41001).size() == 8; }));
  std::vector<Time> at = punches_to(41001);
  std::vector<int64_t> offsets;
  for (Time t : at) offsets.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(t - at[0]).count());
  EXPECT_EQ(offsets, (std::vector<int64_t>{0, 100, 300, 600, 1000, 2000, 3000, 5000}));
  EXPECT_GE(at[0], t0);
  // Three more new addresses pass, the fifth within the minute does not; a repeat does.
  for (int port : {41002, 41003, 41004, 41005}) p.Handle(meeting, meet::Introduction(token, Loopback(port)));
  p.Handle(meeting, meet::Introduction(token, Loopback(41001)));
  ASSERT_TRUE(testing::Eventually([&] { return punches_to(41004).size() == 8 && punches_to(41001).size() == 16; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(punches_to(41005).empty());
  // From anywhere but the meeting point's address and port: dropped.
  p.Handle(Loopback(mp.Port() + 1), meet::Introduction(token, Loopback(41006)));
  // An unknown token: dropped.
  meet::Token other{};
  p.Handle(meeting, meet::Introduction(other, Loopback(41007)));
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(punches_to(41006).empty());
  EXPECT_TRUE(punches_to(41007).empty());
  // A punch from an address introduced on the token (another port) counts as one.
  EXPECT_TRUE(net_->Dialled().empty()) << "the inviting server never dials";
  cancel();
  run.join();
}

// Who the accepting side takes: a linked key; a server introduced on an invitation, one at a
// time; nobody else.
TEST_F(Punching, WhoseConnectionsAreTaken) {
  TestMeetingPoint mp;
  alice_ = Make("Alice", 1);
  bruno_ = Make("Bruno", 3);
  auto [la, lb] = LinkBoth(*alice_, *bruno_);
  Service::NewInvite inv = alice_->svc->CreateInvite(ctx_, alice_->admin, "", "http://127.0.0.1:9", {}).value();
  alice_->svc->ConfigureMeet(true, mp.Address());
  RunMeet(*alice_);
  ASSERT_TRUE(testing::Eventually([&] { return !mp.Registers().empty(); }));
  std::shared_ptr<testkeys::FakeEndpoint> a_ep = net_->Last();
  Puncher& p = alice_->svc->Punch();
  const UDPAddr meeting = Loopback(mp.Port());

  // Strangers dial Alice from their own endpoints.
  auto dial_from = [&](uint8_t key) {
    auto ep = std::dynamic_pointer_cast<testkeys::FakeEndpoint>(
        net_->Open(KeyOf(key), [](const UDPAddr&, std::string_view) {}).value());
    std::shared_ptr<PunchConn> c =
        ep->Dial(ctx_, Loopback(a_ep->Port()), [](const PublicKey&) { return Ok(); }).value();
    return std::make_pair(ep, std::static_pointer_cast<testkeys::FakeConn>(c));
  };
  // A linked key is taken as it comes.
  auto [bruno_ep, from_bruno] = dial_from(3);
  ASSERT_TRUE(testing::Eventually([&] { return p.Peer(bruno_->svc->Pub()) != nullptr; }));
  // A stranger: not introduced.
  auto [stranger_ep, from_stranger] = dial_from(9);
  EXPECT_EQ(from_stranger->Wait(), "not introduced");
  // Introduced on the invitation: the first server is taken, a second refused while the
  // first lives, taken once it ended.
  const meet::Token token = meet::InviteToken(ParseCode(inv.code)->pin, inv.invite.id.Raw());
  auto [first_ep, first] = dial_from(11);
  EXPECT_EQ(first->Wait(), "not introduced") << "before the introduction";
  p.Handle(meeting, meet::Introduction(token, Loopback(60001)));
  auto [ep11, from11] = dial_from(11);
  ASSERT_TRUE(testing::Eventually([&] { return p.Peer(PubOf(KeyOf(11))) != nullptr; }));
  auto [ep12, from12] = dial_from(12);
  EXPECT_EQ(from12->Wait(), "not introduced");
  from11->Abort("gone");
  ASSERT_TRUE(testing::Eventually([&] { return p.Peer(PubOf(KeyOf(11))) == nullptr; }));
  auto [ep12b, from12b] = dial_from(12);
  ASSERT_TRUE(testing::Eventually([&] { return p.Peer(PubOf(KeyOf(12))) != nullptr; }));
  // A second connection of a key within 10 s keeps the first.
  std::shared_ptr<PeerConn> kept = p.Peer(bruno_->svc->Pub());
  auto [bruno_ep2, again] = dial_from(3);
  EXPECT_EQ(again->Wait(), "closed");
  EXPECT_EQ(p.Peer(bruno_->svc->Pub()), kept);
  // Dropping a key closes its connection; an empty key is nothing.
  p.DropKey(PublicKey{});
  EXPECT_EQ(p.Peer(PublicKey{}), nullptr);
  p.DropKey(bruno_->svc->Pub());
  EXPECT_EQ(p.Peer(bruno_->svc->Pub()), nullptr);
  EXPECT_TRUE(from_bruno->Ended());
  // A suspended link's server loses its connection.
  auto [bruno_ep3, third] = dial_from(3);
  ASSERT_TRUE(testing::Eventually([&] { return p.Peer(bruno_->svc->Pub()) != nullptr; }));
  ASSERT_TRUE(alice_->svc->Update(ctx_, alice_->admin, la.id, LinkChange{.suspended = true}));
  EXPECT_EQ(p.Peer(bruno_->svc->Pub()), nullptr);
}

TEST_F(Punching, WaitingForTheInvitingServer) {
  FakeClock clock;
  TestMeetingPoint mp;
  bruno_ = Make("Bruno", 3, [&](Options& o) {
    o.now = [&] { return clock.now.load(); };
    o.sleep = clock.Sleep();
  });
  Puncher& p = bruno_->svc->Punch();
  const Pin pin = PinOf(PubOf(KeyOf(1)));
  EXPECT_TRUE(Is(p.AwaitInvite(ctx_, pin, id::New()).error(), kErrMeetOff));
  bruno_->svc->ConfigureMeet(true, mp.Address());
  const Time t0 = clock.now.load();
  Result<PublicKey> none = p.AwaitInvite(ctx_, pin, id::New());
  ASSERT_FALSE(none);
  EXPECT_TRUE(Is(none.error(), kErrPunchFailed));
  EXPECT_GE(clock.now.load() - t0, 20s);
  // The datagrams reach the meeting point's own thread a little later.
  EXPECT_TRUE(testing::Eventually([&] { return mp.Registers().size() >= 2; })) << "registered again while waiting";
  // The code's only address answers nothing: with the meeting point on, 502 punch_failed.
  Side alice(tmp_, "Alice", 1, "Alice");
  std::string code = alice.svc->CreateInvite(ctx_, alice.admin, "", "http://127.0.0.1:1", {}).value().code;
  Result<Link> refused = bruno_->svc->Accept(ctx_, bruno_->admin, code, "", "http://127.0.0.1:9");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), kErrPunchFailed)) << refused.error().Message();
  bruno_->svc->ConfigureMeet(false, "");
  refused = bruno_->svc->Accept(ctx_, bruno_->admin, code, "", "http://127.0.0.1:9");
  EXPECT_TRUE(Is(refused.error(), kErrPeerLocalOnly)) << refused.error().Message();
}

// Neither server can be called: the invited one links through the meeting point, the
// handshake going over the connection it punched to the key the code pins.
TEST_F(Punching, LinkingThroughTheMeetingPoint) {
  TestMeetingPoint mp;
  alice_ = Make("Alice", 1);
  bruno_ = Make("Bruno", 3);
  std::string code = alice_->svc->CreateInvite(ctx_, alice_->admin, "", "http://127.0.0.1:1", {}).value().code;
  for (Side* s : {alice_.get(), bruno_.get()}) {
    s->svc->ConfigureMeet(true, mp.Address());
    RunMeet(*s);
  }
  ASSERT_TRUE(testing::Eventually([&] { return alice_->svc->Meet().on && !mp.Registers().empty(); }));
  Result<Link> made = bruno_->svc->Accept(ctx_, bruno_->admin, code, "", "http://127.0.0.1:2");
  ASSERT_TRUE(made) << made.error().Message();
  EXPECT_EQ(made->peer_key, alice_->svc->Pub());
  ASSERT_EQ(alice_->Links().size(), 1u);
  EXPECT_EQ(alice_->Links()[0].peer_key, bruno_->svc->Pub());
  EXPECT_EQ(bruno_->svc->Route(made->id).via, "punched");
  // The same connection then carries the link's requests.
  ASSERT_TRUE(bruno_->svc->Call(ctx_, "POST", "/api/v1/federation/peer/changed", *made, "{}"));
}

// The module's switch, kept until the service is attached and handed on afterwards; an
// address that is not a text is none (the project's meeting point).
TEST_F(Punching, TheModuleSwitchesTheMeetingPoint) {
  TestMeetingPoint mp;
  alice_ = Make("Alice", 1);
  (void)alice_->svc->CreateInvite(ctx_, alice_->admin, "", "http://127.0.0.1:9", {});
  RunMeet(*alice_);
  MeetModule m;
  EXPECT_EQ(m.Manifest().id, "system.meet");
  EXPECT_EQ(m.Manifest().network[0].port, "7845/udp");
  m.Configure(ctx_, true, {{"address", " " + mp.Address() + " "}});
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(alice_->svc->Meet().on) << "nothing attached yet";
  m.Attach(alice_->svc);
  ASSERT_TRUE(testing::Eventually([&] { return alice_->svc->Meet().on && !mp.Registers().empty(); }));
  EXPECT_EQ(alice_->svc->Punch().Address(), mp.Address());
  m.Configure(ctx_, true, {{"address", 5}});
  EXPECT_EQ(alice_->svc->Punch().Address(), "meet.quillmere.org:7845");
  m.Configure(ctx_, false, {});
  ASSERT_TRUE(testing::Eventually([&] { return !alice_->svc->Meet().on; }));
}

}  // namespace
}  // namespace quillmere::federation
