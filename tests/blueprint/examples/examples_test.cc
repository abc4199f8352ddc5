// The starters: the table, what a starter hands out, and the download routes starter's
// answers as the engine runs its graph.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <re2/re2.h>

#include "base/error.h"
#include "blueprint/examples/examples.h"
#include "blueprint/graph.h"
#include "blueprint/studio/starters.h"
#include "blueprint/studio/trial.h"
#include "debrid/debrid.h"
#include "modules/external/external.h"
#include "testing/tempdir.h"

namespace quillmere::blueprint::examples {
namespace {

std::string ReadSource(const std::string& rel) {
  std::ifstream in(std::string(QM_SOURCE_DIR) + "/" + rel, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Starters, TheTableListsTwelveKeysInOrder) {
  const std::vector<std::string_view> want = {
      "rss-accueil", "exemple-surfaces", "recherche-torznab", "client-transmission", "client-qbittorrent",
      "debrid-megadebrid", "sous-titres-opensubtitles", "fiches-tmdb", "routes-telechargements",
      "albums-musicbrainz", "tv-iptv", "tv-freebox"};
  std::span<const std::string_view> keys = StarterKeys();
  EXPECT_EQ(std::vector<std::string_view>(keys.begin(), keys.end()), want);
}

TEST(Starters, DownloadRoutesIsHandedOutWholeAndChecks) {
  std::optional<Files> s = Starter("routes-telechargements");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->manifest, ReadSource("src/blueprint/examples/starters/routes-telechargements/manifest.json"));
  EXPECT_TRUE(s->assets.empty());
  ASSERT_TRUE(s->graph.ends_with("\n"));
  Result<Graph> g = ParseBytes(s->graph);
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->format, 1);
  EXPECT_EQ(g->nodes.size(), 24u);
  EXPECT_EQ(g->links.size(), 35u);
  EXPECT_EQ(studio::CountCards(s->graph), 24);

  // It reads as an installed module would: manifest, graph and their agreement.
  quillmere::testing::TempDir dir;
  std::ofstream(dir.Join("manifest.json"), std::ios::binary) << s->manifest;
  std::ofstream(dir.Join("graph.json"), std::ios::binary) << s->graph;
  Result<modules::external::Definition> def = modules::external::ReadModule(dir.path());
  ASSERT_TRUE(def) << def.error().Message();
  EXPECT_EQ(def->id, "x.routes_telechargements");
  EXPECT_EQ(def->name, "Routes des téléchargements");

  // Every call builds anew, to the same bytes.
  std::optional<Files> again = Starter("routes-telechargements");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->graph, s->graph);
  EXPECT_EQ(again->manifest, s->manifest);
}

TEST(Starters, KeysAreComparedExactly) {
  for (std::string_view key : {"Routes-Telechargements", "routes-telechargements ", " routes-telechargements", "",
                               "routes-telechargements/", "../routes-telechargements", "nothing"}) {
    EXPECT_FALSE(Starter(key)) << "[" << key << "]";
  }
}

// The hoster pattern is the server's own marker list, dots taken literally.
TEST(Starters, TheHosterPatternIsTheServersList) {
  const RE2 re(HosterPattern());
  ASSERT_TRUE(re.ok()) << re.error();
  EXPECT_EQ(re.NumberOfCapturingGroups(), 0);
  for (std::string_view m : debrid::kHosterMarkers) EXPECT_TRUE(RE2::PartialMatch(m, re)) << m;
  for (std::string_view host : {"cdn.rapidgator.net", "www.mega.co.nz", "alfafile.net"})
    EXPECT_TRUE(RE2::PartialMatch(host, re)) << host;
  for (std::string_view host : {"megaxnz", "alfafilexnet", "example.org", ""})
    EXPECT_FALSE(RE2::PartialMatch(host, re)) << host;
}

// The route and the name for one question, as a trial of the starter answers them.
struct Question {
  std::string kind, source;
  bool debrid = false, route_torrents = false, route_hosters = false, client = false, hoster = false;
  std::string route, name;  // expected
};

TEST(Starters, DownloadRoutesAnswers) {
  std::optional<Files> s = Starter("routes-telechargements");
  ASSERT_TRUE(s);
  const std::string magnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=My+Film%20(2020).mkv&tr=x";
  const std::string bare = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567";
  const std::vector<Question> table = {
      {"magnet", magnet, true, true, false, false, false, "debrid", "My Film (2020).mkv"},
      {"magnet", magnet, false, true, false, true, false, "client", "My Film (2020).mkv"},
      {"magnet", magnet, false, true, false, false, false, "direct", "My Film (2020).mkv"},
      // Torrents not entrusted to the debrid service go to the client.
      {"magnet", magnet, true, false, true, true, true, "client", "My Film (2020).mkv"},
      {"magnet", bare, true, true, false, false, false, "debrid", ""},
      {"magnet", "magnet:?dn=%20%20Spaced%20&xt=urn:btih:x", false, false, false, false, false, "direct", "Spaced"},
      {"url", "https://rapidgator.net/file/abc/Film.mkv", true, false, true, false, false, "debrid", "Film.mkv"},
      {"url", "https://rapidgator.net/file/abc/Film.mkv", true, false, false, false, true, "direct", "Film.mkv"},
      {"url", "https://example.org/a.iso", true, false, true, false, true, "debrid", "a.iso"},
      {"url", "https://example.org/a.iso", true, false, true, false, false, "direct", "a.iso"},
      {"url", "https://user:pw@www.RapidGator.net:8443/x/y.zip?k=v#f", true, false, true, false, false, "debrid", "y.zip"},
      {"url", "https://example.org:8443@rapidgator.net.example/z", true, false, true, false, false, "debrid", "z"},
      {"url", "https://example.org/files/show/", false, false, false, false, false, "direct", "show"},
      {"url", "https://example.org", false, false, false, false, false, "direct", ""},
      {"url", "https://example.org/", false, false, false, false, false, "direct", ""},
      {"url", "https://example.org/d/My%2520Film.mkv", false, false, false, false, false, "direct", "My Film.mkv"},
      {"url", "https://example.org/a+b%zz.mkv", false, false, false, false, false, "direct", "a+b%zz.mkv"},
      {"url", "https://example.org/x.mkv", true, true, false, true, true, "direct", "x.mkv"},
  };
  quillmere::testing::TempDir dir;
  auto sealer = engine::NewLocalSealer();
  auto text = [](bool b) { return std::string(b ? "true" : "false"); };
  for (const Question& q : table) {
    studio::TrialRequest req;
    req.manifest = s->manifest;
    req.graph = s->graph;
    req.event = "downloads_route";
    req.inputs = {{"kind", q.kind},
                  {"source", q.source},
                  {"debrid", text(q.debrid)},
                  {"route_torrents", text(q.route_torrents)},
                  {"route_hosters", text(q.route_hosters)},
                  {"client", text(q.client)},
                  {"hoster", text(q.hoster)}};
    Result<studio::TrialResult> r = studio::Trial(Context(), sealer, dir.Join("trial"), dir.Join("files"),
                                                  [](std::string_view n) { return std::string(n); }, req);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_FALSE(r->contains("error")) << r->dump();
    EXPECT_EQ((*r)["result"].value("route", "?"), q.route) << q.kind << " " << q.source;
    EXPECT_EQ((*r)["result"].value("name", "?"), q.name) << q.kind << " " << q.source;
  }
}

}  // namespace
}  // namespace quillmere::blueprint::examples
