// The TMDB starter: what the table hands out, its module check and its functions, tried as
// the studio tries a draft against a fake TMDB reached through the trial's client seam. The
// functions are tried through harness drafts: the starter's variables and functions, with a
// main unit that is only an event.check calling one function with literal inputs and
// answering its outputs.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <set>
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
#include "blueprint/examples/trial.h"
#include "testing/fake_hosts.h"
#include "testing/tempdir.h"

namespace quillmere::blueprint::examples {
namespace {

using nlohmann::ordered_json;
using testing::Plain;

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
  EXPECT_EQ(p->analysis.hosts, (std::vector<std::string>{std::string(kTMDBAPIHost), std::string(kTMDBImageHost)}));
  // The studio's check finds the manifest and the graph in agreement.
  studio::CheckResult checked = studio::Check(s->manifest, s->graph, "");
  EXPECT_EQ(checked.manifest_error, "");
  EXPECT_EQ(checked.capabilities_error, "");

  // Variables but genres, the functions, then the check flow.
  std::vector<std::string> vars, funcs;
  for (const Variable& v : g->variables) vars.push_back(v.name);
  for (const Function& f : g->functions) funcs.push_back(f.name);
  EXPECT_EQ(vars, (std::vector<std::string>{"last", "list", "extra", "text", "flag", "n1", "n2", "genres"}));
  EXPECT_EQ(funcs, (std::vector<std::string>{"first", "valid", "year", "language", "pace", "get", "search_in",
                                             "without_empty", "cert", "pick", "credit", "genre", "role", "group"}));
  std::vector<std::string> events;
  for (const Node& n : g->nodes)
    if (n.card.starts_with("event.")) events.push_back(n.id);
  EXPECT_EQ(events, (std::vector<std::string>{"ev_search", "ev_details", "ev_season", "ev_find", "ev_images",
                                              "ev_image", "ev_videos", "ev_check"}));
}

// The card patterns of the main unit: each call's cards in order right after the card it
// follows, and no execution link but into a refusal or an append.
TEST(TMDBStarter, PatternCardsStandAtTheirPlace) {
  Result<Graph> g = ParseBytes(TMDB().JSON());
  ASSERT_TRUE(g) << g.error().Message();
  std::vector<std::string> ids;
  for (const Node& n : g->nodes) ids.push_back(n.id);
  auto pairs = [](std::vector<std::string> fields) {
    std::vector<std::string> out;
    for (const std::string& f : fields) {
      out.push_back(f + "_j");
      out.push_back(f);
    }
    return out;
  };
  auto after = [](std::string first, std::vector<std::string> rest) {
    rest.insert(rest.begin(), first);
    return rest;
  };
  const std::vector<std::vector<std::string>> runs = {
      {"if_s1", "s1_failed"}, {"if_s2", "s2_failed"}, {"if_se_get", "se_failed"}, {"if_f_get", "f_failed"},
      {"if_im_get", "im_failed"}, {"if_v_get", "v_failed"},
      after("d_failed", pairs({"w_id", "w_title", "w_name", "w_original_title", "w_original_name", "w_release_date",
                               "w_first_air_date", "w_overview", "w_poster_path", "w_backdrop_path", "w_imdb",
                               "w_tvdb"})),
      after("cr_credit", {"cr_so_far", "cr_more", "cr_add"}),
      after("dir_credit", {"dir_so_far", "dir_more", "dir_add"}),
      after("wr_credit", {"wr_so_far", "wr_more", "wr_add"}),
      after("act_credit",
            {"act_so_far", "act_more", "act_add", "saga_id_j", "saga_id", "saga_name_j", "saga_name", "saga_poster_j",
             "saga_poster", "saga_backdrop_j", "saga_backdrop"}),
      after("se_failed", pairs({"se_name", "se_overview", "se_poster"})),
      after("ep_each", pairs({"ep_number_t", "ep_name", "ep_overview", "ep_still"})),
      after("v_each", pairs({"v_site", "v_type", "v_key", "v_name", "v_language", "v_official_t"})),
  };
  for (const std::vector<std::string>& run : runs) {
    auto at = std::ranges::find(ids, run.front());
    ASSERT_NE(at, ids.end()) << run.front();
    ASSERT_LE(static_cast<size_t>(ids.end() - at), ids.size());
    std::vector<std::string> got(at, std::min(ids.end(), at + static_cast<ptrdiff_t>(run.size())));
    EXPECT_EQ(got, run);
  }
  std::set<std::string> unique(ids.begin(), ids.end());
  EXPECT_EQ(unique.size(), ids.size());
  // The age lookups are numbered.
  for (const char* id : {"age1", "age2", "age3", "age1_cert", "age2_cert", "age3_cert"})
    EXPECT_TRUE(unique.contains(id)) << id;
  for (const Link& l : g->links) {
    if (!l.to.ends_with(".exec")) continue;
    const std::string to = l.to.substr(0, l.to.size() - 5);
    const std::string from = l.from.substr(0, l.from.find('.'));
    for (const std::string& end : {std::string("_j"), std::string("_so_far"), std::string("_more")}) {
      EXPECT_FALSE(from.ends_with(end) || to.ends_with(end)) << l.from << " > " << l.to;
    }
  }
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

// The function bodies that read documents: their cards in the order they are laid down,
// and genre's chains, the eight of its cases first.
TEST(TMDBStarter, FunctionBodiesInOrder) {
  Result<Graph> g = ParseBytes(TMDB().JSON());
  ASSERT_TRUE(g) << g.error().Message();
  std::map<std::string, const Function*> by_name;
  for (const Function& f : g->functions) by_name[f.name] = &f;
  const std::vector<std::string> image_head = {"entry", "all", "clear", "none", "each", "p_j", "p", "ok"};
  const std::vector<std::string> image_fields = {"l_j", "l", "w_j", "w_t", "w", "h_j", "h_t", "h"};
  auto join = [](std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> all;
    for (auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
  };
  const std::map<std::string, std::vector<std::string>> want = {
      {"cert", {"entry",   "clear",     "tv_j",       "tv",       "tv_each", "tv_cc_j", "tv_cc",   "tv_r_j",
                "tv_r",    "tv_here",   "tv_empty",   "tv_given", "tv_take", "if_tv",   "tv_keep", "got",
                "have",    "if_have",   "ret_tv",     "rd_j",     "rd",      "rd_each", "rd_cc_j", "rd_cc",
                "rd_here", "if_rd_here", "dates_j",   "dates",    "d_each",  "d_c_j",   "d_c",     "d_now",
                "d_none_yet", "d_empty", "d_given",   "d_take",   "if_d",    "d_keep",  "final",   "ret"}},
      {"pick", join({image_head, {"if_ok"}, image_fields,
                     {"rec", "l_none", "so_far", "more", "add", "kept", "wanted_lang", "wanted_null", "by_lang",
                      "wanted", "found", "one", "ret_found", "own_ok", "if_own", "own", "own_list", "ret_own", "logo",
                      "any", "not_logo", "take_first", "if_first", "first_list", "ret_first", "ret_none",
                      "if_found"}})},
      {"group", join({image_head, {"so_far", "count", "room", "take", "if_take"}, image_fields,
                      {"rec", "more", "add", "kept", "ret"}})},
      {"credit", {"entry", "id_j", "id", "name_j", "name", "photo_j", "photo", "valid", "rec", "ret"}},
      {"role", {"entry", "r1", "r2", "r3", "pick", "ret"}},
      {"genre", {"entry", "if_fr", "ret_same", "which", "ret_1", "ret_2", "ret_3", "ret_4", "ret_5", "ret_6", "ret_7",
                 "ret_8", "ret_other"}},
  };
  for (const auto& [name, ids] : want) {
    ASSERT_TRUE(by_name.contains(name)) << name;
    std::vector<std::string> got;
    for (const Node& n : by_name[name]->nodes) got.push_back(n.id);
    EXPECT_EQ(got, ids) << name;
  }

  std::vector<std::string> chains;
  for (const Link& l : by_name["genre"]->links)
    if (l.to.ends_with(".exec")) chains.push_back(l.from + ">" + l.to);
  std::vector<std::string> genre_chains;
  for (int i = 1; i <= 8; i++)
    genre_chains.push_back("which.case_" + std::to_string(i) + ">ret_" + std::to_string(i) + ".exec");
  for (const char* c : {"entry.then>if_fr.exec", "if_fr.false>ret_same.exec", "if_fr.true>which.exec",
                        "which.default>ret_other.exec"})
    genre_chains.push_back(c);
  EXPECT_EQ(chains, genre_chains);
}

// A fake TMDB: every request recorded, each answered by the reply the test sets.
struct FakeTMDB {
  explicit FakeTMDB(const std::string& work)
      : hosts(work, {std::string(kTMDBAPIHost), std::string(kTMDBImageHost)}, [this](const quillmere::testing::SeenRequest& r) {
          std::lock_guard lock(mu);
          if (route) {
            if (std::optional<quillmere::testing::Reply> routed = route(r)) return *routed;
          }
          return reply;
        }) {}
  // Answers by request when it gives an answer, else the reply set.
  void Route(std::function<std::optional<quillmere::testing::Reply>(const quillmere::testing::SeenRequest&)> f) {
    std::lock_guard lock(mu);
    route = std::move(f);
  }
  void Set(quillmere::testing::Reply r) {
    std::lock_guard lock(mu);
    reply = std::move(r);
  }
  void Set(int status, std::string body) {
    Set(quillmere::testing::Reply{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)});
  }

  std::mutex mu;
  quillmere::testing::Reply reply{.status = 200, .body = "{}"};
  std::function<std::optional<quillmere::testing::Reply>(const quillmere::testing::SeenRequest&)> route;
  quillmere::testing::FakeHosts hosts;
};

// Trials of the starter's check, or of a harness draft of it, as the studio runs them.
class TMDBDraft : public ::testing::Test {
 protected:
  void SetUp() override { starter = *Starter("fiches-tmdb"); }

  Result<studio::TrialResult> Try(const std::string& graph, ordered_json settings,
                                  const studio::ClientMaker& maker = nullptr) {
    return TryEvent(graph, "check", {}, std::move(settings), maker);
  }
  // A role event of the graph with the texts of its outputs.
  Result<studio::TrialResult> TryEvent(const std::string& graph, const std::string& event,
                                       std::map<std::string, std::string> inputs, ordered_json settings,
                                       const studio::ClientMaker& maker = nullptr) {
    studio::TrialRequest req;
    req.manifest = starter.manifest;
    req.graph = graph;
    req.event = event;
    req.inputs = std::move(inputs);
    req.settings = nlohmann::json::parse(settings.dump());
    return studio::Trial(Context(), sealer, dir.Join("trial"), dir.Join("files"),
                         [](std::string_view n) { return std::string(n); }, req, maker ? maker : default_maker);
  }

  quillmere::testing::TempDir dir;
  std::shared_ptr<engine::LocalSealer> sealer = engine::NewLocalSealer();
  Files starter;
  studio::ClientMaker default_maker;  // the server's client when empty
};

// The same against a fake TMDB.
class TMDBTrial : public TMDBDraft {
 protected:
  void SetUp() override {
    TMDBDraft::SetUp();
    if (!quillmere::testing::FakeHosts::Available()) GTEST_SKIP() << "nginx or openssl is not installed";
    fake = std::make_unique<FakeTMDB>(dir.Join(""));
    ASSERT_TRUE(fake->hosts.up());
    default_maker = fake->hosts.Maker();
  }
  // The last request the fake saw.
  quillmere::testing::SeenRequest Last() {
    std::vector<quillmere::testing::SeenRequest> seen = fake->hosts.Requests();
    return seen.empty() ? quillmere::testing::SeenRequest{} : seen.back();
  }

  std::unique_ptr<FakeTMDB> fake;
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
    quillmere::testing::SeenRequest seen = Last();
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
    quillmere::testing::Reply reply;
    bool closed = false;
    std::string message;  // expected, or its beginning when prefix
    bool prefix = false;
  };
  auto json = [](int status, std::string body) {
    return quillmere::testing::Reply{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
  };
  const std::vector<Case> cases = {
      {"200", json(200, "{}"), false, ""},
      {"401", json(401, R"({"status_code": 7})"), false, "Clé API refusée par TMDB"},
      {"404", json(404, "{}"), false, "TMDB injoignable : TMDB ne connaît pas cette fiche"},
      {"500", json(500, "oops"), false, "TMDB injoignable : TMDB a répondu HTTP 500"},
      {"204", quillmere::testing::Reply{.status = 204}, false, "TMDB injoignable : TMDB a répondu HTTP 204"},
      {"not JSON", json(200, "<html>busy</html>"), false, "TMDB injoignable : ", true},
      {"closed port", json(200, "{}"), true, "TMDB injoignable : ", true},
  };
  for (const std::string& key : {kKey, std::string("a-v4-token-") + kKey}) {
    for (const Case& c : cases) {
      fake->Set(c.reply);
      Result<studio::TrialResult> r = Try(starter.graph, {{"api_key", key}},
                                          c.closed ? fake->hosts.MakerTo(quillmere::testing::FreePort()) : nullptr);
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

// The starter's graph with the main unit of h instead of its own.
std::string WithMain(const build::B& h) { return testing::WithMain(TMDB().JSON(), h); }

// A draft of the starter whose main unit only calls one function with literal inputs and
// answers its outputs as the check message.
std::string Harness(std::string_view function, const build::Values& inputs, const std::vector<std::string>& outputs) {
  return testing::Harness(TMDB().JSON(), function, inputs, outputs);
}

// A draft whose check calls one function once per set of inputs, all in one run.
std::string Calls(std::string_view function, const std::vector<build::Values>& calls) {
  return testing::Calls(TMDB().JSON(), function, calls);
}

nlohmann::json Outputs(const studio::TrialResult& r, std::string_view node = "call") {
  return testing::CallOutputs(r, node);
}

TEST_F(TMDBTrial, GetMapsEachOutcome) {
  struct Case {
    quillmere::testing::Reply reply;
    bool ok;
    std::string kind, message;
    ordered_json doc;
    bool prefix = false;
  };
  auto json = [](int status, std::string body) {
    return quillmere::testing::Reply{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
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

// A draft of the starter checked under its manifest, as a module's engine runs it.
Result<std::shared_ptr<const Program>> Compile(const std::string& graph_json) {
  return testing::Compile(*Starter("fiches-tmdb"), graph_json);
}

// cert over series ratings and film release dates.
TEST_F(TMDBDraft, CertFindsTheCertificationOfACountry) {
  auto series = [](std::vector<std::pair<std::string, std::string>> ratings) {
    ordered_json results = ordered_json::array();
    for (const auto& [cc, r] : ratings) results.push_back({{"iso_3166_1", cc}, {"rating", r}});
    return ordered_json{{"content_ratings", {{"results", results}}}};
  };
  auto film = [](std::vector<std::pair<std::string, std::vector<std::string>>> groups) {
    ordered_json results = ordered_json::array();
    for (const auto& [cc, certs] : groups) {
      ordered_json dates = ordered_json::array();
      for (const std::string& c : certs) dates.push_back({{"certification", c}, {"type", 3}, {"note", ""}});
      results.push_back({{"iso_3166_1", cc}, {"release_dates", dates}});
    }
    return ordered_json{{"release_dates", {{"results", results}}}};
  };
  struct Case {
    std::string name;
    ordered_json doc;
    std::string country, want;
  };
  const std::vector<Case> cases = {
      {"neither list", {{"id", 1}}, "FR", ""},
      {"null lists", {{"content_ratings", nullptr}, {"release_dates", {{"results", nullptr}}}}, "FR", ""},
      {"last rating wins", series({{"FR", "16"}, {"US", "TV-MA"}, {"FR", "12"}}), "FR", "12"},
      {"empty rating skipped", series({{"FR", "16"}, {"FR", ""}}), "FR", "16"},
      {"only an empty rating", series({{"FR", ""}, {"US", "TV-14"}}), "FR", ""},
      {"another country", series({{"FR", "16"}, {"US", "TV-14"}}), "US", "TV-14"},
      {"first release wins", film({{"US", {"R"}}, {"FR", {"", "12", "16"}}}), "FR", "12"},
      {"second group", film({{"FR", {"", ""}}, {"GB", {"15"}}, {"FR", {"U"}}}), "FR", "U"},
      {"exact country", film({{"FR", {"12"}}}), "fr", ""},
      {"exact country, series", series({{"FR", "12"}}), "fr", ""},
      {"a series rating before the releases",
       [&] {
         ordered_json d = film({{"FR", {"16"}}});
         d["content_ratings"] = {{"results", {{{"iso_3166_1", "FR"}, {"rating", "10"}}}}};
         return d;
       }(),
       "FR", "10"},
  };
  for (const Case& c : cases) {
    Result<studio::TrialResult> r =
        Try(Harness("cert", {{"country", c.country}, {"doc", c.doc}}, {"cert"}), ordered_json::object());
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ((*r)["result"]["state"], "ok") << c.name << " " << r->dump();
    EXPECT_EQ(Outputs(*r), (nlohmann::json{{"cert", c.want}})) << c.name;
    EXPECT_EQ((*r)["result"]["message"], (ordered_json{{"cert", c.want}}.dump())) << c.name;
  }

  // The working variable is emptied by each call of a run.
  Result<studio::TrialResult> r = Try(Calls("cert", {{{"country", "FR"}, {"doc", film({{"FR", {"12"}}})}},
                                                     {{"country", "FR"}, {"doc", film({{"FR", {""}}})}}}),
                                      ordered_json::object());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Outputs(*r, "call_1"), (nlohmann::json{{"cert", "12"}})) << r->dump();
  EXPECT_EQ(Outputs(*r, "call_2"), (nlohmann::json{{"cert", ""}})) << r->dump();
}

// One TMDB image entry; a null language when lang is null.
ordered_json Image(std::string path, ordered_json lang, int width = 500, int height = 750) {
  return {{"aspect_ratio", 0.667}, {"file_path", path}, {"height", height}, {"iso_639_1", lang},
          {"vote_average", 5.3},   {"width", width}};
}
// The record pick makes of an entry.
nlohmann::json Picked(std::string kind, std::string path, std::string language, bool null, double width = 500,
                      double height = 750) {
  return {{"kind", kind}, {"path", path},     {"language", language},
          {"width", width}, {"height", height}, {"null", null}};
}

TEST_F(TMDBDraft, PickChoosesTheImageOfAWork) {
  const ordered_json none = nullptr;
  struct Case {
    std::string name, kind, own;
    ordered_json list;
    std::string lang;
    nlohmann::json want;
  };
  const std::vector<Case> cases = {
      {"first in the language", "poster", "/own.jpg",
       {Image("/en.jpg", "en"), Image("/fr1.jpg", "fr", 1000, 1500), Image("/fr2.jpg", "fr")}, "fr",
       {Picked("poster", "/fr1.jpg", "fr", false, 1000, 1500)}},
      {"without language", "backdrop", "", {Image("/fr.jpg", "fr"), Image("/none.jpg", none)}, "",
       {Picked("backdrop", "/none.jpg", "", true)}},
      {"own path", "backdrop", "/b.jpg", {Image("/fr.jpg", "fr"), Image("/en.jpg", "en")}, "",
       {{{"kind", "backdrop"}, {"path", "/b.jpg"}}}},
      {"first of any language", "backdrop", "", {Image("/fr.jpg", "fr"), Image("/en.jpg", "en")}, "",
       {Picked("backdrop", "/fr.jpg", "fr", false)}},
      {"invalid own path", "backdrop", "b.jpg", {Image("/fr.jpg", "fr")}, "", {Picked("backdrop", "/fr.jpg", "fr", false)}},
      {"no logo of another language", "logo", "", {Image("/en.png", "en")}, "fr", nlohmann::json::array()},
      {"a logo in the language", "logo", "", {Image("/en.png", "en"), Image("/fr.png", "fr")}, "fr",
       {Picked("logo", "/fr.png", "fr", false)}},
      {"invalid paths dropped", "poster", "",
       {Image("a.jpg", "fr"), Image("/a.gif", "fr"), Image("/a.JPG", "fr"), Image("/a/b.jpg", "fr"),
        Image("/a.jpg?x=1", "fr"), Image("/a.jpgx", "fr"), Image("/a-b_C9.webp", "en")},
       "fr", {Picked("poster", "/a-b_C9.webp", "en", false)}},
      {"only invalid paths", "poster", "", {Image("/a.gif", "fr"), Image("", "fr")}, "fr", nlohmann::json::array()},
      {"an empty language is not none", "poster", "", {Image("/e.jpg", ""), Image("/n.jpg", none)}, "",
       {Picked("poster", "/n.jpg", "", true)}},
      {"only an empty language", "poster", "", {Image("/e.jpg", "")}, "", {Picked("poster", "/e.jpg", "", false)}},
      {"no language member, no sizes", "poster", "", {{{"file_path", "/x.png"}}}, "",
       {Picked("poster", "/x.png", "", true, 0, 0)}},
      {"null list and own path", "poster", "/o.jpg", nullptr, "fr", {{{"kind", "poster"}, {"path", "/o.jpg"}}}},
      {"empty list and own path", "poster", "/o.jpg", ordered_json::array(), "fr",
       {{{"kind", "poster"}, {"path", "/o.jpg"}}}},
      {"null list, invalid own path", "poster", "/o.gif", nullptr, "fr", nlohmann::json::array()},
  };
  for (const Case& c : cases) {
    Result<studio::TrialResult> r =
        Try(Harness("pick", {{"kind", c.kind}, {"lang", c.lang}, {"list", c.list}, {"own", c.own}}, {"images"}),
            ordered_json::object());
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ((*r)["result"]["state"], "ok") << c.name << " " << r->dump();
    EXPECT_EQ(Outputs(*r)["images"], c.want) << c.name << " " << r->dump();
  }

  // Two calls of one run share nothing: the second, over no image, keeps none of the first.
  Result<studio::TrialResult> r =
      Try(Calls("pick", {{{"kind", "poster"}, {"lang", "fr"}, {"list", {Image("/a.jpg", "fr")}}, {"own", ""}},
                         {{"kind", "poster"}, {"lang", "fr"}, {"list", nullptr}, {"own", ""}}}),
          ordered_json::object());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(Outputs(*r, "call_1")["images"], nlohmann::json::array({Picked("poster", "/a.jpg", "fr", false)}));
  EXPECT_EQ(Outputs(*r, "call_2")["images"], nlohmann::json::array()) << r->dump();
}

TEST_F(TMDBDraft, GroupKeepsFortyImages) {
  auto images = [](int n, int invalid) {
    ordered_json l = ordered_json::array();
    for (int i = 1; i <= n; i++)
      l.push_back(Image(i == invalid ? "/" + std::to_string(i) + ".gif" : "/" + std::to_string(i) + ".jpg",
                        i % 2 ? ordered_json("fr") : ordered_json(nullptr)));
    return l;
  };
  // The record group makes of entry i of the list above.
  auto grouped = [](int i) {
    return nlohmann::json{{"kind", "poster"},
                          {"path", "/" + std::to_string(i) + ".jpg"},
                          {"language", i % 2 ? "fr" : ""},
                          {"width", 500},
                          {"height", 750}};
  };
  struct Case {
    std::string name;
    ordered_json list;
    std::vector<int> kept;  // the entries kept, from 1
  };
  std::vector<int> first40, without3;
  for (int i = 1; i <= 40; i++) first40.push_back(i);
  for (int i = 1; i <= 41; i++)
    if (i != 3) without3.push_back(i);
  const std::vector<Case> cases = {
      {"45 entries", images(45, 0), first40},
      {"41 entries, the third invalid", images(41, 3), without3},
      {"two entries, the second invalid", images(2, 2), {1}},
      {"null", nullptr, {}},
  };
  for (const Case& c : cases) {
    Result<studio::TrialResult> r =
        Try(Harness("group", {{"kind", "poster"}, {"list", c.list}}, {"images"}), ordered_json::object());
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ((*r)["result"]["state"], "ok") << c.name << " " << r->dump();
    nlohmann::json want = nlohmann::json::array();
    for (int i : c.kept) want.push_back(grouped(i));
    EXPECT_EQ(Outputs(*r)["images"], want) << c.name;
  }
}

// group over a list longer than the engine's list budget: the run ends with the budget
// error, which a try around the call does not catch.
TEST(TMDBGroup, ALongListEndsTheRun) {
  ordered_json list = ordered_json::array();
  for (int i = 0; i < 9; i++) list.push_back(Image("/" + std::to_string(i) + ".jpg", "fr"));
  build::B h;
  h.N("ev", "event.check");
  h.N("try", "flow.try");
  h.N("call", "function.call", {{"function", "group"}}, {{"kind", "poster"}, {"list", list}});
  h.N("ret", "return.check", {{"state", "ok"}});
  h.N("caught", "return.check", {{"state", "setup_needed"}}, {{"message", "←try.error"}});
  h.Then({"ev", "try.body", "call", "ret"});
  h.Then({"try.catch", "caught"});
  Result<std::shared_ptr<const Program>> prog = Compile(WithMain(h));
  ASSERT_TRUE(prog) << prog.error().Message();
  quillmere::testing::TempDir dir;
  for (int64_t limit : {8, 9}) {
    engine::Options o;
    o.dir = dir.path();
    o.limits = engine::Limits::Defaults();
    o.limits.list = limit;
    std::unique_ptr<engine::Engine> e = engine::New(*prog, std::move(o));
    protocol::CheckResult res = e->Check(Context());
    if (limit == 8) {
      EXPECT_EQ(res.state, "error");
      EXPECT_NE(res.message.find("a list of more than 8 elements"), std::string::npos) << res.message;
    } else {
      EXPECT_EQ(res.state, "ok") << res.message;
    }
  }
}

// credit, role and genre: a table of calls and their one output.
TEST_F(TMDBDraft, CreditAndFrenchLabels) {
  struct Case {
    std::string function;
    build::Values inputs;
    std::string output;
    ordered_json want;
  };
  auto person = [](std::optional<ordered_json> profile) {
    ordered_json p = {{"id", 6384}, {"name", "Keanu Reeves"}, {"known_for_department", "Acting"}};
    if (profile) p["profile_path"] = *profile;
    return p;
  };
  auto credit = [](std::string photo, std::string role = "actor", std::string character = "Neo") {
    return ordered_json{{"id", "6384"},
                        {"name", "Keanu Reeves"},
                        {"role", role},
                        {"character", character},
                        {"photo_path", photo}};
  };
  std::vector<Case> cases = {
      {"credit", {{"person", person("/a.png")}, {"role", "actor"}, {"character", "Neo"}}, "credit", credit("/a.png")},
      {"credit", {{"person", person(std::nullopt)}, {"role", "actor"}, {"character", "Neo"}}, "credit", credit("")},
      {"credit", {{"person", person(ordered_json(nullptr))}, {"role", "actor"}, {"character", "Neo"}}, "credit", credit("")},
      {"credit", {{"person", person("/a.PNG")}, {"role", "actor"}, {"character", "Neo"}}, "credit", credit("")},
      {"credit", {{"person", person("/a/b.png")}, {"role", "actor"}, {"character", "Neo"}}, "credit", credit("")},
      {"credit", {{"person", person("/k.jpg")}, {"role", "creator"}, {"character", ""}}, "credit",
       credit("/k.jpg", "creator", "")},
      {"credit", {{"person", person("/k.jpg")}, {"role", "Director "}, {"character", "(voice)"}}, "credit",
       credit("/k.jpg", "Director ", "(voice)")},
      {"credit", {{"person", "Keanu"}, {"role", "writer"}, {"character", ""}}, "credit",
       {{"id", ""}, {"name", ""}, {"role", "writer"}, {"character", ""}, {"photo_path", ""}}},
      {"role", {{"character", "Narrator (voice) (uncredited)"}, {"french", true}}, "character",
       "Narrator (voix) (non crédité)"},
      {"role", {{"character", "Himself (archive footage)"}, {"french", true}}, "character",
       "Himself (images d'archives)"},
      {"role", {{"character", "(voice) (voice)"}, {"french", true}}, "character", "(voix) (voix)"},
      {"role", {{"character", "(Voice)"}, {"french", true}}, "character", "(Voice)"},
      {"role", {{"character", ""}, {"french", true}}, "character", ""},
      {"genre", {{"name", "kids"}, {"french", true}}, "name", "kids"},
      {"genre", {{"name", "Drame"}, {"french", true}}, "name", "Drame"},
      {"genre", {{"name", "Kids "}, {"french", true}}, "name", "Kids "},
      {"genre", {{"name", "Kids"}, {"french", false}}, "name", "Kids"},
      {"genre", {{"name", "Sci-Fi & Fantasy"}, {"french", false}}, "name", "Sci-Fi & Fantasy"},
  };
  for (const char* c : {"Narrator (voice) (uncredited)", "Himself (archive footage)", "(Voice)", "Neo"})
    cases.push_back({"role", {{"character", c}, {"french", false}}, "character", c});
  const std::vector<std::pair<std::string, std::string>> labels = {
      {"Action & Adventure", "Action & Aventure"}, {"Sci-Fi & Fantasy", "Science-Fiction & Fantastique"},
      {"War & Politics", "Guerre & Politique"},    {"Kids", "Enfants"},
      {"News", "Actualités"},                      {"Reality", "Téléréalité"},
      {"Soap", "Feuilleton"},                      {"Talk", "Talk-show"},
  };
  for (const auto& [name, label] : labels) cases.push_back({"genre", {{"name", name}, {"french", true}}, "name", label});
  for (const Case& c : cases) {
    Result<studio::TrialResult> r = Try(Harness(c.function, c.inputs, {c.output}), ordered_json::object());
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ((*r)["result"]["state"], "ok") << r->dump();
    EXPECT_EQ(Outputs(*r)[c.output], Plain(c.want)) << c.function << " " << ordered_json(c.inputs).dump() << " "
                                                    << r->dump();
  }
}

// pace, which the TMDB and OpenSubtitles starters share, on the engine's clock and wait
// seams: the waits it asks for, never timed.
TEST(StarterPace, SpacesTheRunsOfAnEngine) {
  for (std::string_view key : {"fiches-tmdb", "sous-titres-opensubtitles"}) {
    SCOPED_TRACE(key);
    std::optional<Files> s = Starter(key);
    ASSERT_TRUE(s);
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
    std::unique_ptr<engine::Engine> e = testing::EngineOf(*s, testing::Calls(s->graph, "pace", {{}, {}}), std::move(o));
    ASSERT_TRUE(e);
    // The first call of an engine waits nothing; the second of the same run, whose instant
    // is the same, the whole 250 ms.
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
}

}  // namespace
}  // namespace quillmere::blueprint::examples

namespace quillmere::blueprint::examples {
namespace {

using nlohmann::ordered_json;

// The metadata flows tried as the studio tries them, against a fake TMDB answering by path.
class TMDBFlows : public TMDBTrial {
 protected:
  // One role event with the administrator's key and the language given.
  nlohmann::json Run(const std::string& event, std::map<std::string, std::string> inputs,
                     const std::string& language = "fr-FR") {
    before = fake->hosts.Requests().size();
    Result<studio::TrialResult> r =
        TryEvent(starter.graph, event, std::move(inputs), {{"api_key", kKey}, {"language", language}});
    EXPECT_TRUE(r) << r.error().Message();
    return r ? Plain(*r) : nlohmann::json();
  }
  // The targets asked since the last run, the key parameter left out.
  std::vector<std::string> Asked() {
    std::vector<std::string> out;
    std::vector<quillmere::testing::SeenRequest> seen = fake->hosts.Requests();
    for (size_t i = before; i < seen.size(); i++) {
      std::string t = seen[i].target;
      for (const std::string& k : {"&api_key=" + kKey, "?api_key=" + kKey}) {
        if (size_t at = t.find(k); at != std::string::npos) t.erase(at, k.size());
      }
      out.push_back(t);
    }
    return out;
  }
  static quillmere::testing::Reply JSON(const ordered_json& body, int status = 200) {
    return quillmere::testing::Reply{.status = status, .headers = {{"Content-Type", "application/json"}}, .body = body.dump()};
  }

  size_t before = 0;
};

ordered_json Result(int id, std::string title, std::string original, std::string date) {
  return {{"id", id}, {"title", title}, {"original_title", original}, {"release_date", date},
          {"overview", "Résumé"}, {"poster_path", "/p.jpg"}, {"popularity", 1}};
}

TEST_F(TMDBFlows, SearchAsksEnglishOnlyWhenNoTitleMatches) {
  const ordered_json fr = {{"results", {Result(1, "Le Fabuleux Destin", "Amélie", "2001-04-25"),
                                        Result(2, "Autre", "Other", "2002-01-01")}}};
  const ordered_json en = {{"results", {Result(2, "Other", "Other", "2002-01-01"),
                                        Result(3, "Only English", "Seul", "2003-01-01"),
                                        {{"id", 4}, {"title", "Bare"}}}}};
  fake->Route([&](const quillmere::testing::SeenRequest& r) -> std::optional<quillmere::testing::Reply> {
    if (r.target.find("language=en-US") != std::string::npos) return JSON(en);
    if (r.target.find("language=en-GB") != std::string::npos) return JSON(en);
    return JSON(fr);
  });
  // English: one request, the bare candidate dropped.
  nlohmann::json a = Run("metadata_search", {{"kind", "movie"}, {"title", "Other"}, {"year", "0"}}, "en-GB");
  EXPECT_EQ(Asked(), std::vector<std::string>{"/3/search/movie?include_adult=false&language=en-GB&query=Other"});
  ASSERT_EQ(a["result"]["candidates"].size(), 2u) << a.dump();
  EXPECT_EQ(a["result"]["candidates"][0]["english_title"], "");
  // French, a title that matches an original title: one request.
  a = Run("metadata_search", {{"kind", "movie"}, {"title", "amelie"}, {"year", "2001"}});
  EXPECT_EQ(Asked().size(), 1u);
  EXPECT_EQ(a["result"]["candidates"].size(), 2u) << a.dump();
  // No match: English too, merged.
  a = Run("metadata_search", {{"kind", "movie"}, {"title", "Nothing alike"}, {"year", "0"}});
  EXPECT_EQ(Asked(), (std::vector<std::string>{
                         "/3/search/movie?include_adult=false&language=fr-FR&query=Nothing+alike",
                         "/3/search/movie?include_adult=false&language=en-US&query=Nothing+alike"}));
  const nlohmann::json& c = a["result"]["candidates"];
  ASSERT_EQ(c.size(), 3u) << a.dump();
  EXPECT_EQ(c[0]["title"], "Le Fabuleux Destin");
  EXPECT_EQ(c[0]["english_title"], "");
  EXPECT_EQ(c[1]["title"], "Autre");
  EXPECT_EQ(c[1]["english_title"], "Other");
  EXPECT_EQ(c[2]["id"], "3");
  EXPECT_EQ(c[2]["title"], "Seul");
  EXPECT_EQ(c[2]["english_title"], "Only English");
  // The second search failing refuses the event.
  fake->Route([&](const quillmere::testing::SeenRequest& r) -> std::optional<quillmere::testing::Reply> {
    if (r.target.find("language=en-US") != std::string::npos) return JSON({{"status_code", 7}}, 401);
    return JSON(fr);
  });
  a = Run("metadata_search", {{"kind", "movie"}, {"title", "Nothing alike"}, {"year", "0"}});
  EXPECT_EQ(a["error"], "metadata_unauthorized: TMDB refuse la clé API") << a.dump();
}

TEST_F(TMDBFlows, FindSendsOnlyWhatItCan) {
  fake->Set(200, R"({"movie_results": [{"id": 603}], "tv_results": []})");
  nlohmann::json a = Run("metadata_find", {{"kind", "movie"}, {"provider", "tvdb"}, {"id", "81189"}});
  EXPECT_EQ(Asked(), std::vector<std::string>{"/3/find/81189?external_source=tvdb_id"});
  EXPECT_EQ(a["result"], (nlohmann::json{{"id", "603"}})) << a.dump();
  a = Run("metadata_find", {{"kind", "series"}, {"provider", "imdb"}, {"id", "tt0133093"}});
  EXPECT_EQ(Asked(), std::vector<std::string>{"/3/find/tt0133093?external_source=imdb_id"});
  EXPECT_EQ(a["result"], (nlohmann::json{{"id", ""}})) << a.dump();
  for (const auto& [provider, id] : std::vector<std::pair<std::string, std::string>>{
           {"imdb", "tt1/2"}, {"imdb", "tt1?x"}, {"tvdb", "1#2"}, {"tmdb", "603"}}) {
    a = Run("metadata_find", {{"kind", "movie"}, {"provider", provider}, {"id", id}});
    EXPECT_TRUE(Asked().empty()) << provider << " " << id;
    EXPECT_EQ(a["result"], (nlohmann::json{{"id", ""}})) << a.dump();
  }
}

TEST_F(TMDBFlows, DetailsMakeTheWholeRecord) {
  ordered_json crew = ordered_json::array();
  for (int i = 1; i <= 6; i++) crew.push_back({{"id", 100 + i}, {"name", "D" + std::to_string(i)}, {"job", "Director"}});
  for (int i = 1; i <= 4; i++) {
    crew.push_back({{"id", 200 + i}, {"name", "W" + std::to_string(i)}, {"job", "Screenplay"}});
    crew.push_back({{"id", 200 + i}, {"name", "W" + std::to_string(i)}, {"job", "Writer"}});
  }
  crew.push_back({{"id", 300}, {"name", "P"}, {"job", "Producer"}});
  ordered_json cast = ordered_json::array();
  for (int i = 1; i <= 30; i++)
    cast.push_back({{"id", i}, {"name", "A" + std::to_string(i)}, {"character", "Role (voice)"}, {"profile_path", "/a.jpg"}});
  ordered_json doc = {
      {"id", 603},
      {"title", "Matrix"},
      {"original_title", "The Matrix"},
      {"release_date", "1999-03-30"},
      {"overview", "Neo."},
      {"poster_path", "/own.jpg"},
      {"genres", {{{"id", 1}, {"name", "Action"}}, {{"id", 2}, {"name", "Sci-Fi & Fantasy"}}}},
      {"external_ids", {{"imdb_id", "tt0133093"}, {"tvdb_id", 0}}},
      {"belongs_to_collection", {{"id", 0}, {"name", "Saga"}, {"poster_path", "/s.gif"}, {"backdrop_path", "/b.jpg"}}},
      {"release_dates",
       {{"results", {{{"iso_3166_1", "US"}, {"release_dates", {{{"certification", "R"}}}}}}}}},
      {"images", {{"posters", {{{"file_path", "/en.jpg"}, {"iso_639_1", "en"}}}}, {"backdrops", nullptr}, {"logos", nullptr}}},
      {"credits", {{"crew", crew}, {"cast", cast}}},
  };
  fake->Set(200, doc.dump());
  nlohmann::json a = Run("metadata_details", {{"kind", "movie"}, {"id", "603"}});
  ASSERT_EQ(Asked().size(), 1u);
  EXPECT_EQ(Asked()[0], "/3/movie/603?append_to_response=release_dates%2Cexternal_ids%2Cimages%2Ccredits"
                        "&include_image_language=fr%2Cen%2Cnull&language=fr-FR");
  const nlohmann::json& d = a["result"];
  EXPECT_EQ(d["id"], "603") << a.dump();
  EXPECT_EQ(d["title"], "Matrix");
  EXPECT_EQ(d["original_title"], "The Matrix");
  EXPECT_EQ(d["year"], 1999);
  EXPECT_EQ(d["age_min"], 16);  // R, from the United States
  EXPECT_EQ(d["genres"], (nlohmann::json{"Action", "Science-Fiction & Fantastique"}));
  EXPECT_EQ(d["ids"], (nlohmann::json{{"imdb", "tt0133093"}, {"tvdb", ""}}));
  EXPECT_EQ(d["collection"], (nlohmann::json{{"id", ""}, {"name", "Saga"}, {"poster_path", ""}, {"backdrop_path", "/b.jpg"}}));
  EXPECT_EQ(d["images"], (nlohmann::json{{{"kind", "poster"}, {"path", "/own.jpg"}}}));
  std::map<std::string, int> roles;
  for (const nlohmann::json& c : d["credits"]) roles[c["role"]]++;
  EXPECT_EQ(roles, (std::map<std::string, int>{{"actor", 20}, {"director", 5}, {"writer", 5}})) << d["credits"].dump();
  EXPECT_EQ(d["credits"][0]["name"], "D1");
  EXPECT_EQ(d["credits"].back()["character"], "Role (voix)");

  // A series: its ratings, the first country being the setting's.
  doc.erase("release_dates");
  doc["content_ratings"] = {{"results", {{{"iso_3166_1", "GB"}, {"rating", "12"}}, {{"iso_3166_1", "FR"}, {"rating", "16"}}}}};
  doc["external_ids"] = {{"imdb_id", nullptr}, {"tvdb_id", 81189}};
  doc["belongs_to_collection"] = nullptr;
  fake->Set(200, doc.dump());
  a = Run("metadata_details", {{"kind", "series"}, {"id", "1399"}}, "en-GB");
  EXPECT_EQ(Asked(), std::vector<std::string>{"/3/tv/1399?append_to_response=content_ratings%2Cexternal_ids%2Cimages%2C"
                                              "credits&include_image_language=en%2Cen%2Cnull&language=en-GB"});
  EXPECT_EQ(a["result"]["age_min"], 12) << a.dump();
  EXPECT_EQ(a["result"]["ids"], (nlohmann::json{{"imdb", ""}, {"tvdb", "81189"}}));
  EXPECT_EQ(a["result"]["genres"][1], "Sci-Fi & Fantasy");
  EXPECT_EQ(a["result"]["collection"]["id"], "");
  // No rating anywhere: -1, which the answer to the server leaves out (no age known).
  doc.erase("content_ratings");
  fake->Set(200, doc.dump());
  a = Run("metadata_details", {{"kind", "series"}, {"id", "1399"}});
  EXPECT_TRUE(a["result"].is_object() && a["result"].value("age_min", nlohmann::json()).is_null()) << a.dump();

  for (const std::string id : {"", "60a", "1234567890123456789", "-1"}) {
    a = Run("metadata_details", {{"kind", "movie"}, {"id", id}});
    EXPECT_EQ(a["error"], "metadata_not_found: TMDB ne connaît pas cette fiche") << id << " " << a.dump();
    EXPECT_TRUE(Asked().empty()) << id;
  }
}

TEST_F(TMDBFlows, SeasonAndImages) {
  fake->Set(200, R"({"name": "Saison 1", "overview": "O", "poster_path": "/s.jpg",
                     "episodes": [{"episode_number": 1, "name": "Un", "still_path": "/e.jpg"}, {"name": "Sans numéro"}]})");
  nlohmann::json a = Run("metadata_season", {{"series_id", "1399"}, {"number", "1"}});
  EXPECT_EQ(Asked(), std::vector<std::string>{"/3/tv/1399/season/1?language=fr-FR"});
  EXPECT_EQ(a["result"], (nlohmann::json{{"title", "Saison 1"},
                                         {"overview", "O"},
                                         {"poster", {{"path", "/s.jpg"}}},
                                         {"episodes",
                                          {{{"number", 1}, {"title", "Un"}, {"overview", ""}, {"still", {{"path", "/e.jpg"}}}},
                                           {{"number", 0}, {"title", "Sans numéro"}, {"overview", ""}, {"still", {{"path", ""}}}}}}}))
      << a.dump();
  a = Run("metadata_season", {{"series_id", "13/99"}, {"number", "1"}});
  EXPECT_EQ(a["error"], "metadata_not_found: TMDB ne connaît pas cette série") << a.dump();
  EXPECT_TRUE(Asked().empty());

  ordered_json posters = ordered_json::array();
  for (int i = 1; i <= 55; i++) posters.push_back({{"file_path", "/p" + std::to_string(i) + ".jpg"}, {"iso_639_1", "fr"}});
  posters.push_back({{"file_path", "/bad.gif"}});
  fake->Set(200, ordered_json{{"posters", posters},
                              {"backdrops", {{{"file_path", "/b.jpg"}, {"iso_639_1", nullptr}}}},
                              {"logos", {{{"file_path", "/l.png"}, {"iso_639_1", "fr"}}}}}
                     .dump());
  a = Run("metadata_images", {{"kind", "series"}, {"id", "1399"}});
  EXPECT_EQ(Asked(), std::vector<std::string>{"/3/tv/1399/images?include_image_language=fr%2Cen%2Cnull"});
  const nlohmann::json& im = a["result"]["images"];
  ASSERT_EQ(im.size(), 42u) << a.dump();
  EXPECT_EQ(im[39]["path"], "/p40.jpg");
  EXPECT_EQ(im[40]["path"], "/b.jpg");
  EXPECT_EQ(im[41]["kind"], "logo");
}

TEST_F(TMDBFlows, OneImageFromTheImageHost) {
  struct Case {
    std::string path, size;
    quillmere::testing::Reply reply;
    std::string error;  // empty: the image
    bool asks = true;
  };
  const std::vector<Case> cases = {
      {"/abc.jpg", "w500", {.status = 200, .headers = {{"Content-Type", "image/jpeg"}}, .body = "JPEG"}, ""},
      {"/abc.jpg", "w5", {}, "metadata_not_found: image inconnue", false},
      {"/abc.jpg", "x500", {}, "metadata_not_found: image inconnue", false},
      {"/abc.gif", "w500", {}, "metadata_not_found: image inconnue", false},
      {"/abc.jpg", "original", {.status = 404}, "metadata_not_found: image inconnue"},
      {"/abc.jpg", "w500", {.status = 200, .headers = {{"Content-Type", "text/html"}}, .body = "<html>"},
       "unavailable: pas une image (text/html)"},
      {"/abc.jpg", "w500", {.status = 500}, "unavailable: l'image a répondu HTTP 500"},
  };
  for (const Case& c : cases) {
    fake->Set(c.reply);
    nlohmann::json a = Run("metadata_image", {{"path", c.path}, {"size", c.size}});
    if (c.error.empty()) {
      EXPECT_EQ(a["result"]["content_type"], "image/jpeg") << a.dump();
    } else {
      EXPECT_EQ(a["error"], c.error) << c.path << " " << c.size << " " << a.dump();
    }
    std::vector<quillmere::testing::SeenRequest> seen = fake->hosts.Requests();
    if (c.asks) {
      ASSERT_EQ(seen.size(), before + 1) << c.size;
      EXPECT_EQ(seen.back().target, "/t/p/" + c.size + c.path);
      EXPECT_EQ(seen.back().header.Get("Host"), kTMDBImageHost);
      EXPECT_FALSE(seen.back().header.Has("Authorization"));
    } else {
      EXPECT_EQ(seen.size(), before) << c.path << " " << c.size;
    }
  }
}

TEST_F(TMDBFlows, VideosRankedPerLanguage) {
  auto video = [](std::string key, std::string type, bool official, std::string site = "YouTube") {
    return ordered_json{{"key", key}, {"type", type}, {"official", official}, {"site", site}, {"name", key},
                        {"iso_639_1", "fr"}};
  };
  const ordered_json fr = {{"results",
                            {video("teaser", "Teaser", false), video("trailer", "Trailer", false),
                             video("off-teaser", "Teaser", true), video("off-trailer", "Trailer", true),
                             video("vimeo", "Trailer", true, "Vimeo"), video("clip", "Clip", true)}}};
  const ordered_json en = {{"results", {video("en-teaser", "Teaser", true), video("en-trailer", "Trailer", true)}}};
  fake->Route([&](const quillmere::testing::SeenRequest& r) -> std::optional<quillmere::testing::Reply> {
    return JSON(r.target.find("language=en-US") != std::string::npos ? en : fr);
  });
  nlohmann::json a = Run("metadata_videos", {{"kind", "movie"}, {"id", "603"}});
  EXPECT_EQ(Asked(), (std::vector<std::string>{"/3/movie/603/videos?language=fr-FR", "/3/movie/603/videos?language=en-US"}));
  std::vector<std::string> keys;
  for (const nlohmann::json& v : a["result"]["videos"]) keys.push_back(v["key"]);
  EXPECT_EQ(keys, (std::vector<std::string>{"off-trailer", "off-teaser", "trailer", "teaser", "en-trailer", "en-teaser"}))
      << a.dump();
  EXPECT_EQ(a["result"]["videos"][0], (nlohmann::json{{"key", "off-trailer"}, {"kind", "trailer"}, {"name", "off-trailer"},
                                                      {"language", "fr"}, {"official", true}, {"rank", 0}}));
  a = Run("metadata_videos", {{"kind", "series"}, {"id", "1399"}}, "en-US");
  EXPECT_EQ(Asked(), std::vector<std::string>{"/3/tv/1399/videos?language=en-US"});
  // One language failing refuses the whole event.
  fake->Route([&](const quillmere::testing::SeenRequest& r) -> std::optional<quillmere::testing::Reply> {
    if (r.target.find("language=en-US") != std::string::npos) return JSON({}, 500);
    return JSON(fr);
  });
  a = Run("metadata_videos", {{"kind", "movie"}, {"id", "603"}});
  EXPECT_EQ(a["error"], "unavailable: TMDB a répondu HTTP 500") << a.dump();
}

}  // namespace
}  // namespace quillmere::blueprint::examples
