// A Freebox for tests: the local API of a box on a loopback address (/api_version, the
// login calls with a scripted authorization status and real password checks, the bouquet,
// the channel table, the multiposte playlist, logos, finished recordings and their bytes),
// with a record of what it was asked.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/url.h"
#include "testing/test_server.h"

namespace quillmere::livetv {

class FakeBox {
 public:
  // The box on host (a loopback address), on an ephemeral port unless one is given.
  explicit FakeBox(std::string host = "127.0.0.2", int port = 0)
      : host_(host), server_([this](const testing::SeenRequest& r) { return Answer(r); }, host, port) {}

  // "127.0.0.2:port", what the service is given as its box host.
  std::string Host() const { return host_ + ":" + std::to_string(server_.port()); }
  testing::TestServer& server() { return server_; }

  // What the box answers; tests change these before the calls.
  struct Script {
    std::string device_type = "FreeboxServer7,1";
    std::string uid = "23b86ec8091013d668829fe12791fdab";
    std::string api_version = "8.2";
    bool answers = true;  // false: /api_version answers 404
    std::string app_token = "dyNYgfK0Ya6FWGqq83sBHa7TwzWo+pg4fDFUJHShcjVYzTfaRrZzm93p7OTAfH/0";
    std::string app_id = "org.quillmere.server";  // the application a session is opened for
    std::deque<std::string> statuses = {"pending", "granted"};  // one a poll; the last stays
    std::string authorize_error;  // an error code answered to the authorization request
    nlohmann::json bouquet = nlohmann::json::array();
    bool bouquet_fails = false;
    nlohmann::json channels = nlohmann::json::object();
    std::string playlist;
    std::map<std::string, std::string> logos;  // uuid -> PNG bytes
    nlohmann::json recordings = nlohmann::json::array();
    std::map<std::string, std::string> files;  // recording path -> bytes
    std::string file_type = "video/mp2t";
    int expire_sessions = 0;  // the next n session calls answer auth_required
    bool down = false;        // every request gets garbage instead of an answer
  };
  // Changes the script while the box may be answering.
  template <class F>
  void Edit(F&& change) {
    std::lock_guard lock(mu_);
    change(script_);
  }
  // The body of the last authorization request.
  nlohmann::json Authorized() {
    std::lock_guard lock(mu_);
    return authorized_;
  }

  int Count(std::string_view prefix) {
    int n = 0;
    for (const testing::SeenRequest& r : server_.Requests()) n += r.target.starts_with(prefix) ? 1 : 0;
    return n;
  }
  int Sessions() {
    std::lock_guard lock(mu_);
    return sessions_;
  }
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu_);
    return paths_;
  }

  static std::string Hmac(const std::string& key, const std::string& msg) {
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(msg.data()),
         msg.size(), mac, &len);
    std::string out;
    for (unsigned int i = 0; i < len; i++) out += Sprintf("%02x", mac[i]);
    return out;
  }

 private:
  static testing::Reply JSON(const nlohmann::json& j, int status = 200) {
    return testing::Reply{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = j.dump()};
  }
  static testing::Reply Ok(const nlohmann::json& result) { return JSON({{"success", true}, {"result", result}}); }
  static testing::Reply Refuse(const std::string& code, int status = 403) {
    return JSON({{"success", false}, {"error_code", code}, {"msg", "refusé"}}, status);
  }

  testing::Reply Answer(const testing::SeenRequest& r) {
    std::lock_guard lock(mu_);
    const std::string& t = r.target;
    const std::string api = "/api/v8/";
    if (script_.down) return testing::Reply{.raw = "not http\r\n\r\n", .close = true};
    if (t == "/api_version") {
      if (!script_.answers) return testing::Reply{.status = 404, .body = "no"};
      return JSON({{"uid", script_.uid},
                   {"device_name", "Freebox Server"},
                   {"api_version", script_.api_version},
                   {"api_base_url", "/api/"},
                   {"device_type", script_.device_type}});
    }
    if (t == api + "login/authorize/" && r.method == "POST") {
      if (!script_.authorize_error.empty()) return Refuse(script_.authorize_error);
      authorized_ = nlohmann::json::parse(r.body, nullptr, false);
      return Ok({{"app_token", script_.app_token}, {"track_id", 42}});
    }
    if (t == api + "login/authorize/42") {
      std::string st = script_.statuses.front();
      if (script_.statuses.size() > 1) script_.statuses.pop_front();
      return Ok({{"status", st}, {"challenge", "c"}});
    }
    if (t == api + "login/" && r.method == "GET") return Ok({{"logged_in", false}, {"challenge", challenge_}});
    if (t == api + "login/session/") {
      nlohmann::json b = nlohmann::json::parse(r.body, nullptr, false);
      if (!b.is_object() || b.value("password", "") != Hmac(script_.app_token, challenge_) ||
          b.value("app_id", "") != script_.app_id)
        return Refuse("invalid_token");
      sessions_++;
      session_ = "session-" + std::to_string(sessions_);
      return Ok({{"session_token", session_}, {"permissions", {{"tv", true}, {"pvr", true}}}});
    }
    if (t == api + "login/logout/") {
      session_.clear();
      return Ok(nullptr);
    }
    if (t == api + "tv/bouquets/freeboxtv/channels/") {
      if (script_.bouquet_fails) return Refuse("internal_error", 500);
      return Ok(script_.bouquet);
    }
    if (t == api + "tv/channels/") return Ok(script_.channels);
    if (t == "/freeboxtv/playlist.m3u") {
      if (script_.playlist.empty()) return testing::Reply{.status = 404, .body = "no"};
      return testing::Reply{.status = 200, .headers = {{"Content-Type", "audio/x-mpegurl"}}, .body = script_.playlist};
    }
    if (t.starts_with("/api/latest/tv/img/channels/logos68x60/")) {
      std::string uuid = t.substr(std::string("/api/latest/tv/img/channels/logos68x60/").size());
      uuid = uuid.substr(0, uuid.size() - 4);
      auto it = script_.logos.find(uuid);
      if (it == script_.logos.end()) return testing::Reply{.status = 404, .body = "no"};
      return testing::Reply{.status = 200, .headers = {{"Content-Type", "image/png"}}, .body = it->second};
    }
    if (t == api + "pvr/finished/" || t.starts_with(api + "dl/")) {
      if (script_.expire_sessions > 0) {
        script_.expire_sessions--;
        session_.clear();
      }
      if (session_.empty() || r.header.Get("X-Fbx-App-Auth") != session_) return Refuse("auth_required");
      if (t == api + "pvr/finished/") return Ok(script_.recordings);
      // The path is one escaped segment: decoded once, it is the recording's path.
      Result<std::string> path = PathUnescape(t.substr(api.size() + 3));
      paths_.push_back(path ? *path : "?");
      auto it = path ? script_.files.find(*path) : script_.files.end();
      if (it == script_.files.end()) return Refuse("invalid_request", 404);
      std::string range = r.header.Get("Range");
      if (range.starts_with("bytes=")) {
        size_t dash = range.find('-');
        size_t from = std::stoul(range.substr(6, dash - 6));
        size_t to = dash + 1 < range.size() ? std::stoul(range.substr(dash + 1)) : it->second.size() - 1;
        return testing::Reply{.status = 206,
                              .headers = {{"Content-Type", script_.file_type},
                                          {"Content-Range", Sprintf("bytes %d-%d/%d", from, to, it->second.size())},
                                          {"Accept-Ranges", "bytes"}},
                              .body = it->second.substr(from, to - from + 1)};
      }
      return testing::Reply{.status = 200,
                            .headers = {{"Content-Type", script_.file_type}, {"Accept-Ranges", "bytes"}},
                            .body = it->second};
    }
    return Refuse("invalid_request", 404);
  }

  std::string host_;
  std::mutex mu_;
  Script script_;
  std::string challenge_ = "VzhbtpR4r8CLaJle2QgJBEkyd8JPb0zL";
  std::string session_;
  int sessions_ = 0;
  nlohmann::json authorized_;
  std::vector<std::string> paths_;
  testing::TestServer server_;
};

}  // namespace quillmere::livetv
