// The live TV routes over a running server, the real store and lists served by a loopback
// server the test starts: adding playlists (plain and gzip, the guide from the list's
// header), the refusals with their field hints and nothing stored, the fetch failures with
// their titles, the channel list, a channel's logo and who may call what.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <fstream>

#include "accounts_fixture.h"
#include "base/format.h"
#include "events/bus.h"
#include "livetv/fakebox.h"
#include "livetv/livetv.h"
#include "livetv/sqlstore/sqlstore.h"
#include "testing/test_server.h"
#include "testing/gzip.h"

namespace quillmere::httpapi {
namespace {

const std::string kPNG = std::string("\x89PNG\r\n\x1a\n", 8) + std::string(64, 'p');

std::string List(int channels, std::string header = "#EXTM3U url-tvg=\"https://guide.example.org/epg.xml\"\n") {
  std::string s = std::move(header);
  for (int i = 1; i <= channels; i++)
    s += Sprintf("#EXTINF:-1 tvg-chno=\"%d\" tvg-logo=\"%s\" group-title=\"Info\",Chaîne %d\nhttp://s.example/%d.ts\n",
                 i, "LOGO", i, i);
  return s;
}

// A hub whose streams open at once and serve one playlist.
class ReadyHub final : public livetv::Hub {
 public:
  explicit ReadyHub(std::string file) : file_(std::move(file)) {}
  void SetMax(int) override {}
  Status OpenSpec(const Context&, const std::string&, const std::string&, int, const livetv::StreamSpec&) override {
    return Ok();
  }
  Result<storage::File> File(const std::string&, const std::string& name) override {
    if (name != "index.m3u8") return Fail(livetv::kErrNotFound);
    return storage::File(::open(file_.c_str(), O_RDONLY | O_CLOEXEC), name);
  }
  void StopWhere(const std::function<bool(std::string_view)>&) override {}
  void StopKey(const std::string&) override {}
  void StopAll() override {}
  int Active() override { return 0; }

 private:
  std::string file_;
};

class LiveTVRoutesTest : public AccountsFixture {
 protected:
  void SetUp() override {
    Start([&](Options& o) {
      std::ofstream(tmp_.Join("index.m3u8")) << "#EXTM3U\n#EXT-X-TARGETDURATION:2\n";
      tv_ = std::make_shared<livetv::Service>(livetv::Config{
          .store = livetv::sqlstore::New(*db_, secretbox::Box::New(std::vector<uint8_t>(32, 2)).value()),
          .hub = std::make_shared<ReadyHub>(tmp_.Join("index.m3u8"))});
      tv_->SetIPTV(true);
      o.livetv = tv_;
    });
    std::string logo_list = List(2);
    for (size_t at; (at = logo_list.find("LOGO")) != std::string::npos;) logo_list.replace(at, 4, lists_.URL("/logo.png"));
    pages_ = {{"/plain.m3u", {200, logo_list}},
              {"/gzip.m3u", {200, quillmere::testing::Gzip(List(3))}},
              {"/logo.png", {200, kPNG}},
              {"/none.m3u", {200, "#EXTM3U\n#EXTINF:-1,Rien\nftp://s.example/x\n"}},
              {"/bad.gz", {200, "\x1f\x8b not gzip at all"}},
              {"/huge.m3u", {200, List(5001)}}};
  }
  nlohmann::json Body(std::string path, nlohmann::json more = nlohmann::json::object()) {
    more["name"] = more.value("name", "Liste");
    more["url"] = lists_.URL(path);
    if (!more.contains("allow_local")) more["allow_local"] = true;
    return more;
  }
  int Fetched(const std::string& path) {
    int n = 0;
    for (const quillmere::testing::SeenRequest& r : lists_.Requests()) n += r.target == path ? 1 : 0;
    return n;
  }

  std::shared_ptr<livetv::Service> tv_;
  std::map<std::string, std::pair<int, std::string>> pages_;
  quillmere::testing::TestServer lists_{[this](const quillmere::testing::SeenRequest& r) {
    auto it = pages_.find(r.target);
    if (it == pages_.end()) return quillmere::testing::Reply{.status = 404, .body = "absent"};
    return quillmere::testing::Reply{.status = it->second.first, .body = it->second.second};
  }};
};

TEST_F(LiveTVRoutesTest, AddsPlainAndCompressedListsAndListsTheirChannels) {
  testing::HttpResponse plain = Do("POST", "/api/v1/tv/playlists", owner_, Body("/plain.m3u", {{"name", " Salon "}}));
  ASSERT_EQ(plain.status, 201) << plain.body;
  nlohmann::json v = JSON(plain);
  EXPECT_TRUE(v["id"].get<std::string>().starts_with("tvs_"));
  EXPECT_EQ(v["name"], "Salon");
  EXPECT_EQ(v["url"], lists_.URL("/plain.m3u"));
  EXPECT_EQ(v["enabled"], true);
  EXPECT_EQ(v["allow_local"], true);
  EXPECT_EQ(v["xmltv_url"], "https://guide.example.org/epg.xml");  // from the list's header
  EXPECT_EQ(v["max_streams"], 0);
  EXPECT_EQ(v["channels"], 2);
  EXPECT_TRUE(v.contains("last_sync_at"));
  EXPECT_FALSE(v.contains("last_error"));

  testing::HttpResponse gz = Do("POST", "/api/v1/tv/playlists", owner_,
                                Body("/gzip.m3u", {{"xmltv_url", "http://mon-guide.example/tv.xml"}, {"max_streams", 16}}));
  ASSERT_EQ(gz.status, 201) << gz.body;
  EXPECT_EQ(JSON(gz)["channels"], 3);
  EXPECT_EQ(JSON(gz)["xmltv_url"], "http://mon-guide.example/tv.xml");  // the body's own wins
  EXPECT_EQ(JSON(gz)["max_streams"], 16);

  testing::HttpResponse all = Do("GET", "/api/v1/tv/playlists", owner_);
  ASSERT_EQ(all.status, 200);
  ASSERT_EQ(JSON(all).size(), 2u);
  EXPECT_EQ(JSON(all)[0]["name"], "Salon");

  testing::HttpResponse channels = Do("GET", "/api/v1/tv/channels", owner_);
  ASSERT_EQ(channels.status, 200) << channels.body;
  nlohmann::json list = JSON(channels);
  ASSERT_EQ(list.size(), 5u);
  // By number, then id: the two lists interleave.
  std::vector<int> numbers;
  for (const nlohmann::json& c : list) numbers.push_back(c["number"]);
  EXPECT_EQ(numbers, (std::vector<int>{1, 1, 2, 2, 3}));
  EXPECT_LT(list[0]["id"].get<std::string>(), list[1]["id"].get<std::string>());
  nlohmann::json salon;
  for (const nlohmann::json& c : list)
    if (c["source_name"] == "Salon" && c["number"] == 1) salon = c;
  EXPECT_EQ(salon["name"], "Chaîne 1");
  EXPECT_EQ(salon["quality"], "auto");
  EXPECT_EQ(salon["source"], "m3u");
  EXPECT_EQ(salon["category"], "iptv");
  EXPECT_EQ(salon["group"], "Info");
  const std::string logo = salon["logo"];
  EXPECT_EQ(logo, "/api/v1/tv/channels/" + salon["id"].get<std::string>() + "/logo");

  // The logo: an image that never runs as a page, fetched once.
  for (int i = 0; i < 2; i++) {
    testing::HttpResponse img = Do("GET", logo, owner_);
    ASSERT_EQ(img.status, 200) << img.body;
    EXPECT_EQ(img.body, kPNG);
    EXPECT_EQ(img.header.Get("Content-Type"), "image/png");
    EXPECT_EQ(img.header.Get("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(img.header.Get("Content-Security-Policy"), "default-src 'none'; sandbox");
    EXPECT_EQ(img.header.Get("Cache-Control"), "private, max-age=86400");
  }
  EXPECT_EQ(Fetched("/logo.png"), 1);
  EXPECT_EQ(Do("GET", "/api/v1/tv/channels/chn_nothing/logo", owner_).status, 404);

  // Deleting: 204, and the channels go.
  const std::string id = v["id"];
  EXPECT_EQ(Do("DELETE", "/api/v1/tv/playlists/" + id, owner_).status, 204);
  EXPECT_EQ(JSON(Do("GET", "/api/v1/tv/channels", owner_)).size(), 3u);
  EXPECT_EQ(Count("SELECT count(*) FROM tv_channels"), 3);
  testing::HttpResponse gone = Do("DELETE", "/api/v1/tv/playlists/" + id, owner_);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(JSON(gone)["title"], "introuvable");
}

TEST_F(LiveTVRoutesTest, RefusalsNameTheirFieldAndStoreNothing) {
  struct Case {
    std::string what;
    nlohmann::json body;
    std::string field, text;
  } cases[] = {
      {"no url", {{"name", "Liste"}}, "url", "un nom et l'adresse de la liste sont requis"},
      {"no name", {{"url", lists_.URL("/plain.m3u")}}, "url", "un nom et l'adresse de la liste sont requis"},
      {"81 bytes", Body("/plain.m3u", {{"name", std::string(81, 'n')}}), "name", "un nom de 1 à 80 caractères"},
      {"blank name", Body("/plain.m3u", {{"name", "   "}}), "name", "un nom de 1 à 80 caractères"},
      {"ftp", {{"name", "L"}, {"url", "ftp://s.example/l.m3u"}}, "url", "l'adresse http(s) d'une liste M3U"},
      {"user info", {{"name", "L"}, {"url", "http://moi:secret@s.example/l.m3u"}}, "url",
       "l'adresse http(s) d'une liste M3U"},
      {"ftp guide", Body("/plain.m3u", {{"xmltv_url", "ftp://g.example/tv.xml"}}), "xmltv_url",
       "adresse http(s) d'un guide XMLTV"},
      {"user guide", Body("/plain.m3u", {{"xmltv_url", "https://moi:x@g.example/tv.xml"}}), "xmltv_url",
       "adresse http(s) d'un guide XMLTV"},
      {"17 streams", Body("/plain.m3u", {{"max_streams", 17}}), "max_streams", "entre 0 (sans limite) et 16"},
      {"-1 streams", Body("/plain.m3u", {{"max_streams", -1}}), "max_streams", "entre 0 (sans limite) et 16"},
      {"no readable channel", Body("/none.m3u"), "url",
       "la liste ne contient aucune chaîne lisible (flux http ou https)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::HttpResponse r = Do("POST", "/api/v1/tv/playlists", owner_, c.body);
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(Code(r), "validation_failed");
    EXPECT_EQ(JSON(r)["title"], "données invalides");
    EXPECT_EQ(JSON(r)["errors"], (nlohmann::json{{c.field, c.text}}));
    EXPECT_EQ(Count("SELECT count(*) FROM tv_sources"), 0);
  }
  // 0 streams is accepted; then 19 more sources of kind m3u, one of them a module's.
  EXPECT_EQ(Do("POST", "/api/v1/tv/playlists", owner_, Body("/plain.m3u", {{"max_streams", 0}})).status, 201);
  for (int i = 0; i < 19; i++)
    ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(),
                               "INSERT INTO tv_sources (id, kind, name, url, state, max_streams, created_at, updated_at) "
                               "VALUES (?, 'm3u', 'L', ?, 'active', 0, 1, 1)",
                               {id::New().Bytes(), i == 0 ? std::string("module:tv.x") : "http://s.example/" + std::to_string(i)}));
  testing::HttpResponse full = Do("POST", "/api/v1/tv/playlists", owner_, Body("/plain.m3u"));
  EXPECT_EQ(full.status, 422);
  EXPECT_EQ(JSON(full)["errors"], (nlohmann::json{{"url", "20 listes au plus"}}));
  EXPECT_EQ(Count("SELECT count(*) FROM tv_sources"), 20);
  // An unknown key is the body's fault.
  EXPECT_EQ(Do("POST", "/api/v1/tv/playlists", owner_, Body("/plain.m3u", {{"colour", "red"}})).status, 400);
}

TEST_F(LiveTVRoutesTest, FetchFailuresAnswer502WithTheirReason) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(quillmere::testing::FreePort()) + "/l.m3u";
  struct Case {
    nlohmann::json body;
    std::string title;
  } cases[] = {
      {Body("/missing.m3u"), "la liste M3U répond HTTP 404"},
      {{{"name", "L"}, {"url", dead}, {"allow_local", true}}, "la liste M3U ne répond pas"},
      {Body("/bad.gz"), "la liste compressée est illisible"},
      {Body("/huge.m3u"), "la liste M3U est trop grande ou mal formée"},
      {Body("/plain.m3u", {{"allow_local", false}}),
       "la liste est sur le réseau local : autorisez le réseau local pour cette liste si c'est voulu"},
  };
  for (const Case& c : cases) {
    testing::HttpResponse r = Do("POST", "/api/v1/tv/playlists", owner_, c.body);
    EXPECT_EQ(r.status, 502) << r.body;
    EXPECT_EQ(Code(r), "tv_playlist_unavailable");
    EXPECT_EQ(JSON(r)["title"], c.title);
    EXPECT_FALSE(JSON(r).contains("errors"));
  }
  EXPECT_EQ(Count("SELECT count(*) FROM tv_sources"), 0);
}

TEST_F(LiveTVRoutesTest, WatchingAnswersThePlaylistUntilTheAccountOpensTooMany) {
  ASSERT_EQ(Do("POST", "/api/v1/tv/playlists", owner_, Body("/plain.m3u")).status, 201);
  const std::string channel = JSON(Do("GET", "/api/v1/tv/channels", owner_))[0]["id"];
  const std::string target = "/api/v1/tv/channels/" + channel + "/watch";
  for (int i = 0; i < 30; i++) {
    testing::HttpResponse w = Do("POST", target, owner_);
    ASSERT_EQ(w.status, 200) << w.body;
    if (i == 0) {
      EXPECT_EQ(JSON(w), nlohmann::json({{"channel_id", channel},
                                         {"playlist", "/api/v1/tv/streams/" + channel + "-auto/index.m3u8"},
                                         {"quality", "auto"}}));
    }
  }
  testing::HttpResponse busy = Do("POST", target, owner_);
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(Code(busy), "tv_tuner_busy");
  EXPECT_EQ(JSON(busy)["title"], "trop de changements de chaîne en peu de temps : réessayez dans une minute");
  EXPECT_EQ(busy.header.Get("Retry-After"), "30");
  Caller adult = Invite("adult", "ado@example.org");
  EXPECT_EQ(Do("POST", target, adult).status, 200);

  testing::HttpResponse index = Do("GET", "/api/v1/tv/streams/" + channel + "-auto/index.m3u8", adult);
  ASSERT_EQ(index.status, 200) << index.body;
  EXPECT_EQ(index.body, "#EXTM3U\n#EXT-X-TARGETDURATION:2\n");
  EXPECT_EQ(index.header.Get("Content-Type"), "application/vnd.apple.mpegurl");
  EXPECT_EQ(index.header.Get("Cache-Control"), "no-store");
  EXPECT_TRUE(index.header.Get("ETag").empty());
  EXPECT_TRUE(index.header.Get("Last-Modified").empty());
  testing::HttpResponse part = Do("GET", "/api/v1/tv/streams/" + channel + "-auto/index.m3u8", adult, nullptr,
                                  {"Range: bytes=0-6"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "#EXTM3U");
  EXPECT_EQ(Do("GET", "/api/v1/tv/streams/" + channel + "-HD/index.m3u8", adult).status, 404);
  EXPECT_EQ(Do("GET", "/api/v1/tv/streams/" + channel + "-auto/index.m3u8", Caller{}).status, 401);
}

TEST_F(LiveTVRoutesTest, WhoMayCallWhat) {
  Caller adult = Invite("adult", "ado@example.org");
  Caller quick = QuickUnlockedOwner();
  testing::HttpResponse added = Do("POST", "/api/v1/tv/playlists", owner_, Body("/plain.m3u"));
  ASSERT_EQ(added.status, 201);
  const std::string id = JSON(added)["id"];
  struct Route {
    std::string method, target;
    nlohmann::json body;
    int anonymous, adult, quick, admin;
  } routes[] = {
      {"GET", "/api/v1/tv/playlists", nullptr, 401, 403, 403, 200},
      {"POST", "/api/v1/tv/playlists", nlohmann::json::object(), 401, 403, 403, 422},
      {"PATCH", "/api/v1/tv/playlists/" + id, {{"name", "Autre"}}, 401, 403, 403, 200},
      {"POST", "/api/v1/tv/playlists/" + id + "/refresh", nullptr, 401, 403, 403, 200},
      {"GET", "/api/v1/tv/channels", nullptr, 401, 200, 200, 200},
      {"DELETE", "/api/v1/tv/playlists/tvs_unknown", nullptr, 401, 403, 403, 404},
  };
  for (const Route& r : routes) {
    SCOPED_TRACE(r.method + " " + r.target);
    EXPECT_EQ(Do(r.method, r.target, Caller{}, r.body).status, r.anonymous);
    testing::HttpResponse a = Do(r.method, r.target, adult, r.body);
    EXPECT_EQ(a.status, r.adult) << a.body;
    if (a.status == 403) {
      EXPECT_EQ(JSON(a)["title"], "réservé aux administrateurs");
    }
    EXPECT_EQ(Do(r.method, r.target, quick, r.body).status, r.quick);
    EXPECT_EQ(Do(r.method, r.target, owner_, r.body).status, r.admin);
  }

  // Without the live TV right nobody sees the channels, administrators included; the kind
  // off, playlists and channels are closed.
  ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), "UPDATE account_policies SET live_tv_allowed = 0", {}));
  for (const Caller* c : {&owner_, &adult}) {
    testing::HttpResponse r = Do("GET", "/api/v1/tv/channels", *c);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(Code(r), "forbidden");
  }
  EXPECT_EQ(Do("GET", "/api/v1/tv/playlists", owner_).status, 200);
  ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), "UPDATE account_policies SET live_tv_allowed = 1", {}));
  tv_->SetIPTV(false);
  for (const char* target : {"/api/v1/tv/channels", "/api/v1/tv/playlists"}) {
    testing::HttpResponse r = Do("GET", target, owner_);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(Code(r), "module_disabled");
  }
}

// The guide's period from the query: dates read as RFC 3339 before any other test, the
// service's limits as 422 on "to", and six hours from "from" alone.
TEST_F(LiveTVRoutesTest, TheGuidePeriod) {
  testing::HttpResponse empty = Do("GET", "/api/v1/tv/guide", owner_);
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(empty.body.substr(0, 2), "[]");  // no active source

  testing::HttpResponse added = Do("POST", "/api/v1/tv/playlists", owner_, Body("/plain.m3u"));
  ASSERT_EQ(added.status, 201);
  auto store = livetv::sqlstore::New(*db_, secretbox::Box::New(std::vector<uint8_t>(32, 2)).value());
  const Time from = ParseRFC3339("2026-03-15T20:00:00Z").value();
  std::vector<livetv::Channel> channels = store->Channels(ctx_).value();
  ASSERT_FALSE(channels.empty());
  std::vector<livetv::Programme> progs;
  for (int h : {1, 5, 7}) {
    const Time at = from + hours(h);
    progs.push_back(livetv::Programme{.id = id::NewAt(at), .channel_id = channels[0].id, .start = at,
                                      .end = at + minutes(30), .title = Sprintf("À %d h", h)});
  }
  ASSERT_TRUE(store->ReplaceGuide(ctx_, channels[0].source_id, progs));

  testing::HttpResponse six = Do("GET", "/api/v1/tv/guide?from=2026-03-15T20:00:00Z", owner_);
  ASSERT_EQ(six.status, 200) << six.body;
  ASSERT_EQ(JSON(six).size(), 2u);
  EXPECT_EQ(JSON(six)[1]["title"], "À 5 h");
  EXPECT_EQ(JSON(six)[1]["channel_id"], livetv::ProgrammeViewOf(progs[1]).channel_id);
  testing::HttpResponse whole = Do("GET", "/api/v1/tv/guide?from=2026-03-15T20:00:00Z&to=2026-03-17T20:00:00Z", owner_);
  EXPECT_EQ(whole.status, 200);  // exactly 48 hours
  EXPECT_EQ(JSON(whole).size(), 3u);

  struct Case {
    std::string query;
    int status;
    std::string detail;
  };
  for (const Case& c : std::vector<Case>{
           {"from=hier", 400, "from: RFC 3339 date expected"},
           {"from=2999-01-01T00:00:00Z", 400, "from: RFC 3339 date expected"},
           {"from=2026-03-15T20:00:00Z&to=demain", 400, "to: RFC 3339 date expected"},
           {"from=2026-03-15T20:00:00Z&to=2026-03-15T20:00:30Z", 422, ""},
           {"from=2026-03-15T20:00:00Z&to=2026-03-15T19:00:00Z", 422, ""},
           {"from=2026-03-15T20:00:00Z&to=2026-03-17T20:00:01Z", 422, ""},
           {"to=2020-01-01T00:00:00Z", 422, ""},
       }) {
    testing::HttpResponse r = Do("GET", "/api/v1/tv/guide?" + c.query, owner_);
    EXPECT_EQ(r.status, c.status) << c.query << " " << r.body;
    if (c.status == 400) {
      EXPECT_EQ(JSON(r)["detail"], c.detail) << c.query;
      EXPECT_EQ(Code(r), "bad_request");
    } else {
      EXPECT_EQ(JSON(r)["errors"]["to"], "la période doit durer entre 1 minute et 48 heures") << c.query;
    }
  }
}

}  // namespace
}  // namespace quillmere::httpapi

namespace quillmere::httpapi {
namespace {

// The box's routes over a running server, a box on loopback and the event bus.
class FreeboxRoutesTest : public AccountsFixture {
 protected:
  void SetUp() override {
    box_.Edit([](livetv::FakeBox::Script& s) {
      s.statuses = {"pending", "granted"};
      s.bouquet = nlohmann::json::array(
          {{{"number", 2}, {"sub_number", 0}, {"uuid", "u2"}, {"pub_service", true}, {"available", true},
            {"streams", {{{"rtsp", "rtsp://mafreebox.freebox.fr/fbxtv_pub/stream?service=201"}, {"quality", "hd"}}}}}});
      s.channels = {{"u2", {{"name", "France 2"}}}};
    });
    Start([&](Options& o) {
      tv_ = std::make_shared<livetv::Service>(livetv::Config{
          .store = livetv::sqlstore::New(*db_, secretbox::Box::New(std::vector<uint8_t>(32, 2)).value()),
          .box = secretbox::Box::New(std::vector<uint8_t>(32, 2)).value(),
          .events = bus_,
          .box_host = box_.Host(),
          .poll_interval = milliseconds(20)});
      tv_->SetFreebox(true);
      o.livetv = tv_;
      o.bus = bus_;
    });
  }
  nlohmann::json Status() { return JSON(Do("GET", "/api/v1/tv/freebox", owner_)); }
  nlohmann::json Linked() {
    for (int i = 0; i < 500; i++) {
      nlohmann::json st = Status();
      if (st.value("state", "") != "pending") return st;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return Status();
  }

  livetv::FakeBox box_;
  std::shared_ptr<events::Bus> bus_ = std::make_shared<events::Bus>();
  std::shared_ptr<livetv::Service> tv_;
};

TEST_F(FreeboxRoutesTest, PairingSettingsRefreshAndUnpairing) {
  nlohmann::json st = Status();
  EXPECT_EQ(st["state"], "detected");
  EXPECT_EQ(st["model"], "Freebox Server 7");
  EXPECT_EQ(Code(Do("PATCH", "/api/v1/tv/freebox", owner_, {{"scope", "all"}})), "freebox_not_paired");
  EXPECT_EQ(Do("DELETE", "/api/v1/tv/freebox", owner_).status, 204);  // nothing to forget

  // The events reach administrators only: not an adult, not a quick-unlocked owner.
  Caller adult = Invite("adult", "ado@example.org");
  Caller quick = QuickUnlockedOwner();
  auto open = [&](const Caller& c) {
    return std::make_unique<Stream>(server_->addr(), "/api/v1/events?topics=tv",
                                    std::vector<std::string>{"Authorization: Bearer " + c.token});
  };
  std::unique_ptr<Stream> admin_events = open(owner_), adult_events = open(adult), quick_events = open(quick);
  ASSERT_TRUE(admin_events->WaitFor("\r\n\r\n"));

  testing::HttpResponse started = Do("POST", "/api/v1/tv/freebox/pairing", owner_);
  ASSERT_EQ(started.status, 202) << started.body;
  EXPECT_EQ(JSON(started)["state"], "pending");
  EXPECT_TRUE(JSON(started).contains("pairing_expires_at"));
  testing::HttpResponse again = Do("POST", "/api/v1/tv/freebox/pairing", owner_);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(Code(again), "freebox_pairing_pending");
  st = Linked();
  ASSERT_EQ(st["state"], "linked") << st.dump();
  EXPECT_EQ(st["channels_all"], 1);
  EXPECT_TRUE(admin_events->WaitFor("freebox.status"));
  EXPECT_TRUE(admin_events->WaitFor("\"linked\""));
  // An event for everyone after them: what came before it to the others holds no status.
  bus_->Publish("tv", "marker", {{"n", 1}}, events::Audience{.everyone = true});
  for (auto* other : {adult_events.get(), quick_events.get()}) {
    ASSERT_TRUE(other->WaitFor("marker"));
    EXPECT_EQ(other->got().find("freebox.status"), std::string::npos);
  }

  // Settings: one refused field at a time, nothing saved; then saved.
  struct Case {
    nlohmann::json body;
    std::string field;
  } cases[] = {{{{"scope", "TNT"}}, "scope"},
               {{{"max_streams", 0}}, "max_streams"},
               {{{"max_streams", 5}}, "max_streams"},
               {{{"xmltv_url", "ftp://g.example/tv.xml"}}, "xmltv_url"}};
  for (const Case& c : cases) {
    testing::HttpResponse r = Do("PATCH", "/api/v1/tv/freebox", owner_, c.body);
    EXPECT_EQ(r.status, 422) << r.body;
    EXPECT_EQ(JSON(r)["errors"].size(), 1u);
    EXPECT_TRUE(JSON(r)["errors"].contains(c.field)) << r.body;
  }
  EXPECT_EQ(JSON(Do("PATCH", "/api/v1/tv/freebox", owner_, nlohmann::json::object()))["max_streams"], 2);
  testing::HttpResponse saved = Do("PATCH", "/api/v1/tv/freebox", owner_, {{"scope", "tnt"}, {"max_streams", 3},
                                                                          {"epg", nullptr}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(JSON(saved)["scope"], "tnt");
  EXPECT_EQ(JSON(saved)["max_streams"], 3);
  EXPECT_EQ(JSON(saved)["epg"], true);

  // Refresh: a body is needed; {} the channels, the guide alone, both; a failed channel step
  // is the answer and skips the guide.
  testing::HttpResponse empty = Do("POST", "/api/v1/tv/freebox/refresh", owner_);
  EXPECT_EQ(empty.status, 400);
  EXPECT_TRUE(JSON(empty).value("detail", "").starts_with("invalid JSON body: ")) << empty.body;
  std::atomic<int> guides{0};
  quillmere::testing::TestServer guide([&](const quillmere::testing::SeenRequest&) {
    guides++;
    return quillmere::testing::Reply{.body = "<tv><channel id=\"f2\"><display-name>France 2</display-name></channel></tv>"};
  });
  ASSERT_EQ(Do("PATCH", "/api/v1/tv/freebox", owner_, {{"xmltv_url", guide.URL("/tv.xml")}, {"epg", false}}).status, 200);
  const int bouquets = box_.Count("/api/v8/tv/bouquets/");
  EXPECT_EQ(Do("POST", "/api/v1/tv/freebox/refresh", owner_, nlohmann::json::object()).status, 200);
  EXPECT_EQ(box_.Count("/api/v8/tv/bouquets/"), bouquets + 1);
  EXPECT_EQ(guides.load(), 0);
  testing::HttpResponse guided = Do("POST", "/api/v1/tv/freebox/refresh", owner_, {{"guide", true}});
  EXPECT_EQ(guided.status, 200);
  EXPECT_TRUE(JSON(guided).contains("last_guide_at")) << guided.body;
  EXPECT_EQ(box_.Count("/api/v8/tv/bouquets/"), bouquets + 1);
  EXPECT_EQ(guides.load(), 1);
  EXPECT_EQ(Do("POST", "/api/v1/tv/freebox/refresh", owner_, {{"channels", true}, {"guide", true}}).status, 200);
  EXPECT_EQ(box_.Count("/api/v8/tv/bouquets/"), bouquets + 2);
  EXPECT_EQ(guides.load(), 2);
  box_.Edit([](livetv::FakeBox::Script& s) { s.down = true; });
  testing::HttpResponse failed = Do("POST", "/api/v1/tv/freebox/refresh", owner_, {{"channels", true}, {"guide", true}});
  EXPECT_EQ(failed.status, 502) << failed.body;
  EXPECT_EQ(Code(failed), "freebox_unreachable");
  EXPECT_EQ(failed.header.Get("Retry-After"), "10");
  EXPECT_EQ(guides.load(), 2);  // the failed channel step skipped the guide
  box_.Edit([](livetv::FakeBox::Script& s) { s.down = false; });

  // Cancelling without a pairing answers the status; unpairing forgets the box, twice.
  testing::HttpResponse cancelled = Do("DELETE", "/api/v1/tv/freebox/pairing", owner_);
  EXPECT_EQ(cancelled.status, 200);
  EXPECT_EQ(JSON(cancelled)["state"], "linked");
  EXPECT_EQ(Do("DELETE", "/api/v1/tv/freebox", owner_).status, 204);
  EXPECT_EQ(Count("SELECT count(*) FROM tv_sources"), 0);
  EXPECT_EQ(Count("SELECT count(*) FROM tv_channels"), 0);
  EXPECT_EQ(Do("DELETE", "/api/v1/tv/freebox", owner_).status, 204);
  EXPECT_EQ(Status()["state"], "detected");
}

TEST_F(FreeboxRoutesTest, OnlyAdministratorsWithTheKindOn) {
  Caller adult = Invite("adult", "ado@example.org");
  Caller quick = QuickUnlockedOwner();
  struct Route {
    std::string method, target;
    nlohmann::json body;
  } routes[] = {{"GET", "/api/v1/tv/freebox", nullptr},
                {"PATCH", "/api/v1/tv/freebox", nlohmann::json::object()},
                {"DELETE", "/api/v1/tv/freebox", nullptr},
                {"POST", "/api/v1/tv/freebox/pairing", nullptr},
                {"DELETE", "/api/v1/tv/freebox/pairing", nullptr},
                {"POST", "/api/v1/tv/freebox/refresh", nlohmann::json::object()}};
  for (const Route& r : routes) {
    SCOPED_TRACE(r.method + " " + r.target);
    EXPECT_EQ(Do(r.method, r.target, Caller{}, r.body).status, 401);
    for (const Caller* c : {&adult, &quick}) {
      testing::HttpResponse a = Do(r.method, r.target, *c, r.body);
      EXPECT_EQ(a.status, 403);
      EXPECT_EQ(Code(a), "forbidden");
    }
  }
  tv_->SetFreebox(false);
  for (const Route& r : routes) {
    testing::HttpResponse a = Do(r.method, r.target, owner_, r.body);
    EXPECT_EQ(a.status, 403) << r.target;
    EXPECT_EQ(Code(a), "module_disabled") << r.target;
  }
}

}  // namespace
}  // namespace quillmere::httpapi

namespace quillmere::httpapi {
namespace {

// The recording routes: a module's recordings and the box's, one list, their bytes relayed
// with the source's range and the types the apps may play.
class RecordingRoutesTest : public AccountsFixture {
 protected:
  void SetUp() override {
    const std::string path = "L0Rpc3F1ZS9FbnJlZy9qb3VybmFsLnRz";
    box_.Edit([&](livetv::FakeBox::Script& s) {
      s.recordings = nlohmann::json::parse(R"([{"id": 7, "name": "De la box", "channel_name": "France 2", "path": ")" +
                                           path + R"(", "byte_size": 1000, "start": 1773604800, "end": 1773608400,
                                           "state": "finished"}])");
      s.files[path] = std::string(1000, 'b');
      s.file_type = "application/octet-stream";
    });
    Start([&](Options& o) {
      auto box = secretbox::Box::New(std::vector<uint8_t>(32, 2)).value();
      auto store = livetv::sqlstore::New(*db_, box);
      tv_ = std::make_shared<livetv::Service>(livetv::Config{.store = store, .box = box});
      livetv::Source fb{.id = id::New(), .kind = "freebox", .host = box_.Host(), .state = "linked", .pvr = true,
                        .created_at = Now(), .updated_at = Now()};
      fb.app_token_sealed = box->Seal(secretbox::AsBytes(livetv::FakeBox::Script{}.app_token),
                                      secretbox::AD("tv_sources", "app_token", fb.id))
                                .value();
      ASSERT_TRUE(store->SaveSource(ctx_, fb));
      box_id_ = fb;
      tv_->SetFreebox(true);
      ASSERT_TRUE(tv_->Load(ctx_));
      o.livetv = tv_;
    });
    tv_->AttachModule(ctx_, "tv.rec", "Enregistreur", [this](const Context&, std::string_view method,
                                                          const nlohmann::json&, nlohmann::json& out) -> Status {
      if (method == "tv.channels") out = {{"channels", nlohmann::json::array()}};
      if (method == "tv.recordings") out = {{"recordings", {{{"id", "m1"}, {"title", "Du module"}, {"subtitle", ""}}}}};
      if (method == "tv.recording") out = {{"url", files_.URL("/rec.ts")}};
      return Ok();
    }, true, true);
  }

  livetv::FakeBox box_;
  livetv::Source box_id_;
  std::shared_ptr<livetv::Service> tv_;
  quillmere::testing::TestServer files_{[](const quillmere::testing::SeenRequest& r) {
    if (r.header.Get("Range") != "bytes=0-99")
      return quillmere::testing::Reply{.headers = {{"Content-Type", "text/html"}}, .body = std::string(1000, 'm')};
    return quillmere::testing::Reply{.status = 206,
                                     .headers = {{"Content-Range", "bytes 0-99/1000"}, {"Content-Type", "text/html"}},
                                     .body = std::string(100, 'm')};
  }};
};

TEST_F(RecordingRoutesTest, OneListAndTheBytesWithTheirRange) {
  nlohmann::json list;
  for (int i = 0; i < 500; i++) {
    testing::HttpResponse r = Do("GET", "/api/v1/tv/recordings", owner_);
    ASSERT_EQ(r.status, 200) << r.body;
    list = JSON(r);
    if (list.size() == 2) break;  // the module's source is made in the background
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_EQ(list.size(), 2u) << list.dump();
  EXPECT_EQ(list[0]["title"], "Du module");
  EXPECT_FALSE(list[0].contains("subtitle"));
  EXPECT_EQ(list[1], (nlohmann::json{{"id", livetv::RecordingIDOf("7", box_id_)},
                                     {"title", "De la box"},
                                     {"channel", "France 2"},
                                     {"start", "2026-03-15T20:00:00Z"},
                                     {"end", "2026-03-15T21:00:00Z"},
                                     {"size", 1000},
                                     {"state", "finished"}}));

  // The module's: always MPEG-TS, whatever its server says.
  testing::HttpResponse m = Do("GET", "/api/v1/tv/recordings/" + list[0]["id"].get<std::string>() + "/file", owner_,
                               nullptr, {"Range: bytes=0-99"});
  EXPECT_EQ(m.status, 206) << m.body;
  EXPECT_EQ(m.body, std::string(100, 'm'));
  EXPECT_EQ(m.header.Get("Content-Range"), "bytes 0-99/1000");
  EXPECT_EQ(m.header.Get("Content-Type"), "video/mp2t");
  EXPECT_EQ(m.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(m.header.Get("Cache-Control"), "private, no-store");

  // The box's: octet-stream becomes MPEG-TS, a video type stays.
  const std::string box_file = "/api/v1/tv/recordings/" + list[1]["id"].get<std::string>() + "/file";
  testing::HttpResponse b = Do("GET", box_file, owner_, nullptr, {"Range: bytes=0-99"});
  EXPECT_EQ(b.status, 206) << b.body;
  EXPECT_EQ(b.body, std::string(100, 'b'));
  EXPECT_EQ(b.header.Get("Content-Range"), "bytes 0-99/1000");
  EXPECT_EQ(b.header.Get("Content-Type"), "video/mp2t");
  box_.Edit([](livetv::FakeBox::Script& s) { s.file_type = "video/mp4"; });
  testing::HttpResponse mp4 = Do("GET", box_file, owner_);
  EXPECT_EQ(mp4.status, 200);
  EXPECT_EQ(mp4.header.Get("Content-Type"), "video/mp4");
  EXPECT_EQ(mp4.body.size(), 1000u);

  EXPECT_EQ(Do("GET", "/api/v1/tv/recordings/rec_unknown/file", owner_).status, 404);
  EXPECT_EQ(Do("GET", "/api/v1/tv/recordings", Caller{}).status, 401);
}

}  // namespace
}  // namespace quillmere::httpapi
