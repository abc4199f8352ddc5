// A small HTTP/1.1 server on a loopback (or given) address for tests and benchmarks that
// play a peer of the outbound client (fake metadata services...): keep-alive,
// Content-Length bodies, a handler per request, and a record of what it was sent.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/http/http.h"
#include "base/time.h"

namespace quillmere::testing {

struct SeenRequest {
  std::string method;
  std::string target;
  http::Header header;
  std::string body;
  int connection = 0;  // 1 for the first accepted connection, and so on
  Time at{};
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Sent as it is instead of a built answer when not empty.
  std::string raw;
  // Wait this long before answering.
  Duration delay{0};
  // After the answer: wait pause, send more (the rest of a body that stalled), then close the
  // connection when asked (a body cut short of its length).
  Duration pause{0};
  std::string more;
  bool close = false;
  // The rest sent in pieces of this many bytes, each after the pause (a slow peer); 0: the
  // rest at once after one pause.
  size_t piece = 0;
  // Run before the pause of each piece with the piece's offset in more (0 for a rest sent
  // whole): the rest waits until it returns (a test holds a transfer back until it is ready).
  std::function<void(size_t at)> hold;
};

class TestServer {
 public:
  using Handler = std::function<Reply(const SeenRequest&)>;
  // Listens on host (an IPv4 or IPv6 literal) and port (0: an ephemeral one), or on the unix
  // socket at host when it is a path (port 0).
  explicit TestServer(Handler handler, std::string host = "127.0.0.1", int port = 0);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  int listener_fd() const { return listen_fd_; }
  // "http://127.0.0.1:port" followed by the path.
  std::string URL(std::string_view path = "/") const;
  std::vector<SeenRequest> Requests();
  int Connections() const { return connections_.load(); }

 private:
  void AcceptLoop();
  void Serve(int fd, int id);

  Handler handler_;
  std::string host_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<std::thread> workers_;
  std::vector<int> fds_;
  std::vector<SeenRequest> seen_;
};

// A free TCP port on 127.0.0.1 (bound and released).
int FreePort();

}  // namespace quillmere::testing
