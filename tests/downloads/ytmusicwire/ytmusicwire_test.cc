// The YouTube Music module's records: what is kept of the addresses it answers, and the JSON
// both ways.
#include "downloads/ytmusicwire/ytmusicwire.h"

#include <gtest/gtest.h>

namespace quillmere::downloads::ytmusicwire {
namespace {

using nlohmann::json;

TEST(YTMusicWireTest, ImagesAndLinksKeptOrDropped) {
  struct {
    std::string image;
    bool kept;
  } images[] = {
      {"https://i.ytimg.com/vi/abc/hq.jpg", true},
      {"https://lh3.googleusercontent.com/x=w120", true},
      {"https://yt3.ggpht.com/a", true},
      {"https://ytimg.com/a", true},
      {"https://I.YTIMG.COM:443/a", true},
      {"https://i.ytimg.com:8443/a", false},
      {"https://user@i.ytimg.com/a", false},
      {"http://i.ytimg.com/a", false},
      {"https://evilytimg.com/a", false},
      {"https://ytimg.com.evil.org/a", false},
      {"https://example.org/a.jpg", false},
      {"data:image/png;base64,AAAA", false},
      {"//i.ytimg.com/a", false},
  };
  for (const auto& c : images) {
    Item it{.kind = "track", .id = "dQw4w9WgXcQ", .title = "T", .image = c.image};
    it.Clean();
    EXPECT_EQ(it.image, c.kept ? c.image : "") << c.image;
  }
  struct {
    std::string link;
    bool kept;
  } links[] = {
      {"https://music.youtube.com/watch?v=dQw4w9WgXcQ", true},
      {"https://www.youtube.com/playlist?list=PL1", true},
      {"http://music.youtube.com/watch?v=dQw4w9WgXcQ", false},
      {"https://example.org/watch?v=x", false},
      {"https://www.youtube.com/watch?v=", false},
  };
  for (const auto& c : links) {
    Item it{.kind = "album", .id = "MPRE1", .title = "A", .link = c.link};
    it.Clean();
    EXPECT_EQ(it.link, c.kept ? c.link : "") << c.link;
  }
}

TEST(YTMusicWireTest, AnswersCleanedThroughout) {
  const std::string bad = "http://i.ytimg.com/x.jpg", good = "https://i.ytimg.com/x.jpg";
  json item{{"kind", "track"}, {"id", "dQw4w9WgXcQ"}, {"title", "T"}, {"image", bad}, {"link", "ftp://x"}};
  json shelf{{"id", "s"}, {"title", "S"}, {"items", {item}}};
  json page = item;
  page["kind"] = "album";
  page["tracks"] = {item};
  page["shelves"] = {shelf};
  page["owned"] = true;
  Page p;
  ASSERT_TRUE(FromJSON(page, p));
  Clean(p);
  EXPECT_EQ(p.item.image, "");
  EXPECT_EQ(p.tracks[0].image, "");
  EXPECT_EQ(p.tracks[0].link, "");
  EXPECT_EQ(p.shelves[0].items[0].image, "");
  EXPECT_TRUE(p.owned);

  Home h;
  ASSERT_TRUE(FromJSON(json{{"account", true}, {"shelves", {shelf}}, {"unknown", 1}}, h));
  Clean(h);
  EXPECT_EQ(h.shelves[0].items[0].image, "");
  Shelves s;
  ASSERT_TRUE(FromJSON(json::array({shelf}), s));
  Clean(s);
  EXPECT_EQ(s.shelves[0].items[0].image, "");
  Radio r;
  json good_item = item;
  good_item["image"] = good;
  ASSERT_TRUE(FromJSON(json{{"video", "dQw4w9WgXcQ"}, {"items", {item, good_item}}}, r));
  Clean(r);
  EXPECT_EQ(r.items[0].image, "");
  EXPECT_EQ(r.items[1].image, good);
}

TEST(YTMusicWireTest, JSONForms) {
  // What the apps and the module read: keys in order, empty values left out.
  EXPECT_EQ(ToJSON(Item{.kind = "track", .id = "v", .title = "T"}).dump(), R"({"kind":"track","id":"v","title":"T"})");
  Item full{.kind = "track", .id = "v", .title = "T", .subtitle = "s", .artist = "a", .album = "b", .year = "1999",
            .release = "r", .seconds = 200, .image = "i", .link = "l"};
  EXPECT_EQ(ToJSON(full).dump(),
            R"({"kind":"track","id":"v","title":"T","subtitle":"s","artist":"a","album":"b","year":"1999",)"
            R"("release":"r","seconds":200,"image":"i","link":"l"})");
  EXPECT_EQ(ToJSON(Page{.item = {.kind = "album", .id = "a", .title = "A"}}).dump(),
            R"({"kind":"album","id":"a","title":"A"})");
  EXPECT_EQ(ToJSON(Home{}).dump(), R"({"account":false,"shelves":[]})");
  EXPECT_EQ(ToJSON(Shelves{}).dump(), R"({"shelves":[]})");
  EXPECT_EQ(ToJSON(LinkState{}).dump(), R"({"linked":false})");
  EXPECT_EQ(ToJSON(LinkState{.linked = true, .asking = true, .code = "C", .url = "U",
                             .until = FromUnixMilli(1700000000000), .error = "E"})
                .dump(),
            R"({"linked":true,"asking":true,"code":"C","url":"U","until":"2023-11-14T22:13:20Z","error":"E"})");
  EXPECT_EQ(ToJSON(HomeRequest{}).dump(), "{}");
  EXPECT_EQ(ToJSON(HomeRequest{.artists = {"A"}, .fresh = true, .have = {"v"}, .guest = true, .viewer = "p"}).dump(),
            R"({"artists":["A"],"fresh":true,"have":["v"],"guest":true,"viewer":"p"})");
  EXPECT_EQ(ToJSON(PageRequest{.id = "x"}).dump(), R"({"id":"x"})");
  EXPECT_EQ(ToJSON(RadioRequest{.artist = "A", .title = "T", .seconds = 3}).dump(),
            R"({"artist":"A","title":"T","seconds":3})");
  EXPECT_EQ(ToJSON(LinkRequest{.viewer = "p", .action = "start"}).dump(), R"({"viewer":"p","action":"start"})");
}

TEST(YTMusicWireTest, AnswersOfTheWrongShape) {
  struct {
    json answer;
    std::string want;
  } cases[] = {
      {json::array(), "ytmusicwire: home: an object expected"},
      {json{{"shelves", "x"}}, "ytmusicwire: shelves: a list expected"},
      {json{{"shelves", {{{"items", {{{"seconds", "12"}}}}}}}}, "ytmusicwire: shelves: items: seconds: an integer expected"},
      {json{{"account", 1}}, "ytmusicwire: account: true or false expected"},
  };
  for (const auto& c : cases) {
    Home h;
    Status s = FromJSON(c.answer, h);
    ASSERT_FALSE(s) << c.answer.dump();
    EXPECT_EQ(s.error().Message(), c.want);
  }
  Home none;
  EXPECT_TRUE(FromJSON(json(nullptr), none)) << "null reads as empty";
  Shelves s;
  EXPECT_FALSE(FromJSON(json::object(), s)) << "a search answers a list";
  LinkState l;
  EXPECT_FALSE(FromJSON(json{{"linked", true}, {"until", "tomorrow"}}, l));
  ASSERT_TRUE(FromJSON(json{{"linked", true}, {"until", "2030-01-02T03:04:05.5Z"}}, l));
  EXPECT_EQ(FormatRFC3339(*l.until), "2030-01-02T03:04:05.5Z");
}

TEST(YTMusicWireTest, VideoIDsAndAddresses) {
  for (auto [id, ok] : {std::pair{"dQw4w9WgXcQ", true}, {"abcdef", true}, {"abcde", false},
                        {"a.bcdef", false}, {"abcdefghij0123456789", true}, {"abcdefghij0123456789x", false},
                        {"a_b-c9Z", true}})
    EXPECT_EQ(IsVideoID(id), ok) << id;
  EXPECT_EQ(WatchLink("dQw4w9WgXcQ"), "https://music.youtube.com/watch?v=dQw4w9WgXcQ");
  EXPECT_TRUE(IsLink(WatchLink("dQw4w9WgXcQ")));
  EXPECT_EQ(ThumbnailOf("dQw4w9WgXcQ"), "https://i.ytimg.com/vi/dQw4w9WgXcQ/hqdefault.jpg");
  EXPECT_TRUE(SafeImage(ThumbnailOf("dQw4w9WgXcQ")));
}

}  // namespace
}  // namespace quillmere::downloads::ytmusicwire
