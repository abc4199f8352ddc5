// The MusicBrainz starter: what the table hands out, its searches tried as the studio tries
// a draft against a fake MusicBrainz reached through the trial's client seam, its pacing on
// the engine's clock and wait seams, and its covers on the engine with a scripted outside
// world (trials refuse public requests).
#include <gtest/gtest.h>

#include <mutex>

#include "base/base64.h"
#include "base/url.h"
#include "blueprint/check.h"
#include "blueprint/engine/engine.h"
#include "blueprint/engine/internal.h"
#include "blueprint/examples/examples.h"
#include "blueprint/examples/trial.h"
#include "blueprint/graph.h"
#include "blueprint/studio/starters.h"
#include "blueprint/studio/trial.h"
#include "metadata/musicbrainz/musicbrainz.h"
#include "modules/external/external.h"
#include "testing/fake_hosts.h"
#include "testing/tempdir.h"

namespace quillmere::blueprint::examples {
namespace {

using nlohmann::ordered_json;

// Ties the copies of the starter together: table, source manifest, golden graph and builder must
// agree. The graph must then pass the checker with the rights its own manifest declares.
TEST(MusicBrainzStarter, IsHandedOutAndChecks) {
  std::optional<Files> s = Starter("albums-musicbrainz");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->manifest, testing::ReadSource("src/blueprint/examples/starters/albums-musicbrainz/manifest.json"));
  EXPECT_TRUE(s->assets.empty());
  testing::ExpectGolden(s->graph, "albums-musicbrainz");
  EXPECT_EQ(MusicBrainz().JSON(), s->graph);

  Result<Graph> g = ParseBytes(s->graph);
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->format, 1);
  EXPECT_EQ(g->nodes.size(), 69u);
  std::vector<std::string> vars, funcs;
  for (const Variable& v : g->variables) vars.push_back(v.name);
  // Name and node count are joined in one string, so a single comparison covers the functions,
  // their order and their size.
  for (const Function& f : g->functions) funcs.push_back(f.name + ":" + std::to_string(f.nodes.size()));
  EXPECT_EQ(vars, (std::vector<std::string>{"last", "list", "names"}));
  EXPECT_EQ(funcs, (std::vector<std::string>{"phrase:4", "pace:12"}));
  // The main graph plus both functions: 69 + 4 + 12 = 85.
  EXPECT_EQ(studio::CountCards(s->graph), 85);

  // The manifest names what the graph does, and the graph passes the checker under it.
  Result<modules::external::Definition> def = modules::external::ParseDefinitionBytes(s->manifest);
  ASSERT_TRUE(def) << def.error().Message();
  EXPECT_EQ(def->id, "x.albums_musicbrainz");
  // The environment comes from the manifest, so a graph using something the manifest does not
  // grant fails here rather than when it runs.
  Result<Program> p = Check(*g, modules::external::BlueprintEnv(*def, ""));
  ASSERT_TRUE(p) << p.error().Message();
  studio::CheckResult checked = studio::Check(s->manifest, s->graph, "");
  EXPECT_EQ(checked.manifest_error, "");
  EXPECT_EQ(checked.capabilities_error, "");
  ordered_json m = ordered_json::parse(s->manifest);
  // The API host must be the first entry; moving it in the manifest's list breaks this line.
  EXPECT_EQ(m["capabilities"]["network_hosts"][0]["host"], kMusicBrainzHost);
  EXPECT_TRUE(m["capabilities"]["network_public"]["why"].get<std::string>().ends_with(kInternetArchiveDomain));

  // The hosts are the built-in client's.
  EXPECT_EQ(metadata::musicbrainz::APIHost(), kMusicBrainzHost);
  EXPECT_EQ(metadata::musicbrainz::CoverHost(), kCoverArtHost);
}

// The values sit around the step from one digit to two, 9 to 10, and at both ends of the range, 0
// and 99.
TEST(Builders, ItoaWritesSmallNumbers) {
  for (const auto& [n, want] : std::vector<std::pair<int64_t, std::string>>{
           {0, "0"}, {1, "1"}, {3, "3"}, {7, "7"}, {9, "9"}, {10, "10"}, {42, "42"}, {99, "99"}})
    EXPECT_EQ(Itoa(n), want) << n;
}

// A draft of the starter whose check calls phrase on a literal and answers the phrase.
std::string PhraseHarness(const std::string& text) {
  // Starts from the whole starter, so phrase runs exactly as it is handed out and not as a copy.
  ordered_json g = ordered_json::parse(MusicBrainz().JSON());
  build::B h;
  h.N("ev", "event.check");
  h.N("call", "function.call", {{"function", "phrase"}}, {{"text", text}});
  // The message takes the output of the call node, which brings the function's result out where a
  // trial can read it.
  h.N("ret", "return.check", {{"state", "ok"}}, {{"message", "←call.phrase"}});
  h.Then({"ev", "call", "ret"});
  ordered_json main = ordered_json::parse(h.JSON());
  // Replacing just the nodes and links keeps the starter's functions and variables, which the call
  // to phrase depends on.
  g["nodes"] = main["nodes"];
  g["links"] = main["links"];
  return g.dump();
}

class MusicBrainzTrial : public ::testing::Test {
 protected:
  void SetUp() override { starter = *Starter("albums-musicbrainz"); }

  // Runs one event of a graph as a draft, under the starter's own manifest. The graph is a
  // parameter so that a harness can stand in for the starter's graph while the manifest stays the
  // same.
  Result<studio::TrialResult> Try(const std::string& graph, const std::string& event,
                                  std::map<std::string, std::string> inputs = {}) {
    studio::TrialRequest req;
    req.manifest = starter.manifest;
    req.graph = graph;
    req.event = event;
    req.inputs = std::move(inputs);
    // The message lookup returns the name it is given, so no translation affects the results.
    return studio::Trial(Context(), sealer, dir.Join("trial"), dir.Join("files"),
                         [](std::string_view n) { return std::string(n); }, req, maker);
  }

  quillmere::testing::TempDir dir;
  std::shared_ptr<engine::LocalSealer> sealer = engine::NewLocalSealer();
  Files starter;
  // Left empty here, as phrase makes no request. The search fixture fills it with the fake's
  // client.
  studio::ClientMaker maker;
};

TEST_F(MusicBrainzTrial, PhraseEscapesTheSearchSyntax) {
  // The result is a quoted phrase with a backslash before each special character of the search
  // syntax. Both signs of && and || are escaped separately. Accents, apostrophes, commas and full
  // stops pass unchanged, and empty text still gives a pair of quotes. The x in one raw string's
  // delimiter is needed because that text holds a closing bracket followed by a quote, which would
  // end a plain one.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", R"("")"},
      {"Éléphant d'or, vol. 2", R"("Éléphant d'or, vol. 2")"},
      {"AC/DC", R"("AC\/DC")"},
      {"Live: Paris (1999)", R"x("Live\: Paris \(1999\)")x"},
      {R"(Say "hi")", R"("Say \"hi\"")"},
      {R"(a\b)", R"("a\\b")"},
      {"R&&B || Soul", R"("R\&\&B \|\| Soul")"},
      {"+-!{}[]^~*?", R"("\+\-\!\{\}\[\]\^\~\*\?")"},
  };
  for (const auto& [text, want] : cases) {
    Result<studio::TrialResult> r = Try(PhraseHarness(text), "check");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ((*r)["result"], (ordered_json{{"state", "ok"}, {"message", want}})) << text << " " << r->dump();
  }
}

// Searches against a fake MusicBrainz.
class MusicBrainzSearch : public MusicBrainzTrial {
 protected:
  void SetUp() override {
    // The base must run first: it loads the starter that Try takes its manifest from.
    MusicBrainzTrial::SetUp();
    if (!quillmere::testing::FakeHosts::Available()) GTEST_SKIP() << "nginx or openssl is not installed";
    // The handler reads the reply at each request, under the lock, so a test can change it with
    // Set without starting the fake again.
    hosts = std::make_unique<quillmere::testing::FakeHosts>(
        dir.Join(""), std::vector<std::string>{std::string(kMusicBrainzHost)},
        [this](const quillmere::testing::SeenRequest&) {
          std::lock_guard lock(mu);
          return reply;
        });
    ASSERT_TRUE(hosts->up());
    // From here on, Try sends the draft's requests to the fake.
    maker = hosts->Maker();
  }
  // Sets the reply for the requests that follow. It stays until the next Set and is not used up by
  // a request.
  void Set(int status, std::string body) {
    std::lock_guard lock(mu);
    reply = {.status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
  }

  std::mutex mu;
  quillmere::testing::Reply reply{.status = 200, .body = "{}"};
  // Declared after the lock and the reply its handler uses, so it is destroyed before them.
  std::unique_ptr<quillmere::testing::FakeHosts> hosts;
};

TEST_F(MusicBrainzSearch, AsksOnceWithTheQuotedPhrases) {
  Set(200, R"({"releases": []})");
  // The album mixes a slash, a colon and quotes, and the artist is empty, so one request shows
  // both the escaping and the empty phrase.
  Result<studio::TrialResult> r = Try(starter.graph, "music_search", {{"album", R"(AC/DC: "Live")"}, {"artist", ""}});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ((*r)["result"], (ordered_json{{"releases", ordered_json::array()}})) << r->dump();
  std::vector<quillmere::testing::SeenRequest> seen = hosts->Requests();
  // A search that finds nothing must not ask again with looser words.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].header.Get("Accept"), "application/json");
  // The request holds just a path and a query, so the host is put back in front to make an address
  // that can be parsed.
  Result<Url> u = ParseURL("https://" + std::string(kMusicBrainzHost) + seen[0].target);
  ASSERT_TRUE(u) << seen[0].target;
  EXPECT_EQ(u->path, "/ws/2/release/");
  // The parameters are compared decoded. The slash, colon and quotes of the album keep the
  // backslashes phrase gave them, and the empty artist stays in the query as artist:"" instead of
  // being dropped.
  EXPECT_EQ(u->QueryParams(), (std::vector<std::pair<std::string, std::string>>{
                                  {"fmt", "json"}, {"limit", "25"}, {"query", R"(release:"AC\/DC\: \"Live\"" AND artist:"")"}}));
}

TEST_F(MusicBrainzSearch, MakesReleaseRecords) {
  ordered_json releases = ordered_json::array();
  // A release with each field the record reads. The credited names are joined with a space and the
  // joinphrase is left out, which gives Simon Garfunkel.
  releases.push_back({{"id", "b8b7f8a5-1d2c-4e0b-9d6c-1f6a2b3c4d5e"},
                      {"score", 100},
                      {"title", "Live"},
                      {"date", "2001-05"},
                      {"track-count", 12},
                      {"artist-credit", {{{"name", "Simon"}, {"joinphrase", " & "}}, {{"name", "Garfunkel"}}}},
                      {"release-group", {{"id", "0a1b2c3d-1d2c-4e0b-9d6c-1f6a2b3c4d5e"}}}});
  // A release with almost nothing: missing texts become empty strings, a missing track count
  // becomes 0, and so does a score that is not a number.
  releases.push_back({{"id", "x"}, {"title", "Sans groupe"}, {"score", "n/a"}});
  Set(200, ordered_json{{"count", 2}, {"releases", releases}}.dump());
  Result<studio::TrialResult> r = Try(starter.graph, "music_search", {{"album", "Live"}, {"artist", "Simon"}});
  ASSERT_TRUE(r) << r.error().Message();
  // Parsed again into the JSON type that sorts its keys, because the ordered one also compares
  // their order, which does not matter here.
  EXPECT_EQ(nlohmann::json::parse((*r)["result"].dump()),
            (nlohmann::json{{"releases",
                             {{{"id", "b8b7f8a5-1d2c-4e0b-9d6c-1f6a2b3c4d5e"},
                               {"group_id", "0a1b2c3d-1d2c-4e0b-9d6c-1f6a2b3c4d5e"},
                               {"title", "Live"},
                               {"artist", "Simon Garfunkel"},
                               {"date", "2001-05"},
                               {"score", 100},
                               {"tracks", 12}},
                              {{"id", "x"},
                               {"group_id", ""},
                               {"title", "Sans groupe"},
                               {"artist", ""},
                               {"date", ""},
                               {"score", 0},
                               {"tracks", 0}}}}}))
      << r->dump();
  // Numbers stay numbers in the answer.
  EXPECT_TRUE((*r)["result"]["releases"][0]["score"].is_number());
  EXPECT_TRUE((*r)["result"]["releases"][0]["tracks"].is_number());
}

TEST_F(MusicBrainzSearch, FailuresRefuse) {
  // The status is judged before the body, so {} with a 503 is reported by its status. A 200 whose
  // body is not JSON gets the wording of an unreachable service.
  const std::vector<std::tuple<int, std::string, std::string>> cases = {
      {503, "{}", "unavailable: MusicBrainz a répondu HTTP 503"},
      {404, "{}", "unavailable: MusicBrainz a répondu HTTP 404"},
      {200, "<html>", "unavailable: MusicBrainz injoignable : not JSON"},
  };
  for (const auto& [status, body, want] : cases) {
    Set(status, body);
    Result<studio::TrialResult> r = Try(starter.graph, "music_search", {{"album", "Live"}, {"artist", "Simon"}});
    // The trial itself succeeds; the refusal is part of its result, under error.
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ((*r)["error"], want) << r->dump();
  }
}

// An outside world that answers every fetch with the reply set, or fails when it is none.
class ScriptedHost : public engine::Host {
 public:
  // Notes the method and address before answering, so a failed fetch counts as asked. The reply is
  // copied and stays in place for the next one.
  Result<engine::Response> Fetch(const Context&, const std::string& method, const std::string& address,
                                 const engine::Headers&, std::string_view) override {
    std::lock_guard lock(mu);
    fetches.push_back(method + " " + address);
    if (!reply) return Fail(Errorf("connection refused"));
    return *reply;
  }
  void Log(std::string_view, std::string_view) override {}

  std::mutex mu;
  // No value means the connection is refused, which differs from a reply with an error status.
  std::optional<engine::Response> reply;
  std::vector<std::string> fetches;
};

// The starter running on a real engine, with a scripted host and a clock the test moves by
// changing now.
struct Engine {
  Engine() {
    std::optional<Files> s = Starter("albums-musicbrainz");
    Result<Graph> g = ParseBytes(s->graph);
    Result<modules::external::Definition> def = modules::external::ParseDefinitionBytes(s->manifest);
    Result<Program> p = Check(*g, modules::external::BlueprintEnv(*def, ""));
    // A constructor cannot use the ASSERT macros, which return from the function, so a graph the
    // checker refuses stops the test by throwing.
    if (!p) throw std::logic_error(p.error().Message());
    engine::Options o;
    o.host = host;
    o.dir = dir.path();
    // The clock reaches now through this, so the object has to stay where it was built.
    o.now = [this] { return now; };
    e = engine::New(std::make_shared<const Program>(std::move(*p)), std::move(o));
  }
  // A failure as the server receives it: code and message.
  static std::string Code(const Result<engine::Answer>& a) {
    // An unexpected success becomes a word that matches no failure prefix, so the check fails with
    // a readable message.
    if (a) return "answered";
    const auto* p = As<protocol::Error>(a.error());
    return p != nullptr ? p->Message() : "not a protocol error: " + a.error().Message();
  }

  quillmere::testing::TempDir dir;
  std::shared_ptr<ScriptedHost> host = std::make_shared<ScriptedHost>();
  // Starts at the real time and then stands still until a test moves it.
  Time now = Now();
  std::unique_ptr<engine::Engine> e;
};

TEST(MusicBrainzCover, AsksOnlyForAWellFormedRelease) {
  Engine en;
  const std::string id = "b8b7f8a5-1d2c-4e0b-9d6c-1f6a2b3c4d5e";
  struct Case {
    std::string kind, id;
    std::optional<engine::Response> reply;
    std::string want;  // the failure, or the bytes
    // Whether a fetch is expected. The malformed cases set it to false, although their scripted
    // 200 would give a cover if the graph asked.
    bool asks = true;
  };
  // An id in capitals, an unknown kind and an id one character too long are refused without a
  // request. A 404 and a 400 both mean there is no cover, while a 500 or a failed connection is
  // reported as unavailable, so that a passing fault is not taken for a missing cover.
  const std::vector<Case> cases = {
      {"release", "B8B7F8A5-1D2C-4E0B-9D6C-1F6A2B3C4D5E", engine::Response{200, {}, "img"},
       "metadata_not_found: pas de pochette", false},
      {"album", id, engine::Response{200, {}, "img"}, "metadata_not_found: pas de pochette", false},
      {"release", id + "0", engine::Response{200, {}, "img"}, "metadata_not_found: pas de pochette", false},
      {"release", id, engine::Response{404, {}, ""}, "metadata_not_found: pas de pochette"},
      {"release-group", id, engine::Response{400, {}, ""}, "metadata_not_found: pas de pochette"},
      {"release", id, engine::Response{500, {}, ""}, "unavailable: la pochette a répondu HTTP 500"},
      {"release", id, std::nullopt, "unavailable: pochette injoignable : "},
      {"release-group", id, engine::Response{200, {}, std::string("\x89PNG\r\n\x1a\n", 8)}, ""},
  };
  for (const Case& c : cases) {
    {
      // The block releases the lock before the call: Fetch takes the same mutex, and holding it
      // here would block the engine for good.
      std::lock_guard lock(en.host->mu);
      en.host->reply = c.reply;
      en.host->fetches.clear();
    }
    Result<engine::Answer> a = en.e->Call(Context(), "music.cover", nlohmann::json{{"kind", c.kind}, {"id", c.id}}.dump());
    // An empty want marks the case that succeeds.
    if (c.want.empty()) {
      ASSERT_TRUE(a) << a.error().Message();
      // The bytes as they are, base64 in the answer to the server.
      Result<std::vector<uint8_t>> data = DecodeBase64((*a).value("data", ""));
      ASSERT_TRUE(data);
      EXPECT_EQ(std::string(data->begin(), data->end()), std::string("\x89PNG\r\n\x1a\n", 8));
    } else {
      // Compared by prefix because the unreachable case goes on with the cause after the colon.
      EXPECT_TRUE(Engine::Code(a).starts_with(c.want)) << c.kind << " " << c.id << ": " << Engine::Code(a);
    }
    std::lock_guard lock(en.host->mu);
    if (c.asks) {
      // Exactly one fetch, with kind and id placed in the path as given: /release/, then the id,
      // then /front-500.
      EXPECT_EQ(en.host->fetches, std::vector<std::string>{"GET https://" + std::string(kCoverArtHost) + "/" + c.kind +
                                                           "/" + c.id + "/front-500"});
    } else {
      EXPECT_TRUE(en.host->fetches.empty()) << c.kind << " " << c.id;
    }
  }
}

// pace on the engine's clock and wait seams: the waits it asks for, never timed.
TEST(MusicBrainzPace, SpacesTheSearchesOfAnEngine) {
  Engine en;
  // One reply is enough for the three searches, since the host does not use it up.
  en.host->reply = engine::Response{200, {}, R"({"releases": []})"};
  std::vector<int64_t> waits;
  // Replaces the engine's wait: the length is noted in milliseconds and the call returns at once.
  // The clock does not move during it, which the sums below rely on.
  engine::detail::SetWaiter([&](const Context&, Duration d) {
    waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
    return false;
  });
  auto search = [&] {
    // The words are the same in the three searches, so the difference in waiting comes from the
    // clock alone.
    Result<engine::Answer> a = en.e->Call(Context(), "music.search", R"({"album": "Live", "artist": "Simon"})");
    EXPECT_TRUE(a) << Engine::Code(a);
  };
  // The first search of an engine waits nothing.
  search();
  EXPECT_TRUE(waits.empty());
  // One 300 ms after it waits the 800 ms left.
  en.now = en.now + std::chrono::milliseconds(300);
  search();
  EXPECT_EQ(waits, std::vector<int64_t>{800});
  // One 1100 ms after that waits nothing.
  waits.clear();
  // The clock stood at 300 ms during the second search and now reads 1400, a gap of exactly 1100,
  // so the boundary itself needs no wait.
  en.now = en.now + std::chrono::milliseconds(1100);
  search();
  EXPECT_TRUE(waits.empty());
  // The waiter holds a reference to waits, a local of this test, so it has to be removed before
  // the test returns.
  engine::detail::SetWaiter(nullptr);
  // Pacing delays a search but drops none: the three of them reached the host.
  EXPECT_EQ(en.host->fetches.size(), 3u);
}

}  // namespace
}  // namespace quillmere::blueprint::examples
