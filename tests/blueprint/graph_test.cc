/*
 * Pins down the reading and writing of graph documents: which faults are refused with which code
 * and words, what the parsed fields hold, and that written text reads back to the same text. The
 * tests go through ParseBytes for a document in memory and through Parse, which also hands back
 * the bytes, for a stream. Outcome flattens a parse into a code and a message, so that refusals
 * compare as plain strings. The last tests leave documents aside and check how an error is
 * rendered and recovered from its wraps, and how a pin reference is split.
 */
#include "blueprint/graph.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>

#include "base/format.h"

namespace quillmere::blueprint {
namespace {

// The code and message of a refusal, or "ok".
std::pair<std::string, std::string> Outcome(std::string_view doc) {
  Result<Graph> g = ParseBytes(doc);
  if (g) return {"ok", ""};
  // An error of another type comes back as "no code", which no test here expects, so a refusal
  // that lost its typed error shows up wherever the code is compared.
  const Error* e = As<Error>(g.error());
  if (e == nullptr) return {"no code", g.error().Message()};
  return {e->code, e->message};
}

// The format is judged before the members are read strictly: format 3 with the unknown member
// "surprise" is refused for its format, not for the member. A format that is not a whole number,
// such as 1.0 or 1e0, counts as a document of the wrong shape and gets the code syntax.
TEST(ParseBytes, RefusalsInTheirOrder) {
  struct Case {
    std::string doc, code, message;
    bool prefix = false;  // message is a prefix of the reader's words
  };
  // The two syntax prefixes tell the readings apart. "graph.json is not a JSON object: " comes
  // from the first reading, for broken JSON or a wrong root or format; "graph.json: " comes from
  // the strict reading of the members, for unknown keys and wrong types.
  const Case cases[] = {
      {R"({"format": 3, "surprise": true})", "format", "graph format 3, this engine reads 2"},
      {R"({"format": 0})", "format", "graph format 0, this engine reads 2"},
      {R"({"format": -1})", "format", "graph format -1, this engine reads 2"},
      {R"({"nodes": []})", "format", "graph.json has no format"},
      {R"({"format": null})", "format", "graph.json has no format"},
      {"null", "format", "graph.json has no format"},
      {" \n null \t", "format", "graph.json has no format"},
      {R"({"format": "1"})", "syntax", "graph.json is not a JSON object: ", true},
      {R"({"format": 1.0})", "syntax", "graph.json is not a JSON object: ", true},
      {R"({"format": 1e0})", "syntax", "graph.json is not a JSON object: ", true},
      {R"({"format": 1.5})", "syntax", "graph.json is not a JSON object: ", true},
      {R"({"format": [1]})", "syntax", "graph.json is not a JSON object: ", true},
      {R"([{"format": 1}])", "syntax", "graph.json is not a JSON object: ", true},
      {R"("graph")", "syntax", "graph.json is not a JSON object: ", true},
      {R"({"format": 1} {"format": 1})", "syntax", "graph.json is not a JSON object: ", true},
      {R"({"format": 1)", "syntax", "graph.json is not a JSON object: ", true},
      {"", "syntax", "graph.json is not a JSON object: ", true},
      {R"({"format": 1, "nodes": [{"id": "a", "colour": "red"}]})", "syntax", "graph.json: ", true},
      {R"({"format": 1, "extra": 1})", "syntax", "graph.json: ", true},
      {R"({"format": 1, "nodes": {}})", "syntax", "graph.json: ", true},
      {R"({"format": 1, "nodes": [{"id": 7}]})", "syntax", "graph.json: ", true},
      {R"({"format": 1, "nodes": [{"at": [1]}]})", "syntax", "graph.json: ", true},
      {R"({"format": 1, "nodes": [{"at": [1, 2, 3]}]})", "syntax", "graph.json: ", true},
      // A number beyond 64 bits is refused by the first reading, wherever it stands.
      {R"({"format": 1, "links": [{"via": [[0, 1e400]]}]})", "syntax", "graph.json is not a JSON object: ", true},
      {R"({"format": 2, "screens": {"s": {"blocks": [{"visible": {"not": 1}}]}}})", "syntax", "graph.json: ", true},
      {R"({"format": 2, "screens": {"s": {"blocks": [{"children": [{"oops": 1}]}]}}})", "syntax", "graph.json: ",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.doc);
    auto [code, message] = Outcome(c.doc);
    EXPECT_EQ(code, c.code);
    if (c.prefix) {
      EXPECT_TRUE(message.starts_with(c.message)) << message;
      // The length is compared strictly because the prefix alone would satisfy starts_with while
      // telling a person nothing about the fault.
      EXPECT_GT(message.size(), c.message.size()) << "the reader's words follow";
    } else {
      EXPECT_EQ(message, c.message);
    }
  }
}

TEST(ParseBytes, UnknownKeyMessageNamesTheKey) {
  auto [code, message] = Outcome(R"({"format": 1, "nodes": [{"id": "a", "colour": "red"}]})");
  // The key is sought with its quotes, and the rest of the wording is left free.
  EXPECT_NE(message.find("\"colour\""), std::string::npos) << message;
}

TEST(ParseBytes, SizeLimit) {
  std::string doc = R"({"format": 1})";
  // Blanks after the root object are legal JSON, so the padding changes the size and nothing else:
  // 13 bytes of document and 1048563 spaces make exactly the limit.
  std::string exact = doc + std::string(kMaxDocument - doc.size(), ' ');
  // The limit is written out here because the refusal's message below carries the same number; a
  // change of kMaxDocument has to change both.
  ASSERT_EQ(exact.size(), 1048576u);
  EXPECT_TRUE(ParseBytes(exact).has_value());
  auto [code, message] = Outcome(exact + " ");
  EXPECT_EQ(code, "too_large");
  EXPECT_EQ(message, "graph.json over 1048576 bytes");

  std::string bytes;
  std::istringstream ok(exact);
  EXPECT_TRUE(Parse(ok, bytes).has_value());
  EXPECT_EQ(bytes.size(), exact.size());

  // bytes still holds the first document at this point, so finding it empty afterwards shows that
  // Parse clears it for a stream over the limit.
  std::istringstream over(exact + " ");
  Result<Graph> g = Parse(over, bytes);
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(CheckErrorOf(g.error()).code, "too_large");
  EXPECT_EQ(CheckErrorOf(g.error()).message, "graph.json over 1048576 bytes");
  EXPECT_TRUE(bytes.empty());
}

// Unlike a document over the size limit, one refused for its content still hands its bytes to the
// caller.
TEST(Parse, KeepsTheBytesOfARefusedDocument) {
  std::string doc = R"({"format": 1, "nodes": [{"nope": 1}]})";
  std::istringstream in(doc);
  std::string bytes;
  EXPECT_FALSE(Parse(in, bytes).has_value());
  EXPECT_EQ(bytes, doc);
}

TEST(ParseBytes, NestingIsBounded) {
  auto nested = [](int levels) {
    return R"({"format": 1, "nodes": [{"id": "a", "values": {"x": )" + std::string(levels, '[') +
           std::string(levels, ']') + "}}]}";
  };
  // The root object, nodes, the node and values are four levels.
  EXPECT_TRUE(ParseBytes(nested(512 - 4)).has_value());
  // 509 arrays inside the four outer levels make 513, one more than the 512 accepted just above.
  // The first reading refuses it, before any member is looked at.
  auto [code, message] = Outcome(nested(512 - 3));
  EXPECT_EQ(code, "syntax");
  EXPECT_TRUE(message.starts_with("graph.json is not a JSON object: ")) << message;
}

TEST(ParseBytes, OnlyTheFormatIsAnEmptyGraph) {
  Result<Graph> g = ParseBytes(R"({"format": 1})");
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(g->format, 1);
  EXPECT_TRUE(g->variables.empty() && g->functions.empty() && g->nodes.empty() && g->links.empty() &&
              g->comments.empty() && g->screens.empty());
}

TEST(ParseBytes, ReadsEveryRecord) {
  // "Variables", "Nodes" and "ID" are capitalised on purpose: the format's own member names are
  // matched without regard to case, while free names such as "Free Name", "ANY" and "Main Screen"
  // must keep theirs.
  const std::string doc = R"({
    "format": 2,
    "Variables": [{"name": "count", "type": "number", "scope": "run", "default":  [1,  2.50] }],
    "functions": [{"name": "lookup", "inputs": [{"name": "q", "type": "text"}],
                   "outputs": [{"name": "r", "type": "json"}],
                   "nodes": [{"id": "f1", "card": "function.entry"}], "links": [],
                   "comments": [{"text": "inner", "at": [0, 0]}]}],
    "Nodes": [{"ID": "fetch", "card": "http.request", "config": {"Free Name": {"a": 1e2}, "url": "x"},
               "values": {"body": "caf\u00e9"}, "at": [10.5, -2], "comment": "note"}],
    "links": [{"from": "fetch.then", "to": "show.exec", "via": [[1, 2], [3, 4]]}],
    "comments": [{"text": "hello", "at": [5, 6], "size": [100, 50]}],
    "screens": {"Main Screen": {"values": [{"name": "items", "type": "list<record>"}], "title": "Films",
                "blocks": [{"id": "w", "kind": "section", "props": {"ANY": true},
                            "children": [{"id": "c", "kind": "text"}],
                            "repeat": {"over": "items", "as": "it"}, "visible": {"bind": "items", "not": true}}]}}
  })";
  Result<Graph> g = ParseBytes(doc);
  ASSERT_TRUE(g.has_value()) << g.error().Message();
  ASSERT_EQ(g->variables.size(), 1u);
  EXPECT_EQ(g->variables[0].default_value, "[1,  2.50]");  // the bytes as given
  ASSERT_EQ(g->functions.size(), 1u);
  EXPECT_EQ(g->functions[0].inputs[0].name, "q");
  EXPECT_EQ(g->functions[0].nodes[0].id, "f1");
  ASSERT_EQ(g->nodes.size(), 1u);
  const Node& n = g->nodes[0];
  EXPECT_EQ(n.id, "fetch");
  EXPECT_EQ(n.config.at("Free Name"), R"({"a": 1e2})");
  // Config, values and props hold raw JSON text, so the quotes and the escape stay as written and
  // 1e2 above does not become 100.
  EXPECT_EQ(n.values.at("body"), R"("caf\u00e9")");
  ASSERT_TRUE(n.at.has_value());
  EXPECT_EQ(*n.at, (Position{10.5, -2}));
  EXPECT_EQ(n.comment, "note");
  ASSERT_EQ(g->links[0].via.size(), 2u);
  EXPECT_EQ(g->links[0].via[1], (Position{3, 4}));
  EXPECT_EQ(g->comments[0].size, (Position{100, 50}));
  const Screen& s = g->screens.at("Main Screen");
  // The title is raw JSON too, quotes included, whereas a card's comment is decoded to plain text.
  EXPECT_EQ(s.title, R"("Films")");
  const Widget& w = s.blocks.at(0);
  EXPECT_EQ(w.props.at("ANY"), "true");
  EXPECT_EQ(w.children.at(0).kind, "text");
  EXPECT_EQ(w.repeat->as, "it");
  EXPECT_TRUE(w.visible->negate);
}

// Parsing does not tie screens and link paths to the declared format: under format 1 both are
// accepted, empty as well as filled.
TEST(ParseBytes, Format2FeaturesReadInFormat1) {
  for (const char* doc : {R"({"format": 1, "screens": {}})", R"({"format": 1, "links": [{"from": "a.b", "to": "c.exec", "via": []}]})",
                          R"({"format": 1, "screens": {"s": {"blocks": []}}})",
                          R"({"format": 1, "links": [{"from": "a.b", "to": "c.exec", "via": [[1, 2]]}]})"}) {
    EXPECT_TRUE(ParseBytes(doc).has_value()) << doc;
  }
}

// A null for a typed member counts as not given: the id stays empty and the position has no value.
// Members of config are raw, so there null is kept as a value of its own.
TEST(ParseBytes, NullsLeaveTheirZero) {
  Result<Graph> g = ParseBytes(R"({"format": 1, "nodes": [{"id": null, "at": null, "config": {"k": null}}], "links": null})");
  ASSERT_TRUE(g.has_value()) << g.error().Message();
  EXPECT_EQ(g->nodes[0].id, "");
  EXPECT_FALSE(g->nodes[0].at.has_value());
  EXPECT_EQ(g->nodes[0].config.at("k"), "null");  // a raw null is a value
}

TEST(Write, RoundTripsThroughTheReader) {
  const std::string doc = R"({"format": 2, "nodes": [{"id": "a", "card": "log.write", "config": {"b": {"x": [1.50, {}], "e": []}, "a": 1e2},
    "at": [480, 0.25]}], "links": [{"from": "a.then", "to": "b.exec"}], "screens": {"s": {"title": null, "blocks": []}},
    "comments": [{"text": "t\n\u0001", "at": [0, 0]}]})";
  Result<Graph> g = ParseBytes(doc);
  ASSERT_TRUE(g.has_value()) << g.error().Message();
  // The expected text fixes the layout: members in a set order (comments before screens, though
  // the input has them the other way round), config keys sorted, two blanks of indent and a final
  // newline. Inside a raw value the order stays, x before e, and numbers keep their digits, 1.50
  // and 1e2. Empty containers stay on one line.
  Result<std::string> out = Write(*g);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, R"({
  "format": 2,
  "nodes": [
    {
      "id": "a",
      "card": "log.write",
      "config": {
        "a": 1e2,
        "b": {
          "x": [
            1.50,
            {}
          ],
          "e": []
        }
      },
      "at": [
        480,
        0.25
      ]
    }
  ],
  "links": [
    {
      "from": "a.then",
      "to": "b.exec"
    }
  ],
  "comments": [
    {
      "text": "t\n\u0001",
      "at": [
        0,
        0
      ]
    }
  ],
  "screens": {
    "s": {
      "title": null,
      "blocks": []
    }
  }
}
)");
  Result<Graph> again = ParseBytes(*out);
  ASSERT_TRUE(again.has_value());
  // Writing what was read back must give the same bytes, so saving an unchanged graph again does
  // not alter it.
  EXPECT_EQ(*Write(*again), *out);
}

TEST(Write, RefusesWhatHasNoJSONForm) {
  Graph g;
  g.format = 1;
  // JSON has no way to write NaN, so the writer has to refuse the whole graph.
  g.nodes.push_back(Node{.id = "a", .at = Position{std::nan(""), 0}});
  EXPECT_FALSE(Write(g).has_value());
  // The position is cleared first, so that the second refusal can come from the malformed value
  // alone.
  g.nodes[0].at.reset();
  g.nodes[0].values["x"] = "{not json";
  EXPECT_FALSE(Write(g).has_value());
}

TEST(Error, TextAndJSON) {
  Error plain("config", "a whole number from 2 to 16");
  EXPECT_EQ(plain.Message(), "a whole number from 2 to 16");
  EXPECT_EQ(plain.ToJSON().dump(), R"({"code":"config","message":"a whole number from 2 to 16"})");

  Error located("pin", "no such pin");
  located.function = "lookup";
  located.node = "fetch";
  // Places run from the outside in: function, card, screen, widget, then the message.
  EXPECT_EQ(located.Message(), "function lookup: card fetch: no such pin");
  located.function.clear();
  located.screen = "home";
  located.widget = "w1";
  EXPECT_EQ(located.Message(), "card fetch: screen home: widget w1: no such pin");
  // Empty places are left out of both forms. In JSON the message stays bare, since each place has
  // a member of its own.
  EXPECT_EQ(located.ToJSON().dump(),
            R"({"code":"pin","message":"no such pin","node":"fetch","screen":"home","widget":"w1"})");

  // Recovered through wraps; any other error becomes syntax with its text.
  quillmere::Error wrapped = Errorf("described module: %w", NewError(located));
  EXPECT_EQ(CheckErrorOf(wrapped).code, "pin");
  Error other = CheckErrorOf(quillmere::Error::New("disk on fire"));
  EXPECT_EQ(other.code, "syntax");
  EXPECT_EQ(other.message, "disk on fire");
}

TEST(SplitPin, Cases) {
  struct Case {
    std::string_view ref, node, pin;
    bool ok;
  };
  // The split falls at the first dot, so "a.b.c" gives the node a and the pin b.c. A reference is
  // ok when both sides have text; a refused one still returns the part it had, as "a." returns a.
  const Case cases[] = {
      {"a.b", "a", "b", true}, {"a.b.c", "a", "b.c", true}, {"a", "a", "", false},
      {".b", "", "b", false},  {"a.", "a", "", false},      {"", "", "", false},
  };
  for (const Case& c : cases) {
    PinRef r = SplitPin(c.ref);
    EXPECT_EQ(r.node, c.node) << c.ref;
    EXPECT_EQ(r.pin, c.pin) << c.ref;
    EXPECT_EQ(r.ok, c.ok) << c.ref;
  }
}

}  // namespace
}  // namespace quillmere::blueprint
