// The IPTV list reader over small lists that each show one rule.
#include <gtest/gtest.h>

#include "base/format.h"
#include "livetv/m3u/m3u.h"

namespace quillmere::livetv::m3u {
namespace {

std::string Entries(const Playlist& p) {
  std::string s;
  for (const Entry& e : p.entries) {
    s += Sprintf("[%s|%d|%s|%s|%s|%s]", e.name, e.number, e.guide_id, e.logo, e.group, e.url);
  }
  return s;
}

TEST(M3U, Table) {
  struct Case {
    std::string name, list, want;  // want: guide, entries, skipped
  };
  const std::string inf = "#EXTINF:-1";
  const std::vector<Case> cases{
      {"a plain list", "#EXTM3U\n#EXTINF:-1,Un\nhttp://a/1\n#EXTINF:-1,Deux\r\nhttps://a/2\r\n",
       " [Un|0||||http://a/1][Deux|0||||https://a/2] 0"},
      {"a byte order mark on the first line", "\xEF\xBB\xBF#EXTM3U url-tvg=\"http://g/x.xml\"\n#EXTINF:-1,Un\nhttp://a/1\n",
       "http://g/x.xml [Un|0||||http://a/1] 0"},
      {"a byte order mark later stays", "#EXTM3U\n\xEF\xBB\xBF#EXTINF:-1,Un\nhttp://a/1\n", "  0"},
      {"two guides in url-tvg", "#EXTM3U url-tvg=\"http://g/1.xml, http://g/2.xml\"\n", "http://g/1.xml  0"},
      {"a refused x-tvg-url then url-tvg", "#EXTM3U x-tvg-url=\"ftp://g/1\" url-tvg=\"https://g/2\"\n", "https://g/2  0"},
      {"a comma inside a quoted group", "#EXTINF:-1 group-title=\"Films, séries\",Ciné\nhttp://a/1\n",
       " [Ciné|0|||Films, séries|http://a/1] 0"},
      {"tvg-name fills an empty name", "#EXTINF:-1 tvg-name=\"Nommée\",\nhttp://a/1\n", " [Nommée|0||||http://a/1] 0"},
      {"no name at all", "#EXTINF:-1,\nhttp://a/1\n", "  1"},
      {"numbers", inf + " tvg-chno=\"0\",A\nhttp://a\n" + inf + " tvg-chno=\"100000\",B\nhttp://b\n" + inf +
                      " tvg-chno=\"12a\",C\nhttp://c\n" + inf + " tvg-chno=\"+42\",D\nhttp://d\n" + inf +
                      " tvg-chno=\"5\" channel-number=\"7\",E\nhttp://e\n",
       " [A|0||||http://a][B|0||||http://b][C|0||||http://c][D|42||||http://d][E|7||||http://e] 0"},
      {"logos", inf + " tvg-logo=\"ftp://l/1.png\" tvg-id=\"g1\",A\nhttp://a\n" + inf + " tvg-logo=\"/l.png\",B\nhttp://b\n" +
                    inf + " tvg-logo=\"https://l/2.png\",C\nhttp://c\n",
       " [A|0|g1|||http://a][B|0||||http://b][C|0||https://l/2.png||http://c] 0"},
      {"addresses refused and lone", "http://lone/0\n" + inf + ",A\nrtsp://a\n" + inf + ",B\nhttp://user@b/\n" + inf +
                                         ",C\nhttp://c\n",
       " [C|0||||http://c] 2"},
      {"groups", "#EXTGRP:Avant\n" + inf + ",A\n#EXTGRP:Info\nhttp://a\n" + inf + " group-title=\"Sport\",B\n#EXTGRP:Info\nhttp://b\n" +
                     inf + ",C\n#EXTGRP:" + std::string(63, 'g') + "é\nhttp://c\n",
       " [A|0|||Info|http://a][B|0|||Sport|http://b][C|0|||" + std::string(63, 'g') + "|http://c] 0"},
      {"other tags between", inf + ",A\n#EXTVLCOPT:http-user-agent=x\n# a comment\nhttp://a\n", " [A|0||||http://a] 0"},
      {"a name cut on a character", inf + "," + std::string(127, 'n') + "éé\nhttp://a\n",
       " [" + std::string(127, 'n') + "|0||||http://a] 0"},
      {"an entry without its address", inf + ",A\n" + inf + ",B\nhttp://b\n" + inf + ",C\n", " [B|0||||http://b] 0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [p, err] = Parse(c.list);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(Sprintf("%s %s %d", p.guide_url, Entries(p), p.skipped), c.want);
  }
}

std::string Channels(size_t n) {
  std::string s = "#EXTM3U\n";
  for (size_t i = 0; i < n; i++) s += Sprintf("#EXTINF:-1,Chaîne %d\nhttp://tv/%d\n", i, i);
  return s;
}

TEST(M3U, Limits) {
  auto [ok, err] = Parse(Channels(5000));
  EXPECT_FALSE(err);
  EXPECT_EQ(ok.entries.size(), 5000u);
  auto [over, err2] = Parse(Channels(5001));
  ASSERT_TRUE(err2);
  EXPECT_EQ(err2.Message(), "m3u: playlist has more than 5000 channels");
  EXPECT_EQ(over.entries.size(), 5000u);

  const std::string head = "#EXTINF:-1,A\nhttp://a/";
  auto [fits, err3] = Parse(head + std::string(262143 - 9, 'x') + "\n");
  EXPECT_FALSE(err3);
  EXPECT_EQ(fits.entries.size(), 1u);
  auto [longer, err4] = Parse(head + std::string(262145 - 9, 'x') + "\n");
  ASSERT_TRUE(err4);
  EXPECT_EQ(err4.Message(), "m3u: a line longer than 256 KiB");
}

TEST(M3U, Helpers) {
  EXPECT_TRUE(HTTPURL("HTTPS://a.b/c"));
  EXPECT_FALSE(HTTPURL(" http://a/"));
  EXPECT_FALSE(HTTPURL("http:///path"));
  EXPECT_FALSE(HTTPURL("http://u:p@a/"));
  EXPECT_FALSE(HTTPURL("udp://a/"));
  EXPECT_EQ(Clip("  abc  ", 3), "abc");
  EXPECT_EQ(Clip("aé", 2), "a");
  auto [attrs, name] = SplitExtinf(R"(#EXTINF:-1 a="x,y", Nom, suite )");
  EXPECT_EQ(attrs, R"(#EXTINF:-1 a="x,y")");
  EXPECT_EQ(name, "Nom, suite");
}

}  // namespace
}  // namespace quillmere::livetv::m3u
