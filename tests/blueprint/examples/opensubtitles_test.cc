// The OpenSubtitles starter: what the table hands out, and its quota, pacing, refusal and
// query functions tried through harness drafts (in the studio's trial, and on an engine
// whose clock the test sets).
#include <gtest/gtest.h>

#include "blueprint/examples/examples.h"
#include "blueprint/examples/trial.h"
#include "blueprint/graph.h"
#include "blueprint/studio/starters.h"
#include "modules/external/external.h"
#include "testing/tempdir.h"

namespace quillmere::blueprint::examples {
namespace {

using nlohmann::ordered_json;
using testing::Plain;
using testing::Trials;

constexpr std::string_view kKey = "sous-titres-opensubtitles";

TEST(OpenSubtitlesStarter, IsHandedOutAndChecks) {
  std::optional<Files> s = Starter(kKey);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->manifest, testing::ReadSource("src/blueprint/examples/starters/sous-titres-opensubtitles/manifest.json"));
  EXPECT_TRUE(s->assets.empty());
  EXPECT_EQ(OpenSubtitles().JSON(), s->graph);
  testing::ExpectGolden(s->graph, "sous-titres-opensubtitles");

  // The manifest: its keys in order, the three hosts the builder's constants name, each told
  // of the key, the password and what is watched; the optional settings say so.
  ordered_json m = ordered_json::parse(s->manifest);
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"protocol", "id", "version", "name", "description", "category", "support",
                                            "requires", "engine", "roles", "capabilities", "settings", "surfaces"}));
  EXPECT_EQ(m["engine"].dump(), R"({"id":"engine.blueprint","format":2})");
  EXPECT_EQ(m["roles"], ordered_json::array({"subtitles"}));
  const ordered_json& hosts = m["capabilities"]["network_hosts"];
  ASSERT_EQ(hosts.size(), 3u);
  const std::string_view want_hosts[] = {kOpenSubtitlesAPIHost, kOpenSubtitlesVIPHost, kOpenSubtitlesWebHost};
  for (size_t i = 0; i < 3; i++) {
    EXPECT_EQ(hosts[i]["host"], want_hosts[i]);
    EXPECT_EQ(hosts[i]["receives"], ordered_json::array({"secret:api_key", "secret:password", "viewing"}));
  }
  const std::string desc = m["description"];
  EXPECT_NE(desc.find(" sur " + std::string(kOpenSubtitlesDomain) + ", puis"), std::string::npos) << desc;
  EXPECT_NE(desc.find("n\u2019est jamais"), std::string::npos) << desc;
  const ordered_json& settings = m["settings"];
  ASSERT_EQ(settings.size(), 3u);
  const std::string lower = "sur opensubtitles.com";
  EXPECT_NE(settings[0]["help"].get<std::string>().find(lower + " (rubrique"), std::string::npos);
  EXPECT_EQ(settings[0]["required"], true);
  EXPECT_TRUE(settings[1]["help"].get<std::string>().ends_with(lower + "."));
  EXPECT_FALSE(settings[1].contains("required"));
  EXPECT_EQ(settings[2].dump(), R"({"key":"password","label":"Mot de passe OpenSubtitles","type":"secret"})");

  // The graph: its variables with their defaults and the nine functions, no main flow yet.
  ordered_json g = ordered_json::parse(s->graph);
  EXPECT_EQ(g["variables"].dump(),
            R"([{"name":"token","type":"secret","scope":"session"},)"
            R"({"name":"vip","type":"bool","scope":"session","default":false},)"
            R"({"name":"remaining","type":"number","scope":"session","default":-1},)"
            R"({"name":"reset","type":"date","scope":"session"},)"
            R"({"name":"last","type":"date","scope":"session"},)"
            R"({"name":"results","type":"list<record>","scope":"run","default":[]}])");
  std::vector<std::string> funcs, no_inputs, no_outputs;
  for (const ordered_json& f : g["functions"]) {
    funcs.push_back(f["name"]);
    if (!f.contains("inputs")) no_inputs.push_back(f["name"]);
    if (!f.contains("outputs")) no_outputs.push_back(f["name"]);
  }
  EXPECT_EQ(funcs, (std::vector<std::string>{"midnight", "known", "pace", "pause", "said", "refusal", "forget",
                                             "numeric", "param"}));
  EXPECT_EQ(no_inputs, (std::vector<std::string>{"midnight", "known", "pace", "forget"}));
  EXPECT_EQ(no_outputs, (std::vector<std::string>{"pace", "forget"}));
  EXPECT_EQ(g["nodes"], ordered_json::array());

  // It passes the checker under its manifest, and the studio's check tells the promises the
  // graph does not keep yet apart from errors.
  Result<Graph> graph = ParseBytes(s->graph);
  ASSERT_TRUE(graph) << graph.error().Message();
  Result<modules::external::Definition> def = modules::external::ParseDefinitionBytes(s->manifest);
  ASSERT_TRUE(def) << def.error().Message();
  EXPECT_EQ(def->id, "x.sous_titres_opensubtitles");
  Result<Program> p = Check(*graph, modules::external::BlueprintEnv(*def, ""));
  ASSERT_TRUE(p) << p.error().Message();
  studio::CheckResult checked = studio::Check(s->manifest, s->graph, "");
  EXPECT_EQ(checked.manifest_error, "");
  EXPECT_NE(checked.capabilities_error.find("roles says [subtitles], the graph answers []"), std::string::npos)
      << checked.capabilities_error;

  // The studio lists it in the table's order.
  std::vector<studio::Example> list = studio::Examples();
  auto at = std::ranges::find_if(list, [](const studio::Example& e) { return e.key == kKey; });
  ASSERT_NE(at, list.end());
  EXPECT_EQ(at->name, "OpenSubtitles");
  EXPECT_EQ(at->cards, studio::CountCards(s->graph));
  auto tmdb = std::ranges::find_if(list, [](const studio::Example& e) { return e.key == "fiches-tmdb"; });
  EXPECT_LT(at, tmdb);
}

// Harness drafts of the starter tried in the studio's trial, each a table of one function's
// inputs and the outputs it gives.
class OpenSubtitlesTrials : public ::testing::Test {
 protected:
  struct Case {
    build::Values inputs;
    ordered_json want;  // the outputs
  };

  void Expect(std::string_view function, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
      std::vector<std::string> outputs;
      for (const auto& [k, v] : c.want.items()) outputs.push_back(k);
      studio::TrialRequest req;
      req.event = "check";
      req.graph = testing::Harness(trials.starter().graph, function, c.inputs, outputs);
      ordered_json r = trials.Run(req);
      ASSERT_EQ(r["result"]["state"], "ok") << r.dump();
      // The check's message carries the outputs whole, where the trace shortens long texts.
      EXPECT_EQ(nlohmann::json::parse(r["result"].value("message", ""), nullptr, false), Plain(c.want))
          << function << " " << ordered_json(c.inputs).dump();
    }
  }

  Trials trials{kKey};
};

TEST_F(OpenSubtitlesTrials, Numeric) {
  std::vector<Case> cases;
  const std::pair<std::string, std::string> rows[] = {
      {"tt0133093", "133093"}, {" TT0000042 ", "42"}, {"603", "603"},     {"0", ""},
      {"tt", ""},              {"tt000", ""},         {"", ""},           {"ttabc", ""},
      {"12a", ""},             {"tttt12", ""},        {"12345678901234567890", ""},
      {"tt1234567890123456789", "1234567890123456789"}, {"0001234567890123456789", "1234567890123456789"},
      {"t t1", ""},            {"-12", ""},
  };
  for (const auto& [id, n] : rows) cases.push_back({{{"id", id}}, {{"n", n}}});
  Expect("numeric", cases);
}

// Each pair is Python's quote_plus of the lowered value with "%2C" put back to ",".
TEST_F(OpenSubtitlesTrials, Param) {
  std::vector<Case> cases;
  const std::tuple<std::string, std::string, std::string> rows[] = {
      {"query", "Le Dîner", "query=le+d%C3%AEner"},
      {"query", "Paris, je t'aime", "query=paris,+je+t%27aime"},
      {"episode_number", "3", "episode_number=3"},
      {"query", "", ""},
      {"", "", ""},
      {"query", " ", "query=+"},
      {"query", "A~b_c.d-E/F?g=h&i#j+k", "query=a~b_c.d-e%2Ff%3Fg%3Dh%26i%23j%2Bk"},
      {"query", "ÉTÉ 1,2%2C", "query=%C3%A9t%C3%A9+1,2%252c"},
      {"Query", "x", "Query=x"},
  };
  for (const auto& [key, value, pair] : rows) cases.push_back({{{"key", key}, {"value", value}}, {{"pair", pair}}});
  Expect("param", cases);
}

TEST_F(OpenSubtitlesTrials, Pause) {
  std::vector<Case> cases;
  const std::pair<ordered_json, int> rows[] = {
      {{{"retry-after", "7"}}, 7},
      {{{"retry-after", "0"}}, 1},
      {{{"retry-after", " 12 "}}, 12},
      {{{"retry-after", "Wed, 21 Oct 2015 07:28:00 GMT"}}, 1},
      {{{"retry-after", "1.5"}}, 1},
      {{{"retry-after", "-3"}}, 1},
      {{{"ratelimit-reset", "30"}}, 30},
      {{{"retry-after", "2"}, {"ratelimit-reset", "30"}}, 2},
      {{{"retry-after", ""}, {"ratelimit-reset", "30"}}, 1},
      {{{"content-type", "application/json"}}, 1},
      {ordered_json::object(), 1},
  };
  for (const auto& [headers, seconds] : rows) cases.push_back({{{"headers", headers}}, {{"seconds", seconds}}});
  Expect("pause", cases);
}

TEST_F(OpenSubtitlesTrials, Said) {
  const std::string long_text = [] {
    std::string t;
    for (int i = 0; i < 400; i++) t += "é";
    return t;
  }();
  const std::string first_300 = long_text.substr(0, 600);
  std::vector<Case> cases;
  const std::pair<ordered_json, std::string> rows[] = {
      {{{"message", "You cannot consume this service"}}, "You cannot consume this service"},
      {{{"message", ""}, {"errors", {"Invalid username/password"}}}, "Invalid username/password"},
      {{{"errors", {"First", "Second"}}}, "First"},
      {{{"message", "M"}, {"errors", {"E"}}}, "M"},
      {{{"message", long_text}}, first_300},
      {{{"status", 500}}, ""},
      {{{"errors", ordered_json::array()}}, ""},
  };
  for (const auto& [body, text] : rows) cases.push_back({{{"body", body.dump()}}, {{"text", text}}});
  for (std::string body : {"<html><body>Bad gateway</body></html>", "", "null"})
    cases.push_back({{{"body", body}}, {{"text", ""}}});
  Expect("said", cases);
}

TEST_F(OpenSubtitlesTrials, Refusal) {
  auto out = [](std::string kind, std::string message) {
    return ordered_json{{"ok", false}, {"kind", kind}, {"message", message}, {"retry_after", 0}};
  };
  const std::string said = R"({"message": "Invalid API key"})";
  const std::vector<Case> cases = {
      {{{"status", 403}, {"body", ""}}, out("refused", "OpenSubtitles : OpenSubtitles refuse (HTTP 403).")},
      {{{"status", 401}, {"body", said}}, out("refused", "OpenSubtitles : Invalid API key")},
      {{{"status", 406}, {"body", R"({"errors": ["download limit"]})"}}, out("refused", "OpenSubtitles : download limit")},
      {{{"status", 429}, {"body", "<html>slow down</html>"}},
       out("refused", "OpenSubtitles : OpenSubtitles refuse (HTTP 429).")},
      {{{"status", 500}, {"body", said}}, out("unavailable", "OpenSubtitles a répondu HTTP 500")},
      {{{"status", 404}, {"body", said}}, out("unavailable", "OpenSubtitles a répondu HTTP 404")},
      {{{"status", 200}, {"body", "{}"}}, out("unavailable", "OpenSubtitles a répondu HTTP 200")},
      {{{"status", 0}, {"body", ""}}, out("unavailable", "OpenSubtitles a répondu HTTP 0")},
  };
  Expect("refusal", cases);
}

// The clock-bound functions on an engine whose clock the test sets: a settings change first
// runs the cards of setup (session variables set as earlier runs would have), then the check
// runs the harness of one function.
class OpenSubtitlesEngine : public ::testing::Test {
 protected:
  std::unique_ptr<engine::Engine> Make(std::string_view function, const std::vector<std::string>& outputs,
                                       const std::function<void(build::B&)>& setup = nullptr) {
    build::B main;
    if (setup) setup(main);
    testing::HarnessCards(main, function, {}, outputs);
    engine::Options o;
    o.dir = dir.path();
    o.now = [this] { return now; };
    std::unique_ptr<engine::Engine> e =
        testing::EngineOf(trials.starter(), testing::WithMain(trials.starter().graph, main), std::move(o));
    if (e && setup) EXPECT_TRUE(e->Configure(Context(), std::make_shared<const engine::Settings>()));
    return e;
  }
  // The harness's outputs, from the check's message.
  nlohmann::json Outputs(engine::Engine& e) {
    protocol::CheckResult r = e.Check(Context());
    EXPECT_EQ(r.state, "ok") << r.message;
    return nlohmann::json::parse(r.message, nullptr, false);
  }
  static Time At(std::string_view rfc3339) { return *ParseRFC3339(rfc3339); }

  Trials trials{kKey};
  quillmere::testing::TempDir dir;
  Time now = At("2024-03-31T12:00:00Z");
};

TEST_F(OpenSubtitlesEngine, MidnightIsTheNextDay) {
  const std::pair<std::string_view, std::string_view> rows[] = {
      {"2024-03-31T23:59:59Z", "2024-04-01T00:00:00Z"},
      {"2024-04-01T00:00:00Z", "2024-04-02T00:00:00Z"},
      {"2024-02-28T13:30:00Z", "2024-02-29T00:00:00Z"},
      {"2023-12-31T18:00:00Z", "2024-01-01T00:00:00Z"},
  };
  std::unique_ptr<engine::Engine> e = Make("midnight", {"at"});
  ASSERT_TRUE(e);
  for (const auto& [at, want] : rows) {
    now = At(at);
    EXPECT_EQ(Outputs(*e), (nlohmann::json{{"at", want}})) << at;
  }
}

// A setup that sets remaining to a number and reset to the run's instant moved by some
// seconds.
std::function<void(build::B&)> Held(double remaining, double seconds) {
  return [=](build::B& b) {
    b.N("set_ev", "event.settings_changed");
    b.N("set_now", "date.now");
    b.N("set_at", "date.add", {{"unit", "seconds"}}, {{"amount", seconds}, {"date", "←set_now.date"}});
    b.N("set_q", "var.set", {{"name", "remaining"}}, {{"value", remaining}});
    b.N("set_r", "var.set", {{"name", "reset"}}, {{"value", "←set_at.date"}});
    b.Then({"set_ev", "set_q", "set_r"});
  };
}

TEST_F(OpenSubtitlesEngine, KnownOnlyWhileTheCountHolds) {
  // A fresh engine holds no count.
  std::unique_ptr<engine::Engine> fresh = Make("known", {"has", "quota"});
  ASSERT_TRUE(fresh);
  EXPECT_EQ(Outputs(*fresh)["has"], false);

  struct Row {
    double remaining, seconds;
    bool has;
  };
  const Row rows[] = {
      {0, 3600, true}, {12, -1, false}, {12, 0, true}, {5, 86400, true}, {-1, 3600, false},
  };
  for (const Row& row : rows) {
    std::unique_ptr<engine::Engine> e = Make("known", {"has", "quota"}, Held(row.remaining, row.seconds));
    ASSERT_TRUE(e);
    nlohmann::json out = Outputs(*e);
    EXPECT_EQ(out["has"], row.has) << row.remaining << " " << row.seconds << " " << out.dump();
    if (row.remaining == 0) {
      EXPECT_EQ(out["quota"], (nlohmann::json{{"remaining", 0}, {"reset_at", "2024-03-31T13:00:00Z"}}));
    }
  }
  // A count read again as its reset comes and goes.
  std::unique_ptr<engine::Engine> e = Make("known", {"has"}, Held(3, 60));
  ASSERT_TRUE(e);
  EXPECT_EQ(Outputs(*e)["has"], true);
  now = At("2024-03-31T12:01:00Z");
  EXPECT_EQ(Outputs(*e)["has"], true);
  now = At("2024-03-31T12:01:01Z");
  EXPECT_EQ(Outputs(*e)["has"], false);
}

// forget at the end of the setup run; a later run reads what the session holds.
TEST_F(OpenSubtitlesEngine, ForgetKeepsTheReset) {
  build::B main;
  Held(4, 3600)(main);
  main.N("set_t", "var.set", {{"name", "token"}}, {{"value", "jeton"}});
  main.N("set_v", "var.set", {{"name", "vip"}}, {{"value", true}});
  main.N("forget", "function.call", {{"function", "forget"}});
  main.Then({"set_r", "set_t", "set_v", "forget"});
  main.N("ev", "event.check");
  main.N("known", "function.call", {{"function", "known"}});
  main.N("token", "var.get", {{"name", "token"}});
  main.N("token_set", "secret.is_set", {}, {{"secret", "←token.value"}});
  main.N("vip", "var.get", {{"name", "vip"}});
  main.N("remaining", "var.get", {{"name", "remaining"}});
  main.N("reset", "var.get", {{"name", "reset"}});
  main.N("rec", "record.make", {{"fields", build::Any::array({"token_set", "vip", "remaining", "reset", "has"})}},
         {{"has", "←known.has"},
          {"remaining", "←remaining.value"},
          {"reset", "←reset.value"},
          {"token_set", "←token_set.result"},
          {"vip", "←vip.value"}});
  main.N("out", "json.stringify", {}, {{"value", "←rec.record"}});
  main.N("ret", "return.check", {{"state", "ok"}}, {{"message", "←out.text"}});
  main.Then({"ev", "known", "ret"});
  engine::Options o;
  o.dir = dir.path();
  o.now = [this] { return now; };
  std::unique_ptr<engine::Engine> e =
      testing::EngineOf(trials.starter(), testing::WithMain(trials.starter().graph, main), std::move(o));
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->Configure(Context(), std::make_shared<const engine::Settings>()));
  EXPECT_EQ(Outputs(*e), (nlohmann::json{{"token_set", false},
                                         {"vip", false},
                                         {"remaining", -1},
                                         {"reset", "2024-03-31T13:00:00Z"},
                                         {"has", false}}));
}

}  // namespace
}  // namespace quillmere::blueprint::examples
