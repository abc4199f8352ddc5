/*
 * Runs the graph checker over small graphs and compares what comes back with the refusal or the
 * compiled program expected. Most tests are tables: a row builds a graph with B, may edit the
 * finished graph, and CheckCases passes it to Check and compares code, message, function and node.
 * The remaining tests go below or beyond that: PinRules calls the cards' pin functions against a
 * hand-built Program, LiteralTypes calls LiteralType, and others look into a compiled Program,
 * check a deep graph or check from several threads. Refusal messages are compared as whole texts,
 * so rewording one in the checker means changing its row here.
 */
#include "blueprint/check.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <functional>
#include <thread>

#include "base/format.h"
#include "blueprint/build/build.h"
#include "blueprint/outcomes.h"

namespace quillmere::blueprint {
namespace {

using build::B;
using Texts = std::vector<std::string>;

// What a refusal must be: code, message, function, node.
struct Want {
  // An empty node means the refusal belongs to no single card, as for "65 functions". An empty
  // function stands for the main graph or the graph as a whole; "an event in a function" expects
  // "f" and "t" because the card t stands in f.
  std::string code, message, function, node;
};

// One row of a table. The make step runs on an empty builder and the edit on the finished graph,
// so an edit may index nodes, links or functions that make has created, in the order make created
// them.
struct Case {
  std::string name;
  std::function<void(B&)> make;  // the graph
  std::optional<Want> want;       // none: accepted
  std::function<void(Graph&)> edit = nullptr;  // changes the builder cannot write
};

// Rows do not share a builder or a graph, so their order carries no meaning. The environment is
// shared by the whole table, and the default one declares no settings, surfaces or images.
void CheckCases(const std::vector<Case>& cases, const Env& env = {}) {
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    B b;
    c.make(b);
    Graph g = b.graph();
    // The edit comes after the builder is done and before Check, working on the local graph. It is
    // how a row gets shapes such as a repeated card id or a link without a dot.
    if (c.edit) c.edit(g);
    Result<Program> p = Check(g, env);
    if (!c.want) {
      // An unexpected refusal is printed as JSON and the table goes on with the next row.
      EXPECT_TRUE(p.has_value()) << CheckErrorOf(p.error()).ToJSON().dump();
      continue;
    }
    // This assertion returns from CheckCases, so a row that is accepted against expectation also
    // ends the table: later rows are not run until it is mended. Going on would read the error of
    // a result that holds a program.
    ASSERT_FALSE(p.has_value());
    testing::ExpectCheckError(p.error(), c.want->code, c.want->message, c.want->function, c.want->node);
  }
}

// A function f with the given parameters whose body is an entry followed by the body.
void Fn(B& b, const std::string& name, std::vector<Param> in, std::vector<Param> out,
        const std::function<void(B&)>& body = [](B& f) { f.N("in", "function.entry"); }) {
  // A body that is passed replaces the default one, so it has to place its own function.entry. The
  // "no entry" row relies on this: its body holds just date.now and the function is refused.
  b.Func(name, std::move(in), std::move(out), body);
}

// The names p0, p1 and so on are distinct and well formed, so a row with 17 of them can be refused
// for their number and not for a bad or repeated name.
std::vector<Param> Params(int n) {
  std::vector<Param> out;
  for (int k = 0; k < n; k++) out.push_back({Sprintf("p%d", k), "text"});
  return out;
}

// Limits are mostly tested from both sides of the edge: a card comment of 500 bytes passes and one
// of 501 does not, 16 parameters pass and 17 do not. The names A1, _x, 1a and F show what a name
// may not begin with: a capital, an underscore or a digit.
TEST(Check, LimitsAndDeclarations) {
  // Lower-case letters throughout, so the length of 33 is the one thing that can make this
  // variable name bad.
  const std::string n33(33, 'a');
  // Some rows fix the order of the checks. The graph with 201 comments of 3000 bytes breaks two
  // limits, and the count must be the one reported. Parameter names must be unique among inputs
  // and among outputs separately: x twice as an input is refused, x once on either side is
  // accepted.
  std::vector<Case> cases{
      {"200 comments of 2000 bytes", [](B& b) { b.N("a", "text.length", {}, {{"text", "x"}}); }, std::nullopt,
       [](Graph& g) { g.comments.assign(200, Comment{std::string(2000, 'c'), {}, {}}); }},
      {"201 comments are counted before their length",
       [](B&) {}, Want{"too_large", "200 comments at most", "", ""},
       [](Graph& g) { g.comments.assign(201, Comment{std::string(3000, 'c'), {}, {}}); }},
      {"a function's comment of 2001 bytes", [](B& b) { Fn(b, "f", {}, {}); }, Want{"too_large", "a comment of 2000 bytes at most", "", ""},
       [](Graph& g) { g.functions[0].comments.push_back(Comment{std::string(2001, 'c'), {}, {}}); }},
      {"a card comment of 500 bytes", [](B& b) { b.N("a", "text.length", {}, {{"text", "x"}}); }, std::nullopt,
       [](Graph& g) { g.nodes[0].comment = std::string(500, 'c'); }},
      {"a card comment of 501 bytes", [](B& b) { b.N("a", "text.length", {}, {{"text", "x"}}); },
       Want{"too_large", "a comment of 500 bytes at most", "", "a"},
       [](Graph& g) { g.nodes[0].comment = std::string(501, 'c'); }},
      {"65 functions", [](B& b) { for (int k = 0; k < 65; k++) Fn(b, Sprintf("f%d", k), {}, {}); },
       Want{"too_large", "64 functions at most", "", ""}},
      {"129 variables", [](B& b) { for (int k = 0; k < 129; k++) b.Var(Sprintf("v%d", k), "text", "run"); },
       Want{"too_large", "128 variables at most", "", ""}},
      {"variable a", [](B& b) { b.Var("a", "number", "run", 3); }, std::nullopt},
      {"variable A1", [](B& b) { b.Var("A1", "text", "run"); }, Want{"name", R"(bad or repeated variable name "A1")", "", ""}},
      {"variable _x", [](B& b) { b.Var("_x", "text", "run"); }, Want{"name", R"(bad or repeated variable name "_x")", "", ""}},
      {"variable 1a", [](B& b) { b.Var("1a", "text", "run"); }, Want{"name", R"(bad or repeated variable name "1a")", "", ""}},
      {"variable of 33 letters", [&](B& b) { b.Var(n33, "text", "run"); },
       Want{"name", Sprintf("bad or repeated variable name %q", n33), "", ""}},
      {"variable twice", [](B& b) { b.Var("a", "text", "run"); b.Var("a", "text", "module"); },
       Want{"name", R"(bad or repeated variable name "a")", "", ""}},
      {"variable of no type", [](B& b) { b.Var("a", "list<secret>", "run"); },
       Want{"type", R"(variable a: type "list<secret>": no list of secrets)", "", ""}},
      {"variable of no scope", [](B& b) { b.Var("a", "text", "forever"); },
       Want{"config", "variable a: scope is run, session, subject or module", "", ""}},
      {"secret per person", [](B& b) { b.Var("a", "secret", "subject"); },
       Want{"secret_leak", "variable a: a secret is never kept per person", "", ""}},
      {"secret of the module", [](B& b) { b.Var("a", "secret", "module"); }, std::nullopt},
      {"secret with a default", [](B& b) { b.Var("a", "secret", "module", "hunter2"); },
       Want{"secret_leak", "variable a: a secret has no default", "", ""}},
      {"bad default", [](B& b) { b.Var("a", "number", "run", "x"); },
       Want{"type", "variable a: default: a number is expected", "", ""}},
      {"16 parameters", [](B& b) { Fn(b, "f", Params(16), {}); }, std::nullopt},
      {"17 parameters", [](B& b) { Fn(b, "f", Params(17), {}); },
       Want{"too_large", "function f: 16 parameters at most", "", ""}},
      {"an input named exec", [](B& b) { Fn(b, "f", {{"exec", "text"}}, {}); },
       Want{"name", R"(function f: bad or repeated parameter "exec")", "", ""}},
      {"an input twice", [](B& b) { Fn(b, "f", {{"x", "text"}, {"x", "number"}}, {}); },
       Want{"name", R"(function f: bad or repeated parameter "x")", "", ""}},
      {"an input and an output named x", [](B& b) { Fn(b, "f", {{"x", "text"}}, {{"x", "text"}}); }, std::nullopt},
      {"a parameter of no type", [](B& b) { Fn(b, "f", {{"x", "T"}}, {}); },
       Want{"type", R"(function f: unknown type "T")", "", ""}},
      {"function F", [](B& b) { Fn(b, "F", {}, {}); }, Want{"name", R"(bad or repeated function name "F")", "", ""}},
      {"function twice", [](B& b) { Fn(b, "f", {}, {}); Fn(b, "f", {}, {}); },
       Want{"name", R"(bad or repeated function name "f")", "", ""}},
  };
  // No environment is passed, as the declarations here do not depend on the manifest.
  CheckCases(cases);
}

// Sets the graph format and puts the given number of equal points on the first link, so the graph
// needs at least one link. Format 1 with 1 point is refused for its format, format 2 with 16
// points is accepted, and 17 points break the limit per wire.
void Via(Graph& g, int format, size_t points) {
  g.format = format;
  g.links[0].via.assign(points, Position{1, 2});
}

// The smallest graph with a data link. The arrow in a value makes the builder write a link, here
// a.list to b.list, in place of a literal; it is links[0], which the edits of several rows then
// damage.
void TwoCards(B& b) {
  b.N("a", "text.split", {}, {{"text", "x"}, {"separator", ","}});
  b.N("b", "text.join", {}, {{"list", "←a.list"}});
}

TEST(Check, CardsAndLinks) {
  // One letter and then 47 or 48 more give ids of 48 and 49 bytes, the last length accepted and
  // the first refused.
  const std::string id48 = "a" + std::string(47, 'b'), id49 = "a" + std::string(48, 'b');
  // The rows also fix which card gets the blame. A bad or doubled output is reported on the card
  // the link leaves, a bad or doubled input on the card it enters. A link whose ends cannot be
  // resolved to cards names no card, and its text stands in the message instead.
  std::vector<Case> cases{
      {"a point in format 1", TwoCards, Want{"format", "points on a wire need graph format 2", "", ""},
       [](Graph& g) { Via(g, 1, 1); }},
      {"16 points in format 2", TwoCards, std::nullopt, [](Graph& g) { Via(g, 2, 16); }},
      {"17 points in format 2", TwoCards, Want{"too_large", "16 points at most on a wire", "", ""},
       [](Graph& g) { Via(g, 2, 17); }},
      {"an id of 48", [&](B& b) { b.N(id48, "date.now"); }, std::nullopt},
      {"an id of 49", [&](B& b) { b.N(id49, "date.now"); },
       Want{"name", Sprintf("bad or repeated card id %q", id49), "", id49}},
      {"an id in main and in a function",
       [](B& b) {
         // Card ids are unique within one unit, so the main graph and the function f may each have
         // a card a.
         b.N("a", "date.now");
         Fn(b, "f", {}, {}, [](B& f) {
           f.N("in", "function.entry");
           f.N("a", "date.now");
         });
       },
       std::nullopt},
      {"an id twice", [](B& b) { b.N("a", "date.now"); }, Want{"name", R"(bad or repeated card id "a")", "", "a"},
       [](Graph& g) { g.nodes.push_back(g.nodes[0]); }},
      {"an unknown card", [](B& b) { b.N("a", "text.shout"); },
       Want{"unknown_card", R"(no card "text.shout" in format 2)", "", "a"}},
      {"an event in a function", [](B& b) { Fn(b, "f", {}, {}, [](B& f) { f.N("in", "function.entry"); f.N("t", "event.check"); }); },
       Want{"flow", "card event.check cannot stand here", "f", "t"}},
      {"an entry in the main graph", [](B& b) { b.N("in", "function.entry"); },
       Want{"flow", "card function.entry cannot stand here", "", "in"}},
      {"two entries", [](B& b) { Fn(b, "f", {}, {}, [](B& f) { f.N("a", "function.entry"); f.N("b", "function.entry"); }); },
       Want{"flow", "a function has one entry", "f", "b"}},
      {"no entry", [](B& b) { Fn(b, "f", {}, {}, [](B& f) { f.N("a", "date.now"); }); },
       Want{"flow", "the function has no entry card", "f", ""}},
      {"a bad configuration", [](B& b) { b.N("t", "event.timer", {{"every_min", 14}}); },
       Want{"config", R"(setting "every_min": a whole number from 15 to 10080)", "", "t"}},
      {"a pin rule's refusal", [](B& b) { b.N("g", "store.get", {{"scope", "module"}, {"type", "secret"}}); },
       Want{"secret_leak", "a secret is never kept", "", "g"}},
      {"a link without a dot", TwoCards, Want{"pin", R"(link "a" → "b.list": write node.pin)", "", ""},
       [](Graph& g) { g.links[0].from = "a"; }},
      {"a link without a pin", TwoCards, Want{"pin", R"(link "a." → "b.list": write node.pin)", "", ""},
       [](Graph& g) { g.links[0].from = "a."; }},
      {"a link without a card", TwoCards, Want{"pin", R"(link "a.list" → ".list": write node.pin)", "", ""},
       [](Graph& g) { g.links[0].to = ".list"; }},
      {"a link to a card of another unit",
       [](B& b) {
         // The card x exists, but inside f, while the edit adds the link to the main graph. Links
         // are resolved among the cards of their own unit, hence "no such card".
         Fn(b, "f", {}, {}, [](B& f) { f.N("in", "function.entry"); f.N("x", "text.join"); });
         b.N("a", "text.split", {}, {{"text", "x"}, {"separator", ","}});
       },
       Want{"pin", "link a.list → x.list: no such card", "", ""},
       [](Graph& g) { g.links.push_back({"a.list", "x.list", {}}); }},
      {"no execution output", [](B& b) { b.N("c", "event.check"); b.N("r", "return.check", {{"state", "ok"}}); b.Then({"c.next", "r"}); },
       Want{"pin", R"(no execution output "next")", "", "c"}},
      {"an execution link into a pure card", [](B& b) { b.N("c", "event.check"); b.N("n", "date.now"); b.Then({"c", "n"}); },
       Want{"pin", "this card has no execution input", "", "n"}},
      {"an execution link into an event card", [](B& b) { b.N("c", "event.check"); b.N("t", "event.timer", {{"every_min", 15}}); b.Then({"c", "t"}); },
       Want{"pin", "this card has no execution input", "", "t"}},
      {"one execution output into two cards",
       [](B& b) {
         // An execution output has one successor. The second Then gives c.then another target, and
         // the refusal falls on c; a flow.sequence is the way to run two branches.
         b.N("c", "event.check");
         b.N("r", "return.check", {{"state", "ok"}});
         b.N("s", "return.check", {{"state", "error"}});
         b.Then({"c", "r"});
         b.Then({"c", "s"});
       },
       Want{"pin", R"(execution output "then" leads to one card only: use a sequence)", "", "c"}},
      {"two execution links into one card",
       [](B& b) {
         // The reverse is allowed: an execution input may take several links. With a count of 2
         // the sequence has the outputs then_1 and then_2, and both lead to r.
         b.N("c", "event.check");
         b.N("q", "flow.sequence", {{"count", 2}});
         b.N("r", "return.check", {{"state", "ok"}});
         b.Then({"c", "q"});
         b.Then({"q.then_1", "r"});
         b.Then({"q.then_2", "r"});
       },
       std::nullopt},
      {"an execution output into a data input",
       [](B& b) { b.N("c", "event.check"); b.N("r", "return.check", {{"state", "ok"}}, {{"message", "←c.then"}}); },
       Want{"type", R"(execution output "then" goes to an exec input)", "", "c"}},
      {"no output", [](B& b) { b.N("a", "date.now"); b.N("f", "date.format", {{"format", "date"}}, {{"date", "←a.when"}}); },
       Want{"pin", R"(no output "when")", "", "a"}},
      {"no input", [](B& b) { b.N("a", "date.now"); b.N("f", "date.format", {{"format", "date"}}, {{"day", "←a.date"}}); },
       Want{"pin", R"(no input "day")", "", "f"}},
      {"two links into one input",
       [](B& b) {
         // The builder call gives f.date its link from a, and the edit appends a second one from
         // z. Both cards yield a date, so the types agree and the number of links is what gets
         // refused.
         b.N("a", "date.now");
         b.N("z", "date.now");
         b.N("f", "date.format", {{"format", "date"}}, {{"date", "←a.date"}});
       },
       Want{"pin", R"(input "date" has two links)", "", "f"},
       [](Graph& g) { g.links.push_back({"z.date", "f.date", {}}); }},
  };
  CheckCases(cases);
}

// Places the generic card s. Its type T can come from the setting "type", from a linked input or
// from a literal value, and the rows that use this helper try these in turn.
void Select(B& b, const build::Values& config, const build::Values& values) {
  b.N("s", "value.select", config, values);
}

TEST(Check, Types) {
  // When neither a setting nor a link decides T, a literal can: 3, true, an object and "x" each
  // settle it. The literals [1] and null do not, and the card is refused even though if_false
  // holds the number 2.
  std::vector<Case> cases{
      {"select by its type", [](B& b) { Select(b, {{"type", "number"}}, {{"condition", true}, {"if_true", 1}, {"if_false", 2}}); },
       std::nullopt},
      {"select by its type, a text value",
       [](B& b) { Select(b, {{"type", "date"}}, {{"condition", true}, {"if_true", "x"}, {"if_false", 2}}); },
       Want{"type", R"(value of "if_true": a date is expected, as 2026-11-08T12:00:00Z)", "", "s"}},
      {"select by links that disagree",
       [](B& b) {
         // Two sources of different types feed one T. The text arriving at if_true stands, so the
         // number from n.length is the one refused, on if_false.
         b.N("t", "text.join", {}, {{"list", nlohmann::ordered_json::array()}});
         b.N("n", "text.length", {}, {{"text", "x"}});
         Select(b, {}, {{"condition", true}, {"if_true", "←t.text"}, {"if_false", "←n.length"}});
       },
       Want{"type", R"(input "if_false" is number where text is expected)", "", "s"}},
      {"select by a number", [](B& b) { Select(b, {}, {{"condition", true}, {"if_true", 3}, {"if_false", 4}}); }, std::nullopt},
      {"select by a truth value", [](B& b) { Select(b, {}, {{"condition", true}, {"if_true", true}, {"if_false", false}}); },
       std::nullopt},
      {"select by an object",
       [](B& b) { Select(b, {}, {{"condition", true}, {"if_true", nlohmann::ordered_json::object()}, {"if_false", nlohmann::ordered_json::object()}}); },
       std::nullopt},
      {"select by a text", [](B& b) { Select(b, {}, {{"condition", true}, {"if_true", "x"}, {"if_false", "y"}}); }, std::nullopt},
      {"select by a list", [](B& b) { Select(b, {}, {{"condition", true}, {"if_true", nlohmann::ordered_json::array({1})}, {"if_false", 2}}); },
       Want{"type", "the type of this card is unknown: link an input, or set its type", "", "s"}},
      {"select by null", [](B& b) { Select(b, {}, {{"condition", true}, {"if_true", nullptr}, {"if_false", 2}}); },
       Want{"type", "the type of this card is unknown: link an input, or set its type", "", "s"}},
      {"a list from a list of texts",
       [](B& b) {
         // T is worked out through the list: text.split yields list<text>, which makes list.get's
         // item a text, and text.length accepts it. Leaving T unresolved would break the link from
         // g to n.
         b.N("l", "text.split", {}, {{"text", "a,b"}, {"separator", ","}});
         b.N("g", "list.get", {}, {{"list", "←l.list"}, {"index", 0}});
         b.N("n", "text.length", {}, {{"text", "←g.item"}});
       },
       std::nullopt},
      {"a list from a text",
       [](B& b) {
         // A plain text gives no element type to bind, so the message shows the pin's declared
         // type, list<T>, with T still open.
         b.N("t", "text.join", {}, {{"list", nlohmann::ordered_json::array()}});
         b.N("g", "list.get", {}, {{"list", "←t.text"}, {"index", 0}});
       },
       Want{"type", R"(input "list" takes list<T>, not text)", "", "g"}},
      {"a text where a number goes",
       [](B& b) {
         b.N("t", "text.join", {}, {{"list", nlohmann::ordered_json::array()}});
         b.N("m", "number.round", {{"op", "abs"}}, {{"a", "←t.text"}});
       },
       Want{"type", R"(input "a" takes number, not text)", "", "m"}},
      {"a secret into T",
       [](B& b) {
         // The environment declares "token" as a secret, so k.value has the type secret. A T input
         // does not simply take on that type: the link is refused as a leak and not as a type
         // mismatch.
         b.N("k", "settings.get", {{"key", "token"}});
         Select(b, {}, {{"condition", true}, {"if_true", "←k.value"}, {"if_false", "x"}});
       },
       Want{"secret_leak", R"(a secret cannot go into "if_true")", "", "s"}},
      {"a secret into a text",
       [](B& b) {
         b.N("k", "settings.get", {{"key", "token"}});
         b.N("n", "text.length", {}, {{"text", "←k.value"}});
       },
       Want{"secret_leak", R"(a secret cannot go into "text": only into a request's header or body)", "", "n"}},
      {"a text into a secret",
       [](B& b) {
         // The rule runs one way. A secret may not flow into a text, but a text may flow into a
         // secret input.
         b.N("t", "text.join", {}, {{"list", nlohmann::ordered_json::array()}});
         b.N("i", "secret.is_set", {}, {{"secret", "←t.text"}});
       },
       std::nullopt},
      {"a value on a linked input",
       [](B& b) {
         // The builder call links n.text, and the edit then adds a literal to the same input. Node
         // 1 is n because t is placed first, and values hold JSON text, hence the inner quotes.
         b.N("t", "text.join", {}, {{"list", nlohmann::ordered_json::array()}});
         b.N("n", "text.length", {}, {{"text", "←t.text"}});
       },
       Want{"pin", R"(input "text" is linked and has a value)", "", "n"},
       [](Graph& g) { g.nodes[1].values["text"] = "\"x\""; }},
      {"a value for no input", [](B& b) { b.N("n", "text.length", {}, {{"text", "x"}, {"size", 3}}); },
       Want{"pin", R"(a value for input "size", which this card does not have)", "", "n"}},
      {"an input without link or value", [](B& b) { b.N("n", "text.length"); },
       Want{"unlinked", R"(input "text" needs a link or a value)", "", "n"}},
      {"an optional input left alone", [](B& b) { b.N("j", "text.join", {}, {{"list", nlohmann::ordered_json::array()}}); },
       std::nullopt},
      {"a loop of data links", [](B& b) {
         // The link names b before b is placed, so the builder does not need its target to exist
         // yet. The two cards feed each other, and the refusal is expected on a.
         b.N("a", "text.split", {}, {{"text", "←b.text"}, {"separator", ","}});
         b.N("b", "text.join", {}, {{"list", "←a.list"}});
       },
       Want{"cycle", "a loop of data links: a value cannot depend on itself", "", "a"}},
      {"a loop of execution links",
       [](B& b) {
         // The chain runs c, l1, l2 and back to l1. Two links into l1 are allowed in themselves,
         // so it is the way back that is refused, on the card where the loop closes.
         b.N("c", "event.check");
         b.N("l1", "log.write", {{"level", "info"}}, {{"message", "1"}});
         b.N("l2", "log.write", {{"level", "info"}}, {{"message", "2"}});
         b.Then({"c", "l1", "l2", "l1"});
       },
       Want{"cycle", "a loop of execution links: only “for each” repeats, over a bounded list", "", "l1"}},
  };
  Env env;
  // Maps a setting's key to its kind. Without this entry the rows that read "token" would fail on
  // an unknown setting before reaching the rule about secrets.
  env.settings = {{"token", "secret"}};
  CheckCases(cases, env);
}

// An event card, then a card, then a return card for it.
void Answered(B& b, const std::string& event, const build::Values& event_cfg, const std::string& ret,
              const build::Values& ret_cfg, const build::Values& ret_values = {}) {
  // The ids e and r are fixed, so rows expect their refusals on r and give other ids to the cards
  // they add themselves. A value with an arrow, such as v.value, refers to a card that the row
  // places.
  b.N("e", event, event_cfg);
  b.N("r", ret, ret_cfg, ret_values);
  b.Then({"e", "r"});
}

TEST(Check, Flow) {
  const build::Values refusal = {{"message", "no"}};
  // A return card is judged by the events whose flow reaches it. With no event leading to it, it
  // is accepted; with the wrong one, the message names the event that reaches it. The kinds of
  // refusal depend on the role as well: quota is accepted for subtitles and refused for metadata.
  std::vector<Case> cases{
      {"a page for a timer",
       [](B& b) {
         // A variable of type blocks supplies a value of the right type, so the page card is
         // complete and the event is all that is left to refuse.
         b.Var("page", "blocks", "run");
         b.N("v", "var.get", {{"name", "page"}});
         Answered(b, "event.timer", {{"every_min", 60}}, "return.page", {}, {{"blocks", "←v.value"}});
       },
       Want{"flow", "return.page answers event.surface_render, not event.timer", "", "r"}},
      {"a transfer's state for its status",
       [](B& b) {
         Answered(b, "event.transfer_status", {}, "return.transfer", {});
         // This event leads to no card, and the graph is still accepted; r is judged by the status
         // event that runs it.
         b.N("add", "event.transfer_add");
       },
       std::nullopt},
      {"results for a transfer",
       [](B& b) { Answered(b, "event.transfer_add", {}, "return.results", {}, {{"results", nlohmann::ordered_json::array()}}); },
       Want{"flow", "return.results answers event.search, not event.transfer_add", "", "r"}},
      {"a return card no event reaches", [](B& b) { b.N("r", "return.check", {{"state", "ok"}}); }, std::nullopt},
      {"a refusal of the check",
       [&](B& b) { Answered(b, "event.check", {}, "return.refusal", {}, refusal); },
       Want{"flow", "a refusal answers a request of the server (a role's event), not event.check", "", "r"}},
      {"quota for metadata",
       [&](B& b) { Answered(b, "event.metadata_search", {}, "return.refusal", {{"kind", "quota"}}, refusal); },
       Want{"flow", R"(the metadata role has no refusal "quota")", "", "r"}},
      {"quota for subtitles",
       [&](B& b) {
         Answered(b, "event.subtitles_search", {}, "return.refusal", {{"kind", "quota"}}, refusal);
         b.N("fetch", "event.subtitles_fetch");
       },
       std::nullopt},
      {"any kind for search",
       [&](B& b) { Answered(b, "event.search", {}, "return.refusal", {{"kind", "not_premium"}}, refusal); },
       std::nullopt},
      {"unavailable for the channels",
       [&](B& b) { Answered(b, "event.tv_channels", {}, "return.refusal", {{"kind", "unavailable"}}, refusal); },
       std::nullopt},
      {"a refusal without kind",
       [&](B& b) {
         Answered(b, "event.music_search", {}, "return.refusal", {}, refusal);
         b.N("cover", "event.music_cover");
       },
       std::nullopt},
  };
  // A card run by a search and a timer, reading what only the search has run.
  auto shared = [](const std::string& message) {
    // The message is captured by value because the returned function is stored in the table and
    // runs in CheckCases, long after the argument of shared is gone.
    return [message](B& b) {
      b.Var("last", "text", "run");
      b.N("s", "event.search");
      b.N("t", "event.timer", {{"every_min", 15}});
      // This card runs when the search does and passes the query on as its value output, so
      // reading v.value requires v to have run first.
      b.N("v", "var.set", {{"name", "last"}}, {{"value", "←s.query"}});
      // A pure card between v and the reader. It is not run by the flow itself, so whether it can
      // be read depends on what it reads in turn.
      b.N("p", "text.format", {{"template", "{x}"}}, {{"x", "←v.value"}});
      b.N("j", "log.write", {{"level", "info"}}, {{"message", message}});
      // From s the flow is v and then j, so v.value exists when j starts. The next link lets the
      // timer start j directly, with neither s nor v having run, and one such event is enough for
      // a refusal.
      b.Then({"s", "v", "j"});
      b.Then({"t", "j"});
    };
  };
  cases.push_back({"reading across events", shared("←v.value"),
                   Want{"flow", "it reads a value of v, which has not run when t starts it", "", "j"}});
  // Expects v in the message and not p: the check looks through the pure card to the statement or
  // event behind it.
  cases.push_back({"reading across events through a pure card", shared("←p.text"),
                   Want{"flow", "it reads a value of v, which has not run when t starts it", "", "j"}});
  cases.push_back({"reading the event's own output", shared("←s.query"),
                   Want{"flow", "it reads a value of s, which has not run when t starts it", "", "j"}});
  // Here a single event leads to both readers, and the chain s, v, j, k runs v before k reads it.
  // The same reads are therefore accepted.
  cases.push_back({"reading what the one event has run",
                   [](B& b) {
                     b.Var("last", "text", "run");
                     b.N("s", "event.search");
                     b.N("v", "var.set", {{"name", "last"}}, {{"value", "←s.query"}});
                     b.N("j", "log.write", {{"level", "info"}}, {{"message", "←s.query"}});
                     b.N("k", "log.write", {{"level", "info"}}, {{"message", "←v.value"}});
                     b.Then({"s", "v", "j", "k"});
                   },
                   std::nullopt});
  CheckCases(cases);
}

TEST(Check, FunctionsAndCalls) {
  // Builds functions f1 to f<depth>, each calling the next. Depth 8 gives f1 to f8 and is
  // accepted, depth 9 is refused; the call from the main graph to f1 is not counted as a level.
  auto chain = [](int depth) {
    return [depth](B& b) {
      // The deepest function is declared first, so a callee exists before its caller. The checker
      // does not insist on that order: in the row where f and g call each other, f names g before
      // g is declared.
      for (int k = depth; k >= 1; k--) {
        Fn(b, Sprintf("f%d", k), {}, {}, [k, depth](B& f) {
          f.N("in", "function.entry");
          // The last function makes no call, which ends the chain. Without this test it would call
          // a function that does not exist and be refused for that.
          if (k < depth) {
            f.N("c", "function.call", {{"function", Sprintf("f%d", k + 1)}});
            f.Then({"in", "c"});
          }
        });
      }
      b.N("c", "function.call", {{"function", "f1"}});
    };
  };
  std::vector<Case> cases{
      {"calls eight deep", chain(8), std::nullopt},
      {"calls nine deep", chain(9), Want{"recursion", "functions nested 9 deep, 8 at most", "", ""}},
      {"a function calling itself",
       [](B& b) {
         // No execution link leads from the entry to the call, and it is refused all the same:
         // recursion is judged by the calls a function contains, not by whether the flow reaches
         // them.
         Fn(b, "f", {}, {}, [](B& f) {
           f.N("in", "function.entry");
           f.N("c", "function.call", {{"function", "f"}});
         });
       },
       Want{"recursion", "a function calls itself: it could never end", "f", ""}},
      {"two functions calling each other",
       [](B& b) {
         // The loop passes through both functions, but a single refusal is expected, placed on f
         // and on no card.
         Fn(b, "f", {}, {}, [](B& f) {
           f.N("in", "function.entry");
           f.N("c", "function.call", {{"function", "g"}});
         });
         Fn(b, "g", {}, {}, [](B& f) {
           f.N("in", "function.entry");
           f.N("c", "function.call", {{"function", "f"}});
         });
       },
       Want{"recursion", "a function calls itself: it could never end", "f", ""}},
      {"a call of no function", [](B& b) { b.N("c", "function.call", {{"function", "x"}}); },
       Want{"config", R"(no function "x")", "", "c"}},
      {"a function reading across its entry",
       [](B& b) {
         // The entry's outputs are the function's inputs, and the return card's inputs are its
         // outputs. The return reads in.a through the pure card len, which is allowed because the
         // entry has run before anything it starts, just as an event has.
         Fn(b, "f", {{"a", "text"}}, {{"n", "number"}}, [](B& f) {
           f.N("in", "function.entry");
           f.N("len", "text.length", {}, {{"text", "←in.a"}});
           f.N("out", "function.return", {}, {{"n", "←len.length"}});
           f.Then({"in", "out"});
         });
         b.N("c", "function.call", {{"function", "f"}}, {{"a", "x"}});
       },
       std::nullopt},
  };
  CheckCases(cases);
}

// Every pin rule, as the checker resolves it: the configuration, then the rule, its
// refusal coded as the checker codes it.
TEST(Check, PinRules) {
  // Put together by hand and not by Check, this program holds just the names and types that the
  // rows look up: two functions, a variable and a screen.
  Program prog;
  Unit f;
  f.name = "f";
  f.inputs = {{"a", kText}, {"b", kNumber}};
  f.outputs = {{"r", kBool}};
  prog.functions.emplace("f", std::move(f));
  // A function without parameters, to show that its entry and return cards then have no data pins.
  Unit empty;
  empty.name = "g";
  prog.functions.emplace("g", std::move(empty));
  prog.variables.emplace("total", CVar{"total", kNumber, "run", 0.0});
  // The screen's holes become the inputs of return.screen, in this order: title:text and then
  // rows:list<record>.
  prog.screens["home"] = CScreen{"home", {{"title", kText}, {"rows", ListOf(kRecord)}}};
  Env env;
  // The kind of a setting decides the type that settings.get yields: in the rows below choice
  // gives text and int gives number.
  env.settings = {{"pick", "choice"}, {"count", "int"}, {"token", "secret"}};

  struct Rule {
    std::string kind;
    // Settings in their stored form, as JSON text: a number is written 3, while a text carries its
    // own quotes.
    RawMap cfg;
    const char* unit;  // the function being compiled, or null for the main graph
    // Pins are written as name:type, with a question mark after an optional one. Order counts,
    // since the lists are compared as they stand.
    Texts inputs, outputs, exec;
    // An empty error means the rule must succeed, and then the pin lists are compared; otherwise
    // the lists of the row are not looked at.
    std::string code, error;
  };
  // Pins follow from settings. The template "{a} {b} {a}" has three holes but gives two inputs, a
  // and b, since a repeated name is one pin. Three cases on a switch give case_1 to case_3 and
  // default. The fields ["b", "a"] keep their written order and are not sorted.
  const std::vector<Rule> rules{
      {"flow.sequence", {{"count", "3"}}, nullptr, {}, {}, {"then_1", "then_2", "then_3"}},
      {"flow.switch", {{"cases", R"(["x", "y", "z"])"}}, nullptr, {"value:text"}, {}, {"case_1", "case_2", "case_3", "default"}},
      {"text.format", {{"template", R"("{a} {b} {a}")"}}, nullptr, {"a:any", "b:any"}, {"text:text"}, {}},
      {"text.format", {{"template", R"("static")"}}, nullptr, {}, {"text:text"}, {}},
      {"text.format", {{"template", R"({"fr": "{a}", "en": "{b}"})"}}, nullptr, {}, {}, {}, "config", "every language has the same {holes}"},
      {"text.regex", {{"pattern", R"("x")"}, {"op", R"("find")"}}, nullptr, {"text:text"}, {"found:text", "ok:bool"}, {}},
      {"convert.to", {{"to", R"("date")"}}, nullptr, {"value:any"}, {"value:date"}, {}},
      {"list.make", {}, nullptr, {}, {"list:list<T>"}, {}},
      {"list.make", {{"count", "2"}}, nullptr, {"item_1:T?", "item_2:T?"}, {"list:list<T>"}, {}},
      {"record.make", {{"fields", R"(["b", "a"])"}}, nullptr, {"b:any?", "a:any?"}, {"record:record"}, {}},
      {"record.get", {{"field", R"("x")"}, {"type", R"("text")"}}, nullptr, {"record:record"}, {"value:text", "ok:bool"}, {}},
      {"record.get", {{"field", R"("x")"}, {"type", R"("blocks")"}}, nullptr, {}, {}, {}, "config", "a record holds no blocks"},
      {"store.get", {{"scope", R"("module")"}, {"type", R"("list<record>")"}}, nullptr, {"key:text"}, {"value:list<record>", "ok:bool"}, {}},
      {"store.get", {{"scope", R"("module")"}, {"type", R"("secret")"}}, nullptr, {}, {}, {}, "secret_leak", "a secret is never kept"},
      {"var.get", {{"name", R"("total")"}}, nullptr, {}, {"value:number"}, {}},
      {"var.set", {{"name", R"("nope")"}}, nullptr, {}, {}, {}, "config", R"(no variable "nope")"},
      {"settings.get", {{"key", R"("pick")"}}, nullptr, {}, {"value:text"}, {}},
      {"settings.get", {{"key", R"("count")"}}, nullptr, {}, {"value:number"}, {}},
      {"settings.get", {{"key", R"("missing")"}}, nullptr, {}, {}, {}, "setting", R"(the manifest has no setting "missing")"},
      {"secret.matches", {{"pattern", R"("[0-9a-f]{32}")"}}, nullptr, {"secret:secret"}, {"result:bool"}, {}},
      {"secret.format", {{"template", R"("Bearer {key}")"}}, nullptr, {"key:secret"}, {"secret:secret"}, {}},
      {"return.screen", {{"surface", R"("home")"}}, nullptr, {"title:text", "rows:list<record>"}, {}, {}},
      {"return.screen", {{"surface", R"("notes")"}}, nullptr, {}, {}, {}, "config", R"(no screen "notes" is drawn: draw it in the Screens tab)"},
      {"function.call", {{"function", R"("f")"}}, nullptr, {"a:text", "b:number"}, {"r:bool"}, {"then"}},
      {"function.call", {{"function", R"("x")"}}, nullptr, {}, {}, {}, "config", R"(no function "x")"},
      {"function.entry", {}, "f", {}, {"a:text", "b:number"}, {"then"}},
      {"function.entry", {}, "g", {}, {}, {"then"}},
      {"function.return", {}, "f", {"r:bool"}, {}, {}},
      {"function.return", {}, "g", {}, {}, {}},
  };
  auto names = [](const std::vector<Pin>& pins) {
    Texts out;
    for (const Pin& p : pins) out.push_back(p.name + ":" + p.type.String() + (p.optional ? "?" : ""));
    return out;
  };
  for (const Rule& r : rules) {
    // Several rows share a kind, so the first setting's value is added to tell them apart. The
    // test for an empty map is needed because begin() of one may not be dereferenced.
    SCOPED_TRACE(r.kind + " " + (r.cfg.empty() ? "" : r.cfg.begin()->second));
    const Card* card = LookupCard(r.kind);
    ASSERT_NE(card, nullptr);
    // Stops a row that names a card with fixed pins before its pin function is called below.
    ASSERT_TRUE(card->dynamic);
    Node node{.id = "n", .card = r.kind, .config = r.cfg};
    Result<Config> cfg = ParseConfig(*card, r.cfg);
    // The settings must parse on their own, so a refusal that a row expects can come from the pin
    // rule and not from ParseConfig.
    ASSERT_TRUE(cfg.has_value()) << cfg.error().Message();
    // The unit matters to function.entry and function.return, which take their pins from the
    // function they stand in. A name that is not in the program makes at() throw.
    const Unit* unit = r.unit == nullptr ? &prog.main : &prog.functions.at(r.unit);
    // The check holds plain pointers to the node, the environment, the program and the unit, so
    // all four must outlive the call to pins.
    NodeCheck nc{.node = &node, .cfg = *cfg, .env = &env, .prog = &prog, .unit = unit};
    Result<Pins> p = card->pins(nc);
    if (!r.error.empty()) {
      ASSERT_FALSE(p.has_value());
      EXPECT_EQ(PinErrorCode(p.error()), r.code);
      EXPECT_EQ(p.error().Message(), r.error);
      continue;
    }
    ASSERT_TRUE(p.has_value()) << p.error().Message();
    EXPECT_EQ(names(p->inputs), r.inputs);
    EXPECT_EQ(names(p->outputs), r.outputs);
    EXPECT_EQ(p->exec_outs, r.exec);
  }
}

TEST(Check, TheProgramKeepsTypesLiteralsAndEvents) {
  B b;
  b.Var("total", "number", "module", 1);
  b.N("c", "event.check");
  b.N("t", "event.timer", {{"every_min", 30}});
  b.N("l", "text.split", {}, {{"text", "a,b"}, {"separator", ","}});
  // The index -1 is a literal and the list a link, so this one card shows both ways an input gets
  // its value.
  b.N("g", "list.get", {}, {{"list", "←l.list"}, {"index", -1}});
  b.N("w", "log.write", {{"level", "info"}}, {{"message", "←g.item"}});
  b.N("r", "return.check", {{"state", "ok"}});
  b.N("q", "flow.sequence", {{"count", 2}});
  // The flow is c to q, then w and r by way of q, and t straight to w. So w is reached from two
  // events and r from one, which the event lists below rely on.
  b.Then({"c", "q"});
  b.Then({"q.then_1", "w"});
  b.Then({"q.then_2", "r"});
  b.Then({"t", "w"});
  b.Func("f", {{"a", "text"}}, {}, [](B& f) {
    f.N("in", "function.entry");
    f.N("w", "log.write", {{"level", "info"}}, {{"message", "←in.a"}});
    f.Then({"in", "w"});
  });
  const Graph& g = b.graph();
  // The graph is written out before and after Check; equal texts show that resolving types and
  // links leaves the caller's graph as it was.
  std::string before = Write(g).value();
  Result<Program> p = Check(g, {});
  ASSERT_TRUE(p.has_value()) << CheckErrorOf(p.error()).ToJSON().dump();
  EXPECT_EQ(Write(g).value(), before);

  const Unit& main = p->main;
  ASSERT_EQ(main.nodes.size(), 7u);
  const CNode& get = *main.by_id.at("g");
  // T has become text in the compiled pins, because l yields a list of texts.
  EXPECT_EQ(get.ins[0].type, ListOf(kText));
  EXPECT_EQ(get.outs[get.Out("item")].type, kText);
  EXPECT_EQ(LookupCard("list.get")->outputs[0].type, kT);  // the catalogue is untouched
  EXPECT_TRUE(get.ins[1].has_literal);
  // A numeric literal is held as a double, whole or not.
  EXPECT_EQ(get.ins[1].literal, Value(-1.0));
  EXPECT_EQ(get.ins[0].from, main.by_id.at("l"));
  // Out and In return a pin's position, or -1 when there is none, so the result must be checked
  // before it is used as an index unless the pin is known to exist.
  EXPECT_EQ(get.Out("nope"), -1);
  EXPECT_EQ(get.In("index"), 1);

  auto ids = [](const CNode& n) {
    Texts out;
    for (const CNode* e : n.events) out.push_back(e->id);
    return out;
  };
  // Compares the order as well as the members: c and then t. An event card lists itself, as the
  // line for t shows.
  EXPECT_EQ(ids(*main.by_id.at("w")), (Texts{"c", "t"}));
  EXPECT_EQ(ids(*main.by_id.at("r")), (Texts{"c"}));
  EXPECT_EQ(ids(*main.by_id.at("t")), (Texts{"t"}));
  EXPECT_TRUE(ids(get).empty());  // pure cards are not run by the flow
  // The successors are indexed by execution output, so 1 stands for then_2, which leads to r.
  EXPECT_EQ(main.by_id.at("q")->next[1], main.by_id.at("r"));

  const Unit& f = p->functions.at("f");
  EXPECT_EQ(f.entry, f.by_id.at("in"));
  // Inside a function the entry card takes the place of an event.
  EXPECT_EQ(ids(*f.by_id.at("w")), (Texts{"in"}));
  EXPECT_EQ(p->variables.at("total").default_value, Value(1.0));
  // Seven cards in the main graph and two in f.
  EXPECT_EQ(p->analysis.nodes, 9);

  // Moved, the program's cards still refer to each other.
  Program moved = std::move(*p);
  // Both sides are pointers to nodes, so a change to how a unit stores its nodes must keep them in
  // step through a move. The references main, f and get refer to the program moved from and should
  // not be read after this point.
  EXPECT_EQ(moved.main.by_id.at("g")->ins[0].from, moved.main.by_id.at("l"));
}

// A pure card that reads the one before it twice, sixty levels deep, read by a statement:
// its sources are the one card at the bottom, whatever the number of paths.
TEST(Check, ALatticeOfPureCardsCostsLittle) {
  B b;
  b.N("s", "event.search");
  b.Var("last", "text", "run");
  b.N("v", "var.set", {{"name", "last"}}, {{"value", "←s.query"}});
  std::string prev = "v.value";
  // With two links per level, 60 levels make 2^60 paths from j down to v, far too many to walk one
  // by one. The search for sources has to visit a card once and remember the result.
  for (int k = 0; k < 60; k++) {
    std::string id = Sprintf("p%d", k);
    b.N(id, "value.select", {}, {{"condition", true}, {"if_true", "←" + prev}, {"if_false", "←" + prev}});
    prev = id + ".value";
  }
  b.N("j", "log.write", {{"level", "info"}}, {{"message", "←" + prev}});
  b.N("t", "event.timer", {{"every_min", 15}});
  b.Then({"s", "v", "j"});
  // The timer is already placed but leads nowhere. The search alone starts j, and v has run by
  // then, so the graph is accepted.
  Result<Program> ok = Check(b.graph(), {});
  ASSERT_TRUE(ok.has_value()) << CheckErrorOf(ok.error()).ToJSON().dump();
  // The same builder goes on from where it was: the added link lets the timer start j without v,
  // and the refusal must name v from the bottom of the lattice.
  b.Then({"t", "j"});
  Result<Program> refused = Check(b.graph(), {});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(CheckErrorOf(refused.error()).message, "it reads a value of v, which has not run when t starts it");
}

TEST(Check, EightThreadsCheckAtOnce) {
  std::vector<Graph> graphs;
  for (int k = 0; k < 8; k++) {
    B b;
    b.N("c", "event.check");
    // The first hole has a different name in each graph, from x0 to x7, so pins mixed up between
    // concurrent checks would show as another graph's name.
    b.N("a", "text.format", {{"template", Sprintf("{x%d} {y}", k)}}, {{Sprintf("x%d", k), k}, {"y", "y"}});
    b.N("w", "log.write", {{"level", "info"}}, {{"message", "←a.text"}});
    b.N("r", "return.check", {{"state", k % 2 == 0 ? "ok" : "error"}});
    b.Then({"c", "w", "r"});
    graphs.push_back(b.graph());
  }
  // Sized before the threads start, so that each thread writes its own element and the vector does
  // not reallocate under them.
  std::vector<std::optional<std::string>> results(8);
  std::vector<std::thread> threads;
  for (size_t k = 0; k < 8; k++) {
    // The index is captured by value because the loop changes it while the threads run. The rest
    // is captured by reference and stays alive until the joins below.
    threads.emplace_back([&, k] {
      for (int n = 0; n < 20; n++) {
        Result<Program> p = Check(graphs[k], {});
        // Pin 0 is the first hole of the template. A refusal is stored as no value, which fails
        // the comparison below without touching a program that is not there.
        results[k] = p ? std::optional<std::string>(p->main.by_id.at("a")->ins[0].name) : std::nullopt;
      }
    });
  }
  // The results may be read only after the joins, and a std::thread destroyed while still joinable
  // ends the process.
  for (std::thread& t : threads) t.join();
  for (size_t k = 0; k < 8; k++) EXPECT_EQ(results[k], Sprintf("x%d", k));
}

// The argument is JSON text. Type() means that nothing can be inferred: for a list, for null and
// for text that is not JSON. This is why value.select with [1] or null needs a link or a setting.
TEST(Check, LiteralTypes) {
  EXPECT_EQ(LiteralType("true"), kBool);
  EXPECT_EQ(LiteralType("3.5"), kNumber);
  EXPECT_EQ(LiteralType(R"({"a": 1})"), kRecord);
  EXPECT_EQ(LiteralType(R"("x")"), kText);
  EXPECT_EQ(LiteralType("[1]"), Type());
  EXPECT_EQ(LiteralType("null"), Type());
  EXPECT_EQ(LiteralType("nope"), Type());
}

}  // namespace
}  // namespace quillmere::blueprint

namespace quillmere::blueprint {
namespace {

// A page drawn with the interface cards, and their refusals by the checker and the analysis.
TEST(Check, InterfaceCards) {
  // Completes a graph with an event and a page card that fit each other. The blocks are given as
  // an arrow text, so the caller places the card it names and must not use the ids e and r.
  auto page = [](B& b, const std::string& blocks) {
    b.N("e", "event.surface_render", {{"surface", "home"}});
    b.N("r", "return.page", {}, {{"title", "Accueil"}, {"blocks", blocks}});
    b.Then({"e", "r"});
  };
  Env env;
  env.surfaces = {{"home", "sidebar"}};
  // An optional list: once set, an image name has to be in it, while leaving it unset switches
  // that test off, as the end of this test shows.
  env.assets = std::vector<std::string>{"logo.png"};
  std::vector<Case> cases{
      {"a whole page",
       [&](B& b) {
         // The values pass from the image and the action into a row, then through a list of rows
         // into a list block, a join and the page.
         b.N("img", "ui.image_asset", {{"name", "logo.png"}});
         b.N("go", "ui.action_open_surface", {{"surface", "home"}});
         b.N("row", "ui.row", {}, {{"title", "Un"}, {"image", "←img.image"}, {"action", "←go.action"}});
         // The count of 1 creates the pin item_1, and the type is set to record to match what
         // ui.row yields.
         b.N("rows", "list.make", {{"count", 1}, {"type", "record"}}, {{"item_1", "←row.row"}});
         b.N("list", "ui.list", {}, {{"rows", "←rows.list"}});
         b.N("sec", "ui.section", {});
         // The join has three inputs, and blocks_2 is left with neither link nor value: its inputs
         // are optional.
         b.N("join", "ui.join", {{"count", 3}}, {{"blocks_1", "←sec.blocks"}, {"blocks_3", "←list.blocks"}});
         page(b, "←join.blocks");
       },
       std::nullopt},
      {"a form without its submit label",
       [&](B& b) {
         // The form has an action to submit but no label for it, and the page around it is
         // complete, so the refusal falls on the form's own input.
         b.N("act", "ui.action_invoke", {{"action", "save"}});
         b.N("form", "ui.form", {{"id", "prefs"}}, {{"fields", nlohmann::ordered_json::array()}, {"submit_action", "←act.action"}});
         page(b, "←form.blocks");
       },
       Want{"unlinked", R"(input "submit_label" needs a link or a value)", "", "form"}},
      {"an image the module has not",
       [&](B& b) {
         b.N("img", "ui.image_asset", {{"name", "banner.webp"}});
         b.N("row", "ui.row", {}, {{"title", "Un"}, {"image", "←img.image"}});
       },
       Want{"config", R"(the module has no image "banner.webp")", "", "img"}},
      {"a surface the manifest does not declare",
       [&](B& b) { b.N("go", "ui.action_open_surface", {{"surface", "elsewhere"}}); },
       Want{"surface", R"(the manifest has no surface "elsewhere")", "", "go"}},
      {"a text where a work is expected",
       [&](B& b) {
         // A text is not turned into an item on the way; the link is refused at the input that
         // expects the item.
         b.N("t", "text.transform", {{"op", "trim"}}, {{"text", "x"}});
         b.N("play", "ui.action_play", {}, {{"item", "←t.text"}});
       },
       Want{"type", R"(input "item" takes item, not text)", "", "play"}},
  };
  CheckCases(cases, env);

  // Without the module's list of images, any well-formed name passes the analysis.
  B b;
  // The same name that a row above refuses; the one difference that matters is the environment,
  // which has no list of images.
  b.N("img", "ui.image_asset", {{"name", "banner.webp"}});
  Env unknown;
  EXPECT_TRUE(Check(b.graph(), unknown).has_value());
}

}  // namespace
}  // namespace quillmere::blueprint
