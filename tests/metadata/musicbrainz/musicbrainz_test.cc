// The MusicBrainz client and module against loopback stubs of the web service and the Cover
// Art Archive, and the music source a module serves, over a fake module call.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/url.h"
#include "metadata/musicbrainz/musicbrainz.h"
#include "metadata/remote/remote.h"
#include "modules/protocol/protocol.h"
#include "testing/test_server.h"

namespace quillmere::metadata::musicbrainz {
namespace {

using nlohmann::json;
using quillmere::testing::Reply;
using quillmere::testing::SeenRequest;
using quillmere::testing::TestServer;

constexpr const char* kID = "11111111-2222-3333-4444-555555555555";

outbound::Client Loopback(int64_t max_body = 0, Duration spacing = Duration(0)) {
  return outbound::New({.any_host = true, .allow_private = true, .allow_http = true, .max_body = max_body,
                        .min_interval = spacing, .user_agent = "Quillmere/test"});
}

class StubTest : public ::testing::Test {
 protected:
  std::shared_ptr<Client> Make() {
    return New({.agent = "Quillmere/test", .api_base = server_.URL("/ws/2"), .cover_base = server_.URL("/caa"),
                .http = Loopback(), .files = Loopback(kMaxCover + 1)});
  }
  std::function<Reply(const SeenRequest&)> answer_ = [](const SeenRequest&) { return Reply{.status = 404}; };
  TestServer server_{[this](const SeenRequest& r) { return answer_(r); }};
};

TEST_F(StubTest, SearchesReleases) {
  answer_ = [](const SeenRequest&) {
    return Reply{.headers = {{"Content-Type", "application/json"}},
                 .body = R"({"releases":[{"id":"r1","score":100,"title":"Live","date":"1992-10-27","track-count":14,
                   "artist-credit":[{"name":"AC/DC"},{"name":"Guest"}],"release-group":{"id":"g1"},"extra":1},
                   {"id":"r2","score":"high"}]})"};
  };
  Result<std::vector<MusicRelease>> r = Make()->Search(Context(), "AC/DC: Live", "AC/DC");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].id, "r1");
  EXPECT_EQ((*r)[0].group_id, "g1");
  EXPECT_EQ((*r)[0].artist, "AC/DC Guest");
  EXPECT_EQ((*r)[0].tracks, 14);
  EXPECT_EQ((*r)[1].score, 0);
  std::vector<SeenRequest> seen = server_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  Url u = *ParseURL(seen[0].target);
  EXPECT_EQ(u.DecodedPath(), "/ws/2/release/");
  std::map<std::string, std::string> q;
  for (auto& [k, v] : u.QueryParams()) q[k] = v;
  EXPECT_EQ(q["query"], R"(release:"AC\/DC\: Live" AND artist:"AC\/DC")");
  EXPECT_EQ(q["fmt"], "json");
  EXPECT_EQ(q["limit"], "25");
  EXPECT_EQ(seen[0].header.Get("Accept"), "application/json");
  EXPECT_EQ(seen[0].header.Get("User-Agent"), "Quillmere/test");
  EXPECT_EQ(QueryOf("Live", "  "), R"(release:"Live")") << "a blank artist";
}

TEST_F(StubTest, StatusesAndCovers) {
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::function<std::string(Client&)> run;
    std::string want;
  };
  auto search = [](Client& c) {
    Result<std::vector<MusicRelease>> r = c.Search(Context(), "A", "B");
    return r ? std::string("ok") : r.error().Message();
  };
  auto cover = [](Client& c) {
    Result<std::string> r = c.Cover(Context(), "release", kID);
    return r ? "bytes " + std::to_string(r->size()) : r.error().Message();
  };
  Case cases[] = {
      {"search 503", 503, "", search, "metadata: provider unavailable: HTTP 503"},
      {"search 400", 400, "", search, "musicbrainz: HTTP 400"},
      {"cover 200", 200, "\xFF\xD8\xFFpicture", cover, "bytes 10"},
      {"cover of 17 MiB", 200, std::string(17 << 20, 'x'), cover, "metadata: not found at the provider"},
      {"cover 404", 404, "", cover, "metadata: not found at the provider"},
      {"cover 400", 400, "", cover, "metadata: not found at the provider"},
      {"cover 502", 502, "", cover, "metadata: provider unavailable: cover: HTTP 502"},
  };
  for (Case& c : cases) {
    answer_ = [status = c.status, body = c.body](const SeenRequest&) { return Reply{.status = status, .body = body}; };
    std::shared_ptr<Client> client = Make();
    EXPECT_EQ(c.run(*client), c.want) << c.name;
  }
  answer_ = [](const SeenRequest&) { return Reply{.status = 503}; };
  EXPECT_TRUE(Is(Make()->Search(Context(), "A", "B").error(), kErrUnavailable));
  answer_ = [](const SeenRequest&) { return Reply{.status = 400}; };
  EXPECT_FALSE(Is(Make()->Search(Context(), "A", "B").error(), kErrUnavailable)) << "wraps nothing";

  size_t before = server_.Requests().size();
  EXPECT_TRUE(Is(Make()->Cover(Context(), "release", "11111111-2222-3333-4444-55555555555A").error(), kErrNotFound));
  EXPECT_TRUE(Is(Make()->Cover(Context(), "label", kID).error(), kErrNotFound));
  EXPECT_EQ(server_.Requests().size(), before) << "nothing is asked";
  answer_ = [](const SeenRequest&) { return Reply{.body = "x"}; };
  ASSERT_TRUE(Make()->Cover(Context(), "release-group", kID));
  EXPECT_EQ(server_.Requests().back().target, std::string("/caa/release-group/") + kID + "/front-500");
}

TEST(Module, AgentSettingsAndDefaults) {
  EXPECT_EQ(AgentOf("1.2", "admin at home"), "Quillmere/1.2 ( admin at home )");
  EXPECT_EQ(AgentOf("1.2", ""), "Quillmere/1.2");
  EXPECT_EQ(AgentOf("1.2", "admin\r\nX: y"), "Quillmere/1.2 ( admin  X: y )") << "a pasted line break";
  EXPECT_EQ(AgentOf("1.2", " \t "), "Quillmere/1.2");

  std::vector<bool> heard;
  Module m("1.2", [&](bool usable) { heard.push_back(usable); });
  EXPECT_EQ(m.Source(), nullptr);
  m.Configure(Context(), true, {{"contact", "admin\r\nX: y"}});
  std::shared_ptr<const Client> c = m.Source();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->options().agent, "Quillmere/1.2 ( admin  X: y )");
  EXPECT_EQ(c->options().http->options().min_interval, milliseconds(1100));
  EXPECT_EQ(c->options().http->options().user_agent, c->options().agent);
  EXPECT_EQ(c->options().http->options().hosts, std::vector<std::string>{APIHost()});
  EXPECT_EQ(c->options().files->options().max_body, kMaxCover + 1);
  EXPECT_EQ(c->Name(), "musicbrainz");
  m.Configure(Context(), false, {});
  EXPECT_EQ(m.Source(), nullptr);
  EXPECT_EQ(heard, (std::vector<bool>{true, false}));

  modules::Manifest man = m.Manifest();
  EXPECT_EQ(man.id, "metadata.musicbrainz");
  EXPECT_EQ(man.name, "MusicBrainz (musique)");
  EXPECT_TRUE(man.core);
  ASSERT_EQ(man.settings.size(), 1u);
  EXPECT_EQ(man.settings[0].key, "contact");
  EXPECT_EQ(man.network.size(), 2u);
}

// --- The music source of a module.

TEST(MusicProvider, ChecksWhatTheModuleAnswers) {
  json answer;
  int calls = 0;
  auto call = [&](const Context&, std::string_view, const json&, json& result) -> Status {
    calls++;
    result = answer;
    return Ok();
  };
  remote::MusicProvider p(call);
  EXPECT_EQ(p.Name(), "musicbrainz");
  json releases = json::array();
  releases.push_back({{"id", "not-an-id"}});
  releases.push_back({{"id", kID}, {"group_id", "bad"}});
  releases.push_back({{"id", kID}, {"title", "Album\n"}, {"date", "1999/05"}, {"score", 250}, {"tracks", -3}});
  for (int i = 0; i < 150; i++) releases.push_back({{"id", kID}, {"date", "1999-05"}});
  answer = {{"releases", releases}};
  Result<std::vector<MusicRelease>> r = p.Search(Context(), "Album", "");
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 100u);
  EXPECT_EQ((*r)[0].title, "Album ");
  EXPECT_EQ((*r)[0].date, "");
  EXPECT_EQ((*r)[0].score, 100);
  EXPECT_EQ((*r)[0].tracks, 0);
  EXPECT_EQ((*r)[1].date, "1999-05");

  answer = {{"data", EncodeBase64(std::string("GIF89a") + std::string(20, 'x'))}};
  Result<std::string> gif = p.Cover(Context(), "release", kID);
  ASSERT_FALSE(gif);
  EXPECT_EQ(gif.error().Message(), "metadata: provider unavailable: not an image (image/gif)");
  answer = {{"data", ""}};
  EXPECT_TRUE(Is(p.Cover(Context(), "release", kID).error(), kErrNotFound));
  answer = {{"data", EncodeBase64(std::string("\x89PNG\r\n\x1a\n", 8) + "x")}};
  EXPECT_TRUE(p.Cover(Context(), "release-group", kID));
  int before = calls;
  EXPECT_TRUE(Is(p.Cover(Context(), "release", "ABC").error(), kErrNotFound));
  EXPECT_EQ(calls, before);
}

}  // namespace
}  // namespace quillmere::metadata::musicbrainz
