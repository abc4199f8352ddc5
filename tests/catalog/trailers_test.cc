// Trailers: linking trailer files to works, cleaning a provider's videos, their order on the
// detail page, and the facts of a trailer file.
#include "catalog/trailers.h"

#include <gtest/gtest.h>

#include "catalog/playable.h"

namespace quillmere::catalog {
namespace {

id::ID ID(int n) {
  std::array<uint8_t, 16> b{};
  b[15] = static_cast<uint8_t>(n);
  return id::ID(b);
}

TEST(Trailers, LinksToTheirWorks) {
  // Source 1: two films sharing a folder, a film alone in its folder, a series.
  const std::vector<LocalFile> works = {
      {ID(1), ID(100), ID(10), "Films/Heat.mkv"},
      {ID(2), ID(100), ID(11), "Films/Ronin - Director's Cut.mkv"},
      {ID(3), ID(100), ID(12), "Alien (1979)/Alien.mkv"},
      {ID(4), ID(100), ID(13), "Kaamelott/Saison 1/S01E01.mkv"},
      {ID(5), ID(100), ID(13), "Kaamelott/Saison 2/S02E01.mkv"},
      {ID(6), ID(101), ID(14), "Films/Heat.mkv"},  // another source
  };
  struct Case {
    const char* path;
    int source;
    int want;  // 0: no link
  };
  const Case cases[] = {
      {"Films/Heat-trailer.mkv", 100, 10},              // named after it, beside other films
      {"Films/heat-TEASER.mp4", 100, 10},               // any case
      {"Films/Ronin-trailer.mkv", 100, 11},             // "<stem> - ..." is the same film
      {"Films/trailers/Bande-annonce.mkv", 100, 0},     // two works under the folder
      {"Alien (1979)/trailers/Teaser 2.mkv", 100, 12},  // the only work under its folder
      {"Alien (1979)/Trailer.mkv", 100, 12},
      {"Kaamelott/Trailer.mkv", 100, 13},               // every episode has the series as root
      {"Heat-trailer.mkv", 100, 0},                     // at the top: no folder to look under
      {"Films/Heat-trailer.mkv", 101, 14},              // only work files of its own source
      {"Films/Inconnu-trailer.mkv", 100, 0},
  };
  for (const Case& c : cases) {
    std::optional<id::ID> got = TrailerWork(works, {ID(50), ID(c.source), id::ID(), c.path});
    EXPECT_EQ(got ? static_cast<int>(got->Bytes()[15]) : 0, c.want) << c.path;
  }

  // Extras that are no trailers are never linked; names and kinds come from the path.
  std::vector<LocalTrailer> links = TrailerLinks(
      {{ID(60), ID(100), id::ID(), "Alien (1979)/Alien-trailer.mkv"},
       {ID(61), ID(100), id::ID(), "Alien (1979)/Alien.sample.mkv"},
       {ID(62), ID(100), id::ID(), "Alien (1979)/trailers/Teaser officiel.mkv"},
       {ID(63), ID(100), id::ID(), "Alien (1979)/Alien-teaser.mkv"}},
      works);
  EXPECT_EQ(links, (std::vector<LocalTrailer>{{ID(60), ID(12), "trailer", "Bande-annonce"},
                                              {ID(62), ID(12), "trailer", "Teaser officiel"},
                                              {ID(63), ID(12), "teaser", "Teaser"}}));
}

TEST(Trailers, ProviderVideosAreCleaned) {
  auto v = [](std::string key, std::string kind, std::string name = "n", std::string lang = "fr-FR") {
    return metadata::Video{.key = key, .kind = kind, .name = name, .language = lang};
  };
  std::vector<metadata::Video> in = {
      v("abcde", "trailer"),                    // 5 characters
      v("abc.def", "trailer"),                  // a dot
      v("AbC_-123456", "clip"),                 // not a trailer or teaser
      v("key000", "trailer", "  ", "en"),       // kept: name "Bande-annonce", language en
      v("key000", "teaser"),                    // repeated key
      v("key001", "teaser", std::string(250, 'x'), "pt_BR"),
      v("key002", "trailer", " Officielle ", "xx-YY"),
      v("key003", "trailer", "n", "klingon"),
  };
  for (int i = 4; i < 12; i++) in.push_back(v("key00" + std::to_string(i), "trailer"));
  std::vector<metadata::Video> out = CleanVideos(in);
  ASSERT_EQ(out.size(), kMaxVideos);
  EXPECT_EQ(out[0].key, "key000");
  EXPECT_EQ(out[0].name, "Bande-annonce");
  EXPECT_EQ(out[0].language, "en");
  EXPECT_EQ(out[1].name, std::string(200, 'x'));
  EXPECT_EQ(out[1].language, "pt");
  EXPECT_EQ(out[2].name, "Officielle");
  EXPECT_EQ(out[2].language, "xx");
  EXPECT_EQ(out[3].language, "");
  EXPECT_EQ(out[7].key, "key007");
}

TEST(Trailers, OrderOnTheDetailPage) {
  auto view = [](std::string id, std::string source, std::string type, std::string lang) {
    return TrailerView{.id = id, .source = source, .type = type, .language = lang};
  };
  std::vector<TrailerView> views = {
      view("1", "youtube", "trailer", "en"), view("2", "youtube", "teaser", "fr"),
      view("3", "local", "teaser", "fr"),    view("4", "youtube", "trailer", "fr"),
      view("5", "local", "trailer", ""),     view("6", "youtube", "trailer", "de"),
      view("7", "local", "odd", "fr"),       view("8", "youtube", "clip", "fr"),
  };
  SortTrailers(views, {"fr", "en"});
  std::string order;
  for (const TrailerView& v : views) order += v.id;
  // French first (local before provider; an unknown kind, then trailer, teaser, clip),
  // then English, then unlisted and unknown languages together (local first).
  EXPECT_EQ(order, "73428156");
}

TEST(Trailers, FileFacts) {
  for (auto [path, type] : std::vector<std::pair<std::string, std::string>>{
           {"a/b.MKV", "video/x-matroska"}, {"b.m4v", "video/mp4"}, {"c.m2ts", "video/mp2t"},
           {"d.webm", "video/webm"}, {"e.mov", "video/quicktime"}, {"f.avi", "video/x-msvideo"},
           {"g.flv", "application/octet-stream"}, {"trailer", "application/octet-stream"}})
    EXPECT_EQ(TrailerContentType(path), type) << path;
  std::array<uint8_t, 16> b{};
  for (int i = 0; i < 16; i++) b[i] = static_cast<uint8_t>(i);
  EXPECT_EQ(TrailerETag(id::ID(b), 1000, 1700000000000), "\"a0b0c0d0e0f-3e8-18bcfe56800\"");
  // The tag changes with the size or the time.
  EXPECT_NE(TrailerETag(id::ID(b), 1001, 1700000000000), TrailerETag(id::ID(b), 1000, 1700000000000));
  EXPECT_NE(TrailerETag(id::ID(b), 1000, 1700000000001), TrailerETag(id::ID(b), 1000, 1700000000000));
}

TEST(Trailers, TrackIDs) {
  std::vector<mediaanalysis::Stream> streams = {
      {.index = 0, .kind = "video"}, {.index = 1, .kind = "audio"}, {.index = 2, .kind = "audio"},
      {.index = 3, .kind = "subtitle"}, {.index = 100123, .kind = "subtitle"}};
  EXPECT_EQ(ParseTrackID(streams, "audio", "a2"), 2);
  EXPECT_EQ(ParseTrackID(streams, "subtitle", "s100123"), 100123);
  EXPECT_FALSE(ParseTrackID(streams, "audio", "s2"));
  EXPECT_FALSE(ParseTrackID(streams, "audio", "a3"));
  EXPECT_FALSE(ParseTrackID(streams, "Audio", "a1"));
  EXPECT_FALSE(ParseTrackID({}, "audio", "a1"));
  EXPECT_EQ(TrackID(streams[4]), "s100123");
}

}  // namespace
}  // namespace quillmere::catalog
