// The Mega-Debrid starter: what the table hands out, the account linked in the studio's trial
// against a fake of Mega-Debrid's API over TLS, and the four role calls on an engine whose
// outside world is a scripted API and whose clock the test sets.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "base/strings.h"
#include "blueprint/examples/examples.h"
#include "blueprint/examples/trial.h"
#include "blueprint/graph.h"
#include "blueprint/studio/starters.h"
#include "testing/fake_hosts.h"

namespace quillmere::blueprint::examples {
namespace {

using nlohmann::ordered_json;
using testing::Outcome;

// The same key picks the starter from the table, names its golden graph and opens the trials, so
// the tests here work on one starter.
constexpr std::string_view kKey = "debrid-megadebrid";
// The engine tests compare whole addresses built on this, for instance kAPI followed by
// ?action=getLink&token=T0KEN.
const std::string kAPI = "https://" + std::string(kMegaDebridHost) + "/api.php";

TEST(MegaDebridStarter, IsHandedOutAndChecks) {
  std::optional<Files> s = Starter(kKey);
  ASSERT_TRUE(s);
  // The manifest must match its source file byte for byte. Editing the JSON in the source tree
  // without the table following makes this fail.
  EXPECT_EQ(s->manifest, testing::ReadSource("src/blueprint/examples/starters/debrid-megadebrid/manifest.json"));
  EXPECT_TRUE(s->assets.empty());
  testing::ExpectGolden(s->graph, std::string(kKey));
  // The graph is held twice: against the golden file and against what the builder writes now. A
  // deliberate change to the builder therefore needs the golden file renewed as well.
  EXPECT_EQ(MegaDebrid().JSON(), s->graph);
  Result<Graph> g = ParseBytes(s->graph);
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_TRUE(g->variables.empty());
  ASSERT_EQ(g->functions.size(), 2u);
  EXPECT_EQ(g->functions[0].name, "decode");
  EXPECT_EQ(g->functions[1].name, "number");
  // Counts the links that carry control, told by a target ending in .exec; the remaining links
  // carry values. A step wired for its data but left out of the flow shows up in this count even
  // when the node counts hold.
  auto exec = [](const std::vector<Link>& links) {
    size_t n = 0;
    for (const Link& l : links) n += l.to.ends_with(".exec") ? 1 : 0;
    return n;
  };
  EXPECT_EQ(g->nodes.size(), 93u);
  EXPECT_EQ(g->functions[0].nodes.size(), 37u);
  EXPECT_EQ(g->functions[1].nodes.size(), 4u);
  EXPECT_EQ(exec(g->links), 46u);
  EXPECT_EQ(exec(g->functions[0].links), 13u);
  EXPECT_EQ(exec(g->functions[1].links), 1u);
  // The cards span the main graph and both functions: 93 + 37 + 4 = 134. Adding a node anywhere
  // changes one of the counts above and this sum.
  EXPECT_EQ(studio::CountCards(s->graph), 134);
  studio::CheckResult c = studio::Check(s->manifest, s->graph, "");
  EXPECT_FALSE(c.description.error) << c.ToJSON().dump();
  EXPECT_EQ(c.manifest_error, "");
  EXPECT_EQ(c.capabilities_error, "");
  Result<modules::external::Definition> def = modules::external::ParseDefinitionBytes(s->manifest);
  ASSERT_TRUE(def) << def.error().Message();
  // The definition's id is not the table's key: it has the x. prefix and an underscore where the
  // key has a hyphen.
  EXPECT_EQ(def->id, "x.debrid_megadebrid");
  EXPECT_EQ(def->roles, std::vector<std::string>{"debrid"});
}

// Linking the account in the studio, against a fake Mega-Debrid over TLS: the login escaped
// in the query, the password appended only when there is one.
TEST(MegaDebridStarter, LinkingTheAccountInTheStudio) {
  // The fake needs tools from the machine, so their absence skips the test rather than failing it.
  if (!quillmere::testing::FakeHosts::Available()) GTEST_SKIP() << "nginx or openssl is not installed";
  quillmere::testing::TempDir work;
  quillmere::testing::FakeHosts fake(work.Join(""), {std::string(kMegaDebridHost)},
                                     [](const quillmere::testing::SeenRequest&) {
                                       // The reply is the same for both cases, so what differs
                                       // between them is the request. Its vip_end is Unix seconds
                                       // given as text: 4102444800 is 2100-01-01T00:00:00Z, the
                                       // premium_until expected below.
                                       return quillmere::testing::Reply{
                                           .status = 200,
                                           .headers = {{"Content-Type", "application/json"}},
                                           .body = R"({"response_code": "ok", "token": "T0KEN", "vip_end": "4102444800"})"};
                                     });
  ASSERT_TRUE(fake.up());
  testing::Trials trials(kKey);
  // The trial gets its HTTP client from the fake, which is how a call to Mega-Debrid's host name
  // ends up there.
  trials.declared = fake.Maker();
  struct Case {
    std::string login, password, target;
  };
  // The first case holds characters that would break the query if sent raw: the space becomes +, &
  // becomes %26 and = becomes %3D. Unescaped, the & in the login would start a new parameter. In
  // the second case the empty password removes the whole parameter, not just its value.
  const Case cases[] = {
      {"ma rie&co", "p w=1", "/api.php?action=connectUser&login=ma+rie%26co&password=p+w%3D1"},
      {"marie", "", "/api.php?action=connectUser&login=marie"},
  };
  for (const Case& c : cases) {
    studio::TrialRequest req;
    req.event = "debrid_connect";
    req.inputs = {{"login", c.login}, {"password", c.password}};
    ordered_json r = trials.Run(req);
    ASSERT_TRUE(r.contains("result")) << r.dump();
    EXPECT_EQ(r["result"]["name"], c.login);
    EXPECT_EQ(r["result"]["premium_until"], "2100-01-01T00:00:00Z");
    EXPECT_EQ(r["result"]["token"], "••••") << "the answer's secret is shown as bullets";
    std::vector<quillmere::testing::SeenRequest> seen = fake.Requests();
    ASSERT_FALSE(seen.empty());
    // The fake outlives the loop, so the request of this case is the last one seen.
    EXPECT_EQ(seen.back().method + " " + seen.back().target, "GET " + c.target);
    EXPECT_EQ(seen.back().header.Get("Host"), kMegaDebridHost);
  }
}

// Mega-Debrid's API as the engine's outside world: each request recorded, each answered by
// the next reply of its action (a closed connection when none is left).
class FakeMegaDebrid : public engine::Host {
 public:
  // One request as the engine made it, copied so that it can be compared after the call has
  // returned.
  struct Seen {
    std::string method, address, body;
    engine::Headers headers;
  };
  Result<engine::Response> Fetch(const Context&, const std::string& method, const std::string& address,
                                 const engine::Headers& headers, std::string_view body) override {
    std::lock_guard lock(mu);
    // Recording comes before the reply is chosen, so a request that ends in a refused connection
    // is still seen.
    seen.push_back({method, address, std::string(body), headers});
    // The action is the text between action= (7 characters) and the next &:
    // ?action=getLink&token=T0KEN gives getLink. With no & after it, find returns npos, the length
    // becomes huge and substr stops at the end of the address.
    const size_t at = address.find("action=");
    const std::string action = at == std::string::npos ? "" : address.substr(at + 7, address.find('&', at) - at - 7);
    // Indexing creates an empty queue for an action nobody prepared, which then fails like one
    // whose replies have run out.
    std::deque<engine::Response>& q = replies[action];
    if (q.empty()) return Fail(Errorf("connection refused"));
    engine::Response r = q.front();
    q.pop_front();
    return r;
  }
  void Log(std::string_view, std::string_view) override {}
  // Replies queue up per action and leave in the order they were added, one per request. They
  // carry no headers.
  void Add(const std::string& action, int status, std::string body) {
    std::lock_guard lock(mu);
    replies[action].push_back({status, {}, std::move(body)});
  }
  std::mutex mu;
  std::map<std::string, std::deque<engine::Response>> replies;
  std::vector<Seen> seen;
};

// Each test gets a fresh fixture, hence its own engine, folder and scripted API, and no state
// passes from one test to the next.
class MegaDebridEngine : public ::testing::Test {
 protected:
  void SetUp() override {
    engine::Options o;
    // The engine and the fixture share this host, so replies added after the engine is built still
    // reach it.
    o.host = api;
    o.dir = dir.path();
    // The clock reads the field on each call, so the engine's time is whatever now holds at that
    // moment.
    o.now = [this] { return now; };
    e = testing::EngineOf(trials.starter(), trials.starter().graph, std::move(o));
    ASSERT_TRUE(e);
  }
  // Runs a role method on JSON input and folds both endings into one value to compare: an object
  // with answer, or one with error holding the code, a colon and the message.
  nlohmann::json Call(std::string_view method, const nlohmann::json& in) {
    return Outcome(e->Call(Context(), method, in.dump()));
  }
  nlohmann::json Connect() { return Call("debrid.connect", {{"login", "marie"}, {"password", "pw"}}); }
  // The default link serves the tests that care about the reply and not about what was asked.
  nlohmann::json Unlock(const std::string& link = "https://rapidgator.net/file/abc") {
    return Call("debrid.unlock", {{"token", "T0KEN"}, {"link", link}});
  }
  // Needed between the cases of a loop: a reply left unused would answer the next case, and old
  // requests would spoil the checks that count one.
  void Reset() {
    api->replies.clear();
    api->seen.clear();
  }

  testing::Trials trials{kKey};
  quillmere::testing::TempDir dir;
  std::shared_ptr<FakeMegaDebrid> api = std::make_shared<FakeMegaDebrid>();
  Time now = *ParseRFC3339("2024-03-31T12:00:00Z");
  // Declared last, so destroyed first, while the folder, the host and the clock it was built on
  // still exist.
  std::unique_ptr<engine::Engine> e;
};

TEST_F(MegaDebridEngine, TheAccount) {
  // The engine's fixed time in Unix seconds, 1711886400, so that the cases can sit exactly on the
  // expiry and one second past it.
  const int64_t now_s = now.time_since_epoch() / std::chrono::seconds(1);
  // The answer when no usable end date is given: premium_until is absent rather than empty or
  // null.
  const nlohmann::json plain = {{"answer", {{"token", "T"}, {"name", "marie"}}}};
  struct Case {
    std::string name;
    nlohmann::json body;
    nlohmann::json want;
  };
  // The end date is accepted as text or as a number. Missing, null, zero, negative and unreadable
  // ends still link the account, just without a date. A positive end is compared with the clock:
  // equal to now still passes, one second less is refused as expired. A missing or empty token
  // fails the call even when the rest of the answer is good.
  const std::vector<Case> cases = {
      {"a date as text", {{"response_code", "ok"}, {"token", "T"}, {"vip_end", "4102444800"}},
       {{"answer", {{"token", "T"}, {"name", "marie"}, {"premium_until", "2100-01-01T00:00:00Z"}}}}},
      {"a date as a number", {{"response_code", "ok"}, {"token", "T"}, {"vip_end", 4102444800}},
       {{"answer", {{"token", "T"}, {"name", "marie"}, {"premium_until", "2100-01-01T00:00:00Z"}}}}},
      {"no end", {{"response_code", "ok"}, {"token", "T"}}, plain},
      {"a null end", {{"response_code", "ok"}, {"token", "T"}, {"vip_end", nullptr}}, plain},
      {"an end of 0", {{"response_code", "ok"}, {"token", "T"}, {"vip_end", 0}}, plain},
      {"a negative end", {{"response_code", "ok"}, {"token", "T"}, {"vip_end", -5}}, plain},
      {"an unreadable end", {{"response_code", "ok"}, {"token", "T"}, {"vip_end", "x"}}, plain},
      {"an end equal to now", {{"response_code", "ok"}, {"token", "T"}, {"vip_end", now_s}},
       {{"answer", {{"token", "T"}, {"name", "marie"}, {"premium_until", "2024-03-31T12:00:00Z"}}}}},
      {"an end a second ago", {{"response_code", "ok"}, {"token", "T"}, {"vip_end", now_s - 1}},
       {{"error", "debrid_not_premium: L’abonnement premium de ce compte Mega-Debrid a expiré."}}},
      {"no token", {{"response_code", "ok"}, {"vip_end", "4102444800"}},
       {{"error", "debrid_unavailable: Mega-Debrid n’a pas donné de jeton"}}},
      {"an empty token", {{"response_code", "ok"}, {"token", ""}},
       {{"error", "debrid_unavailable: Mega-Debrid n’a pas donné de jeton"}}},
  };
  for (const Case& c : cases) {
    Reset();
    api->Add("connectUser", 200, c.body.dump());
    EXPECT_EQ(Connect(), c.want) << c.name;
  }
}

// One answer judged by decode, here through the unlock: the status, the JSON and the words
// of a failure.
TEST_F(MegaDebridEngine, TheAnswersJudged) {
  // A failure as the API words it. The code can be set apart from the text because the judgement
  // looks at both.
  auto failure = [](std::string text, std::string code = "NOK") {
    return nlohmann::json{{"response_code", code}, {"response_text", text}}.dump();
  };
  // Longer than the 200 characters a refusal keeps of the API's own words, so the cut is visible.
  const std::string other(300, 'z');
  struct Case {
    std::string name;
    std::optional<int> status;  // none: no answer
    std::string body;
    std::string want;
  };
  // The order of the tests matters here. A 503 is reported by its status, but a 401 with JSON is
  // judged by its words. Success is ok in lower case: OK is a refusal, and with no text the code
  // is quoted. Text naming both token and password counts as an expired session, so token is
  // looked for first. PREMIUM_ONLY is found in the code, its text being empty. Other text is
  // trimmed before it is cut; cutting first would leave 198 z's, not 200.
  const std::vector<Case> cases = {
      {"503", 503, "", "debrid_unavailable: Mega-Debrid ne répond pas (HTTP 503)"},
      {"an HTML 404", 404, "<html>Not found</html>", "debrid_unavailable: réponse illisible de Mega-Debrid"},
      {"a JSON 401", 401, failure("Bad login"), "debrid_bad_credentials: Identifiant ou mot de passe Mega-Debrid refusé."},
      {"OK in capitals", 200, R"({"response_code": "OK"})", "debrid_refused: Mega-Debrid : OK"},
      {"a token and a password", 200, failure("Token invalid, check your password"),
       "debrid_token_expired: Session Mega-Debrid expirée : reliez le compte."},
      {"Login", 200, failure("Login failed"), "debrid_bad_credentials: Identifiant ou mot de passe Mega-Debrid refusé."},
      {"vip", 200, failure("Not VIP"), "debrid_not_premium: Ce compte Mega-Debrid n’est pas premium."},
      {"premium", 200, failure("", "PREMIUM_ONLY"), "debrid_not_premium: Ce compte Mega-Debrid n’est pas premium."},
      {"anything else", 200, failure("  " + other + "  "), "debrid_refused: Mega-Debrid : " + other.substr(0, 200)},
      {"no answer", std::nullopt, "", "debrid_unavailable: Mega-Debrid injoignable : the request failed: connection refused"},
  };
  for (const Case& c : cases) {
    Reset();
    // With no status nothing is queued, so the fake refuses the connection and the case covers a
    // request that got no answer.
    if (c.status) api->Add("getLink", *c.status, c.body);
    EXPECT_EQ(Unlock(), (nlohmann::json{{"error", c.want}})) << c.name;
  }
}

TEST_F(MegaDebridEngine, UnlockingALink) {
  // The link arrives wrapped in quotes and spaces, and the unlock must strip both before it checks
  // and returns it.
  api->Add("getLink", 200, R"({"response_code": "ok", "debridLink": " \"https://www5.mega-debrid.eu/dl/x.mkv\" "})");
  EXPECT_EQ(Unlock("https://rapidgator.net/file/a b?c=d&e"),
            (nlohmann::json{{"answer", {{"link", "https://www5.mega-debrid.eu/dl/x.mkv"}}}}));
  ASSERT_EQ(api->seen.size(), 1u);
  const FakeMegaDebrid::Seen& s = api->seen[0];
  // The token travels in the address while the link goes in the form body, where its own ?, = and
  // & are escaped and cannot be taken for fields.
  EXPECT_EQ(s.method + " " + s.address, "POST " + kAPI + "?action=getLink&token=T0KEN");
  EXPECT_EQ(s.body, "link=https%3A%2F%2Frapidgator.net%2Ffile%2Fa+b%3Fc%3Dd%26e");
  ASSERT_EQ(s.headers.count("Content-Type"), 1u);
  EXPECT_EQ(s.headers.at("Content-Type"), std::vector<std::string>{"application/x-www-form-urlencoded"});
  // None of these is a web address with a plain host: empty, another scheme, no host after the
  // slashes, no scheme, an empty host before the path, and an @ with nothing before it. Each must
  // end as a refusal even though the API said ok.
  for (std::string link : {"", "ftp://x/y", "https://", "x.mkv", "https:///path", "https://@host/x"}) {
    Reset();
    api->Add("getLink", 200, nlohmann::json{{"response_code", "ok"}, {"debridLink", link}}.dump());
    EXPECT_EQ(Unlock(), (nlohmann::json{{"error", "debrid_refused: Mega-Debrid n’a pas renvoyé de lien direct"}}))
        << link;
  }
}

TEST_F(MegaDebridEngine, ATorrentSubmittedAndFollowed) {
  // The space in dn is there for the encoding: it must reach the body as +, and the & before dn as
  // %26.
  const std::string magnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=x y";
  // The size comes as text and must leave as the number 1234.
  api->Add("uploadTorrent", 200,
           R"({"response_code": "ok", "newTorrent": {"hash": "H1", "name": "Film", "size": "1234"}})");
  EXPECT_EQ(Call("debrid.submit", {{"token", "T0KEN"}, {"magnet", magnet}}),
            (nlohmann::json{{"answer", {{"ref", "H1"}, {"name", "Film"}, {"size", 1234}}}}));
  ASSERT_EQ(api->seen.size(), 1u);
  EXPECT_EQ(api->seen[0].address, kAPI + "?action=uploadTorrent&token=T0KEN");
  EXPECT_EQ(api->seen[0].body, "magnet=magnet%3A%3Fxt%3Durn%3Abtih%3A0123456789abcdef0123456789abcdef01234567%26dn%3Dx+y");
  Reset();
  // The hash alone is enough for a ref; the name and size fall back to an empty string and 0.
  api->Add("uploadTorrent", 200, R"({"response_code": "ok", "newTorrent": {"hash": "H2"}})");
  EXPECT_EQ(Call("debrid.submit", {{"token", "T0KEN"}, {"magnet", magnet}}),
            (nlohmann::json{{"answer", {{"ref", "H2"}, {"name", ""}, {"size", 0}}}}));
  Reset();
  // Without a hash there is nothing to follow the torrent by, so an ok answer that has a name is
  // still refused.
  api->Add("uploadTorrent", 200, R"({"response_code": "ok", "newTorrent": {"name": "Film"}})");
  EXPECT_EQ(Call("debrid.submit", {{"token", "T0KEN"}, {"magnet", magnet}}),
            (nlohmann::json{{"error", "debrid_refused: Mega-Debrid n’a pas accepté ce torrent"}}));

  struct Case {
    std::string name;
    nlohmann::json status;
    nlohmann::json want;
  };
  const nlohmann::json base = {{"name", "Film"}, {"size", 1000}, {"speed", 50}, {"peers", 3}};
  // Copies the base status and lays the given fields over it, so a case shows just what sets it
  // apart.
  auto with = [&](nlohmann::json more) {
    nlohmann::json s = base;
    for (const auto& [k, v] : more.items()) s[k] = v;
    return s;
  };
  // The answer expected while there is no usable link: the link key is absent, not empty.
  auto going = [](double ratio) {
    return nlohmann::json{{"answer", {{"name", "Film"}, {"size", 1000}, {"ratio", ratio}, {"peers", 3}, {"rate", 50}}}};
  };
  // Progress comes on two scales: 45 is divided by 100 to give 0.45, while 0.45 is kept. The
  // boundary value 1 counts as a whole, not as one percent. A web link in ub_link means the file
  // is ready, so the ratio becomes 1 although progress says 20; an empty or ftp link leaves the
  // ratio to progress.
  const std::vector<Case> cases = {
      {"a percentage", with({{"progress", 45}}), going(0.45)},
      {"a fraction", with({{"progress", 0.45}}), going(0.45)},
      {"exactly 1", with({{"progress", 1}}), going(1)},
      {"an empty link", with({{"progress", 100}, {"ub_link", ""}}), going(1)},
      {"not a web link", with({{"progress", 20}, {"ub_link", "ftp://x/y"}}), going(0.2)},
      {"ready", with({{"progress", 20}, {"ub_link", " https://www5.mega-debrid.eu/dl/f.mkv "}}),
       {{"answer",
         {{"name", "Film"}, {"size", 1000}, {"ratio", 1}, {"peers", 3}, {"rate", 50},
          {"link", "https://www5.mega-debrid.eu/dl/f.mkv"}}}}},
  };
  for (const Case& c : cases) {
    Reset();
    api->Add("getTorrent", 200, nlohmann::json{{"response_code", "ok"}, {"status", c.status}}.dump());
    EXPECT_EQ(Call("debrid.torrent", {{"token", "T0KEN"}, {"ref", "H 1"}}), c.want) << c.name;
    ASSERT_EQ(api->seen.size(), 1u);
    // The ref is escaped like the other form fields, so the space in H 1 becomes +.
    EXPECT_EQ(api->seen[0].body, "hash=H+1");
  }
}

}  // namespace
}  // namespace quillmere::blueprint::examples
