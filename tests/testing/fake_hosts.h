// Fakes of fixed https hosts (a public API a starter graph calls by name): nginx terminates
// TLS on a loopback port with a certificate made for the given names, in front of a
// TestServer that answers and records every request. Clients reach it through the outbound
// client's test hooks: each name's port 443 is connected to nginx, the certificate is trusted
// and private addresses are allowed, for that client only.
#pragma once

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/format.h"
#include "platform/outbound/internal.h"
#include "platform/outbound/outbound.h"
#include "testing/nginx.h"
#include "testing/test_server.h"

namespace quillmere::testing {

class FakeHosts {
 public:
  // Whether nginx and openssl are there to build the fake.
  static bool Available() {
    return std::system("command -v nginx >/dev/null 2>&1 && command -v openssl >/dev/null 2>&1") == 0;
  }

  FakeHosts(const std::string& work, std::vector<std::string> hosts, TestServer::Handler handler)
      : hosts_(std::move(hosts)), server_(std::move(handler)) {
    cert_ = work + "/fake-cert.pem";
    const std::string key = work + "/fake-key.pem";
    std::string names;
    for (const std::string& h : hosts_) names += (names.empty() ? "DNS:" : ",DNS:") + h;
    const std::string gen = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=" +
                            hosts_.front() + " -addext subjectAltName=" + names + " -keyout " + key + " -out " +
                            cert_ + " >/dev/null 2>&1";
    if (std::system(gen.c_str()) != 0) return;
    nginx_ = std::make_unique<Nginx>(work, Sprintf(R"(  server {
    listen 127.0.0.1:%%PORT%% ssl;
    ssl_certificate %s;
    ssl_certificate_key %s;
    location / {
      proxy_pass http://127.0.0.1:%d;
      proxy_set_header Host $http_host;
    }
  })",
                                                   cert_, key, server_.port()));
  }

  bool up() const { return nginx_ && nginx_->up(); }
  TestServer& server() { return server_; }
  std::vector<SeenRequest> Requests() { return server_.Requests(); }

  // A maker of clients whose requests to the fake's names reach the fake.
  std::function<outbound::Client(outbound::Options)> Maker() const { return MakerTo(nginx_ ? nginx_->port() : 0); }
  // The same, sending every request to a port of the loopback address instead (a closed one
  // shows a host that cannot be reached).
  std::function<outbound::Client(outbound::Options)> MakerTo(int port) const {
    std::vector<std::string> connect_to;
    for (const std::string& h : hosts_) connect_to.push_back(h + ":443:127.0.0.1:" + std::to_string(port));
    return [connect_to, cert = cert_](outbound::Options o) {
      o.allow_private = true;
      return outbound::detail::NewWithHooks(std::move(o), {}, cert, connect_to);
    };
  }

 private:
  std::vector<std::string> hosts_;
  TestServer server_;
  std::string cert_;
  std::unique_ptr<Nginx> nginx_;
};

}  // namespace quillmere::testing
