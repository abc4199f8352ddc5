/*
 * Checks the reader of NFO files, the small XML or plain text files that describe a movie, series
 * or episode. ParseBytes takes the whole text and Parse pulls it through a read function; both
 * give an Info or an error. The accepted inputs go through Must and are then examined field by
 * field, while the refusals look at the error itself. Much of the input is broken on purpose,
 * since the reader has to get what it can from markup that a strict XML parser would reject.
 */
#include "catalog/nfo/nfo.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace quillmere::catalog::nfo {
namespace {

std::string Times(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += s;
  return out;
}

// Returns an empty Info when parsing fails, so the failure is reported with its message and the
// caller's checks still run without touching a missing value. ASSERT is no option here, since it
// works only in functions returning void.
Info Must(std::string_view data) {
  Result<Info> r = ParseBytes(data);
  EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  return r ? *r : Info{};
}

// Each row brings its own check, because the rows look at different fields. The title limit counts
// bytes and respects characters: 299 letters and a two-byte é make 301 bytes, and cutting at 300
// would split the é, so 299 remain.
TEST(NFOTest, EdgeCases) {
  struct Case {
    const char* name;
    std::string data;
    std::function<void(const Info&)> check;
  };
  const Case cases[] = {
      {"year from premiered when year is 0", "<movie><year>0</year><premiered>1999-03-31</premiered></movie>",
       [](const Info& i) { EXPECT_EQ(i.year, 1999); }},
      {"year from premiered when missing", "<movie><premiered>1999-03-31</premiered></movie>",
       [](const Info& i) { EXPECT_EQ(i.year, 1999); }},
      {"year 1850 ignored", "<movie><year>1850</year><aired>1999-03-31</aired></movie>",
       [](const Info& i) { EXPECT_EQ(i.year, 1999); }},
      {"uniqueid before imdbid",
       "<movie><uniqueid type=\"IMDB\">tt0133093</uniqueid><imdbid>tt9999999</imdbid></movie>",
       [](const Info& i) { EXPECT_EQ(i.ids.at("imdb"), "tt0133093"); }},
      {"bad tmdb ids, spaced tvdb id",
       "<tvshow><tmdbid>0</tmdbid><uniqueid type=\"tmdb\">abc</uniqueid><tvdbid> 81189 </tvdbid></tvshow>",
       [](const Info& i) {
         // Neither 0 nor "abc" is a usable id, and a refused id leaves no entry at all, not an
         // empty one.
         EXPECT_FALSE(i.ids.contains("tmdb"));
         EXPECT_EQ(i.ids.at("tvdb"), "81189");
         EXPECT_EQ(i.kind, "tvshow");
       }},
      {"genres split and deduplicated",
       "<movie><genre>Action / Adventure</genre><genre>action</genre></movie>",
       [](const Info& i) { EXPECT_EQ(i.genres, (std::vector<std::string>{"Action", "Adventure"})); }},
      {"musicvideo with an IMDb id is a link", "<musicvideo><title>x</title><id>tt0111161</id></musicvideo>",
       [](const Info& i) {
         // This root is not one of the kinds read as a description, so only the id found in the
         // text is kept and the title stays empty.
         EXPECT_EQ(i.kind, "link");
         EXPECT_EQ(i.ids.at("imdb"), "tt0111161");
         EXPECT_EQ(i.title, "");
       }},
      {"plain TMDB address", "https://www.themoviedb.org/movie/603-the-matrix\n",
       [](const Info& i) {
         EXPECT_EQ(i.kind, "link");
         EXPECT_EQ(i.ids.at("tmdb"), "603");
         // Minus one means not given, since 0 could be a real season.
         EXPECT_EQ(i.season, -1);
         EXPECT_EQ(i.episode, -1);
       }},
      {"title of 400 characters", "<movie><title>" + std::string(400, 'a') + "</title></movie>",
       [](const Info& i) { EXPECT_EQ(i.title, std::string(300, 'a')); }},
      {"title cut inside a character", "<movie><title>" + std::string(299, 'a') + "é</title></movie>",
       [](const Info& i) { EXPECT_EQ(i.title, std::string(299, 'a')); }},
      // Beyond the list: what real files hold.
      {"unclosed tags, unquoted attribute, mixed case root, BOM",
       "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<Movie>\n <title>Le Fabuleux Destin "
       "d&apos;Am&#xE9;lie</title>\n <uniqueid type=imdb default=true>tt0211915</uniqueid><plot></plot>"
       "<outline>Une serveuse &amp; ses voisins.</outline><mpaa>FR:Tous publics</mpaa><year> 2001 \n</Movie>",
       [](const Info& i) {
         EXPECT_EQ(i.kind, "movie");
         EXPECT_EQ(i.title, "Le Fabuleux Destin d'Amélie");
         EXPECT_EQ(i.ids.at("imdb"), "tt0211915");
         // The year element is never closed; the end tag of the root ends it, and the spaces
         // around the number are trimmed.
         EXPECT_EQ(i.year, 2001);
         // An empty plot gives way to the outline.
         EXPECT_EQ(i.plot, "Une serveuse & ses voisins.");
         EXPECT_EQ(i.rating, "FR:Tous publics");
       }},
      {"an unclosed element holds what follows it",
       "<movie><set>Trilogie<title>Nested</title></set><title>Outer</title><year>2001</movie>",
       [](const Info& i) {
         // Only a title directly under the root counts. The one inside the set belongs to the set,
         // even though it comes first.
         EXPECT_EQ(i.title, "Outer");
         EXPECT_EQ(i.year, 2001);
       }},
      {"episode numbers and last single element wins",
       "<episodedetails><title>A</title><title> B\x01 </title><season>2</season><episode>x</episode>"
       "<plot>  </plot><outline>o</outline><certification>16</certification><id>tt1234567</id>"
       "<![CDATA[ignored]]><!-- <title>C</title> --></episodedetails>",
       [](const Info& i) {
         EXPECT_EQ(i.kind, "episodedetails");
         // The last title wins over "A", loses its control character and outer spaces, and the one
         // inside the comment is not seen.
         EXPECT_EQ(i.title, "B");
         EXPECT_EQ(i.season, 2);
         // Text that is no number leaves the field as not given.
         EXPECT_EQ(i.episode, -1);
         EXPECT_EQ(i.plot, "o");
         EXPECT_EQ(i.rating, "16");
         EXPECT_EQ(i.ids.at("imdb"), "tt1234567");
       }},
      {"an IMDb address in imdbid gives its id",
       "<movie><imdbid>https://www.imdb.com/title/tt0133093/</imdbid><title><![CDATA[The <Matrix>]]></title>"
       "<genre>Sci-Fi</genre><genre/></movie>",
       [](const Info& i) {
         EXPECT_EQ(i.ids.at("imdb"), "tt0133093");
         // CDATA is taken literally, so the angle brackets are part of the title and open no
         // element.
         EXPECT_EQ(i.title, "The <Matrix>");
         EXPECT_EQ(i.genres, std::vector<std::string>{"Sci-Fi"});
       }},
      // 80,000 unclosed elements and as many end tags that close nothing: each end tag looks
      // at no more than 64 open elements (quadratic time otherwise: minutes for this file).
      {"elements nested past 64 levels open nothing",
       "<movie><title>T</title>" + Times("<a>", 80000) + Times("</b>", 80000) + Times("</a>", 80000) +
           "<year>2001</year></movie>",
       [](const Info& i) {
         EXPECT_EQ(i.title, "T");
         // The year is found only if the reader is back at the level of the root: the stray "</b>"
         // tags must close nothing, and the "</a>" tags must close every element still counted as
         // open.
         EXPECT_EQ(i.year, 2001);
       }},
      {"the 64th level's end tags close the open ones",
       "<movie>" + Times("<a>", 70) + Times("</a>", 64) + "<title>T</title></movie>",
       [](const Info& i) { EXPECT_EQ(i.title, "T"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check(Must(c.data));
  }
}

TEST(NFOTest, Refusals) {
  EXPECT_TRUE(Is(ParseBytes("").error(), kErrNotNFO));
  EXPECT_EQ(ParseBytes("").error().Message(), "nfo: not a movie, tvshow or episode NFO");
  // The same root is accepted in the cases above when it holds an IMDb id; without one there is
  // nothing to keep.
  EXPECT_TRUE(Is(ParseBytes("<musicvideo><title>x</title></musicvideo>").error(), kErrNotNFO));
  EXPECT_TRUE(Is(ParseBytes("just some text tt12").error(), kErrNotNFO));

  // Exactly 1 MiB is read; one byte more is refused, through the reader too.
  std::string big = "<movie><title>T</title></movie>";
  // Pads with spaces after the root element up to the limit, so the size changes while the content
  // stays valid.
  big.resize(kMaxSize, ' ');
  EXPECT_EQ(Must(big).title, "T");
  big.push_back(' ');
  EXPECT_EQ(ParseBytes(big).error().Message(), "nfo: file too large");
  size_t at = 0;
  // Hands out the text piece by piece for whatever size is asked, then 0 bytes at the end. The
  // position is captured by reference to survive between calls, and since n is capped at what
  // remains, it never passes the end of the text.
  ReadFunc reader = [&](void* buf, size_t n) -> Result<size_t> {
    n = std::min(n, big.size() - at);
    std::memcpy(buf, big.data() + at, n);
    at += n;
    return n;
  };
  EXPECT_TRUE(Is(Parse(reader).error(), kErrTooLarge));

  // A read error comes back as it is.
  const Error broken = Error::Fixed("disk: input/output error");
  EXPECT_TRUE(Is(Parse([&](void*, size_t) -> Result<size_t> { return Fail(broken); }).error(), broken));
}

// A file may declare entities: none is ever loaded or expanded. The external entity stays
// text and the nested "billion laughs" entities stay their own short text.
TEST(NFOTest, EntitiesAreNeverExpanded) {
  // Expanded, lol9 would be ten times lol2, itself ten times lol1, itself ten times "lol": 1000
  // copies from a few lines, and each further level would multiply that by ten.
  const std::string doc = R"(<?xml version="1.0"?>
<!DOCTYPE movie [
  <!ENTITY xxe SYSTEM "file:///etc/passwd">
  <!ENTITY lol "lol">
  <!ENTITY lol1 "&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;&lol;">
  <!ENTITY lol2 "&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;&lol1;">
  <!ENTITY lol9 "&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;&lol2;">
  <!ELEMENT movie ANY>
]>
<movie><title>&xxe;</title><plot>&lol9;</plot><originaltitle>&#0;&#x110000;&#65;&bogus</originaltitle></movie>)";
  Info i = Must(doc);
  EXPECT_EQ(i.kind, "movie");
  EXPECT_EQ(i.title, "&xxe;");
  EXPECT_EQ(i.plot, "&lol9;");
  // Zero and 0x110000, which lies just past the last Unicode code point, are no characters, so
  // their references stay as text. 65 is a valid one and becomes "A", and "&bogus" has no
  // semicolon to end it.
  EXPECT_EQ(i.original_title, "&#0;&#x110000;A&bogus");
}

}  // namespace
}  // namespace quillmere::catalog::nfo
