/*
 * Answers HTTP/1.1 requests on a TCP or unix socket with replies a test scripts through its
 * handler, and keeps what it was asked. The constructor listens and starts a thread in AcceptLoop,
 * which gives each accepted connection its own thread in Serve. Serve parses a request, records
 * it, calls the handler and sends the reply, then goes on to the next request on that connection.
 * The recorded requests, descriptors and worker threads are shared under mu_, and the destructor
 * stops the acceptor before the workers. FreePort stands apart, picking a port for servers started
 * by other means.
 */
#include "testing/test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>

#include "base/netaddr.h"
#include "base/strings.h"

namespace quillmere::testing {
namespace {

// send may take only part of the data, so it loops over the rest. MSG_NOSIGNAL turns a client that
// has gone into a false result; a SIGPIPE would end the test process.
bool SendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

TestServer::TestServer(Handler handler, std::string host, int port)
    : handler_(std::move(handler)), host_(std::move(host)) {
  if (host_.starts_with("/")) {
    // A unix socket at that path (a local daemon's API).
    sockaddr_un sun{};
    sun.sun_family = AF_UNIX;
    // An equal length is refused too, which leaves room for the zero byte that ends the path.
    if (host_.size() >= sizeof(sun.sun_path)) throw std::runtime_error("test server: socket path too long");
    std::memcpy(sun.sun_path, host_.data(), host_.size());
    listen_fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&sun), sizeof(sun)) != 0 || listen(listen_fd_, 64) != 0) {
      throw std::runtime_error("test server: cannot listen");
    }
    acceptor_ = std::thread([this] { AcceptLoop(); });
    return;
  }
  net::Addr a = *net::Addr::Parse(host_);
  sockaddr_storage ss{};
  socklen_t len;
  if (a.Is4()) {
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_port = htons(static_cast<uint16_t>(port));
    auto b = a.As4();
    std::memcpy(&sin->sin_addr, b.data(), 4);
    len = sizeof(sockaddr_in);
  } else {
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_port = htons(static_cast<uint16_t>(port));
    std::memcpy(&sin6->sin6_addr, a.As16().data(), 16);
    len = sizeof(sockaddr_in6);
  }
  listen_fd_ = socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(listen_fd_, 64) != 0) {
    throw std::runtime_error("test server: cannot listen");
  }
  // With port 0 the kernel chooses the port, so it is read back here, before the acceptor thread
  // starts.
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = ntohs(ss.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                        : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

TestServer::~TestServer() {
  stopping_ = true;
  // Wakes the blocked accept4. stopping_ is set first, as the loop would otherwise retry after the
  // failure.
  shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  close(listen_fd_);
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    for (int fd : fds_) shutdown(fd, SHUT_RDWR);
    // The threads are joined outside the lock because Serve takes mu_ to record a request; joining
    // under it could deadlock. The descriptors are closed only after the joins, so no worker uses
    // a number that has been given out again.
    workers = std::move(workers_);
  }
  for (auto& t : workers) t.join();
  std::lock_guard lock(mu_);
  for (int fd : fds_) close(fd);
}

std::string TestServer::URL(std::string_view path) const {
  return "http://" + net::JoinHostPort(host_, std::to_string(port_)) + std::string(path);
}

std::vector<SeenRequest> TestServer::Requests() {
  std::lock_guard lock(mu_);
  return seen_;
}

void TestServer::AcceptLoop() {
  while (!stopping_) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) return;
      continue;
    }
    int id = ++connections_;
    std::lock_guard lock(mu_);
    fds_.push_back(fd);
    workers_.emplace_back([this, fd, id] { Serve(fd, id); });
  }
}

void TestServer::Serve(int fd, int id) {
  std::string in;
  char buf[16384];
  while (true) {
    size_t end;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    SeenRequest req;
    req.connection = id;
    req.at = Now();
    std::string_view head(in.data(), end);
    size_t line_end = head.find("\r\n");
    std::string_view first = head.substr(0, line_end);
    auto parts = strings::Split(first, " ");
    if (parts.size() >= 2) {
      req.method = std::string(parts[0]);
      req.target = std::string(parts[1]);
    }
    if (line_end != std::string_view::npos) {
      for (auto line : strings::Split(head.substr(line_end + 2), "\r\n")) {
        size_t c = line.find(':');
        if (c == std::string_view::npos) continue;
        req.header.Add(strings::TrimSpace(line.substr(0, c)), strings::TrimSpace(line.substr(c + 1)));
      }
    }
    size_t want = 0;
    if (req.header.Has("Content-Length")) want = std::stoul(req.header.Get("Content-Length"));
    // head and first point into in, so nothing may read them after this erase.
    in.erase(0, end + 4);
    while (in.size() < want) {
      ssize_t n = recv(fd, buf, sizeof(buf), 0);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    req.body = in.substr(0, want);
    // Bytes past the body stay for the next request: with a Content-Length of 5 and 8 bytes after
    // the head, 3 remain.
    in.erase(0, want);
    {
      // Recorded before the handler runs, so a test that has its reply finds the request in
      // Requests(). The lock ends here, and a slow handler holds up no other connection.
      std::lock_guard lock(mu_);
      seen_.push_back(req);
    }
    Reply r = handler_(req);
    if (r.delay > Duration::zero()) std::this_thread::sleep_for(r.delay);
    std::string out = r.raw;
    if (out.empty()) {
      out = "HTTP/1.1 " + std::to_string(r.status) + " " + std::string(http::StatusText(r.status)) + "\r\n";
      for (const auto& [k, v] : r.headers) out += k + ": " + v + "\r\n";
      // Counts body alone; what is in more is sent on top of it.
      if (req.method != "HEAD") out += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
      out += "\r\n";
      if (req.method != "HEAD") out += r.body;
    }
    if (!SendAll(fd, out)) return;
    if (r.piece == 0) {
      if (r.hold) r.hold(0);
      if (r.pause > Duration::zero()) std::this_thread::sleep_for(r.pause);
      if (!r.more.empty() && !SendAll(fd, r.more)) return;
    }
    // With 10 bytes in more and a piece of 4, hold gets 0, 4 and 8, and the sends carry 4, 4 and 2
    // bytes.
    for (size_t at = 0; r.piece > 0 && at < r.more.size(); at += r.piece) {
      if (r.hold) r.hold(at);
      if (r.pause > Duration::zero()) std::this_thread::sleep_for(r.pause);
      if (!SendAll(fd, std::string_view(r.more).substr(at, r.piece))) return;
    }
    if (r.close) {
      // Only shut down: the descriptor is still in fds_, and the destructor closes it.
      shutdown(fd, SHUT_RDWR);
      return;
    }
  }
}

// Binds to port 0 on loopback, reads back the kernel's choice and closes the socket so that the
// caller can bind the port itself. Nothing reserves it after the return.
int FreePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sin{};
  sin.sin_family = AF_INET;
  sin.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&sin), sizeof(sin));
  socklen_t len = sizeof(sin);
  getsockname(fd, reinterpret_cast<sockaddr*>(&sin), &len);
  close(fd);
  return ntohs(sin.sin_port);
}

}  // namespace quillmere::testing
