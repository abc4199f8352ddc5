// The IPTV starter: what it hands out, and its channel lists and checks tried against a
// playlist served on loopback.
#include <gtest/gtest.h>

#include <fstream>

#include "blueprint/examples/examples.h"
#include "blueprint/graph.h"
#include "blueprint/studio/starters.h"
#include "blueprint/examples/peer.h"
#include "blueprint/examples/trial.h"
#include "modules/external/external.h"
#include "testing/gzip.h"
#include "testing/tempdir.h"

namespace quillmere::blueprint::examples {
namespace {

using testing::Peer;
using testing::Trials;

// Six channels, five of them over http or https and one over rtsp. The groups are chosen to be
// confused: "NEWS" and "news" differ only by case, "Sport" is the start of "Sports", and one
// channel has no group. The raw string opens directly on #EXTM3U so that the header is the first
// line.
constexpr std::string_view kPlaylist = R"(#EXTM3U url-tvg="http://guide.example/epg.xml"
#EXTINF:-1 tvg-id="sport1.fr" tvg-chno="1" tvg-logo="http://logos.example/s1.png" group-title="Sport",Sport 1
http://streams.example/sport1.m3u8
#EXTINF:-1 tvg-id="info.fr" group-title="NEWS",Info
https://streams.example/info.ts
#EXTINF:-1 group-title="Sports",Sports Extra
http://streams.example/extra.ts
#EXTINF:-1,Sans groupe
http://streams.example/none.ts
#EXTINF:-1 group-title="Sport",Caméra
rtsp://cams.example/live
#EXTINF:-1 group-title="news",Petites nouvelles
http://streams.example/petites.ts
)";

// A well-formed playlist with no channel the starter can use, and no url-tvg in its header, so it
// offers no guide either.
constexpr std::string_view kOnlyRTSP = R"(#EXTM3U
#EXTINF:-1,Caméra 1
rtsp://cams.example/1
#EXTINF:-1,Caméra 2
rtsp://cams.example/2
)";

TEST(IPTVStarter, IsHandedOutWholeAndChecks) {
  std::optional<Files> s = Starter("tv-iptv");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->manifest, testing::ReadSource("src/blueprint/examples/starters/tv-iptv/manifest.json"));
  // The exact size is pinned, so any edit of the manifest must change this number too.
  EXPECT_EQ(s->manifest.size(), 1391u);
  EXPECT_TRUE(s->assets.empty());
  testing::ExpectGolden(s->graph, "tv-iptv");
  EXPECT_EQ(Starter("tv-iptv")->graph, s->graph);

  Result<Graph> g = ParseBytes(s->graph);
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_EQ(g->format, 1);
  EXPECT_EQ(g->nodes.size(), 39u);
  ASSERT_EQ(g->functions.size(), 1u);
  EXPECT_EQ(g->functions[0].nodes.size(), 12u);
  ASSERT_EQ(g->variables.size(), 2u);
  EXPECT_EQ(g->variables[0].name, "kept");
  EXPECT_EQ(g->variables[1].name, "trimmed");
  // The count takes in the function's nodes as well as the graph's own: 39 + 12 = 51.
  EXPECT_EQ(studio::CountCards(s->graph), 51);

  // As the studio checks a draft, and as an installed module reads.
  studio::CheckResult c = studio::Check(s->manifest, s->graph, "");
  EXPECT_FALSE(c.description.error) << c.ToJSON().dump();
  EXPECT_EQ(c.manifest_error, "");
  EXPECT_EQ(c.capabilities_error, "");
  quillmere::testing::TempDir dir;
  // Each stream is a temporary, destroyed at the end of its statement, so both files are flushed
  // and closed before ReadModule opens them. Binary mode keeps the bytes as they were handed out.
  std::ofstream(dir.Join("manifest.json"), std::ios::binary) << s->manifest;
  std::ofstream(dir.Join("graph.json"), std::ios::binary) << s->graph;
  Result<modules::external::Definition> def = modules::external::ReadModule(dir.path());
  ASSERT_TRUE(def) << def.error().Message();
  EXPECT_EQ(def->id, "x.tv_iptv");
  EXPECT_EQ(def->roles, std::vector<std::string>{"tv"});
}

// Runs the starter's events against playlists served from a temporary directory. Each test gets
// its own fixture, so the peer's list of requests starts empty.
class IPTVTrials : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so no trial is tried against a
    // peer that is not up.
    ASSERT_TRUE(peer.up());
    peer.Put("list.m3u", std::string(kPlaylist));
    peer.Put("list.m3u.gz", quillmere::testing::Gzip(kPlaylist));
    peer.Put("rtsp.m3u", std::string(kOnlyRTSP));
  }

  nlohmann::ordered_json Channels(nlohmann::json settings) const {
    studio::TrialRequest req;
    req.event = "tv_channels";
    req.settings = std::move(settings);
    return trials.Run(req);
  }
  nlohmann::ordered_json Check(const std::string& playlist) const {
    studio::TrialRequest req;
    req.event = "check";
    req.settings = {{"playlist", playlist}};
    return trials.Run(req);
  }
  // The channels the playlist reader gave in the last trial, as its trace shows them.
  static nlohmann::ordered_json Parsed(const nlohmann::ordered_json& trial) {
    for (const auto& step : trial["steps"]) {
      if (step.value("node", "") == "parse") return step["outputs"]["channels"];
    }
    // Without a parse step the answer is a JSON null, which equals no channel list, so the
    // comparison fails instead of passing on nothing.
    return nullptr;
  }
  static std::vector<std::string> Names(const nlohmann::ordered_json& channels) {
    std::vector<std::string> out;
    // A channel without a name shows as "?" and fails the comparison at its position. A null list
    // gives no names at all, just like an empty array.
    for (const auto& c : channels) out.push_back(c.value("name", "?"));
    return out;
  }

  // The order of these members matters: served is built before peer, which takes its path, and is
  // destroyed after it.
  quillmere::testing::TempDir served;
  Peer peer{served.path()};
  Trials trials{"tv-iptv"};
};

// Every http or https channel, as the reader gave it, in the playlist's order, with the
// guide the playlist names; the compressed playlist answers the same.
TEST_F(IPTVTrials, AnswersEveryReadableChannel) {
  nlohmann::ordered_json plain = Channels({{"playlist", peer.URL("/list.m3u")}});
  ASSERT_FALSE(plain.contains("error")) << plain.dump();
  const nlohmann::ordered_json& channels = plain["result"]["channels"];
  EXPECT_EQ(Names(channels), (std::vector<std::string>{"Sport 1", "Info", "Sports Extra", "Sans groupe",
                                                       "Petites nouvelles"}));
  // The two lists are equal in full, so the rtsp channel is already absent from the parse step's
  // output and is not dropped later.
  EXPECT_EQ(channels, Parsed(plain));
  EXPECT_EQ(channels[0]["url"], "http://streams.example/sport1.m3u8");
  EXPECT_EQ(channels[0]["guide_id"], "sport1.fr");
  EXPECT_EQ(channels[0]["logo"], "http://logos.example/s1.png");
  EXPECT_EQ(channels[0]["group"], "Sport");
  EXPECT_EQ(plain["result"]["guide_url"], "http://guide.example/epg.xml");
  // One request is enough for an answer: the guide's address is passed on, not fetched.
  ASSERT_EQ(plain["requests"].size(), 1u);

  nlohmann::ordered_json gz = Channels({{"playlist", peer.URL("/list.m3u.gz")}});
  EXPECT_EQ(gz["result"], plain["result"]) << gz.dump();
  EXPECT_EQ(peer.Requests(), (std::vector<std::string>{"/list.m3u", "/list.m3u.gz"}));
}

// The setting is split at commas, its pieces trimmed, and each compared with the whole group name
// whatever the case. " Sport , news " keeps Sport 1, Info (NEWS) and Petites nouvelles, but not
// Sports Extra. A setting with no piece left, such as ",, ", keeps everything, while "cinéma"
// matches no group and keeps nothing.
TEST_F(IPTVTrials, KeepsTheWantedGroups) {
  struct Case {
    nlohmann::json groups;  // null: unset
    std::vector<std::string> names;
  } cases[] = {
      {" Sport , news ", {"Sport 1", "Info", "Petites nouvelles"}},
      {"SPORT", {"Sport 1"}},
      {",, ", {"Sport 1", "Info", "Sports Extra", "Sans groupe", "Petites nouvelles"}},
      {"", {"Sport 1", "Info", "Sports Extra", "Sans groupe", "Petites nouvelles"}},
      {nullptr, {"Sport 1", "Info", "Sports Extra", "Sans groupe", "Petites nouvelles"}},
      {"cinéma", {}},
  };
  for (const Case& c : cases) {
    nlohmann::json settings = {{"playlist", peer.URL("/list.m3u")}};
    // For the null case the key is left out altogether, which is not the same input as an empty
    // string.
    if (!c.groups.is_null()) settings["groups"] = c.groups;
    nlohmann::ordered_json r = Channels(settings);
    ASSERT_FALSE(r.contains("error")) << c.groups << r.dump();
    EXPECT_EQ(Names(r["result"]["channels"]), c.names) << c.groups;
    // Names gives an empty list for null as well, so this check is what tells an empty array from
    // a missing one in the "cinéma" case.
    EXPECT_TRUE(r["result"]["channels"].is_array()) << c.groups;
    EXPECT_EQ(r["result"]["guide_url"], "http://guide.example/epg.xml") << c.groups;
  }
}

// The guide setting is trimmed first. If something is left it wins, even over a playlist that
// names a guide; if it is blank the playlist's own guide is used, or "" when there is none, as
// with rtsp.m3u.
TEST_F(IPTVTrials, TheGuideSettingWinsWhenItSaysSomething) {
  struct Case {
    std::string playlist, guide, want;
  } cases[] = {
      {"/list.m3u", "   ", "http://guide.example/epg.xml"},
      {"/list.m3u", " http://mine.example/g.xml\t", "http://mine.example/g.xml"},
      {"/rtsp.m3u", " ", ""},
      {"/rtsp.m3u", "http://mine.example/g.xml", "http://mine.example/g.xml"},
  };
  for (const Case& c : cases) {
    nlohmann::ordered_json r = Channels({{"playlist", peer.URL(c.playlist)}, {"guide", c.guide}});
    ASSERT_FALSE(r.contains("error")) << r.dump();
    EXPECT_EQ(r["result"]["guide_url"], c.want) << c.playlist << " [" << c.guide << "]";
  }
}

// A playlist that cannot be had refuses the list and needs setup at the check; one without
// a readable channel answers no channel but needs setup too.
TEST_F(IPTVTrials, FailuresRefuseAndNeedSetup) {
  // A free port has nothing listening on it, so the connection itself fails and no HTTP status
  // comes back.
  const std::string closed = "http://127.0.0.1:" + std::to_string(quillmere::testing::FreePort()) + "/list.m3u";
  // A 204 is a success status but is refused like a 404, as it brings no playlist. With prefix
  // set, only the start of the message is compared, because the cause that follows depends on the
  // system.
  struct Case {
    std::string playlist, message;
    bool prefix = false;
  } cases[] = {
      {peer.URL("/status/404"), "la liste M3U répond HTTP 404"},
      {peer.URL("/status/204"), "la liste M3U répond HTTP 204"},
      {peer.URL("/missing.m3u"), "la liste M3U répond HTTP 404"},
      {closed, "la liste M3U ne répond pas : ", true},
  };
  for (const Case& c : cases) {
    nlohmann::ordered_json r = Channels({{"playlist", c.playlist}});
    EXPECT_FALSE(r.contains("result")) << r.dump();
    // The refusal reaches the server with its kind and message.
    const std::string error = r.value("error", "");
    if (c.prefix) {
      EXPECT_TRUE(error.starts_with("unavailable: " + c.message)) << error;
      // Being strictly longer than the prefix proves that some cause follows the colon.
      EXPECT_GT(error.size(), ("unavailable: " + c.message).size()) << "the cause is told: " << error;
    } else {
      EXPECT_EQ(error, "unavailable: " + c.message);
    }
    // The same failure is an error for the channel list but an ordinary result for the check,
    // whose message is the same text without "unavailable: ".
    nlohmann::ordered_json check = Check(c.playlist);
    EXPECT_EQ(check["result"]["state"], "setup_needed") << check.dump();
    const std::string message = check["result"].value("message", "");
    if (c.prefix) {
      EXPECT_TRUE(message.starts_with(c.message) && message.size() > c.message.size()) << message;
    } else {
      EXPECT_EQ(message, c.message);
    }
  }

  nlohmann::ordered_json none = Channels({{"playlist", peer.URL("/rtsp.m3u")}});
  // The expected value is an empty array, not null: the playlist was read, so this is an answer
  // and not a refusal.
  EXPECT_EQ(none["result"]["channels"], nlohmann::ordered_json::array()) << none.dump();
  nlohmann::ordered_json check = Check(peer.URL("/rtsp.m3u"));
  EXPECT_EQ(check["result"]["state"], "setup_needed");
  EXPECT_EQ(check["result"]["message"], "la liste ne contient aucune chaîne lisible (flux http ou https)");

  nlohmann::ordered_json ok = Check(peer.URL("/list.m3u.gz"));
  EXPECT_EQ(ok["result"]["state"], "ok") << ok.dump();
  // A message that is absent and one that is empty both read as "" here, so either form passes.
  EXPECT_EQ(ok["result"].value("message", ""), "");
}

}  // namespace
}  // namespace quillmere::blueprint::examples
