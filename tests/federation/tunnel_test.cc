// Reverse tunnels between two services on loopback: the called side's answer to an upgrade
// (written by hand, byte for byte), the holding side keeping its spare connections, requests
// sent back through them, and the refusals and back-off of the holding side.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/base64.h"
#include "base/format.h"
#include "side.h"
#include "testing/eventually.h"
#include "testing/httpclient.h"
#include "testing/test_server.h"

namespace quillmere::federation {
namespace {

using namespace std::chrono_literals;
using testkeys::KeyOf;
using testkeys::PubOf;
using testkeys::Side;
using testkeys::Threads;


// The two sides of one link: alice's link of bruno (with bruno's addresses), bruno's of alice.
std::pair<Link, Link> LinkBoth(Side& a, Side& b, std::vector<std::string> a_sees, std::vector<std::string> b_sees) {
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
  la.addresses = std::move(a_sees);
  lb.addresses = std::move(b_sees);
  la.created_at = lb.created_at = Now();
  EXPECT_TRUE(a.store->CreateLink(Context(), la));
  EXPECT_TRUE(b.store->CreateLink(Context(), lb));
  return {la, lb};
}

// A raw connection to the called side, the upgrade request signed for the link.
struct Raw {
  int fd = -1;
  std::string sig;
  ~Raw() {
    if (fd >= 0) close(fd);
  }
  std::string ReadHead() {
    std::string got;
    char c;
    while (got.find("\r\n\r\n") == std::string::npos && recv(fd, &c, 1, 0) == 1) got += c;
    return got;
  }
};

std::unique_ptr<Raw> Upgrade(const std::string& url, const Link& by, uint8_t key, std::string upgrade_header) {
  auto raw = std::make_unique<Raw>();
  raw->fd = testing::Dial(url.substr(std::string("http://").size()));
  http::Header h;
  raw->sig = Sign(h, KeyOf(key), "GET", "/api/v1/federation/peer/tunnel", id::Encode("lnk", by.peer_link_id), "",
                  Now())
                 .value();
  std::string req = "GET /api/v1/federation/peer/tunnel HTTP/1.1\r\nHost: x\r\nConnection: Upgrade\r\n";
  if (!upgrade_header.empty()) req += "Upgrade: " + upgrade_header + "\r\n";
  for (const auto& [k, v] : h.Entries()) req += k + ": " + v + "\r\n";
  req += "\r\n";
  EXPECT_EQ(send(raw->fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  return raw;
}

TEST(Tunnels, TheCalledSideHoldsWhatItAccepted) {
  testing::TempDir tmp;
  Side alice(tmp, "Alice", 1, "Alice");  // called
  Side bruno(tmp, "Bruno", 3, "Bruno");  // holding, by hand here
  const std::string url = alice.Serve();
  auto [la, lb] = LinkBoth(alice, bruno, {"http://127.0.0.1:1"}, {url});
  // The Upgrade header must be exactly the protocol.
  for (std::string header : {"Quillmere-Tunnel/1", ""}) {
    auto bad = Upgrade(url, lb, 3, header);
    std::string head = bad->ReadHead();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 422")) << header << ": " << head;
  }
  auto good = Upgrade(url, lb, 3, "quillmere-tunnel/1");
  const std::string head = good->ReadHead();
  http::Header signed_h;
  ASSERT_TRUE(SignAnswer(signed_h, KeyOf(1), good->sig, ""));
  EXPECT_EQ(head, "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: quillmere-tunnel/1\r\n"
                  "Quillmere-Signature: " +
                      signed_h.Get(kHeaderSignature) + "\r\n\r\n");
  ASSERT_TRUE(testing::Eventually([&] { return alice.svc->HeldTunnels(la.id) == 1; }));
  // A request of Alice comes back through it, answered here by hand.
  std::thread answer([&] {
    std::string req;
    char c;
    while (req.find("\r\n\r\n") == std::string::npos && recv(good->fd, &c, 1, 0) == 1) req += c;
    EXPECT_TRUE(req.starts_with("POST /api/v1/federation/peer/changed HTTP/1.1\r\n")) << req;
    size_t at = req.find("Quillmere-Signature: ");
    std::string sig = req.substr(at + 21, req.find("\r\n", at) - at - 21);
    std::string body;
    while (body.size() < 2 && recv(good->fd, &c, 1, 0) == 1) body += c;
    http::Header h;
    EXPECT_TRUE(SignAnswer(h, KeyOf(3), sig, "{\"ok\":true}"));
    std::string resp = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nQuillmere-Signature: " + h.Get(kHeaderSignature) +
                       "\r\n\r\n{\"ok\":true}";
    send(good->fd, resp.data(), resp.size(), MSG_NOSIGNAL);
  });
  Result<std::string> got = alice.svc->Call(Context(), "POST", "/api/v1/federation/peer/changed", la, "{}");
  answer.join();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, "{\"ok\":true}");
  EXPECT_EQ(alice.svc->Route(la.id).via, "reverse");
  EXPECT_EQ(alice.svc->Route(la.id).address, "");

  // 10 queued and 6 taken: the next is refused.
  std::vector<std::unique_ptr<Raw>> held;
  for (int i = 0; i < 15; ++i) {
    held.push_back(Upgrade(url, lb, 3, "quillmere-tunnel/1"));
    ASSERT_TRUE(held.back()->ReadHead().starts_with("HTTP/1.1 101")) << i;
  }
  ASSERT_TRUE(testing::Eventually([&] { return alice.svc->HeldTunnels(la.id) == 16; }));
  std::vector<std::thread> waiting;
  auto [calls, stop_calls] = WithCancel(Context());
  for (int i = 0; i < 6; ++i) {
    waiting.emplace_back([&, c = calls] { (void)alice.svc->Call(c, "POST", "/api/v1/federation/peer/changed", la, "{}"); });
  }
  auto over = Upgrade(url, lb, 3, "quillmere-tunnel/1");
  std::string refused = over->ReadHead();
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 429")) << refused;
  stop_calls();
  for (std::thread& t : waiting) t.join();
  // Dropped with the link (its notice finds the held connections closed): nothing is held.
  held.clear();
  good.reset();
  over.reset();
  ASSERT_TRUE(alice.svc->Delete(Context(), alice.admin, la.id));
  ASSERT_TRUE(testing::Eventually([&] { return alice.svc->HeldTunnels(la.id) == 0; }));
}

TEST(Tunnels, TheHoldingSideKeepsTwoSpare) {
  testing::TempDir tmp;
  Threads threads;
  Side alice(tmp, "Alice", 1, "Alice", [&](Options& o) { o.go = threads.Go(); });
  Side bruno(tmp, "Bruno", 3, "Bruno", [&](Options& o) { o.go = threads.Go(); });
  const std::string url = alice.Serve();
  auto [la, lb] = LinkBoth(alice, bruno, {"http://127.0.0.1:1"}, {url});
  auto [ctx, cancel] = WithCancel(Context());
  std::thread run([&, c = ctx] { bruno.svc->RunTunnels(c); });
  ASSERT_TRUE(testing::Eventually([&] { return bruno.svc->TunnelCounts(lb.id) == std::make_pair(2, 2); }));
  EXPECT_EQ(alice.svc->HeldTunnels(la.id), 2u);
  EXPECT_TRUE(bruno.svc->Route(lb.id).back);
  // Alice's requests reach Bruno's peer API through them; a used one is replaced at once.
  ASSERT_TRUE(alice.svc->Call(Context(), "POST", "/api/v1/federation/peer/changed", la, "{}"));
  EXPECT_EQ(alice.svc->Route(la.id).via, "reverse");
  ASSERT_TRUE(testing::Eventually([&] { return bruno.svc->TunnelCounts(lb.id) == std::make_pair(2, 3); }));
  // A suspended link loses its tunnels (at once after the wake).
  ASSERT_TRUE(bruno.svc->Update(Context(), bruno.admin, lb.id, LinkChange{.suspended = true}));
  ASSERT_TRUE(testing::Eventually([&] { return bruno.svc->TunnelCounts(lb.id) == std::make_pair(0, 0); }));
  EXPECT_FALSE(bruno.svc->Route(lb.id).back);
  ASSERT_TRUE(bruno.svc->Update(Context(), bruno.admin, lb.id, LinkChange{.suspended = false}));
  ASSERT_TRUE(testing::Eventually([&] { return bruno.svc->TunnelCounts(lb.id) == std::make_pair(2, 2); }));
  cancel();
  run.join();
  EXPECT_EQ(bruno.svc->TunnelCounts(lb.id), std::make_pair(0, 0));
  threads.Join();
}

// Upgrades answered with a 101 that is not signed by the link's key, or a 200: closed, the
// next address tried; when none works, the keeper waits 1, 2, 4 ... 120 s between tries.
TEST(Tunnels, RefusalsAndBackOff) {
  testing::TempDir tmp;
  std::mutex mu;
  std::vector<Duration> waits;
  std::atomic<int> tries{0};
  // The waits, recorded and barely slept.
  Sleeper recorded = [&](const Context& c, Duration d) {
    if (c.Done()) return false;
    std::lock_guard lock(mu);
    waits.push_back(d);
    std::this_thread::sleep_for(1ms);
    return true;
  };
  Side alice(tmp, "Alice", 1, "Alice");
  Side bruno(tmp, "Bruno", 3, "Bruno", [&](Options& o) {
    o.sleep = recorded;
  });
  testing::TestServer unsigned_101([&](const testing::SeenRequest&) {
    ++tries;
    return testing::Reply{.raw = "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: "
                                 "quillmere-tunnel/1\r\nQuillmere-Signature: AAAA\r\n\r\n",
                          .close = true};
  });
  testing::TestServer plain_200([&](const testing::SeenRequest&) {
    ++tries;
    return testing::Reply{.status = 200, .body = "{}"};
  });
  const std::string url = alice.Serve();
  auto [la, lb] = LinkBoth(alice, bruno, {}, {unsigned_101.URL(""), plain_200.URL(""), url});
  auto [ctx, cancel] = WithCancel(Context());
  std::thread run([&, c = ctx] { bruno.svc->RunTunnels(c); });
  ASSERT_TRUE(testing::Eventually([&] { return bruno.svc->TunnelCounts(lb.id) == std::make_pair(2, 2); }));
  EXPECT_GE(tries.load(), 4);  // both refusals before each good one
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(waits.empty()) << "a refused address is passed over without waiting";
  }
  cancel();
  run.join();
  // Nothing works: the waits double up to 120 s.
  Side carol(tmp, "Carol", 5, "Carol", [&](Options& o) {
    o.sleep = recorded;
  });
  auto [lc, lcb] = LinkBoth(carol, alice, {unsigned_101.URL(""), plain_200.URL("")}, {});
  {
    std::lock_guard lock(mu);
    waits.clear();
  }
  auto [ctx2, cancel2] = WithCancel(Context());
  std::thread run2([&, c = ctx2] { carol.svc->RunTunnels(c); });
  ASSERT_TRUE(testing::Eventually([&] {
    std::lock_guard lock(mu);
    return waits.size() >= 10;
  }));
  cancel2();
  run2.join();
  std::lock_guard lock(mu);
  const std::vector<Duration> want = {1s, 2s, 4s, 8s, 16s, 32s, 64s, 120s, 120s, 120s};
  EXPECT_EQ(std::vector<Duration>(waits.begin(), waits.begin() + 10), want);
}

}  // namespace
}  // namespace quillmere::federation
