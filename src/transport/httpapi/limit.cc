/*
 * Caps the connections a server takes, in total and for one client address. LimitListener wraps a
 * listener; its Accept derives a key from the remote address, takes a place in the shared
 * LimitState, and hands out a LimitConn that gives the place back on closing. The state is shared
 * by pointer, so connections may outlive the listener. Addresses that are exempt or cannot be
 * parsed skip the per-address cap but still use up the total.
 */
#include <map>
#include <mutex>

#include "transport/httpapi/httpapi.h"
#include "transport/httpserver/server.h"

namespace quillmere::httpapi {

namespace {

struct LimitState {
  int max, per_addr;
  std::vector<net::Prefix> exempt;
  std::mutex mu;
  int total = 0;
  std::map<std::string, int> by;

  // Both caps are checked before either count changes, so a refusal leaves nothing to give back.
  // With per_addr 2, a third connection under the same key finds 2 >= 2 and is refused.
  bool Take(const std::string& key, bool counted) {
    std::lock_guard lk(mu);
    if (total >= max) return false;
    if (counted) {
      auto it = by.find(key);
      if (it != by.end() && it->second >= per_addr) return false;
    }
    ++total;
    if (counted) ++by[key];
    return true;
  }
  void Give(const std::string& key, bool counted) {
    std::lock_guard lk(mu);
    --total;
    if (!counted) return;
    auto it = by.find(key);
    if (it == by.end()) return;
    // An address leaves the map with its last connection, so the map does not grow with past
    // clients.
    if (--it->second <= 0) by.erase(it);
  }
};

class LimitConn final : public httpserver::Conn {
 public:
  LimitConn(std::unique_ptr<httpserver::Conn> c, std::shared_ptr<LimitState> l, std::string key, bool counted)
      : c_(std::move(c)), l_(std::move(l)), key_(std::move(key)), counted_(counted) {}
  ~LimitConn() override { (void)Close(); }
  int Fd() const override { return c_->Fd(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  Status Close() override {
    Status st = c_->Close();
    // Close may be called by the server and again by the destructor; the place must go back once,
    // or the total would drift below the real count.
    std::call_once(once_, [&] { l_->Give(key_, counted_); });
    return st;
  }
  Result<size_t> Read(std::span<char> buf, std::optional<httpserver::SteadyTime> deadline) override {
    return c_->Read(buf, deadline);
  }
  Status Write(std::string_view data) override { return c_->Write(data); }
  void Interrupt() override { c_->Interrupt(); }

 private:
  std::unique_ptr<httpserver::Conn> c_;
  std::shared_ptr<LimitState> l_;
  std::string key_;
  bool counted_;
  std::once_flag once_;
};

class LimitedListener final : public httpserver::Listener {
 public:
  LimitedListener(std::unique_ptr<httpserver::Listener> l, std::shared_ptr<LimitState> s)
      : l_(std::move(l)), s_(std::move(s)) {}
  Result<std::unique_ptr<httpserver::Conn>> Accept() override {
    for (;;) {
      std::unique_ptr<httpserver::Conn> c = TRY(l_->Accept());
      LimitKey k = KeyOf(c->RemoteAddr(), s_->exempt);
      if (!s_->Take(k.key, k.counted)) {
        (void)c->Close();  // over a cap: the client sees the connection end, nothing else
        continue;
      }
      return std::unique_ptr<httpserver::Conn>(new LimitConn(std::move(c), s_, std::move(k.key), k.counted));
    }
  }
  Status Close() override { return l_->Close(); }
  std::string Addr() const override { return l_->Addr(); }

 private:
  std::unique_ptr<httpserver::Listener> l_;
  std::shared_ptr<LimitState> s_;
};

}  // namespace

LimitKey KeyOf(std::string_view remote_addr, const std::vector<net::Prefix>& exempt) {
  Result<net::HostPort> hp = net::SplitHostPort(remote_addr);
  if (!hp) return {"", false};
  Result<net::Addr> parsed = net::Addr::Parse(hp->host);
  if (!parsed) return {"", false};
  net::Addr a = parsed->Unmap();
  net::Addr plain = a.WithZone("");
  for (const net::Prefix& p : exempt)
    if (p.Contains(plain)) return {"", false};
  return {net::LimitKeyOf(plain), true};
}

std::unique_ptr<httpserver::Listener> LimitListener(std::unique_ptr<httpserver::Listener> l, int max, int per_addr,
                                                    std::vector<net::Prefix> exempt) {
  auto s = std::make_shared<LimitState>();
  // Filled in before the state is shared: Accept reads exempt without the lock, so it must not
  // change afterwards.
  s->max = max;
  s->per_addr = per_addr;
  s->exempt = std::move(exempt);
  return std::make_unique<LimitedListener>(std::move(l), std::move(s));
}

}  // namespace quillmere::httpapi
