// The graph document of a described module (`graph.json`): its records, its strict reader,
// its writer, the "node.pin" references of links, and the coded check error that every
// refusal of a graph is, whether by the reader, the checker or a card.
#pragma once

#include <cstdint>
#include <istream>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "base/result.h"

namespace quillmere::blueprint {

// The highest format this engine reads (it reads 1 and 2). Format 2 adds screens and
// points on wires.
inline constexpr int64_t kFormat = 2;
// The largest document read, in bytes.
inline constexpr size_t kMaxDocument = 1 << 20;
// The deepest nesting of arrays and objects a document may hold; deeper ones are refused
// before anything walks them recursively.
inline constexpr int kMaxDepth = 512;

// The bytes of one JSON value exactly as the document gave them, decoded later by what
// knows what they must be (configurations, literals, defaults, titles, properties). Empty
// when absent: no JSON value is empty.
using Raw = std::string;
// A map of raw values with free names, written in ascending byte order.
using RawMap = std::map<std::string, Raw>;

// A point on the editor's canvas (x, y), or a size (width, height).
struct Position {
  double x = 0;
  double y = 0;
  bool operator==(const Position&) const = default;
};

struct Variable {
  std::string name;
  std::string type;   // a declared pin type
  std::string scope;  // run, session, subject or module
  Raw default_value;  // "default"
};

// A function parameter or a screen value.
struct Param {
  std::string name;
  std::string type;
};

// One card placed in a unit.
struct Node {
  std::string id;
  std::string card;
  RawMap config;
  RawMap values;  // literals of unlinked inputs
  std::optional<Position> at;
  std::string comment;
};

// One wire: "node.pin" to "node.pin"; a target pin "exec" makes it an execution link.
struct Link {
  std::string from;
  std::string to;
  std::vector<Position> via;  // bends drawn by the editor (format 2)
};

struct Comment {
  std::string text;
  Position at;
  std::optional<Position> size;
};

struct Repeat {
  std::string over;
  std::string as;
};

struct Visibility {
  std::string bind;
  bool negate = false;  // "not": drawn when the value is not set
};

struct Widget {
  std::string id;
  std::string kind;
  RawMap props;
  std::vector<Widget> children;
  std::optional<Repeat> repeat;
  std::optional<Visibility> visible;
};

struct Screen {
  std::vector<Param> values;
  Raw title;
  std::vector<Widget> blocks;
};

// A sub-graph run by the function.call cards of any unit.
struct Function {
  std::string name;
  std::vector<Param> inputs;
  std::vector<Param> outputs;
  std::vector<Node> nodes;
  std::vector<Link> links;
  std::vector<Comment> comments;
};

struct Graph {
  int64_t format = 0;
  std::vector<Variable> variables;
  std::vector<Function> functions;
  std::vector<Node> nodes;  // the main unit
  std::vector<Link> links;
  std::vector<Comment> comments;
  std::map<std::string, Screen> screens;  // format 2, by surface name
};

// The coded check error: the one form of every refusal of a graph. Inside this namespace
// `Error` is this record: write quillmere::Error for the error value. Made into an error
// value with NewError (below) and found through any wraps with As<blueprint::Error>.
class Error final : public ErrorValue {
 public:
  std::string code;
  std::string message;
  std::string function;  // the function the problem lies in; empty for the main unit
  std::string node;      // the card's id
  std::string screen;
  std::string widget;

  Error() = default;
  Error(std::string code_, std::string message_) : code(std::move(code_)), message(std::move(message_)) {}

  // "function f: card c: screen s: widget w: " (each part when set), then the message.
  std::string Message() const override;
  std::string_view TypeName() const override { return "blueprint.Error"; }
  // {"code", "message", then "function", "node", "screen", "widget" when set}.
  nlohmann::ordered_json ToJSON() const;
};

// The error value of a check error.
quillmere::Error NewError(Error e);
quillmere::Error NewError(std::string_view code, std::string message);
// The check error carried by err (through any wraps); any other error becomes code "syntax"
// with the error's text.
Error CheckErrorOf(const quillmere::Error& err);

// The codes of check errors, complete.
inline constexpr std::string_view kCodeSyntax = "syntax";
inline constexpr std::string_view kCodeFormat = "format";
inline constexpr std::string_view kCodeTooLarge = "too_large";
inline constexpr std::string_view kCodeName = "name";
inline constexpr std::string_view kCodeType = "type";
inline constexpr std::string_view kCodeConfig = "config";
inline constexpr std::string_view kCodeUnknownCard = "unknown_card";
inline constexpr std::string_view kCodePin = "pin";
inline constexpr std::string_view kCodeUnlinked = "unlinked";
inline constexpr std::string_view kCodeCycle = "cycle";
inline constexpr std::string_view kCodeRecursion = "recursion";
inline constexpr std::string_view kCodeFlow = "flow";
inline constexpr std::string_view kCodeEvent = "event";
inline constexpr std::string_view kCodeHost = "host";
inline constexpr std::string_view kCodeSetting = "setting";
inline constexpr std::string_view kCodeSecretLeak = "secret_leak";
inline constexpr std::string_view kCodeSurface = "surface";
inline constexpr std::string_view kCodeManifest = "manifest";

// Reads a document: its shape only (the checker checks the rest). Failures are check
// errors: too_large, syntax or format.
Result<Graph> ParseBytes(std::string_view data);
// Reads at most kMaxDocument + 1 bytes from in and hands them to ParseBytes. bytes gets
// what was read whenever all of it was read, also when ParseBytes refuses it; it is left
// empty after a failure of the stream itself (returned as it is, without a code) and when
// the document is too large.
Result<Graph> Parse(std::istream& in, std::string& bytes);

// Writes a graph as graph.json: keys in the document's order, empty optional keys left
// out, map keys in ascending byte order, two spaces a level, raw values re-indented with
// their own tokens kept, and a final newline. Fails on a coordinate that is not finite and
// on a raw value that is not JSON.
Result<std::string> Write(const Graph& g);

// A pin reference "node.pin", cut at its first dot; well formed when both parts are
// non-empty (the pin name may hold further dots).
struct PinRef {
  std::string_view node;
  std::string_view pin;
  bool ok = false;
};
PinRef SplitPin(std::string_view ref);

}  // namespace quillmere::blueprint
