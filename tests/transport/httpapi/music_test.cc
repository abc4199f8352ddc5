// The music catalogue routes over a running server: a bearer token, the library and
// catalogue services over one database with music switched on, and a small music library
// linked the way identification links it.
#include <gtest/gtest.h>

#include "catalog/identify.h"
#include "catalog/music.h"
#include "catalog/service.h"
#include "catalog/sqlstore/store.h"
#include "identity/fixture.h"
#include "library/library.h"
#include "library/sqlstore/sqlstore.h"
#include "transport/httpapi/fixture.h"

namespace quillmere::httpapi {
namespace {

using identity::testing::kAdminPassword;
using nlohmann::json;

// Runs the real library and catalogue services over one database, with rows written directly by
// SQL and linked by Song. The fixture holds one album by one artist with two tracks, and the tests
// rely on those counts when they look ids up.
class MusicRoutesTest : public identity::testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    store_ = catalog::sqlstore::New(*db_);
    libraries_ = std::make_shared<library::Service>(library::sqlstore::New(*db_), library::Options{});
    // The catalogue asks the library service which libraries a caller may see through this
    // callback. The lambda holds its own shared pointer, so the service lives as long as the
    // callback does.
    catalog_ = catalog::NewService(store_, [lib = libraries_](const Context& c, const identity::Principal& p) {
      return lib->VisibleIDs(c, p);
    });
    catalog_->EnableMusic({.store = store_});
    handler_ = NewHandler({.logger = log_.logger(), .identity = svc_, .libraries = libraries_, .catalog = catalog_})
                   .value();
    server_ = std::make_unique<TestServer>(handler_);
    token_ = Login("admin@example.org", kAdminPassword).value().token;

    music_ = id::New();
    source_ = id::New();
    // Rows go in parent first: the source names this library, and each file that Song adds names
    // the source.
    Exec("INSERT INTO libraries (id, name, kind, created_at, updated_at) VALUES (?, 'Musique', 'music', 1, 1)",
         {music_.Bytes()});
    Exec("INSERT INTO library_sources (id, library_id, root_path, state, state_since, created_at) "
         "VALUES (?, ?, '/mu', 'online', 1, 1)",
         {source_.Bytes(), music_.Bytes()});
    // Both songs share album and album artist, so they link to one album and one artist. Only the
    // first has a genre and only the second a track number, which the checks on genres and on
    // track order depend on.
    Song("A/Album/01.flac", {{"album", "Album"}, {"album_artist", "A"}, {"title", "Un"}, {"genre", "Rock"}});
    Song("A/Album/02.flac", {{"album", "Album"}, {"album_artist", "A"}, {"title", "Deux"}, {"track", "2"}});
  }

  void Exec(const std::string& sql, const sqlitedb::Args& args) {
    // A failed ASSERT leaves only this helper, not its caller; the test is marked as failed but
    // SetUp goes on.
    ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), sql, args)) << sql;
  }
  // Adds the file's row, lets PlanMusic work out the link from path and tags, then hands the same
  // request to Link. The row, the file reference and the request must agree on id and size.
  void Song(std::string rel, std::map<std::string, std::string> tags) {
    catalog::FileRef f{.id = id::New(), .rel_path = rel, .size = 10, .tags = std::move(tags)};
    Exec("INSERT INTO media_files (id, source_id, rel_path, size_bytes, mtime, presence, presence_since, "
         "first_seen_at, last_seen_at, created_at, updated_at) VALUES (?, ?, ?, 10, 1, 'present', 1, 1, 1, 1, 1)",
         {f.id.Bytes(), source_.Bytes(), rel});
    catalog::LinkRequest req{.file_id = f.id, .library_id = music_, .size = 10, .now = FromUnixMilli(1000)};
    ASSERT_EQ(catalog::PlanMusic(req, f), catalog::IdentifyState::kLinked);
    ASSERT_TRUE(store_->Link(ctx_, req));
  }
  // Expects the query to find at least one row with an id in its first column; the result is
  // dereferenced directly.
  id::ID One(const std::string& sql) {
    return *id::FromBytes(*sqlitedb::QueryOne<sqlitedb::Bytes>(
        ctx_, db_->Reader(), sql, {}, [](sqlitedb::Rows& r, sqlitedb::Bytes& b) { return r.Scan(b); }));
  }
  testing::HttpResponse Get(const std::string& target) {
    return server_->Do("GET", target, {"Authorization: Bearer " + token_});
  }
  // With exceptions turned off, text that is not JSON gives a discarded value here instead of a
  // throw.
  static json Body(const testing::HttpResponse& r) { return json::parse(r.body, nullptr, false); }

  LogCapture log_;
  std::shared_ptr<catalog::sqlstore::Store> store_;
  std::shared_ptr<library::Service> libraries_;
  std::shared_ptr<catalog::Service> catalog_;
  http::Handler handler_;
  std::unique_ptr<TestServer> server_;
  std::string token_;
  id::ID music_, source_;
};

TEST_F(MusicRoutesTest, AnswersAndRefusals) {
  const std::string album = id::Encode("itm", One("SELECT id FROM media_items WHERE kind = 'album'"));
  const std::string track = id::Encode("itm", One("SELECT id FROM media_items WHERE kind = 'track' LIMIT 1"));
  const std::string artist = id::Encode("ars", One("SELECT id FROM music_artists"));
  const std::string lib = id::Encode("lib", music_);
  struct Case {
    std::string target;
    int status;
    std::string code, title, detail;
  };
  // In a query a malformed id is a 400, in a path a 404. Albums and tracks share the "itm" prefix,
  // so a track's id passes decoding on the album route and fails at the lookup ("item not found"),
  // while a library's id is stopped by its prefix ("Resource not found"). An empty detail means
  // that it is not checked.
  const Case cases[] = {
      {"/api/v1/music/albums?limit=0", 400, "bad_request", "Bad request", "limit must be between 1 and 200"},
      {"/api/v1/music/albums?artist=" + lib, 400, "bad_request", "Bad request", "artist: malformed identifier"},
      {"/api/v1/music/albums?library_id=x", 400, "bad_request", "Bad request", "library_id: malformed identifier"},
      {"/api/v1/music/albums?sort=popular", 400, "bad_request", "invalid query", ""},
      {"/api/v1/music/albums?cursor=-1", 400, "bad_request", "invalid query", ""},
      {"/api/v1/music/albums?cursor=abc", 400, "bad_request", "invalid query", ""},
      {"/api/v1/music/artists?limit=201", 400, "bad_request", "Bad request", "limit must be between 1 and 200"},
      {"/api/v1/music/artists?cursor=x", 400, "bad_request", "invalid query", ""},
      {"/api/v1/music/recent?limit=-1", 400, "bad_request", "Bad request", "limit must be between 1 and 200"},
      {"/api/v1/music/search?q=" + std::string(201, 'a'), 400, "bad_request", "Bad request",
       "q: 200 characters at most"},
      {"/api/v1/music/albums/" + track, 404, "not_found", "item not found", ""},
      {"/api/v1/music/albums/" + lib, 404, "not_found", "Resource not found", ""},
      {"/api/v1/music/artists/" + album, 404, "not_found", "Resource not found", ""},
      {"/api/v1/music/artists/" + id::Encode("ars", id::New()), 404, "not_found", "item not found", ""},
  };
  for (const Case& c : cases) {
    testing::HttpResponse r = Get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body;
    json b = Body(r);
    EXPECT_EQ(b["code"], c.code) << c.target;
    EXPECT_EQ(b["title"], c.title) << c.target;
    if (!c.detail.empty()) { EXPECT_EQ(b["detail"], c.detail) << c.target; }
  }
  EXPECT_EQ(server_->Get("/api/v1/music/albums").status, 401);

  // The answers.
  testing::HttpResponse page = Get("/api/v1/music/albums?genre=ROCK&artist=" + artist + "&library_id=" + lib);
  ASSERT_EQ(page.status, 200) << page.body;
  EXPECT_EQ(page.header.Get("Cache-Control"), "no-store");
  EXPECT_EQ(Body(page)["total"], 1);
  EXPECT_EQ(Body(page)["items"][0]["id"], album);
  EXPECT_FALSE(Body(page).contains("next_cursor"));
  json detail = Body(Get("/api/v1/music/albums/" + album));
  ASSERT_EQ(detail["tracks"].size(), 2u) << detail.dump();
  EXPECT_EQ(detail["tracks"][0]["title"], "Deux");  // numbered before unnumbered
  EXPECT_EQ(detail["genres"], json::array({"Rock"}));
  json artists = Body(Get("/api/v1/music/artists?limit=1"));
  // The artist's cover is the address of an album's cover.
  EXPECT_EQ(artists["items"][0]["cover_url"], "/api/v1/music/albums/" + album + "/cover");
  EXPECT_EQ(Body(Get("/api/v1/music/artists/" + artist))["albums"].size(), 1u);
  EXPECT_EQ(Body(Get("/api/v1/music/recent")).dump(), R"({"items":[]})");
  std::string two_bytes;
  // 100 characters in 200 bytes stay within the limit of 200 by either count.
  for (int k = 0; k < 100; k++) two_bytes += "\xc3\xa9";  // "é" a hundred times: 200 bytes
  EXPECT_EQ(Get("/api/v1/music/search?q=" + two_bytes).status, 200);
  // The query decodes to "!?", which holds nothing to search for. That is no error: the answer has
  // three empty lists. The trailing newline is cut off before the text is compared.
  testing::HttpResponse none = Get("/api/v1/music/search?q=%21%3F");
  EXPECT_EQ(none.body.substr(0, none.body.find_last_not_of("\n") + 1), R"({"artists":[],"albums":[],"tracks":[]})");
  // The start of a word is enough, in lower case too: "deu" finds "Deux".
  EXPECT_EQ(Body(Get("/api/v1/music/search?q=deu"))["tracks"][0]["album_title"], "Album");
}


// Covers a playlist from creation to deletion. The refusals run first, while the playlist is still
// empty; then it is filled to its limit, reordered, cut by one entry and deleted.
TEST_F(MusicRoutesTest, Playlists) {
  using identity::testing::kAlicePassword;
  const std::string alice = "Authorization: Bearer " + Login("alice@example.org", kAlicePassword).value().token;
  const std::string me = "Authorization: Bearer " + token_;
  // The caller is passed as a complete Authorization header, so one helper serves both the admin
  // and Alice.
  auto call = [&](const std::string& who, const std::string& method, const std::string& target,
                  const std::string& body = "") {
    return server_->Do(method, target, {who, "Content-Type: application/json"}, body);
  };
  const std::string track = id::Encode("itm", One("SELECT id FROM media_items WHERE kind = 'track' LIMIT 1"));
  const std::string album = id::Encode("itm", One("SELECT id FROM media_items WHERE kind = 'album'"));

  testing::HttpResponse made = call(me, "POST", "/api/v1/music/playlists", R"({"name":"  Été  "})");
  ASSERT_EQ(made.status, 201) << made.body;
  json list = Body(made);
  // Spaces around the name are trimmed, which is also why a name of three spaces is refused below.
  EXPECT_EQ(list["name"], "Été");
  EXPECT_EQ(list["track_count"], 0);
  EXPECT_EQ(list["cover_url"], nullptr);
  EXPECT_EQ(list["entries"], json::array());
  const std::string base = "/api/v1/music/playlists/" + list["id"].get<std::string>();
  // 200 characters but 400 bytes: the table expects this name to be accepted and one more letter
  // to be refused, so the limit counts characters, not bytes.
  std::string accented;
  for (int k = 0; k < 200; k++) accented += "\xc3\xa9";

  struct Case {
    std::string who, method, target, body;
    int status;
    std::string title, detail;
  };
  // A well-formed entry id that no playlist holds. It gets past decoding, where "x" is a 400, and
  // reaches the check against the playlist's entries.
  const std::string bad_entry = id::Encode("ple", id::New());
  // The accented name answers 201 and so leaves the admin a second playlist, counted near the end.
  // On Alice's rows the playlist answers as if it did not exist. Her empty order would fit the
  // still empty playlist, so that 404 comes from whose playlist it is.
  const Case cases[] = {
      {me, "POST", "/api/v1/music/playlists", R"({"name":"   "})", 422, "name: between 1 and 200 characters", ""},
      {me, "POST", "/api/v1/music/playlists", "{\"name\":\"" + accented + "e\"}", 422,
       "name: between 1 and 200 characters", ""},
      {me, "POST", "/api/v1/music/playlists", "{\"name\":\"" + accented + "\"}", 201, "", ""},
      {me, "POST", "/api/v1/music/playlists", R"({"nom":"x"})", 400, "Bad request", ""},
      {me, "POST", base + "/tracks", R"({"track_ids":[]})", 422, "track_ids: tracks you may listen to are expected", ""},
      {me, "POST", base + "/tracks", "{\"track_ids\":[\"" + album + "\"]}", 422,
       "track_ids: tracks you may listen to are expected", ""},
      {me, "POST", base + "/tracks", R"({"track_ids":["abc"]})", 400, "Bad request", "track_ids: invalid id"},
      {me, "PUT", base + "/tracks", "{\"entry_ids\":[\"" + bad_entry + "\"]}", 422,
       "entry_ids: each entry of the playlist, once", ""},
      {me, "PUT", base + "/tracks", R"({"entry_ids":["x"]})", 400, "Bad request", "entry_ids: invalid id"},
      {me, "GET", "/api/v1/music/playlists/pll_x", "", 404, "Resource not found", ""},
      {me, "DELETE", base + "/tracks/" + track, "", 404, "Resource not found", ""},
      {alice, "GET", base, "", 404, "item not found", ""},
      {alice, "PATCH", base, R"({"name":"x"})", 404, "item not found", ""},
      {alice, "DELETE", base, "", 404, "item not found", ""},
      {alice, "PUT", base + "/tracks", R"({"entry_ids":[]})", 404, "item not found", ""},
      {alice, "DELETE", base + "/tracks/" + bad_entry, "", 404, "item not found", ""},
  };
  for (const Case& c : cases) {
    testing::HttpResponse r = call(c.who, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target << " " << c.body << ": " << r.body;
    // The row that succeeds has no error title to compare.
    if (c.title.empty()) continue;
    EXPECT_EQ(Body(r)["title"], c.title) << c.target;
    if (!c.detail.empty()) { EXPECT_EQ(Body(r)["detail"], c.detail) << c.target; }
  }

  // The same track twice is two entries; 5,000 ids fit in one request.
  testing::HttpResponse added =
      call(me, "POST", base + "/tracks", "{\"track_ids\":[\"" + track + "\",\"" + track + "\"]}");
  ASSERT_EQ(added.status, 200) << added.body;
  json two = Body(added);
  EXPECT_EQ(two["track_count"], 2);
  ASSERT_EQ(two["entries"].size(), 2u);
  // The two entries hold the same track, so only the entry id can tell them apart when reordering
  // or removing.
  EXPECT_NE(two["entries"][0]["entry_id"], two["entries"][1]["entry_id"]);
  EXPECT_EQ(two["cover_url"], "/api/v1/music/albums/" + album + "/cover");
  std::string many = "{\"track_ids\":[";
  // 4,998 more on top of the two already there make exactly 5,000. The first id opens without a
  // comma, the others with one.
  for (int k = 0; k < 4998; k++) many += (k ? ",\"" : "\"") + track + "\"";
  many += "]}";
  // Makes sure the request is larger than 64 KiB, so the call below also shows that the route
  // accepts bodies of that size.
  ASSERT_GT(many.size(), 65536u);
  testing::HttpResponse full = call(me, "POST", base + "/tracks", many);
  ASSERT_EQ(full.status, 200) << full.body.substr(0, 300);
  json all = Body(full);
  EXPECT_EQ(all["track_count"], 5000);
  // The playlist is full at 5,000, so even one more track is a conflict.
  EXPECT_EQ(call(me, "POST", base + "/tracks", "{\"track_ids\":[\"" + track + "\"]}").status, 409);
  // Reordered whole in one request: the last entry first.
  std::string order = "{\"entry_ids\":[";
  std::vector<std::string> ids;
  for (const json& e : all["entries"]) ids.push_back(e["entry_id"]);
  // Rotating through reverse iterators shifts the list right by one: a, b, c becomes c, a, b.
  std::rotate(ids.rbegin(), ids.rbegin() + 1, ids.rend());
  for (size_t k = 0; k < ids.size(); k++) order += (k ? ",\"" : "\"") + ids[k] + "\"";
  order += "]}";
  testing::HttpResponse ordered = call(me, "PUT", base + "/tracks", order);
  ASSERT_EQ(ordered.status, 200) << ordered.body.substr(0, 300);
  EXPECT_EQ(Body(ordered)["entries"][0]["entry_id"], ids[0]);
  EXPECT_EQ(call(alice, "PUT", base + "/tracks", "{\"entry_ids\":[\"" + ids[0] + "\"]}").status, 422);

  // Removing an entry answers the rest; deleting the playlist 204.
  testing::HttpResponse removed = call(me, "DELETE", base + "/tracks/" + ids[0]);
  EXPECT_EQ(removed.status, 200);
  EXPECT_EQ(Body(removed)["track_count"], 4999);
  testing::HttpResponse lists = call(me, "GET", "/api/v1/music/playlists");
  // The two are this playlist and the one created by the table above. The list leaves out the
  // entries, which come only with a single playlist.
  EXPECT_EQ(Body(lists)["items"].size(), 2u);
  EXPECT_FALSE(Body(lists)["items"][0].contains("entries"));
  EXPECT_EQ(call(me, "DELETE", base).status, 204);
  EXPECT_EQ(call(me, "GET", base).status, 404);
}

}  // namespace
}  // namespace quillmere::httpapi
