// Reverse tunnels: connections a linked server holds open to this one, upgraded to
// quillmere-tunnel/1, through which this server sends its requests back when it cannot call
// that server directly. The holding side serves the peer API on the connections it opened;
// the called side keeps the connections it accepted in a queue per link and uses them as an
// HTTP client's connections. The listener fed by a queue also serves punched connections.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>
#include <unordered_map>

#include "base/context.h"
#include "base/http/http.h"
#include "jobs/signal.h"
#include "platform/id/id.h"
#include "platform/outbound/outbound.h"
#include "transport/httpserver/server.h"
#include "transport/streamclient/streamclient.h"

namespace quillmere::federation {

// What both ends of a held connection, and its listener, are called on the holding side.
inline constexpr std::string_view kTunnelAddr = "linked-server";
inline constexpr std::string_view kTunnelProtocol = "quillmere-tunnel/1";
inline constexpr std::string_view kTunnelPath = "/api/v1/federation/peer/tunnel";
inline constexpr size_t kMaxTunnels = 16;  // held connections of one link, either side
inline constexpr int kSpareTunnels = 2;

// A client whose connections come from the round tripper only: any host, http, streamed
// answers, redirects handed back.
outbound::Client HeldClient(std::shared_ptr<outbound::RoundTripper> t);

// A listener fed by a queue without room: Push waits until Accept takes its connection.
class ChanListener final : public httpserver::Listener {
 public:
  Result<std::unique_ptr<httpserver::Conn>> Accept() override;
  Status Close() override;
  std::string Addr() const override { return std::string(kTunnelAddr); }
  // Hands c to Accept; once the listener is closed the connection is closed and kCanceled
  // returned.
  Status Push(std::unique_ptr<httpserver::Conn> c);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<httpserver::Conn> slot_;
  uint64_t pushed_ = 0, taken_ = 0;
  bool closed_ = false;
};

// The called side's connections of one link: those waiting in the queue, and the client
// whose only way to connect is to take one of them.
class TunnelIn {
 public:
  TunnelIn();
  // Queues a connection without waiting; false (the connection closed) when the queue is full.
  bool Offer(std::unique_ptr<http::Stream> s);
  // Queued and taken connections.
  size_t Held() const;
  // Closes what waits in the queue and the client's idle connections.
  void Close();
  // Closes the client's connections idle for 90 s.
  void Sweep() { transport_->Sweep(); }
  const outbound::Client& Client() const { return client_; }

 private:
  Result<std::unique_ptr<http::Stream>> Take(const Context& ctx);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<http::Stream>> conns_;
  bool closed_ = false;
  std::shared_ptr<std::atomic<int>> taken_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<streamclient::Transport> transport_;
  outbound::Client client_;
};

// The called side's registry, one entry per link that holds connections here.
class Tunnels {
 public:
  std::shared_ptr<TunnelIn> Get(const id::ID& link) const;
  std::shared_ptr<TunnelIn> Ensure(const id::ID& link);
  // Forgets the link's entry and closes what it keeps unused; nothing without one.
  void Drop(const id::ID& link);
  void DropAll();
  void Sweep();

 private:
  mutable std::mutex mu_;
  std::unordered_map<id::ID, std::shared_ptr<TunnelIn>> in_;
};

// The holding side's state of one link: the server of the connections it holds open, the
// counts the keeper goes by, and the keeper's task.
struct TunnelOut {
  id::ID link;
  std::shared_ptr<ChanListener> ln = std::make_shared<ChanListener>();
  std::unique_ptr<httpserver::Server> srv;
  std::mutex mu;
  int spare = 0;  // opened, no byte read yet
  int total = 0;  // open
  jobs::Signal wake;
  Context ctx;
  CancelFunc cancel;
  std::thread serving, keeping;

  // Ends the keeper, closes the server (and the connections it serves) and the listener,
  // and waits for both tasks.
  void Stop();
};

}  // namespace quillmere::federation
