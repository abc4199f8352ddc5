// Online music over a running server: YouTube Music through the download service and a fake
// module (home, search, pages, the account link, the errors), passages served by ranges and
// their listenings, and who may reach the group.
#include <fstream>
#include <thread>

#include "accounts_fixture.h"
#include "base/files.h"
#include "base/url.h"
#include "catalog/identify.h"
#include "catalog/music.h"
#include "catalog/service.h"
#include "catalog/sqlstore/store.h"
#include "downloads/downloads.h"
#include "downloads/sqlstore/sqlstore.h"
#include "library/library.h"
#include "mediaanalysis/mediaanalysis.h"
#include "library/sqlstore/sqlstore.h"
#include "modules/protocol/protocol.h"
#include "downloads/ytmusic_program.h"
#include "playback/service.h"
#include "playback/sqlstore/sqlstore.h"

namespace quillmere::httpapi {
namespace {

using nlohmann::json;

// Shared by the tests as the youtube tag of a stored file, the id of home items and the id of a
// passage. The passing route turns down a short id such as abc, so this one has the full eleven
// characters.
constexpr const char* kSong = "dQw4w9WgXcQ";

// Every file is a song of 200 s with its title and artist.
class Prober final : public mediaanalysis::Prober {
 public:
  // Root and path are ignored, so a passage gets its analysis without real media: the bytes
  // PassingSongs writes are plain letters.
  quillmere::Result<mediaanalysis::Analysis> Probe(const Context&, const storage::Root&, std::string_view) override {
    mediaanalysis::Analysis a{.duration = seconds(200)};
    a.streams.push_back({.index = 0, .kind = "audio", .codec = "opus", .channels = 2});
    a.tags = {{"title", "Titre"}, {"artist", "Groupe"}};
    return a;
  }
};

// Runs the routes over real services on the fixture's database; only the module is a fake, fed
// through Answers and read back through Last and Calls. SetUp attaches no module: a test calls
// Bind when it wants one, which leaves room to check first what is answered without it.
class YTMusicRoutesTest : public AccountsFixture {
 protected:
  void SetUp() override {
    Start([this](Options& o) {
      store_ = catalog::sqlstore::New(*db_);
      libraries_ = std::make_shared<library::Service>(library::sqlstore::New(*db_), library::Options{});
      // The lambda holds its own shared_ptr, so the library service lives as long as the catalogue
      // may ask it. Visible ids are looked up on each call, not fixed here.
      catalog_ = catalog::NewService(store_, [lib = libraries_](const Context& c, const identity::Principal& p) {
        return lib->VisibleIDs(c, p);
      });
      catalog_->EnableMusic({.store = store_});
      // The waits are short because tests sit through them: ErrorsAndChecks has a module that
      // stays silent on four routes, and PassingSongs asks again until its passage is ready. The
      // incoming directory is also where that test finds plays.json.
      dl_ = downloads::Service::New({.store = downloads::sqlstore::New(*db_),
                                     .libraries = libraries_,
                                     .incoming = tmp_.Join("downloads"),
                                     .probe = std::make_shared<Prober>(),
                                     .ytmusic_limit = milliseconds(300),
                                     .passage_poll = milliseconds(5)});
      dl_->SetEnabled(true, 0);
      // The module is given a name made from the first eight characters of the account id, which
      // the home test knows by its prefix. The link test later swaps this for a function that
      // fails.
      dl_->SetYouTubeWho([](const Context&, const id::ID& account) -> Result<std::pair<std::string, bool>> {
        return std::pair("pseudo-" + account.String().substr(0, 8), false);
      });
      playback_ = playback::NewService(playback::sqlstore::New(*db_), nullptr,
                                       playback::NewSigner(*secretbox::Box::New(std::vector<uint8_t>(32, 9)).value()),
                                       playback::Options{});
      o.libraries = libraries_;
      o.catalog = catalog_;
      o.downloads = dl_;
      o.playback = playback_;
    });
    Exec("INSERT INTO libraries (id, name, kind, created_at, updated_at) VALUES (?, 'Musique', 'music', 1, 1)",
         {music_.Bytes()});
    // Goes in after the library it refers to. Played adds its files under this source as rows only
    // and writes nothing under /mu.
    Exec("INSERT INTO library_sources (id, library_id, root_path, state, state_since, created_at) "
         "VALUES (?, ?, '/mu', 'online', 1, 1)",
         {source_.Bytes(), music_.Bytes()});
  }
  // The download service was given the libraries, so it is closed first, while they can still
  // answer it.
  void TearDown() override {
    dl_->Close();
    libraries_->Close();
  }
  void Bind() {
    // Until this runs a search gets 409. The data directory matters to passages: PassingSongs puts
    // its audio under module/ytmusic, where the path s.opus of the module's status is found.
    dl_->AttachYTMusic(this, downloads::FetchProgram{.program = module_, .data_dir = tmp_.Join("module")}, true);
  }
  // What the module answers a method: {"result": ...}, {"error": {code, message}} or
  // {"silent": true}.
  void Answers(const std::string& method, const json& a) {
    // Built from nothing on each call, so a result set after an error carries no code or message
    // over from it.
    downloads::fakes::Answer ans;
    if (a.contains("result")) ans.result = a["result"];
    if (a.contains("error")) {
      ans.code = a["error"]["code"];
      ans.message = a["error"]["message"];
    }
    // Only the key's presence counts: {"silent": false} would be silent too.
    ans.silent = a.contains("silent");
    module_->Set(method, ans);
  }
  void Exec(const std::string& sql, const sqlitedb::Args& args = {}) {
    // ASSERT_TRUE returns from this helper alone: after a failed statement the test is marked
    // failed, but its next line still runs.
    ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), sql, args)) << sql;
  }
  // An album of one song by an artist, played by the owner at a time.
  void Played(const std::string& album, const std::string& artist, int64_t at, const std::string& youtube = "") {
    catalog::FileRef f{.id = id::New(), .rel_path = artist + "/" + album + "/01.flac", .size = 10,
                       .tags = {{"album", album}, {"album_artist", artist}, {"title", "Un"}}};
    // The row must have the same id and path as f, which PlanMusic and Link work from. The youtube
    // id goes only into this tags column, not into the tags of f. The time of the play also serves
    // as first_seen_at.
    Exec("INSERT INTO media_files (id, source_id, rel_path, size_bytes, mtime, presence, presence_since, "
         "first_seen_at, last_seen_at, created_at, updated_at, tags) VALUES (?, ?, ?, 10, 1, 'present', 1, ?, 1, 1, 1, ?)",
         {f.id.Bytes(), source_.Bytes(), f.rel_path, at, youtube.empty() ? "{}" : json{{"youtube", youtube}}.dump()});
    catalog::LinkRequest req{.file_id = f.id, .library_id = music_, .size = 10, .now = FromUnixMilli(1000)};
    ASSERT_EQ(catalog::PlanMusic(req, f), catalog::IdentifyState::kLinked);
    ASSERT_TRUE(store_->Link(ctx_, req));
    // Needs the items Link has just written. The track is found through its album's title, so
    // titles must differ between calls, or one call would touch both albums. If nothing matches,
    // the statement adds no row and still succeeds.
    Exec("INSERT INTO playback_progress (account_id, item_id, position_ms, client_event_at, updated_at) "
         "SELECT a.id, t.id, 1000, 1, ? FROM accounts a, media_items t JOIN media_items al ON al.id = t.root_id "
         "WHERE a.email = 'owner@example.org' AND t.kind = 'track' AND al.title = ?",
         {at, album});
  }
  Caller Member(const std::string& role, const std::string& email, bool downloads) {
    // The right to download is in the policy, apart from the role, so a child can have it and an
    // adult can lack it; ErrorsAndChecks needs both.
    json policy = {{"all_libraries", true},     {"library_ids", json::array()},
                   {"age_limit", role == "child" ? "12" : "none"}, {"remote_access", true},
                   {"remote_max_quality", "original"}, {"quick_code_allowed", true},
                   {"quick_code_remote", false},     {"private_quota_bytes", 0},
                   {"downloads_allowed", downloads}};
    testing::HttpResponse inv = Do("POST", "/api/v1/invitations", owner_, {{"role", role}, {"policy", policy}});
    EXPECT_EQ(inv.status, 201) << inv.body;
    return SignedIn(Do("POST", "/api/v1/invitations/by-code/" + JSON(inv)["code"].get<std::string>() + "/accept", {},
                       NewAccount(email)),
                    201);
  }

  // Shared by the catalogue and Played, so what Played links is what the routes see.
  std::shared_ptr<catalog::sqlstore::Store> store_;
  std::shared_ptr<library::Service> libraries_;
  std::shared_ptr<catalog::Service> catalog_;
  std::shared_ptr<downloads::Service> dl_;
  std::shared_ptr<playback::Service> playback_;
  // Made with the fixture and handed over by pointer in Bind, so answers can be set before or
  // after the module is attached.
  std::shared_ptr<downloads::fakes::YTMusicProgram> module_ = std::make_shared<downloads::fakes::YTMusicProgram>();
  id::ID music_ = id::New(), source_ = id::New();
};

// Checks both directions of the home route: which images and links of the module's answer are let
// through, and which artists, songs and flags the module is sent, drawn from the owner's
// listening.
TEST_F(YTMusicRoutesTest, TheHomeAndWhatItAsks) {
  Bind();
  // 21 albums by artists whose names repeat but for case and spaces; the newest played first.
  Played("Vieux", "  Zèbre ", 100);
  Played("Encore", "zèbre", 200);
  // Times 1000 to 1019 are later than the other plays, so these twenty artists fill the list from
  // Artiste 19 down to Artiste 0 and the artist played at 100 and 200 falls off its end.
  for (int i = 0; i < 20; i++) Played("Album " + std::to_string(i), "Artiste " + std::to_string(i), 1000 + i);
  // Played at 50, but Artiste 19 keeps first place through the play at 1019. This is the one file
  // with a youtube id, hence the single entry in have.
  Played("Tenu", "Artiste 19", 50, kSong);
  json item{{"kind", "track"}, {"id", kSong}, {"title", "T"}};
  auto with_image = [&](std::string image) {
    json it = item;
    it["image"] = image;
    return it;
  };
  // The first image is https on the default port. The next three differ in one point each: a port,
  // a user name before the host, plain http. The fifth item has no image but a plain http link.
  Answers("ytmusic.home", {
      {"result",
       {{"account", false},
        {"shelves",
         {{{"id", "s"},
           {"title", "Pour vous"},
           {"items",
            {with_image("https://lh3.googleusercontent.com/a"), with_image("https://i.ytimg.com:8443/a"),
             with_image("https://u@i.ytimg.com/a"), with_image("http://i.ytimg.com/a"),
             json{{"kind", "track"}, {"id", kSong}, {"title", "T"}, {"link", "http://music.youtube.com/watch?v=x"}}}}}}}}}});
  testing::HttpResponse r = Do("GET", "/api/v1/music/youtube?fresh=1", owner_);
  ASSERT_EQ(r.status, 200) << r.body;
  json items = JSON(r)["shelves"][0]["items"];
  EXPECT_EQ(items[0]["image"], "https://lh3.googleusercontent.com/a");
  for (int i = 1; i < 5; i++) EXPECT_FALSE(items[i].contains("image") || items[i].contains("link")) << items[i];
  json asked = module_->Last("ytmusic.home");
  ASSERT_EQ(asked["artists"].size(), 20u);
  EXPECT_EQ(asked["artists"][0], "Artiste 19");
  EXPECT_EQ(asked["artists"][19], "Artiste 0");
  EXPECT_EQ(asked["have"], json::array({kSong}));
  EXPECT_EQ(asked["fresh"], true);
  EXPECT_FALSE(asked.contains("guest")) << "a full administrator";
  EXPECT_TRUE(asked["viewer"].get<std::string>().starts_with("pseudo-"));
  // Only the exact text 1 asks for a fresh home; other values are accepted with 200 and the flag
  // is left out.
  for (std::string v : {"true", "01"}) {
    ASSERT_EQ(Do("GET", "/api/v1/music/youtube?fresh=" + v, owner_).status, 200);
    EXPECT_FALSE(module_->Last("ytmusic.home").contains("fresh")) << v;
  }
  // The artists of two albums alike but for case and spaces are one, as met first.
  Exec("DELETE FROM playback_progress WHERE position_ms = 1000 AND updated_at >= 1000");
  // The delete took the plays from 1000 to 1019. Left are Encore at 200, Vieux at 100 and Tenu at
  // 50, so two artists remain, the one of Encore and Vieux first. The name kept is that of Vieux,
  // linked first, though Encore was played later.
  ASSERT_EQ(Do("GET", "/api/v1/music/youtube", owner_).status, 200);
  EXPECT_EQ(module_->Last("ytmusic.home")["artists"], json::array({"Zèbre", "Artiste 19"})) << "one artist, trimmed";
  // An adult with the right is a guest.
  Caller adult = Member("adult", "ana@example.org", true);
  ASSERT_EQ(Do("GET", "/api/v1/music/youtube", adult).status, 200);
  EXPECT_EQ(module_->Last("ytmusic.home")["guest"], true);
}

// The steps build on each other: no module, then its errors on four routes, then the limits on
// queries and page ids, then who may enter. The last two need the good answers set after the error
// loop.
TEST_F(YTMusicRoutesTest, ErrorsAndChecks) {
  struct Case {
    json answer;  // of every method
    int status;
    std::string code, title;
  };
  // Without a module first.
  testing::HttpResponse none = Do("GET", "/api/v1/music/youtube/search?q=abc", owner_);
  EXPECT_EQ(none.status, 409);
  EXPECT_EQ(Code(none), "ytmusic_unavailable");
  Bind();
  // A bad request or a refusal passes on the module's own words. For unknown they are replaced by
  // advice to update, and a code without a case of its own, such as quota, becomes 502 with the
  // words behind a prefix.
  const Case cases[] = {
      {{{"error", {{"code", "unknown"}, {"message", "?"}}}}, 501, "ytmusic_too_old",
       "the YouTube Music module does not know this call yet: update it"},
      {{{"error", {{"code", "bad_request"}, {"message", "requête"}}}}, 400, "ytmusic_bad_request", "requête"},
      {{{"error", {{"code", "ytmusic_refused"}, {"message", "Pas ici"}}}}, 404, "ytmusic_refused", "Pas ici"},
      {{{"error", {{"code", "quota"}, {"message", "trop"}}}}, 502, "ytmusic_failed", "YouTube Music: trop"},
      {{{"silent", true}}, 502, "ytmusic_failed", "YouTube Music did not answer"},
  };
  for (const Case& c : cases) {
    for (std::string m : {"ytmusic.search", "ytmusic.page", "ytmusic.home", "ytmusic.link"}) Answers(m, c.answer);
    for (std::string target : {"/api/v1/music/youtube/search?q=abc", "/api/v1/music/youtube/pages/MPRE1",
                               "/api/v1/music/youtube", "/api/v1/music/youtube/link"}) {
      testing::HttpResponse r = Do("GET", target, owner_);
      EXPECT_EQ(r.status, c.status) << target << " " << r.body;
      EXPECT_EQ(Code(r), c.code) << target;
      EXPECT_EQ(JSON(r)["title"], c.title) << target;
    }
  }
  Answers("ytmusic.search", {{"result", json::array()}});
  Answers("ytmusic.page", {{"result", {{"kind", "album"}, {"id", "x"}, {"title", "A"}}}});
  // 150 letters, but two bytes each in UTF-8, so 300 in all: the limit of 200 counts bytes.
  const std::string accented = [] {
    std::string s;
    for (int i = 0; i < 150; i++) s += "é";
    return s;
  }();
  // Both ends of the range: spaces alone count as empty, 200 passes, 201 does not.
  struct Query {
    std::string q;
    int status;
  } queries[] = {{"   ", 400}, {std::string(200, 'a'), 200}, {std::string(201, 'a'), 400}, {accented, 400}};
  for (const Query& q : queries) {
    testing::HttpResponse r = Do("GET", "/api/v1/music/youtube/search?q=" + QueryEscape(q.q), owner_);
    EXPECT_EQ(r.status, q.status) << q.q;
    if (q.status == 400) {
      EXPECT_EQ(JSON(r)["detail"], "q: 1 to 200 characters");
    } else {
      // The module's bare empty list comes out wrapped in an object.
      EXPECT_EQ(r.body, "{\"shelves\":[]}\n");
    }
  }
  // Two refused queries came after this one, so they never reached the module. The whole object is
  // compared, which also shows that an owner's search sends nothing but the query.
  EXPECT_EQ(module_->Last("ytmusic.search"), (json{{"query", std::string(200, 'a')}}));
  EXPECT_EQ(Do("GET", "/api/v1/music/youtube/pages/" + std::string(64, 'p'), owner_).status, 200);
  testing::HttpResponse long_page = Do("GET", "/api/v1/music/youtube/pages/" + std::string(65, 'p'), owner_);
  EXPECT_EQ(long_page.status, 400);
  EXPECT_EQ(JSON(long_page)["detail"], "pageId: 64 characters at most");

  // Who reaches the group.
  Caller adult = Member("adult", "ana@example.org", true);
  Caller child = Member("child", "kid@example.org", true);
  Caller plain = Member("adult", "bob@example.org", false);
  // The role counts beside the policy: the child is refused although its policy allows downloads.
  struct Who {
    std::string name;
    Caller caller;
    int status;
  } who[] = {{"adult with the right", adult, 200}, {"child with the right", child, 403},
             {"adult without it", plain, 403}, {"full administrator", owner_, 200}};
  for (const Who& w : who) {
    testing::HttpResponse r = Do("GET", "/api/v1/music/youtube/pages/x", w.caller);
    EXPECT_EQ(r.status, w.status) << w.name;
    if (w.status == 403) {
      EXPECT_EQ(JSON(r)["title"], "accounts that may download only") << w.name;
      EXPECT_FALSE(JSON(r).contains("detail"));
    }
  }
}

TEST_F(YTMusicRoutesTest, TheLinkAndAQuickUnlockedAdministrator) {
  Bind();
  Answers("ytmusic.link", {{"result", {{"linked", false}, {"asking", true}, {"code", "ABC"}}}});
  Answers("ytmusic.page", {{"result", {{"kind", "album"}, {"id", "x"}, {"title", "A"}}}});
  // One module method serves three HTTP methods, told apart by action alone.
  for (auto [method, action] : {std::pair{"GET", "status"}, {"POST", "start"}, {"DELETE", "unlink"}}) {
    testing::HttpResponse r = Do(method, "/api/v1/music/youtube/link", owner_);
    ASSERT_EQ(r.status, 200) << r.body;
    // Compared as text, so the order of the keys is held too; a plain json dump would sort them
    // and put asking first.
    EXPECT_EQ(r.body, "{\"linked\":false,\"asking\":true,\"code\":\"ABC\"}\n");
    EXPECT_EQ(module_->Last("ytmusic.link")["action"], action);
  }
  // A quick-unlocked administrator: with the right a guest, without it refused.
  Caller quick = QuickUnlockedOwner();
  ASSERT_EQ(Do("GET", "/api/v1/music/youtube/pages/x", quick).status, 200);
  EXPECT_EQ(module_->Last("ytmusic.page")["guest"], true);
  // Without a WHERE this takes the right from every account, the owner's included, so the next two
  // requests differ only in how the session was unlocked.
  Exec("UPDATE account_policies SET downloads_allowed = 0");
  EXPECT_EQ(Do("GET", "/api/v1/music/youtube/pages/x", quick).status, 403);
  EXPECT_EQ(Do("GET", "/api/v1/music/youtube/pages/x", owner_).status, 200) << "a full administrator needs no right";
  // An account the module cannot be told about.
  dl_->SetYouTubeWho([](const Context&, const id::ID&) -> Result<std::pair<std::string, bool>> {
    return Fail(Error::New("no pseudonym"));
  });
  // Counted before the request, to show that a failing name lookup ends it with 503 before the
  // module is called.
  size_t before = module_->Calls("ytmusic.link").size();
  testing::HttpResponse r = Do("GET", "/api/v1/music/youtube/link", owner_);
  EXPECT_EQ(r.status, 503);
  EXPECT_EQ(Code(r), "ytmusic_link_unavailable");
  EXPECT_EQ(module_->Calls("ytmusic.link").size(), before);
}

// Follows a passage from the first request to the count of its listens. The first two requests
// come before Bind on purpose: a malformed id is refused even without a module, and asking for the
// audio does not start a passage.
TEST_F(YTMusicRoutesTest, PassingSongs) {
  EXPECT_EQ(Code(Do("POST", "/api/v1/music/youtube/passing/abc", owner_)), "ytmusic_bad_request");
  testing::HttpResponse early = Do("GET", std::string("/api/v1/music/youtube/passing/") + kSong + "/audio", owner_);
  EXPECT_EQ(early.status, 404);
  EXPECT_EQ(JSON(early)["title"], "not here: ask POST …/passing/{videoId} first");
  Bind();
  // Must come before the file is written, since ofstream creates no directories.
  ASSERT_TRUE(MkdirAll(tmp_.Join("module/ytmusic"), 0700));
  std::string audio(1000, 'a');
  // The letters repeat every 26 bytes, so a range served from a slightly wrong offset would not
  // match: from byte 1 it would begin with b.
  for (int i = 0; i < 1000; i++) audio[i] = static_cast<char>('a' + i % 26);
  // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
  // before the server looks for them.
  std::ofstream(tmp_.Join("module/ytmusic/s.opus"), std::ios::binary) << audio;
  // Complete from the first answer: done equals size, and both match the 1000 bytes just written.
  json status = {{"ref", "r1"}, {"size", 1000}, {"done", 1000}, {"complete", true},
                 {"files", {{{"path", "s.opus"}, {"size", 1000}}}}};
  Answers("ytmusic.add", {{"result", status}});
  Answers("ytmusic.stop", {{"result", json::object()}});
  json st;
  // The same POST both starts the passage and reports on it, so it is repeated while the state is
  // coming. The pauses add up to 4 s at most; a passage still not ready then fails the check
  // below.
  for (int i = 0; i < 400; i++) {
    testing::HttpResponse r = Do("POST", std::string("/api/v1/music/youtube/passing/") + kSong, owner_);
    ASSERT_EQ(r.status, 200) << r.body;
    st = JSON(r);
    if (st["state"] != "coming") break;
    std::this_thread::sleep_for(milliseconds(10));
  }
  ASSERT_EQ(st, (json{{"state", "ready"}, {"progress", 1}}));
  // Both ends of a byte range are included, so 0-99 is 100 bytes.
  testing::HttpResponse part =
      Do("GET", std::string("/api/v1/music/youtube/passing/") + kSong + "/audio", owner_, nullptr, {"Range: bytes=0-99"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.header.Get("Content-Type"), "audio/ogg");
  EXPECT_EQ(part.header.Get("Cache-Control"), "private, max-age=3600");
  EXPECT_EQ(part.body, audio.substr(0, 100));
  testing::HttpResponse whole = Do("GET", std::string("/api/v1/music/youtube/passing/") + kSong + "/audio", owner_);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, audio);
  EXPECT_EQ(whole.header.Get("Accept-Ranges"), "bytes");
  // Both requests of the same song from the same device are one listening, one listen.
  json plays = json::parse(std::ifstream(tmp_.Join("downloads/passage/plays.json")));
  // Entries lie under the song, then under a listener key the test does not know, hence begin().
  // The size must be asserted first, as an empty object has no first entry to read.
  ASSERT_EQ(plays[kSong].size(), 1u);
  EXPECT_EQ(plays[kSong].begin().value()["n"], 1);
}

}  // namespace
}  // namespace quillmere::httpapi
