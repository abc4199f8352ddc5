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
#include "catalog/service.h"
#include "catalog/sqlstore/store.h"
#include "fixture_module.h"
#include "platform/secretbox/secretbox.h"
#include "subtitles/subtitles.h"
#include "transport/httpapi/accounts_fixture.h"
#include "transport/httpapi/film.h"

namespace quillmere::app {
namespace {

using nlohmann::json;

constexpr std::string_view kSRT = "1\n00:00:01,000 --> 00:00:02,000\nBonjour\n";
const std::string kModule(subtitles::kModuleID);

// What the fixture answers: 100 search results (an empty id, an over-long one and a
// repeated one among them, and one language too long) and files by result id.
json Answers() {
  json results = json::array();
  results.push_back({{"id", ""}, {"language", "fr"}});
  results.push_back({{"id", std::string(65, 'x')}, {"language", "fr"}});
  results.push_back({{"id", "r1"}, {"language", "fr"}, {"release", "Film.2010.1080p"}, {"downloads", 12}});
  results.push_back({{"id", "r1"}, {"language", "en"}});
  results.push_back({{"id", "long"}, {"language", "français de France"}});
  for (int i = 2; i < 97; i++) results.push_back({{"id", "r" + std::to_string(i)}, {"language", "en"}});
  auto file = [](std::string_view data) { return json{{"result", {{"name", "x.srt"}, {"data", EncodeBase64(data)}}}}; };
  auto refusal = [](std::string reason, int64_t wait) {
    return json{{"error", {{"code", "subtitles_refused"}, {"message", "Réessayez plus tard"}, {"reason", reason},
                           {"retry_after", wait}}}};
  };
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

class SubtitlesModuleTest : public httpapi::AccountsFixture {
 protected:
  void SetUp() override {
    film_.root = tmp_.Join("films");
    film_.rel_path = "Film (2010)/Film.mkv";
    film_.size = 200000;
    std::filesystem::create_directories(film_.root + "/Film (2010)");
    std::ofstream(film_.root + "/" + film_.rel_path) << std::string(film_.size, 'f');
    Start([&](httpapi::Options& o) {
      film_.Insert(ctx_, *db_);
      ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(),
                                 "INSERT INTO media_analyses (file_id, status, container, duration_ms, bit_rate, "
                                 "parser_version, analyzed_at) VALUES (?, 'ok', 'matroska', 7200000, 5000000, 6, 9)",
                                 {film_.file.Bytes()}));
      store_ = catalog::sqlstore::New(*db_);
      // Every library is visible: the film's.
      catalog_ = catalog::NewService(store_, [this](const Context& c, const identity::Principal&) {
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
                              work(c);
                            },
                            .data_dir = tmp_.Join("data")})
                   .value();
      LinkSubtitles(catalog_, *parts_->subtitles);
      o.catalog = catalog_;
      o.subtitles = parts_->subtitles;
    });
    bound_ = BindFixture(*parts_, tmp_.Join("modules"), kModule, {}, Answers(), tmp_.Join("data"));
    ASSERT_NE(dynamic_cast<subtitles::Module*>(bound_.module.get()), nullptr);
    bound_.module->Configure(ctx_, true, {});
    ASSERT_TRUE(bound_.module->Check(ctx_));
  }
  void TearDown() override {
    if (bound_.close) bound_.close();
  }
  std::string Base() { return "/api/v1/items/" + id::Encode("itm", film_.item) + "/subtitles"; }
  quillmere::testing::HttpResponse Save(const std::string& result, const std::string& language = "fr") {
    return Do("POST", Base(), owner_, {{"result_id", result}, {"language", language}});
  }
  int Fetches() {
    int n = 0;
    for (const json& c : FixtureCalls(tmp_.Join("data"), kModule)) n += c["method"] == "subtitles.fetch";
    return n;
  }
  std::string Folder() { return tmp_.Join("data/subtitles/" + film_.file.String()); }

  httpapi::TestFilm film_;
  std::shared_ptr<catalog::sqlstore::Store> store_;
  std::shared_ptr<catalog::Service> catalog_;
  std::shared_ptr<MetadataParts> parts_;
  BoundModule bound_;
};

TEST_F(SubtitlesModuleTest, SearchesAndSavesThroughTheModule) {
  quillmere::testing::HttpResponse saved = Save("r1");
  ASSERT_EQ(saved.status, 201) << saved.body;
  json track = JSON(saved);
  EXPECT_EQ(track["id"], "s" + std::to_string(subtitles::IndexOf("1.fre.srt")));
  EXPECT_EQ(track["language"], "fre");
  EXPECT_EQ(track["saved"], true);
  EXPECT_EQ(track["label"], "OpenSubtitles");

  quillmere::testing::HttpResponse found =
      Do("POST", Base() + "/search", owner_, {{"languages", {"FR", " en ", "fr", "pt-BR", "klingon"}}});
  ASSERT_EQ(found.status, 200) << found.body;
  json answer = JSON(found);
  ASSERT_EQ(answer["results"].size(), 60u);
  EXPECT_EQ(answer["results"][0]["id"], "r1");
  EXPECT_EQ(answer["results"][0]["saved"], true);
  EXPECT_EQ(answer["results"][1]["id"], "r2") << "a repeated id and a long language are skipped";
  EXPECT_EQ(answer["results"][1]["saved"], false);
  EXPECT_EQ(answer["credit"], "OpenSubtitles.com");
  EXPECT_EQ(answer["quota"]["remaining"], 19);
  std::vector<json> calls = FixtureCalls(tmp_.Join("data"), kModule);
  ASSERT_FALSE(calls.empty());
  json query = calls.back()["params"];
  EXPECT_EQ(query["languages"], json({"en", "fr", "pt-br"}));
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
  EXPECT_EQ(Fetches(), fetched + 1);
}

TEST_F(SubtitlesModuleTest, RefusalsOfTheModuleAndOfTheFiles) {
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
  std::ifstream vtt(Folder() + "/1.fre.vtt", std::ios::binary);
  std::string text(std::istreambuf_iterator<char>(vtt), {});
  EXPECT_TRUE(text.starts_with("WEBVTT")) << "saved without its mark";

  // With 32 files the folder is full.
  for (int n = 2; n <= 32; n++)
    std::ofstream(Folder() + "/" + std::to_string(n) + ".eng.srt") << kSRT << n << "\n";
  quillmere::testing::HttpResponse full = Save("r7");
  EXPECT_EQ(full.status, 409);
  EXPECT_EQ(Code(full), "subtitles_full");
}

TEST_F(SubtitlesModuleTest, SwitchedOffRemovingStillWorks) {
  quillmere::testing::HttpResponse saved = Save("r1");
  ASSERT_EQ(saved.status, 201) << saved.body;
  bound_.module->Configure(ctx_, false, {});
  quillmere::testing::HttpResponse search = Do("POST", Base() + "/search", owner_, {{"languages", {"fr"}}});
  EXPECT_EQ(search.status, 409);
  EXPECT_EQ(Code(search), "subtitles_unavailable");
  EXPECT_EQ(Do("DELETE", Base() + "/" + JSON(saved)["id"].get<std::string>(), owner_).status, 204);
  EXPECT_FALSE(std::filesystem::exists(Folder() + "/1.fre.srt"));
  EXPECT_FALSE(std::filesystem::exists(Folder() + "/.from-1"));
}

}  // namespace
}  // namespace quillmere::app
