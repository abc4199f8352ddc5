// The OpenSubtitles starter: what the table hands out, and its quota, pacing, refusal and
// query functions tried through harness drafts (in the studio's trial, and on an engine
// whose clock the test sets).
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "blueprint/engine/internal.h"
#include "blueprint/examples/examples.h"
#include "blueprint/examples/trial.h"
#include "base/base64.h"
#include "base/strings.h"
#include "blueprint/graph.h"
#include "blueprint/studio/starters.h"
#include "modules/external/external.h"
#include "testing/tempdir.h"

namespace quillmere::blueprint::examples {
namespace {

using nlohmann::ordered_json;
using testing::Outcome;
using testing::Plain;
using testing::Trials;

// Checks the starter from its stored text up to whole calls, in layers that share the one key
// below. The first test compares manifest and graph with the builder, the golden copy and the
// studio's table. The OpenSubtitlesTrials cases then run single functions in the studio's trial.
// OpenSubtitlesEngine does the same on an engine whose clock is a field of the fixture, with
// session variables prepared by a settings change. OpenSubtitlesAPI puts a scripted FakeAPI behind
// the engine: a test queues replies, makes a check, search or fetch, then compares the outcome,
// the requests taken from the fake and sometimes the recorded waits.
constexpr std::string_view kKey = "sous-titres-opensubtitles";

// The later expectations lean on the earlier ones: the manifest and graph strings must exist and
// parse before their parts are looked at, so the ASSERT lines guard the indexing that follows
// them. A deliberate change to the graph touches several places here: the golden copy, the
// variable list, the function lists and the node positions.
TEST(OpenSubtitlesStarter, IsHandedOutAndChecks) {
  std::optional<Files> s = Starter(kKey);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->manifest, testing::ReadSource("src/blueprint/examples/starters/sous-titres-opensubtitles/manifest.json"));
  EXPECT_TRUE(s->assets.empty());
  // The graph handed out by the table must be, byte for byte, what the builder produces now. A
  // change to the builder alone, or to the stored graph alone, fails here.
  EXPECT_EQ(OpenSubtitles().JSON(), s->graph);
  testing::ExpectGolden(s->graph, "sous-titres-opensubtitles");

  // The manifest: its keys in order, the three hosts the builder's constants name, each told
  // of the key, the password and what is watched; the optional settings say so.
  ordered_json m = ordered_json::parse(s->manifest);
  // ordered_json keeps the keys as the manifest writes them, so this compares their written order
  // as well as their presence. A plain json object would sort them and hide a reordering.
  std::vector<std::string> keys;
  for (const auto& [k, v] : m.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"protocol", "id", "version", "name", "description", "category", "support",
                                            "requires", "engine", "roles", "capabilities", "settings", "surfaces"}));
  EXPECT_EQ(m["engine"].dump(), R"({"id":"engine.blueprint","format":2})");
  EXPECT_EQ(m["roles"], ordered_json::array({"subtitles"}));
  const ordered_json& hosts = m["capabilities"]["network_hosts"];
  ASSERT_EQ(hosts.size(), 3u);
  // The hosts are compared by position with the builder's constants. A host renamed in the
  // constants but not in the manifest, or the other way round, fails here, and so does a changed
  // order.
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
  // The second setting is the user name: its help must end with the site's name and a full stop,
  // and it must carry no "required" key at all, since the starter also works with the application
  // key alone. The first setting, the key, is required.
  EXPECT_TRUE(settings[1]["help"].get<std::string>().ends_with(lower + "."));
  EXPECT_FALSE(settings[1].contains("required"));
  EXPECT_EQ(settings[2].dump(), R"({"key":"password","label":"Mot de passe OpenSubtitles","type":"secret"})");

  // The graph: its variables with their defaults, the twenty functions and the flows of a
  // settings change and of the check.
  ordered_json g = ordered_json::parse(s->graph);
  EXPECT_EQ(g["variables"].dump(),
            R"([{"name":"token","type":"secret","scope":"session"},)"
            R"({"name":"vip","type":"bool","scope":"session","default":false},)"
            R"({"name":"remaining","type":"number","scope":"session","default":-1},)"
            R"({"name":"reset","type":"date","scope":"session"},)"
            R"({"name":"last","type":"date","scope":"session"},)"
            R"({"name":"results","type":"list<record>","scope":"run","default":[]},)"
            R"({"name":"doc","type":"json","scope":"run"}])");
  // Three lists are gathered in one pass: every function name in graph order, those without an
  // "inputs" key and those without an "outputs" key. For example "pace" and "forget" are in all
  // three lists, as they take nothing and give nothing back.
  std::vector<std::string> funcs, no_inputs, no_outputs;
  for (const ordered_json& f : g["functions"]) {
    funcs.push_back(f["name"]);
    if (!f.contains("inputs")) no_inputs.push_back(f["name"]);
    if (!f.contains("outputs")) no_outputs.push_back(f["name"]);
  }
  EXPECT_EQ(funcs, (std::vector<std::string>{"midnight", "known", "pace", "pause", "said", "refusal", "http_login",
                                             "call_login", "http_user", "call_user", "http_search", "call_search",
                                             "http_download", "call_download", "forget", "login", "signed_search",
                                             "signed_download", "numeric", "param"}));
  EXPECT_EQ(no_inputs, (std::vector<std::string>{"midnight", "known", "pace", "http_user", "call_user", "forget",
                                                 "login"}));
  EXPECT_EQ(no_outputs, (std::vector<std::string>{"pace", "forget"}));
  // The main unit: the search flow, the download flow from its 107th card on, then the
  // settings change and the check.
  std::vector<std::string> nodes;
  for (const ordered_json& n : g["nodes"]) nodes.push_back(n["id"]);
  // The total is the sum of three runs of cards: 106 for search, 72 for the download, 11 for the
  // settings change and the check. The boundaries follow from it: search ends at index 105, the
  // download runs from 106 to 106 + 72 - 1 = 177, and the rest is read back from the end. A card
  // added to one flow shifts the indexes after it.
  ASSERT_EQ(nodes.size(), 106u + 72u + 11u);
  EXPECT_EQ(nodes[0], "ev_search");
  EXPECT_EQ(nodes[105], "s_unreadable");
  EXPECT_EQ(nodes[106], "ev_fetch");
  EXPECT_EQ(nodes[177], "f_ret");
  EXPECT_EQ(std::vector<std::string>(nodes.end() - 11, nodes.end()),
            (std::vector<std::string>{"ev_settings", "c_forget", "ev_check", "c_key", "c_has_key", "if_c_key",
                                      "c_setup_key", "c_login", "if_c_ok", "c_ok", "c_setup"}));

  // It passes the checker under its manifest, and the studio's check finds the manifest says
  // what the graph does.
  Result<Graph> graph = ParseBytes(s->graph);
  // Parsing the graph, parsing the manifest and checking the one in the environment of the other
  // come in this order because each needs the result before it. Each is an ASSERT, so a failure
  // prints its own message instead of a dereference of an empty result.
  ASSERT_TRUE(graph) << graph.error().Message();
  Result<modules::external::Definition> def = modules::external::ParseDefinitionBytes(s->manifest);
  ASSERT_TRUE(def) << def.error().Message();
  EXPECT_EQ(def->id, "x.sous_titres_opensubtitles");
  Result<Program> p = Check(*graph, modules::external::BlueprintEnv(*def, ""));
  ASSERT_TRUE(p) << p.error().Message();
  studio::CheckResult checked = studio::Check(s->manifest, s->graph, "");
  // The studio's check reports its findings in separate fields, so all three are looked at: an
  // error in the description, one in the manifest and one in the capabilities. The last is where a
  // graph that does not match the declared capabilities would show.
  EXPECT_FALSE(checked.description.error) << checked.ToJSON().dump();
  EXPECT_EQ(checked.manifest_error, "");
  EXPECT_EQ(checked.capabilities_error, "");
  EXPECT_EQ(p->analysis.roles, std::vector<std::string>{"subtitles"});

  // The studio lists it in the table's order.
  std::vector<studio::Example> list = studio::Examples();
  // The entry is found by key and not by index, so starters can be added around it. Its card count
  // is recomputed from the graph with the studio's own counter, which leaves no number to update
  // here when the graph grows.
  auto at = std::ranges::find_if(list, [](const studio::Example& e) { return e.key == kKey; });
  ASSERT_NE(at, list.end());
  EXPECT_EQ(at->name, "OpenSubtitles");
  EXPECT_EQ(at->cards, studio::CountCards(s->graph));
  auto tmdb = std::ranges::find_if(list, [](const studio::Example& e) { return e.key == "fiches-tmdb"; });
  // Iterators into one vector compare by position, so this says that the entry comes before
  // "fiches-tmdb" without fixing how many entries lie between them.
  EXPECT_LT(at, tmdb);
}

// Harness drafts of the starter tried in the studio's trial, each a table of one function's
// inputs and the outputs it gives.
class OpenSubtitlesTrials : public ::testing::Test {
 protected:
  // One run of a function. The keys of want do double duty: they are the expected values and also
  // the list of outputs the harness is asked to expose, so an output left out of want is not
  // looked at.
  struct Case {
    build::Values inputs;
    ordered_json want;  // the outputs
  };

  // Builds a harness graph for each case, runs it as a "check" event and reads the outputs back as
  // JSON from the check's message. The parse does not throw: text that is not JSON yields a
  // discarded value, which then fails the comparison. Key order has no weight there, as plain json
  // sorts its keys. A run whose state is not "ok" ends the whole table, because ASSERT returns
  // from this helper.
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

// The rules these rows fix: surrounding blanks go, one "tt" in either case goes, then leading
// zeros, and what is left must be 1 to 19 digits. " TT0000042 " gives "42". "tttt12" gives nothing
// because only one prefix is taken off. "0001234567890123456789" passes since 19 digits remain
// after its zeros, while the 20 digits of "12345678901234567890" do not. A value that fails gives
// an empty text and not an error, so callers can treat a bad id as an absent one.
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
  // The key is written as it stands ("Query" keeps its capital) and only the value is lowered. An
  // empty value gives an empty pair, but a single space is a value and gives "query=+". Commas
  // stay readable while a percent sign is escaped: "ÉTÉ 1,2%2C" is first lowered to "été 1,2%2c",
  // then its comma is kept and its "%" becomes "%25", which gives "%252c" and not a comma.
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

// The answer is a whole number of seconds and at least 1. "retry-after" is preferred whenever the
// header is present, even when it is empty: with "" and a "ratelimit-reset" of 30 the result is 1,
// not 30. Only a plain whole number counts, after trimming, so a date, "1.5" and "-3" all fall
// back to 1, and "0" is raised to 1.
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
  // 400 letters of two UTF-8 bytes each make 800 bytes. The expected text is the first 600 bytes,
  // so 300 letters: the limit counts characters and not bytes, and a cut by bytes would give a
  // different length or split a letter.
  const std::string long_text = [] {
    std::string t;
    for (int i = 0; i < 400; i++) t += "é";
    return t;
  }();
  const std::string first_300 = long_text.substr(0, 600);
  std::vector<Case> cases;
  // The order of choice: a message that is not empty, else the first entry of "errors", else an
  // empty text. An empty message does not hide the errors, while a message that is present wins
  // over them.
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
  // Bodies that hold no object, whether HTML, nothing at all or a JSON null, must give an empty
  // text and leave the run "ok", because refusal passes on bodies of any kind.
  for (std::string body : {"<html><body>Bad gateway</body></html>", "", "null"})
    cases.push_back({{{"body", body}}, {{"text", ""}}});
  Expect("said", cases);
}

TEST_F(OpenSubtitlesTrials, Refusal) {
  // Every outcome of refusal has "ok" false and a "retry_after" of 0; only the kind and the
  // message vary between the rows.
  auto out = [](std::string kind, std::string message) {
    return ordered_json{{"ok", false}, {"kind", kind}, {"message", message}, {"retry_after", 0}};
  };
  const std::string said = R"({"message": "Invalid API key"})";
  // The status picks the kind: 401, 403, 406 and 429 are "refused", and the others tried here are
  // "unavailable", even 200 and 0. A refusal quotes what the body says, in the way the said table
  // shows, and falls back to the HTTP number when the body says nothing. An "unavailable" message
  // gives the number alone: the 500 row has a readable message in its body and does not repeat it.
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
  // Puts up to two flows in one main unit: the setup cards, which answer a settings change, and
  // the harness, which answers a check. Configure runs the first so that its session variables are
  // already in place when Outputs runs the second on the same engine. Without a setup, Configure
  // is not called and the session starts as a new engine leaves it.
  std::unique_ptr<engine::Engine> Make(std::string_view function, const std::vector<std::string>& outputs,
                                       const std::function<void(build::B&)>& setup = nullptr) {
    build::B main;
    if (setup) setup(main);
    testing::HarnessCards(main, function, {}, outputs);
    engine::Options o;
    o.dir = dir.path();
    // The engine is given a function that reads the field at every call, not a fixed instant, so a
    // test can assign now between two checks of the same engine and the next run sees the new
    // time.
    o.now = [this] { return now; };
    std::unique_ptr<engine::Engine> e =
        testing::EngineOf(trials.starter(), testing::WithMain(trials.starter().graph, main), std::move(o));
    if (e && setup) { EXPECT_TRUE(e->Configure(Context(), std::make_shared<const engine::Settings>())); }
    return e;
  }
  // The harness's outputs, from the check's message.
  nlohmann::json Outputs(engine::Engine& e) {
    // Runs one check and parses its message. The state is an EXPECT because a method that returns
    // a value cannot use ASSERT; a failed check therefore goes on, and its text, when it is not
    // JSON, becomes a discarded value that fails the caller's comparison.
    protocol::CheckResult r = e.Check(Context());
    EXPECT_EQ(r.state, "ok") << r.message;
    return nlohmann::json::parse(r.message, nullptr, false);
  }
  // The result is dereferenced without a test, so the argument has to be a valid RFC 3339 instant.
  // The callers pass literals.
  static Time At(std::string_view rfc3339) { return *ParseRFC3339(rfc3339); }

  Trials trials{kKey};
  quillmere::testing::TempDir dir;
  Time now = At("2024-03-31T12:00:00Z");
};

// One engine serves all the rows, so the function has to read the clock in each run. Midnight
// itself belongs to the day it starts: at 2024-04-01T00:00:00Z the answer is April 2, not the same
// instant. The other rows cross a month, a leap day and a year.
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
  // The numbers are captured by value, since the returned function runs after Held has ended. The
  // control chain links the event to the two var.set cards only; the clock and the addition are
  // reached through the value links that set_r needs. Its last card is set_r, which is where a
  // caller can carry the chain on.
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

  // A count holds when it is not negative and its reset has not passed. Zero is a real count, so
  // {0, 3600} is known; {12, 0}, whose reset is this very instant, is still known, while {12, -1}
  // is one second too late. A remaining of -1 stands for no count, whatever the reset.
  struct Row {
    double remaining, seconds;
    bool has;
  };
  const Row rows[] = {
      {0, 3600, true}, {12, -1, false}, {12, 0, true}, {5, 86400, true}, {-1, 3600, false},
  };
  for (const Row& row : rows) {
    // Each row gets a new engine, so the session variables of one row cannot reach the next.
    std::unique_ptr<engine::Engine> e = Make("known", {"has", "quota"}, Held(row.remaining, row.seconds));
    ASSERT_TRUE(e);
    nlohmann::json out = Outputs(*e);
    EXPECT_EQ(out["has"], row.has) << row.remaining << " " << row.seconds << " " << out.dump();
    // Only the zero row compares the quota record whole: the reset is 12:00:00 plus 3600 seconds,
    // so 13:00:00. A spent quota must be reported as 0 and not mistaken for a missing one.
    if (row.remaining == 0) {
      EXPECT_EQ(out["quota"], (nlohmann::json{{"remaining", 0}, {"reset_at", "2024-03-31T13:00:00Z"}}));
    }
  }
  // A count read again as its reset comes and goes.
  std::unique_ptr<engine::Engine> e = Make("known", {"has"}, Held(3, 60));
  ASSERT_TRUE(e);
  EXPECT_EQ(Outputs(*e)["has"], true);
  // The reset was set 60 seconds after 12:00:00. At 12:01:00 exactly the count still holds, and
  // one second later it does not, although the variables have not changed: known compares with the
  // clock each time it is called.
  now = At("2024-03-31T12:01:00Z");
  EXPECT_EQ(Outputs(*e)["has"], true);
  now = At("2024-03-31T12:01:01Z");
  EXPECT_EQ(Outputs(*e)["has"], false);
}

// forget at the end of the setup run; a later run reads what the session holds.
TEST_F(OpenSubtitlesEngine, ForgetKeepsTheReset) {
  // The cards are laid out by hand because Make exposes the outputs of a single function, while
  // this check reads four session variables next to the result of known. The chain that Held ends
  // on set_r is carried on from there, so forget runs after the token, the VIP flag, the count and
  // the reset have all been set.
  build::B main;
  Held(4, 3600)(main);
  main.N("set_t", "var.set", {{"name", "token"}}, {{"value", "jeton"}});
  main.N("set_v", "var.set", {{"name", "vip"}}, {{"value", true}});
  main.N("forget", "function.call", {{"function", "forget"}});
  main.Then({"set_r", "set_t", "set_v", "forget"});
  main.N("ev", "event.check");
  main.N("known", "function.call", {{"function", "known"}});
  main.N("token", "var.get", {{"name", "token"}});
  // The token is a secret, so the record holds only whether it is set and not its value.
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
  // After forget the token is gone, the VIP flag is back to false and the count to -1, its
  // default. The reset stays at 12:00 plus 3600 seconds, and known still answers false, because a
  // count of -1 is enough for that whatever the reset says.
  EXPECT_EQ(Outputs(*e), (nlohmann::json{{"token_set", false},
                                         {"vip", false},
                                         {"remaining", -1},
                                         {"reset", "2024-03-31T13:00:00Z"},
                                         {"has", false}}));
}

// The OpenSubtitles API as the engine's outside world: each request recorded, each answered
// by the next scripted reply of its path (a closed connection when none is left).
class FakeAPI : public engine::Host {
 public:
  struct Seen {
    std::string method, address, body;
    engine::Headers headers;
    // Compares names without regard to case and gives the first value. An absent header and one
    // with an empty value both give an empty text, so a test that needs to tell them apart, or to
    // show that a header was not sent, uses Has.
    std::string Header(const std::string& name) const {
      for (const auto& [k, v] : headers)
        if (strings::EqualFold(k, name) && !v.empty()) return v.front();
      return "";
    }
    bool Has(const std::string& name) const {
      for (const auto& [k, v] : headers)
        if (strings::EqualFold(k, name)) return true;
      return false;
    }
  };
  // Stands where the network would be. The request is recorded before a reply is looked up, so one
  // that ends in a refused connection is still counted: that is why the "unreachable" check below
  // expects one request.
  Result<engine::Response> Fetch(const Context&, const std::string& method, const std::string& address,
                                 const engine::Headers& headers, std::string_view body) override {
    std::lock_guard lock(mu);
    seen.push_back({method, address, std::string(body), headers});
    // An API call by its path; any other request (a file of the web host) by its address.
    const size_t api = address.find("/api/v1");
    // The path starts at "/api/v1", which leaves the host out, so the standard and the VIP host
    // draw from the same queue. Which of them was called is read from the recorded address, not
    // from the reply that was given.
    const std::string path = api == std::string::npos ? address : address.substr(api);
    // The query is cut off the key: ".../api/v1/subtitles?query=matrix" looks up
    // "/api/v1/subtitles". A path that was not scripted gets a new empty queue here and so meets
    // the refused connection below.
    std::deque<engine::Response>& q = replies[path.substr(0, path.find('?'))];
    if (q.empty()) return Fail(Errorf("connection refused"));
    engine::Response r = q.front();
    q.pop_front();
    return r;
  }
  void Log(std::string_view, std::string_view) override {}
  // Replies for one path are given out in the order they were added, and the queues of different
  // paths are independent. Note the order of the fields: the response takes status, headers, body,
  // while the parameters run status, body, headers so that headers can be left out.
  void Add(const std::string& path, int status, std::string body, engine::Headers headers = {}) {
    std::lock_guard lock(mu);
    replies[path].push_back({status, std::move(headers), std::move(body)});
  }
  // The requests so far as "METHOD address", and forgets them.
  std::vector<std::string> Take() {
    // Clears the record but leaves the queued replies, so a test can go on to its next step with a
    // fresh list. References into seen end here too.
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const Seen& s : seen) out.push_back(s.method + " " + s.address);
    seen.clear();
    return out;
  }

  // Held by Fetch, Add and Take around the two members below.
  std::mutex mu;
  std::map<std::string, std::deque<engine::Response>> replies;
  std::vector<Seen> seen;
};

const std::string kAPI = "https://" + std::string(kOpenSubtitlesAPIHost) + "/api/v1";
const std::string kVIP = "https://" + std::string(kOpenSubtitlesVIPHost) + "/api/v1";
const std::string kLogin = "POST " + kAPI + "/login";
const std::string kUser = "GET " + kAPI + "/infos/user";

// The starter (or a harness of it) on an engine whose outside world is the fake API, with
// the clock and the waits in the test's hands.
class OpenSubtitlesAPI : public ::testing::Test {
 protected:
  // The engine's waits go through this one replaceable function. The one put here notes each
  // length in milliseconds and returns at once, so the tests take no real time. The field now does
  // not move while the engine waits, which matters for every list of waits below: a call that has
  // to keep its distance from the one before it owes the whole interval.
  void SetUp() override {
    engine::detail::SetWaiter([this](const Context&, Duration d) {
      waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
      return false;
    });
  }
  // The waiter belongs to the process and holds a pointer to this fixture, so it must be taken out
  // before the fixture is destroyed, or a later test would write into freed memory.
  void TearDown() override { engine::detail::SetWaiter(nullptr); }

  // Every engine made by a test shares the same fake, directory and clock, but starts with a
  // session of its own: a new one holds neither token nor count. Settings go in through
  // SetSettings; the test of the kept login calls Configure itself for what a saved settings
  // change does.
  std::unique_ptr<engine::Engine> Make(const std::string& graph, engine::Settings settings) {
    engine::Options o;
    o.host = api;
    o.dir = dir.path();
    o.now = [this] { return now; };
    std::unique_ptr<engine::Engine> e = testing::EngineOf(trials.starter(), graph, std::move(o));
    // A null engine is returned as it is, and the caller's ASSERT_TRUE reports it.
    if (e) e->SetSettings(std::make_shared<const engine::Settings>(std::move(settings)));
    return e;
  }
  // Inside the fixture this name hides the function that looks a starter up by key, so
  // Starter(settings) in the tests below makes an engine on the complete graph.
  std::unique_ptr<engine::Engine> Starter(engine::Settings settings) {
    return Make(trials.starter().graph, std::move(settings));
  }
  static engine::Settings Account(std::string user = "marie", std::string password = "secret") {
    return {{"api_key", "clef"}, {"username", user}, {"password", password}};
  }
  // A login that succeeds makes two requests, the login and then the user information, so one
  // reply is queued for each. A test that scripts a second login calls this again, and the replies
  // line up behind the first ones on each path.
  void GoodLogin(std::string token = "T1", std::string base = "api.opensubtitles.com", int remaining = 20) {
    api->Add("/api/v1/login", 200, nlohmann::json{{"token", token}, {"base_url", base}}.dump());
    api->Add("/api/v1/infos/user", 200, nlohmann::json{{"data", {{"remaining_downloads", remaining}}}}.dump());
  }

  Trials trials{kKey};
  quillmere::testing::TempDir dir;
  std::shared_ptr<FakeAPI> api = std::make_shared<FakeAPI>();
  Time now = *ParseRFC3339("2024-03-31T12:00:00Z");
  std::vector<int64_t> waits;
};

// Walks the ways a check can end, with a new engine for each case. Without a key it stops before
// any request. With a key and no user name, or one of blanks, there is no login to try and the
// check is "ok", again without a request. Otherwise the login is made, and each failure gives
// "setup_needed" after that one request, since the user information is not asked for when the
// login has failed.
TEST_F(OpenSubtitlesAPI, TheCheck) {
  struct Case {
    std::string name;
    engine::Settings settings;
    std::vector<std::pair<int, std::string>> login;  // the login's answers
    std::string state, message;
    size_t requests;
    // Set when the message ends in the transport's own words. Then only the beginning is compared,
    // together with the fact that something follows it.
    bool prefix = false;
  };
  const std::string key_message = "Renseignez la clé d'application OpenSubtitles dans les réglages du module.";
  const std::string denied = "OpenSubtitles refuse cet identifiant ou ce mot de passe.";
  const std::vector<Case> cases = {
      {"no key", {{"username", "marie"}, {"password", "x"}}, {}, "setup_needed", key_message, 0},
      {"no user name", {{"api_key", "clef"}}, {}, "ok", "", 0},
      {"blank user name", {{"api_key", "clef"}, {"username", "  \t"}}, {}, "ok", "", 0},
      {"401", Account(), {{401, R"({"message": "no"})"}}, "setup_needed", denied, 1},
      {"403", Account(), {{403, ""}}, "setup_needed", denied, 1},
      {"500", Account(), {{500, "{}"}}, "setup_needed", "OpenSubtitles a répondu HTTP 500 à la connexion", 1},
      {"empty token", Account(), {{200, R"({"token": ""})"}}, "setup_needed", "réponse illisible d'OpenSubtitles", 1},
      {"null token", Account(), {{200, R"({"token": null})"}}, "setup_needed", "réponse illisible d'OpenSubtitles", 1},
      {"no token", Account(), {{200, R"({"status": 200})"}}, "setup_needed", "réponse illisible d'OpenSubtitles", 1},
      {"not JSON", Account(), {{200, "<html>"}}, "setup_needed", "réponse illisible d'OpenSubtitles", 1},
      {"unreachable", Account(), {}, "setup_needed", "OpenSubtitles est injoignable : ", 1, true},
  };
  for (const Case& c : cases) {
    // The replies a failed case may have left behind are dropped, so that they cannot answer the
    // next case.
    api->replies.clear();
    for (const auto& [status, body] : c.login) api->Add("/api/v1/login", status, body);
    std::unique_ptr<engine::Engine> e = Starter(c.settings);
    ASSERT_TRUE(e);
    protocol::CheckResult r = e->Check(Context());
    EXPECT_EQ(r.state, c.state) << c.name << " " << r.message;
    if (c.prefix) {
      EXPECT_TRUE(r.message.starts_with(c.message) && r.message.size() > c.message.size()) << c.name << r.message;
    } else {
      EXPECT_EQ(r.message, c.message) << c.name;
    }
    EXPECT_EQ(api->Take().size(), c.requests) << c.name;
  }
}

TEST_F(OpenSubtitlesAPI, AGoodLoginIsKeptUntilTheSettingsChange) {
  GoodLogin();
  // The values are chosen for trimming and escaping: quotes, backslashes and blanks at both ends.
  // The user name goes out without its outer blanks, while the password keeps them, since a blank
  // can be part of it.
  std::unique_ptr<engine::Engine> e = Starter(Account("  ma\"rie\\ ", " p\"a\\ss "));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Check(Context()).state, "ok");
  // Two requests, the login and the user information. An ASSERT, because the next line indexes
  // both.
  ASSERT_EQ(api->seen.size(), 2u);
  const FakeAPI::Seen login = api->seen[0], user = api->seen[1];
  EXPECT_EQ(login.method + " " + login.address, kLogin);
  EXPECT_EQ(login.Header("Api-Key"), "clef");
  EXPECT_EQ(login.Header("Accept"), "application/json");
  EXPECT_EQ(login.Header("Content-Type"), "application/json");
  EXPECT_EQ(login.Header("X-User-Agent"), "Quillmere v1.0.0");
  EXPECT_FALSE(login.Has("Authorization"));
  // One compact object, the user name trimmed and the password as entered, both escaped.
  EXPECT_EQ(login.body, R"({"password":" p\"a\\ss ","username":"ma\"rie\\"})");
  EXPECT_EQ(nlohmann::json::parse(login.body), (nlohmann::json{{"password", " p\"a\\ss "}, {"username", "ma\"rie\\"}}));
  EXPECT_EQ(user.method + " " + user.address, kUser);
  EXPECT_EQ(user.Header("Authorization"), "Bearer T1");
  EXPECT_EQ(user.Header("Api-Key"), "clef");
  // The user information came 250 ms after the login, in the same run.
  EXPECT_EQ(waits, std::vector<int64_t>{250});
  api->Take();

  // The token is held: a second check asks nothing.
  EXPECT_EQ(e->Check(Context()).state, "ok");
  // An empty list shows that the session kept the token from one run to the next. No reply is
  // queued at this point either, so a new login would have met a refused connection and changed
  // the state.
  EXPECT_TRUE(api->Take().empty());

  // Saving the settings forgets the login: the next check logs in again.
  ASSERT_TRUE(e->Configure(Context(), std::make_shared<const engine::Settings>(Account())));
  // Configure ran the settings-change flow, which calls forget, so the token is gone and both
  // requests are expected again, in the same order as the first time.
  GoodLogin("T2");
  EXPECT_EQ(e->Check(Context()).state, "ok");
  EXPECT_EQ(api->Take(), (std::vector<std::string>{kLogin, kUser}));
}

// The login's keeping of the VIP host, the token and the count, read back by a harness
// whose check logs in, then reads the session.
TEST_F(OpenSubtitlesAPI, WhatTheLoginKeeps) {
  // The check of this graph logs in, asks known, then makes one more call_user. That last request
  // shows what the session holds after the login: its address tells which host was chosen and its
  // Authorization header which token was kept. The chain sets the order; with known or call_user
  // ahead of the login they would see an empty session.
  build::B h;
  h.N("ev", "event.check");
  h.N("call", "function.call", {{"function", "login"}});
  h.N("known", "function.call", {{"function", "known"}});
  h.N("user", "function.call", {{"function", "call_user"}});
  h.N("token", "var.get", {{"name", "token"}});
  h.N("tok", "secret.format", {{"template", "{t}"}}, {{"t", "←token.value"}});
  h.N("vip", "var.get", {{"name", "vip"}});
  h.N("remaining", "var.get", {{"name", "remaining"}});
  h.N("rec", "record.make", {{"fields", build::Any::array({"ok", "vip", "remaining", "has"})}},
      {{"has", "←known.has"}, {"ok", "←call.ok"}, {"remaining", "←remaining.value"}, {"vip", "←vip.value"}});
  h.N("out", "json.stringify", {}, {{"value", "←rec.record"}});
  h.N("ret", "return.check", {{"state", "ok"}}, {{"message", "←out.text"}});
  h.Then({"ev", "call", "known", "user", "ret"});
  const std::string graph = testing::WithMain(trials.starter().graph, h);

  struct Case {
    std::string name, token_json, base;
    nlohmann::json info;  // the user information's body
    bool vip;
    int remaining;
    std::string bearer;
  };
  // The VIP host is taken only when the name matches exactly: capitals or a scheme in front leave
  // the standard host. A count of -3 is kept as 0, which is a known and spent quota, while a null
  // or absent one leaves -1, meaning no count. A token given as the number 12345 is accepted and
  // used as the text "12345".
  const std::vector<Case> cases = {
      {"standard host", R"("T")", "api.opensubtitles.com", {{"data", {{"remaining_downloads", 20}}}}, false, 20, "Bearer T"},
      {"VIP host", R"("T")", "vip-api.opensubtitles.com", {{"data", {{"remaining_downloads", 1000}}}}, true, 1000,
       "Bearer T"},
      {"VIP in capitals", R"("T")", "VIP-API.OPENSUBTITLES.COM", {{"data", {{"remaining_downloads", 5}}}}, false, 5,
       "Bearer T"},
      {"VIP with a scheme", R"("T")", "https://vip-api.opensubtitles.com", {{"data", {}}}, false, -1, "Bearer T"},
      {"numeric token", "12345", "", {{"data", {{"remaining_downloads", -3}}}}, false, 0, "Bearer 12345"},
      {"null count", R"("T")", "", {{"data", {{"remaining_downloads", nullptr}}}}, false, -1, "Bearer T"},
  };
  for (const Case& c : cases) {
    api->replies.clear();
    api->Add("/api/v1/login", 200, R"({"token": )" + c.token_json + R"(, "base_url": ")" + c.base + R"("})");
    api->Add("/api/v1/infos/user", 200, c.info.dump());
    // The second user reply answers the harness's own call_user. The first was used up by the
    // login.
    api->Add("/api/v1/infos/user", 200, "{}");
    std::unique_ptr<engine::Engine> e = Make(graph, Account());
    ASSERT_TRUE(e);
    protocol::CheckResult r = e->Check(Context());
    ASSERT_EQ(r.state, "ok") << c.name << " " << r.message;
    // "has" follows from the count alone here: the reset that goes with a fresh login lies ahead
    // of the clock, so known is true exactly when the count is 0 or more.
    EXPECT_EQ(nlohmann::json::parse(r.message),
              (nlohmann::json{{"ok", true}, {"vip", c.vip}, {"remaining", c.remaining}, {"has", c.remaining >= 0}}))
        << c.name;
    // The login itself goes to the standard host in every case, even when its answer names the VIP
    // host. The choice applies to the requests that come after it.
    const std::string base = c.vip ? kVIP : kAPI;
    ASSERT_EQ(api->seen.size(), 3u) << c.name;
    EXPECT_EQ(api->seen[0].address, kAPI + "/login");
    // The user information and the later call go to the host the login named.
    EXPECT_EQ(api->seen[1].address, base + "/infos/user") << c.name;
    EXPECT_EQ(api->seen[2].address, base + "/infos/user") << c.name;
    EXPECT_EQ(api->seen[2].Header("Authorization"), c.bearer) << c.name;
    api->Take();
  }
}

// call_search through signed_search: the answers, the 429 rule and the new login after a 401.
TEST_F(OpenSubtitlesAPI, SignedCalls) {
  // signed_search alone, with a fixed query, so that no login comes first: the settings with an
  // account make one only after a 401. Its six outputs are all compared, so each row shows which
  // ones stay empty or 0.
  const std::string graph =
      testing::Harness(trials.starter().graph, "signed_search", {{"q", "query=matrix"}},
                       {"ok", "kind", "message", "retry_after", "status", "body"});
  auto answer = [](bool ok, std::string kind, std::string message, int retry, int status, std::string body) {
    return nlohmann::json{{"ok", ok},         {"kind", kind},     {"message", message},
                          {"retry_after", retry}, {"status", status}, {"body", body}};
  };
  const std::string busy = "OpenSubtitles reçoit trop de demandes de ce serveur : réessayez dans un instant.";
  const std::string search = "GET " + kAPI + "/subtitles?query=matrix";
  auto retry = [](std::string seconds) { return engine::Headers{{"retry-after", {seconds}}}; };
  struct Case {
    std::string name;
    std::function<void(FakeAPI&)> script;
    engine::Settings settings;
    nlohmann::json want;
    std::vector<std::string> requests;
    std::vector<int64_t> waits;
  };
  const engine::Settings anonymous = {{"api_key", "clef"}};
  // An answer of 200, 404 or 500 is "ok" here, with its status and body passed on; judging the
  // status is left to the caller. "ok" is false only when there is no usable answer: unreachable,
  // too busy, or a login that failed. A 401 is passed on as well when there is no user name to log
  // in with.
  const std::vector<Case> cases = {
      {"200", [](FakeAPI& a) { a.Add("/api/v1/subtitles", 200, R"({"data": []})"); }, anonymous,
       answer(true, "", "", 0, 200, R"({"data": []})"), {search}, {}},
      {"404", [](FakeAPI& a) { a.Add("/api/v1/subtitles", 404, "nope"); }, anonymous,
       answer(true, "", "", 0, 404, "nope"), {search}, {}},
      {"500", [](FakeAPI& a) { a.Add("/api/v1/subtitles", 500, "down"); }, anonymous,
       answer(true, "", "", 0, 500, "down"), {search}, {}},
      {"401 without a user name", [](FakeAPI& a) { a.Add("/api/v1/subtitles", 401, "expired"); }, anonymous,
       answer(true, "", "", 0, 401, "expired"), {search}, {}},
      {"429 for 3 s, then 200",
       [&](FakeAPI& a) {
         // A 429 that asks for 3 seconds is waited out and the call made once more; one that asks
         // for 4 is given back at once as "busy" with its 4 seconds. The waits read 3000, then
         // 250: the spacing between calls is still owed, as the clock did not move during the
         // first wait.
         a.Add("/api/v1/subtitles", 429, "", retry("3"));
         a.Add("/api/v1/subtitles", 200, "ok");
       },
       anonymous, answer(true, "", "", 0, 200, "ok"), {search, search}, {3000, 250}},
      {"429 for 4 s", [&](FakeAPI& a) { a.Add("/api/v1/subtitles", 429, "", retry("4")); }, anonymous,
       answer(false, "busy", busy, 4, 0, ""), {search}, {}},
      {"429 without a usable wait, then 429 for 2 s",
       [&](FakeAPI& a) {
         // A date is not a number of seconds, so the wait falls to its least value, 1 second or
         // 1000 ms. The second 429 is not waited for, although its 2 seconds would be short
         // enough: one retry is the limit, and the 2 goes to the caller.
         a.Add("/api/v1/subtitles", 429, "", retry("Wed, 21 Oct 2015 07:28:00 GMT"));
         a.Add("/api/v1/subtitles", 429, "", retry("2"));
       },
       anonymous, answer(false, "busy", busy, 2, 0, ""), {search, search}, {1000, 250}},
      {"no answer", [](FakeAPI&) {}, anonymous,
       answer(false, "unavailable", "OpenSubtitles est injoignable : the request failed: connection refused", 0, 0, ""),
       {search}, {}},
      {"401 with a user name",
       [&](FakeAPI& a) {
         // The order of events: search refused with 401, login, user information, the same search
         // again. That is four requests and three gaps of 250 ms, as the first request of a
         // session has nothing to keep its distance from.
         a.Add("/api/v1/subtitles", 401, "expired");
         a.Add("/api/v1/login", 200, R"({"token": "T"})");
         a.Add("/api/v1/infos/user", 200, "{}");
         a.Add("/api/v1/subtitles", 200, "found");
       },
       Account(), answer(true, "", "", 0, 200, "found"), {search, kLogin, kUser, search}, {250, 250, 250}},
      {"401, then a login refused",
       [&](FakeAPI& a) {
         // When the new login is refused, the outputs carry the login's failure and its kind
         // "login", with status 0 and no body. The first 401 is not shown, and the search is not
         // repeated.
         a.Add("/api/v1/subtitles", 401, "expired");
         a.Add("/api/v1/login", 403, "");
       },
       Account(), answer(false, "login", "OpenSubtitles refuse cet identifiant ou ce mot de passe.", 0, 0, ""),
       {search, kLogin}, {250}},
  };
  for (const Case& c : cases) {
    // Three things are reset because three are compared below: the replies, the recorded requests
    // and the waits.
    api->replies.clear();
    api->Take();
    waits.clear();
    c.script(*api);
    std::unique_ptr<engine::Engine> e = Make(graph, c.settings);
    ASSERT_TRUE(e);
    protocol::CheckResult r = e->Check(Context());
    ASSERT_EQ(r.state, "ok") << c.name << " " << r.message;
    EXPECT_EQ(nlohmann::json::parse(r.message, nullptr, false), c.want) << c.name;
    EXPECT_EQ(api->Take(), c.requests) << c.name;
    EXPECT_EQ(waits, c.waits) << c.name;
  }
}

// The headers of the calls: Api-Key only when set, Authorization only with a token and never
// on the login.
TEST_F(OpenSubtitlesAPI, Headers) {
  // Five requests in a fixed order: call_user before any token, the login with its user
  // information, a bare call_login while the token is held, and call_user again. The settings
  // leave out the application key, so no request may carry an Api-Key header.
  build::B h;
  h.N("ev", "event.check");
  h.N("user1", "function.call", {{"function", "call_user"}});
  h.N("login", "function.call", {{"function", "login"}});
  h.N("login_again", "function.call", {{"function", "call_login"}}, {{"body", "{}"}});
  h.N("user2", "function.call", {{"function", "call_user"}});
  h.N("ret", "return.check", {{"state", "ok"}});
  h.Then({"ev", "user1", "login", "login_again", "user2", "ret"});
  // Replies match by path and in order. The user information is asked for three times, so the
  // empty answer for the first call must be queued before GoodLogin adds the one the login reads.
  // The last login answer, "{}", brings no token, and the final call still carries the first one.
  api->Add("/api/v1/infos/user", 200, "{}");
  GoodLogin("T");
  api->Add("/api/v1/login", 200, "{}");
  api->Add("/api/v1/infos/user", 200, "{}");
  std::unique_ptr<engine::Engine> e = Make(testing::WithMain(trials.starter().graph, h),
                                           {{"username", "marie"}, {"password", "x"}});
  ASSERT_TRUE(e);
  ASSERT_EQ(e->Check(Context()).state, "ok");
  ASSERT_EQ(api->seen.size(), 5u);
  std::vector<std::string> auth;
  for (const FakeAPI::Seen& s : api->seen) {
    EXPECT_FALSE(s.Has("Api-Key")) << s.address;
    auth.push_back(s.Has("Authorization") ? s.Header("Authorization") : "-");
  }
  // "-" marks a request without the header. The fourth entry is the one to watch: a login goes out
  // unsigned even though the session holds a token at that moment.
  EXPECT_EQ(auth, (std::vector<std::string>{"-", "-", "Bearer T", "-", "Bearer T"}));
}


// The input of a search: a film or an episode by its ids, title and year.
nlohmann::json Title(nlohmann::json fields) {
  // Starts from a film with empty ids, zero numbers and French as its language, then overwrites
  // only the given fields. Every field is present in each request, so the cases below test empty
  // and zero values and not missing ones.
  nlohmann::json in = {{"kind", "movie"},     {"title", ""},         {"year", 0},     {"imdb_id", ""},
                       {"tmdb_id", ""},       {"parent_imdb_id", ""}, {"parent_tmdb_id", ""}, {"season", 0},
                       {"episode", 0},        {"languages", {"fr"}}, {"moviehash", ""}, {"file_name", ""}};
  for (const auto& [k, v] : fields.items()) in[k] = v;
  return in;
}

// Expected next to the results in each successful search below, even when the list is empty.
const std::string kCredit = "Subtitles provided by OpenSubtitles.com";

// The identifiers of a title become one sorted query, as OpenSubtitles receives it.
TEST_F(OpenSubtitlesAPI, TheSearchQuery) {
  struct Case {
    std::string name;
    nlohmann::json title;
    std::string query;
  };
  // The pairs come out sorted by key. An IMDb id leaves the TMDB id, title and year out, and an
  // episode with its own id also drops the series' id, the season and the number. Without one, the
  // series' ids go in together with season and episode, and title and year serve only when no id
  // is usable. Numbers of 0 or less are left out, as is an id without digits. The kind must be
  // exactly "episode"; anything else is treated as a film. An empty language list is still sent,
  // as "languages=".
  const std::vector<Case> cases = {
      {"film by IMDb id", Title({{"imdb_id", "tt0000042"}, {"tmdb_id", "603"}, {"languages", {"fr", "en"}}}),
       "imdb_id=42&languages=fr,en"},
      {"film by TMDB id", Title({{"tmdb_id", "603"}, {"title", "Matrix"}, {"year", 1999}}), "languages=fr&tmdb_id=603"},
      {"film by title", Title({{"title", "Le Bureau"}, {"year", 2015}}), "languages=fr&query=le+bureau&year=2015"},
      {"episode by its own id",
       Title({{"kind", "episode"}, {"imdb_id", "tt0000077"}, {"parent_imdb_id", "tt0000099"}, {"season", 2},
              {"episode", 5}, {"moviehash", "8e245d9679d31e12"}}),
       "imdb_id=77&languages=fr&moviehash=8e245d9679d31e12"},
      {"episode by its series",
       Title({{"kind", "episode"}, {"parent_imdb_id", "tt0000099"}, {"season", 2}, {"episode", 5},
              {"languages", {"fr", "en"}}}),
       "episode_number=5&languages=fr,en&parent_imdb_id=99&season_number=2"},
      {"episode by its series' two ids",
       Title({{"kind", "episode"}, {"parent_imdb_id", "tt0000099"}, {"parent_tmdb_id", "1399"}, {"season", 2},
              {"episode", 5}}),
       "episode_number=5&languages=fr&parent_imdb_id=99&parent_tmdb_id=1399&season_number=2"},
      {"episode without any id",
       Title({{"kind", "episode"}, {"title", "Kaamelott"}, {"year", 2005}, {"season", 1}, {"episode", 3}}),
       "episode_number=3&languages=fr&query=kaamelott&season_number=1&year=2005"},
      {"no kind is a film", Title({{"kind", ""}, {"imdb_id", "tt0133093"}, {"season", 1}}), "imdb_id=133093&languages=fr"},
      {"Episode in capitals is a film", Title({{"kind", "Episode"}, {"parent_imdb_id", "tt99"}, {"title", "x"}}),
       "languages=fr&query=x"},
      {"a bad IMDb id counts as absent", Title({{"imdb_id", "ttabc"}, {"tmdb_id", "603"}}), "languages=fr&tmdb_id=603"},
      {"no language", Title({{"languages", nlohmann::json::array()}, {"title", "Amélie"}}),
       "languages=&query=am%C3%A9lie"},
      {"no year, season or episode of 0 or less",
       Title({{"kind", "episode"}, {"title", "x"}, {"year", -1}, {"season", 0}, {"episode", -2}}), "languages=fr&query=x"},
      {"a title with reserved characters", Title({{"title", "Tom & Jerry?"}}), "languages=fr&query=tom+%26+jerry%3F"},
  };
  for (const Case& c : cases) {
    api->replies.clear();
    api->Take();
    api->Add("/api/v1/subtitles", 200, R"({"data": []})");
    std::unique_ptr<engine::Engine> e = Starter({{"api_key", "clef"}});
    ASSERT_TRUE(e);
    nlohmann::json out = Outcome(e->Call(Context(), "subtitles.search", c.title.dump()));
    // The answer is compared whole, which also shows that it has no "quota" field while no count
    // is known.
    EXPECT_EQ(out, (nlohmann::json{{"answer", {{"results", nlohmann::json::array()}, {"credit", kCredit}}}}))
        << c.name;
    EXPECT_EQ(api->Take(), std::vector<std::string>{"GET " + kAPI + "/subtitles?" + c.query}) << c.name;
  }
}

// The results that offer a single file, in the answer's order, with the credit and the
// quota only while it is known.
TEST_F(OpenSubtitlesAPI, TheSearchAnswer) {
  // Four items, of which two can be offered: the second has two files and the third none, so both
  // are dropped. The fourth lacks most attributes, to show the values that stand in for them.
  const nlohmann::json body = {
      {"total_count", 4},
      {"data",
       {{{"id", "9"},
         {"attributes",
          {{"language", "fr"}, {"release", "Le.Bureau.S01E01"}, {"download_count", 321}, {"hearing_impaired", true},
           {"moviehash_match", false}, {"ai_translated", false}, {"machine_translated", true}, {"fps", 23.976},
           {"files", {{{"file_id", 12345}, {"file_name", "a.srt"}}}}}}},
        {{"attributes", {{"language", "en"}, {"files", {{{"file_id", 1}}, {{"file_id", 2}}}}}}},
        {{"attributes", {{"language", "de"}, {"files", nlohmann::json::array()}}}},
        {{"attributes", {{"language", "pt-BR"}, {"release", "r"}, {"ai_translated", true},
                         {"files", {{{"file_id", 777}}}}}}}}}};
  // "id" is the file's number as text, 12345, and not the item's own "9", because fetch later asks
  // by file. "machine_made" is true when either translation flag is: the first item has only
  // "machine_translated", the second only "ai_translated". Missing counts and rates become 0 and
  // missing flags false.
  const nlohmann::json results = {
      {{"id", "12345"}, {"language", "fr"}, {"release", "Le.Bureau.S01E01"}, {"downloads", 321},
       {"hearing_impaired", true}, {"hash_match", false}, {"machine_made", true}, {"fps", 23.976}},
      {{"id", "777"}, {"language", "pt-BR"}, {"release", "r"}, {"downloads", 0}, {"hearing_impaired", false},
       {"hash_match", false}, {"machine_made", true}, {"fps", 0}}};
  const std::string film = Title({{"imdb_id", "tt0133093"}}).dump();

  api->Add("/api/v1/subtitles", 200, body.dump());
  std::unique_ptr<engine::Engine> e = Starter({{"api_key", "clef"}});
  ASSERT_TRUE(e);
  EXPECT_EQ(Outcome(e->Call(Context(), "subtitles.search", film)),
            (nlohmann::json{{"answer", {{"results", results}, {"credit", kCredit}}}}));
  api->Take();

  // With an account, the login's count is the quota, until its reset at midnight UTC.
  GoodLogin("T", "api.opensubtitles.com", 20);
  // The same body as before, so the two answers differ only in the quota, and a new engine, since
  // the first one has other settings and an empty session.
  api->Add("/api/v1/subtitles", 200, body.dump());
  e = Starter(Account());
  ASSERT_TRUE(e);
  // The login gave 20 without saying when it ends, so the reset is the midnight after the clock's
  // 12:00 on March 31.
  const nlohmann::json quota = {{"remaining", 20}, {"reset_at", "2024-04-01T00:00:00Z"}};
  EXPECT_EQ(Outcome(e->Call(Context(), "subtitles.search", film)),
            (nlohmann::json{{"answer", {{"results", results}, {"credit", kCredit}, {"quota", quota}}}}));
  EXPECT_EQ(api->Take(), (std::vector<std::string>{kLogin, kUser, "GET " + kAPI + "/subtitles?imdb_id=133093&languages=fr"}));
  // One second after the reset the count no longer holds and the field disappears from the answer.
  // No login is queued, so the search has to work with the token already held by the engine. The
  // body's "data" is an object instead of a list and still counts as one result.
  now = *ParseRFC3339("2024-04-01T00:00:01Z");
  api->Add("/api/v1/subtitles", 200, R"({"data": {"attributes": {"files": [{"file_id": 5}]}}})");
  nlohmann::json later = Outcome(e->Call(Context(), "subtitles.search", film));
  EXPECT_FALSE(later["answer"].contains("quota")) << later.dump();
  EXPECT_EQ(later["answer"]["results"].size(), 1u) << "a single object is one item: " << later.dump();
}

// The error text starts with a code, "subtitles_refused" or "unavailable", followed by the
// message. A reason is added for a login or a busy server, and "retry_after" with the latter. When
// the login fails the search is not sent, as the request lists show.
TEST_F(OpenSubtitlesAPI, TheSearchRefuses) {
  const std::string film = Title({{"imdb_id", "tt0133093"}}).dump();
  const std::string search = "GET " + kAPI + "/subtitles?imdb_id=133093&languages=fr";
  struct Case {
    std::string name;
    std::function<void(FakeAPI&)> script;
    engine::Settings settings;
    nlohmann::json want;
    std::vector<std::string> requests;
  };
  const engine::Settings anonymous = {{"api_key", "clef"}};
  // The busy login asks for 40 seconds, too long to wait out, so it comes back after a single
  // request with the number unchanged. The last row is not a refusal: an answer without "data" is
  // a search that found nothing.
  const std::vector<Case> cases = {
      {"a refused login", [](FakeAPI& a) { a.Add("/api/v1/login", 401, "{}"); }, Account(),
       {{"error", "subtitles_refused: OpenSubtitles refuse cet identifiant ou ce mot de passe."}, {"reason", "login"}},
       {kLogin}},
      {"a busy login",
       [](FakeAPI& a) { a.Add("/api/v1/login", 429, "", engine::Headers{{"retry-after", {"40"}}}); }, Account(),
       {{"error", "subtitles_refused: " + std::string("OpenSubtitles reçoit trop de demandes de ce serveur : réessayez "
                                                      "dans un instant.")},
        {"reason", "busy"},
        {"retry_after", 40}},
       {kLogin}},
      {"403", [](FakeAPI& a) { a.Add("/api/v1/subtitles", 403, ""); }, anonymous,
       {{"error", "subtitles_refused: OpenSubtitles : OpenSubtitles refuse (HTTP 403)."}}, {search}},
      {"503", [](FakeAPI& a) { a.Add("/api/v1/subtitles", 503, R"({"message": "down"})"); }, anonymous,
       {{"error", "unavailable: OpenSubtitles a répondu HTTP 503"}}, {search}},
      {"not JSON", [](FakeAPI& a) { a.Add("/api/v1/subtitles", 200, "<html>"); }, anonymous,
       {{"error", "unavailable: réponse illisible d'OpenSubtitles"}}, {search}},
      {"no answer", [](FakeAPI&) {}, anonymous,
       {{"error", "unavailable: OpenSubtitles est injoignable : the request failed: connection refused"}}, {search}},
      {"no data", [](FakeAPI& a) { a.Add("/api/v1/subtitles", 200, R"({"total_count": 0})"); }, anonymous,
       {{"answer", {{"results", nlohmann::json::array()}, {"credit", kCredit}}}}, {search}},
  };
  for (const Case& c : cases) {
    api->replies.clear();
    api->Take();
    c.script(*api);
    std::unique_ptr<engine::Engine> e = Starter(c.settings);
    ASSERT_TRUE(e);
    EXPECT_EQ(Outcome(e->Call(Context(), "subtitles.search", film)), c.want) << c.name;
    EXPECT_EQ(api->Take(), c.requests) << c.name;
  }
}

// The start of the links the file is fetched from. FakeAPI finds no "/api/v1" in such an address,
// so their replies are queued under the whole address without its query.
const std::string kWeb = "https://" + std::string(kOpenSubtitlesWebHost);
const std::string kDownload = "POST " + kAPI + "/download";

// The file id as the download request's body; anything but 1 to 18 significant digits is
// refused before any request.
TEST_F(OpenSubtitlesAPI, TheFetchAsksByFileID) {
  const std::string unknown = "subtitles_refused: Référence de sous-titres inconnue.";
  // Stricter than the numeric function: nothing is trimmed, so " 1" and "1 " are refused, and the
  // limit is 18 digits, so the 19 of "1234567890123456789" are too many. Zeros alone leave no
  // significant digit and are refused like an empty id.
  for (std::string id : {"0", "000", "", " 1", "1 ", "+1", "-1", "1a", "0x1f", "1234567890123456789", "1.5"}) {
    std::unique_ptr<engine::Engine> e = Starter({{"api_key", "clef"}});
    ASSERT_TRUE(e);
    EXPECT_EQ(Outcome(e->Call(Context(), "subtitles.fetch", nlohmann::json{{"id", id}}.dump())),
              (nlohmann::json{{"error", unknown}}))
        << "[" << id << "]";
    EXPECT_TRUE(api->Take().empty()) << id;
  }
  struct Case {
    std::string id, body;
  };
  // Leading zeros are dropped before the length is judged, and the id goes out as a JSON number,
  // not a text: "0012345" becomes 12345.
  const Case cases[] = {
      {"0012345", R"({"file_id":12345,"sub_format":"srt"})"},
      {"7", R"({"file_id":7,"sub_format":"srt"})"},
      {"000123456789012345", R"({"file_id":123456789012345,"sub_format":"srt"})"},
  };
  for (const Case& c : cases) {
    api->seen.clear();
    api->Add("/api/v1/download", 200, nlohmann::json{{"link", kWeb + "/download/f.srt"}, {"file_name", "f.srt"}}.dump());
    api->Add(kWeb + "/download/f.srt", 200, "1\n00:00:01,000 --> 00:00:02,000\nBonjour\n");
    std::unique_ptr<engine::Engine> e = Starter({{"api_key", "clef"}});
    ASSERT_TRUE(e);
    nlohmann::json out = Outcome(e->Call(Context(), "subtitles.fetch", nlohmann::json{{"id", c.id}}.dump()));
    EXPECT_EQ(out, (nlohmann::json{{"answer",
                                    {{"name", "f.srt"},
                                     {"data", EncodeBase64("1\n00:00:01,000 --> 00:00:02,000\nBonjour\n")}}}}))
        << c.id;
    // Two requests, the download and then the file it links to. An ASSERT, as the lines below
    // index the first one.
    ASSERT_EQ(api->seen.size(), 2u) << c.id;
    EXPECT_EQ(api->seen[0].method + " " + api->seen[0].address, kDownload);
    EXPECT_EQ(api->seen[0].body, c.body);
    EXPECT_EQ(api->seen[0].Header("Content-Type"), "application/json");
  }
  // Eighteen significant digits pass, as the engine's number writes them.
  api->seen.clear();
  // A reply without a link is enough here, since only the request is looked at; it also explains
  // why a single request is expected.
  api->Add("/api/v1/download", 200, "{}");
  std::unique_ptr<engine::Engine> e = Starter({{"api_key", "clef"}});
  ASSERT_TRUE(e);
  e->Call(Context(), "subtitles.fetch", R"({"id": "123456789012345678"})");
  ASSERT_EQ(api->seen.size(), 1u);
  // Only the first 16 digits are compared. 123456789012345678 is above 2^53, about 9.0e15, so a
  // double cannot hold each of its digits and the last ones may differ.
  EXPECT_TRUE(api->seen[0].body.starts_with(R"({"file_id":1234567890123456)")) << api->seen[0].body;
}

// The day's quota: spent (a 406, or a negative count) it refuses until its reset; a count
// OpenSubtitles reports is kept before the link is followed.
TEST_F(OpenSubtitlesAPI, TheFetchWithinTheQuota) {
  // There are two wordings: one for a server without an account, which suggests adding one, and
  // one for an account that is used up. The placeholder takes the hour and minute of the reset in
  // UTC.
  const std::string free_text =
      "subtitles_refused: OpenSubtitles : les téléchargements gratuits du jour sont épuisés pour ce serveur. Ils "
      "reviennent à %s UTC. Un compte OpenSubtitles, même gratuit, en donne davantage : renseignez-le dans les réglages "
      "du module.";
  const std::string mine =
      "subtitles_refused: OpenSubtitles : les téléchargements du jour de ce compte sont épuisés. Ils reviennent à %s "
      "UTC.";
  // The query is part of the link and must reach the web host unchanged. The fake drops it only
  // when it looks for a reply.
  const std::string link = kWeb + "/download/a/b.srt?x=1";
  // The file's bytes travel as base64 in the answer.
  const std::string texte = EncodeBase64("texte");
  const nlohmann::json file = {{"name", "b.srt"}, {"data", texte}};
  // Builds a download answer with a link in every case. A null argument leaves its field out,
  // which is different from sending a JSON null.
  auto answer = [&](nlohmann::json remaining, nlohmann::json reset) {
    nlohmann::json j = {{"link", link}, {"file_name", "b.srt"}};
    if (!remaining.is_null()) j["remaining"] = remaining;
    if (!reset.is_null()) j["reset_time_utc"] = reset;
    return j.dump();
  };
  struct Case {
    std::string name;
    engine::Settings settings;
    int status;
    std::string body;
    nlohmann::json want;
    nlohmann::json quota;  // what a later search shows of the count; null: none
    bool fetched;
  };
  const engine::Settings anonymous = {{"api_key", "clef"}};
  const engine::Settings blanks = {{"api_key", "clef"}, {"username", "   "}};
  const nlohmann::json midnight = {{"remaining", 0}, {"reset_at", "2024-04-01T00:00:00Z"}};
  // The refusal's "retry_after" is the time from 12:00 to the reset: 43200 s to midnight, 21600 s
  // to 18:00, 41400 s to 23:30. A reset that is missing or unreadable becomes the next midnight. A
  // count of -1 refuses and is kept as 0, while 0 still delivers, since it is what remains after
  // this download. An answer without a link, a 500 and a 403 leave no count behind, even when the
  // body gives one. A user name of blanks selects the account's wording although no login is made.
  const std::vector<Case> cases = {
      {"406 of HTML", anonymous, 406, "<html>Too many</html>",
       {{"error", Sprintf(free_text, "00:00")}, {"reason", "quota"}, {"retry_after", 43200}}, midnight, false},
      {"406, a user name of blanks", blanks, 406, "",
       {{"error", Sprintf(mine, "00:00")}, {"reason", "quota"}, {"retry_after", 43200}}, midnight, false},
      {"406 with its reset", anonymous, 406, answer(nullptr, "2024-03-31T18:00:00Z"),
       {{"error", Sprintf(free_text, "18:00")}, {"reason", "quota"}, {"retry_after", 21600}},
       {{"remaining", 0}, {"reset_at", "2024-03-31T18:00:00Z"}}, false},
      {"a negative count", anonymous, 200, answer(-1, "2024-03-31T23:30:00.000Z"),
       {{"error", Sprintf(free_text, "23:30")}, {"reason", "quota"}, {"retry_after", 41400}},
       {{"remaining", 0}, {"reset_at", "2024-03-31T23:30:00Z"}}, false},
      {"the last download", anonymous, 200, answer(0, "2024-03-31T23:30:00Z"),
       {{"answer", {{"name", "b.srt"}, {"data", texte}, {"quota", {{"remaining", 0}, {"reset_at", "2024-03-31T23:30:00Z"}}}}}},
       {{"remaining", 0}, {"reset_at", "2024-03-31T23:30:00Z"}}, true},
      {"no count", anonymous, 200, answer(nullptr, nullptr), {{"answer", file}}, nullptr, true},
      {"an unreadable reset", anonymous, 200, answer(4, "bientôt"),
       {{"answer", {{"name", "b.srt"}, {"data", texte}, {"quota", {{"remaining", 4}, {"reset_at", "2024-04-01T00:00:00Z"}}}}}},
       {{"remaining", 4}, {"reset_at", "2024-04-01T00:00:00Z"}}, true},
      {"a count as text", anonymous, 200, answer("3", nullptr),
       {{"answer", {{"name", "b.srt"}, {"data", texte}, {"quota", {{"remaining", 3}, {"reset_at", "2024-04-01T00:00:00Z"}}}}}},
       {{"remaining", 3}, {"reset_at", "2024-04-01T00:00:00Z"}}, true},
      {"no link", anonymous, 200, R"({"remaining": 9})", {{"error", "unavailable: réponse illisible d'OpenSubtitles"}},
       nullptr, false},
      {"not JSON", anonymous, 200, "<html>", {{"error", "unavailable: réponse illisible d'OpenSubtitles"}}, nullptr,
       false},
      {"500", anonymous, 500, answer(2, nullptr), {{"error", "unavailable: OpenSubtitles a répondu HTTP 500"}}, nullptr,
       false},
      {"403", anonymous, 403, R"({"message": "Invalid key"})", {{"error", "subtitles_refused: OpenSubtitles : Invalid key"}},
       nullptr, false},
  };
  for (const Case& c : cases) {
    api->replies.clear();
    api->Take();
    api->Add("/api/v1/download", c.status, c.body);
    // The file's reply is queued even for the cases that must not fetch it. If the link were
    // followed by mistake the fetch would succeed, and the extra request would show in the list
    // below.
    api->Add(kWeb + "/download/a/b.srt", 200, "texte");
    std::unique_ptr<engine::Engine> e = Starter(c.settings);
    ASSERT_TRUE(e);
    EXPECT_EQ(Outcome(e->Call(Context(), "subtitles.fetch", R"({"id": "42"})")), c.want) << c.name;
    std::vector<std::string> want = {kDownload};
    if (c.fetched) want.push_back("GET " + link);
    EXPECT_EQ(api->Take(), want) << c.name;
    // What the module now knows of the day's count, as a search shows it.
    api->Add("/api/v1/subtitles", 200, R"({"data": []})");
    // The same engine is used, so the search shows the count this fetch left in the session. An
    // absent "quota" reads as null and so equals the nullptr of the cases that keep nothing.
    nlohmann::json search = Outcome(e->Call(Context(), "subtitles.search", Title({{"title", "x"}}).dump()));
    EXPECT_EQ(search["answer"].value("quota", nlohmann::json()), c.quota) << c.name << " " << search.dump();
  }
}

// The link is followed only on the web host, with the one header and neither key nor token.
TEST_F(OpenSubtitlesAPI, TheFileComesOnlyFromTheWebHost) {
  const std::string elsewhere =
      "unavailable: le fichier de sous-titres est injoignable : il n'est pas sur www.opensubtitles.com";
  // Each link breaks one rule: another host, plain http, no path, a port, a fragment, capitals in
  // the host, the right name as the start of a longer one, a user part, a space. The host has to
  // match as it is written, so even forms that a browser would accept are turned down.
  for (std::string link : {"https://evil.example/download/f.srt", "http://www.opensubtitles.com/download/f.srt",
                           "https://www.opensubtitles.com", "https://www.opensubtitles.com:443/download/f.srt",
                           "https://www.opensubtitles.com/download/f.srt#top", "https://WWW.OPENSUBTITLES.COM/f.srt",
                           "https://www.opensubtitles.com.evil.example/f.srt", "https://user@www.opensubtitles.com/f",
                           "https://www.opensubtitles.com/a b.srt"}) {
    api->replies.clear();
    api->Take();
    api->Add("/api/v1/download", 200, nlohmann::json{{"link", link}, {"remaining", 7}}.dump());
    api->Add("/api/v1/subtitles", 200, R"({"data": []})");
    std::unique_ptr<engine::Engine> e = Starter({{"api_key", "clef"}});
    ASSERT_TRUE(e);
    EXPECT_EQ(Outcome(e->Call(Context(), "subtitles.fetch", R"({"id": "42"})")), (nlohmann::json{{"error", elsewhere}}))
        << link;
    // One request only: the refusal comes before the link is used, so nothing is sent to the other
    // address.
    EXPECT_EQ(api->Take(), std::vector<std::string>{kDownload}) << link;
    // The count was kept all the same.
    nlohmann::json search = Outcome(e->Call(Context(), "subtitles.search", Title({{"title", "x"}}).dump()));
    // The 7 of the download answer is kept before the link is judged, because OpenSubtitles has
    // already counted this download. In the quota test above, an answer with no link at all keeps
    // nothing.
    EXPECT_EQ(search["answer"]["quota"]["remaining"], 7) << link << search.dump();
  }

  // Logged in: the download goes signed, the file with its one header only.
  api->Take();
  GoodLogin("T");
  // Queued after the login's replies, though the order between paths does not matter. The four
  // requests will be login, user information, download and file, which gives the indexes 2 and 3
  // used below.
  api->Add("/api/v1/download", 200, nlohmann::json{{"link", kWeb + "/download/x.srt"}, {"file_name", "x.srt"}}.dump());
  api->Add(kWeb + "/download/x.srt", 200, "sous-titre");
  std::unique_ptr<engine::Engine> e = Starter(Account());
  ASSERT_TRUE(e);
  nlohmann::json out = Outcome(e->Call(Context(), "subtitles.fetch", R"({"id": "42"})"));
  EXPECT_EQ(out["answer"]["data"], EncodeBase64("sous-titre")) << out.dump();
  ASSERT_EQ(api->seen.size(), 4u);
  EXPECT_EQ(api->seen[2].Header("Authorization"), "Bearer T");
  // A reference into seen, so it is good only until the Take that closes this part.
  const FakeAPI::Seen& f = api->seen[3];
  EXPECT_EQ(f.method + " " + f.address, "GET " + kWeb + "/download/x.srt");
  std::vector<std::string> names;
  for (const auto& [k, v] : f.headers) names.push_back(strings::ToLower(k));
  // The list is compared whole, so any added header fails the test. The token and the key go to
  // the API host and not to the web host, although both are in the session and settings of this
  // engine.
  EXPECT_EQ(names, std::vector<std::string>{"x-user-agent"});
  EXPECT_EQ(f.Header("X-User-Agent"), "Quillmere v1.0.0");
  api->Take();

  // The file's own failures.
  struct Case {
    std::string name;
    // With no status the loop queues no reply for the file, and the fake then refuses the
    // connection.
    std::optional<int> status;  // none: no answer
    std::string want;
  };
  const Case cases[] = {
      {"404", 404, "unavailable: le fichier de sous-titres a répondu HTTP 404"},
      {"no answer", std::nullopt,
       "unavailable: le fichier de sous-titres est injoignable : the request failed: connection refused"},
  };
  for (const Case& c : cases) {
    api->replies.clear();
    api->Add("/api/v1/download", 200, nlohmann::json{{"link", kWeb + "/download/x.srt"}}.dump());
    if (c.status) api->Add(kWeb + "/download/x.srt", *c.status, "");
    e = Starter({{"api_key", "clef"}});
    ASSERT_TRUE(e);
    EXPECT_EQ(Outcome(e->Call(Context(), "subtitles.fetch", R"({"id": "42"})")), (nlohmann::json{{"error", c.want}}))
        << c.name;
  }
}

// A 401 of the download with an account logs in again and asks once more.
TEST_F(OpenSubtitlesAPI, TheFetchLogsInAgainOnce) {
  // The script is written in the order of events, but only the order within a path counts: two
  // logins, two user informations, two downloads and one file. A new engine with an account logs
  // in before its first download, hence the first pair.
  GoodLogin("T1");
  api->Add("/api/v1/download", 401, R"({"message": "token expired"})");
  GoodLogin("T2");
  api->Add("/api/v1/download", 200, nlohmann::json{{"link", kWeb + "/download/x.srt"}, {"file_name", "x.srt"}}.dump());
  api->Add(kWeb + "/download/x.srt", 200, "ok");
  std::unique_ptr<engine::Engine> e = Starter(Account());
  ASSERT_TRUE(e);
  EXPECT_EQ(Outcome(e->Call(Context(), "subtitles.fetch", R"({"id": "42"})"))["answer"]["data"], EncodeBase64("ok"));
  // Seven requests: login and user information, the download refused with 401, the same pair
  // again, the download repeated, then the file.
  ASSERT_EQ(api->seen.size(), 7u);
  EXPECT_EQ(api->Take(), (std::vector<std::string>{kLogin, kUser, kDownload, kLogin, kUser, kDownload,
                                                   "GET " + kWeb + "/download/x.srt"}));

  // A second 401 is refused.
  api->replies.clear();
  // The same engine goes on and still holds a token, so this fetch starts with the download and
  // not with a login. After the second 401 it stops: the refusal falls back to the HTTP number, as
  // the body is empty, and no third download or further login follows.
  api->Add("/api/v1/download", 401, R"({"message": "token expired"})");
  GoodLogin("T3");
  api->Add("/api/v1/download", 401, "");
  EXPECT_EQ(Outcome(e->Call(Context(), "subtitles.fetch", R"({"id": "42"})")),
            (nlohmann::json{{"error", "subtitles_refused: OpenSubtitles : OpenSubtitles refuse (HTTP 401)."}}));
  EXPECT_EQ(api->Take(), (std::vector<std::string>{kDownload, kLogin, kUser, kDownload}));
}

}  // namespace
}  // namespace quillmere::blueprint::examples
