// The puncher of the federation service: the meeting point's socket and the punched
// connections, one per linked server's key.
#pragma once

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "federation/punch.h"
#include "federation/store.h"
#include "jobs/signal.h"

namespace quillmere::federation {

class Service;

// The project's meeting point, used when no address is set.
inline constexpr std::string_view kDefaultMeetHost = "meet.quillmere.org";
inline constexpr int kMeetPort = 7845;

using Pin = std::array<uint8_t, 16>;

// What a registered token stands for.
struct TokenInfo {
  std::optional<PublicKey> key;  // the linked server's (link tokens)
  std::optional<Pin> pin;        // the inviting server's (awaited invitations)
  bool invite = false;           // an invitation token, this server's own or awaited
  bool dial = false;             // this server dials when introduced on it
};

class Puncher {
 public:
  explicit Puncher(Service* s);
  ~Puncher();

  void Configure(bool on, std::string address);
  MeetState Meet();
  // Until ctx ends: the socket open while switched on, registered every 25 s and after
  // every change.
  void Run(const Context& ctx);
  // Waits (20 s at most) for a punched connection to the server whose key fits the pin,
  // introduced on the invitation's token: its key, meet_off when the meeting point is off,
  // punch_failed when none came.
  Result<PublicKey> AwaitInvite(const Context& ctx, const Pin& pin, const id::ID& invite);
  void DropKey(const PublicKey& key);
  std::shared_ptr<PeerConn> Peer(const PublicKey& key);
  // Closes the socket, the endpoint and every punched connection (Run does when switched
  // off, and at its end).
  void Stop();

  // The pieces, reached by the tests.
  // Computes the tokens and sends them to the meeting point.
  void Register(const Context& ctx);
  // A datagram of the meeting point or of another server (the socket's reading task).
  void Handle(const UDPAddr& from, std::string_view datagram);
  bool IntroAllowed(const net::Addr& ip);
  // The port of an address text, 7845 when it has none or it does not read.
  static int PortPart(std::string_view address);
  // The address in use (the default one for an empty setting).
  std::string Address();
  std::map<meet::Token, TokenInfo> Tokens();

 private:
  struct Intro {
    meet::Token token;
    Time at{};
  };
  struct Waiter {
    std::mutex mu;
    std::deque<std::shared_ptr<PeerConn>> got;
    CancelFunc wake;
  };
  // Work decided under the lock, started after it.
  struct Later {
    std::vector<std::function<void(const Context&)>> tasks;
  };

  Status Start();  // under mu_
  bool IntroAllowedLocked(const net::Addr& ip) const;
  bool HasIntroFrom(const net::Addr& ip, const meet::Token& t) const;
  bool IntroBudget(const meet::Token& t);
  void Introduced(const UDPAddr& a, const meet::Token& t, Later& later);
  void Dial(const Context& ctx, UDPAddr to, meet::Token token, TokenInfo info, std::string dial_key);
  void AcceptLoop(const Context& ctx, std::shared_ptr<PunchEndpoint> ep);
  void Adopt(std::shared_ptr<PunchConn> qc, const PublicKey& key, const meet::Token& token);
  // A task of the service, also ended when the socket closes.
  void Go(std::string name, std::function<void(const Context&)> f);

  Service* s_;
  std::mutex mu_;
  bool on_ = false;
  std::string addr_;
  std::optional<UDPAddr> meet_ap_;
  std::shared_ptr<PunchEndpoint> ep_;
  Context run_ctx_;
  CancelFunc cancel_;
  std::map<meet::Token, TokenInfo> tokens_, extra_;
  std::map<std::pair<std::string, int>, Intro> intros_;  // by the address's text and port
  std::map<meet::Token, std::vector<Time>> fresh_;
  std::map<PublicKey, std::shared_ptr<PeerConn>> peers_;
  std::set<std::string> dialing_;
  std::map<meet::Token, std::vector<std::shared_ptr<Waiter>>> waiters_;
  std::string seen_;
  std::optional<Time> seen_at_;
  meet::Cookie cookie_{};
  std::optional<Time> rereg_at_;
  std::map<meet::Token, PublicKey> invited_;
  jobs::Signal now_;
};

}  // namespace quillmere::federation
