// The Torznab starter: what the table hands out, and its searches and checks tried in the
// studio against indexers that are static feeds on loopback.
#include <gtest/gtest.h>

#include "base/format.h"
#include "blueprint/examples/examples.h"
#include "blueprint/examples/scripted.h"
#include "blueprint/examples/trial.h"
#include "blueprint/graph.h"
#include "blueprint/studio/starters.h"

namespace quillmere::blueprint::examples {
namespace {

using nlohmann::ordered_json;
using testing::Scripted;
using testing::SeenRequest;

// One key names the table entry, the golden file and the starter that the fixture's trials run.
constexpr std::string_view kKey = "recherche-torznab";

TEST(TorznabStarter, IsHandedOutAndChecks) {
  std::optional<Files> s = Starter(kKey);
  // ASSERT rather than EXPECT, since every later line dereferences the optional.
  ASSERT_TRUE(s);
  EXPECT_EQ(s->manifest, testing::ReadSource("src/blueprint/examples/starters/recherche-torznab/manifest.json"));
  testing::ExpectGolden(s->graph, std::string(kKey));
  // The graph that the C++ builder writes must equal the table's text exactly, so a change to the
  // builder has to reach the golden text too.
  EXPECT_EQ(Torznab().JSON(), s->graph);
  Result<Graph> g = ParseBytes(s->graph);
  ASSERT_TRUE(g) << g.error().Message();
  // The first count is the top-level graph's own nodes, then comes one count per function in
  // declaration order. The total of cards spans them all: 32 + 4 + 8 + 14 + 58 = 116.
  std::vector<size_t> cards = {g->nodes.size()};
  std::vector<std::string> names;
  for (const Function& f : g->functions) {
    cards.push_back(f.nodes.size());
    names.push_back(f.name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"name_of", "is_magnet", "answer", "read"}));
  EXPECT_EQ(cards, (std::vector<size_t>{32, 4, 8, 14, 58}));
  EXPECT_EQ(studio::CountCards(s->graph), 116);
  EXPECT_EQ(g->variables.size(), 6u);
  studio::CheckResult c = studio::Check(s->manifest, s->graph, "");
  EXPECT_FALSE(c.description.error) << c.ToJSON().dump();
  EXPECT_EQ(c.manifest_error, "");
  EXPECT_EQ(c.capabilities_error, "");
}

// A Torznab feed of items, each {title, magnet (as the magneturl attribute), seeders, and
// any other element written as it is}.
struct Item {
  // Both go into the XML unescaped, so a caller must write & as &amp; itself. An empty magnet
  // leaves the magneturl attribute out altogether.
  std::string title, magnet;
  int seeders = 0;
  std::string more;  // more elements or attributes, as XML
};
std::string Feed(const std::vector<Item>& items) {
  std::string out =
      R"(<?xml version="1.0" encoding="UTF-8"?><rss version="2.0" xmlns:torznab="http://torznab.com/schemas/2015/feed"><channel><title>t</title>)";
  for (const Item& i : items) {
    out += "<item><title>" + i.title + "</title>";
    if (!i.magnet.empty()) out += R"(<torznab:attr name="magneturl" value=")" + i.magnet + R"("/>)";
    out += Sprintf(R"(<torznab:attr name="seeders" value="%d"/>)", i.seeders);
    out += i.more + "</item>";
  }
  return out + "</channel></rss>";
}
// The link as it must stand inside XML, with & escaped. The number is padded to 40 digits to make
// a well-formed hash, so distinct numbers give distinct magnets.
std::string Magnet(int n) { return Sprintf("magnet:?xt=urn:btih:%040d&amp;dn=n%d", n, n); }
// The same link once the XML is parsed, which is the form expected in results.
std::string Plain(int n) { return Sprintf("magnet:?xt=urn:btih:%040d&dn=n%d", n, n); }

class TorznabTrials : public ::testing::Test {
 protected:
  // Returns the whole outcome of the run, so a test can look at "error" as well as "result". Check
  // below unwraps "result" instead.
  ordered_json Search(const std::string& query = "film") {
    studio::TrialRequest req;
    req.event = "search";
    req.query = query;
    req.settings = settings;
    return trials.Run(req);
  }
  ordered_json Check() {
    studio::TrialRequest req;
    req.event = "check";
    req.settings = settings;
    return trials.Run(req)["result"];
  }
  // Needs a run that succeeded: the json is const here, and indexing a const object by a missing
  // key is not allowed. Tests that expect a failed run look at the keys themselves.
  static std::vector<std::string> Titles(const ordered_json& r) {
    std::vector<std::string> out;
    for (const auto& x : r["result"]["results"]) out.push_back(x["title"]);
    return out;
  }
  // Host and port as results and messages name an indexer. All feeds come from one peer, so
  // different paths share this name.
  std::string Host() const { return "127.0.0.1:" + std::to_string(peer.port()); }

  Scripted peer;
  testing::Trials trials{kKey};
  // Read afresh by every Search and Check. Assigning a whole object drops earlier keys, while
  // settings["..."] changes just one.
  nlohmann::json settings = nlohmann::json::object();
};

TEST_F(TorznabTrials, NoIndexer) {
  for (std::string indexers : {"", "  \n\t "}) {
    settings = {{"indexers", indexers}};
    ordered_json r = Search();
    // Comparing the whole result also proves that no "failed" key is present.
    EXPECT_EQ(r["result"], (ordered_json{{"results", ordered_json::array()}})) << r.dump();
    EXPECT_EQ(Check(), (ordered_json{{"state", "setup_needed"}, {"message", "Aucun indexeur ajouté."}}));
  }
}

TEST_F(TorznabTrials, TheIndexersAskedInTurn) {
  peer.Always("/one/api", {.status = 200, .body = Feed({{"Un", Magnet(1), 5}})});
  peer.Always("/two/api", {.status = 200, .body = Feed({{"Deux", Magnet(2), 9}})});
  // The second URL already has a query, so its parameters must be joined with & where the first
  // needs a ?.
  settings = {{"indexers", peer.URL("/one/api") + "\n" + peer.URL("/two/api?cat=2000")}};
  ordered_json r = Search("a b&c");
  // Requests follow the setting's order but results follow seeders, so Deux with 9 comes before Un
  // with 5.
  EXPECT_EQ(Titles(r), (std::vector<std::string>{"Deux", "Un"})) << r.dump();
  EXPECT_EQ(r["result"]["results"][0],
            (ordered_json{{"title", "Deux"}, {"size", 0}, {"seeders", 9}, {"magnet", Plain(2)}, {"source", Host()}}));
  EXPECT_FALSE(r["result"].contains("failed"));
  std::vector<std::string> targets;
  // Take empties the peer's record, so the next Take sees only the requests made after this one.
  for (const SeenRequest& s : peer.Take()) targets.push_back(s.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/one/api?t=search&q=a+b%26c", "/two/api?cat=2000&t=search&q=a+b%26c"}));

  // The key goes only when it is set, as the parameter apikey, to both requests.
  settings["api_key"] = "k&y";
  Search("x");
  EXPECT_EQ(Check(), (ordered_json{{"state", "ok"}, {"message", ""}}));
  targets.clear();
  for (const SeenRequest& s : peer.Take()) targets.push_back(s.target);
  EXPECT_EQ(targets, (std::vector<std::string>{"/one/api?t=search&q=x&apikey=k%26y", "/two/api?cat=2000&t=search&q=x&apikey=k%26y",
                                               "/one/api?t=caps&apikey=k%26y", "/two/api?cat=2000&t=caps&apikey=k%26y"}));
}

TEST_F(TorznabTrials, IndexersThatFail) {
  peer.Always("/good", {.status = 200, .body = Feed({{"Bon", Magnet(1), 1}})});
  peer.Always("/denied", {.status = 401, .body = "no"});
  peer.Always("/empty", {.status = 204, .body = ""});
  // The status is 200 here, so only the error element in the body tells that the indexer refused.
  peer.Always("/refusing", {.status = 200, .body = R"(<error code="100" description="Incorrect user credentials"/>)"});
  peer.Always("/nothing", {.status = 200, .body = "<caps><server title='x'/></caps>"});
  peer.Always("/html", {.status = 200, .body = "plain text, no markup"});
  settings = {{"indexers", peer.URL("/denied") + " " + peer.URL("/good") + " " + peer.URL("/empty") + " " +
                               peer.URL("/refusing") + " " + peer.URL("/nothing")}};
  ordered_json r = Search();
  EXPECT_EQ(Titles(r), std::vector<std::string>{"Bon"}) << r.dump();
  // Denied, empty and refusing each add an entry, even though the three names are equal. The caps
  // answer is XML without items, which counts as no results and not as a failure.
  EXPECT_EQ(r["result"]["failed"], (ordered_json::array({Host(), Host(), Host()}))) << r.dump();

  struct Case {
    std::string first, message;
  };
  const Case cases[] = {
      {"/denied", Host() + " : réponse HTTP 401"},
      {"/empty", Host() + " : réponse HTTP 204"},
      {"/refusing", Host() + " : refus : Incorrect user credentials"},
  };
  for (const Case& c : cases) {
    // Drops what earlier runs requested, so that the count below covers this check alone.
    peer.Take();
    settings["indexers"] = peer.URL(c.first) + " " + peer.URL("/good");
    EXPECT_EQ(Check(), (ordered_json{{"state", "setup_needed"}, {"message", c.message}})) << c.first;
    EXPECT_EQ(peer.Take().size(), 1u) << "the later indexers are not asked";
  }
  // With the good indexer first, the check has to go on past a success to find the failure.
  settings["indexers"] = peer.URL("/good") + " " + peer.URL("/denied");
  EXPECT_EQ(Check()["message"], Host() + " : réponse HTTP 401") << "the second one fails";
  settings["indexers"] = peer.URL("/nothing");
  EXPECT_EQ(Check(), (ordered_json{{"state", "ok"}, {"message", ""}})) << "an XML answer without items passes";
  settings["indexers"] = peer.URL("/html");
  ordered_json not_xml = Check();
  EXPECT_EQ(not_xml["state"], "setup_needed");
  // Only the start is compared, as the rest of the message is left open.
  EXPECT_TRUE(not_xml["message"].get<std::string>().starts_with(Host() + " : not XML")) << not_xml.dump();
}

TEST_F(TorznabTrials, TheNamesOfIndexers) {
  peer.Always("/x", {.status = 500, .body = ""});
  const std::string port = std::to_string(peer.port());
  // The first entry is not a URL, so it has no host to show and goes by the word "indexeur". The
  // second shows its host and port without the user and password.
  settings = {{"indexers", "nowhere http://user:pw@127.0.0.1:" + port + "/x"}};
  ordered_json r = Search();
  EXPECT_EQ(r["result"]["failed"], (ordered_json::array({"indexeur", "127.0.0.1:" + port}))) << r.dump();
  ordered_json c = Check();
  EXPECT_TRUE(c["message"].get<std::string>().starts_with("indexeur : ")) << c.dump();
}

TEST_F(TorznabTrials, WhereTheMagnetAndTheSizeComeFrom) {
  const std::string torrent = "https://tracker.example/dl/1.torrent";
  // Every item has 0 seeders, so results keep the feed's order. Each title says which source
  // should win: the magneturl attribute comes before link, and one without a hash is passed over
  // for the guid. A size of 0 counts as absent, giving way to the enclosure's length (777) or the
  // size attribute (2000).
  const std::vector<Item> items = {
      {"attribute first", Magnet(1), 0, "<link>" + Magnet(2) + "</link>"},
      {"bad attribute, guid", "magnet:?dn=nothing", 0, "<guid>" + Magnet(3) + "</guid>"},
      {"link", "", 0, "<link>" + Magnet(4) + "</link><guid>" + torrent + "</guid>"},
      {"enclosure", "", 0,
       R"(<enclosure url=")" + Magnet(5) + R"(" length="777" type="application/x-bittorrent"/><size>0</size>)"},
      {"a torrent file", "", 0, "<link>" + torrent + "</link><enclosure url=\"" + torrent + "\" length=\"5\"/>"},
      {"size element", Magnet(6), 0, R"(<size>1000</size><torznab:attr name="size" value="2000"/>)"},
      {"size attribute", Magnet(7), 0, R"(<size>0</size><torznab:attr name="size" value="2000"/>)"},
      {"capitals", "MAGNET:?xt=urn:btih:" + std::string(40, '1'), 0, ""},
  };
  peer.Always("/api", {.status = 200, .body = Feed(items)});
  settings = {{"indexers", peer.URL("/api")}};
  ordered_json r = Search();
  std::vector<std::string> got;
  for (const auto& x : r["result"]["results"])
    got.push_back(x["title"].get<std::string>() + " " + x["magnet"].get<std::string>() + " " +
                  std::to_string(x["size"].get<int64_t>()));
  // Six of the eight items remain: the one with only a torrent file and the one with the
  // capitalised scheme give no result.
  EXPECT_EQ(got, (std::vector<std::string>{"attribute first " + Plain(1) + " 0", "bad attribute, guid " + Plain(3) + " 0",
                                           "link " + Plain(4) + " 0", "enclosure " + Plain(5) + " 777",
                                           "size element " + Plain(6) + " 1000", "size attribute " + Plain(7) + " 2000"}))
      << r.dump();
}

TEST_F(TorznabTrials, TheBestSeededFirst) {
  std::vector<Item> many;
  // Seeders rise through the feed, so the best come last. Cutting to 100 before sorting would keep
  // t1 to t100 instead of t150 to t51.
  for (int i = 1; i <= 150; i++) many.push_back({Sprintf("t%d", i), Magnet(i), i});
  peer.Always("/many", {.status = 200, .body = Feed(many)});
  // The same magnet from two indexers, the first kept; equal seeders in the setting's order.
  peer.Always("/a", {.status = 200, .body = Feed({{"a1", Magnet(1), 5}, {"a2", Magnet(2), 7}})});
  peer.Always("/b", {.status = 200, .body = Feed({{"b1", Magnet(1), 50}, {"b2", Magnet(3), 7}, {"b3", Magnet(4), 9}})});
  settings = {{"indexers", peer.URL("/many")}};
  ordered_json r = Search();
  std::vector<std::string> titles = Titles(r);
  // Stops here on a wrong count, because front and back need a non-empty list.
  ASSERT_EQ(titles.size(), 100u);
  EXPECT_EQ(titles.front(), "t150");
  EXPECT_EQ(titles.back(), "t51");
  settings = {{"indexers", peer.URL("/a") + " " + peer.URL("/b")}};
  // b1 repeats a1's magnet and is dropped despite its 50 seeders, so a1 stays last with its own 5.
  // a2 and b2 tie at 7 and keep the order of their indexers.
  EXPECT_EQ(Titles(Search()), (std::vector<std::string>{"b3", "a2", "b2", "a1"}));
}

// Each indexer costs a request: 21 run past the budget of a run, which nothing catches.
TEST_F(TorznabTrials, MoreIndexersThanRequests) {
  // An empty feed is a valid answer, so nothing but the number of requests can end the run.
  peer.Always("/api", {.status = 200, .body = Feed({})});
  std::string list;
  // The same URL 21 times still costs 21 requests, as repeated entries are not merged.
  for (int i = 0; i < 21; i++) list += peer.URL("/api") + " ";
  settings = {{"indexers", list}};
  ordered_json r = Search();
  // Running out of budget ends the whole run: there are no partial results, and the indexer is not
  // listed under "failed".
  EXPECT_FALSE(r.contains("result")) << r.dump();
  EXPECT_TRUE(r.value("error", "").starts_with("unavailable: ")) << r.dump();
  // The state differs from the "setup_needed" that a failing indexer gives.
  EXPECT_EQ(Check()["state"], "error");
}

}  // namespace
}  // namespace quillmere::blueprint::examples
