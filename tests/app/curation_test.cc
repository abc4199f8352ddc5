// Review and curation as an administrator meets them over HTTP, on a catalogue identified
// from files in temporary folders and matched against a fake TMDB on loopback through the
// real metadata parts: the review list, matching and dismissing by hand, the provider search,
// the choice of artwork, corrections, and the deletion of a film with its files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/jobs.h"
#include "app/metadata.h"
#include "catalog/artwork.h"
#include "catalog/identify.h"
#include "catalog/service.h"
#include "catalog/sqlstore/store.h"
#include "identity/fixture.h"
#include "jobs/queue.h"
#include "library/library.h"
#include "library/sqlstore/sqlstore.h"
#include "metadata/tmdb/fake_tmdb.h"
#include "metadata/tmdb/tmdb.h"
#include "transport/httpapi/fixture.h"

namespace quillmere::app {
namespace {

using identity::testing::kAdminPassword;
using identity::testing::kAlicePassword;
using metadata::tmdb::testing::FakeTMDB;
using metadata::tmdb::testing::Fixture;
using metadata::tmdb::testing::JSON;
using metadata::tmdb::testing::Seen;
using nlohmann::json;
using quillmere::testing::Reply;

constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

// Each test starts from the same world, built by SetUp: two libraries already identified and
// matched, and an HTTP server over them. Tests act through Call, as a client would, and use Exec
// and One to set up or read rows behind the server's back. Jobs run only when a test calls Run, so
// a test decides when identification or matching happens.
class CurationTest : public identity::testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    // The answer function is in place before anything can ask the fake. A test may replace it
    // later with another call to Always.
    fake_.Always([this](const Seen& s) { return Answer(s); });
    queue_ = jobs::Queue::New(*db_, {.meter_provider = telemetry::MeterProvider::New()}).value();
    store_ = catalog::sqlstore::New(*db_);
    libraries_ = std::make_shared<library::Service>(library::sqlstore::New(*db_), library::Options{});
    std::vector<uint8_t> key(32, 3);
    parts_ = NewMetadata(ctx_, logging::Logger(),
                         {.db = db_.get(),
                          .queue = queue_,
                          .library = libraries_,
                          .box = secretbox::Box::New(key).value(),
                          .go = [](const Context& c, std::string, std::function<void(const Context&)> work) {
                            // Work meant for the background runs inside the call that starts it,
                            // so its effects are there when that call returns and the tests need
                            // no waiting.
                            work(c);
                          },
                          .cache_dir = tmp_.Join("cache"),
                          .new_tmdb_client =
                              [this](metadata::tmdb::Options o) {
                                // The key and the language come from the stored settings. The fake
                                // supplies the remaining options, which keeps the requests on
                                // loopback.
                                return metadata::tmdb::New(fake_.OptionsFor(o.key, o.language));
                              },
                          .catalog = store_})
                 .value();
    // A setting is passed as JSON text, so the key goes in with its quotes through dump. This has
    // to come before the metadata.match runs below, which need the provider enabled.
    ASSERT_TRUE(parts_->mods->Update(ctx_, "metadata.tmdb", true, {{"api_key", json(std::string(kKey)).dump()}},
                                     std::nullopt));
    in_ = HandlerInputs{.queue = queue_,
                        .db = db_.get(),
                        .catalog = store_,
                        .identifier = catalog::NewIdentifier(false, store_, logging::Logger()),
                        .library = libraries_,
                        .metadata = parts_};
    // The handlers are indexed by job type so that Run can call one directly by its name, without
    // a worker taking the job from the queue.
    for (const jobs::HandlerSpec& s : HandlerTable(in_)) handlers_[s.type] = s;

    // The catalogue service as the api role wires it.
    catalog_ = catalog::NewService(store_, [lib = libraries_](const Context& c, const identity::Principal& p) {
      return lib->VisibleIDs(c, p);
    });
    // Each reported library is appended, so a test that checks the reports clears the list just
    // before the call it observes.
    catalog_->SetOnChange([this](const id::ID& l) { changed_.push_back(l); });
    catalog_->SetReview(store_, parts_->Choose());
    catalog_->SetCuration(store_, parts_->Lookup());

    // The three films give three outcomes of matching: Matrix has one candidate, Solaris has two
    // of the same name and no year in its path to separate them, and Zzyzx Qwerty has none.
    films_ = Library("Films", "movies",
                     {"Matrix (1999)/Matrix.1999.mkv", "Solaris/Solaris.mkv", "Zzyzx Qwerty (2020)/Zzyzx.Qwerty.2020.mkv"});
    series_ = Library("Séries", "series", {"Zzyzx Show/Season 1/Zzyzx.Show.S01E01.mkv"});
    // The order matters: identification turns the pending file rows into works, matching then
    // looks those works up at the provider, and only after that can Work find their ids by title.
    // The first job takes a source id, the second a library id.
    ASSERT_TRUE(Run("catalog.identify", json{{"source_id", id::Encode("src", sources_.at(films_))}}.dump()));
    ASSERT_TRUE(Run("catalog.identify", json{{"source_id", id::Encode("src", sources_.at(series_))}}.dump()));
    ASSERT_TRUE(Run("metadata.match", json{{"library_id", id::Encode("lib", films_)}}.dump()));
    ASSERT_TRUE(Run("metadata.match", json{{"library_id", id::Encode("lib", series_)}}.dump()));
    matrix_ = Work("Matrix");
    solaris_ = Work("Solaris");
    zzyzx_ = Work("Zzyzx Qwerty");
    show_ = Work("Zzyzx Show");

    // The server comes after the catalogue service has received its review and curation parts, and
    // the logins fill the tokens that Call needs.
    server_ = std::make_unique<httpapi::TestServer>(httpapi::NewHandler({.logger = log_.logger(),
                                                                          .identity = svc_,
                                                                          .libraries = libraries_,
                                                                          .catalog = catalog_,
                                                                          .artwork = parts_->cache})
                                                         .value());
    admin_token_ = Login("admin@example.org", kAdminPassword).value().token;
    alice_token_ = Login("alice@example.org", kAlicePassword).value().token;
  }

  // The fake TMDB: Matrix is found surely, Solaris twice under one name, nothing else.
  Reply Answer(const Seen& s) {
    // The path is part of the body, so two different images never have the same bytes.
    if (s.path.starts_with("/t/p/")) return Reply{.headers = {{"Content-Type", "image/jpeg"}}, .body = "\xFF\xD8\xFF" + s.path};
    // Requests without a query parameter get an empty string here, since at would throw on a
    // missing key.
    std::string query = s.query.contains("query") ? s.query.at("query") : "";
    if (s.path == "/configuration") return JSON(Fixture("configuration.json"));
    // The comparison is exact, so this answer is reached only if identification reduced "Matrix
    // (1999)/Matrix.1999.mkv" to the bare title "Matrix".
    if (s.path == "/search/movie" && query == "Matrix")
      return JSON(R"({"results":[{"id":603,"title":"Matrix","original_title":"The Matrix",)"
                  R"("release_date":"1999-03-30","popularity":50,"poster_path":"/matrixPoster.jpg"}]})");
    if (s.path == "/search/movie" && query == "Solaris")
      return JSON(R"({"results":[{"id":593,"title":"Solaris","release_date":"1972-03-20","popularity":10,)"
                  R"("overview":"Kelvin","poster_path":"/sol72.jpg"},)"
                  R"({"id":2103,"title":"Solaris","release_date":"2002-11-27","popularity":9}]})");
    // This catch-all must stay below the two film searches, or it would hide them. An empty result
    // with status 200 means that the provider was asked and knows nothing, which is different from
    // a provider that fails.
    if (s.path.starts_with("/search/")) return JSON(R"({"results":[]})");
    if (s.path == "/movie/603") return JSON(Fixture("movie.json"));
    if (s.path == "/movie/593") {
      std::string body = Fixture("movie.json");
      // Solaris borrows the details of Matrix with its own identity written over them. Each pair
      // replaces only the first occurrence it finds, so the IMDb id is listed twice to reach a
      // second one; a pair that finds nothing leaves the body as it is.
      for (auto [from, to] : {std::pair{"\"id\": 603", "\"id\": 593"}, std::pair{"tt0133093", "tt0069293"},
                              std::pair{"tt0133093", "tt0069293"}, std::pair{"\"Matrix\"", "\"Solaris\""},
                              std::pair{"1999-03-30", "1972-03-20"}}) {
        size_t at = body.find(from);
        if (at != std::string::npos) body.replace(at, std::string(from).size(), to);
      }
      return JSON(body);
    }
    if (s.path == "/movie/603/images" || s.path == "/movie/593/images") {
      // The details of the film still answer while this flag is set; only the image list fails.
      if (fail_images_) return JSON(R"({"status_message":"oops"})", 500);
      return JSON(Fixture("images.json"));
    }
    return JSON(R"({"status_code":34,"status_message":"not found"})", 404);
  }

  // Writes the library and its single source straight into the database, then adds the files. The
  // source and the root are remembered by library id, because the jobs and the tests that add
  // files later need them.
  id::ID Library(const std::string& name, const std::string& kind, const std::vector<std::string>& files) {
    id::ID lib = id::New(), src = id::New();
    std::string root = tmp_.Join(name);
    Exec("INSERT INTO libraries (id, name, kind, created_at, updated_at) VALUES (?, ?, ?, 1, 1)",
         {lib.Bytes(), name, kind});
    Exec("INSERT INTO library_sources (id, library_id, root_path, state, state_since, created_at) "
         "VALUES (?, ?, ?, 'online', 1, 1)",
         {src.Bytes(), lib.Bytes(), root});
    for (const std::string& f : files) AddFile(src, root, f);
    sources_[lib] = src;
    roots_[lib] = root;
    return lib;
  }
  // A file on disk and its row, waiting for identification.
  id::ID AddFile(const id::ID& src, const std::string& root, const std::string& rel) {
    std::filesystem::path p = std::filesystem::path(root) / rel;
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    id::ID file = id::New();
    // Size and times are fixed figures, not read from the disk. The state 'pending' is what leaves
    // the file for the next catalog.identify run.
    Exec("INSERT INTO media_files (id, source_id, rel_path, size_bytes, mtime, presence, presence_since, "
         "first_seen_at, last_seen_at, created_at, updated_at, identify_state) "
         "VALUES (?, ?, ?, 100, 1, 'present', 1, 1, 1, 1, 1, 'pending')",
         {file.Bytes(), src.Bytes(), rel});
    return file;
  }
  // A failed assertion here leaves only this function: the test is marked as failed but its next
  // lines still run. The assertion is also why this returns void, which ASSERT_TRUE requires.
  void Exec(const std::string& sql, const sqlitedb::Args& args = {}) {
    ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), sql, args)) << sql;
  }
  // Returns one row as text, with the columns joined by "|". A null column reads "NULL" while an
  // empty text reads as nothing, so a row of 5, '' and null gives "5||NULL". A failed query
  // returns its message after "error: ", so the comparison in the test shows what went wrong.
  std::string One(const std::string& sql, const sqlitedb::Args& args = {}) {
    std::string out;
    Result<int> s = sqlitedb::QueryOne<int>(ctx_, db_->Reader(), sql, args, [&](sqlitedb::Rows& rows, int&) -> Status {
      for (int i = 0; i < rows.ColumnCount(); i++) {
        sqlitedb::Value v;
        TRY(rows.ScanColumn(i, v));
        if (i) out += "|";
        if (auto* n = std::get_if<int64_t>(&v)) out += std::to_string(*n);
        if (auto* t = std::get_if<std::string>(&v)) out += *t;
        if (std::holds_alternative<std::monostate>(v)) out += "NULL";
      }
      return Ok();
    });
    return s ? out : "error: " + s.error().Message();
  }
  // The first item the statement selects.
  id::ID IdOf(const std::string& sql, const std::string& arg) {
    Result<sqlitedb::Bytes> b = sqlitedb::QueryOne<sqlitedb::Bytes>(
        ctx_, db_->Reader(), sql, {arg}, [](sqlitedb::Rows& r, sqlitedb::Bytes& x) { return r.Scan(x); });
    // This failure does not stop the test: the caller gets a default id and carries on, and the
    // message names the value that was searched.
    EXPECT_TRUE(b) << arg;
    return b ? id::FromBytes(*b).value() : id::ID();
  }
  // Limited to items without a parent, so a title can only name a whole work and not something
  // inside it.
  id::ID Work(const std::string& title) {
    return IdOf("SELECT id FROM media_items WHERE parent_id IS NULL AND title = ?", title);
  }
  id::ID Kind(const std::string& kind) {
    // Ordering by id makes the choice the same at each call when several items share the kind.
    return IdOf("SELECT id FROM media_items WHERE kind = ? ORDER BY id LIMIT 1", kind);
  }
  // Calls the handler in the test's own thread with a lease made up for the occasion, so the
  // result comes back directly and nothing is enqueued. An unknown type throws from at.
  Result<std::string> Run(const std::string& type, const std::string& payload) {
    jobs::Lease lease{.job_id = id::New(), .type = type, .payload = payload, .attempt = 1};
    return handlers_.at(type).handler(ctx_, lease, nullptr);
  }

  static std::string Itm(const id::ID& id) { return id::Encode("itm", id); }
  // An empty token stands for the administrator, so this helper cannot send an anonymous request.
  // A JSON content type is added only when there is a body.
  testing::HttpResponse Call(const std::string& method, const std::string& target, const std::string& body = "",
                             std::vector<std::string> headers = {}, const std::string& token = "") {
    headers.push_back("Authorization: Bearer " + (token.empty() ? admin_token_ : token));
    if (!body.empty()) headers.push_back("Content-Type: application/json");
    return server_->Do(method, target, headers, body);
  }
  // Parsing without exceptions gives a discarded value for an empty or broken body. Problem then
  // finds no object and returns the status with an empty title, such as "204 ", instead of ending
  // the test with a throw.
  static json Body(const testing::HttpResponse& r) { return json::parse(r.body, nullptr, false); }
  // "status title" of an answer.
  static std::string Problem(const testing::HttpResponse& r) {
    json b = Body(r);
    std::string title = b.is_object() && b.contains("title") ? b["title"].get<std::string>() : "";
    return std::to_string(r.status) + " " + title;
  }
  std::vector<std::string> ReviewTitles() {
    testing::HttpResponse r = Call("GET", "/api/v1/admin/catalog/review");
    EXPECT_EQ(r.status, 200) << r.body;
    std::vector<std::string> out;
    // The parsed answer needs a name: before C++23, a loop over a member of a temporary would read
    // it after it is destroyed.
    json body = Body(r);
    for (const json& e : body["items"]) out.push_back(e["item"]["title"].get<std::string>());
    // Sorted so that the tests compare which works are listed and say nothing about the order of
    // the review.
    std::sort(out.begin(), out.end());
    return out;
  }

  httpapi::LogCapture log_;
  FakeTMDB fake_;
  // Atomic because a test sets it while the fake, which may answer from another thread, reads it.
  std::atomic<bool> fail_images_ = false;
  std::shared_ptr<jobs::Queue> queue_;
  std::shared_ptr<catalog::sqlstore::Store> store_;
  std::shared_ptr<library::Service> libraries_;
  std::shared_ptr<MetadataParts> parts_;
  HandlerInputs in_;
  std::map<std::string, jobs::HandlerSpec> handlers_;
  std::map<id::ID, id::ID> sources_;
  std::map<id::ID, std::string> roots_;
  std::shared_ptr<catalog::Service> catalog_;
  std::vector<id::ID> changed_;
  // Members are destroyed in reverse order, so the server goes before the services, the fake and
  // the log declared above it. Keep it below them.
  std::unique_ptr<httpapi::TestServer> server_;
  std::string admin_token_, alice_token_;
  id::ID films_, series_, matrix_, solaris_, zzyzx_, show_;
};

TEST_F(CurationTest, TheReviewIsSettledByHand) {
  // Solaris is ambiguous; Zzyzx and the show were asked without a match; Matrix was found.
  EXPECT_EQ(ReviewTitles(), (std::vector<std::string>{"Solaris", "Zzyzx Qwerty", "Zzyzx Show"}));
  testing::HttpResponse r = Call("GET", "/api/v1/admin/catalog/review");
  json review = Body(r);
  for (const json& e : review["items"]) {
    if (e["item"]["title"] == "Solaris") {
      ASSERT_EQ(e["candidates"].size(), 2u) << e.dump();
      for (const json& c : e["candidates"]) {
        // Both candidates carry exactly the searched title and the file gives no year to compare,
        // so they score the same and neither can be taken automatically.
        EXPECT_EQ(c["score"], 0.85);
        if (c["external_id"] == "593") {
          // The whole object is compared, so an added or missing field fails too. The poster
          // address leads to this server's own image route, with the provider's path escaped:
          // "/sol72.jpg" becomes "%2Fsol72.jpg".
          EXPECT_EQ(c, (json{{"provider", "tmdb"},
                             {"external_id", "593"},
                             {"title", "Solaris"},
                             {"year", 1972},
                             {"score", 0.85},
                             {"overview", "Kelvin"},
                             {"poster_url", "/api/v1/admin/metadata/image?provider=tmdb&path=%2Fsol72.jpg"}}));
        } else {
          // The other candidate, 2103, has no poster_path in the fake's answer, and the field is
          // then left out rather than sent empty.
          EXPECT_FALSE(c.contains("poster_url")) << c.dump();
        }
      }
    } else {
      EXPECT_EQ(e["candidates"], json::array()) << e.dump();
    }
  }
  // Only the works of libraries the administrator sees: not those of another account's
  // private library.
  Exec("UPDATE libraries SET kind = 'private', owner_account_id = ? WHERE id = ?", {alice_.Bytes(), series_.Bytes()});
  EXPECT_EQ(ReviewTitles(), (std::vector<std::string>{"Solaris", "Zzyzx Qwerty"}));
  // The library is given back before going on, because later checks expect the show to be listed
  // again.
  Exec("UPDATE libraries SET kind = 'series', owner_account_id = NULL WHERE id = ?", {series_.Bytes()});

  // Matching by hand: the match body's rule first, then the work.
  struct Bad {
    std::string body, want;
  } bad[] = {
      {R"({"provider":"TMDB","external_id":"593"})", "400 Bad request"},
      {R"({"provider":"tmdb","external_id":")" + std::string(33, '1') + R"("})", "400 Bad request"},
      {R"({"provider":"tmdb","external_id":""})", "400 Bad request"},
      {R"({"provider":"tmdb","external_id":"593","extra":1})", "400 Bad request"},
  };
  // The provider name is case-sensitive, the id must be neither empty nor 33 digits long, and an
  // unknown field is refused. Solaris stays unmatched through all of these, which the successful
  // match below relies on.
  for (const Bad& b : bad) {
    r = Call("POST", "/api/v1/admin/items/" + Itm(solaris_) + "/match", b.body);
    EXPECT_EQ(Problem(r), b.want) << b.body;
  }
  r = Call("POST", "/api/v1/admin/items/" + Itm(solaris_) + "/match", R"({"provider":"TMDB","external_id":"593"})");
  EXPECT_EQ(Body(r)["detail"], "provider must be tmdb and external_id a TMDB id");
  // The body is valid here, so the refusal comes from the kind of item and not from the shape of
  // the request.
  r = Call("POST", "/api/v1/admin/items/" + Itm(Kind("episode")) + "/match", R"({"provider":"tmdb","external_id":"1"})");
  EXPECT_EQ(Problem(r), "422 only films and series are matched");

  changed_.clear();
  r = Call("POST", "/api/v1/admin/items/" + Itm(solaris_) + "/match", R"({"provider":"tmdb","external_id":"593"})");
  ASSERT_EQ(r.status, 200) << r.body;
  json d = Body(r);
  EXPECT_EQ(d["title"], "Solaris");
  EXPECT_EQ(d["year"], 1972);
  // A match chosen by hand still ends in the state "auto" with no manual field: the values come
  // from the provider, and only the choice was the administrator's. The IMDb id is the one Answer
  // wrote into the borrowed details.
  EXPECT_EQ(d["admin"], (json{{"match_state", "auto"},
                              {"manual_fields", json::array()},
                              {"external_ids", {{"imdb", "tt0069293"}, {"tmdb", "593"}}}}));
  // One match reports its library exactly once.
  EXPECT_EQ(changed_, std::vector<id::ID>{films_});
  EXPECT_EQ(ReviewTitles(), (std::vector<std::string>{"Zzyzx Qwerty", "Zzyzx Show"}));

  // Dismissing keeps the work as it is.
  r = Call("DELETE", "/api/v1/admin/catalog/review/" + Itm(zzyzx_));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["title"], "Zzyzx Qwerty");
  EXPECT_EQ(Body(r)["admin"]["match_state"], "manual");
  // Dismissing also pins the title, which is why it appears among the manual fields although
  // nobody corrected it.
  EXPECT_EQ(Body(r)["admin"]["manual_fields"], json::array({"title"}));
  EXPECT_EQ(ReviewTitles(), (std::vector<std::string>{"Zzyzx Show"}));
  // One work was dismissed just above and the other was matched during SetUp, so neither is
  // waiting. A second dismissal is therefore an error and not a silent success.
  for (const id::ID& w : {zzyzx_, matrix_}) {
    r = Call("DELETE", "/api/v1/admin/catalog/review/" + Itm(w));
    EXPECT_EQ(Problem(r), "422 this work is not waiting to be identified");
  }
  // Not in the detail page of a non-administrator.
  r = Call("GET", "/api/v1/items/" + Itm(matrix_), "", {}, alice_token_);
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_FALSE(Body(r).contains("admin"));
}

// A dismissed series stays dismissed when a new episode arrives and is identified: it keeps
// its state and does not come back to the review or to matching.
TEST_F(CurationTest, ADismissedSeriesStaysDismissedWhenAnEpisodeArrives) {
  testing::HttpResponse r = Call("DELETE", "/api/v1/admin/catalog/review/" + Itm(show_));
  ASSERT_EQ(r.status, 200) << r.body;
  AddFile(sources_.at(series_), roots_.at(series_), "Zzyzx Show/Season 1/Zzyzx.Show.S01E02.mkv");
  ASSERT_TRUE(Run("catalog.identify", json{{"source_id", id::Encode("src", sources_.at(series_))}}.dump()));
  // Two episodes prove that the new file was really identified and added. Without this, the
  // unchanged state checked next could simply mean that nothing had happened.
  EXPECT_EQ(One("SELECT count(*) FROM media_items WHERE kind = 'episode'"), "2");
  EXPECT_EQ(One("SELECT match_state FROM media_items WHERE id = ?", {show_.Bytes()}), "manual");
  EXPECT_EQ(ReviewTitles(), (std::vector<std::string>{"Solaris", "Zzyzx Qwerty"}));
  // Matching passes it by.
  ASSERT_TRUE(Run("metadata.match", json{{"library_id", id::Encode("lib", series_)}}.dump()));
  EXPECT_EQ(One("SELECT match_state FROM media_items WHERE id = ?", {show_.Bytes()}), "manual");
}

TEST_F(CurationTest, TheProviderIsSearched) {
  struct Case {
    std::string query, want;
  } cases[] = {
      {"?kind=movie&q=" + std::string(201, 'a'), "422 q: 1 to 200 characters"},
      {"?kind=movie&q=%20%20%20", "422 q: 1 to 200 characters"},
      {"?kind=movie", "422 q: 1 to 200 characters"},
      {"?kind=season&q=Solaris", "422 kind: movie or series"},
      {"?kind=movie&q=Solaris&year=1879", "400 Bad request"},
      {"?kind=movie&q=Solaris&year=19x", "400 Bad request"},
  };
  // A query of spaces only or no query at all is refused just like one that is too long. An
  // unknown kind gets a 422 that names the field, while a bad year fails earlier, as a malformed
  // request with a 400.
  for (const Case& c : cases) {
    testing::HttpResponse r = Call("GET", "/api/v1/admin/metadata/search" + c.query);
    EXPECT_EQ(Problem(r), c.want) << c.query;
  }
  std::string accented;
  // Each "é" takes two bytes in UTF-8, so this query holds 200 characters in 400 bytes. Its
  // acceptance shows that the limit counts characters and not bytes.
  for (int i = 0; i < 200; i++) accented += "%C3%A9";
  testing::HttpResponse r = Call("GET", "/api/v1/admin/metadata/search?kind=movie&q=" + accented);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r), (json{{"items", json::array()}}));

  // The fake answers only to "Solaris" without spaces, so getting two results also shows that the
  // query was trimmed before it was sent.
  r = Call("GET", "/api/v1/admin/metadata/search?kind=movie&q=%20Solaris%20&year=2002");
  ASSERT_EQ(r.status, 200) << r.body;
  json items = Body(r)["items"];
  ASSERT_EQ(items.size(), 2u) << items.dump();
  // The year decides between two equal names.
  EXPECT_EQ(items[0]["external_id"], "2103");
  // The fake ignores the year and lists 593 first, with the higher popularity. The order seen here
  // therefore comes from the scoring: 2002 agrees with the release date of 2103 and not with 1972.
  EXPECT_EQ(items[0]["year"], 2002);
  EXPECT_FALSE(items[0].contains("poster_url"));
  // The fake gives no original title for these two, and the field is left out like the missing
  // poster.
  EXPECT_FALSE(items[0].contains("original_title"));
  EXPECT_GT(items[0]["score"].get<double>(), items[1]["score"].get<double>());
  EXPECT_EQ(items[1]["overview"], "Kelvin");
  EXPECT_EQ(items[1]["provider"], "tmdb");

  // TMDB unreachable: the provider did not answer.
  fake_.Always([](const Seen&) { return JSON(R"({"status_message":"oops"})", 503); });
  r = Call("GET", "/api/v1/admin/metadata/search?kind=series&q=Solaris");
  EXPECT_EQ(Problem(r), "502 the metadata provider did not answer");
  // TMDB switched off.
  ASSERT_TRUE(parts_->mods->Update(ctx_, "metadata.tmdb", false, {}, std::nullopt));
  r = Call("GET", "/api/v1/admin/metadata/search?kind=series&q=Solaris");
  EXPECT_EQ(Problem(r), "403 no metadata provider is enabled");
}

TEST_F(CurationTest, ArtworkIsChosenAndReset) {
  // The row reads as 32 hex digits of id, then path, lock and colour, for example
  // "<id>|/enPoster.jpg|1|" while the colour is empty. Below, substr(0, 32) takes the id and
  // substr(32) everything after it.
  auto poster = [&] {
    return One("SELECT hex(id), remote_path, locked, dominant_color FROM artwork_assets WHERE item_id = ? AND "
               "kind = 'poster' AND source = 'provider:tmdb'",
               {matrix_.Bytes()});
  };
  std::string matched = poster();
  ASSERT_NE(matched, "") << "the match stores a poster";

  testing::HttpResponse r = Call("GET", "/api/v1/admin/items/" + Itm(matrix_) + "/images");
  ASSERT_EQ(r.status, 200) << r.body;
  json items = Body(r)["items"];
  ASSERT_GE(items.size(), 4u) << items.dump();
  // Whether this image is the selected one is worked out from the stored row, so the test does not
  // depend on which poster the automatic choice took. After a match, nothing is locked yet.
  EXPECT_EQ(items[0], (json{{"kind", "poster"},
                            {"path", "/frPoster.jpg"},
                            {"url", "/api/v1/admin/metadata/image?provider=tmdb&path=%2FfrPoster.jpg&kind=poster"},
                            {"language", "fr"},
                            {"width", 2000},
                            {"height", 3000},
                            {"selected", matched.find("|/frPoster.jpg|") != std::string::npos},
                            {"locked", false}}));

  struct Case {
    std::string method, target, body, want;
  } cases[] = {
      {"PUT", "/artwork/thumb", R"({"path":"/frPoster.jpg"})", "422 kind: poster, backdrop or logo"},
      {"DELETE", "/artwork/still", "", "422 kind: poster, backdrop or logo"},
      {"PUT", "/artwork/backdrop", R"({"path":"/frPoster.jpg"})",
       "422 this image is not one of the work's images at the provider"},
      {"PUT", "/artwork/poster", R"({"path":"/other.jpg"})",
       "422 this image is not one of the work's images at the provider"},
      {"PUT", "/artwork/poster", R"({"path":1})", "400 Bad request"},
  };
  // The path must belong to the kind being set: "/frPoster.jpg" is a real image of this film but
  // is refused as a backdrop.
  for (const Case& c : cases) {
    r = Call(c.method, "/api/v1/admin/items/" + Itm(matrix_) + c.target, c.body);
    EXPECT_EQ(Problem(r), c.want) << c.method << " " << c.target << " " << c.body;
  }
  // Not identified at the provider, or not a work with images.
  for (auto [item, want] : {std::pair{zzyzx_, "422 this work is not identified at the provider: choose a match first"},
                            std::pair{show_, "422 this work is not identified at the provider: choose a "
                                                          "match first"}}) {
    r = Call("GET", "/api/v1/admin/items/" + Itm(item) + "/images");
    EXPECT_EQ(Problem(r), want);
  }
  r = Call("GET", "/api/v1/admin/items/" + Itm(Kind("season")) + "/images");
  EXPECT_EQ(Problem(r), "422 only films and series have images to choose");

  // Choosing the same image twice keeps its id and tone; another one is another image.
  r = Call("PUT", "/api/v1/admin/items/" + Itm(matrix_) + "/artwork/poster", R"({"path":"/enPoster.jpg"})");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string chosen = poster();
  EXPECT_NE(chosen.find("|/enPoster.jpg|1|"), std::string::npos) << chosen;
  // Stands in for the analysis of the image by writing its result directly, so that the next
  // request has a colour to keep or lose.
  Exec("UPDATE artwork_assets SET dominant_color = '#102030', analyzed_at = 1 WHERE item_id = ? AND kind = 'poster'",
       {matrix_.Bytes()});
  r = Call("PUT", "/api/v1/admin/items/" + Itm(matrix_) + "/artwork/poster", R"({"path":"/enPoster.jpg"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The earlier row ended with "|" and an empty colour, so the same row with the colour appended
  // means that id, path and lock are all unchanged.
  EXPECT_EQ(poster(), chosen + "#102030");
  r = Call("PUT", "/api/v1/admin/items/" + Itm(matrix_) + "/artwork/poster", R"({"path":"/frPoster.jpg"})");
  ASSERT_EQ(r.status, 200) << r.body;
  std::string other = poster();
  // A new id comes with the new image, and the colour of the previous one is gone with it, since
  // it described other pixels.
  EXPECT_NE(other.substr(0, 32), chosen.substr(0, 32));
  EXPECT_EQ(other.substr(32), "|/frPoster.jpg|1|");
  r = Call("GET", "/api/v1/admin/items/" + Itm(matrix_) + "/images");
  EXPECT_EQ(Body(r)["items"][0]["selected"], true);
  EXPECT_EQ(Body(r)["items"][0]["locked"], true);
  // A new match leaves the choice alone.
  r = Call("POST", "/api/v1/admin/items/" + Itm(matrix_) + "/match", R"({"provider":"tmdb","external_id":"603"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The whole row is compared, id included, so the match neither replaced the chosen poster nor
  // rewrote it.
  EXPECT_EQ(poster(), other);

  // Back to the automatic choice: unlocked, and the match applied again.
  r = Call("DELETE", "/api/v1/admin/items/" + Itm(matrix_) + "/artwork/poster");
  ASSERT_EQ(r.status, 200) << r.body;
  // The id is left out of the comparison because the reset may store the poster as a new row.
  // Path, lock and colour must be those of the first match.
  EXPECT_EQ(poster().substr(32), matched.substr(32));

  // Set last because the steps before it rely on the image list. The provider's 500 reaches the
  // administrator as a 502.
  fail_images_ = true;
  r = Call("GET", "/api/v1/admin/items/" + Itm(matrix_) + "/images");
  EXPECT_EQ(Problem(r), "502 the metadata provider did not answer");
}

TEST_F(CurationTest, CorrectionsOutliveMatches) {
  const std::string target = "/api/v1/admin/items/" + Itm(matrix_);
  std::string long_title;
  // These are 300 characters but 600 bytes. The limit on titles counts bytes, unlike the one on
  // the provider search, so this title is too long.
  for (int i = 0; i < 300; i++) long_title += "é";
  struct Case {
    std::string body, want;
  } cases[] = {
      {"{}", "422 body: no field to change"},
      {"null", "422 body: no field to change"},
      {"[1]", "400 Bad request"},
      {"{\"title\":", "400 Bad request"},
      {R"({"rating":1})", "422 rating: not a correctable field"},
      {R"({"Title":"X"})", "422 Title: not a correctable field"},
      {R"({"year":1879})", "422 year: a year between 1880 and 2200"},
      {R"({"year":2201})", "422 year: a year between 1880 and 2200"},
      {R"({"year":"1999"})", "422 year: a year between 1880 and 2200"},
      {R"({"year":1999.5})", "422 year: a year between 1880 and 2200"},
      {R"({"title":")" + long_title + R"("})", "422 title: between 1 and 300 bytes"},
      {R"({"title":"   "})", "422 title: between 1 and 300 bytes"},
      {R"({"title":12})", "422 title: a text is expected"},
      {R"({"synopsis":")" + std::string(10001, 's') + R"("})", "422 synopsis: between 1 and 10000 bytes"},
      {R"({"age_rating":12})", "422 age_rating: one of all, 10, 12, 16, 18"},
      {R"({"age_rating":"14"})", "422 age_rating: one of all, 10, 12, 16, 18"},
      {R"({"genres":"SF"})", "422 genres: at most 20 genres"},
      {R"({"genres":[1]})", "422 genres: at most 20 genres"},
      {R"({"genres":["a","b","c","d","e","f","g","h","i","j","k","l","m","n","o","p","q","r","s","t","u"]})",
       "422 genres: at most 20 genres"},
      {R"({"genres":["SF","  "]})", "422 genres: each genre holds 1 to 64 bytes"},
      {R"({"genres":[")" + std::string(65, 'g') + R"("]})", "422 genres: each genre holds 1 to 64 bytes"},
      // Nothing of a refused request is written.
      {R"({"year":2000,"genres":[""]})", "422 genres: each genre holds 1 to 64 bytes"},
  };
  // The years 1879 and 2201 lie just outside the range, 21 genres are one too many and 65 bytes
  // one too long for a genre. Field names are case-sensitive, and a null body counts as one
  // without fields.
  for (const Case& c : cases) {
    testing::HttpResponse r = Call("PATCH", target, c.body);
    EXPECT_EQ(Problem(r), c.want) << c.body.substr(0, 80);
  }
  // The last case pairs a valid year with a bad genre, so a count of zero shows that all fields
  // are checked before the first is written.
  EXPECT_EQ(One("SELECT count(*) FROM metadata_values WHERE source = 'manual'"), "0");

  testing::HttpResponse r = Call(
      "PATCH", target,
      R"({"title":"  La Matrice ","original_title":"","age_rating":"all","genres":[" SF ","SF"],"year":2200,)"
      R"("synopsis":null})");
  // Texts are trimmed, but a genre given twice stays twice. The original title may be empty
  // although the title may not, and 2200 is still within the range.
  ASSERT_EQ(r.status, 200) << r.body;
  json d = Body(r);
  EXPECT_EQ(d["title"], "La Matrice");
  EXPECT_EQ(d["original_title"], "");
  EXPECT_EQ(d["age_rating"], "all");
  EXPECT_EQ(d["genres"], json::array({"SF", "SF"}));
  EXPECT_EQ(d["year"], 2200);
  EXPECT_EQ(d["admin"]["match_state"], "manual");
  // The synopsis was sent as null, which clears and does not correct, so it is missing from this
  // list.
  EXPECT_EQ(d["admin"]["manual_fields"], json::array({"age_rating", "genres", "original_title", "title", "year"}));
  // The rating "all" is stored as the minimum age 0, not as a null, so it remains distinct from
  // having no rating.
  EXPECT_EQ(One("SELECT age_min FROM media_items WHERE id = ?", {matrix_.Bytes()}), "0");
  // The corrected title is searched.
  r = Call("GET", "/api/v1/search?q=Matrice");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["items"].size(), 1u);

  // A later match keeps every correction.
  r = Call("POST", "/api/v1/admin/items/" + Itm(matrix_) + "/match", R"({"provider":"tmdb","external_id":"603"})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["title"], "La Matrice");
  EXPECT_EQ(Body(r)["age_rating"], "all");
  // Null clears a correction; a field never corrected may be cleared too.
  r = Call("PATCH", target, R"({"title":null,"sort_title":null})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The provider's title shows again as soon as the correction is cleared, with no new match in
  // between.
  EXPECT_EQ(Body(r)["title"], "Matrix");
  EXPECT_EQ(Body(r)["admin"]["manual_fields"], json::array({"age_rating", "genres", "original_title", "year"}));

  // A season is corrected like a work.
  r = Call("PATCH", "/api/v1/admin/items/" + Itm(Kind("season")), R"({"title":"Le début"})");
  // Seasons cannot be matched or given artwork by hand, but correcting their fields is allowed.
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Body(r)["title"], "Le début");
}

TEST_F(CurationTest, AFilmIsDeletedWithItsFiles) {
  // Matrix gets a second version on a second disk, read after the first.
  id::ID films2 = id::New();
  std::string disk2 = tmp_.Join("disk2");
  Exec("INSERT INTO library_sources (id, library_id, root_path, state, state_since, created_at) "
       "VALUES (?, ?, ?, 'online', 1, 1)",
       {films2.Bytes(), films_.Bytes(), disk2});
  std::filesystem::create_directories(disk2 + "/Matrix");
  std::ofstream(disk2 + "/Matrix/Matrix.2160p.mkv") << "x";
  id::ID version = id::New(), second = id::New();
  // The creation time is far larger than that of the version made during SetUp, so this one sorts
  // second. The offline step below depends on that order.
  Exec("INSERT INTO media_versions (id, edition_id, created_at) SELECT ?, e.id, 4102444800000 FROM editions e "
       "WHERE e.item_id = ?",
       {version.Bytes(), matrix_.Bytes()});
  // The file is marked as linked and tied to its version by hand, so it needs no identification
  // run.
  Exec("INSERT INTO media_files (id, source_id, rel_path, size_bytes, mtime, presence, presence_since, first_seen_at, "
       "last_seen_at, created_at, updated_at, version_id, identify_state) "
       "VALUES (?, ?, 'Matrix/Matrix.2160p.mkv', 100, 1, 'present', 1, 1, 1, 1, 1, ?, 'linked')",
       {second.Bytes(), films2.Bytes(), version.Bytes()});
  const std::string first_path = roots_.at(films_) + "/Matrix (1999)/Matrix.1999.mkv";
  const std::string target = "/api/v1/admin/items/" + Itm(matrix_);
  // Gives the state of each file in the order of the versions: "deleted,present" means that the
  // first is gone and the second is still there. The inner query does the sorting, before the
  // values are joined.
  auto presences = [&] {
    return One("SELECT group_concat(presence, ',') FROM (SELECT f.presence FROM media_files f JOIN media_versions v "
               "ON v.id = f.version_id JOIN editions e ON e.id = v.edition_id WHERE e.item_id = ? ORDER BY "
               "v.created_at)",
               {matrix_.Bytes()});
  };

  // Refusals touch nothing.
  for (std::string header : {"", "Item", "ITEM", "items", "itm"}) {
    std::vector<std::string> h;
    // The empty entry sends no header at all. The others show that the value must be exactly
    // "item", in lower case and in the singular.
    if (!header.empty()) h.push_back("X-Confirm-Delete: " + header);
    testing::HttpResponse r = Call("DELETE", target, "", h);
    EXPECT_EQ(Problem(r), "428 deleting needs X-Confirm-Delete: item") << header;
  }
  testing::HttpResponse r = Call("DELETE", "/api/v1/admin/items/" + Itm(show_), "", {"X-Confirm-Delete: item"});
  EXPECT_EQ(Problem(r), "422 only a film can be deleted");
  // The same answer without the header shows that the kind of the work is checked before the
  // confirmation.
  r = Call("DELETE", "/api/v1/admin/items/" + Itm(show_));
  EXPECT_EQ(Problem(r), "422 only a film can be deleted");
  EXPECT_EQ(presences(), "present,present");
  EXPECT_TRUE(std::filesystem::exists(first_path));

  // A version still downloading keeps the whole film.
  Exec("UPDATE media_files SET presence = 'settling', rel_path = '.quillmere/Matrix.2160p.mkv' WHERE id = ?",
       {second.Bytes()});
  // The downloading version is the second one, yet the first file survives: all versions are
  // examined before any file is removed.
  r = Call("DELETE", target, "", {"X-Confirm-Delete: item"});
  EXPECT_EQ(Problem(r), "409 the film is still downloading");
  EXPECT_TRUE(std::filesystem::exists(first_path));
  // The row is restored so that the next deletion gets past the download check.
  Exec("UPDATE media_files SET presence = 'present', rel_path = 'Matrix/Matrix.2160p.mkv' WHERE id = ?",
       {second.Bytes()});

  // The second disk is offline: the first file goes, the loop stops at the second.
  std::filesystem::rename(disk2, disk2 + ".away");
  changed_.clear();
  r = Call("DELETE", target, "", {"X-Confirm-Delete: item"});
  EXPECT_EQ(r.status, 500) << r.body;
  EXPECT_FALSE(std::filesystem::exists(first_path));
  // A failure halfway is not undone. The first file stays deleted and is recorded as such, so a
  // later attempt can pick up from there.
  EXPECT_EQ(presences(), "deleted,present");
  // The library is reported as changed even though the request failed, because one of its files
  // did go.
  EXPECT_EQ(changed_, std::vector<id::ID>{films_});

  // Back online, but its file gone meanwhile: it counts as removed.
  std::filesystem::rename(disk2 + ".away", disk2);
  // The root exists this time and only the file is missing. That counts as already removed,
  // whereas a missing root stopped the deletion above.
  std::filesystem::remove(disk2 + "/Matrix/Matrix.2160p.mkv");
  r = Call("DELETE", target, "", {"X-Confirm-Delete: item"});
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(presences(), "deleted,deleted");
  // With all its files deleted the film is no longer served, not even to the administrator.
  r = Call("GET", "/api/v1/items/" + Itm(matrix_));
  EXPECT_EQ(Problem(r), "404 item not found");
  // Another film of the same library and source keeps its file, so the deletion did not reach
  // beyond the work.
  EXPECT_TRUE(std::filesystem::exists(roots_.at(films_) + "/Solaris/Solaris.mkv"));
}

// Every route is the administrator's: others are refused after the checks of the path, the
// body and the query, and the artwork kind.
TEST_F(CurationTest, OnlyAdministratorsCurate) {
  // An administrator's session unlocked by quick code is no administrator's.
  std::string quick = Login("admin@example.org", kAdminPassword).value().token;
  // The flag is set directly on the session row. A login of its own keeps the administrator token
  // of the fixture unaffected.
  Exec("UPDATE account_sessions SET quick_unlocked = 1 WHERE id = ?", {Auth(quick).session_id.Bytes()});
  const std::string item = Itm(matrix_);
  struct Case {
    std::string method, target, body, want;
  } cases[] = {
      {"GET", "/api/v1/admin/catalog/review", "", "403 not allowed"},
      {"DELETE", "/api/v1/admin/catalog/review/" + Itm(solaris_), "", "403 not allowed"},
      {"DELETE", "/api/v1/admin/catalog/review/itm_bad", "", "404 Resource not found"},
      {"POST", "/api/v1/admin/items/" + item + "/match", R"({"provider":"tmdb","external_id":"603"})",
       "403 not allowed"},
      {"POST", "/api/v1/admin/items/" + item + "/match", R"({"provider":"imdb","external_id":"603"})",
       "400 Bad request"},
      {"POST", "/api/v1/admin/items/lib_x/match", R"({"provider":"tmdb","external_id":"603"})",
       "404 Resource not found"},
      {"GET", "/api/v1/admin/metadata/search?kind=movie&q=Matrix", "", "403 not allowed"},
      {"GET", "/api/v1/admin/metadata/search?kind=movie&q=Matrix&year=0", "", "400 Bad request"},
      {"GET", "/api/v1/admin/metadata/image?provider=tmdb&path=%2Fa.jpg", "", "403 not allowed"},
      {"GET", "/api/v1/admin/items/" + item + "/images", "", "403 not allowed"},
      {"PUT", "/api/v1/admin/items/" + item + "/artwork/poster", R"({"path":"/enPoster.jpg"})", "403 not allowed"},
      {"PUT", "/api/v1/admin/items/" + item + "/artwork/poster", "{", "400 Bad request"},
      {"PUT", "/api/v1/admin/items/" + item + "/artwork/banner", R"({"path":"/enPoster.jpg"})",
       "422 kind: poster, backdrop or logo"},
      {"DELETE", "/api/v1/admin/items/" + item + "/artwork/poster", "", "403 not allowed"},
      {"DELETE", "/api/v1/admin/items/" + item + "/artwork/banner", "", "422 kind: poster, backdrop or logo"},
      {"PATCH", "/api/v1/admin/items/" + item, R"({"title":"X"})", "403 not allowed"},
      {"PATCH", "/api/v1/admin/items/" + item, "[]", "400 Bad request"},
      {"DELETE", "/api/v1/admin/items/" + item, "", "403 not allowed"},
      {"DELETE", "/api/v1/admin/items/itm_0", "", "404 Resource not found"},
  };
  // The valid requests end in 403. Malformed ones keep their own answer even without the right to
  // curate: 404 for a bad id, 400 for a bad body or year, 422 for an unknown artwork kind.
  for (const std::string& token : {alice_token_, quick}) {
    for (const Case& c : cases) {
      std::vector<std::string> h;
      // Only the deletion of an item takes the confirmation. Sending it there means that a missing
      // header cannot be what causes the refusal.
      if (c.method == "DELETE" && c.target.find("/admin/items/") != std::string::npos && c.target.find("/artwork/") == std::string::npos)
        h.push_back("X-Confirm-Delete: item");
      testing::HttpResponse r = Call(c.method, c.target, c.body, h, token);
      EXPECT_EQ(Problem(r), c.want) << c.method << " " << c.target << (token == quick ? " (quick)" : " (alice)");
    }
  }
  // The refusals are also checked by their effects: no correction was stored, and the film's file
  // is still on the disk after the refused deletions.
  EXPECT_EQ(One("SELECT count(*) FROM metadata_values WHERE source = 'manual'"), "0");
  EXPECT_TRUE(std::filesystem::exists(roots_.at(films_) + "/Matrix (1999)/Matrix.1999.mkv"));
}

}  // namespace
}  // namespace quillmere::app
