// The library routes over a running server: an administrator and an adult signed in, the
// library service over the same database, folders in a temporary directory, and a scan
// request that records what it is asked.
#include <gtest/gtest.h>

#include <filesystem>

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

// Every test gets its own service, handler and server, built in SetUp on top of the identity
// fixture. Requests go through Call as the administrator or as Alice; a scan the service asks for
// ends up in scans_ instead of running, and Scans hands the records to the test.
class LibraryRoutesTest : public identity::testing::ServiceTest {
 protected:
  void SetUp() override {
    // The base fixture goes first: db_, svc_ and the accounts used below come from it.
    ServiceTest::SetUp();
    std::filesystem::create_directories(tmp_.Join("data"));
    library::Options o{.data_dir = tmp_.Join("data"),
                       .bus = events::NewBus(),
                       .scan = [this](const Context&, const library::Source& s, bool full,
                                      bool force) -> Result<std::string> {
                         // The callback can run on a server thread while the test reads the list,
                         // hence the lock.
                         std::lock_guard lk(mu_);
                         // ScanRequests compares these texts literally, for example "<root>
                         // full=true force=true".
                         scans_.push_back(Sprintf("%s full=%v force=%v", s.root, full, force));
                         return id::Encode("job", id::New());
                       }};
    libraries_ = std::make_shared<library::Service>(library::sqlstore::New(*db_), o);
    handler_ = NewHandler({.logger = log_.logger(), .identity = svc_, .libraries = libraries_}).value();
    server_ = std::make_unique<TestServer>(handler_);
    admin_token_ = Login("admin@example.org", kAdminPassword).value().token;
    alice_token_ = Login("alice@example.org", kAlicePassword).value().token;
  }
  // The scan callback uses mu_ and scans_, which are declared after libraries_ and so destroyed
  // before it. Closing here happens while both still exist.
  void TearDown() override { libraries_->Close(); }

  // The content type is sent only along with a body, so a call without one, such as the plain scan
  // request, carries neither.
  testing::HttpResponse Call(const std::string& token, std::string_view method, std::string_view target,
                             std::string_view body = "", std::vector<std::string> headers = {}) {
    headers.push_back("Authorization: Bearer " + token);
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    return server_->Do(method, target, headers, body);
  }
  // Creates missing parents too and accepts a folder that already exists, so calling it twice with
  // one name gives the same path.
  std::string Dir(std::string name) {
    std::string p = tmp_.Join(name);
    std::filesystem::create_directories(p);
    return p;
  }
  // With exceptions turned off, a body that is not JSON parses to a discarded value instead of
  // throwing here.
  static json Body(const testing::HttpResponse& r) { return json::parse(r.body, nullptr, false); }
  // Always acts as the administrator. It uses EXPECT because ASSERT cannot be used in a function
  // that returns a value, so after a failure the caller still gets the error body.
  json Create(std::string name, std::vector<std::string> paths, std::string kind = "movies") {
    testing::HttpResponse r = Call(admin_token_, "POST", "/api/v1/libraries",
                                   json{{"name", name}, {"kind", kind}, {"paths", paths}}.dump());
    EXPECT_EQ(r.status, 201) << r.body;
    return Body(r);
  }
  // Takes the records and leaves the list empty, so each call returns only the scans asked for
  // since the previous one.
  std::vector<std::string> Scans() {
    std::lock_guard lk(mu_);
    return std::exchange(scans_, {});
  }
  // A film of the library with one present file, rated for that age (none: unrated).
  void AddFilm(const std::string& library, std::optional<int> age) {
    // Counts over all tests of the process, so that match keys and file names never repeat: the
    // first film is "film1" with the file "f1.mkv".
    static int n = 0;
    ++n;
    id::ID lib = id::Decode("lib", library).value();
    id::ID item = id::New(), ed = id::New(), ver = id::New();
    // ASSERT returns from this lambda only; the statements after a failed one still run.
    auto exec = [&](std::string sql, sqlitedb::Args args) { ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), sql, args)); };
    // ?1 fills both id and root_id, making the film its own root, and ?3 serves as match key,
    // title and sort title. Without an age an empty argument is bound, which leaves the film
    // unrated.
    exec("INSERT INTO media_items (id, library_id, kind, root_id, match_key, title, sort_title, age_min, match_state, "
         "added_at, created_at, updated_at) VALUES (?1, ?2, 'movie', ?1, ?3, ?3, ?3, ?4, 'unmatched', 1, 1, 1)",
         {item.Bytes(), lib.Bytes(), "film" + std::to_string(n), age ? sqlitedb::Arg(*age) : sqlitedb::Arg()});
    // Each row refers to the one before it, from item to edition to version to file, so the order
    // of the inserts matters.
    exec("INSERT INTO editions (id, item_id, created_at) VALUES (?, ?, 1)", {ed.Bytes(), item.Bytes()});
    exec("INSERT INTO media_versions (id, edition_id, created_at) VALUES (?, ?, 1)", {ver.Bytes(), ed.Bytes()});
    // The SELECT picks one source of the library. For a library without sources it would yield no
    // row and insert no file, without an error. Every file is 100 bytes, which the size total in
    // WhoSeesWhatAndCounts relies on.
    exec("INSERT INTO media_files (id, source_id, rel_path, size_bytes, mtime, presence, presence_since, "
         "first_seen_at, last_seen_at, created_at, updated_at, version_id) "
         "SELECT ?, id, ?, 100, 1, 'present', 1, 1, 1, 1, 1, ? FROM library_sources WHERE library_id = ? LIMIT 1",
         {id::New().Bytes(), "f" + std::to_string(n) + ".mkv", ver.Bytes(), lib.Bytes()});
  }

  LogCapture log_;
  std::shared_ptr<library::Service> libraries_;
  http::Handler handler_;
  std::unique_ptr<TestServer> server_;
  std::string admin_token_, alice_token_;
  // Guards scans_.
  std::mutex mu_;
  std::vector<std::string> scans_;
};

TEST_F(LibraryRoutesTest, CreateAndItsRefusals) {
  std::string media = Dir("media"), films = Dir("media/films");
  // dump() escapes the tab, so the request is valid JSON and the refusal comes from the name
  // check, not from the parser.
  std::string tab_name = "Fi\tlms";
  // Bad values give 422 with a title that names the field, while an unknown member such as "owner"
  // gives 400. The limits are tested one step beyond: 81 characters and 33 folders. Those 33 are
  // all the same folder, yet the answer is about their number, so the count is checked before
  // overlaps.
  struct Case {
    json body;
    int status;
    std::string title;
  } cases[] = {
      {{{"name", "Films"}, {"kind", "movies"}, {"paths", {media, films}}},
       422,
       "paths: " + films + ": two folders of this request overlap"},
      {{{"name", "Films"}, {"kind", "movies"}, {"paths", json::array()}}, 422, "paths: 1 to 32 folders"},
      {{{"name", "Films"}, {"kind", "movies"}, {"paths", std::vector<std::string>(33, media)}},
       422,
       "paths: 1 to 32 folders"},
      {{{"name", "Films"}, {"kind", "Movies"}, {"paths", {media}}},
       422,
       "kind: expected movies, series, music or personal"},
      {{{"name", std::string(81, 'x')}, {"kind", "movies"}, {"paths", {media}}}, 422, "name: 1 to 80 characters"},
      {{{"name", tab_name}, {"kind", "movies"}, {"paths", {media}}}, 422, "name: control characters are not allowed"},
      {{{"name", "Films"}, {"kind", "movies"}, {"paths", {media}}, {"owner", "me"}}, 400, "Bad request"},
  };
  for (const Case& c : cases) {
    testing::HttpResponse r = Call(admin_token_, "POST", "/api/v1/libraries", c.body.dump());
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(Body(r)["title"], c.title);
    if (c.status == 422) {
      EXPECT_EQ(Body(r)["code"], "validation_failed");
    }
  }
  // None of the refused requests left a library behind or asked for a scan.
  EXPECT_EQ(Body(Call(admin_token_, "GET", "/api/v1/libraries")), json::array());
  EXPECT_TRUE(Scans().empty());
  // This body would be a 422 for the administrator; Alice gets 403, so the permission is checked
  // before the content.
  EXPECT_EQ(Call(alice_token_, "POST", "/api/v1/libraries", cases[0].body.dump()).status, 403);

  json lib = Create("Films", {media, Dir("more")});
  EXPECT_EQ(lib["name"], "Films");
  ASSERT_EQ(lib["admin"]["sources"].size(), 2u);
  for (const json& s : lib["admin"]["sources"]) EXPECT_EQ(s["state"], "online");
  // Creating a library asks for one scan per source.
  EXPECT_EQ(Scans().size(), 2u);
  // Names are compared without regard to case and across kinds: "films" as series collides with
  // "Films" as movies.
  testing::HttpResponse taken = Call(admin_token_, "POST", "/api/v1/libraries",
                                     json{{"name", "films"}, {"kind", "series"}, {"paths", {Dir("x")}}}.dump());
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(Body(taken)["title"], "a library already has this name");
}

TEST_F(LibraryRoutesTest, TestPath) {
  std::string used = Dir("used");
  Create("Films", {used});
  // A link is judged by where it leads, so a harmless name pointing to /proc is still a system
  // folder.
  std::string link = tmp_.Join("proc-link");
  ASSERT_EQ(::symlink("/proc", link.c_str()), 0);
  struct Case {
    std::string path, code;
    // Whether the folder itself was looked at. Paths refused by rule are not probed and have
    // neither state nor filesystem; a missing folder passes the rules and fails only at the probe.
    bool probed;
  } cases[] = {
      {"srv/media", "relative_path", false},
      {"/", "whole_drive", false},
      {"/etc/media", "system_folder", false},
      {link, "system_folder", false},
      {tmp_.Join("data"), "data_directory", false},
      {used + "/inner", "overlaps_source", false},
      {tmp_.Join("missing"), "unavailable", true},
      {Dir("good"), "", true},
  };
  for (const Case& c : cases) {
    testing::HttpResponse r = Call(admin_token_, "POST", "/api/v1/libraries/test-path", json{{"path", c.path}}.dump());
    // An unusable folder is still a successful answer; the verdict is in the body.
    ASSERT_EQ(r.status, 200) << r.body;
    json b = Body(r);
    EXPECT_EQ(b["usable"], c.code.empty()) << c.path;
    EXPECT_EQ(b.value("problem_code", ""), c.code) << c.path;
    // Indexing a mutable json object adds a null for a missing key, so an absent field and an
    // explicit null both pass.
    EXPECT_EQ(b["problem"].is_null(), c.code.empty()) << c.path;
    EXPECT_EQ(b["state"].is_null(), !c.probed) << c.path;
    EXPECT_EQ(b["filesystem"].is_null(), !c.probed) << c.path;
    if (!c.probed) {
      EXPECT_EQ(b["entries_sampled"], 0);
    }
  }
  json rel = Body(Call(admin_token_, "POST", "/api/v1/libraries/test-path", R"({"path":"srv/media"})"));
  EXPECT_EQ(rel["path"], "srv/media");
  EXPECT_EQ(rel["problem"], "an absolute path is required");
  // The message names the system directory that was matched, not the path that was asked about.
  EXPECT_EQ(Body(Call(admin_token_, "POST", "/api/v1/libraries/test-path", R"({"path":"/etc/x"})"))["problem"],
            "system directory /etc");
}

// The folder browser is its own route, never a library whose id would be "browse".
TEST_F(LibraryRoutesTest, Browse) {
  std::string top = Dir("top");
  Dir("top/films");
  testing::HttpResponse places = Call(admin_token_, "GET", "/api/v1/libraries/browse");
  ASSERT_EQ(places.status, 200) << places.body;
  // Without a path the route lists places to start from. The root is shown, but with the reason
  // why it cannot be chosen.
  EXPECT_EQ(Body(places)["entries"][0]["name"], "/");
  EXPECT_EQ(Body(places)["entries"][0]["reason_code"], "whole_drive");
  EXPECT_TRUE(Body(places)["parent"].is_null());
  // When path is given twice, the first one counts and /etc is ignored.
  json listing = Body(Call(admin_token_, "GET", "/api/v1/libraries/browse?path=" + top + "&path=/etc"));
  EXPECT_EQ(listing["path"], top);
  ASSERT_EQ(listing["entries"].size(), 1u);
  EXPECT_EQ(listing["entries"][0]["name"], "films");
  EXPECT_FALSE(listing["truncated"]);
  // A relative path is invalid input, the data directory exists but is forbidden, and a missing
  // folder is not found.
  struct Case {
    std::string query;
    int status;
  } cases[] = {{"?path=relative", 422}, {"?path=" + tmp_.Join("data"), 403}, {"?path=" + tmp_.Join("nope"), 404}};
  for (const Case& c : cases) {
    EXPECT_EQ(Call(admin_token_, "GET", "/api/v1/libraries/browse" + c.query).status, c.status) << c.query;
  }
  EXPECT_EQ(Call(alice_token_, "GET", "/api/v1/libraries/browse").status, 403);
}

TEST_F(LibraryRoutesTest, WhoSeesWhatAndCounts) {
  json a = Create("Alpha", {Dir("a")});
  json b = Create("Beta", {Dir("b")});
  // Three films rated 12, 16 and not at all. With a limit of 12 Alice counts only the first: 16 is
  // too high and an unrated film is hidden as well.
  AddFilm(a["id"], 12);
  AddFilm(a["id"], 16);
  AddFilm(a["id"], std::nullopt);
  SetPolicy(alice_, [&](identity::Policy& p) {
    p.all_libraries = false;
    // The policy holds decoded ids, while the API gives out the public text form.
    p.library_ids = {id::Decode("lib", a["id"].get<std::string>()).value()};
    p.age_limit = "12";
  });
  json seen = Body(Call(alice_token_, "GET", "/api/v1/libraries"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["id"], a["id"]);
  EXPECT_FALSE(seen[0].contains("admin"));
  EXPECT_EQ(seen[0]["item_count"], 1);
  // A library outside her policy looks to Alice just like one that does not exist.
  EXPECT_EQ(Call(alice_token_, "GET", "/api/v1/libraries/" + b["id"].get<std::string>()).status, 404);

  // "none" means no limit, so all three films count, the unrated one included. "all" is the
  // strictest value and here leaves nothing.
  SetPolicy(alice_, [&](identity::Policy& p) { p.age_limit = "none"; });
  EXPECT_EQ(Body(Call(alice_token_, "GET", "/api/v1/libraries"))[0]["item_count"], 3);
  SetPolicy(alice_, [&](identity::Policy& p) { p.age_limit = "all"; });
  EXPECT_EQ(Body(Call(alice_token_, "GET", "/api/v1/libraries"))[0]["item_count"], 0);

  json all = Body(Call(admin_token_, "GET", "/api/v1/libraries"));
  ASSERT_EQ(all.size(), 2u);
  // The administrator's counts ignore Alice's policy. Three files of 100 bytes make 300.
  EXPECT_EQ(all[0]["item_count"], 3);
  EXPECT_EQ(all[0]["admin"]["file_count"], 3);
  EXPECT_EQ(all[0]["admin"]["size_bytes"], 300);
  EXPECT_EQ(all[0]["admin"]["sources"][0]["disk"].is_string(), true);

  // A malformed id and a well-formed id of another type get the general title. Only a proper
  // library id reaches the lookup and gets "library not found".
  struct Case {
    std::string target;
    int status;
    std::string title;
  } paths[] = {{"/api/v1/libraries/lib_x", 404, "Resource not found"},
               {"/api/v1/libraries/" + id::Encode("lib", id::New()), 404, "library not found"},
               {"/api/v1/libraries/" + id::Encode("src", id::New()), 404, "Resource not found"}};
  for (const Case& c : paths) {
    testing::HttpResponse r = Call(admin_token_, "GET", c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(Body(r)["title"], c.title) << c.target;
  }
  EXPECT_EQ(server_->Get("/api/v1/libraries").status, 401);
}

TEST_F(LibraryRoutesTest, ChangeAndDelete) {
  json lib = Create("Films", {Dir("f1")});
  const std::string path = "/api/v1/libraries/" + lib["id"].get<std::string>();
  // An empty change is answered as if the name were missing, just like an explicit null.
  testing::HttpResponse empty = Call(admin_token_, "PATCH", path, "{}");
  EXPECT_EQ(empty.status, 422);
  EXPECT_EQ(Body(empty)["title"], "name: 1 to 80 characters");
  EXPECT_EQ(Body(Call(admin_token_, "PATCH", path, R"({"name": null})"))["title"], "name: 1 to 80 characters");
  // A refused name changes no option given with it.
  EXPECT_EQ(Call(admin_token_, "PATCH", path, R"({"name":"a\tb","accepts_downloads":true})").status, 422);
  EXPECT_FALSE(Body(Call(admin_token_, "GET", path))["accepts_downloads"]);
  json changed = Body(Call(admin_token_, "PATCH", path, R"({"name":"Cinéma","accepts_downloads":true})"));
  EXPECT_EQ(changed["name"], "Cinéma");
  EXPECT_TRUE(changed["accepts_downloads"]);
  // Once an option is given, the name may be left out and stays as it was.
  json prev = Body(Call(admin_token_, "PATCH", path, R"({"previews_enabled":true})"));
  EXPECT_EQ(prev["name"], "Cinéma");
  EXPECT_TRUE(prev["admin"]["previews_enabled"]);
  EXPECT_EQ(Call(admin_token_, "PATCH", path, R"({"colour":"red"})").status, 400);
  Create("Séries", {Dir("s1")});
  // The check for taken names holds for renaming too, again regardless of case and kind.
  testing::HttpResponse taken = Call(admin_token_, "PATCH", path, R"({"name":"séries"})");
  EXPECT_EQ(taken.status, 409) << taken.body;
  EXPECT_EQ(Body(taken)["title"], "a library already has this name");

  // Sources: add one (201 with the library's view), remove with confirmations.
  testing::HttpResponse added =
      Call(admin_token_, "POST", path + "/sources", json{{"path", Dir("f2")}}.dump());
  ASSERT_EQ(added.status, 201) << added.body;
  json sources = Body(added)["admin"]["sources"];
  ASSERT_EQ(sources.size(), 2u);
  std::string s1 = sources[0]["id"], s2 = sources[1]["id"];
  // The folder is already a source of this library, so adding it again is refused.
  EXPECT_EQ(Call(admin_token_, "POST", path + "/sources", json{{"path", Dir("f2")}}.dump()).status, 422);
  // The confirmation must repeat the id of the very source being deleted; that of its sibling
  // gives 428 and deletes nothing.
  EXPECT_EQ(Call(admin_token_, "DELETE", path + "/sources/" + s1, "", {"X-Confirm-Delete: " + s2}).status, 428);
  EXPECT_EQ(Call(admin_token_, "DELETE", path + "/sources/" + s1, "", {"X-Confirm-Delete: " + s1}).status, 204);
  // With s1 gone this is the only source left, and even a correct confirmation does not allow
  // removing it.
  testing::HttpResponse last = Call(admin_token_, "DELETE", path + "/sources/" + s2, "", {"X-Confirm-Delete: " + s2});
  EXPECT_EQ(last.status, 409);
  EXPECT_EQ(Body(last)["title"], "a library needs at least one source; delete the library instead");

  // Deletion: the library's own public id only.
  id::ID lid = id::Decode("lib", lib["id"].get<std::string>()).value();
  // Three confirmations that must fail: none, the library's id in its decoded text form, and the
  // id of a source.
  for (std::vector<std::string> h : {std::vector<std::string>{}, {"X-Confirm-Delete: " + lid.String()},
                                     {"X-Confirm-Delete: " + s2}}) {
    testing::HttpResponse r = Call(admin_token_, "DELETE", path, "", h);
    EXPECT_EQ(r.status, 428);
    EXPECT_EQ(Body(r)["title"], "this deletion must be confirmed");
  }
  // The right confirmation does not replace the permission. The library must survive this call for
  // the next one to delete it.
  EXPECT_EQ(Call(alice_token_, "DELETE", path, "", {"X-Confirm-Delete: " + lib["id"].get<std::string>()}).status,
            403);
  EXPECT_EQ(Call(admin_token_, "DELETE", path, "", {"X-Confirm-Delete: " + lib["id"].get<std::string>()}).status,
            204);
  EXPECT_EQ(Call(admin_token_, "GET", path).status, 404);
}

TEST_F(LibraryRoutesTest, ScanRequests) {
  std::string f1 = Dir("f1"), f2 = Dir("f2");
  // Creation asks for two scans of its own. They are dropped first, so that only the scans of the
  // route are compared.
  json lib = Create("Films", {f1, f2});
  (void)Scans();
  const std::string path = "/api/v1/libraries/" + lib["id"].get<std::string>() + "/scan";
  // No body means an incremental scan without force, for every source and in the order of the
  // folders.
  testing::HttpResponse r = Call(admin_token_, "POST", path);
  ASSERT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(Body(r)["job_ids"].size(), 2u);
  EXPECT_EQ(Scans(), (std::vector<std::string>{f1 + " full=false force=false", f2 + " full=false force=false"}));
  ASSERT_EQ(Call(admin_token_, "POST", path, R"({"kind":"full","force":true})").status, 202);
  // The previous records were already taken, so the first entry belongs to this request.
  EXPECT_EQ(Scans()[0], f1 + " full=true force=true");
  ASSERT_EQ(Call(admin_token_, "POST", path, R"({"kind":"incremental"})").status, 202);
  EXPECT_EQ(Scans()[0], f1 + " full=false force=false");

  // An unknown kind is a 400 with the accepted values in detail, unlike the 422 that a wrong
  // library kind gets.
  testing::HttpResponse weekly = Call(admin_token_, "POST", path, R"({"kind":"weekly"})");
  EXPECT_EQ(weekly.status, 400);
  EXPECT_EQ(Body(weekly)["detail"], "kind: expected \"full\" or \"incremental\"");
  testing::HttpResponse unknown = Call(admin_token_, "POST", path, R"({"when":"now"})");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(Body(unknown)["code"], "bad_request");
  EXPECT_EQ(Call(alice_token_, "POST", path).status, 403);
  // The list was last emptied after the incremental request, so this covers the three refused
  // ones: none asked for a scan.
  EXPECT_TRUE(Scans().empty());
}

}  // namespace
}  // namespace quillmere::httpapi
