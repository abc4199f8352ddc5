// A meeting point on UDP loopback for the tests of punched connections, written from its
// packets alone.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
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

// A meeting point on UDP loopback: a registration is answered with the address it came
// from and a cookie of that address; two registrants of one token are introduced to each
// other, once.
// A UDP socket on 127.0.0.1 and the port the system chose.
inline std::pair<int, int> LoopbackUDP() {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{.sin_family = AF_INET};
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return {fd, ntohs(a.sin_port)};
}

class TestMeetingPoint {
 public:
  TestMeetingPoint() {
    std::tie(fd_, port_) = LoopbackUDP();
    t_ = std::thread([this] { Serve(); });
  }
  ~TestMeetingPoint() {
    stop_ = true;
    t_.join();
    close(fd_);
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int Port() const { return port_; }
  // Registrations are recorded but neither answered nor introduced.
  std::atomic<bool> silent{false};
  // The register packets received, with the port they came from.
  std::vector<std::pair<int, std::string>> Registers() {
    std::lock_guard lock(mu_);
    return registers_;
  }

 private:
  void SendTo(int port, const std::string& d) {
    sockaddr_in a{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port))};
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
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
      const int port = ntohs(from.sin_port);
      if (silent) {
        std::lock_guard lock(mu_);
        registers_.emplace_back(port, std::string(buf, static_cast<size_t>(n)));
        continue;
      }
      federation::meet::Cookie cookie{};
      cookie[0] = static_cast<uint8_t>(port >> 8);
      cookie[1] = static_cast<uint8_t>(port);
      SendTo(port, federation::meet::Observed(MeetLoopback(port), cookie));
      std::lock_guard lock(mu_);
      registers_.emplace_back(port, std::string(buf, static_cast<size_t>(n)));
      for (const federation::meet::Token& t : pk->tokens) {
        std::set<int>& who = by_token_[t];
        for (int other : who) {
          if (other == port || introduced_.contains({t, std::min(port, other), std::max(port, other)})) continue;
          introduced_.insert({t, std::min(port, other), std::max(port, other)});
          SendTo(port, federation::meet::Introduction(t, MeetLoopback(other)));
          SendTo(other, federation::meet::Introduction(t, MeetLoopback(port)));
        }
        who.insert(port);
      }
    }
  }

  int fd_ = -1, port_ = 0;
  std::thread t_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::pair<int, std::string>> registers_;
  std::map<federation::meet::Token, std::set<int>> by_token_;
  std::set<std::tuple<federation::meet::Token, int, int>> introduced_;
};

}  // namespace quillmere::testing
