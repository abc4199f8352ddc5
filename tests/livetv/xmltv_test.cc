// The XMLTV reader on its own: guide times, the comparison form of names, the leniency of the
// reader (unquoted attributes, supplied end tags, entities kept as text, document types never
// read), the encodings, and the fields a programme gives.
#include "livetv/xmltv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "base/time.h"

namespace quillmere::livetv {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Reads a text in pieces of at most `piece` bytes, as a network body comes.
ReadFunc Pieces(std::string text, size_t piece = 7) {
  auto at = std::make_shared<size_t>(0);
  auto s = std::make_shared<std::string>(std::move(text));
  return [s, at, piece](std::span<char> buf) -> Result<size_t> {
    size_t n = std::min({buf.size(), piece, s->size() - *at});
    std::copy_n(s->data() + *at, n, buf.data());
    *at += n;
    return n;
  };
}

struct Parsed {
  std::vector<std::string> channels;  // "id|name,name|number"
  std::vector<XMLTVProgramme> programmes;
  Status status = Ok();
};

Parsed Parse(std::string doc, size_t piece = 7) {
  Parsed out;
  out.status = ParseXMLTV(
      Pieces(std::move(doc), piece),
      [&](const std::string& id, const std::vector<std::string>& names, int64_t n) {
        std::string joined;
        for (const std::string& s : names) joined += (joined.empty() ? "" : ",") + s;
        out.channels.push_back(id + "|" + joined + "|" + std::to_string(n));
      },
      [&](XMLTVProgramme&& p) { out.programmes.push_back(std::move(p)); });
  return out;
}

TEST(ParseXMLTVTime, Forms) {
  struct Case {
    std::string in;
    std::string want;  // RFC 3339, or the error's start
  };
  for (const Case& c : std::vector<Case>{
           {"20260315203000 +0100", "2026-03-15T19:30:00Z"},
           {"202603152030", "2026-03-15T20:30:00Z"},
           {"20260315203000", "2026-03-15T20:30:00Z"},
           {"  20260315203000   -0230 ", "2026-03-15T23:00:00Z"},
           {"2026031520301599 +0000", "2026-03-15T20:30:15Z"},  // past the 14th character: ignored
           {"20260315", "xmltv: short time"},
           {"20260315203000 CET", "xmltv: bad zone"},
           {"20261315203000", "xmltv: bad time"},
           {"2026031520ab00", "xmltv: bad time"},
           // Years a time cannot hold (nanoseconds: 1677 to 2262).
           {"00000101000000", "xmltv: time out of range"},
           {"99991231235959 +0000", "xmltv: time out of range"},
           {"22620101000000", "2262-01-01T00:00:00Z"},
       }) {
    Result<Time> t = ParseXMLTVTime(c.in);
    if (c.want.starts_with("xmltv")) {
      ASSERT_FALSE(t) << c.in;
      EXPECT_THAT(t.error().Message(), ::testing::StartsWith(c.want)) << c.in;
    } else {
      ASSERT_TRUE(t) << c.in << ": " << t.error().Message();
      EXPECT_EQ(FormatRFC3339(*t), c.want) << c.in;
    }
  }
}

TEST(NormalizeName, ComparisonForms) {
  for (const auto& [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"Sport 1 HD", "sport1"},
           {"Sport 1", "sport1"},
           {"Cinéma 2", "cinema2"},
           {"CINEMA 2", "cinema2"},
           {"Info 4K", "info"},
           {"HD", "hd"},
           {"TF1 UHD", "tf1"},
           {"Ça-Été!", "caete"},
           {"Россия 1", "россия1"},
           {"ABSD", "ab"},  // two bytes stay before "sd"
           {"ASD", "asd"},
       })
    EXPECT_EQ(NormalizeName(in), want) << in;
}

TEST(Latin1Reader, TurnsBytesIntoUTF8) {
  Latin1Reader r(Pieces("caf\xE9 \xA4", 100));
  char buf[64];
  Result<size_t> n = r.Read(std::span<char>(buf, sizeof buf));
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "café ¤");
  char tiny[1];
  EXPECT_TRUE(Is(r.Read(std::span<char>(tiny, 1)).error(), kErrShortBuffer));
}

constexpr std::string_view kGuide = R"(<?xml version="1.0" encoding="UTF-8"?>
<!DOCTYPE tv SYSTEM "xmltv.dtd">
<tv generator-info-name="test">
  <channel id="Sport1.fr"><display-name> Sport 1 </display-name><display-name></display-name><display-name>S1</display-name><lcn> 12 </lcn></channel>
  <channel id=unquoted><display-name>Sans guillemets</display-name><lcn>douze</lcn></channel>
  <programme start="20260315203000 +0100" stop="20260315213000 +0100" channel="Sport1.fr">
    <title lang="fr">  Match &amp; résumé &#233;&#x e9; &nbsp;  </title><title>Second</title>
    <sub-title>Épisode 2</sub-title><desc>Une &lt;description&gt;</desc>
    <category>Sport</category><category>Football</category>
    <icon src="https://img.example/a.png"/><icon src="https://img.example/b.png"/>
  </programme>
  <programme start="20260315213000" stop="20260315213000" channel="Sport1.fr"><title>Vide</title></programme>
  <programme start="20260315213000" channel="Sport1.fr"><title>Sans fin</title></programme>
  <programme start="20260315213000" stop="20260315223000" channel="Sport1.fr"><title>   </title></programme>
  <programme start="20260315" stop="20260315223000" channel="Sport1.fr"><title>Court</title></programme>
  <programme start="20260315213000" stop="20260315223000" channel="Sport1.fr"><title>Icône ftp</title><icon src="//img.example/c.png"/></programme>
  <programme start=20260315223000 stop=20260315233000 channel=unquoted><title>Non fermé<desc>Sans fin de titre</programme>
</tv>
)";

TEST(ParseXMLTV, ReadsChannelsAndProgrammesLeniently) {
  for (size_t piece : {size_t{1}, size_t{7}, size_t{1} << 20}) {
    SCOPED_TRACE(piece);
    Parsed p = Parse(std::string(kGuide), piece);
    ASSERT_TRUE(p.status) << p.status.error().Message();
    EXPECT_THAT(p.channels, ElementsAre("Sport1.fr|Sport 1,S1|12", "unquoted|Sans guillemets|0"));
    ASSERT_EQ(p.programmes.size(), 3u);
    const XMLTVProgramme& m = p.programmes[0];
    EXPECT_EQ(m.channel, "Sport1.fr");
    EXPECT_EQ(FormatRFC3339(m.start), "2026-03-15T19:30:00Z");
    EXPECT_EQ(FormatRFC3339(m.stop), "2026-03-15T20:30:00Z");
    EXPECT_EQ(m.title, "Match & résumé é&#x e9; &nbsp;");
    EXPECT_EQ(m.subtitle, "Épisode 2");
    EXPECT_EQ(m.description, "Une <description>");
    EXPECT_EQ(m.category, "Sport");
    EXPECT_EQ(m.icon, "https://img.example/a.png");
    EXPECT_EQ(p.programmes[1].title, "Icône ftp");
    EXPECT_EQ(p.programmes[1].icon, "");
    EXPECT_EQ(p.programmes[2].channel, "unquoted");
    EXPECT_EQ(p.programmes[2].title, "Non fermé");
  }
}

// A guide of many times the reader's 64 KiB chunk, its tags and texts falling across the
// chunks' ends wherever they do, read in pieces of every kind: no programme is lost or cut.
TEST(ParseXMLTV, AGuideOfManyChunksGivesEveryProgramme) {
  std::string doc = "<tv>";
  const int count = 3000;
  for (int i = 0; i < count; i++) {
    doc += Sprintf("<programme start=\"20260315%02d%02d00\" stop=\"20260315%02d%02d30\" channel=\"c\">", i / 60 % 24,
                   i % 60, i / 60 % 24, i % 60);
    doc += "<title>T" + std::to_string(i) + "</title><desc>" + std::string(static_cast<size_t>(i % 97), 'd') +
           "</desc></programme>\n";
  }
  doc += "</tv>";
  ASSERT_GT(doc.size(), size_t{4} << 16);
  for (size_t piece : {size_t{1000}, size_t{40000}, size_t{1} << 20}) {
    SCOPED_TRACE(piece);
    Parsed p = Parse(doc, piece);
    ASSERT_TRUE(p.status) << p.status.error().Message();
    ASSERT_EQ(p.programmes.size(), static_cast<size_t>(count));
    for (int i = 0; i < count; i++) {
      ASSERT_EQ(p.programmes[i].title, "T" + std::to_string(i));
      ASSERT_EQ(p.programmes[i].description.size(), static_cast<size_t>(i % 97));
    }
  }
}

TEST(ParseXMLTV, CutsTheTexts) {
  const std::string doc = "<tv><channel id=\"c\"/><programme start=\"202603152030\" stop=\"202603152130\" channel=\"c\">"
                          "<title>" + std::string(299, 'a') + "é</title><desc>" + std::string(5000, 'd') +
                          "</desc><category>" + std::string(100, 'c') + "</category><icon src=\"http://i.example/" +
                          std::string(2000, 'x') + "\"/></programme></tv>";
  Parsed p = Parse(doc, 4096);
  ASSERT_TRUE(p.status);
  ASSERT_EQ(p.programmes.size(), 1u);
  EXPECT_EQ(p.programmes[0].title, std::string(299, 'a'));  // "é" would pass 300 bytes
  EXPECT_EQ(p.programmes[0].description.size(), 4000u);
  EXPECT_EQ(p.programmes[0].category.size(), 80u);
  EXPECT_EQ(p.programmes[0].icon.size(), 1000u);
}

TEST(ParseXMLTV, Encodings) {
  const std::string body = "<tv><channel id=\"c\"><display-name>Caf\xE9</display-name></channel></tv>";
  for (const char* label : {"ISO-8859-1", "latin1", "iso-8859-15", "Windows-1252"}) {
    Parsed p = Parse(std::string("<?xml version=\"1.0\" encoding=\"") + label + "\"?>\n" + body);
    ASSERT_TRUE(p.status) << label;
    EXPECT_THAT(p.channels, ElementsAre("c|Café|0")) << label;
  }
  Parsed utf8 = Parse("<?xml version='1.0' encoding='utf8'?><tv><channel id=\"c\"><display-name>Café</display-name>"
                      "</channel></tv>");
  EXPECT_THAT(utf8.channels, ElementsAre("c|Café|0"));
  Parsed koi = Parse("<?xml version=\"1.0\" encoding=\"KOI8-R\"?>\n" + body);
  ASSERT_FALSE(koi.status);
  EXPECT_EQ(koi.status.error().Message(), "xmltv: unsupported charset KOI8-R");
}

TEST(ParseXMLTV, FailsOnlyOnACutOrNonXMLDocument) {
  EXPECT_FALSE(Parse("<tv><channel id=\"c\"><display-name>Cut").status);
  EXPECT_FALSE(Parse("<tv><programme start=\"2026").status);
  EXPECT_FALSE(Parse("this is no guide at all").status);
  EXPECT_FALSE(Parse("").status);
  EXPECT_TRUE(Parse("<tv></tv>").status);
  EXPECT_TRUE(Parse("<tv><a></b></a></tv>").status);  // an end tag that closes nothing is ignored
}

// A document type declaring entities, local files included, is skipped unread: the
// references stay as text, and expanding nothing keeps memory small.
TEST(ParseXMLTV, NeverReadsADocumentType) {
  std::string dtd = "<!DOCTYPE tv [\n<!ENTITY lol \"lol\">\n<!ENTITY secret SYSTEM \"file:///etc/hostname\">\n";
  dtd += "<!ENTITY lol1 \"&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;\">\n";
  for (int i = 2; i <= 9; i++)
    dtd += Sprintf("<!ENTITY lol%d \"&lol%d;&lol%d;&lol%d;&lol%d;&lol%d;&lol%d;&lol%d;&lol%d;&lol%d;&lol%d;\">\n", i,
                   i - 1, i - 1, i - 1, i - 1, i - 1, i - 1, i - 1, i - 1, i - 1, i - 1);
  dtd += "]>\n";
  Parsed p = Parse(dtd + "<tv><channel id=\"c\"/><programme start=\"202603152030\" stop=\"202603152130\" "
                         "channel=\"c\"><title>&lol9;</title><desc>&secret;</desc></programme></tv>");
  ASSERT_TRUE(p.status) << p.status.error().Message();
  ASSERT_EQ(p.programmes.size(), 1u);
  EXPECT_EQ(p.programmes[0].title, "&lol9;");
  EXPECT_EQ(p.programmes[0].description, "&secret;");
}

std::string Times(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += s;
  return out;
}

// A start tag with 64 elements open around it opens nothing: a channel just inside the
// bound reads, one just past it does not, and 100,000 unclosed elements followed by as many
// end tags that close nothing cost each end tag no more than 64 comparisons (quadratic
// time otherwise: minutes for this guide).
TEST(ParseXMLTV, ElementsNestedPast64LevelsOpenNothing) {
  Parsed bound = Parse("<tv>" + Times("<x>", 62) + "<channel id=\"in\"/><x><channel id=\"out\"/></tv>");
  ASSERT_TRUE(bound.status) << bound.status.error().Message();
  EXPECT_THAT(bound.channels, ElementsAre("in||0"));

  const size_t n = 100000;
  Parsed deep = Parse("<tv><channel id=\"c\"/>" + Times("<a>", n) + Times("</b>", n) + Times("</a>", n) +
                          "<programme start=\"202603152030\" stop=\"202603152130\" channel=\"c\"><title>T</title>"
                          "</programme></tv>",
                      4096);
  ASSERT_TRUE(deep.status) << deep.status.error().Message();
  EXPECT_THAT(deep.channels, ElementsAre("c||0"));
  ASSERT_EQ(deep.programmes.size(), 1u);
  EXPECT_EQ(deep.programmes[0].title, "T");
}

}  // namespace
}  // namespace quillmere::livetv
