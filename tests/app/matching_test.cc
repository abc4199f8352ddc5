// The matching jobs of the composition root over a real catalogue: files identified from
// their names, then matched against a fake TMDB on loopback through the real metadata parts,
// and browsed over HTTP with the posters served from the fake image service.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <thread>

#include "app/jobs.h"
#include "app/metadata.h"
#include "fixture_module.h"
#include "catalog/artwork.h"
#include "catalog/identify.h"
#include "catalog/service.h"
#include "catalog/sqlstore/store.h"
#include "identity/fixture.h"
#include "jobs/queue.h"
#include "library/library.h"
#include "library/sqlstore/sqlstore.h"
#include "metadata/remote/remote.h"
#include "metadata/tmdb/fake_tmdb.h"
#include "metadata/tmdb/tmdb.h"
#include "platform/logging/level.h"
#include "platform/logging/recent.h"
#include "transport/httpapi/fixture.h"

namespace quillmere::app {
namespace {

using metadata::tmdb::testing::FakeTMDB;
using metadata::tmdb::testing::Fixture;
using metadata::tmdb::testing::JSON;
using metadata::tmdb::testing::Seen;
using nlohmann::json;
using quillmere::testing::Reply;

// Enable() stores this text as the module's key, and the broken-answer test searches failure, log
// and recent problems for the same text, so both sides have to share one constant.
constexpr std::string_view kKey = "0123456789abcdef0123456789abcdef";

// Builds the real metadata parts, queue, catalogue store and handler table over the database of
// ServiceTest. Tests call the handlers directly through Run(): no worker takes jobs here, so a job
// that a handler queues stays a row in the jobs table, where Jobs() counts it. A library therefore
// goes through Identify() and then Match() by hand, in that order.
class MatchingJobsTest : public identity::testing::ServiceTest {
 protected:
  // The order matters: the base gives db_, ctx_ and tmp_, on which everything below is built; the
  // fake has its answers before a client is made for it; the handler table copies pointers out of
  // in_, so the parts come first and the table last.
  void SetUp() override {
    ServiceTest::SetUp();
    fake_.Always([this](const Seen& s) { return Answer(s); });
    queue_ = jobs::Queue::New(*db_, {.meter_provider = telemetry::MeterProvider::New()}).value();
    store_ = catalog::sqlstore::New(*db_);
    libraries_ = std::make_shared<library::Service>(library::sqlstore::New(*db_), library::Options{});
    std::vector<uint8_t> key(32, 3);
    // The logger writes to log_ and also feeds recent_, which lets a test look for a leaked key in
    // both places.
    parts_ = NewMetadata(ctx_, logging::NewWith(logging::StreamSink(log_), "json", nullptr, recent_),
                         {.db = db_.get(),
                          .queue = queue_,
                          .library = libraries_,
                          .box = secretbox::Box::New(key).value(),
                          .go = [](const Context& c, std::string, std::function<void(const Context&)> work) {
                            // Work handed to the background runs at once on the caller's thread,
                            // so its effects are there when Enable() or Recheck() returns and
                            // tests can assert without waiting.
                            work(c);
                          },
                          .cache_dir = tmp_.Join("cache"),
                          .new_tmdb_client =
                              [this](metadata::tmdb::Options o) {
                                // Just the key and the language of the module's options are kept;
                                // the rest, the address included, comes from the fake. A key set
                                // through the settings thus really travels in the requests.
                                return metadata::tmdb::New(fake_.OptionsFor(o.key, o.language));
                              },
                          .catalog = store_,
                          .musicbrainz_options =
                              [this](metadata::musicbrainz::Options o) {
                                // brainz_ is looked up when the client is made, not now, so a test
                                // can still set it after SetUp, provided it does so before it
                                // enables MusicBrainz.
                                return brainz_ ? brainz_(std::move(o)) : o;
                              }})
                 .value();
    in_ = HandlerInputs{.queue = queue_,
                        .db = db_.get(),
                        .catalog = store_,
                        .identifier = catalog::NewIdentifier(false, store_, logging::Logger()),
                        .library = libraries_,
                        .metadata = parts_,
                        .catalog_changed = [this](const id::ID& l) { changed_.push_back(l); }};
    for (const jobs::HandlerSpec& s : HandlerTable(in_)) handlers_[s.type] = s;

    // One film the fake knows and one it does not, which gives the counts matched 1 and not_found
    // 1. The series has three episodes over two seasons, so that one season can fail while the
    // other succeeds.
    films_ = Library("Films", "movies", {"Matrix (1999)/Matrix.1999.mkv", "Zzyzx Qwerty (2020)/Zzyzx.Qwerty.2020.mkv"});
    series_ = Library("Séries", "series",
                      {"Game of Thrones/Season 1/Game.of.Thrones.S01E01.mkv",
                       "Game of Thrones/Season 1/Game.of.Thrones.S01E02.mkv",
                       "Game of Thrones/Season 2/Game.of.Thrones.S02E01.mkv"});
    videos_ = Library("Vidéos", "personal", {"2019/vacances.mp4"});
  }

  // The fake TMDB: Matrix and Game of Thrones are known; everything else finds nothing.
  Reply Answer(const Seen& s) {
    // The body is the first three bytes of a JPEG followed by the requested path, so a test can
    // tell that the picture it got came from here. Standing first, images are untouched by raw_
    // and refuse_.
    if (s.path.starts_with("/t/p/")) return Reply{.headers = {{"Content-Type", "image/jpeg"}}, .body = "\xFF\xD8\xFF" + s.path};
    if (const char* raw = raw_.load()) return Reply{.raw = raw};
    // Placed before every API path, so while refuse_ is set each request gets the 401, whatever it
    // asks for. raw_ is tested earlier and wins when both are set.
    if (refuse_) return JSON(R"({"status_code":7,"status_message":"Invalid API key"})", 401);
    // at() throws on a missing key, hence the test before it; a request without a query then
    // compares as the empty text.
    std::string query = s.query.contains("query") ? s.query.at("query") : "";
    if (s.path == "/configuration") return JSON(Fixture("configuration.json"));
    // The comparison is exact: the title drawn from the file name must be "Matrix", without year
    // or extension, or the search falls through to the empty result list further down.
    if (s.path == "/search/movie" && query == "Matrix")
      return JSON(R"({"results":[{"id":603,"title":"Matrix","original_title":"The Matrix",)"
                  R"("release_date":"1999-03-30","popularity":50,"poster_path":"/matrixPoster.jpg"}]})");
    if (s.path == "/search/tv" && query == "Game of Thrones") return JSON(Fixture("search_tv.json"));
    if (s.path == "/movie/603") return JSON(Fixture("movie.json"));
    if (s.path == "/tv/1399") return JSON(Fixture("tv.json"));
    if (s.path == "/movie/603/videos") {
      if (fail_videos_) return JSON(R"({"status_message":"oops"})", 500);
      // Anything but en-US gets the French list, a request without a language included.
      return JSON(Fixture(s.query.contains("language") && s.query.at("language") == "en-US" ? "videos_en.json"
                                                                                          : "videos_fr.json"));
    }
    if (s.path == "/tv/1399/season/1") return JSON(Fixture("season.json"));
    if (s.path == "/tv/1399/season/2") {
      // exchange clears the flag as it reads it: the first request for season 2 gets the 500 and
      // the next one the season, so the retry needs no reset by the test.
      if (fail_season2_.exchange(false)) return JSON(R"({"status_message":"oops"})", 500);
      // Season 2 is made from the fixture of season 1. The first occurrence of each text is
      // replaced and a text that is not found is skipped silently, so respacing the fixture's JSON
      // would make season 2 answer as season 1.
      std::string second = Fixture("season.json");
      for (auto [from, to] : {std::pair{"\"season_number\": 1", "\"season_number\": 2"},
                              std::pair{"Saison 1", "Saison 2"}}) {
        size_t at = second.find(from);
        if (at != std::string::npos) second.replace(at, std::string(from).size(), to);
      }
      return JSON(second);
    }
    // An unknown title is a successful search with no result, which the match counts as not found.
    // It has to come after the two known searches, and before the 404 that ends the function.
    if (s.path.starts_with("/search/")) return JSON(R"({"results":[]})");
    return JSON(R"({"status_code":34,"status_message":"not found"})", 404);
  }

  // Writes a library, its one online source and its files straight into the tables, without a
  // scan. The root directory is created but the files are not: the rows alone stand for them.
  // Returns the library's id; the source's id is kept in sources_ for Identify().
  id::ID Library(const std::string& name, const std::string& kind, const std::vector<std::string>& files) {
    id::ID lib = id::New(), src = id::New();
    std::string root = tmp_.Join(name);
    std::filesystem::create_directories(root);
    Exec("INSERT INTO libraries (id, name, kind, created_at, updated_at) VALUES (?, ?, ?, 1, 1)",
         {lib.Bytes(), name, kind});
    Exec("INSERT INTO library_sources (id, library_id, root_path, state, state_since, created_at) "
         "VALUES (?, ?, ?, 'online', 1, 1)",
         {src.Bytes(), lib.Bytes(), root});
    for (const std::string& f : files) {
      Exec("INSERT INTO media_files (id, source_id, rel_path, size_bytes, mtime, presence, presence_since, "
           "first_seen_at, last_seen_at, created_at, updated_at, identify_state) "
           "VALUES (?, ?, ?, 100, 1, 'present', 1, 1, 1, 1, 1, 'pending')",
           {id::New().Bytes(), src.Bytes(), f});
    }
    sources_[lib] = src;
    return lib;
  }
  // A failed ASSERT_TRUE leaves this helper but not its caller: the test is marked as failed and
  // goes on with the statement undone.
  void Exec(const std::string& sql, const sqlitedb::Args& args = {}) {
    ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(), sql, args)) << sql;
  }
  // Where the MusicBrainz client the module makes is pointed (none: its own).
  std::function<metadata::musicbrainz::Options(metadata::musicbrainz::Options)> brainz_;
  // Reads one row as text, its columns joined by "|": a title, a year, an age and a state give
  // "Matrix|1999|16|auto". A failed query comes back as "error: ..." instead of stopping the test,
  // so the comparison that follows fails and shows the reason.
  std::string One(const std::string& sql, const sqlitedb::Args& args = {}) {
    std::string out;
    Result<int> s = sqlitedb::QueryOne<int>(ctx_, db_->Reader(), sql, args, [&](sqlitedb::Rows& rows, int&) -> Status {
                 for (int i = 0; i < rows.ColumnCount(); i++) {
                   sqlitedb::Value v;
                   TRY(rows.ScanColumn(i, v));
                   if (i) out += "|";
                   if (auto* n = std::get_if<int64_t>(&v)) out += std::to_string(*n);
                   if (auto* t = std::get_if<std::string>(&v)) out += *t;
                   // NULL is spelled out to differ from an empty text. A value that is neither
                   // integer, text nor NULL leaves its column empty, so select such columns
                   // through an expression.
                   if (std::holds_alternative<std::monostate>(v)) out += "NULL";
                 }
                 return Ok();
               });
    return s ? out : "error: " + s.error().Message();
  }

  // Calls the handler as a first attempt, on the test's thread, with a job id that has no row in
  // the queue. The result is thus the handler's own, before any retry policy acts on it. A type
  // absent from the table makes at() throw.
  Result<std::string> Run(const std::string& type, const std::string& payload) {
    jobs::Lease lease{.job_id = id::New(), .type = type, .payload = payload, .attempt = 1};
    return handlers_.at(type).handler(ctx_, lease, nullptr);
  }
  // Identification works on a source while matching works on a library, hence the lookup. A
  // library that was not made by Library() makes at() throw.
  Result<std::string> Identify(const id::ID& lib) {
    return Run("catalog.identify", json{{"source_id", id::Encode("src", sources_.at(lib))}}.dump());
  }
  Result<std::string> Match(const id::ID& lib) {
    return Run("metadata.match", json{{"library_id", id::Encode("lib", lib)}}.dump());
  }
  // "code|message" of a failure that retrying cannot mend.
  static std::string Permanent(const Result<std::string>& r) {
    // Three shapes come out: "succeeded", "retryable: message" and "code|message". The first two
    // keep a test that expects a permanent failure from passing by accident.
    if (r) return "succeeded";
    const jobs::JobError* e = As<jobs::JobError>(r.error());
    // An error that is no JobError has no flag to read and is reported as retryable too.
    if (e == nullptr || e->retryable) return "retryable: " + r.error().Message();
    return e->code + "|" + e->message;
  }
  // Setting values are JSON texts, so the key is dumped with its quotes. Since background work
  // runs inline, the provider is ready, or refused, on return.
  void Enable(bool on = true) {
    ASSERT_TRUE(parts_->mods->Update(ctx_, "metadata.tmdb", on, {{"api_key", json(std::string(kKey)).dump()}},
                                     std::nullopt));
  }
  // Counts rows whatever their state. If the query failed, One() returns an error text and stoll
  // throws.
  int64_t Jobs(const std::string& type) { return std::stoll(One("SELECT count(*) FROM jobs WHERE type = ?", {type})); }

  // log_, recent_ and fake_ are declared before the parts that write to them or ask them. Members
  // are destroyed in reverse order, so they outlive parts_ and the handlers; keep them first.
  std::ostringstream log_;
  std::shared_ptr<logging::Recent> recent_ = std::make_shared<logging::Recent>();
  FakeTMDB fake_;
  std::atomic<const char*> raw_ = nullptr;  // sent as it is for every request when set
  // Atomic because the test sets them while Answer() reads them as it serves a request. All start
  // off, so a test that touches none sees a healthy TMDB.
  std::atomic<bool> refuse_ = false, fail_season2_ = false, fail_videos_ = false;
  std::shared_ptr<jobs::Queue> queue_;
  std::shared_ptr<catalog::sqlstore::Store> store_;
  std::shared_ptr<library::Service> libraries_;
  std::shared_ptr<MetadataParts> parts_;
  HandlerInputs in_;
  std::map<std::string, jobs::HandlerSpec> handlers_;
  // From a library to its source, filled by Library().
  std::map<id::ID, id::ID> sources_;
  // The libraries announced through catalog_changed, in order.
  std::vector<id::ID> changed_;
  id::ID films_, series_, videos_;
};

// Follows two libraries the whole way, from file names to HTTP pages. The module is enabled first
// because identification queues a match just when there is a source to ask; with none it queues
// nothing, as the next test checks.
TEST_F(MatchingJobsTest, IdentifiedLibrariesFillWithTMDBTitles) {
  Enable();
  ASSERT_TRUE(parts_->SourceEnabled(ctx_));
  ASSERT_TRUE(Identify(films_));
  ASSERT_TRUE(Identify(series_));
  ASSERT_TRUE(Identify(videos_));
  // One match per film or series library, none for personal videos.
  EXPECT_EQ(Jobs("metadata.match"), 2);
  // The two ids are written differently: the idempotency key has the plain form of the library's
  // id, the payload the encoded form with its "lib" prefix, which is what the handler decodes.
  EXPECT_EQ(One("SELECT label, priority, max_attempts, idempotency_key, payload FROM jobs WHERE type = "
                "'metadata.match' AND idempotency_key = ?",
                {"match:" + films_.String()}),
            "Fiches TMDB de Films|30|5|match:" + films_.String() + "|{\"library_id\":\"" + id::Encode("lib", films_) +
                "\"}");
  // Asked again before the first runs: still one job per library.
  ASSERT_TRUE(EnqueueMatch(ctx_, *queue_, films_, "Films"));
  EXPECT_EQ(Jobs("metadata.match"), 2);

  Result<std::string> films = Match(films_);
  ASSERT_TRUE(films) << films.error().Message();
  EXPECT_EQ(*films, R"({"matched":1,"ambiguous":0,"not_found":1})");
  // Looks at the last entry because the identifications before may have announced libraries too.
  EXPECT_EQ(changed_.back(), films_);
  Result<std::string> series = Match(series_);
  ASSERT_TRUE(series) << series.error().Message();
  // The counts are of works, not files: three episodes of one series make a single match.
  EXPECT_EQ(*series, R"({"matched":1,"ambiguous":0,"not_found":0})");

  // TMDB's titles, genres, years, ages, credits and saga in the catalogue.
  EXPECT_EQ(One("SELECT title, year, age_min, match_state FROM media_items WHERE kind = 'movie' AND title LIKE "
                "'Matrix%'"),
            "Matrix|1999|16|auto");
  // Genres are stored as a JSON list in text, so an empty list reads "[]" and not NULL.
  EXPECT_NE(One("SELECT genres FROM media_items WHERE title = 'Matrix'"), "[]");
  EXPECT_NE(One("SELECT count(*) FROM item_credits c JOIN media_items i ON i.id = c.item_id WHERE i.title = "
                "'Matrix'"),
            "0");
  EXPECT_EQ(One("SELECT c.name FROM collections c JOIN item_collections ic ON ic.collection_id = c.id"),
            "Matrix - Saga");
  // A title TMDB does not know keeps its name from the file, but is stamped as checked; the final
  // 1 is the value of IS NOT NULL.
  EXPECT_EQ(One("SELECT title, match_state, provider_checked_at IS NOT NULL FROM media_items WHERE title LIKE "
                "'Zzyzx%'"),
            "Zzyzx Qwerty|unmatched|1");
  EXPECT_EQ(One("SELECT title FROM media_items WHERE kind = 'series'"), "Le Trône de fer");
  // The inner query sorts so that the names are joined in season order. "Saison 2" proves that the
  // second season was asked for by its own path, since the fake makes that name only there.
  EXPECT_EQ(One("SELECT group_concat(title, ',') FROM (SELECT title FROM media_items WHERE kind = 'season' ORDER BY "
                "index_number)"),
            "Saison 1,Saison 2");

  // Browsed over HTTP; the poster is fetched from the image service and served.
  auto catalog = catalog::NewService(store_, [lib = libraries_](const Context& c, const identity::Principal& p) {
    return lib->VisibleIDs(c, p);
  });
  // The handler serves artwork from the same cache the metadata parts own, so asking for a poster
  // goes through it to the fake image service.
  httpapi::TestServer server(httpapi::NewHandler({.logger = logging::Logger(),
                                                  .identity = svc_,
                                                  .libraries = libraries_,
                                                  .catalog = catalog,
                                                  .artwork = parts_->cache})
                                 .value());
  std::string token = Login("admin@example.org", identity::testing::kAdminPassword).value().token;
  auto get = [&](const std::string& target) {
    return server.Do("GET", target, {"Authorization: Bearer " + token});
  };
  // Sorting by title puts Matrix before Zzyzx Qwerty, which is what makes items[0] below the
  // matched film.
  testing::HttpResponse list = get("/api/v1/items?library_id=" + id::Encode("lib", films_) + "&sort=title_asc");
  ASSERT_EQ(list.status, 200) << list.body;
  json page = json::parse(list.body);
  ASSERT_EQ(page["items"].size(), 2u) << page;
  json matrix = page["items"][0];
  EXPECT_EQ(matrix["title"], "Matrix");
  EXPECT_EQ(matrix["year"], 1999);
  ASSERT_FALSE(matrix["artwork"].empty()) << matrix;
  std::string url;
  for (const json& a : matrix["artwork"])
    if (a["kind"] == "poster") url = a["url"];
  ASSERT_FALSE(url.empty()) << matrix;
  testing::HttpResponse poster = get(url);
  ASSERT_EQ(poster.status, 200) << poster.body;
  // The JPEG bytes followed by "/t/p/" are what Answer() builds for an image path, so the picture
  // did travel from the fake through the cache to this reply.
  EXPECT_TRUE(poster.body.starts_with("\xFF\xD8\xFF/t/p/")) << poster.body;

  // Its cast and its saga.
  std::vector<uint8_t> person;
  // Ids are stored as bytes; the API wants them encoded with the "per" prefix, so the raw value is
  // read here and converted for the request.
  ASSERT_TRUE(sqlitedb::QueryOne<int>(ctx_, db_->Reader(),
                                      "SELECT p.id FROM people p JOIN item_credits c ON c.person_id = p.id "
                                      "ORDER BY c.position LIMIT 1",
                                      {}, [&](sqlitedb::Rows& rows, int&) { return rows.Scan(person); }));
  testing::HttpResponse who = get("/api/v1/people/" + id::Encode("per", id::FromBytes(person).value()));
  ASSERT_EQ(who.status, 200) << who.body;
  EXPECT_FALSE(json::parse(who.body)["name"].get<std::string>().empty()) << who.body;
  testing::HttpResponse sagas = get("/api/v1/collections");
  ASSERT_EQ(sagas.status, 200) << sagas.body;
  EXPECT_NE(sagas.body.find("Matrix - Saga"), std::string::npos) << sagas.body;
}

// Goes through the ways a match is refused for good. The steps build on each other: no provider,
// then bad payloads, then a key refused during a check, then a key refused during the match
// itself.
TEST_F(MatchingJobsTest, RefusalsOfTheMatchJob) {
  ASSERT_TRUE(Identify(films_));
  // Without a provider: nothing was asked for, the job fails for good, the full pass finds
  // no library.
  EXPECT_EQ(Jobs("metadata.match"), 0);
  EXPECT_EQ(Permanent(Match(films_)), "module_disabled|the TMDB module is disabled or not working");
  EXPECT_EQ(*Run("metadata.match_all", "{}"), R"({"libraries":0})");

  struct Case {
    std::string payload;
    std::string want;
  };
  // An array instead of an object, a number instead of a text, and a well-formed id with the
  // prefix of a source instead of a library. For the last one the expected text stops after the
  // code, so the wording of its message is free.
  const Case cases[] = {
      {"[]", "bad_payload|payload: not a JSON object"},
      {R"({"library_id": 4})", "bad_payload|payload: library_id is not a text"},
      {json{{"library_id", id::Encode("src", films_)}}.dump(), "bad_payload|"},
  };
  for (const Case& c : cases) {
    std::string got = Permanent(Run("metadata.match", c.payload));
    EXPECT_TRUE(got.starts_with(c.want)) << c.payload << ": " << got;
  }

  // Enabled, then TMDB refuses the key: the module is in error and the job fails for good.
  Enable();
  refuse_ = true;
  // Changing refuse_ alone does not change the module's state; the recheck asks TMDB again and
  // records the refusal.
  parts_->mods->Recheck(ctx_, "metadata.tmdb");
  EXPECT_FALSE(parts_->SourceEnabled(ctx_));
  EXPECT_EQ(Permanent(Match(films_)), "module_disabled|the TMDB module is disabled or not working");
  // The full pass does not test the module's state: it still asks for every library.
  EXPECT_EQ(*Run("metadata.match_all", "{}"), R"({"libraries":2})");

  // A key refused while the module still counts as enabled: unauthorized, nothing marked.
  refuse_ = false;
  parts_->mods->Recheck(ctx_, "metadata.tmdb");
  ASSERT_TRUE(parts_->SourceEnabled(ctx_));
  // Set without a recheck this time: the module still counts as enabled, so the job gets past that
  // test and meets the 401 in its own request.
  refuse_ = true;
  EXPECT_EQ(Permanent(Match(films_)), "unauthorized|metadata: the provider refused the API key");
  // A refused key says nothing about the films, so none may be stamped as checked; otherwise they
  // would no longer be due once the key is mended.
  EXPECT_EQ(One("SELECT count(*) FROM media_items WHERE provider_checked_at IS NOT NULL"), "0");
}

// TMDB answering something broken in the middle of a match: the job fails to be tried again,
// and neither its failure nor the log nor the recent problems carry the key that travelled in
// the request's query.
TEST_F(MatchingJobsTest, ABrokenAnswerFailsTheJobWithoutTheKey) {
  Enable();
  ASSERT_TRUE(Identify(films_));
  // The first answer is valid HTTP, its 11 announced bytes all sent, but the JSON in them is cut
  // after the colon. The second is not HTTP at all. One breaks in the parser, the other in the
  // transport, and both must read as an unavailable provider.
  for (const char* raw : {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 11\r\n\r\n{\"results\":",
                          "SSH-2.0-OpenSSH_9.6\r\n\r\n"}) {
    SCOPED_TRACE(raw);
    raw_ = raw;
    Result<std::string> r = Match(films_);
    ASSERT_FALSE(r);
    std::string got = Permanent(r);
    EXPECT_TRUE(got.starts_with("retryable: metadata: provider unavailable")) << got;
    EXPECT_EQ(got.find(kKey), std::string::npos) << got;
  }
  raw_ = nullptr;
  ASSERT_FALSE(fake_.Requests().empty());
  // Proves that the key did travel in the query; without this the searches for it in the log would
  // pass even if it had never been sent.
  EXPECT_EQ(fake_.Requests().back().query.at("api_key"), kKey);
  EXPECT_EQ(log_.str().find(kKey), std::string::npos) << log_.str();
  EXPECT_EQ(logging::ToJSON(recent_->Snapshot(logging::kWarn)).dump().find(kKey), std::string::npos);
}

TEST_F(MatchingJobsTest, AFailedSeasonIsCompletedByTheRetry) {
  Enable();
  ASSERT_TRUE(Identify(series_));
  // Good for one request, so the second Match() finds season 2 answering.
  fail_season2_ = true;
  Result<std::string> first = Match(series_);
  ASSERT_FALSE(first);
  EXPECT_EQ(Permanent(first), "retryable: metadata: provider unavailable: TMDB answered 500");
  // The series' own update stayed, but it is due again.
  EXPECT_EQ(One("SELECT title, match_state, provider_checked_at FROM media_items WHERE kind = 'series'"),
            "Le Trône de fer|auto|NULL");
  Result<std::string> retry = Match(series_);
  ASSERT_TRUE(retry) << retry.error().Message();
  // No episode may keep a title that begins with E. LIKE ignores the case of ASCII letters in
  // SQLite, so a fixture title beginning with e would be counted as well.
  EXPECT_EQ(One("SELECT count(*) FROM media_items WHERE kind = 'episode' AND title LIKE 'E%'"), "0");
  // The three are S01E01, S01E02 and S02E01: the season that failed has its provider title like
  // the other.
  EXPECT_EQ(One("SELECT count(*) FROM media_items WHERE kind = 'episode' AND EXISTS (SELECT 1 FROM metadata_values "
                "v WHERE v.item_id = media_items.id AND v.source = 'provider:tmdb' AND v.field = 'title')"),
            "3");
}

TEST_F(MatchingJobsTest, TheFullPassAndItsRecurrence) {
  Enable();
  // Two libraries of films and series, one of personal videos.
  Result<std::string> all = Run("metadata.match_all", "{}");
  ASSERT_TRUE(all) << all.error().Message();
  // Nothing has been identified yet: the pass counts libraries by kind, not works waiting for a
  // match.
  EXPECT_EQ(*all, R"({"libraries":2})");
  EXPECT_EQ(Jobs("metadata.match"), 2);
  // People and sagas nothing refers to are gone.
  Exec("INSERT INTO people (id, source, external_id, name) VALUES (?, 'provider:tmdb', '9', 'Personne')",
       {id::New().Bytes()});
  // No match job has run in this test, so the row inserted above is the only person and the count
  // has to fall to 0.
  ASSERT_TRUE(Run("metadata.match_all", "{}"));
  EXPECT_EQ(One("SELECT count(*) FROM people"), "0");

  EXPECT_EQ(handlers_.at("metadata.match").timeout, hours(6));
  EXPECT_EQ(handlers_.at("metadata.match_all").timeout, minutes(5));
  EXPECT_TRUE(handlers_.at("metadata.match").local_only);
}

TEST_F(MatchingJobsTest, ProviderVideosOncePerWorkAndMonth) {
  Enable();
  ASSERT_TRUE(Identify(films_));
  // Counts the requests for one exact path since the fixture began. The query is not compared, so
  // the French and English requests add up.
  auto asked = [&](const std::string& path) {
    int n = 0;
    for (const Seen& s : fake_.Requests()) n += s.path == path;
    return n;
  };
  // Gives "count:keys" in the order of position. group_concat over no rows is NULL, which would
  // swallow the whole text, hence coalesce; no video at all reads "0:".
  auto videos = [&] {
    return One("SELECT count(*) || ':' || coalesce(group_concat(external_key, ','), '') FROM (SELECT external_key "
               "FROM media_extras WHERE source = 'youtube' ORDER BY position)");
  };
  ASSERT_TRUE(Match(films_));
  // Kept as a reference rather than compared with a fixed number, since one match may ask the path
  // once per language.
  const int first = asked("/movie/603/videos");
  EXPECT_GT(first, 0);
  // The French videos come before the English ones, from the two fixtures the fake picks by
  // language.
  EXPECT_EQ(videos(), "5:frTrailer01,frTeaser01,enTrailer,enTeaser,enFanTrailer");
  EXPECT_EQ(One("SELECT name, language, official, provider FROM media_extras WHERE external_key = 'frTrailer01'"),
            "Bande-annonce VF|fr|1|tmdb");

  // Not again within the month, whatever the number of matches.
  ASSERT_TRUE(Match(films_));
  EXPECT_EQ(asked("/movie/603/videos"), first);
  // At once after the work is matched to another id: that id is asked (TMDB knows no video
  // of it: the earlier ones go).
  Exec("UPDATE external_ids SET external_id = '604' WHERE provider = 'tmdb'");
  // The fake has no route for 604, so its videos answer 404. That is taken as "no video", not as a
  // failure, and the five keys are removed.
  ASSERT_TRUE(Match(films_));
  EXPECT_GT(asked("/movie/604/videos"), 0);
  EXPECT_EQ(videos(), "0:");

  // A provider failure is logged and the match still succeeds.
  Exec("UPDATE external_ids SET external_id = '603' WHERE provider = 'tmdb'");
  // The id went back to 603 just before, which makes the videos due again at once; without that
  // change the monthly limit could skip the request and the 500 would not be met.
  fail_videos_ = true;
  Result<std::string> failed = Match(films_);
  ASSERT_TRUE(failed) << failed.error().Message();
  EXPECT_NE(log_.str().find("trailers: provider failed"), std::string::npos) << log_.str();

  // While external videos are not allowed, nothing is asked.
  fail_videos_ = false;
  // Sends this one setting and leaves the enabling and the key out; the match below still
  // succeeds, so both survive a partial update.
  ASSERT_TRUE(parts_->mods->Update(ctx_, "metadata.tmdb", std::nullopt, {{"external_videos", "false"}}, std::nullopt));
  ASSERT_FALSE(parts_->tmdb->VideosAllowed());
  const int before = asked("/movie/603/videos");
  ASSERT_TRUE(Match(films_));
  EXPECT_EQ(asked("/movie/603/videos"), before);
}

// A metadata module standing in for TMDB: module_fixture bound with the role "metadata" by
// the binding function, run through quillmere module-exec.
class ModuleMetadataTest : public MatchingJobsTest {
 protected:
  // Title and age differ from the fake TMDB's on purpose ("Matrix, selon le module" and 12 against
  // "Matrix" and 16), so the catalogue shows which of the two answered. The module is bound but
  // not configured here: each test does that itself.
  void SetUp() override {
    MatchingJobsTest::SetUp();
    json details = {{"id", "603"},
                    {"title", "Matrix, selon le module"},
                    {"original_title", "The Matrix"},
                    {"year", 1999},
                    {"overview", "Un pirate informatique découvre la vérité."},
                    {"age_min", 12},
                    {"genres", {"Science-fiction"}}};
    // One canned answer per method. The search picks its case by the "title" parameter: "Matrix"
    // gives one candidate, any other title the empty default.
    json answers = {
        {"metadata.search",
         {{"by", "title"},
          {"cases", {{"Matrix", {{"result", {{"candidates", {{{"id", "603"}, {"title", "Matrix"}, {"year", 1999},
                                                              {"popularity", 50}}}}}}}}}},
          {"default", {{"result", {{"candidates", json::array()}}}}}}},
        {"metadata.details", {{"result", details}}},
        {"metadata.find", {{"result", {{"id", ""}}}}},
        {"metadata.images", {{"result", {{"images", json::array()}}}}},
        {"metadata.videos", {{"result", {{"videos", json::array()}}}}}};
    bound_ = BindFixture(*parts_, tmp_.Join("modules"), "x.metadata", {"metadata"}, answers, tmp_.Join("data"));
  }
  void TearDown() override {
    // close is empty when SetUp stopped before the binding, and calling an empty function would
    // throw.
    if (bound_.close) bound_.close();
  }
  BoundModule bound_;
};

TEST_F(ModuleMetadataTest, StandsInForTMDBWhileTMDBHasNoClient) {
  ASSERT_NE(dynamic_cast<MetadataModule*>(bound_.module.get()), nullptr);
  // Bound is not enough: until it is configured as enabled the module gives no provider.
  EXPECT_EQ(parts_->Provider("provider:tmdb"), nullptr);
  bound_.module->Configure(ctx_, true, {});
  ASSERT_TRUE(bound_.module->Check(ctx_));
  std::shared_ptr<const metadata::Provider> p = parts_->Provider("provider:tmdb");
  // The module answers under TMDB's own source name, so the catalogue's rows and the match job
  // need no other path for it. The cast tells the remote provider from the built-in client.
  ASSERT_NE(dynamic_cast<const metadata::remote::Provider*>(p.get()), nullptr);
  EXPECT_EQ(parts_->Provider("provider:other"), nullptr);
  EXPECT_TRUE(parts_->SourceEnabled(ctx_));
  EXPECT_EQ(Jobs("metadata.match_all"), 1) << "its configuration asks for a full pass";

  ASSERT_TRUE(Identify(films_));
  Result<std::string> films = Match(films_);
  ASSERT_TRUE(films) << films.error().Message();
  // The same counts as with TMDB: Matrix comes from the search case and Zzyzx Qwerty from the
  // empty default.
  EXPECT_EQ(*films, R"({"matched":1,"ambiguous":0,"not_found":1})");
  EXPECT_EQ(One("SELECT title, year, age_min, match_state FROM media_items WHERE kind = 'movie' AND title LIKE "
                "'Matrix%'"),
            "Matrix, selon le module|1999|12|auto");

  // TMDB with a client wins; once the module is disabled only TMDB is left.
  Enable();
  EXPECT_NE(dynamic_cast<const metadata::tmdb::Client*>(parts_->Provider("provider:tmdb").get()), nullptr);
  // The module goes while TMDB stays enabled, which must leave the built-in client in place;
  // disabling TMDB next leaves nothing.
  bound_.module->Configure(ctx_, false, {});
  EXPECT_NE(dynamic_cast<const metadata::tmdb::Client*>(parts_->Provider("provider:tmdb").get()), nullptr);
  Enable(false);
  EXPECT_EQ(parts_->Provider("provider:tmdb"), nullptr);
}

TEST_F(ModuleMetadataTest, DisabledItLeavesNoneAndItsVideosFollowItsSetting) {
  bound_.module->Configure(ctx_, true, {{"external_videos", "no"}});
  EXPECT_TRUE(parts_->graph->Get().videos) << "a setting that is no boolean allows trailers";
  // A real boolean this time, unlike the text "no" above, and so it is obeyed.
  bound_.module->Configure(ctx_, true, {{"external_videos", false}});
  EXPECT_FALSE(parts_->graph->Get().videos);
  bound_.module->Configure(ctx_, false, {});
  EXPECT_EQ(parts_->Provider("provider:tmdb"), nullptr);
  EXPECT_FALSE(parts_->SourceEnabled(ctx_));
  ASSERT_TRUE(Identify(films_));
  EXPECT_EQ(Permanent(Match(films_)), "module_disabled|the TMDB module is disabled or not working");
}

// The enrichment loop wakes once for enablings that came before it could run.
TEST_F(MatchingJobsTest, TwoEnablingsBeforeTheLoopWakesMakeOnePass) {
  // The library has no file, so the pass has no album to ask about. That matters because brainz_
  // is not set here and the client keeps its own address.
  Library("Musique", "music", {});
  auto catalog = catalog::NewService(store_, [this](const Context& c, const identity::Principal& p) {
    return libraries_->VisibleIDs(c, p);
  });
  catalog->EnableMusic({.store = store_, .cover_dir = tmp_.Join("covers")});
  // Both updates come before the loop's thread exists, so two wake-ups are asked for while nobody
  // listens.
  ASSERT_TRUE(parts_->mods->Update(ctx_, "metadata.musicbrainz", true, {}, std::nullopt));
  ASSERT_TRUE(parts_->mods->Update(ctx_, "metadata.musicbrainz", true, {{"contact", json("moi").dump()}}, std::nullopt));
  ASSERT_NE(parts_->MusicSource(), nullptr);
  // The loop writes its lines on its own thread: they are read under a lock.
  std::mutex mu;
  std::string lines;
  // The debug level lets the loop's lines through whatever their level, since they are the only
  // sign the test has of a pass.
  logging::Logger log = logging::NewWith(
      [&](std::string_view line) {
        std::lock_guard lock(mu);
        lines += std::string(line) + "\n";
        return Status();
      },
      "json", std::make_shared<logging::Level>(logging::kDebug), nullptr);
  auto read = [&] {
    std::lock_guard lock(mu);
    return lines;
  };
  auto [ctx, cancel] = WithCancel(ctx_);
  // With a tick of one hour, a second pass during the test could come only from a second wake-up.
  // The thread takes its own copy of the context and refers to the rest, so it has to be joined
  // before these locals go.
  std::thread loop([&, c = ctx] { RunMusicBrainz(c, *parts_, *libraries_, *catalog, log, hours(1)); });
  // Waits at most 500 times 10 ms, that is 5 seconds, and stops as soon as the first pass is
  // logged.
  for (int i = 0; i < 500 && read().find("musicbrainz: pass") == std::string::npos; i++)
    std::this_thread::sleep_for(10ms);
  // Leaves time for an unwanted second pass to show before the loop is cancelled.
  std::this_thread::sleep_for(200ms);
  cancel();
  loop.join();
  std::string text = read();
  size_t first = text.find("musicbrainz: pass");
  ASSERT_NE(first, std::string::npos) << text;
  // The search starts one character after the first hit, so any other pass line would be found.
  EXPECT_EQ(text.find("musicbrainz: pass", first + 1), std::string::npos) << text;
}

// A source that fails ends the pass: the albums asked before it stay recorded, the loop says
// so once and the other libraries wait for the next tick.
TEST_F(MatchingJobsTest, AFailingSourceStopsThePass) {
  quillmere::testing::TestServer brainz([](const quillmere::testing::SeenRequest&) { return Reply{.status = 503}; });
  // Has to be set before the module is enabled below, which is when the client takes its options.
  brainz_ = [&](metadata::musicbrainz::Options o) {
    o.api_base = brainz.URL("/ws/2");
    // The test server speaks plain HTTP on loopback, so the outbound client is told to accept
    // private addresses and HTTP.
    o.http = outbound::New({.any_host = true, .allow_private = true, .allow_http = true});
    return o;
  };
  id::ID music = Library("Musique", "music", {"A/Un/01.flac", "A/Deux/01.flac"});
  // Takes the album from the second folder. For "A/Un/01.flac", substr from 3 gives "Un/01.flac",
  // the slash is at 3, and 3 - 1 = 2 characters leave "Un". The update touches the files of the
  // other libraries too, which does no harm as they are not identified here.
  Exec("UPDATE media_files SET tags = json_object('album', substr(rel_path, 3, instr(substr(rel_path, 3), '/') - 1), "
       "'album_artist', 'A', 'title', 'Piste')");
  ASSERT_TRUE(Identify(music));
  // Two albums are needed: with one, a pass that carried on after a failure would look the same as
  // one that stopped.
  ASSERT_EQ(One("SELECT count(*) FROM media_items WHERE kind = 'album'"), "2");
  auto catalog = catalog::NewService(store_, [this](const Context& c, const identity::Principal& p) {
    return libraries_->VisibleIDs(c, p);
  });
  catalog->EnableMusic({.store = store_, .cover_dir = tmp_.Join("covers")});
  ASSERT_TRUE(parts_->mods->Update(ctx_, "metadata.musicbrainz", true, {}, std::nullopt));
  std::mutex mu;
  std::string text;
  logging::Logger log = logging::NewWith(
      [&](std::string_view line) {
        std::lock_guard lock(mu);
        text += std::string(line) + "\n";
        return Status();
      },
      "json", std::make_shared<logging::Level>(logging::kDebug), nullptr);
  auto seen = [&] {
    std::lock_guard lock(mu);
    return text.find("musicbrainz: pass stopped, the rest waits") != std::string::npos;
  };
  auto [ctx, cancel] = WithCancel(ctx_);
  std::thread loop([&, c = ctx] { RunMusicBrainz(c, *parts_, *libraries_, *catalog, log, hours(1)); });
  // The same limit of 5 seconds; it ends early once the stop is logged.
  for (int i = 0; i < 500 && !seen(); i++) std::this_thread::sleep_for(10ms);
  cancel();
  loop.join();
  EXPECT_TRUE(seen()) << text;
  EXPECT_EQ(One("SELECT count(*) FROM music_enrichment"), "0") << "the failing album is not recorded";
  // One request for two albums: the 503 is not tried again within the pass and the second album is
  // not asked.
  EXPECT_EQ(brainz.Requests().size(), 1u) << "the pass ends at its first failure";
}

}  // namespace
}  // namespace quillmere::app
