// Subtitles through an installed subtitles module: module_fixture run as
// subtitles.opensubtitles through quillmere module-exec, bound by the metadata parts'
// binding function, behind the real HTTP routes, over a migrated database holding one film
// whose file lies in the test's folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "app/internal.h"
#include "app/metadata.h"
#include "base/base64.h"
#include "blueprint/examples/examples.h"
#include "catalog/service.h"
#include "catalog/sqlstore/store.h"
#include "fixture_module.h"
#include "platform/secretbox/secretbox.h"
#include "subtitles/subtitles.h"
#include "testing/fake_hosts.h"
#include "testing/official_store.h"
#include "testing/testengine.h"
#include "transport/httpapi/accounts_fixture.h"
#include "transport/httpapi/film.h"

namespace quillmere::app {
namespace {

using nlohmann::json;

// One cue is the least that passes as SRT here: the "-->" is what separates it from r4's plain
// prose, which is refused as not text.
constexpr std::string_view kSRT = "1\n00:00:01,000 --> 00:00:02,000\nBonjour\n";
const std::string kModule(subtitles::kModuleID);

// What the fixture answers: 100 search results (an empty id, an over-long one and a
// repeated one among them, and one language too long) and files by result id.
json Answers() {
  // Five hand-made entries and the loop's 95 (r2 to r96) make the 100. Four of them must be
  // dropped, so 96 are usable, still more than the 60 the search route returns.
  json results = json::array();
  results.push_back({{"id", ""}, {"language", "fr"}});
  results.push_back({{"id", std::string(65, 'x')}, {"language", "fr"}});
  results.push_back({{"id", "r1"}, {"language", "fr"}, {"release", "Film.2010.1080p"}, {"downloads", 12}});
  // The repeat differs in language, and r2 comes after it, so a repeat that slipped through would
  // show up as the second result.
  results.push_back({{"id", "r1"}, {"language", "en"}});
  results.push_back({{"id", "long"}, {"language", "français de France"}});
  for (int i = 2; i < 97; i++) results.push_back({{"id", "r" + std::to_string(i)}, {"language", "en"}});
  // Base64 carries the bytes unchanged through JSON, the BOM of r3 and the zero byte of r5
  // included. The name is x.srt for every file, even the WEBVTT one, so a file's kind has to come
  // from its content.
  auto file = [](std::string_view data) { return json{{"result", {{"name", "x.srt"}, {"data", EncodeBase64(data)}}}}; };
  // Both refusals share one code; the reason tells them apart. The waits lie outside what the
  // route passes on: 0 comes out as a Retry-After of 1, and 500000 as 172800, which is two days.
  auto refusal = [](std::string reason, int64_t wait) {
    return json{{"error", {{"code", "subtitles_refused"}, {"message", "Réessayez plus tard"}, {"reason", reason},
                           {"retry_after", wait}}}};
  };
  // Search has one fixed answer, while fetch picks its answer by the "id" parameter. An id not
  // listed, such as r7, gets the default file, whose extra line keeps it from being a byte
  // duplicate of kSRT.
  return {{"subtitles.search", {{"result", {{"results", results}, {"credit", "OpenSubtitles.com"},
                                             {"quota", {{"remaining", 19}}}}}}},
          {"subtitles.fetch",
           {{"by", "id"},
            {"cases",
             {{"r1", file(kSRT)},
              {"r2", file(kSRT)},  // the same bytes under another result
              {"r3", file("\xEF\xBB\xBFWEBVTT\n\n00:01.000 --> 00:02.000\nSalut\n")},
              {"r4", file("pas de sous-titres ici")},
              {"r5", file(std::string(kSRT) + std::string(1, '\0'))},
              {"r6", file("")},
              {"busy", refusal("busy", 0)},
              {"quota", refusal("quota", 500000)}}},
            {"default", file(std::string(kSRT) + "autre\n")}}}};
}

// The subtitle routes over one film whose file lies in the test's folder, the metadata
// parts' subtitle service linked to the catalogue.
class SubtitleRoutes : public httpapi::AccountsFixture {
 protected:
  void SetUp() override {
    film_.root = tmp_.Join("films");
    film_.rel_path = "Film (2010)/Film.mkv";
    // The row and the file on disk share this size. The OpenSubtitles movie hash reads 64 KiB from
    // each end, 131072 bytes together, so 200000 bytes keep the two blocks apart.
    film_.size = 200000;
    std::filesystem::create_directories(film_.root + "/Film (2010)");
    // The temporary stream closes at the end of the statement, so the whole film is on disk before
    // anything hashes it.
    std::ofstream(film_.root + "/" + film_.rel_path) << std::string(film_.size, 'f');
    Start([&](httpapi::Options& o) {
      // The film's rows go in first, as the analysis row below refers to its file. The analysis
      // gives the film a length of 7200000 ms, two hours.
      film_.Insert(ctx_, *db_);
      ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(),
                                 "INSERT INTO media_analyses (file_id, status, container, duration_ms, bit_rate, "
                                 "parser_version, analyzed_at) VALUES (?, 'ok', 'matroska', 7200000, 5000000, 6, 9)",
                                 {film_.file.Bytes()}));
      store_ = catalog::sqlstore::New(*db_);
      // Every library is visible: the film's.
      catalog_ = catalog::NewService(store_, [this](const Context& c, const identity::Principal&) {
        // The principal is ignored and every library id is returned, so no answer in these tests
        // depends on access rights. A failed scan or a malformed id ends the query with its error.
        return sqlitedb::QueryMany<id::ID>(c, db_->Reader(), "SELECT id FROM libraries", {},
                                           [](sqlitedb::Rows& r, id::ID& v) -> Status {
                                             sqlitedb::Bytes b;
                                             TRY(r.Scan(b));
                                             v = TRY(id::FromBytes(b));
                                             return Ok();
                                           });
      });
      std::vector<uint8_t> key(32, 4);
      parts_ = NewMetadata(ctx_, logging::Logger(),
                           {.db = db_.get(),
                            .box = secretbox::Box::New(key).value(),
                            .go = [](const Context& c, std::string, std::function<void(const Context&)> work) {
                              // The work runs at once on the caller's thread, so whatever the
                              // parts hand over is finished when go returns and the tests need no
                              // waiting.
                              work(c);
                            },
                            .data_dir = tmp_.Join("data")})
                   .value();
      // Linking needs both sides, so it comes after the catalogue and the parts are built. The
      // routes then get the same two objects through the options.
      LinkSubtitles(catalog_, *parts_->subtitles);
      o.catalog = catalog_;
      o.subtitles = parts_->subtitles;
    });
  }
  // The routes address the film by its item id, whereas Folder() is named after its file id.
  std::string Base() { return "/api/v1/items/" + id::Encode("itm", film_.item) + "/subtitles"; }
  // The language sent here names the saved file, not the one listed by the search: r3 is listed as
  // "en" but is saved as 1.fre.vtt.
  quillmere::testing::HttpResponse Save(const std::string& result, const std::string& language = "fr") {
    return Do("POST", Base(), owner_, {{"result_id", result}, {"language", language}});
  }
  // Subtitles lie here as number, three-letter language and extension, for example 1.fre.srt, with
  // a .from-1 belonging to the same number.
  std::string Folder() { return tmp_.Join("data/subtitles/" + film_.file.String()); }

  httpapi::TestFilm film_;
  // Members are destroyed in reverse order and before those of the base class, so this fixture
  // lets go of parts_ first, then catalog_ and store_, while db_ still exists.
  std::shared_ptr<catalog::sqlstore::Store> store_;
  std::shared_ptr<catalog::Service> catalog_;
  std::shared_ptr<MetadataParts> parts_;
};

// The same behind the fixture module.
class SubtitlesModuleTest : public SubtitleRoutes {
 protected:
  void SetUp() override {
    // The base must run first: it creates parts_, to which the fixture module is bound.
    SubtitleRoutes::SetUp();
    // The last argument is the data folder that FixtureCalls later reads to list the calls the
    // module received.
    bound_ = BindFixture(*parts_, tmp_.Join("modules"), kModule, {}, Answers(), tmp_.Join("data"));
    // The cast gives null unless the binding function made a subtitles module for this id.
    ASSERT_NE(dynamic_cast<subtitles::Module*>(bound_.module.get()), nullptr);
    // The module is switched on before it is checked; SwitchedOffRemovingStillWorks uses the same
    // call with false.
    bound_.module->Configure(ctx_, true, {});
    ASSERT_TRUE(bound_.module->Check(ctx_));
  }
  void TearDown() override {
    // gtest runs TearDown even when SetUp failed, so close may still be empty here.
    if (bound_.close) bound_.close();
  }
  // Counts the downloads asked of the module since the start of the test. Tests compare the count
  // before and after a save to tell whether it reached the module.
  int Fetches() {
    int n = 0;
    for (const json& c : FixtureCalls(tmp_.Join("data"), kModule)) n += c["method"] == "subtitles.fetch";
    return n;
  }

  BoundModule bound_;
};

// The save comes before the search so that the search has a result to mark as saved.
TEST_F(SubtitlesModuleTest, SearchesAndSavesThroughTheModule) {
  quillmere::testing::HttpResponse saved = Save("r1");
  ASSERT_EQ(saved.status, 201) << saved.body;
  json track = JSON(saved);
  // A track's id is derived from its file name: the first save takes number 1, and "fr" becomes
  // "fre".
  EXPECT_EQ(track["id"], "s" + std::to_string(subtitles::IndexOf("1.fre.srt")));
  EXPECT_EQ(track["language"], "fre");
  EXPECT_EQ(track["saved"], true);
  EXPECT_EQ(track["label"], "OpenSubtitles");

  // Of these five languages three reach the module: they are trimmed, put in lower case, sorted
  // and freed of repeats, and "klingon" is dropped.
  quillmere::testing::HttpResponse found =
      Do("POST", Base() + "/search", owner_, {{"languages", {"FR", " en ", "fr", "pt-BR", "klingon"}}});
  ASSERT_EQ(found.status, 200) << found.body;
  json answer = JSON(found);
  ASSERT_EQ(answer["results"].size(), 60u);
  EXPECT_EQ(answer["results"][0]["id"], "r1");
  EXPECT_EQ(answer["results"][0]["saved"], true);
  EXPECT_EQ(answer["results"][1]["id"], "r2") << "a repeated id and a long language are skipped";
  // r2 holds the same bytes as the saved r1, but the search marks results by their origin and
  // cannot know the content before a fetch.
  EXPECT_EQ(answer["results"][1]["saved"], false);
  EXPECT_EQ(answer["credit"], "OpenSubtitles.com");
  EXPECT_EQ(answer["quota"]["remaining"], 19);
  std::vector<json> calls = FixtureCalls(tmp_.Join("data"), kModule);
  ASSERT_FALSE(calls.empty());
  // The search was the latest request, so its call is the last one, after the fetch made by the
  // save.
  json query = calls.back()["params"];
  EXPECT_EQ(query["languages"], json({"en", "fr", "pt-br"}));
  // The hash is a 64-bit number written as 16 hexadecimal digits.
  EXPECT_EQ(query["moviehash"].get<std::string>().size(), 16u);
  EXPECT_EQ(query["file_name"], "Film.mkv");
  EXPECT_EQ(query["kind"], "movie");

  // Duplicates: by origin without a fetch, by bytes from the store.
  int fetched = Fetches();
  quillmere::testing::HttpResponse again = Save("r1");
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(Code(again), "subtitles_duplicate");
  EXPECT_EQ(Fetches(), fetched);
  quillmere::testing::HttpResponse same = Save("r2");
  EXPECT_EQ(same.status, 409);
  EXPECT_EQ(Code(same), "subtitles_duplicate");
  // Equal bytes can only be noticed once the file is there, so this refusal costs one fetch,
  // unlike the one before it.
  EXPECT_EQ(Fetches(), fetched + 1);
}

TEST_F(SubtitlesModuleTest, RefusalsOfTheModuleAndOfTheFiles) {
  // An empty code means the save succeeds, and an empty retry_after means no wait is announced.
  // The order matters: the refused saves leave no file, so r3, the last, still gets number 1.
  struct Case {
    std::string result;
    int status;
    std::string code;
    std::string retry_after;
  } cases[] = {
      {"busy", 429, "subtitles_busy", "1"},
      {"quota", 429, "subtitles_quota", "172800"},
      {"r6", 502, "subtitles_failed", ""},          // 0 bytes
      {"r4", 422, "subtitles_not_text", ""},        // no "-->"
      {"r5", 422, "subtitles_not_text", ""},        // a zero byte
      {"r3", 201, "", ""},                          // BOM and WEBVTT
  };
  for (const Case& c : cases) {
    quillmere::testing::HttpResponse r = Save(c.result);
    EXPECT_EQ(r.status, c.status) << c.result << " " << r.body;
    if (!c.code.empty()) { EXPECT_EQ(Code(r), c.code) << c.result; }
    EXPECT_EQ(r.header.Get("Retry-After"), c.retry_after) << c.result;
  }
  // The extension is vtt although the module named the file x.srt.
  std::ifstream vtt(Folder() + "/1.fre.vtt", std::ios::binary);
  std::string text(std::istreambuf_iterator<char>(vtt), {});
  EXPECT_TRUE(text.starts_with("WEBVTT")) << "saved without its mark";

  // With 32 files the folder is full.
  for (int n = 2; n <= 32; n++)
    std::ofstream(Folder() + "/" + std::to_string(n) + ".eng.srt") << kSRT << n << "\n";
  // The loop adds 31 files to the 1.fre.vtt saved above, which makes 32. Each ends with its own
  // number, so none equals another or the file of r7, and the refusal can only come from the
  // count.
  quillmere::testing::HttpResponse full = Save("r7");
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(Code(full), "subtitles_full");
}

TEST_F(SubtitlesModuleTest, SwitchedOffRemovingStillWorks) {
  quillmere::testing::HttpResponse saved = Save("r1");
  ASSERT_EQ(saved.status, 201) << saved.body;
  // Switching off after the save leaves a track to remove: searching needs the module, while
  // deleting works on the stored files alone.
  bound_.module->Configure(ctx_, false, {});
  quillmere::testing::HttpResponse search = Do("POST", Base() + "/search", owner_, {{"languages", {"fr"}}});
  EXPECT_EQ(search.status, 409);
  EXPECT_EQ(Code(search), "subtitles_unavailable");
  EXPECT_EQ(Do("DELETE", Base() + "/" + JSON(saved)["id"].get<std::string>(), owner_).status, 204);
  EXPECT_FALSE(std::filesystem::exists(Folder() + "/1.fre.srt"));
  // Both files of number 1 must be gone, so nothing of the save stays behind.
  EXPECT_FALSE(std::filesystem::exists(Folder() + "/.from-1"));
}

// The OpenSubtitles starter installed through the official store of the test process, under
// the official engine, bound to the same subtitle service; its requests go to a fake of
// OpenSubtitles' public hosts on loopback. The routes search through it with the film's
// title and file hash, save a result (a download link within the day's quota, the file from
// the web host), and read its refusals: an unknown reference without a request, and the
// quota spent with the wait until the next midnight UTC.
TEST_F(SubtitleRoutes, TheInstalledOpenSubtitlesStarterServesTheRoutes) {
  TEST_ENGINE_OR_SKIP();
  if (!quillmere::testing::FakeHosts::Available()) GTEST_SKIP() << "nginx or openssl is not installed";
  const std::string api(blueprint::examples::kOpenSubtitlesAPIHost), vip(blueprint::examples::kOpenSubtitlesVIPHost),
      web(blueprint::examples::kOpenSubtitlesWebHost);
  auto reply = [](int status, const json& body) {
    return quillmere::testing::Reply{
        .status = status, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
  };
  // The Host header is looked at first: the web host serves only the file, and the two API hosts
  // share the same answers.
  quillmere::testing::FakeHosts os(tmp_.path(), {api, vip, web}, [&](const quillmere::testing::SeenRequest& r) {
    // Without a "?" find returns npos, and substr then keeps the whole target.
    const std::string path = r.target.substr(0, r.target.find('?'));
    if (r.header.Get("Host") == web) {
      if (path == "/download/a1/Film.fr.srt") return quillmere::testing::Reply{.body = std::string(kSRT)};
      return quillmere::testing::Reply{.status = 404};
    }
    if (path == "/api/v1/subtitles")
      return reply(200, {{"data",
                          {{{"id", "9"},
                            {"attributes",
                             {{"language", "fr"}, {"release", "Film.2010.1080p"}, {"download_count", 321},
                              {"moviehash_match", true}, {"files", {{{"file_id", 12345}, {"file_name", "Film.fr.srt"}}}}}}},
                           {{"id", "10"},
                            {"attributes", {{"language", "en"}, {"files", {{{"file_id", 1}}, {{"file_id", 2}}}}}}}}}});
    if (path == "/api/v1/download" && r.method == "POST") {
      // File 666 stands for the spent quota. The reply is HTML without a reset time, so the wait
      // has to be worked out from the clock.
      if (json::parse(r.body, nullptr, false).value("file_id", 0) == 666)
        return quillmere::testing::Reply{.status = 406, .body = "<html>Too many</html>"};
      // The link leads to the web host, so one save takes two requests: this one and the file
      // itself.
      return reply(200, {{"link", "https://" + web + "/download/a1/Film.fr.srt"},
                         {"file_name", "Film.fr.srt"},
                         {"remaining", 9},
                         {"reset_time_utc", "2099-01-01T00:00:00.000Z"}});
    }
    return reply(404, {{"message", "no"}});
  });
  ASSERT_TRUE(os.up());
  quillmere::testing::WriteTestEngine(tmp_.Join("engine"));
  std::optional<blueprint::examples::Files> starter = blueprint::examples::Starter("sous-titres-opensubtitles");
  ASSERT_TRUE(starter);
  std::filesystem::create_directories(tmp_.Join("starter"));
  std::ofstream(tmp_.Join("starter/manifest.json"), std::ios::binary) << starter->manifest;
  std::ofstream(tmp_.Join("starter/graph.json"), std::ios::binary) << starter->graph;

  quillmere::testing::TempDir store_dir;
  quillmere::testing::OfficialStore st(store_dir);
  // The same id has to be used for the client below and for Update, as it ties both to the
  // installed starter.
  const std::string id = "x.sous_titres_opensubtitles";
  // The service and the client are set before Open. Sharing the service of parts_ is what lets the
  // HTTP routes reach a module installed in this separate store.
  st.subtitles = parts_->subtitles;
  st.fetch_clients.insert_or_assign(id, os.Maker()({.hosts = {api, vip, web}, .timeout = 30s}));
  st.Open();
  Status engine = st.InstallEngine(tmp_.Join("engine"));
  ASSERT_TRUE(engine) << engine.error().Message();
  Status installed = st.InstallFile(tmp_.Join("starter"));
  ASSERT_TRUE(installed) << installed.error().Message();
  // Settings are given as JSON text, hence the inner quotes: "\"clef\"" arrives in the Api-Key
  // header as plain clef.
  Result<modules::View> v = st.Update(id, true, {{"api_key", "\"clef\""}});
  ASSERT_TRUE(v) << v.error().Message();
  ASSERT_EQ(v->state, "enabled") << v->state_detail.value_or("");

  quillmere::testing::HttpResponse found = Do("POST", Base() + "/search", owner_, {{"languages", {"fr", "en"}}});
  ASSERT_EQ(found.status, 200) << found.body;
  json answer = JSON(found);
  ASSERT_EQ(answer["results"].size(), 1u) << "the result of two files is left out: " << answer.dump();
  // The result's id is the file_id, not the entry's own "9", because the download is asked by
  // file.
  EXPECT_EQ(answer["results"][0]["id"], "12345");
  EXPECT_EQ(answer["results"][0]["language"], "fr");
  EXPECT_EQ(answer["results"][0]["downloads"], 321);
  EXPECT_EQ(answer["results"][0]["saved"], false);
  EXPECT_EQ(answer["credit"], "Subtitles provided by OpenSubtitles.com");
  std::vector<quillmere::testing::SeenRequest> seen = os.Requests();
  ASSERT_EQ(seen.size(), 1u);
  const std::string hash = subtitles::MovieHash(film_.root, film_.rel_path).value();
  // The languages are sorted, so "fr", "en" becomes en,fr, and the parameters stand in
  // alphabetical order.
  EXPECT_EQ(seen[0].target, "/api/v1/subtitles?languages=en,fr&moviehash=" + hash + "&query=film");
  EXPECT_EQ(seen[0].header.Get("Host"), api);
  EXPECT_EQ(seen[0].header.Get("Api-Key"), "clef");

  quillmere::testing::HttpResponse saved = Save("12345");
  ASSERT_EQ(saved.status, 201) << saved.body;
  EXPECT_EQ(JSON(saved)["language"], "fre") << saved.body;
  EXPECT_EQ(JSON(saved)["quota"]["remaining"], 9) << saved.body;
  seen = os.Requests();
  // One search, one download link and one file make three.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[1].method + " " + seen[1].target, "POST /api/v1/download");
  // The result id travels as text in the route but goes out as a JSON number.
  EXPECT_EQ(seen[1].body, R"({"file_id":12345,"sub_format":"srt"})");
  EXPECT_EQ(seen[2].header.Get("Host"), web);
  EXPECT_FALSE(seen[2].header.Has("Api-Key")) << "the file is asked without the key";
  std::ifstream srt(Folder() + "/1.fre.srt", std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(srt), {}), kSRT);

  // A reference the graph cannot send is refused without a request.
  quillmere::testing::HttpResponse unknown = Save("1a");
  // "1a" is not a whole number, so it cannot fill file_id; the count of requests stays at three.
  EXPECT_EQ(unknown.status, 422) << unknown.body;
  EXPECT_EQ(Code(unknown), "subtitles_refused");
  EXPECT_EQ(os.Requests().size(), 3u);
  // The day's downloads spent: the wait until the next midnight UTC, in whole seconds.
  quillmere::testing::HttpResponse spent = Save("666");
  EXPECT_EQ(spent.status, 429) << spent.body;
  EXPECT_EQ(Code(spent), "subtitles_quota");
  // The leading "0" turns a missing header into 0, which fails the check below instead of making
  // stoll throw; "3600" is still read as 3600.
  const int64_t wait = std::stoll("0" + spent.header.Get("Retry-After"));
  // Unix time modulo 86400 is the number of seconds since midnight UTC. At 23:00:00 that is 82800,
  // which leaves 3600.
  const int64_t to_midnight = 86400 - std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch()).count() % 86400;
  // The clock is read after the answer came, so the wait may be slightly larger than this figure;
  // the bounds allow one second above and a minute below.
  EXPECT_GE(wait, to_midnight - 60);
  EXPECT_LE(wait, to_midnight + 1);
}

}  // namespace
}  // namespace quillmere::app
