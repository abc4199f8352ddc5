// A fake Jellyfin or Emby server on a loopback port, written from the public HTTP API's
// field names: public and full system information, users, virtual folders, paged items
// (without a user, and per user under the filters IsPlayed, IsResumable and IsFavorite). It
// refuses with 401 any authenticated request that does not carry the key the way its kind
// expects, and with 400 a user's items asked on the other kind's path. Set the fields, then
// Start(); what it was sent is in Requests().
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/url.h"
#include "testing/test_server.h"

namespace quillmere::migration::testing {

using nlohmann::json;
using Reply = quillmere::testing::Reply;
using SeenRequest = quillmere::testing::SeenRequest;

class FakeSource {
 public:
  explicit FakeSource(std::string kind = "jellyfin") : kind(std::move(kind)) {
    if (this->kind == "emby") {
      public_info = {{"Id", "emby-1"}, {"ProductName", "Emby Server"}, {"Version", "4.8.0.0"}};
      info = {{"Id", "emby-1"}, {"ServerName", "Grenier"}, {"Version", "4.8.0.0"}};
    }
  }

  std::string kind;
  std::string key = "source-key-0001";
  int public_status = 200;
  json public_info = {{"Id", "jf-1"}, {"ProductName", "Jellyfin Server"}, {"Version", "10.8.13"}};
  json info = {{"Id", "jf-1"}, {"ServerName", "Salon"}, {"Version", "10.8.13"}};
  json users = json::array();
  json folders = json::array();
  std::vector<json> items;  // the library's items, in order
  // user id → filter → items carrying UserData.
  std::map<std::string, std::map<std::string, std::vector<json>>> states;
  // Answers by path that replace the normal ones.
  std::map<std::string, quillmere::testing::Reply> overrides;
  // TotalRecordCount of the pages without a user, when set (to test an early empty page).
  std::optional<int64_t> total;
  // Called before each answer, on the server's thread (may block).
  std::function<void(const quillmere::testing::SeenRequest&)> before;

  void Start() {
    server_ = std::make_unique<quillmere::testing::TestServer>(
        [this](const quillmere::testing::SeenRequest& r) { return Answer(r); });
  }
  std::string URL(std::string_view path = "") const { return "http://127.0.0.1:" + std::to_string(server_->port()) + std::string(path); }
  std::vector<quillmere::testing::SeenRequest> Requests() { return server_->Requests(); }
  std::vector<std::string> Targets() {
    std::vector<std::string> out;
    for (const auto& r : Requests()) out.push_back(r.target);
    return out;
  }

  std::string Authorization() const {
    return "MediaBrowser Client=\"Quillmere\", Device=\"Quillmere migration\", DeviceId=\"quillmere-migration\", "
           "Version=\"1\", Token=\"" + key + "\"";
  }

  // One item of the library: Movie, Series or Episode (and anything else the server has).
  static json Item(std::string id, std::string type, std::string name, std::string path = "") {
    json j{{"Id", id}, {"Name", name}, {"Type", type}};
    if (!path.empty()) j["Path"] = path;
    return j;
  }
  // The same item as a user's pass lists it.
  static json WithUserData(json item, json user_data) {
    item["UserData"] = std::move(user_data);
    return item;
  }

 private:
  static quillmere::testing::Reply JSON(int status, const json& body) {
    return {.status = status, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
  }

  bool Authed(const quillmere::testing::SeenRequest& r) const {
    if (kind == "emby") return r.header.Get("X-Emby-Token") == key && !r.header.Has("Authorization");
    return r.header.Get("Authorization") == Authorization() && !r.header.Has("X-Emby-Token");
  }

  static json Page(const std::vector<json>& list, const Url& u, std::optional<int64_t> total) {
    int64_t start = std::stoll(u.Query("StartIndex").empty() ? "0" : u.Query("StartIndex"));
    int64_t limit = std::stoll(u.Query("Limit").empty() ? "100" : u.Query("Limit"));
    json page = json::array();
    for (int64_t i = start; i < start + limit && i < static_cast<int64_t>(list.size()); ++i) page.push_back(list[i]);
    return {{"Items", page}, {"TotalRecordCount", total.value_or(static_cast<int64_t>(list.size()))}};
  }

  quillmere::testing::Reply Answer(const quillmere::testing::SeenRequest& r) {
    if (before) before(r);
    Url u = *ParseURL("http://fake" + r.target);
    std::string path = u.DecodedPath();
    if (auto o = overrides.find(path); o != overrides.end()) return o->second;
    if (path == "/System/Info/Public") return JSON(public_status, public_info);
    if (!Authed(r)) return JSON(401, json{{"error", "unauthorized"}});
    if (path == "/System/Info") return JSON(200, info);
    if (path == "/Users") return JSON(200, users);
    if (path == "/Library/VirtualFolders") return JSON(200, folders);
    std::string user;
    if (path.starts_with("/Users/") && path.ends_with("/Items")) {
      if (kind != "emby") return JSON(400, json{{"error", "wrong path"}});
      user = path.substr(7, path.size() - 7 - 6);
    } else if (path == "/Items") {
      user = u.Query("userId");
      if (kind == "emby" && !user.empty()) return JSON(400, json{{"error", "wrong path"}});
    } else {
      return JSON(404, json{{"error", "not found"}});
    }
    if (user.empty()) return JSON(200, Page(items, u, total));
    auto of = states.find(user);
    static const std::vector<json> none;
    if (of == states.end()) return JSON(200, Page(none, u, std::nullopt));
    auto f = of->second.find(u.Query("Filters"));
    return JSON(200, Page(f == of->second.end() ? none : f->second, u, std::nullopt));
  }

  std::unique_ptr<quillmere::testing::TestServer> server_;
};

}  // namespace quillmere::migration::testing
