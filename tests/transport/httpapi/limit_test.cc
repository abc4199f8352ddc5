#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <deque>

#include "transport/httpapi/fixture.h"

namespace quillmere::httpapi {
namespace {

class FakeConn final : public httpserver::Conn {
 public:
  FakeConn(std::string remote, int* closes) : remote_(std::move(remote)), closes_(closes) {}
  int Fd() const override { return -1; }
  std::string RemoteAddr() const override { return remote_; }
  Status Close() override {
    ++*closes_;
    return Ok();
  }

 private:
  std::string remote_;
  int* closes_;
};

// Hands out connections from the queued peer addresses.
class FakeListener final : public httpserver::Listener {
 public:
  std::deque<std::string> peers;
  int closes = 0;
  Result<std::unique_ptr<httpserver::Conn>> Accept() override {
    if (peers.empty()) return Fail(httpserver::kErrListenerClosed);
    std::string p = peers.front();
    peers.pop_front();
    return std::unique_ptr<httpserver::Conn>(new FakeConn(p, &closes));
  }
  Status Close() override { return Ok(); }
  std::string Addr() const override { return "fake:0"; }
};

struct Limited {
  FakeListener* fake;
  std::unique_ptr<httpserver::Listener> l;
  Limited(int max, int per_addr, std::vector<net::Prefix> exempt = {}) {
    auto f = std::make_unique<FakeListener>();
    fake = f.get();
    l = LimitListener(std::move(f), max, per_addr, std::move(exempt));
  }
  // Accepts the next connection that passes from the given peers; null when all refused.
  std::unique_ptr<httpserver::Conn> Next(std::vector<std::string> peers) {
    for (auto& p : peers) fake->peers.push_back(p);
    auto c = l->Accept();
    return c ? std::move(*c) : nullptr;
  }
};

TEST(LimitListener, KeysOfAddresses) {
  std::vector<net::Prefix> exempt = {*net::Prefix::Parse("10.0.0.0/8")};
  EXPECT_EQ(KeyOf("192.0.2.1:5", exempt).key, "192.0.2.1");
  EXPECT_EQ(KeyOf("[::ffff:192.0.2.1]:5", exempt).key, "192.0.2.1");
  EXPECT_EQ(KeyOf("[2001:db8:1:2:3:4:5:6]:5", exempt).key, "2001:db8:1:2::/64");
  EXPECT_EQ(KeyOf("[fe80::1%eth0]:5", exempt).key, "fe80::/64");
  EXPECT_FALSE(KeyOf("10.1.2.3:5", exempt).counted);
  EXPECT_FALSE(KeyOf("@unix", exempt).counted);
  EXPECT_FALSE(KeyOf("192.0.2.1", exempt).counted);  // no port
}

TEST(LimitListener, PerAddressAndTotalCaps) {
  Limited lim(4, 2, {*net::Prefix::Parse("10.0.0.0/8")});
  auto a1 = lim.Next({"192.0.2.1:1"});
  auto a2 = lim.Next({"192.0.2.1:2"});
  // The third from the same address is closed; the one queued after it passes.
  auto b1 = lim.Next({"192.0.2.1:3", "192.0.2.2:1"});
  ASSERT_TRUE(b1);
  EXPECT_EQ(b1->RemoteAddr(), "192.0.2.2:1");
  EXPECT_EQ(lim.fake->closes, 1);

  // A freed slot is usable again; closing twice frees it once.
  ASSERT_TRUE(a1->Close().has_value());
  ASSERT_TRUE(a1->Close().has_value());
  auto a3 = lim.Next({"192.0.2.1:4"});
  ASSERT_TRUE(a3);
  auto refused = lim.Next({"192.0.2.1:5"});  // cap of 2 held by a2 and a3
  EXPECT_FALSE(refused);

  // Total of 4: a2, b1, a3 and one exempt; then everything is closed, exempt or not.
  auto ex1 = lim.Next({"10.0.0.1:1"});
  ASSERT_TRUE(ex1);
  EXPECT_FALSE(lim.Next({"10.0.0.1:2", "192.0.2.9:1"}));
}

TEST(LimitListener, SameSlash64SharesOneCap) {
  Limited lim(100, 1);
  auto a = lim.Next({"[2001:db8::1]:1"});
  ASSERT_TRUE(a);
  EXPECT_FALSE(lim.Next({"[2001:db8::2]:1"}));
  EXPECT_TRUE(lim.Next({"[2001:db8:0:1::1]:1"}));
  // Exempt-free non-IP peers count toward the total only.
  EXPECT_TRUE(lim.Next({"pipe"}));
  EXPECT_TRUE(lim.Next({"pipe"}));
}

TEST(LimitListener, The257thConnectionFromOneAddressIsClosedAtOnce) {
  auto mux = std::make_shared<http::ServeMux>();
  mux->Handle("GET /livez", [](http::ResponseWriter& w, http::Request&) { (void)w.Write("ok"); });
  auto server = NewServer("127.0.0.1:0", WithFallback(mux));
  auto inner = httpserver::Listen("127.0.0.1:0");
  ASSERT_TRUE(inner.has_value());
  std::string addr = (*inner)->Addr();
  std::unique_ptr<httpserver::Listener> l = LimitListener(std::move(*inner));
  std::thread t([&] { (void)server->Serve(*l); });

  std::vector<int> open;
  for (int i = 0; i < kMaxConnectionsPerAddr; ++i) {
    int fd = testing::Dial(addr);
    ASSERT_GE(fd, 0);
    open.push_back(fd);
  }
  // Each of those is served.
  ASSERT_TRUE(testing::SendRaw(open.back(), "GET /livez HTTP/1.1\r\nHost: x\r\n\r\n"));
  auto r = testing::ReadResponse(open.back());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "ok");

  int extra = testing::Dial(addr);
  ASSERT_GE(extra, 0);
  EXPECT_TRUE(testing::PeerClosed(extra, 5000));
  ::close(extra);

  // Another address of the loopback network is not affected.
  int other = testing::Dial(addr, "127.0.0.2");
  ASSERT_GE(other, 0);
  ASSERT_TRUE(testing::SendRaw(other, "GET /livez HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(testing::ReadResponse(other).has_value());
  ::close(other);

  ::close(open.front());
  open.erase(open.begin());
  int again = -1;
  // The slot comes back once the server has seen the close; retry until it has.
  for (int i = 0; i < 200; ++i) {
    again = testing::Dial(addr);
    if (!testing::PeerClosed(again, 50)) break;
    ::close(again);
    again = -1;
  }
  ASSERT_GE(again, 0);
  ASSERT_TRUE(testing::SendRaw(again, "GET /livez HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_TRUE(testing::ReadResponse(again).has_value());
  ::close(again);
  for (int fd : open) ::close(fd);

  auto [ctx, cancel] = WithTimeout(Context(), seconds(5));
  (void)server->Shutdown(ctx);
  t.join();
}

}  // namespace
}  // namespace quillmere::httpapi
