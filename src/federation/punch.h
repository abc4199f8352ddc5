// Hole punching: when neither of two linked servers can be called, both register tokens with
// a meeting point over UDP, which tells each the address it saw and introduces two servers
// of one token; they send each other punch packets through their routers and one of them
// dials over QUIC. The QUIC transport sits behind PunchTransport: the puncher sees a UDP
// socket for its packets and connections bound to the other server's key, whose streams
// carry the peer API both ways.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/http/http.h"
#include "base/netaddr.h"
#include "base/result.h"
#include "base/time.h"
#include "federation/meet/meet.h"
#include "federation/sign.h"
#include "federation/tunnel.h"
#include "platform/outbound/outbound.h"

namespace quillmere::federation {

using UDPAddr = meet::Endpoint;

// Both addresses unmapped (an IPv4-mapped IPv6 address read as IPv4): the same address,
// zone and port.
bool SameAddr(const UDPAddr& a, const UDPAddr& b);
// "192.0.2.7:40123", an IPv6 address in brackets.
std::string AddrText(const UDPAddr& a);

// One punched connection, bound to the other server's key by its certificate.
class PunchConn {
 public:
  virtual ~PunchConn() = default;
  // The other server's installation key, read from the one self-signed Ed25519 certificate
  // it presented (kErrBadSignature otherwise).
  virtual Result<PublicKey> PeerKey() const = 0;
  virtual UDPAddr Remote() const = 0;
  // Ends the connection with the reason as its error, or with none (code 0) for an empty one.
  virtual void Abort(std::string_view reason) = 0;
  // Whether it ended (without waiting); Wait waits for the end and gives its reason.
  virtual bool Ended() const = 0;
  virtual std::string Wait() = 0;
  // A new stream, once the other end allows one more (ctx bounds the wait).
  virtual Result<std::unique_ptr<http::Stream>> Open(const Context& ctx) = 0;
  // The next stream the other end opened; fails once the connection ended.
  virtual Result<std::unique_ptr<http::Stream>> Accept() = 0;
};

// The QUIC endpoint on the puncher's UDP socket.
class PunchEndpoint {
 public:
  virtual ~PunchEndpoint() = default;
  // Dials the address within ctx; check judges the other server's key during the handshake
  // (its refusal fails the handshake).
  virtual Result<std::shared_ptr<PunchConn>> Dial(const Context& ctx, const UDPAddr& to,
                                                  std::function<Status(const PublicKey& key)> check) = 0;
  // The next incoming connection whose certificate gives a key; fails once closed or ctx ended.
  virtual Result<std::shared_ptr<PunchConn>> Accept(const Context& ctx) = 0;
  // One datagram from the socket; errors are the caller's to ignore.
  virtual Status Send(std::string_view datagram, const UDPAddr& to) = 0;
  // Closes the connections, the endpoint and the socket, waiting at most wait.
  virtual void Close(Duration wait) = 0;
};

class PunchTransport {
 public:
  virtual ~PunchTransport() = default;
  // A UDP socket on IPv4 (every local address, a port the system chooses) and an endpoint on
  // it whose identity is the installation key; a datagram beginning with the meeting-point
  // magic goes to handle (on the reading task: it must not wait), any other to QUIC.
  virtual Result<std::shared_ptr<PunchEndpoint>> Open(
      const PrivateKey& key, std::function<void(const UDPAddr& from, std::string_view datagram)> handle) = 0;
};

// What the administrator is shown of the meeting point.
struct MeetState {
  bool on = false;
  std::string seen;  // this server's address and port as the meeting point saw them
  std::optional<Time> seen_at;
  nlohmann::ordered_json ToJSON() const;
};

// A punched connection in use: the connection and the HTTP pair over its streams (a server
// of the peer API on the streams the other server opens, a client opening new ones).
class PeerConn {
 public:
  PeerConn(std::shared_ptr<PunchConn> qc, PublicKey key, Time at, http::Handler handler);
  ~PeerConn();
  const PublicKey& Key() const { return key_; }
  Time At() const { return at_; }
  const std::shared_ptr<PunchConn>& Conn() const { return qc_; }
  const outbound::Client& Client() const { return client_; }
  // Ends the connection and its HTTP pair; waits for its tasks.
  void Close();

 private:
  std::shared_ptr<PunchConn> qc_;
  PublicKey key_;
  Time at_;
  std::shared_ptr<ChanListener> ln_ = std::make_shared<ChanListener>();
  std::unique_ptr<httpserver::Server> srv_;
  std::shared_ptr<streamclient::Transport> transport_;
  outbound::Client client_;
  std::thread serving_, accepting_;
  std::once_flag closed_;
};

}  // namespace quillmere::federation
