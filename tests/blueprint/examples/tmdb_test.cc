// The TMDB starter: what the table hands out, its module check and its functions, tried as
// the studio tries a draft against a fake TMDB reached through the trial's client seam. The
// functions are tried through harness drafts: the starter's variables and functions, with a
// main unit that is only an event.check calling one function with literal inputs and
// answering its outputs.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "base/strings.h"
#include "base/url.h"
#include "blueprint/check.h"
#include "blueprint/engine/internal.h"
#include "blueprint/examples/examples.h"
#include "blueprint/graph.h"
#include "blueprint/studio/starters.h"
#include "blueprint/studio/trial.h"
#include "modules/external/external.h"
#include "testing/fake_hosts.h"
#include "testing/tempdir.h"

namespace quillmere::blueprint::examples {
namespace {

using nlohmann::ordered_json;

const std::string kGolden = QM_SOURCE_DIR "/tests/blueprint/examples/testdata/fiches-tmdb.graph.json";
const std::string kKey = "0123456789abcdef0123456789abcdef";

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(TMDBStarter, IsHandedOutAndChecks) {
  std::optional<Files> s = Starter("fiches-tmdb");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->manifest, ReadFile(QM_SOURCE_DIR "/src/blueprint/examples/starters/fiches-tmdb/manifest.json"));
  EXPECT_TRUE(s->assets.empty());
  // Two builds are the same bytes, those of the golden file.
  EXPECT_EQ(TMDB().JSON(), s->graph);
  if (getenv("QM_UPDATE_GOLDEN") != nullptr) std::ofstream(kGolden, std::ios::binary) << s->graph;
  EXPECT_EQ(s->graph, ReadFile(kGolden));

  // The manifest reads as a module's, names the hosts the graph calls, and the graph passes
  // the checker under it.
  Result<modules::external::Definition> def = modules::external::ParseDefinitionBytes(s->manifest);
  ASSERT_TRUE(def) << def.error().Message();
  EXPECT_EQ(def->id, "x.fiches_tmdb");
  EXPECT_EQ(def->name, "TMDB (films et séries)");
  ordered_json m = ordered_json::parse(s->manifest);
  ASSERT_EQ(m["capabilities"]["network_hosts"].size(), 2u);
  EXPECT_EQ(m["capabilities"]["network_hosts"][0]["host"], kTMDBAPIHost);
  EXPECT_EQ(m["capabilities"]["network_hosts"][0]["receives"], ordered_json::array({"secret:api_key"}));
  EXPECT_EQ(m["capabilities"]["network_hosts"][1]["host"], kTMDBImageHost);
  EXPECT_FALSE(m["capabilities"]["network_hosts"][1].contains("receives"));
  Result<Graph> g = ParseBytes(s->graph);
  ASSERT_TRUE(g) << g.error().Message();
  Result<Program> p = Check(*g, modules::external::BlueprintEnv(*def, ""));
  ASSERT_TRUE(p) << p.error().Message();
  EXPECT_EQ(p->analysis.hosts, std::vector<std::string>{std::string(kTMDBAPIHost)});
  // The studio's check sets the manifest against what the graph does so far: the image host
  // is never called and the metadata role is not answered yet.
  studio::CheckResult checked = studio::Check(s->manifest, s->graph, "");
  EXPECT_EQ(checked.manifest_error, "");
  EXPECT_EQ(checked.capabilities_error,
            "the manifest does not say what the graph does: network_hosts declares image.tmdb.org, which the graph "
            "never calls; roles says [metadata], the graph answers []");

  // Variables but genres, the eight functions, then the check flow.
  std::vector<std::string> vars, funcs;
  for (const Variable& v : g->variables) vars.push_back(v.name);
  for (const Function& f : g->functions) funcs.push_back(f.name);
  EXPECT_EQ(vars, (std::vector<std::string>{"last", "list", "extra", "text", "flag", "n1", "n2"}));
  EXPECT_EQ(funcs, (std::vector<std::string>{"first", "valid", "year", "language", "pace", "get", "search_in",
                                             "without_empty"}));
  ASSERT_FALSE(g->nodes.empty());
  EXPECT_EQ(g->nodes.front().id, "ev_check");
}

TEST(TMDBStarter, IsListedInTableOrder) {
  std::vector<studio::Example> list = studio::Examples();
  std::vector<std::string> keys;
  for (const studio::Example& e : list) keys.push_back(e.key);
  auto tmdb = std::ranges::find(keys, "fiches-tmdb");
  auto routes = std::ranges::find(keys, "routes-telechargements");
  ASSERT_NE(tmdb, keys.end());
  ASSERT_NE(routes, keys.end());
  EXPECT_LT(tmdb, routes);
  const studio::Example& e = list[static_cast<size_t>(tmdb - keys.begin())];
  EXPECT_EQ(e.name, "TMDB (films et séries)");
  EXPECT_EQ(e.cards, studio::CountCards(Starter("fiches-tmdb")->graph));
}

// A fake TMDB: every request recorded, each answered by the reply the test sets.
struct FakeTMDB {
  explicit FakeTMDB(const std::string& work)
      : hosts(work, {std::string(kTMDBAPIHost), std::string(kTMDBImageHost)}, [this](const testing::SeenRequest&) {
          std::lock_guard lock(mu);
          return reply;
        }) {}
  void Set(testing::Reply r) {
    std::lock_guard lock(mu);
    reply = std::move(r);
  }
  void Set(int status, std::string body) {
    Set(testing::Reply{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)});
  }

  std::mutex mu;
  testing::Reply reply{.status = 200, .body = "{}"};
  testing::FakeHosts hosts;
};

class TMDBTrial : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::FakeHosts::Available()) GTEST_SKIP() << "nginx or openssl is not installed";
    fake = std::make_unique<FakeTMDB>(dir.Join(""));
    ASSERT_TRUE(fake->hosts.up());
    starter = *Starter("fiches-tmdb");
  }

  Result<studio::TrialResult> Try(const std::string& graph, ordered_json settings,
                                  const studio::ClientMaker& maker = nullptr) {
    studio::TrialRequest req;
    req.manifest = starter.manifest;
    req.graph = graph;
    req.event = "check";
    req.settings = nlohmann::json::parse(settings.dump());
    return studio::Trial(Context(), sealer, dir.Join("trial"), dir.Join("files"),
                         [](std::string_view n) { return std::string(n); }, req, maker ? maker : fake->hosts.Maker());
  }
  // The last request the fake saw.
  testing::SeenRequest Last() {
    std::vector<testing::SeenRequest> seen = fake->hosts.Requests();
    return seen.empty() ? testing::SeenRequest{} : seen.back();
  }

  quillmere::testing::TempDir dir;
  std::shared_ptr<engine::LocalSealer> sealer = engine::NewLocalSealer();
  std::unique_ptr<FakeTMDB> fake;
  Files starter;
};

// How the key travels: a v3 key as the api_key parameter, anything else as a Bearer token.
TEST_F(TMDBTrial, CheckSendsTheKeyByItsForm) {
  struct Case {
    std::string key;
    std::string target;  // expected
    std::string authorization;
  };
  const std::string upper = strings::ToUpper(kKey);
  const std::string token = "eyJhbGciOiJIUzI1NiJ9.eyJhdWQiOiJ4In0.c2lnbmF0dXJl";
  const std::vector<Case> cases = {
      {kKey, "/3/configuration?api_key=" + kKey, ""},
      {upper, "/3/configuration", "Bearer " + upper},
      {kKey + "0", "/3/configuration", "Bearer " + kKey + "0"},
      {token, "/3/configuration", "Bearer " + token},
      {"", "/3/configuration", "Bearer"},
  };
  for (const Case& c : cases) {
    fake->Set(200, R"({"images": {"base_url": "http://image.tmdb.org/t/p/"}})");
    Result<studio::TrialResult> r = Try(starter.graph, {{"api_key", c.key}});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ((*r)["result"], (ordered_json{{"state", "ok"}, {"message", ""}})) << c.key << " " << r->dump();
    testing::SeenRequest seen = Last();
    EXPECT_EQ(seen.method, "GET");
    EXPECT_EQ(seen.target, c.target) << c.key;
    EXPECT_EQ(seen.header.Get("Accept"), "application/json");
    EXPECT_EQ(seen.header.Get("Host"), kTMDBAPIHost);
    if (c.authorization.empty()) {
      EXPECT_FALSE(seen.header.Has("Authorization")) << c.key;
    } else {
      EXPECT_EQ(strings::TrimSpace(seen.header.Get("Authorization")), c.authorization) << c.key;
    }
    if (!c.key.empty()) {
      EXPECT_EQ(r->dump().find(c.key), std::string::npos) << r->dump();
    }
  }
}

// What the check answers for each outcome of the request, with the key shown nowhere.
TEST_F(TMDBTrial, CheckAnswersEachOutcome) {
  struct Case {
    std::string name;
    testing::Reply reply;
    bool closed = false;
    std::string message;  // expected, or its beginning when prefix
    bool prefix = false;
  };
  auto json = [](int status, std::string body) {
    return testing::Reply{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
  };
  const std::vector<Case> cases = {
      {"200", json(200, "{}"), false, ""},
      {"401", json(401, R"({"status_code": 7})"), false, "Clé API refusée par TMDB"},
      {"404", json(404, "{}"), false, "TMDB injoignable : TMDB ne connaît pas cette fiche"},
      {"500", json(500, "oops"), false, "TMDB injoignable : TMDB a répondu HTTP 500"},
      {"204", testing::Reply{.status = 204}, false, "TMDB injoignable : TMDB a répondu HTTP 204"},
      {"not JSON", json(200, "<html>busy</html>"), false, "TMDB injoignable : ", true},
      {"closed port", json(200, "{}"), true, "TMDB injoignable : ", true},
  };
  for (const std::string& key : {kKey, std::string("a-v4-token-") + kKey}) {
    for (const Case& c : cases) {
      fake->Set(c.reply);
      Result<studio::TrialResult> r = Try(starter.graph, {{"api_key", key}},
                                          c.closed ? fake->hosts.MakerTo(testing::FreePort()) : nullptr);
      ASSERT_TRUE(r) << r.error().Message();
      const ordered_json& res = (*r)["result"];
      EXPECT_EQ(res["state"], c.message.empty() ? "ok" : "error") << c.name << " " << r->dump();
      const std::string msg = res.value("message", "");
      if (c.prefix) {
        EXPECT_TRUE(msg.starts_with(c.message) && msg.size() > c.message.size()) << c.name << ": " << msg;
      } else {
        EXPECT_EQ(msg, c.message) << c.name;
      }
      // Neither the answer, its steps, its requests nor its logs show the key.
      EXPECT_EQ(r->dump().find(key), std::string::npos) << c.name << " " << r->dump();
      ASSERT_EQ((*r)["requests"].size(), 1u) << r->dump();
      EXPECT_EQ((*r)["requests"][0]["host"], kTMDBAPIHost);
      EXPECT_EQ((*r)["requests"][0]["path"], "/3/configuration");
    }
  }
}

// A draft of the starter whose main unit only calls one function with literal inputs and
// answers its outputs as the check message.
std::string Harness(std::string_view function, const build::Values& inputs, const std::vector<std::string>& outputs) {
  ordered_json g = ordered_json::parse(TMDB().JSON());
  build::B h;
  h.N("ev", "event.check");
  h.N("call", "function.call", {{"function", function}}, inputs);
  build::Values fields;
  for (const std::string& o : outputs) fields[o] = "←call." + o;
  h.N("rec", "record.make", {{"fields", outputs}}, fields);
  h.N("out", "json.stringify", {}, {{"value", "←rec.record"}});
  h.N("ret", "return.check", {{"state", "ok"}}, {{"message", "←out.text"}});
  h.Then({"ev", "call", "ret"});
  ordered_json main = ordered_json::parse(h.JSON());
  g["nodes"] = main["nodes"];
  g["links"] = main["links"];
  return g.dump();
}

// A value compared without regard to the order of members.
nlohmann::json Plain(const ordered_json& j) { return nlohmann::json::parse(j.dump()); }

// The outputs of the harness's call, as the trial's trace shows them.
nlohmann::json Outputs(const studio::TrialResult& r) {
  for (const ordered_json& step : r["steps"]) {
    if (!step.contains("function") && step.value("node", "") == "call") return Plain(step.value("outputs", ordered_json()));
  }
  return nullptr;
}

TEST_F(TMDBTrial, GetMapsEachOutcome) {
  struct Case {
    testing::Reply reply;
    bool ok;
    std::string kind, message;
    ordered_json doc;
    bool prefix = false;
  };
  auto json = [](int status, std::string body) {
    return testing::Reply{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
  };
  const std::vector<Case> cases = {
      {json(200, R"({"id": 603, "title": "Matrix"})"), true, "", "", {{"id", 603}, {"title", "Matrix"}}},
      {json(401, R"({"status_code": 7})"), false, "unauthorized", "TMDB refuse la clé API", ordered_json::object()},
      {json(404, R"({"status_code": 34})"), false, "not_found", "TMDB ne connaît pas cette fiche", ordered_json::object()},
      {json(429, "{}"), false, "unavailable", "TMDB a répondu HTTP 429", ordered_json::object()},
      {json(200, "not json"), false, "unavailable", "TMDB injoignable : ", ordered_json::object(), true},
  };
  const std::string graph = Harness("get", {{"path", "/movie/603?language=fr-FR"}}, {"ok", "kind", "message", "doc"});
  for (const Case& c : cases) {
    fake->Set(c.reply);
    Result<studio::TrialResult> r = Try(graph, {{"api_key", kKey}});
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ((*r)["result"]["state"], "ok") << r->dump();
    ordered_json out = Outputs(*r);
    EXPECT_EQ(out["ok"], c.ok) << r->dump();
    EXPECT_EQ(out["kind"], c.kind);
    if (c.prefix) {
      EXPECT_TRUE(out["message"].get<std::string>().starts_with(c.message)) << out["message"];
    } else {
      EXPECT_EQ(out["message"], c.message);
    }
    EXPECT_EQ(out["doc"], Plain(c.doc)) << r->dump();
    EXPECT_EQ(Last().target, "/3/movie/603?language=fr-FR&api_key=" + kKey);
  }
}

TEST_F(TMDBTrial, LanguageFromTheSetting) {
  struct Case {
    ordered_json settings;
    std::string language, lang, country;
    bool french;
  };
  const std::vector<Case> cases = {
      {ordered_json::object(), "fr-FR", "fr", "FR", true},
      {{{"language", ""}}, "fr-FR", "fr", "FR", true},
      {{{"language", "en-GB"}}, "en-GB", "en", "GB", false},
      {{{"language", "fr-CA"}}, "fr-CA", "fr", "CA", true},
      {{{"language", "pt-br"}}, "pt-br", "pt", "BR", false},
      {{{"language", "fr"}}, "fr", "fr", "US", true},
      {{{"language", "de"}}, "de", "de", "US", false},
      {{{"language", "zh-Hant-TW"}}, "zh-Hant-TW", "zh", "US", false},
  };
  const std::string graph = Harness("language", {}, {"language", "lang", "country", "french"});
  for (const Case& c : cases) {
    Result<studio::TrialResult> r = Try(graph, c.settings);
    ASSERT_TRUE(r) << r.error().Message();
    nlohmann::json out = Outputs(*r);
    EXPECT_EQ(out, (nlohmann::json{{"country", c.country}, {"french", c.french}, {"lang", c.lang}, {"language", c.language}}))
        << c.settings.dump() << " " << r->dump();
  }
}

// first, valid and year, each a table of inputs and the output.
TEST_F(TMDBTrial, ValueFunctions) {
  struct Case {
    std::string function;
    build::Values inputs;
    std::string output;
    ordered_json want;
  };
  const std::vector<Case> cases = {
      {"first", {{"a", "Alien"}, {"b", ""}}, "text", "Alien"},
      {"first", {{"a", ""}, {"b", "Alien"}}, "text", "Alien"},
      {"first", {{"a", "Alien"}, {"b", "Aliens"}}, "text", "Alien"},
      {"first", {{"a", ""}, {"b", ""}}, "text", ""},
      {"first", {{"a", " "}, {"b", "Alien"}}, "text", " "},
      {"valid", {{"path", "/a_b-1.jpg"}}, "path", "/a_b-1.jpg"},
      {"valid", {{"path", "/kqjL17yufvn9OVLyXYpvtyrFfak.png"}}, "path", "/kqjL17yufvn9OVLyXYpvtyrFfak.png"},
      {"valid", {{"path", "/x.webp"}}, "path", "/x.webp"},
      {"valid", {{"path", "/x.gif"}}, "path", ""},
      {"valid", {{"path", "x.jpg"}}, "path", ""},
      {"valid", {{"path", "/a/b.jpg"}}, "path", ""},
      {"valid", {{"path", "/x.JPG"}}, "path", ""},
      {"valid", {{"path", ""}}, "path", ""},
      {"valid", {{"path", "https://image.tmdb.org/t/p/w500/x.jpg"}}, "path", ""},
      {"valid", {{"path", "/x.jpg?w=1"}}, "path", ""},
      {"year", {{"date", "1999-05-01"}}, "year", 1999},
      {"year", {{"date", "2024"}}, "year", 2024},
      {"year", {{"date", ""}}, "year", 0},
      {"year", {{"date", "99-01-01"}}, "year", 0},
      {"year", {{"date", "c. 1920"}}, "year", 0},
      {"year", {{"date", "abcd-01"}}, "year", 0},
  };
  for (const Case& c : cases) {
    Result<studio::TrialResult> r = Try(Harness(c.function, c.inputs, {c.output}), ordered_json::object());
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ((*r)["result"]["state"], "ok") << r->dump();
    EXPECT_EQ(Outputs(*r)[c.output], Plain(c.want)) << c.function << " " << ordered_json(c.inputs).dump() << " " << r->dump();
  }
}

TEST_F(TMDBTrial, WithoutEmptyDropsBareCandidates) {
  auto cand = [](std::string id, double year, std::string poster, std::string overview) {
    return ordered_json{{"id", id}, {"year", year}, {"poster_path", poster}, {"overview", overview}};
  };
  const ordered_json bare1 = cand("1", 0, "", ""), dated = cand("2", 1999, "", ""), bare3 = cand("3", 0, "", "");
  const ordered_json summary = cand("4", 0, "", "Un résumé"), poster = cand("5", 0, "/p.jpg", "");
  struct Case {
    ordered_json in, want;
  };
  const std::vector<Case> cases = {
      {{bare1, dated, bare3}, {dated}},
      {{bare1, bare3, bare1}, {bare1, bare3, bare1}},
      {ordered_json::array(), ordered_json::array()},
      {{poster, bare1, summary, dated}, {poster, summary, dated}},
  };
  for (const Case& c : cases) {
    Result<studio::TrialResult> r =
        Try(Harness("without_empty", {{"list", c.in}}, {"list"}), ordered_json::object());
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ((*r)["result"]["state"], "ok") << r->dump();
    EXPECT_EQ(Outputs(*r)["list"], Plain(c.want)) << c.in.dump() << " " << r->dump();
  }
}

// One search result as TMDB writes it.
ordered_json Film(int id, std::string title, std::string date) {
  return {{"id", id},
          {"title", title},
          {"original_title", title + " (VO)"},
          {"release_date", date},
          {"popularity", 12.5},
          {"overview", "Résumé " + title},
          {"poster_path", "/p" + std::to_string(id) + ".jpg"}};
}

TEST_F(TMDBTrial, SearchInAsksTheRightSearch) {
  struct Case {
    std::string kind, title;
    double year;
    std::string target;  // expected, before the key
  };
  const std::vector<Case> cases = {
      {"series", "Dark", 2017, "/3/search/tv?include_adult=false&language=fr-FR&query=Dark&first_air_date_year=2017"},
      {"Series", "Dark", 2017, "/3/search/movie?include_adult=false&language=fr-FR&query=Dark&year=2017"},
      {"", "Alien", 1979, "/3/search/movie?include_adult=false&language=fr-FR&query=Alien&year=1979"},
      {"movie", "Alien", 1979, "/3/search/movie?include_adult=false&language=fr-FR&query=Alien&year=1979"},
      {"movie", "Alien", 0, "/3/search/movie?include_adult=false&language=fr-FR&query=Alien"},
      {"series", "Alien", -3, "/3/search/tv?include_adult=false&language=fr-FR&query=Alien"},
  };
  fake->Set(200, R"({"page": 1, "results": []})");
  for (const Case& c : cases) {
    Result<studio::TrialResult> r =
        Try(Harness("search_in", {{"kind", c.kind}, {"title", c.title}, {"year", c.year}, {"language", "fr-FR"}},
                    {"ok", "kind", "message", "candidates"}),
            {{"api_key", kKey}});
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(Last().target, c.target + "&api_key=" + kKey) << c.kind;
    EXPECT_EQ(Outputs(*r), (nlohmann::json{{"candidates", nlohmann::json::array()}, {"kind", ""}, {"message", ""}, {"ok", true}}))
        << r->dump();
  }

  // A title with characters of a query arrives as one query value.
  Result<studio::TrialResult> r =
      Try(Harness("search_in", {{"kind", "movie"}, {"title", "Tom & Jerry?"}, {"year", 0}, {"language", "fr-FR"}},
                  {"ok"}),
          {{"api_key", kKey}});
  ASSERT_TRUE(r) << r.error().Message();
  Result<Url> u = ParseURL("https://" + std::string(kTMDBAPIHost) + Last().target);
  ASSERT_TRUE(u);
  std::vector<std::pair<std::string, std::string>> params = u->QueryParams();
  EXPECT_EQ(params, (std::vector<std::pair<std::string, std::string>>{
                        {"include_adult", "false"}, {"language", "fr-FR"}, {"query", "Tom & Jerry?"}, {"api_key", kKey}}));
}

TEST_F(TMDBTrial, SearchInMakesCandidates) {
  ordered_json results = ordered_json::array();
  results.push_back({{"id", 603},
                     {"name", "Kaamelott"},
                     {"original_name", "Kaamelott (VO)"},
                     {"first_air_date", "2005-01-03"},
                     {"popularity", 33.25},
                     {"overview", "Arthur"},
                     {"poster_path", "/k.jpg"}});
  ordered_json both = Film(2, "Titre", "1999-03-30");
  both["name"] = "Nom";
  both["poster_path"] = "/a/b.jpg";
  results.push_back(both);
  results.push_back({{"id", 3}, {"title", nullptr}, {"popularity", "x"}, {"release_date", "c. 1920"}});
  for (int i = 4; i <= 25; i++) results.push_back(Film(i, "Film " + std::to_string(i), "2001-01-01"));
  fake->Set(200, ordered_json{{"page", 1}, {"results", results}}.dump());
  Result<studio::TrialResult> r =
      Try(Harness("search_in", {{"kind", "series"}, {"title", "Kaamelott"}, {"year", 0}, {"language", "en-US"}},
                  {"ok", "kind", "message", "candidates"}),
          {{"api_key", kKey}});
  ASSERT_TRUE(r) << r.error().Message();
  nlohmann::json out = Outputs(*r);
  EXPECT_EQ(out["ok"], true) << r->dump();
  nlohmann::json c = out["candidates"];
  ASSERT_EQ(c.size(), 20u) << r->dump();
  EXPECT_EQ(c[0], (nlohmann::json{{"id", "603"},
                                {"title", "Kaamelott"},
                                {"original_title", "Kaamelott (VO)"},
                                {"english_title", ""},
                                {"year", 2005},
                                {"popularity", 33.25},
                                {"overview", "Arthur"},
                                {"poster_path", "/k.jpg"}}));
  EXPECT_EQ(c[1]["title"], "Titre");
  EXPECT_EQ(c[1]["year"], 1999);
  EXPECT_EQ(c[1]["poster_path"], "");
  EXPECT_EQ(c[2], (nlohmann::json{{"id", "3"},
                                {"title", ""},
                                {"original_title", ""},
                                {"english_title", ""},
                                {"year", 0},
                                {"popularity", 0},
                                {"overview", ""},
                                {"poster_path", ""}}));
  for (size_t i = 3; i < 20; i++) {
    EXPECT_EQ(c[i]["id"], std::to_string(i + 1));
    EXPECT_EQ(c[i]["english_title"], "");
  }
}

TEST_F(TMDBTrial, SearchInPassesAFailureOn) {
  fake->Set(401, R"({"status_code": 7})");
  Result<studio::TrialResult> r =
      Try(Harness("search_in", {{"kind", "movie"}, {"title", "Alien"}, {"year", 1979}, {"language", "fr-FR"}},
                  {"ok", "kind", "message", "candidates"}),
          {{"api_key", kKey}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Outputs(*r), (nlohmann::json{{"candidates", nlohmann::json::array()},
                                         {"kind", "unauthorized"},
                                       {"message", "TMDB refuse la clé API"},
                                       {"ok", false}}))
      << r->dump();
}

// pace on the engine's clock and wait seams: the waits it asks for, never timed.
TEST(TMDBPace, SpacesTheRunsOfAnEngine) {
  std::optional<Files> s = Starter("fiches-tmdb");
  ASSERT_TRUE(s);
  ordered_json g = ordered_json::parse(s->graph);
  build::B h;
  h.N("ev", "event.check");
  h.N("p1", "function.call", {{"function", "pace"}});
  h.N("p2", "function.call", {{"function", "pace"}});
  h.N("ret", "return.check", {{"state", "ok"}});
  h.Then({"ev", "p1", "p2", "ret"});
  ordered_json main = ordered_json::parse(h.JSON());
  g["nodes"] = main["nodes"];
  g["links"] = main["links"];
  Result<Graph> graph = ParseBytes(g.dump());
  ASSERT_TRUE(graph) << graph.error().Message();
  Result<modules::external::Definition> def = modules::external::ParseDefinitionBytes(s->manifest);
  ASSERT_TRUE(def);
  Result<Program> prog = Check(*graph, modules::external::BlueprintEnv(*def, ""));
  ASSERT_TRUE(prog) << prog.error().Message();

  quillmere::testing::TempDir dir;
  Time now = Now();
  std::vector<int64_t> waits;
  engine::detail::SetWaiter([&](const Context&, Duration d) {
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    return false;
  });
  engine::Options o;
  o.dir = dir.path();
  o.now = [&] { return now; };
  std::unique_ptr<engine::Engine> e = engine::New(std::make_shared<const Program>(std::move(*prog)), std::move(o));
  // The first call of an engine waits nothing; the second of the same run, whose instant is
  // the same, the whole 250 ms.
  EXPECT_EQ(e->Check(Context()).state, "ok");
  EXPECT_EQ(waits, std::vector<int64_t>{250});
  // A run 100 ms after the last calling run waits the 150 ms left, then 250 again.
  waits.clear();
  now = now + std::chrono::milliseconds(100);
  EXPECT_EQ(e->Check(Context()).state, "ok");
  EXPECT_EQ(waits, (std::vector<int64_t>{150, 250}));
  // A run 300 ms later waits nothing for its first call.
  waits.clear();
  now = now + std::chrono::milliseconds(300);
  EXPECT_EQ(e->Check(Context()).state, "ok");
  EXPECT_EQ(waits, std::vector<int64_t>{250});
  engine::detail::SetWaiter(nullptr);
}

}  // namespace
}  // namespace quillmere::blueprint::examples
