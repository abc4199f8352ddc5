// The announcement of this server on the local networks it is attached to: DNS service
// discovery over multicast DNS (_quillmere._tcp.local.), so that devices of the household
// find its address and port. It announces itself twice at start on every private IPv4
// network of an interface that can multicast, then answers the questions asked about its
// service, its instance or its host; it never looks for other servers.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/netaddr.h"
#include "base/result.h"
#include "base/time.h"
#include "platform/logging/logger.h"

namespace quillmere::discovery {

inline constexpr std::string_view kServiceType = "_quillmere._tcp.local.";
inline constexpr std::string_view kServiceEnumeration = "_services._dns-sd._udp.local.";
inline constexpr int kPort = 5353;
inline constexpr uint32_t kTTL = 120;

// What is announced.
struct Records {
  std::string instance;  // the server's name, at most 63 bytes
  std::string host;      // the host label ("quillmere", "quillmere-<machine>")
  int port = 0;          // the HTTP API's TCP port
  std::string fingerprint;  // Fingerprint of the installation key; may be empty
};

// The local-network fingerprint of a public key: the first 16 bytes of its SHA-256 as 32
// lowercase hexadecimal characters (not the fingerprint linked servers compare).
std::string Fingerprint(std::span<const uint8_t> pub);

// The instance's full name: its dots made dashes, then the service type.
std::string InstanceName(const Records& r);
// The host's full name: the label and ".local.".
std::string HostName(const Records& r);

// One question of a DNS message.
struct Question {
  std::string name;  // absolute, as sent (with its final dot)
  uint16_t type = 0;
  uint16_t klass = 0;
};
// The header and questions of a DNS message; none for bytes that are not one (or that
// answer another responder, response flag set, when questions_only).
struct Query {
  bool response = false;
  std::vector<Question> questions;
};
std::optional<Query> ParseQuery(std::string_view bytes);

// Whether the question is for this server: a PTR or ANY question of the service type or
// the service enumeration, or any question of the instance or the host, letter case aside.
bool Asks(const Records& r, const Question& q);
// The packed announcement (PTR, SRV, TXT and A records, TTL 120) for an IPv4 address.
Result<std::string> Announcement(const Records& r, const net::Addr& addr);
// The announcement when the query asks for this server; none otherwise.
std::optional<std::string> Answer(const Records& r, std::string_view query, const net::Addr& addr);

// The first private IPv4 network among an interface's addresses; none without one.
std::optional<net::Prefix> PrivateIPv4(const std::vector<net::InterfaceAddr>& addrs);
// Whether the sender lies in the network (IPv6 senders never do).
bool Answers(const net::Prefix& network, const net::Addr& sender);

// What one interface's announcer does with a datagram: where the announcement goes, at
// most once a second.
class Responder {
 public:
  Responder(Records r, net::Prefix network) : r_(std::move(r)), network_(std::move(network)) {}
  struct Reply {
    std::string message;
    bool to_group = false;
    bool to_sender = false;  // a one-shot query (from another port than 5353)
  };
  std::optional<Reply> Handle(std::string_view datagram, const net::Addr& sender, int sender_port, Time now);

 private:
  Records r_;
  net::Prefix network_;
  std::optional<Time> last_;
};

// Runs one announcer per interface that is up, can multicast, is not loopback and has a
// private IPv4 network, until ctx ends (interfaces that come later are not used).
void Run(const Context& ctx, const Records& r, const logging::Logger& log);

}  // namespace quillmere::discovery
