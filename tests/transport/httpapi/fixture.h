// A running API server on a loopback port, its captured log lines, and request helpers.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/logging/level.h"
#include "platform/logging/logger.h"
#include "testing/httpclient.h"
#include "transport/httpapi/httpapi.h"
#include "transport/httpserver/server.h"

namespace quillmere::httpapi {

// Log lines as JSON objects.
class LogCapture {
 public:
  LogCapture() {
    logger_ = logging::NewWith(
        [this](std::string_view line) {
          std::lock_guard lk(mu_);
          lines_.push_back(std::string(line));
          return Status();
        },
        "json", logging::NewLevel(logging::kDebug), nullptr);
  }
  const logging::Logger& logger() const { return logger_; }
  std::vector<nlohmann::ordered_json> With(std::string_view msg) const {
    std::lock_guard lk(mu_);
    std::vector<nlohmann::ordered_json> out;
    for (const std::string& l : lines_) {
      auto j = nlohmann::ordered_json::parse(l);
      if (j.value("msg", "") == msg) out.push_back(j);
    }
    return out;
  }
  // Every line so far, one after the other.
  std::string Text() const {
    std::lock_guard lk(mu_);
    std::string all;
    for (const std::string& l : lines_) all += l + "\n";
    return all;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  logging::Logger logger_;
};

// One open event stream (or any long answer): the raw bytes received so far.
class Stream {
 public:
  Stream(const std::string& addr, const std::string& target, const std::vector<std::string>& headers) {
    fd_ = testing::Dial(addr);
    std::string req = "GET " + target + " HTTP/1.1\r\nHost: " + addr + "\r\n";
    for (const std::string& h : headers) req += h + "\r\n";
    testing::SendRaw(fd_, req + "\r\n");
  }
  ~Stream() { ::close(fd_); }
  // Reads until the text has arrived, the peer closed, or 10 s passed.
  bool WaitFor(std::string_view text) {
    for (int i = 0; i < 1000; ++i) {
      if (got_.find(text) != std::string::npos) return true;
      if (!ReadSome(10)) return got_.find(text) != std::string::npos;
    }
    return false;
  }
  // Reads until the server ends the answer (the peer closes or the last chunk comes).
  bool WaitEnd() {
    for (int i = 0; i < 1000; ++i) {
      if (got_.find("\r\n0\r\n\r\n") != std::string::npos) return true;
      if (!ReadSome(10)) return true;
    }
    return false;
  }
  const std::string& got() const { return got_; }

 private:
  // False when the peer closed.
  bool ReadSome(int ms) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return true;
    char buf[4096];
    ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got_.append(buf, static_cast<size_t>(n));
    return true;
  }
  int fd_ = -1;
  std::string got_;
};

// Serves a handler on 127.0.0.1 on a free port until destroyed.
class TestServer {
 public:
  explicit TestServer(http::Handler h, logging::Logger log = {}) {
    server_ = NewServer("127.0.0.1:0", std::move(h), std::move(log));
    auto l = httpserver::Listen("127.0.0.1:0");
    if (!l) std::abort();
    listener_ = std::move(*l);
    addr_ = listener_->Addr();
    thread_ = std::thread([this] { (void)server_->Serve(*listener_); });
  }
  ~TestServer() {
    auto [ctx, cancel] = WithTimeout(Context(), seconds(5));
    (void)server_->Shutdown(ctx);
    thread_.join();
  }
  const std::string& addr() const { return addr_; }
  httpserver::Server& server() { return *server_; }

  testing::HttpResponse Get(std::string_view target, const std::vector<std::string>& headers = {}) {
    return Do("GET", target, headers);
  }
  testing::HttpResponse Do(std::string_view method, std::string_view target,
                           const std::vector<std::string>& headers = {}, std::string_view body = "") {
    Result<testing::HttpResponse> r = testing::Do(addr_, method, target, headers, body);
    if (!r) {
      ADD_FAILURE() << r.error().Message();
      return {};
    }
    return *r;
  }

 private:
  std::unique_ptr<httpserver::Server> server_;
  std::unique_ptr<httpserver::Listener> listener_;
  std::string addr_;
  std::thread thread_;
};

}  // namespace quillmere::httpapi
