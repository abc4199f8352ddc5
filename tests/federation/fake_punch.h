// The punched connections of the federation's tests: the datagrams go over real UDP sockets on
// loopback (to a meeting point written in the tests), the QUIC connections and their streams
// are in memory (socket pairs), each endpoint keyed by the installation key it was opened
// with, as its certificate would carry it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <tuple>
#include <mutex>
#include <thread>

#include "federation/punch.h"
#include "keys.h"
#include "testing/meeting_point.h"

namespace quillmere::federation::testkeys {

// One end of a socket pair as a stream.
class PairStream final : public http::Stream {
 public:
  // Takes ownership of the descriptor: the destructor closes it, while Close just shuts the
  // connection down.
  PairStream(int fd, std::string remote) : fd_(fd), remote_(std::move(remote)) {}
  ~PairStream() override { ::close(fd_); }
  // Zero means that the other end has closed. A call interrupted by a signal is repeated rather
  // than reported.
  Result<size_t> Read(std::span<char> buf) override {
    ssize_t n;
    do {
      n = ::recv(fd_, buf.data(), buf.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return Fail(Error::Errno(errno));
    return static_cast<size_t>(n);
  }
  // send may take part of the data, so the loop goes on with the rest. MSG_NOSIGNAL turns writing
  // to a closed peer into an error instead of a SIGPIPE that would end the test program. After a
  // failure, part of the data may already have gone out.
  Status Write(std::string_view d) override {
    while (!d.empty()) {
      ssize_t n = ::send(fd_, d.data(), d.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::Errno(errno));
      }
      d.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }
  // Shutting down wakes a Read blocked on another thread. The descriptor stays open until the
  // destructor, so its number cannot be reused under that reader.
  void Close() override { ::shutdown(fd_, SHUT_RDWR); }
  std::string RemoteAddr() const override { return remote_; }

 private:
  int fd_;
  std::string remote_;
};

inline UDPAddr Loopback(int port) { return UDPAddr{.ip = net::Addr::Parse("127.0.0.1").value(), .port = port}; }

// Both ends of one connection.
struct FakeLine {
  // Guards the other fields; cv is notified when the line ends or a stream is queued, the two
  // things Wait and Accept wait for.
  std::mutex mu;
  std::condition_variable cv;
  bool ended = false;
  std::string reason;
  std::deque<std::unique_ptr<http::Stream>> to[2];  // streams opened towards each side
};

class FakeConn final : public PunchConn {
 public:
  // The dialling end is side 0 and the accepting one side 1; both share the line, and peer_key and
  // remote describe the opposite end.
  FakeConn(std::shared_ptr<FakeLine> line, int side, PublicKey peer_key, UDPAddr remote)
      : line_(std::move(line)), side_(side), peer_key_(peer_key), remote_(remote) {}
  ~FakeConn() override { Abort(""); }
  Result<PublicKey> PeerKey() const override { return peer_key_; }
  UDPAddr Remote() const override { return remote_; }
  // The first reason wins and later calls change nothing, the one from the destructor included. An
  // empty reason becomes "closed". Ending the line wakes both sides, but streams already queued
  // stay there for Accept.
  void Abort(std::string_view reason) override {
    std::lock_guard lock(line_->mu);
    if (line_->ended) return;
    line_->ended = true;
    line_->reason = reason.empty() ? "closed" : std::string(reason);
    line_->cv.notify_all();
  }
  bool Ended() const override {
    std::lock_guard lock(line_->mu);
    return line_->ended;
  }
  std::string Wait() override {
    std::unique_lock lock(line_->mu);
    line_->cv.wait(lock, [&] { return line_->ended; });
    return line_->reason;
  }
  // Makes a socket pair, returns one end and queues the other for the opposite side, without
  // waiting for it to be accepted.
  Result<std::unique_ptr<http::Stream>> Open(const Context&) override {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return Fail(Error::Errno(errno));
    std::lock_guard lock(line_->mu);
    // No PairStream owns the descriptors yet, so they must be closed by hand here.
    if (line_->ended) {
      ::close(fds[0]);
      ::close(fds[1]);
      return Fail(Error::New("fake quic: connection ended"));
    }
    line_->to[1 - side_].push_back(std::make_unique<PairStream>(fds[1], "peer"));
    line_->cv.notify_all();
    return std::unique_ptr<http::Stream>(new PairStream(fds[0], "peer"));
  }
  Result<std::unique_ptr<http::Stream>> Accept() override {
    std::unique_lock lock(line_->mu);
    line_->cv.wait(lock, [&] { return line_->ended || !line_->to[side_].empty(); });
    // The queue is tested rather than the ended flag, so streams opened before the end are still
    // handed out.
    if (line_->to[side_].empty()) return Fail(Error::New("fake quic: connection ended"));
    std::unique_ptr<http::Stream> s = std::move(line_->to[side_].front());
    line_->to[side_].pop_front();
    return s;
  }
  std::string Reason() {
    std::lock_guard lock(line_->mu);
    return line_->reason;
  }

 private:
  std::shared_ptr<FakeLine> line_;
  int side_;
  PublicKey peer_key_;
  UDPAddr remote_;
};

class FakeNet;

// One endpoint: a real UDP socket on 127.0.0.1 for the datagrams.
class FakeEndpoint final : public PunchEndpoint, public std::enable_shared_from_this<FakeEndpoint> {
 public:
  // The thread starts in the body because it uses the socket, set just above, and stop_, which is
  // declared after reader_ and so initialised later.
  FakeEndpoint(FakeNet* net, PublicKey key, std::function<void(const UDPAddr&, std::string_view)> handle)
      : net_(net), key_(key), handle_(std::move(handle)) {
    std::tie(fd_, port_) = testing::LoopbackUDP();
    reader_ = std::thread([this] { Read(); });
  }
  ~FakeEndpoint() override { Close(Duration::zero()); }
  int Port() const { return port_; }
  const PublicKey& Key() const { return key_; }

  Result<std::shared_ptr<PunchConn>> Dial(const Context& ctx, const UDPAddr& to,
                                          std::function<Status(const PublicKey&)> check) override;
  Result<std::shared_ptr<PunchConn>> Accept(const Context& ctx) override {
    // Registered before the lock is taken, ended after it is released: the callback takes it.
    DoneRegistration reg = ctx.OnDone([this] {
      std::lock_guard l(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_ || ctx.Done() || !incoming_.empty(); });
    // Connections that arrived before the close, or before the context ended, are still handed
    // out; the error comes once the queue is empty.
    if (incoming_.empty()) return Fail(Error::New("fake quic: closed"));
    std::shared_ptr<PunchConn> c = incoming_.front();
    incoming_.pop_front();
    return c;
  }
  Status Send(std::string_view d, const UDPAddr& to) override;
  void Close(Duration) override;
  void Offer(std::shared_ptr<PunchConn> c) {
    std::lock_guard lock(mu_);
    incoming_.push_back(std::move(c));
    cv_.notify_all();
  }
  struct Sending {
    std::string datagram;
    UDPAddr to;
    Time at;
  };
  std::vector<Sending> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }

 private:
  // Runs on reader_ until stop_ is set. The poll ends after 50 ms at the latest, so Close waits
  // about that long for an idle reader.
  void Read() {
    char buf[2048];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      std::string_view d(buf, static_cast<size_t>(n));
      // Datagrams that are no meeting packets are dropped. The sockets of the tests live on
      // loopback, so the sender's port is enough to rebuild its address.
      if (meet::IsMeetPacket(d)) handle_(Loopback(ntohs(from.sin_port)), d);
    }
  }

  // Not owned: the net must outlive its endpoints, whose Close calls Forget on it.
  FakeNet* net_;
  PublicKey key_;
  std::function<void(const UDPAddr&, std::string_view)> handle_;
  int fd_ = -1, port_ = 0;
  std::thread reader_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<PunchConn>> incoming_;
  bool closed_ = false;
  std::vector<Sending> sent_;
};

// The endpoints of the test by port; dials reach the one at the address, or nothing.
class FakeNet final : public PunchTransport {
 public:
  // The net keeps weak pointers, so the caller owns the endpoint and dropping it closes it.
  Result<std::shared_ptr<PunchEndpoint>> Open(
      const PrivateKey& key, std::function<void(const UDPAddr&, std::string_view)> handle) override {
    auto ep = std::make_shared<FakeEndpoint>(this, PubOf(key), std::move(handle));
    std::lock_guard lock(mu_);
    by_port_[ep->Port()] = ep;
    last_ = ep;
    return std::shared_ptr<PunchEndpoint>(ep);
  }
  // Null for an unknown port and for an endpoint already destroyed.
  std::shared_ptr<FakeEndpoint> At(int port) {
    std::lock_guard lock(mu_);
    auto it = by_port_.find(port);
    return it == by_port_.end() ? nullptr : it->second.lock();
  }
  std::shared_ptr<FakeEndpoint> Last() {
    std::lock_guard lock(mu_);
    return last_.lock();
  }
  void Forget(int port) {
    std::lock_guard lock(mu_);
    by_port_.erase(port);
  }
  // The clock of the sendings; the wall clock unless a test gives its own.
  std::function<Time()> clock = [] { return Now(); };
  // Connections dialled, with the key of the server that dialled.
  std::vector<std::pair<PublicKey, std::shared_ptr<FakeConn>>> Dialled() {
    std::lock_guard lock(dialled_mu);
    return dialled;
  }
  // These shared pointers keep the dialling ends alive, so a server dropping its own does not end
  // the line through the destructor.
  std::vector<std::pair<PublicKey, std::shared_ptr<FakeConn>>> dialled;
  std::mutex dialled_mu;

 private:
  std::mutex mu_;
  std::map<int, std::weak_ptr<FakeEndpoint>> by_port_;
  std::weak_ptr<FakeEndpoint> last_;
};

// Finds the other endpoint by port alone and does not wait. The key check runs before anything is
// created, so a refused dial leaves no trace on either side.
inline Result<std::shared_ptr<PunchConn>> FakeEndpoint::Dial(const Context&, const UDPAddr& to,
                                                             std::function<Status(const PublicKey&)> check) {
  std::shared_ptr<FakeEndpoint> there = net_->At(to.port);
  if (!there) return Fail(Error::New("fake quic: nobody there"));
  if (Status st = check(there->Key()); !st) return Fail(st.error());
  auto line = std::make_shared<FakeLine>();
  auto mine = std::make_shared<FakeConn>(line, 0, there->Key(), to);
  auto theirs = std::make_shared<FakeConn>(line, 1, key_, Loopback(port_));
  {
    std::lock_guard lock(net_->dialled_mu);
    // Recorded before the offer, so a test that has accepted the connection already finds it in
    // Dialled().
    net_->dialled.emplace_back(key_, mine);
  }
  there->Offer(theirs);
  return std::shared_ptr<PunchConn>(mine);
}

// Records the datagram first and returns Ok whatever sendto says, so Sent() lists attempts, not
// deliveries. The clock is called with mu_ held, so a test's clock must not call Sent() on this
// endpoint.
inline Status FakeEndpoint::Send(std::string_view d, const UDPAddr& to) {
  {
    std::lock_guard lock(mu_);
    sent_.push_back({std::string(d), to, net_->clock()});
  }
  sockaddr_in a{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(to.port))};
  // Unmap brings an IPv4 address written in IPv6 form back to its four bytes; the socket address
  // takes IPv4.
  std::memcpy(&a.sin_addr, to.ip.Unmap().As4().data(), 4);
  sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return Ok();
}

// The flag makes a second call return at once, as when the destructor follows an explicit Close.
// Forgetting the port first means that new dials find nobody. Must not be called from handle_,
// since the reader cannot join itself.
inline void FakeEndpoint::Close(Duration) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    cv_.notify_all();
  }
  net_->Forget(port_);
  stop_ = true;
  // The lock is free by now, because handle_ may be inside Send, which needs it. The descriptor is
  // closed after the join, so the reader cannot poll a closed or reused one.
  if (reader_.joinable()) reader_.join();
  ::close(fd_);
}

}  // namespace quillmere::federation::testkeys
