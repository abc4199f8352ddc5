// A meeting point on UDP for the tests of punched connections, written from its packets alone.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "federation/meet/meet.h"

namespace quillmere::testing {

inline federation::meet::Endpoint MeetLoopback(int port) {
  return federation::meet::Endpoint{.ip = net::Addr::Parse("127.0.0.1").value(), .port = port};
}

// A UDP socket on the IPv4 address ip and the port the system chose; -1 when it could not
// be bound.
inline std::pair<int, int> BoundUDP(const char* ip) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{.sin_family = AF_INET};
  inet_pton(AF_INET, ip, &a.sin_addr);
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) close(fd);
    return {-1, 0};
  }
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return {fd, ntohs(a.sin_port)};
}
inline std::pair<int, int> LoopbackUDP() { return BoundUDP("127.0.0.1"); }

// A meeting point on UDP: a registration is answered with the address it came from and a
// cookie of that address; two registrants of one token are introduced to each other, once.
// On loopback, or on a socket the test bound elsewhere (another network namespace).
class TestMeetingPoint {
 public:
  TestMeetingPoint() : TestMeetingPoint(LoopbackUDP().first) {}
  // Serves the bound socket fd, and closes it.
  explicit TestMeetingPoint(int fd) : fd_(fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &a.sin_addr, ip, sizeof ip);
    ip_ = ip;
    port_ = ntohs(a.sin_port);
    t_ = std::thread([this] { Serve(); });
  }
  ~TestMeetingPoint() {
    stop_ = true;
    t_.join();
    close(fd_);
  }
  std::string Address() const { return ip_ + ":" + std::to_string(port_); }
  int Port() const { return port_; }
  // Registrations are recorded but neither answered nor introduced.
  std::atomic<bool> silent{false};
  // The register packets received, with the port they came from.
  std::vector<std::pair<int, std::string>> Registers() {
    std::lock_guard lock(mu_);
    return registers_;
  }
  // The addresses registrations came from ("ip:port"), once each, in order.
  std::vector<std::string> Registrants() {
    std::lock_guard lock(mu_);
    return registrants_;
  }

 private:
  using From = std::pair<uint32_t, int>;  // IPv4 address (network order) and port

  static federation::meet::Endpoint EndpointOf(const From& f) {
    std::array<uint8_t, 4> b;
    std::memcpy(b.data(), &f.first, 4);
    return federation::meet::Endpoint{.ip = net::Addr::From4(b), .port = f.second};
  }
  void SendTo(const From& to, const std::string& d) {
    sockaddr_in a{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(to.second))};
    a.sin_addr.s_addr = to.first;
    sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  void Serve() {
    char buf[2048];
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      Result<federation::meet::Packet> pk = federation::meet::Parse(std::string_view(buf, static_cast<size_t>(n)));
      if (!pk || pk->kind != federation::meet::kRegister) continue;
      const From who{from.sin_addr.s_addr, ntohs(from.sin_port)};
      {
        std::lock_guard lock(mu_);
        registers_.emplace_back(who.second, std::string(buf, static_cast<size_t>(n)));
        const std::string text = EndpointOf(who).ip.String() + ":" + std::to_string(who.second);
        if (std::find(registrants_.begin(), registrants_.end(), text) == registrants_.end())
          registrants_.push_back(text);
      }
      if (silent) continue;
      federation::meet::Cookie cookie{};
      cookie[0] = static_cast<uint8_t>(who.second >> 8);
      cookie[1] = static_cast<uint8_t>(who.second);
      std::memcpy(cookie.data() + 2, &who.first, 4);
      SendTo(who, federation::meet::Observed(EndpointOf(who), cookie));
      std::lock_guard lock(mu_);
      for (const federation::meet::Token& t : pk->tokens) {
        std::set<From>& registered = by_token_[t];
        for (const From& other : registered) {
          const auto pair = std::make_tuple(t, std::min(who, other), std::max(who, other));
          if (other == who || introduced_.contains(pair)) continue;
          introduced_.insert(pair);
          SendTo(who, federation::meet::Introduction(t, EndpointOf(other)));
          SendTo(other, federation::meet::Introduction(t, EndpointOf(who)));
        }
        registered.insert(who);
      }
    }
  }

  int fd_ = -1, port_ = 0;
  std::string ip_;
  std::thread t_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::pair<int, std::string>> registers_;
  std::vector<std::string> registrants_;
  std::map<federation::meet::Token, std::set<From>> by_token_;
  std::set<std::tuple<federation::meet::Token, From, From>> introduced_;
};

}  // namespace quillmere::testing
