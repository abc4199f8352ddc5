// Trials of drafts: the event table, the previews of the trace, the bounds of steps and log
// lines, and the network rules of the trial's host.
#include <gtest/gtest.h>

#include "base/error.h"
#include "blueprint/build/build.h"
#include "blueprint/studio/trial.h"
#include "testing/tempdir.h"
#include "testing/test_server.h"

namespace quillmere::blueprint::studio {
namespace {

using build::B;

// A minimal valid manifest, returned by value, so each test adds the roles, capabilities or
// surfaces it needs to a copy of its own.
nlohmann::json Manifest() {
  return {{"protocol", 1},  {"id", "x.demo"},         {"version", "1.0"},           {"name", "Demo"},
          {"description", ""}, {"category", "metadata"}, {"support", "experimental"}, {"requires", nlohmann::json::array()},
          {"engine", {{"id", "engine.blueprint"}, {"format", 1}}},
          {"capabilities", nlohmann::json::object()}, {"settings", nlohmann::json::array()},
          {"surfaces", nlohmann::json::array()}};
}

struct TrialTest : ::testing::Test {
  quillmere::testing::TempDir dir;
  std::shared_ptr<engine::LocalSealer> sealer = engine::NewLocalSealer();

  // Runs one trial of a built graph. more is called last and can overwrite any field of the
  // request, which is how tests pass a node, inputs, a surface or settings. A failed Result means
  // that the request was refused; a graph that does not check, or a run that ends in an error,
  // still gives a TrialResult with the problem inside.
  Result<TrialResult> Run(const B& b, std::string event, nlohmann::json manifest = Manifest(),
                          std::function<void(TrialRequest&)> more = nullptr) {
    TrialRequest req;
    req.manifest = manifest.dump();
    req.graph = b.JSON();
    req.event = std::move(event);
    if (more) more(req);
    return Trial(Context(), sealer, dir.Join("trial"), dir.Join("files"),
                 [](std::string_view name) { return "/assets/" + std::string(name); }, req);
  }
};

TEST_F(TrialTest, EventTable) {
  B timer;
  timer.N("t", "event.timer", {{"every_min", 15}});
  nlohmann::json m = Manifest();
  // Set to the same 15 minutes as the timer card, so the manifest declares what the graph does.
  m["capabilities"]["timer_min"] = 15;
  // The request picks a timer by its node id. The graph has only "t", so "u" is refused before
  // anything runs.
  Result<TrialResult> no_timer = Run(timer, "timer", m, [](TrialRequest& r) { r.node = "u"; });
  ASSERT_FALSE(no_timer);
  EXPECT_EQ(no_timer.error().Message(), R"(no timer "u")");
  EXPECT_EQ(ErrorCodeOf(no_timer.error()), "blueprint_invalid");
  Result<TrialResult> ran = Run(timer, "timer", m, [](TrialRequest& r) { r.node = "t"; });
  ASSERT_TRUE(ran) << ran.error().Message();
  // A timer event answers nobody, so its result reads as null.
  EXPECT_EQ((*ran)["result"], nullptr);

  B b;
  b.N("c", "event.check");
  b.N("r", "return.check", {{"state", "ok"}});
  b.Then({"c", "r"});
  EXPECT_EQ(ErrorCodeOf(Run(b, "nothing").error()), "blueprint_invalid");
  EXPECT_EQ(Run(b, "nothing").error().Message(), R"(unknown event "nothing")");
  // An id that is a number spoils the manifest; the prefix tells the caller which of the two texts
  // is at fault.
  Result<TrialResult> bad_manifest = Run(b, "check", nlohmann::json{{"id", 1}});
  ASSERT_FALSE(bad_manifest);
  EXPECT_TRUE(bad_manifest.error().Message().starts_with("manifest: ")) << bad_manifest.error().Message();

  // A graph that does not check answers with its check error and nothing else.
  B broken;
  broken.N("c", "event.nothing");
  Result<TrialResult> unchecked = Run(broken, "check");
  ASSERT_TRUE(unchecked);
  EXPECT_TRUE(unchecked->contains("check_error"));
  // The duration and the list of steps are filled in although nothing ran, so a reader needs no
  // special case for a graph that failed its check.
  EXPECT_EQ((*unchecked)["duration_ms"], 0);
  EXPECT_EQ((*unchecked)["steps"].size(), 0u);
}

// A role event reads its pins from texts: a number, a bool and a list.
// A role event's pins read from texts: a list of its non-empty pieces, a number around blanks,
// a truth value whatever its case.
TEST_F(TrialTest, RoleInputs) {
  // Builds a graph that turns one input pin into JSON text and returns it as a refusal message.
  // The error then shows the type the pin really had: a text would appear in quotes, a number
  // bare, a list in brackets.
  auto subtitles = [](std::string pin) {
    B b;
    b.N("e", "event.subtitles_search");
    b.N("f", "json.stringify", {}, {{"value", "←e." + pin}});
    b.N("r", "return.refusal", {{"kind", "refused"}}, {{"message", "←f.text"}});
    b.Then({"e", "r"});
    b.N("zf", "event.subtitles_fetch");
    return b;
  };
  nlohmann::json m = Manifest();
  m["category"] = "metadata";
  m["roles"] = {"subtitles"};
  // "fr,, en " splits into "fr", an empty piece and " en "; trimming and dropping the empty piece
  // leave fr and en. The blanks around 1999 must not keep it from being read as a number.
  auto inputs = [](TrialRequest& req) { req.inputs = {{"languages", "fr,, en "}, {"year", " 1999 "}}; };
  Result<TrialResult> list = Run(subtitles("languages"), "subtitles_search", m, inputs);
  ASSERT_TRUE(list) << list.error().Message();
  // The error is made of the role, the refusal's kind and its message, here "subtitles", "refused"
  // and the list as JSON.
  EXPECT_EQ((*list)["error"], R"(subtitles_refused: ["fr","en"])") << list->dump();
  Result<TrialResult> number = Run(subtitles("year"), "subtitles_search", m, inputs);
  ASSERT_TRUE(number) << number.error().Message();
  // No quotes around 1999, which shows that the pin held a number and not the text that was typed.
  EXPECT_EQ((*number)["error"], "subtitles_refused: 1999") << number->dump();

  B route;
  route.N("e", "event.downloads_route");
  route.N("f", "json.stringify", {}, {{"value", "←e.debrid"}});
  // The name of the route carries the stringified pin, so the truth value can be read from the
  // result.
  route.N("r", "return.downloads_route", {}, {{"route", "direct"}, {"name", "←f.text"}});
  route.Then({"e", "r"});
  nlohmann::json dm = Manifest();
  dm["category"] = "acquisition";
  dm["roles"] = {"downloads"};
  Result<TrialResult> truth =
      Run(route, "downloads_route", dm, [](TrialRequest& req) { req.inputs = {{"debrid", "Oui"}}; });
  ASSERT_TRUE(truth) << truth.error().Message();
  // "Oui", with its capital, became true; had it stayed a text, the name would be the word in
  // quotes.
  EXPECT_EQ((*truth)["result"]["name"], "true") << truth->dump();
}

TEST_F(TrialTest, PreviewsAndBounds) {
  List texts;
  for (int i = 0; i < 120; i++) texts.emplace_back(std::string(60, 'a'));
  nlohmann::ordered_json p = PreviewValue(texts);
  // Fifty of the 120 items are kept, and a mark in place 50 stands for the rest, which makes 51.
  ASSERT_EQ(p.size(), 51u);
  EXPECT_EQ(p[50], "…");
  // The mask has four dots for a secret of six characters, so it does not give the length away.
  EXPECT_EQ(PreviewValue(SecretValue("s3cret")), "••••");
  EXPECT_EQ(PreviewValue(std::string(600, 'e')), std::string(500, 'e') + "…");
  std::string accents;
  for (int i = 0; i < 300; i++) accents += "é";
  // The limit counts bytes, not letters: é takes two in UTF-8, so 500 bytes are 250 letters and
  // the cut falls between two of them.
  EXPECT_EQ(PreviewValue(accents), accents.substr(0, 500) + "…");
  Value deep = Rec{{"a", Rec{{"b", Rec{{"c", Rec{{"d", Rec{{"e", Rec{{"f", 1.0}}}}}}}}}}}};
  // Five nested records are shown, and the sixth, the one holding f, is replaced by the mark.
  EXPECT_EQ(PreviewValue(deep).dump(), R"({"a":{"b":{"c":{"d":{"e":"…"}}}}})");

  // 2,001 steps set truncated; the 201st log line is dropped.
  B b;
  b.N("c", "event.check");
  // An empty separator splits the text into its letters, so the loop runs 700 times. The two log
  // cards make 1,400 steps, and the loop's other steps have to count for the total to pass 2,000.
  // The 1,400 log lines are well above their own limit of 200.
  b.N("s", "text.split", {}, {{"text", std::string(700, 'a')}, {"separator", ""}});
  b.N("loop", "flow.for_each", {{"type", "text"}}, {{"list", "←s.list"}});
  b.N("l", "log.write", {{"level", "info"}}, {{"message", "←loop.item"}});
  b.N("l2", "log.write", {{"level", "debug"}}, {{"message", "x\ny"}});
  b.N("r", "return.check", {{"state", "ok"}});
  b.Then({"c", "loop"});
  b.Then({"loop.body", "l", "l2"});
  b.Then({"loop.done", "r"});
  Result<TrialResult> r = Run(b, "check");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["truncated"], true);
  // The trace is cut at its bound, but the trial still returns a result.
  EXPECT_EQ((*r)["steps"].size(), 2000u);
  EXPECT_EQ((*r)["logs"].size(), 200u);
  EXPECT_EQ((*r)["logs"][1]["message"], "x y");  // cleaned as every module text
}

TEST_F(TrialTest, SurfacesArePreviewed) {
  nlohmann::json m = Manifest();
  // The name "home" ties three things together: this declaration, the surface set on the event
  // card and the surface named in the request.
  m["surfaces"] = {{{"name", "home"},
                    {"placement", "home"},
                    {"audience", "everyone"},
                    {"icon", "film"},
                    {"clients", {{"web", true}}},
                    {"label", {{"fr", "Accueil"}, {"en", "Home"}}}}};
  auto page = [](std::string tone) {
    B b;
    b.N("e", "event.surface_render", {{"surface", "home"}});
    b.N("t", "ui.notice", {}, {{"text", "Bonjour"}, {"tone", tone}});
    b.N("r", "return.page", {}, {{"blocks", "←t.blocks"}, {"title", "Titre"}});
    b.Then({"e", "r"});
    return b;
  };
  Result<TrialResult> ok = Run(page("ok"), "surface_render", m, [](TrialRequest& r) { r.surface = "home"; });
  ASSERT_TRUE(ok) << ok.error().Message();
  // A page gets either a preview or a preview_error, not both; the raw result is there in both
  // cases.
  EXPECT_TRUE(ok->contains("preview")) << ok->dump();
  EXPECT_FALSE(ok->contains("preview_error"));
  EXPECT_EQ((*ok)["result"]["title"], "Titre");

  // A page the surfaces refuse: the raw page and why, no preview.
  B refused;
  refused.N("e", "event.surface_render", {{"surface", "home"}});
  // Marked destructive but given no confirmation, which is what the surfaces refuse below.
  refused.N("a", "ui.action_invoke", {{"action", "wipe"}, {"destructive", true}});
  refused.N("btn", "ui.button", {}, {{"label", "Effacer"}, {"action", "←a.action"}});
  // The actions block takes a list of buttons, so the single button is first wrapped in a list of
  // one record; the count of 1 is what gives the card its item_1 pin.
  refused.N("l", "list.make", {{"count", 1}, {"type", "record"}}, {{"item_1", "←btn.button"}});
  refused.N("acts", "ui.actions", {}, {{"buttons", "←l.list"}});
  refused.N("r", "return.page", {}, {{"blocks", "←acts.blocks"}});
  refused.Then({"e", "r"});
  Result<TrialResult> bad = Run(refused, "surface_render", m, [](TrialRequest& r) { r.surface = "home"; });
  // The trial itself succeeds: a refused page is reported within the result, so the author can see
  // both the page and the reason.
  ASSERT_TRUE(bad) << bad.error().Message();
  EXPECT_TRUE(bad->contains("result")) << bad->dump();
  EXPECT_FALSE(bad->contains("preview"));
  EXPECT_TRUE((*bad)["preview_error"].get<std::string>().find("confirm") != std::string::npos) << bad->dump();
}

// The host's rules: only declared hosts on 443, the configured address, and no header that
// would change how the request is sent.
TEST_F(TrialTest, NetworkRules) {
  // The peer answers with the method and target it received, so the body that comes back shows
  // what was really sent.
  quillmere::testing::TestServer peer([](const quillmere::testing::SeenRequest& r) {
    return quillmere::testing::Reply{.status = 200, .headers = {}, .body = r.method + " " + r.target};
  });
  nlohmann::json m = Manifest();
  m["settings"] = {{{"key", "url"}, {"label", "Adresse"}, {"type", "text"}, {"required", true}}};
  // Names the setting that holds the address. This is what lets the trial reach a plain http
  // server on a port chosen at run time, outside the rule for declared hosts.
  m["capabilities"]["network_configured"] = {{"setting", "url"}, {"why", "votre serveur"}};
  // Runs the request between the check event and its answer and returns the body as the message,
  // so a case reads its outcome there whether the request succeeded or failed.
  auto request = [&](build::Values cfg, build::Values values) {
    B b;
    b.N("c", "event.check");
    b.N("x", "http.request", cfg, values);
    b.N("r", "return.check", {{"state", "ok"}}, {{"message", "←x.body"}});
    b.Then({"c", "x", "r"});
    return b;
  };
  const std::string addr = "http://127.0.0.1:" + std::to_string(peer.port());
  auto with_setting = [&](TrialRequest& r) { r.settings = {{"url", addr}}; };
  struct Case {
    std::string name;
    build::Values cfg, values;
    std::string want;
  };
  // header_1 is the value of the first name in headers, here X-Ok. Its line end would start a
  // second header line, so the request has to be refused before it is sent. The refusal comes back
  // as an unavailable check that names the card, not as a failed trial.
  const std::vector<Case> cases{
      {"the configured address", {{"method", "GET"}, {"setting", "url"}, {"path", "/a"}}, {}, "GET /a"},
      {"a forbidden header", {{"method", "GET"}, {"setting", "url"}, {"path", "/a"}, {"headers", {"X-Ok"}}},
       {{"header_1", "a\r\nInjected: 1"}}, "unavailable: x (http.request): the request failed: bad_request"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<TrialResult> r = Run(request(c.cfg, c.values), "check", m, with_setting);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ((*r)["result"]["message"], c.want) << r->dump();
  }
  // Counts both cases together: only the GET of the first one arrived.
  EXPECT_EQ(peer.Requests().size(), 1u);  // the header with a line end never left

  // A declared host on another port than 443 is refused, and recorded without its query.
  B declared;
  declared.N("c", "event.check");
  // Left out of the chain below, so it does not run; it is there to make its host one that the
  // graph declares, on the default https port.
  declared.N("d", "http.request", {{"method", "GET"}, {"url", "https://api.example.org/x"}});
  // The same host with a port of its own, so the port is the only ground for the refusal. The
  // query holds a value that can be searched for afterwards.
  declared.N("x", "http.public", {{"method", "GET"}}, {{"url", "https://api.example.org:8443/p?k=s3cret"}});
  declared.N("r", "return.check", {{"state", "ok"}}, {{"message", "←x.body"}});
  declared.Then({"c", "x", "r"});
  Result<TrialResult> refused = Run(declared, "check");
  ASSERT_TRUE(refused) << refused.error().Message();
  EXPECT_EQ((*refused)["result"]["message"], "unavailable: x (http.public): the request failed: host_refused");
  // Compared as text, which fixes the order of the keys too. The host keeps its port, while the
  // path stops before the question mark.
  EXPECT_EQ((*refused)["requests"][0].dump(),
            R"({"method":"GET","host":"api.example.org:8443","path":"/p","error":"host_refused"})");
  // Searches the whole result, not just the recorded request, because the address also passes
  // through the steps and the error message.
  EXPECT_EQ(refused->dump().find("s3cret"), std::string::npos);
}

}  // namespace
}  // namespace quillmere::blueprint::studio
