// HTTP/1.1 over byte streams: the client of connections another server holds open to this
// one (reverse tunnels) or of streams of a punched connection, and the upgrade request that
// opens such a held connection over TCP or TLS. Beast stays inside this package.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/http/http.h"
#include "base/netaddr.h"
#include "base/result.h"
#include "base/time.h"
#include "platform/outbound/outbound.h"

namespace quillmere::streamclient {

// A new connection for one request; the request's context bounds the wait for it.
using Dialer = std::function<Result<std::unique_ptr<http::Stream>>(const Context& ctx)>;

struct Options {
  Dialer dial;  // required
  // Connections kept for the requests that follow, and how long one may wait unused.
  size_t max_idle = 16;
  Duration idle_timeout = std::chrono::seconds(90);
};

// Sends each request on a kept connection or a new one from the dialer: HTTP/1.1 with
// keep-alive, no compression asked, no time limit of its own (the request's context ends a
// wait), redirects handed back. The host of the request's address is only its Host header.
// An answer's connection is kept once its body was read to the end.
class Transport final : public outbound::RoundTripper {
 public:
  explicit Transport(Options o);
  ~Transport() override;
  Result<outbound::StreamResponse> RoundTrip(const Context& ctx, const outbound::Request& req) override;
  // Closes every kept connection.
  void CloseIdle();
  // Closes the kept connections unused for longer than the idle time.
  void Sweep();
  size_t Idle() const;

  struct Held;

 private:
  friend class HeldBody;
  void Keep(std::unique_ptr<Held> h);

  Options o_;
  mutable std::mutex mu_;
  std::deque<std::unique_ptr<Held>> idle_;
};

// What an upgrade request sends and how it connects.
struct UpgradeRequest {
  std::string url;      // http or https; its path and query are the request's target
  std::string method = "GET";
  http::Header header;  // sent as given; Host, Connection and Upgrade are added
  std::string protocol;  // the Upgrade header's value
  // Run on every address the name resolves to, before connecting; its refusal ends the try.
  std::function<Status(const net::Addr& addr, int port)> dial_check;
  Duration connect_timeout = std::chrono::seconds(5);
  Duration keep_alive = std::chrono::seconds(30);
  size_t max_body = (16 << 20) + 1;  // of an answer other than 101
  std::string ca_file;  // a CA bundle in place of the system's (tests)
};

struct UpgradeAnswer {
  int status = 0;
  http::Header header;
  std::string body;                    // of an answer other than 101, at most max_body
  std::unique_ptr<http::Stream> conn;  // 101: the connection, bytes after the answer kept
};

// Connects (the dial check on each address first), sends the request and reads the answer's
// head: a 101 hands the connection over, any other answer is read and closed. The context
// bounds the whole exchange, never the connection handed over.
Result<UpgradeAnswer> Upgrade(const Context& ctx, const UpgradeRequest& r);

// A stream whose first bytes were already read from it.
std::unique_ptr<http::Stream> Prefixed(std::unique_ptr<http::Stream> s, std::string first);

}  // namespace quillmere::streamclient
