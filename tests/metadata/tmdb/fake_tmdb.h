// A fake TMDB on loopback for the client and module tests: API routes answer hand-written
// fixtures (after TMDB's public v3 documentation) by path and "language", image routes
// answer small bytes, and every request is recorded with its path, query and headers.
#pragma once

#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/url.h"
#include "metadata/tmdb/tmdb.h"
#include "testing/test_server.h"

namespace quillmere::metadata::tmdb::testing {

using quillmere::testing::Reply;
using quillmere::testing::SeenRequest;

inline std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/tests/metadata/tmdb/fixtures/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline Reply JSON(std::string body, int status = 200) {
  return Reply{.status = status, .headers = {{"Content-Type", "application/json;charset=utf-8"}}, .body = std::move(body)};
}

// A request as the fake saw it.
struct Seen {
  std::string path;  // without the "/3" of the API base
  std::map<std::string, std::string> query;
  http::Header header;
};

class FakeTMDB {
 public:
  FakeTMDB() {
    Route("/configuration", "configuration.json");
    Route("/search/movie", "search_movie_fr.json");
    Route("/search/movie", "search_movie_en.json", "en-US");
    Route("/search/tv", "search_tv.json");
    Route("/movie/603", "movie.json");
    Route("/tv/1399", "tv.json");
    Route("/movie/603/alternative_titles", "alternative_titles_movie.json");
    Route("/tv/1399/alternative_titles", "alternative_titles_tv.json");
    Route("/movie/603/images", "images.json");
    Route("/movie/603/videos", "videos_fr.json", "fr-FR");
    Route("/movie/603/videos", "videos_en.json", "en-US");
    Route("/tv/1399/season/1", "season.json");
    Route("/find/tt0133093", "find.json");
    Route("/find/121361", "find.json");
    Route("/person/6384", "person_fr.json", "fr-FR");
    Route("/person/6384", "person_en.json", "en-US");
    Route("/collection/2344", "collection.json");
  }

  // A fixture file for a path, for every language or one.
  void Route(const std::string& path, const std::string& file, const std::string& language = "") {
    Answer(path, JSON(Fixture(file)), language);
  }
  void Answer(const std::string& path, Reply reply, const std::string& language = "") {
    std::lock_guard l(mu_);
    routes_[path + "|" + language] = std::move(reply);
  }
  // Answers every request instead of the routes.
  void Always(std::function<Reply(const Seen&)> f) {
    std::lock_guard l(mu_);
    always_ = std::move(f);
  }

  std::string APIBase() const { return server_.URL("/3"); }
  std::string ImageBase() const { return server_.URL("/t/p"); }

  std::vector<Seen> Requests() {
    std::vector<Seen> out;
    for (const SeenRequest& r : server_.Requests()) out.push_back(ToSeen(r));
    return out;
  }
  std::vector<SeenRequest> Raw() { return server_.Requests(); }

  // A client as the module builds it, but pointed here and allowed to reach loopback.
  static outbound::Client HTTP() {
    return outbound::New({.any_host = true,
                          .allow_private = true,
                          .allow_http = true,
                          .max_body = kMaxBody,
                          .user_agent = std::string(kUserAgent)});
  }
  Options OptionsFor(std::string key, std::string language = "fr-FR") const {
    return Options{.key = std::move(key),
                   .language = std::move(language),
                   .api_base = APIBase(),
                   .image_base = ImageBase(),
                   .http = HTTP()};
  }

 private:
  static Seen ToSeen(const SeenRequest& r) {
    Seen s;
    Url u = *ParseURL(r.target);
    s.path = u.DecodedPath();
    if (s.path.starts_with("/3/")) s.path = s.path.substr(2);
    for (auto& [k, v] : u.QueryParams()) s.query[k] = v;
    s.header = r.header;
    return s;
  }

  Reply Serve(const SeenRequest& r) {
    Seen s = ToSeen(r);
    std::lock_guard l(mu_);
    if (always_) return always_(s);
    if (s.path.starts_with("/t/p/")) {
      return Reply{.headers = {{"Content-Type", "image/jpeg"}}, .body = "\xFF\xD8\xFF" + s.path};
    }
    std::string lang = s.query.count("language") ? s.query["language"] : "";
    for (const std::string& key : {s.path + "|" + lang, s.path + "|"}) {
      auto it = routes_.find(key);
      if (it != routes_.end()) return it->second;
    }
    return JSON(R"({"success":false,"status_code":34,"status_message":"The resource you requested could not be found."})",
                404);
  }

  std::mutex mu_;
  std::map<std::string, Reply> routes_;
  std::function<Reply(const Seen&)> always_;
  quillmere::testing::TestServer server_{[this](const SeenRequest& r) { return Serve(r); }};
};

}  // namespace quillmere::metadata::tmdb::testing
