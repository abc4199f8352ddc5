// The XML and feed readers, computed by the engine over documents given as the card's text
// (put in the compiled literal, so that any bytes can be given).
#include <gtest/gtest.h>

#include "base/format.h"
#include "blueprint/engine/internal.h"
#include "blueprint/engine/rig.h"

namespace quillmere::blueprint::engine {
namespace {

using build::B;
using testing::Rig;

// The outputs of one reader card over the bytes, or the run's failure.
std::string Read(const std::string& card, const std::string& pin, const std::string& type, const std::string& bytes,
                 Limits limits = {}) {
  // The reader x is left out of the Then chain. It is reached only through the data link that v
  // follows to fill sink, so pin and type must agree with an output the card really has.
  B b;
  b.Var("sink", type, "run");
  b.N("c", "event.check");
  b.N("x", card, {}, {{"text", "x"}});
  b.N("v", "var.set", {{"name", "sink"}}, {{"value", "←x." + pin}});
  b.N("r", "return.check", {{"state", "ok"}});
  b.Then({"c", "v", "r"});
  std::shared_ptr<Program> prog = testing::Compile(b);
  // The "x" given above only holds the place until compilation is over. The overwrite counts on
  // text being the card's first input, and it has to come before Check runs the program.
  prog->main.by_id.at("x")->ins[0].literal = bytes;
  Rig rig(prog, Options{.limits = limits});
  protocol::CheckResult r = rig.e->Check(Context());
  // OutputsJSON shows the card's outputs whatever pin was linked, so a read of title below still
  // yields "items=[] title=...". A failed run gives its message instead, which lets one string
  // comparison cover both outcomes.
  return r.state == "ok" ? testing::OutputsJSON(rig.Outputs("x")) : r.message;
}

std::string XML(const std::string& doc) { return Read("xml.parse", "json", "json", doc); }

// Nested(2) is "<a><a></a></a>": depth counts elements, and the innermost one is empty.
std::string Nested(int depth) {
  std::string s;
  for (int i = 0; i < depth; i++) s += "<a>";
  for (int i = 0; i < depth; i++) s += "</a>";
  return s;
}

TEST(XMLCards, Table) {
  // want is the whole output or failure message, except for the mark "64", which the loop treats
  // apart.
  struct Case {
    std::string name, doc, want;
  };
  // Attributes get an "@" key, own text beside them goes under "#text", and repeated children
  // become an array, while an element with text alone is a plain string. For the missing end tags,
  // </a> also closes b and </r> also closes c.
  const std::vector<Case> cases{
      {"attributes, text and repeated children", R"(<?xml version="1.0"?><root a="1">t<c>x</c><c>y</c><c>z</c></root>)",
       R"(json={"root":{"#text":"t","@a":"1","c":["x","y","z"]}})"},
      {"an empty root", "<root/>", R"(json={"root":""})"},
      {"namespaces by local name", R"(<f:feed xmlns:f="u"><f:t>a &amp; &eacute;</f:t></f:feed>)",
       R"(json={"feed":{"@f":"u","t":"a & é"}})"},
      {"missing end tags supplied", "<r><a><b>x</a><c>y</r>", R"(json={"r":{"a":{"b":"x"},"c":"y"}})"},
      {"no element", "just text", "unavailable: x (xml.parse): not XML: no element"},
      {"an unknown encoding", R"(<?xml version="1.0" encoding="koi8-r"?><r/>)",
       "unavailable: x (xml.parse): not XML: no element"},
      {"64 levels", Nested(64), "64"},
      {"65 levels", Nested(65), "unavailable: x (xml.parse): XML nested more than 64 deep"},
      {"billion laughs stays literal",
       R"(<?xml version="1.0"?><!DOCTYPE l [<!ENTITY lol "lol"><!ENTITY lol2 "&lol;&lol;&lol;">]><l>&lol2;</l>)",
       R"(json={"l":"&lol2;"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = XML(c.doc);
    // Writing out 64 nested objects would be unreadable, so this case checks only that the result
    // is a value and starts with two levels.
    if (c.want == "64") {
      EXPECT_TRUE(got.starts_with("json={\"a\":{\"a\":")) << got.substr(0, 80);
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  // With 50001 children the document is over the limit of 50000 whether or not the root is
  // counted.
  std::string many = "<r>";
  for (int i = 0; i < 50001; i++) many += "<e/>";
  EXPECT_EQ(XML(many + "</r>"), "unavailable: x (xml.parse): more than 50000 XML elements");
}

TEST(FeedCards, Feeds) {
  // The first item covers markup, blanks and a zone: 18:05 at +0100 becomes 17:05Z. The second has
  // no guid, so its link serves as id, and its unreadable date leaves published out altogether.
  const std::string rss2 = R"(<?xml version="1.0"?><rss version="2.0"><channel><title>Les &lt;b&gt;news&lt;/b&gt;</title>
<item><title>Un</title><link>https://a.example/1</link><description>&lt;p&gt;Bonjour   le
 monde&lt;/p&gt;</description><pubDate>Sat, 09 Mar 2024 18:05:00 +0100</pubDate><guid> g1 </guid></item>
<item><title>Deux</title><link>https://a.example/2</link><pubDate>hier</pubDate></item>
</channel></rss>)";
  EXPECT_EQ(Read("rss.parse", "items", "list<record>", rss2),
            R"(items=[{"id":"g1","link":"https://a.example/1","published":"2024-03-09T17:05:00Z","summary":"Bonjour le monde","title":"Un"},)"
            R"({"id":"https://a.example/2","link":"https://a.example/2","summary":"","title":"Deux"}] title="Les news")");

  // Here the items stand beside the channel, not inside it, and dc:date is found although its
  // prefix is not declared. A bare date becomes midnight UTC.
  const std::string rss1 = R"(<rdf:RDF xmlns:rdf="r" xmlns="p"><channel><title>Un flux</title></channel>
<item><title>A</title><link>https://b.example/a</link><dc:date>2024-03-09</dc:date></item></rdf:RDF>)";
  EXPECT_EQ(Read("rss.parse", "items", "list<record>", rss1),
            R"(items=[{"id":"https://b.example/a","link":"https://b.example/a","published":"2024-03-09T00:00:00Z","summary":"","title":"A"}] title="Un flux")");

  // Of two alternate links the later one wins, and the enclosure after them does not replace it.
  const std::string atom = R"(<feed xmlns="http://www.w3.org/2005/Atom"><title>Atome</title>
<entry><title>E</title><link rel="alternate" href="https://c.example/1"/><link rel="alternate" href="https://c.example/2"/>
<link rel="enclosure" href="https://c.example/file.mp3"/><id>urn:e</id><updated>2024-03-09T18:05:00Z</updated>
<summary>S</summary></entry></feed>)";
  EXPECT_EQ(Read("rss.parse", "items", "list<record>", atom),
            R"(items=[{"id":"urn:e","link":"https://c.example/2","published":"2024-03-09T18:05:00Z","summary":"S","title":"E"}] title="Atome")");

  // 600 items give 500; 700 accented letters are cut to 600 letters.
  std::string accents;
  for (int i = 0; i < 700; i++) accents += "é";
  std::string big = "<rss><channel><title>T</title><item><description>" + accents + "</description></item>";
  // Counting from 1 makes 600 items together with the accented one above.
  for (int i = 1; i < 600; i++) big += "<item><title>i</title></item>";
  big += "</channel></rss>";
  std::string got = Read("rss.parse", "items", "list<record>", big);
  // "items=" is 6 characters long, so the array starts at 6 and runs up to the last " title=".
  nlohmann::json items = nlohmann::json::parse(got.substr(6, got.rfind(" title=") - 6));
  EXPECT_EQ(items.size(), 500u);
  // Each é takes two bytes in UTF-8, so 600 letters are 1200 bytes; a cut by bytes would fail
  // here.
  EXPECT_EQ(items[0]["summary"], accents.substr(0, 1200));

  // Encodings: Latin-1 as it is, windows-1252 and ISO-8859-15 by their tables; others refused.
  EXPECT_EQ(Read("rss.parse", "title", "text", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><rss><channel><title>\xE9t\xE9</title></channel></rss>"),
            R"(items=[] title="été")");
  EXPECT_EQ(Read("rss.parse", "title", "text", "<?xml version=\"1.0\" encoding=\"windows-1252\"?><rss><channel><title>l\x92\x80</title></channel></rss>"),
            R"(items=[] title="l’€")");
  EXPECT_EQ(Read("rss.parse", "title", "text", "<?xml version=\"1.0\" encoding=\"iso-8859-15\"?><rss><channel><title>\xA4</title></channel></rss>"),
            R"(items=[] title="€")");
  EXPECT_EQ(Read("rss.parse", "title", "text", R"(<?xml version="1.0" encoding="utf-16"?><rss/>)"),
            "unavailable: x (rss.parse): not a feed: encoding utf-16 is not read");
}

TEST(FeedCards, PlainText) {
  // References are decoded once only: &amp;lt; becomes &lt; and stays so.
  EXPECT_EQ(detail::PlainText("<p>a &amp;lt;b&amp;gt; <i>c</i>\n\n d</p>"), "a &lt;b&gt; c d");
  EXPECT_EQ(detail::PlainText("&lt;b&gt;x&lt;/b&gt;"), "<b>x</b>");  // tags go before references are decoded
  // A byte that is not UTF-8 is dropped. The literal is split because "\xffb" would read b as a
  // further hex digit.
  EXPECT_EQ(detail::PlainText("a\xff" "b"), "ab");
}

}  // namespace
}  // namespace quillmere::blueprint::engine
