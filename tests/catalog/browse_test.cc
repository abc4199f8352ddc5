// The pure parts of browsing: age ceilings, availability, the ranking, labels and badges of
// versions, the shown artwork and the JSON of summaries and pages.
#include <gtest/gtest.h>

#include "catalog/service.h"

namespace quillmere::catalog {
namespace {

// Puts n in the last byte of an otherwise zero id, so ids are distinct and readable in
// expectations. Only 0 to 255 fit.
id::ID N(int n) {
  std::array<uint8_t, 16> b{};
  b[15] = static_cast<uint8_t>(n);
  return id::ID(b);
}

mediaanalysis::Stream Video(int w, int h, std::string hdr = "none") {
  return mediaanalysis::Stream{.kind = "video", .width = w, .height = h, .hdr = std::move(hdr)};
}
mediaanalysis::Stream Audio(int channels, std::string profile = "") {
  return mediaanalysis::Stream{.kind = "audio", .profile = std::move(profile), .channels = channels};
}

// The defaults describe the best case, a present file on an online source, analysed but without
// streams. Tests change only what they are about.
FileInfo File(int file, int version, std::string presence = "present", bool online = true) {
  FileInfo f;
  f.file_id = N(file);
  f.version_id = N(version);
  f.presence = std::move(presence);
  f.source_online = online;
  f.analysed = true;
  return f;
}

TEST(AgeLimitValueTest, OnlyNoneOpensEverything) {
  const std::pair<std::string, int64_t> cases[] = {
      {"none", 99}, {"all", 0},  {"10", 10}, {"12", 12}, {"16", 16},
      // Unknown or damaged texts give the strictest ceiling, never no limit.
      {"", 0},      {"18", 0},   {"None", 0}, {"NONE", 0}, {" none", 0}, {"99", 0}, {"-1", 0}, {"garbage", 0},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(AgeLimitValue(text), want) << '"' << text << '"';
  // A title without a rating passes when there is no limit (99) but is held back by a real ceiling
  // such as 16. A rating equal to the ceiling passes, as 12 under 12 does.
  EXPECT_TRUE(PassesAge(std::nullopt, 99));
  EXPECT_FALSE(PassesAge(std::nullopt, 16));
  EXPECT_TRUE(PassesAge(0, 0));
  EXPECT_FALSE(PassesAge(10, 0));
  EXPECT_TRUE(PassesAge(12, 12));
  EXPECT_FALSE(PassesAge(16, 12));
}

TEST(AvailabilityTest, Table) {
  FileInfo arriving = File(3, 1, "settling");
  arriving.arriving = true;
  // Copied after the arriving flag is set, so the two differ only in whether the source is online.
  FileInfo arriving_offline = arriving;
  arriving_offline.source_online = false;
  struct Case {
    const char* name;
    std::vector<FileInfo> files;
    std::string_view want;
  };
  // The best file decides, whatever its place in the list. A present file on an online source
  // wins, then an arriving one that is online, then files whose source is offline, then missing. A
  // settling file without the arriving flag counts as missing, and no files at all give an empty
  // text.
  const Case cases[] = {
      {"no file", {}, ""},
      {"present and online", {File(1, 1, "missing"), File(2, 1)}, kAvailable},
      {"present offline, arriving online", {File(1, 1, "present", false), arriving}, kArriving},
      {"arriving offline, present offline", {arriving_offline, File(1, 1, "present", false)}, kSourceOffline},
      {"settling outside the staging folder", {File(1, 1, "settling")}, kMissing},
      {"missing", {File(1, 1, "missing")}, kMissing},
  };
  for (const Case& c : cases) EXPECT_EQ(Availability(c.files), c.want) << c.name;
}

// The rank is a resolution step of 40, 30, 20 or 10 plus 5 for HDR, so 3840x1600 in HDR10 gives 40
// + 5 = 45. HDR without a known size gives just 5.
TEST(VersionsTest, ResolutionRankLabelAndBadges) {
  struct Case {
    const char* name;
    std::vector<mediaanalysis::Stream> streams;
    bool analysed;
    int rank;
    std::string label;
    std::vector<std::string> badges;
  };
  // Width and height both count: 3840x1600 is 4K despite its few lines, and 2560x1800 is 4K
  // despite its narrower picture. Resolution badges start at 1080p. Eight channels give 7.1 and
  // six give 5.1, while seven give none. Badges combine all audio streams, so Atmos may come from
  // a stereo stream and 5.1 from another. An empty HDR text counts like "none".
  const Case cases[] = {
      {"3840x1600 HDR10, 8 channels", {Video(3840, 1600, "hdr10"), Audio(8)}, true, 45, "4K HDR10", {"2160p", "hdr10", "7.1"}},
      {"1920x800, 6 channels", {Video(1920, 800), Audio(6)}, true, 30, "1080p", {"1080p", "5.1"}},
      {"1280x534", {Video(1280, 534), Audio(2)}, true, 20, "720p", {}},
      {"720x576, 7 channels", {Video(720, 576), Audio(7)}, true, 10, "SD", {}},
      {"2560x1800", {Video(2560, 1800, "")}, true, 40, "4K", {"2160p"}},
      {"HLG", {Video(1920, 1080, "hlg")}, true, 35, "1080p HLG", {"1080p", "hlg"}},
      {"Dolby Vision", {Video(3840, 2160, "dolby_vision")}, true, 45, "4K Dolby Vision", {"2160p", "dolby_vision"}},
      {"no size, HDR10", {Video(0, 0, "hdr10")}, true, 5, "HDR10", {"hdr10"}},
      {"no size", {Video(0, 0)}, true, 0, "", {}},
      {"atmos in any case, the highest channel count",
       {Video(1920, 1080), Audio(2, "TrueHD + Dolby ATMOS"), Audio(6)}, true, 30, "1080p",
       {"1080p", "dolby_atmos", "5.1"}},
      {"no video", {Audio(6)}, true, 0, "Analyse en attente", {"5.1"}},
      {"not analysed", {}, false, 0, "Analyse en attente", {}},
  };
  for (const Case& c : cases) {
    FileInfo f = File(1, 1);
    f.analysed = c.analysed;
    f.streams = c.streams;
    // One file makes one version; the size check guards the vs[0] reads that follow.
    std::vector<Version> vs = Versions({f});
    ASSERT_EQ(vs.size(), 1u) << c.name;
    EXPECT_EQ(Rank(vs[0]), c.rank) << c.name;
    EXPECT_EQ(Label(vs[0]), c.label) << c.name;
    EXPECT_EQ(Badges(vs[0]), c.badges) << c.name;
  }
}

// File and version ids both come from N, so the same number can mean either: N(3) is the id of the
// 4K version at 20 and also that of the available file in version 1.
TEST(VersionsTest, GroupedMainFileAndOrder) {
  // Version 1: a missing file, then an arriving one, then an available one. Version 2: 4K.
  // Version 3: 4K at a higher bit rate. Version 4: nothing analysed.
  FileInfo missing = File(1, 1, "missing");
  FileInfo arriving = File(2, 1, "settling");
  arriving.arriving = true;
  FileInfo available = File(3, 1);
  available.streams = {Video(1920, 1080)};
  FileInfo uhd = File(4, 2);
  uhd.streams = {Audio(2), Video(3840, 2160)};
  uhd.bit_rate = 10;
  FileInfo uhd_fast = File(5, 3);
  uhd_fast.streams = {Video(3840, 2160)};
  uhd_fast.bit_rate = 20;
  // It has no streams, so it ranks 0 and comes last although it is third in the input.
  FileInfo bare = File(6, 4);
  std::vector<Version> vs = Versions({missing, arriving, bare, available, uhd, uhd_fast});
  ASSERT_EQ(vs.size(), 4u);
  // Versions 2 and 3 both rank 40, so the bit rate decides: 20 comes before 10. Version 1 follows
  // with the 30 of its 1080p file.
  EXPECT_EQ(vs[0].id, N(3));
  EXPECT_EQ(vs[1].id, N(2));
  EXPECT_EQ(vs[1].video->width, 3840);  // the first video stream, after the audio one
  EXPECT_EQ(vs[2].id, N(1));
  EXPECT_EQ(vs[2].files.size(), 3u);
  // The available file represents the version although it comes after the missing and the arriving
  // one.
  EXPECT_EQ(vs[2].main.file_id, N(3));
  EXPECT_EQ(vs[3].id, N(4));
  // Without an available file the arriving one represents the version; else the first.
  EXPECT_EQ(Versions({missing, arriving})[0].main.file_id, N(2));
  EXPECT_EQ(Versions({missing, File(7, 1, "missing")})[0].main.file_id, N(1));
}

TEST(ShownArtworkTest, LocalImagesReplaceOthersUnlessLocked) {
  auto ref = [](int n, std::string kind, std::string source, bool locked = false) {
    return ArtworkRef{.id = N(n), .kind = std::move(kind), .source = std::move(source), .locked = locked};
  };
  // Undoes N by reading the last byte, so expectations can be written as plain numbers in display
  // order.
  auto ids = [](const std::vector<ArtworkRef>& refs) {
    std::vector<int> out;
    for (const auto& r : refs) out.push_back(r.id.Raw()[15]);
    return out;
  };
  // No local image: unchanged.
  EXPECT_EQ(ids(ShownArtwork({ref(1, "poster", "provider:tmdb"), ref(2, "backdrop", "provider:tmdb")})),
            (std::vector<int>{1, 2}));
  // A local poster replaces the provider poster; the backdrop stays.
  EXPECT_EQ(ids(ShownArtwork({ref(1, "poster", "provider:tmdb"), ref(2, "backdrop", "provider:tmdb"),
                              ref(3, "poster", "local:src_x")})),
            (std::vector<int>{2, 3}));
  // A locked provider poster wins over the local one.
  EXPECT_EQ(ids(ShownArtwork({ref(1, "poster", "provider:tmdb", true), ref(3, "poster", "local:src_x")})),
            (std::vector<int>{1}));
}

TEST(SummaryJSONTest, KeysAndOmissions) {
  Summary s;
  s.id = N(1);
  s.kind = Kind::kSeason;
  s.title = "Saison 1";
  s.index_number = 1;
  s.untitled = true;
  // Zero children is a known count and must be written; the key disappears only when the optional
  // is empty, as checked further down.
  s.child_count = 0;
  s.availability = "available";
  // Without a language the image counts as having no text, and language is written as null. The
  // logo below has "fr", so has_text becomes true, and its unset width is left out.
  s.artwork.push_back(ViewOf(ArtworkRef{.id = N(2), .kind = "poster", .width = 500}));
  s.artwork.push_back(ViewOf(ArtworkRef{.id = N(3), .kind = "logo", .language = "fr", .dominant_color = "#102030",
                                        .focus_x = 0.25}));
  nlohmann::ordered_json j = ToJSON(s);
  // The whole text is compared, so the order of keys matters too. Empty genres and badges stay as
  // empty arrays and missing progress as null, while an unset year or duration has no key.
  EXPECT_EQ(j.dump(), R"({"id":")" + id::Encode("itm", N(1)) +
                          R"(","kind":"season","title":"Saison 1","index_number":1,"untitled":true,"genres":[],)"
                          R"("child_count":0,"badges":[],"artwork":[{"kind":"poster","url":"/api/v1/artwork/)" +
                          id::Encode("art", N(2)) +
                          R"(","width":500,"has_text":false,"language":null},{"kind":"logo","url":"/api/v1/artwork/)" +
                          id::Encode("art", N(3)) +
                          R"(","has_text":true,"language":"fr","dominant_color":"#102030","focus_x":0.25}],)"
                          R"("availability":"available","progress":null})");
  // The same summary is turned into a film, so the artwork and index number from above are still
  // in it. That is why single keys are checked from here on.
  s.kind = Kind::kMovie;
  s.child_count.reset();
  s.untitled = false;
  s.year = 2001;
  s.duration_ms = 7200000;
  s.progress = Progress{.position_ms = 60000, .completed = false};
  s.origin = Origin{.link_id = "lnk_x", .peer_name = "Chez Zoé"};
  j = ToJSON(s);
  EXPECT_EQ(j["year"], 2001);
  EXPECT_EQ(j["duration_ms"], 7200000);
  EXPECT_EQ(j["progress"].dump(), R"({"position_ms":60000,"completed":false})");
  EXPECT_EQ(j["origin"].dump(), R"({"link_id":"lnk_x","peer_name":"Chez Zoé"})");
  EXPECT_FALSE(j.contains("child_count"));
  EXPECT_FALSE(j.contains("arrival"));

  // A total of 0 is written, but a total never set is omitted. The cursor key is present in both
  // cases, as null when there is no next page.
  EXPECT_EQ(ToJSON(Page{.total = 0}).dump(), R"({"items":[],"next_cursor":null,"total":0})");
  EXPECT_EQ(ToJSON(Page{.next_cursor = "abc"}).dump(), R"({"items":[],"next_cursor":"abc"})");
}

}  // namespace
}  // namespace quillmere::catalog
