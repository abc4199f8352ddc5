// The catalogue routes over a running server: accounts signed in with bearer tokens, the
// library service and the catalogue service over the same database, and a small catalogue
// seeded by SQL (two film libraries, a series, a private library of Alice).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include "catalog/artwork.h"
#include "catalog/service.h"
#include "catalog/sqlstore/store.h"
#include "dbgen/progress.h"
#include "events/bus.h"
#include "identity/fixture.h"
#include "library/library.h"
#include "library/sqlstore/sqlstore.h"
#include "transport/httpapi/fixture.h"

namespace quillmere::httpapi {
namespace {

using identity::testing::kAdminPassword;
using identity::testing::kAlicePassword;
using nlohmann::json;

// Sends HTTP requests to a running test server and checks the status, JSON body and headers of the
// catalogue, personal, artwork and search routes. SetUp builds the services, the handler and the
// server in that order, signs in two accounts, then seeds rows that the tests refer to through the
// id fields. Rights are changed in the middle of a test with SetPolicy while the tokens stay the
// same, so each expectation depends on the policy last set. Refusals are told apart by title: "Bad
// request" and "Resource not found" come from the route's own checks, "invalid query" and "item
// not found" from behind them.
class CatalogRoutesTest : public identity::testing::ServiceTest {
 protected:
  void SetUp() override {
    // Must run first: the database, the identity service, the context and the account ids used
    // below are not declared in this class and come from the base.
    ServiceTest::SetUp();
    libraries_ = std::make_shared<library::Service>(library::sqlstore::New(*db_), library::Options{});
    // The catalogue does not work out rights itself: it asks this callback which libraries a
    // principal may see. The lambda holds its own shared_ptr, so the library service lives as long
    // as the callback does.
    catalog_ = catalog::NewService(catalog::sqlstore::New(*db_),
                                   [lib = libraries_](const Context& c, const identity::Principal& p) {
                                     return lib->VisibleIDs(c, p);
                                   });
    // A failed lookup and an account without a private library both give nullopt, so an error here
    // reads as "no private library".
    catalog_->SetPrivate([lib = libraries_](const Context& c, const identity::Principal& p) -> std::optional<id::ID> {
      Result<library::Service::Private> own = lib->PrivateOf(c, p.account_id);
      if (!own || !own->found) return std::nullopt;
      return own->library.id;
    });
    handler_ = NewHandler({.logger = log_.logger(), .identity = svc_, .libraries = libraries_, .catalog = catalog_})
                   .value();
    server_ = std::make_unique<TestServer>(handler_);
    // Both tokens are taken once and reused through every later policy change and, in the artwork
    // test, by a second server over the same identity service.
    admin_token_ = Login("admin@example.org", kAdminPassword).value().token;
    alice_token_ = Login("alice@example.org", kAlicePassword).value().token;

    films_ = Library("Films");
    films2_ = Library("Films 4K");
    series_ = Library("Séries");
    // The ages sit around the ceiling of 12 used later: 12 is exactly on it, 16 above, 10 below.
    // The years differ too, so sorting by year has one possible order.
    amelie_ = Work(films_, "movie", "Amélie", 2001, 12);
    heat_ = Work(films2_, "movie", "Heat", 1995, 16);
    kaamelott_ = Work(series_, "series", "Kaamelott", 2005, 10);
    // Parents come before children, since each Child call needs the id of the row above it. The
    // series and its seasons have no file of their own; what is available comes from the episodes.
    season1_ = Child(kaamelott_, kaamelott_, series_, "season", 1, "Livre I", "present");
    season2_ = Child(kaamelott_, kaamelott_, series_, "season", 2, "Livre II", "");
    // This episode shares its title with the film Heat on purpose of no sort order: a lookup by
    // title must also give the kind.
    Child(season1_, kaamelott_, series_, "episode", 1, "Heat", "present");
    Child(season1_, kaamelott_, series_, "episode", 2, "Les Tartes aux myrtilles", "present");
    Child(season2_, kaamelott_, series_, "episode", 1, "Le Sixième Sens", "missing");
    // Alice's private library and its one video.
    id::ID own = id::New();
    // Goes through the store rather than the Library helper, because a private library needs its
    // owner, alice_, recorded with it.
    ASSERT_TRUE(library::sqlstore::New(*db_)->CreatePrivateLibrary(
        ctx_, library::Library{.id = own, .name = "private", .kind = "private"}, alice_));
    // FileOf finds a source through library_sources, so this row has to exist before the video is
    // added.
    Exec("INSERT INTO library_sources (id, library_id, root_path, state, state_since, created_at) "
         "VALUES (?, ?, '/p', 'online', 1, 1)",
         {id::New().Bytes(), own.Bytes()});
    private_ = own;
    birthday_ = Work(own, "personal_video", "Anniversaire", 2020, 0);
  }

  // A fatal assertion leaves Exec but not its caller: after a failed insert Library or Work still
  // returns its id, and the printed SQL is the place to start looking.
  void Exec(const std::string& sql, const sqlitedb::Args& args) {
    ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), sql, args)) << sql;
  }
  // Each library gets exactly one source, which FileOf relies on. The root path is built from the
  // library's id, so no two libraries share one. The kind is 'movies' for all of them, the series
  // library included.
  id::ID Library(const std::string& name) {
    id::ID lib = id::New();
    Exec("INSERT INTO libraries (id, name, kind, created_at, updated_at) VALUES (?, ?, 'movies', 1, 1)",
         {lib.Bytes(), name});
    Exec("INSERT INTO library_sources (id, library_id, root_path, state, state_since, created_at) "
         "VALUES (?, ?, ?, 'online', 1, 1)",
         {id::New().Bytes(), lib.Bytes(), "/" + id::Encode("x", lib)});
    return lib;
  }
  // One file (unless presence is empty) in the item's default edition.
  void FileOf(const id::ID& item, const id::ID& library, std::string_view presence) {
    // An empty presence leaves the item without edition, version or file, which is a different
    // state from a file marked "missing".
    if (presence.empty()) return;
    // The chain is item, edition, version, file, each row pointing at the one before, so the
    // inserts follow that order.
    id::ID ed = id::New(), ver = id::New();
    Exec("INSERT INTO editions (id, item_id, created_at) VALUES (?, ?, 1)", {ed.Bytes(), item.Bytes()});
    Exec("INSERT INTO media_versions (id, edition_id, created_at) VALUES (?, ?, 1)", {ver.Bytes(), ed.Bytes()});
    // INSERT with SELECT makes one file per source of the library. With no source it would insert
    // nothing and still succeed, so the source row must come first.
    Exec("INSERT INTO media_files (id, source_id, rel_path, size_bytes, mtime, presence, presence_since, "
         "first_seen_at, last_seen_at, created_at, updated_at, version_id) "
         "SELECT ?, id, ?, 100, 1, ?, 1, 1, 1, 1, 1, ? FROM library_sources WHERE library_id = ?",
         {id::New().Bytes(), id::Encode("f", item) + ".mkv", presence, ver.Bytes(), library.Bytes()});
  }
  // Adds a top-level item. An age of nullopt is stored as NULL, while 0 is stored as a real rating
  // of 0.
  id::ID Work(const id::ID& library, std::string kind, std::string title, int year, std::optional<int> age) {
    id::ID item = id::New();
    // The numbered parameters are reused: ?1 is both id and root_id, so a work is its own root; ?4
    // fills match_key, title and, lowered, sort_title; ?5 is both year and added_at. Amélie is
    // thus added at 2001 and Kaamelott at 2005, which puts the newer work later in added time.
    Exec("INSERT INTO media_items (id, library_id, kind, root_id, match_key, title, sort_title, year, age_min, "
         "match_state, added_at, created_at, updated_at) VALUES (?1, ?2, ?3, ?1, ?4, ?4, lower(?4), ?5, ?6, "
         "'unmatched', ?5, 1, 1)",
         {item.Bytes(), library.Bytes(), kind, title, year, age ? sqlitedb::Arg(*age) : sqlitedb::Arg()});
    // A series is playable through its episodes, so it gets no file here.
    if (kind != "series") FileOf(item, library, "present");
    return item;
  }
  // Parent and root are passed separately because they differ for an episode: its parent is the
  // season, its root the series. No age is written, so a child's rating has to come from the root.
  id::ID Child(const id::ID& parent, const id::ID& root, const id::ID& library, std::string kind, int index,
               std::string title, std::string_view presence) {
    id::ID item = id::New();
    Exec("INSERT INTO media_items (id, library_id, kind, parent_id, root_id, index_number, title, sort_title, "
         "match_state, added_at, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'unmatched', 1, 1, 1)",
         {item.Bytes(), library.Bytes(), kind, parent.Bytes(), root.Bytes(), index, title, title});
    // For season 2 the single episode's file is "missing", which is what makes the whole season
    // unavailable.
    if (kind == "episode") FileOf(item, library, presence);
    return item;
  }

  testing::HttpResponse Get(const std::string& token, const std::string& target) {
    return server_->Do("GET", target, {"Authorization: Bearer " + token});
  }
  // Parsing with exceptions off turns a body that is not JSON into a discarded value instead of
  // throwing at this point.
  static json Body(const testing::HttpResponse& r) { return json::parse(r.body, nullptr, false); }
  // Keeps the order of the page, so comparing the result checks sorting as well as content. The
  // body must be a page with an "items" array.
  static std::vector<std::string> Titles(const json& page) {
    std::vector<std::string> out;
    for (const json& s : page["items"]) out.push_back(s["title"]);
    return out;
  }
  // The prefix is part of the public id: the same id under "lib" or "art" is refused by routes
  // that expect "itm".
  static std::string Itm(const id::ID& id) { return id::Encode("itm", id); }

  // Members are destroyed in reverse order, so the server goes before the handler and the services
  // it calls, and the log capture outlives them all.
  LogCapture log_;
  std::shared_ptr<library::Service> libraries_;
  std::shared_ptr<catalog::Service> catalog_;
  http::Handler handler_;
  std::unique_ptr<TestServer> server_;
  std::string admin_token_, alice_token_;
  id::ID films_, films2_, series_, private_;
  id::ID amelie_, heat_, kaamelott_, season1_, season2_, birthday_;
};

// Runs one table of query strings as the admin, so that rights play no part and a refusal can only
// come from the query or the path.
TEST_F(CatalogRoutesTest, QueryStrings) {
  // The same id 21 times over: the limit of 20 counts entries, not distinct ids. The first entry
  // gets no comma, since an empty entry would be refused as malformed instead.
  std::string libs21;
  for (int k = 0; k < 21; k++) libs21 += (k ? "," : "") + id::Encode("lib", films_);
  const std::string lib = id::Encode("lib", films_);
  // Title and detail stay empty for a 200 and are not compared then. For a refusal an empty detail
  // means the answer must carry none, or an empty one.
  struct Case {
    std::string query;
    int status;
    std::string title, detail;
  };
  // Values are judged after URL decoding: "%2B5" becomes "+5" and is accepted, "5%20" becomes "5"
  // with a trailing space and is refused. An empty limit counts as absent. The edges are tested in
  // pairs, 200 and 201, 9999 and 10000. A trailing comma leaves an empty library id, which is
  // malformed, while naming the same library twice is fine.
  const Case cases[] = {
      {"", 200, "", ""},
      {"limit=200", 200, "", ""},
      {"limit=", 200, "", ""},
      {"limit=%2B5", 200, "", ""},
      {"limit=201", 400, "Bad request", "limit must be between 1 and 200"},
      {"limit=0", 400, "Bad request", "limit must be between 1 and 200"},
      {"limit=-1", 400, "Bad request", "limit must be between 1 and 200"},
      {"limit=ten", 400, "Bad request", "limit must be between 1 and 200"},
      {"limit=5%20", 400, "Bad request", "limit must be between 1 and 200"},
      {"library_id=" + libs21, 400, "Bad request", "library_id: 20 at most"},
      {"library_id=" + lib + ",", 400, "Bad request", "malformed library_id"},
      {"library_id=" + Itm(films_), 400, "Bad request", "malformed library_id"},
      {"library_id=" + lib + "," + lib, 200, "", ""},
      {"year_min=0", 400, "Bad request", "year_min must be a year"},
      {"year_min=10000", 400, "Bad request", "year_min must be a year"},
      {"year_max=2001.5", 400, "Bad request", "year_max must be a year"},
      {"year_min=9999", 200, "", ""},
      {"origin=mine", 200, "", ""},
      {"origin=shared", 200, "", ""},
      {"origin=" + id::Encode("lnk", films_), 200, "", ""},
      {"origin=Mine", 400, "Bad request", "origin: mine, shared or a link id"},
      {"origin=SHARED", 400, "Bad request", "origin: mine, shared or a link id"},
      {"person_id=per_x", 400, "Bad request", "malformed person_id"},
      {"collection_id=" + lib, 400, "Bad request", "malformed collection_id"},
      {"person_id=" + id::Encode("per", films_) + "&collection_id=" + id::Encode("col", films_), 200, "", ""},
      // The filters are read before the limit, the years before the libraries.
      {"limit=0&year_min=0", 400, "Bad request", "year_min must be a year"},
      {"library_id=x&year_max=0", 400, "Bad request", "year_max must be a year"},
      // Refusals of the service.
      {"year_min=2001&year_max=1999", 400, "invalid query", ""},
      {"kind=album", 400, "invalid query", ""},
      {"quality=4k", 400, "invalid query", ""},
      {"sort=title_desc", 400, "invalid query", ""},
      {"cursor=abc", 400, "invalid query", ""},
  };
  for (const Case& c : cases) {
    // The first case has an empty query, so its target ends in a bare question mark, which must
    // work like no query at all.
    testing::HttpResponse r = Get(admin_token_, "/api/v1/items?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query << ": " << r.body;
    if (c.status == 200) continue;
    json b = Body(r);
    EXPECT_EQ(b["code"], "bad_request") << c.query;
    EXPECT_EQ(b["title"], c.title) << c.query;
    // value() supplies "" when the key is absent, so the service's refusals, which have no detail,
    // pass with the same check.
    EXPECT_EQ(b.value("detail", ""), c.detail) << c.query;
  }
  // The children route: a path id of another kind never reaches the service.
  testing::HttpResponse wrong = Get(admin_token_, "/api/v1/items/" + id::Encode("lib", kaamelott_) + "/children");
  // The id is that of a real series, under the wrong prefix. The title shows that the prefix was
  // refused, not that a lookup failed.
  EXPECT_EQ(wrong.status, 404);
  EXPECT_EQ(Body(wrong)["title"], "Resource not found");
  // Well formed but unknown: the lookup takes place, and the title changes to "item not found".
  testing::HttpResponse unknown = Get(admin_token_, "/api/v1/items/" + Itm(id::New()) + "/children");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(Body(unknown)["title"], "item not found");
  // Signed-in callers only.
  EXPECT_EQ(server_->Get("/api/v1/items").status, 401);
}

TEST_F(CatalogRoutesTest, BrowsingWithinTheCallersRights) {
  // Everything shared, by added time; the first page has its total.
  json page = Body(Get(admin_token_, "/api/v1/items?sort=title_asc"));
  EXPECT_EQ(Titles(page), (std::vector<std::string>{"Amélie", "Heat", "Kaamelott"}));
  // Three works: seasons and episodes are not counted, and the private video is left out even for
  // the admin.
  EXPECT_EQ(page["total"], 3);
  EXPECT_TRUE(page["next_cursor"].is_null());
  EXPECT_EQ(page["items"][0]["id"], Itm(amelie_));
  EXPECT_EQ(page["items"][0]["availability"], "available");
  // Both seasons count here, although season 2 has only a missing file and is left out of the
  // children list further down.
  EXPECT_EQ(page["items"][2]["child_count"], 2);

  // A page of one, then its cursor.
  json first = Body(Get(admin_token_, "/api/v1/items?sort=year_desc&limit=1"));
  // The years are 2005, 2001 and 1995, so pages of one give Kaamelott, then Amélie.
  EXPECT_EQ(Titles(first), (std::vector<std::string>{"Kaamelott"}));
  // The cursor goes with the same sort and limit as the page it came from.
  json next = Body(Get(admin_token_, "/api/v1/items?sort=year_desc&limit=1&cursor=" +
                                         first["next_cursor"].get<std::string>()));
  EXPECT_EQ(Titles(next), (std::vector<std::string>{"Amélie"}));
  // Only the first page carries the total; a page reached by cursor does not repeat it.
  EXPECT_FALSE(next.contains("total"));

  // Alice: one film library and a ceiling of 12. The series is rated 10, so its children
  // are hers; Heat is neither listed nor reachable.
  SetPolicy(alice_, [&](identity::Policy& p) {
    // The ceiling is inclusive: Amélie, rated exactly 12, stays. Heat is out on two counts, its
    // library is not granted and 16 is above 12.
    p.all_libraries = false;
    p.library_ids = {films_, series_};
    p.age_limit = "12";
  });
  EXPECT_EQ(Titles(Body(Get(alice_token_, "/api/v1/items?sort=title_asc"))),
            (std::vector<std::string>{"Amélie", "Kaamelott"}));
  // Naming a library in the query narrows the list but grants nothing: one outside her rights
  // gives an empty page, not an error.
  EXPECT_EQ(Titles(Body(Get(alice_token_, "/api/v1/items?library_id=" + id::Encode("lib", films2_)))),
            (std::vector<std::string>{}));
  // The answer is 404 and not 403, the same as for an unknown id, so it does not reveal that the
  // item exists.
  EXPECT_EQ(Get(alice_token_, "/api/v1/items/" + Itm(heat_) + "/children").status, 404);
  // Her private library only when asked for by id.
  EXPECT_EQ(Titles(Body(Get(alice_token_, "/api/v1/items?library_id=" + id::Encode("lib", private_)))),
            (std::vector<std::string>{"Anniversaire"}));
  // The admin's rights stop at another account's private library, even when it is asked for by id.
  EXPECT_EQ(Titles(Body(Get(admin_token_, "/api/v1/items?library_id=" + id::Encode("lib", private_)))),
            (std::vector<std::string>{}));

  // Children: the season whose files are all missing is left out; then the episodes.
  json seasons = Body(Get(alice_token_, "/api/v1/items/" + Itm(kaamelott_) + "/children"));
  EXPECT_EQ(Titles(seasons), (std::vector<std::string>{"Livre I"}));
  EXPECT_TRUE(seasons["next_cursor"].is_null());
  // A children page has no total, not even the first one.
  EXPECT_FALSE(seasons.contains("total"));
  json episodes = Body(Get(alice_token_, "/api/v1/items/" + Itm(season1_) + "/children"));
  // The episodes have no age of their own; they pass the ceiling of 12 through the series' 10.
  EXPECT_EQ(Titles(episodes), (std::vector<std::string>{"Heat", "Les Tartes aux myrtilles"}));
  EXPECT_EQ(episodes["items"][0]["availability"], "available");
  EXPECT_EQ(episodes["items"][0]["index_number"], 1);

  // An episode takes its series' age: under "all" the series (10) and its seasons are gone.
  SetPolicy(alice_, [&](identity::Policy& p) { p.age_limit = "all"; });
  EXPECT_EQ(Get(alice_token_, "/api/v1/items/" + Itm(season1_) + "/children").status, 404);
  // Amélie at 12 is above "all" as well, so nothing is left to list.
  EXPECT_EQ(Titles(Body(Get(alice_token_, "/api/v1/items"))), (std::vector<std::string>{}));
}

// The caller's own views: the list, the resume row and the history, as the apps call them.
TEST_F(CatalogRoutesTest, PersonalViews) {
  // SetUp does not keep the episode ids, so they are read back from the database. Title and kind
  // must match a row, since value() is called without a check.
  auto item_titled = [&](const std::string& title, const std::string& kind) {
    Result<sqlitedb::Bytes> b = sqlitedb::QueryOne<sqlitedb::Bytes>(
        ctx_, db_->Reader(), "SELECT id FROM media_items WHERE title = ? AND kind = ?", {title, kind},
        [](sqlitedb::Rows& r, sqlitedb::Bytes& out) { return r.Scan(out); });
    return id::FromBytes(b.value()).value();
  };
  const id::ID s1e1 = item_titled("Heat", "episode"), s1e2 = item_titled("Les Tartes aux myrtilles", "episode");
  auto call = [&](const std::string& method, const std::string& target, const std::string& token) {
    return server_->Do(method, target, {"Authorization: Bearer " + token});
  };
  // Checks the three parts of a refusal together; the code is the broad class, the title the
  // precise reason.
  auto problem = [&](const testing::HttpResponse& r, int status, const std::string& code, const std::string& title) {
    EXPECT_EQ(r.status, status) << r.body;
    json b = Body(r);
    EXPECT_EQ(b["code"], code) << r.body;
    EXPECT_EQ(b["title"], title) << r.body;
  };

  // The list: added twice, the first time stands; works only; what the caller may see only.
  // Each add a millisecond after the last, so that the newest-first order is not left to ids.
  auto tick = std::make_shared<std::atomic<int64_t>>(0);
  // The start is read once and fetch_add returns the old count, so successive calls give start + 1
  // ms, start + 2 ms and so on. The counter is shared and atomic because the service keeps the
  // clock and may call it from a server thread.
  catalog_->SetClock([tick, start = Now()] { return start + milliseconds(tick->fetch_add(1) + 1); });
  for (const id::ID& item : {amelie_, kaamelott_, amelie_}) {
    testing::HttpResponse r = call("PUT", "/api/v1/me/list/" + Itm(item), admin_token_);
    EXPECT_EQ(r.status, 204);
    EXPECT_TRUE(r.body.empty());
  }
  // Newest first. Had the third PUT renewed Amélie's time, Amélie would lead; Kaamelott in front
  // shows that the first time was kept.
  EXPECT_EQ(Titles(Body(Get(admin_token_, "/api/v1/me/list"))), (std::vector<std::string>{"Kaamelott", "Amélie"}));
  for (const id::ID& item : {s1e1, season1_}) {
    // The admin can see these items, so the refusal is about their kind: 422, not 404.
    problem(call("PUT", "/api/v1/me/list/" + Itm(item), admin_token_), 422, "validation_failed",
            "only films, series and personal videos go in a list");
  }
  SetPolicy(alice_, [&](identity::Policy& p) {
    p.all_libraries = false;
    p.library_ids = {films_};
  });
  problem(call("PUT", "/api/v1/me/list/" + Itm(heat_), alice_token_), 404, "not_found", "item not found");
  problem(call("PUT", "/api/v1/me/list/" + id::Encode("lib", films_), admin_token_), 404, "not_found",
          "Resource not found");
  // Heat was never on the list, yet removing it succeeds: the call asks for a state, and that
  // state already holds.
  EXPECT_EQ(call("DELETE", "/api/v1/me/list/" + Itm(heat_), admin_token_).status, 204);
  // This page's cursor is used twice: here for the next page, and later against the history, where
  // it must be refused.
  json first = Body(Get(admin_token_, "/api/v1/me/list?limit=1"));
  EXPECT_EQ(Titles(first), (std::vector<std::string>{"Kaamelott"}));
  EXPECT_FALSE(first.contains("total"));
  json last = Body(Get(admin_token_, "/api/v1/me/list?limit=1&cursor=" + first["next_cursor"].get<std::string>()));
  EXPECT_EQ(Titles(last), (std::vector<std::string>{"Amélie"}));
  EXPECT_TRUE(last["next_cursor"].is_null());

  // The resume row: S1E1 finished proposes S1E2, a bare list.
  ASSERT_TRUE(dbgen::UpsertProgress(ctx_, db_->Writer(),
                                    {.account_id = admin_.Bytes(),
                                     .item_id = s1e1.Bytes(),
                                     .position_ms = 1500000,
                                     .duration_ms = 1500000,
                                     .completed = true,
                                     .client_event_at = 1700000000000,
                                     .updated_at = 1700000000000}));
  // The progress row was written straight to the database, with position equal to duration and
  // completed set. No limit, 120 and 1 must all give the same single row.
  for (std::string q : {"", "?limit=120", "?limit=1"}) {
    testing::HttpResponse r = Get(admin_token_, "/api/v1/me/continue" + q);
    ASSERT_EQ(r.status, 200) << q;
    json row = Body(r);
    ASSERT_TRUE(row.is_array()) << q;
    // One row: the finished episode itself is not offered, only the one after it.
    ASSERT_EQ(row.size(), 1u) << q;
    EXPECT_EQ(row[0]["item"]["id"], Itm(s1e2));
    EXPECT_EQ(row[0]["up_next"], true);
    // The proposed episode has not been started, so it begins at 0; the time below is that of the
    // finished one, 1700000000000 ms.
    EXPECT_EQ(row[0]["position_ms"], 0);
    // For an episode the parent shown is the series, not the season, which appears as a number
    // instead.
    EXPECT_EQ(row[0]["parent_id"], Itm(kaamelott_));
    EXPECT_EQ(row[0]["parent_title"], "Kaamelott");
    EXPECT_EQ(row[0]["season_number"], 1);
    EXPECT_EQ(row[0]["updated_at"], "2023-11-14T22:13:20Z");
  }
  for (std::string q : {"limit=0", "limit=201", "limit=x"}) {
    testing::HttpResponse r = Get(admin_token_, "/api/v1/me/continue?" + q);
    problem(r, 400, "bad_request", "Bad request");
    EXPECT_EQ(Body(r)["detail"], "limit must be between 1 and 200") << q;
  }

  // The history: two entries, pages of one, removals.
  id::ID seen_film = id::New(), seen_episode = id::New();
  // Ids are made beforehand so the answers can be compared with them. The two entries are one
  // second apart, which makes the episode the newest and fixes the page order.
  ASSERT_TRUE(dbgen::InsertWatchHistory(ctx_, db_->Writer(),
                                        {seen_film.Bytes(), admin_.Bytes(), amelie_.Bytes(), 1700000000000}));
  ASSERT_TRUE(dbgen::InsertWatchHistory(ctx_, db_->Writer(),
                                        {seen_episode.Bytes(), admin_.Bytes(), s1e1.Bytes(), 1700000001000}));
  json h1 = Body(Get(admin_token_, "/api/v1/me/history?limit=1"));
  ASSERT_EQ(h1["items"].size(), 1u);
  EXPECT_EQ(h1["items"][0]["id"], id::Encode("hst", seen_episode));
  EXPECT_EQ(h1["items"][0]["item"]["id"], Itm(s1e1));
  EXPECT_EQ(h1["items"][0]["parent_title"], "Kaamelott");
  EXPECT_EQ(h1["items"][0]["watched_at"], "2023-11-14T22:13:21Z");
  json h2 = Body(Get(admin_token_, "/api/v1/me/history?limit=1&cursor=" + h1["next_cursor"].get<std::string>()));
  EXPECT_EQ(h2["items"][0]["id"], id::Encode("hst", seen_film));
  // A film has no parent, and the key is then absent rather than null.
  EXPECT_FALSE(h2["items"][0].contains("parent_id"));
  EXPECT_TRUE(h2["next_cursor"].is_null());
  // A cursor belongs to the view that issued it: the list's cursor is refused by the history.
  problem(Get(admin_token_, "/api/v1/me/history?cursor=" + first["next_cursor"].get<std::string>()), 400,
          "bad_request", "invalid query");

  // Unlike the list, removing a history entry that does not exist is a 404.
  problem(call("DELETE", "/api/v1/me/history/" + id::Encode("hst", id::New()), admin_token_), 404, "not_found",
          "item not found");
  // Another account's entry gets the same answer as an unknown one, and it stays: it is the one
  // entry counted below.
  problem(call("DELETE", "/api/v1/me/history/" + id::Encode("hst", seen_film), alice_token_), 404, "not_found",
          "item not found");
  problem(call("DELETE", "/api/v1/me/history/" + Itm(seen_film), admin_token_), 404, "not_found",
          "Resource not found");
  // Removing the episode's entry takes its resume point with it.
  EXPECT_EQ(call("DELETE", "/api/v1/me/history/" + id::Encode("hst", seen_episode), admin_token_).status, 204);
  // The proposal of episode 2 rested on episode 1 being finished, so the row goes empty with it.
  EXPECT_EQ(Body(Get(admin_token_, "/api/v1/me/continue")), json::array());
  EXPECT_EQ(Body(Get(admin_token_, "/api/v1/me/history"))["items"].size(), 1u);
  EXPECT_EQ(call("DELETE", "/api/v1/me/history", admin_token_).status, 204);
  // Compares the whole object, so an extra key such as a total would fail as well.
  EXPECT_EQ(Body(Get(admin_token_, "/api/v1/me/history")), (json{{"items", json::array()}, {"next_cursor", nullptr}}));

  // An account that sees no library: empty answers, never an error.
  id::ID bob_id = AddAccount("adult", "bob@example.org", kAlicePassword, "Bob");
  // Turning all_libraries off with an empty set of ids leaves no library at all.
  SetPolicy(bob_id, [](identity::Policy& p) {
    p.all_libraries = false;
    p.library_ids.clear();
  });
  std::string bob = Login("bob@example.org", kAlicePassword).value().token;
  EXPECT_EQ(Body(Get(bob, "/api/v1/me/list")), (json{{"items", json::array()}, {"next_cursor", nullptr}}));
  EXPECT_EQ(Body(Get(bob, "/api/v1/me/continue")), json::array());
  EXPECT_EQ(Body(Get(bob, "/api/v1/me/history"))["items"], json::array());
  problem(call("PUT", "/api/v1/me/list/" + Itm(amelie_), bob), 404, "not_found", "item not found");

  // Signed-in callers only.
  EXPECT_EQ(server_->Get("/api/v1/me/continue").status, 401);
}

}  // namespace
}  // namespace quillmere::httpapi

namespace quillmere::httpapi {
namespace {

// The image routes: the artwork route over the cache, with the headers of every image answer.
TEST_F(CatalogRoutesTest, ArtworkImages) {
  // Only the directory is set, so the cache can serve what is on disk and nothing else.
  auto cache = std::make_shared<catalog::ArtworkCache>(catalog::ArtworkCache{.dir = tmp_.Join("cache/artwork")});
  // The handler from SetUp was built without artwork, so the test needs a new one; the old server
  // is stopped before the next starts.
  server_.reset();
  server_ = std::make_unique<TestServer>(
      NewHandler({.logger = log_.logger(), .identity = svc_, .libraries = libraries_, .catalog = catalog_,
                  .artwork = cache})
          .value());
  // Adds a poster row for an item and returns its id. The row alone brings no image; the file has
  // to be in the cache.
  auto art = [&](const id::ID& item) {
    id::ID a = id::New();
    Exec("INSERT INTO artwork_assets (id, item_id, kind, source, remote_path, created_at) VALUES (?, ?, 'poster', "
         "'provider:tmdb', '/p.jpg', 1)",
         {a.Bytes(), item.Bytes()});
    return a;
  };
  const id::ID poster = art(amelie_), hidden = art(heat_);
  // 3 + 997 = 1000 bytes, the Content-Length expected below. The explicit length takes exactly
  // three bytes from the literal.
  const std::string bytes = std::string("\xFF\xD8\xFF", 3) + std::string(997, 'j');
  std::filesystem::create_directories(cache->dir);
  // The name is the asset's hex form plus the size, and must match what the cache looks up. A
  // width of 720 is served from this w780 file. The temporary stream closes at the end of the
  // statement, so the bytes are written before the first request.
  std::ofstream(cache->dir + "/" + catalog::CacheHex(poster) + "-w780.jpg", std::ios::binary) << bytes;
  const std::string url = "/api/v1/artwork/" + id::Encode("art", poster);
  SetPolicy(alice_, [&](identity::Policy& p) {
    p.all_libraries = false;
    p.library_ids = {films_, series_};
  });

  struct Case {
    std::string target;
    int status;
    std::string title, detail;
  };
  // With no width, or an empty one, the answer is 404 although w780 is cached, so the default is
  // another size. On the admin route the width is checked before the rights: Alice gets 400 for
  // 500 and 403 for 720.
  const Case cases[] = {
      {url + "?w=720", 200, "", ""},
      {url + "?w=360", 404, "item not found", ""},  // w500 is not cached, and nothing can fetch it
      {url, 404, "item not found", ""},
      {url + "?w=", 404, "item not found", ""},
      {url + "?w=0", 400, "Bad request", "w: 360, 720, 1440 or 2880"},
      {url + "?w=500", 400, "Bad request", "w: 360, 720, 1440 or 2880"},
      {url + "?w=abc", 400, "Bad request", "w: 360, 720, 1440 or 2880"},
      {"/api/v1/artwork/" + id::Encode("art", hidden) + "?w=720", 404, "item not found", ""},
      {"/api/v1/artwork/" + id::Encode("art", id::New()), 404, "item not found", ""},
      {"/api/v1/artwork/" + id::Encode("itm", poster), 404, "Resource not found", ""},
      {"/api/v1/admin/metadata/image?w=500&provider=tmdb&path=/p.jpg", 400, "Bad request",
       "w: 360, 720, 1440 or 2880"},
      {"/api/v1/admin/metadata/image?w=720&provider=tmdb&path=/p.jpg", 403, "not allowed", ""},
  };
  for (const Case& c : cases) {
    testing::HttpResponse r = Get(alice_token_, c.target);
    EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body;
    if (c.status == 200) continue;
    EXPECT_EQ(Body(r)["title"], c.title) << c.target;
    // Here an empty detail in the table means "not compared", unlike in the query string test.
    if (!c.detail.empty()) { EXPECT_EQ(Body(r)["detail"], c.detail) << c.target; }
  }
  EXPECT_EQ(Get(alice_token_, url + "?w=720").status, 200);
  EXPECT_EQ(server_->Get(url + "?w=720").status, 401);
  // The admin passes the rights check that stopped Alice and gets 403 again for another reason, so
  // the code is what tells the two apart.
  testing::HttpResponse module = Get(admin_token_, "/api/v1/admin/metadata/image?provider=tmdb&path=/p.jpg");
  EXPECT_EQ(module.status, 403);
  EXPECT_EQ(Body(module)["code"], "module_disabled");

  // The image answer, conditional requests, ranges, HEAD.
  testing::HttpResponse r = Get(alice_token_, url + "?w=720");
  EXPECT_EQ(r.body, bytes);
  EXPECT_EQ(r.header.Get("Content-Type"), "image/jpeg");
  // The age is 604800 seconds, seven days. "private" keeps the image out of shared caches, which
  // matters because access depends on the account.
  EXPECT_EQ(r.header.Get("Cache-Control"), "private, max-age=604800, immutable");
  EXPECT_EQ(r.header.Get("Content-Security-Policy"), "default-src 'none'");
  EXPECT_EQ(r.header.Get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.header.Get("Content-Length"), "1000");
  // With no ETag, Last-Modified is what a client has to revalidate with, hence the assertion that
  // it is not empty.
  EXPECT_FALSE(r.header.Has("ETag"));
  const std::string modified = r.header.Get("Last-Modified");
  ASSERT_FALSE(modified.empty());
  const std::string bearer = "Authorization: Bearer " + alice_token_;
  testing::HttpResponse same = server_->Do("GET", url + "?w=720", {bearer, "If-Modified-Since: " + modified});
  EXPECT_EQ(same.status, 304);
  EXPECT_EQ(same.body, "");
  // Range ends are inclusive: 0-99 is 100 bytes.
  testing::HttpResponse part = server_->Do("GET", url + "?w=720", {bearer, "Range: bytes=0-99"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, bytes.substr(0, 100));
  // HEAD has to announce the same headers as GET, including a length of 1000, with an empty body.
  testing::HttpResponse head = server_->Do("HEAD", url + "?w=720", {bearer});
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  for (std::string_view h : {"Content-Type", "Cache-Control", "Content-Security-Policy", "Last-Modified",
                             "Content-Length"})
    EXPECT_EQ(head.header.Get(h), r.header.Get(h)) << h;
}

}  // namespace
}  // namespace quillmere::httpapi

namespace quillmere::httpapi {
namespace {

// The routes of search, facets, people and sagas: what the routes themselves check and
// answer (the service's behaviour is tested over the store).
TEST_F(CatalogRoutesTest, FindingRoutes) {
  // A saga with one member, Amélie, written by SQL; the collection cases and the item count below
  // depend on it.
  id::ID saga = id::New();
  Exec("INSERT INTO collections (id, source, external_id, name) VALUES (?, 'provider:tmdb', '10', 'Saga')",
       {saga.Bytes()});
  Exec("INSERT INTO item_collections (item_id, collection_id) VALUES (?, ?)", {amelie_.Bytes(), saga.Bytes()});
  const std::string col = "/api/v1/collections/" + id::Encode("col", saga);
  struct Case {
    std::string target;
    int status;
    std::string title, detail;
  };
  // A blank q is treated like a missing one. The photo case names an unknown person with a bad
  // width and gets 400, so the width is checked before the person is looked up. An unknown kind is
  // refused by the facets but ignored by the collections.
  const Case cases[] = {
      {"/api/v1/items/facets", 200, "", ""},
      {"/api/v1/items/facets?kind=series&genre=Drame", 200, "", ""},
      {"/api/v1/items/facets?year_min=0", 400, "Bad request", "year_min must be a year"},
      {"/api/v1/items/facets?kind=album", 400, "invalid query", ""},
      {"/api/v1/search?q=heat", 200, "", ""},
      {"/api/v1/search?q=%20%20", 400, "q must hold 1 to 200 characters", ""},
      {"/api/v1/search", 400, "q must hold 1 to 200 characters", ""},
      {"/api/v1/search?q=heat&limit=0", 400, "Bad request", "limit must be between 1 and 200"},
      {"/api/v1/search?q=heat&cursor=bzoxMDAwMQ", 400, "invalid query", ""},  // o:10001
      {"/api/v1/people/" + id::Encode("per", id::New()), 404, "item not found", ""},
      {"/api/v1/people/" + Itm(amelie_), 404, "Resource not found", ""},
      {"/api/v1/people/" + id::Encode("per", id::New()) + "/photo?w=100", 400, "Bad request",
       "w: 360, 720, 1440 or 2880"},
      {"/api/v1/collections?kind=nonsense", 200, "", ""},
      {"/api/v1/collections?year_min=abc", 400, "Bad request", "year_min must be a year"},
      {col, 200, "", ""},
      {col + "/artwork/logo", 404, "item not found", ""},
      {col + "/artwork/poster?w=7", 400, "Bad request", "w: 360, 720, 1440 or 2880"},
      {col + "/parts/603/poster", 404, "item not found", ""},
      {"/api/v1/collections/" + Itm(amelie_), 404, "Resource not found", ""},
  };
  for (const Case& c : cases) {
    testing::HttpResponse r = Get(admin_token_, c.target);
    EXPECT_EQ(r.status, c.status) << c.target << ": " << r.body;
    if (c.status == 200) continue;
    EXPECT_EQ(Body(r)["title"], c.title) << c.target;
    if (!c.detail.empty()) { EXPECT_EQ(Body(r)["detail"], c.detail) << c.target; }
  }
  // With no filter the facets count the same three works as the item list.
  json facets = Body(Get(admin_token_, "/api/v1/items/facets"));
  EXPECT_EQ(facets["total"], 3);
  EXPECT_TRUE(facets["genres"].is_array() && facets["years"].is_array() && facets["qualities"].is_array());
  // Confirms that the unknown kind was ignored rather than matched: the saga is still there.
  json sagas = Body(Get(admin_token_, "/api/v1/collections?kind=nonsense"));
  ASSERT_EQ(sagas["items"].size(), 1u);
  EXPECT_EQ(sagas["items"][0]["item_count"], 1);
  EXPECT_EQ(Body(Get(admin_token_, col))["name"], "Saga");
  EXPECT_EQ(server_->Get("/api/v1/search?q=heat").status, 401);
}

}  // namespace
}  // namespace quillmere::httpapi
