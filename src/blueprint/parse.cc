// Reading graph.json in two passes. The first, a full JSON reading that builds nothing,
// proves the text is one JSON value no deeper than kMaxDepth and finds the format, so that a
// document of another format is refused for its format whatever else it holds. The second
// walks the proven text into the records, refusing unknown keys, and keeps the raw values
// as the bytes the document gave.
#include <charconv>
#include <cmath>
#include <functional>
#include <initializer_list>

#include "base/format.h"
#include "base/jsoncursor.h"
#include "base/strings.h"
#include "blueprint/graph.h"

namespace quillmere::blueprint {
namespace {

using nlohmann::json;

// The first reading: every value is read and dropped; only the root's format is kept.
class FirstReading {
 public:
  // A null format counts as absent, and also erases one given earlier under the same key.
  bool null() { return Scalar("null", [&] { SetFormat(std::nullopt); }); }
  bool boolean(bool) { return Scalar("a boolean", nullptr); }
  // The library reports negative integers here and the others through number_unsigned. A format of
  // -1 is therefore kept, and refused later by ParseBytes as a format this engine does not read.
  bool number_integer(json::number_integer_t v) { return Scalar("a number", [&] { SetFormat(v); }); }
  bool number_unsigned(json::number_unsigned_t v) {
    // Tested before the cast below, which could not hold such a value. Scalar runs the callback at
    // the root's format alone, so a large number elsewhere in the document passes.
    if (v > static_cast<uint64_t>(INT64_MAX)) return Scalar("a number", [&] { NotInteger(); });
    return Scalar("a number", [&] { SetFormat(static_cast<int64_t>(v)); });
  }
  // "1.0" arrives here, so it is not accepted as format 1.
  bool number_float(json::number_float_t, const std::string&) {
    return Scalar("a number", [&] { NotInteger(); });
  }
  bool string(std::string&) { return Scalar("a text", [&] { NotInteger(); }); }
  bool binary(json::binary_t&) { return Scalar("binary data", nullptr); }
  bool start_object(std::size_t) { return Open("an object"); }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open("an array"); }
  bool end_array() { return Close(); }
  bool key(std::string& k) {
    // Assigned for each key, so a following key clears it. The depth test leaves out a "format"
    // nested in a configuration, and using MatchKey as the second reading does makes both agree on
    // which key is the format.
    at_format_ = depth_ == 1 && MatchKey(k, {"format"}) == 0;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    // Keeps a reason already recorded, which is closer to the cause.
    if (problem_.empty()) problem_ = ReaderWords(ex);
    return false;
  }

  bool root_null() const { return root_null_; }
  const std::optional<int64_t>& format() const { return format_; }
  const std::string& problem() const { return problem_; }

 private:
  // A value that is not a container: at the top it must be null; at the root's format it
  // must be a whole number or null.
  template <class F>
  bool Scalar(std::string_view kind, F&& at_format) {
    if (depth_ == 0) {
      // A null document passes this reading and is then refused by ParseBytes for having no
      // format.
      if (kind == "null") {
        root_null_ = true;
        return true;
      }
      return Refuse(Sprintf("%s cannot be read as an object", kind));
    }
    if (at_format_ && depth_ == 1) {
      at_format_ = false;
      // Decided at compile time because nullptr cannot be called: booleans and binary data pass it
      // to say that they are never a format.
      if constexpr (!std::is_same_v<std::decay_t<F>, std::nullptr_t>) {
        at_format();
      } else {
        NotInteger();
      }
    }
    // The callback may have recorded a refusal; returning false then stops the parser.
    return problem_.empty();
  }
  bool Open(std::string_view kind) {
    if (depth_ == 0 && kind != "an object") return Refuse(Sprintf("%s cannot be read as an object", kind));
    // A format that is an object or an array is refused at its opening bracket.
    if (at_format_ && depth_ == 1) {
      at_format_ = false;
      NotInteger();
      return false;
    }
    // The root counts as level 1, so 512 levels pass and the opening of level 513 is refused. The
    // second reading calls itself for nested widgets and relies on this limit.
    if (++depth_ > kMaxDepth) return Refuse(Sprintf("nested deeper than %d levels", kMaxDepth));
    return true;
  }
  bool Close() {
    depth_--;
    return true;
  }
  void SetFormat(std::optional<int64_t> f) { format_ = f; }
  void NotInteger() { Refuse("the format is not a whole number"); }
  bool Refuse(std::string why) {
    if (problem_.empty()) problem_ = std::move(why);
    return false;
  }

  // The number of containers open: 0 before the root, 1 directly inside it.
  int depth_ = 0;
  bool at_format_ = false;
  bool root_null_ = false;
  std::optional<int64_t> format_;
  std::string problem_;
};

// Gives faults found by the reader's own code the same code and prefix as those the cursor reports
// through the function passed to its constructor.
std::unexpected<quillmere::Error> ShapeError(std::string_view why) {
  return Fail(NewError(kCodeSyntax, "graph.json: " + std::string(why)));
}

// The second reading, over a text the first proved to be JSON no deeper than kMaxDepth.
class Reader : JSONCursor {
 public:
  explicit Reader(std::string_view s)
      : JSONCursor(s, [](std::string why) { return NewError(kCodeSyntax, "graph.json: " + why); }) {}

  Status Root(Graph& g) {
    return Record("the document", [&](std::string_view key) -> Status {
      // The case numbers are positions in this list, here and in the other records: a key inserted
      // in the middle shifts the cases after it.
      switch (MatchKey(key, {"format", "variables", "functions", "nodes", "links", "comments", "screens"})) {
        // The value still has to be passed over, or the cursor would stand on it when the next key
        // is due.
        case 0: Skip(); return Ok();  // read by the first pass
        case 1: return List("variables", g.variables, [&](Variable& v) { return ReadVariable(v); });
        case 2: return List("functions", g.functions, [&](Function& f) { return ReadFunction(f); });
        case 3: return List("nodes", g.nodes, [&](Node& n) { return ReadNode(n); });
        case 4: return List("links", g.links, [&](Link& l) { return ReadLink(l); });
        case 5: return List("comments", g.comments, [&](Comment& c) { return ReadComment(c); });
        case 6: return ReadScreens(g.screens);
        default: return Unknown(key, "the document");
      }
    });
  }

 private:
  Status ReadVariable(Variable& v) {
    return Record("a variable", [&](std::string_view key) -> Status {
      switch (MatchKey(key, {"name", "type", "scope", "default"})) {
        case 0: return Text("name", v.name);
        case 1: return Text("type", v.type);
        case 2: return Text("scope", v.scope);
        // Copied out of the document text, because the graph may outlive it.
        case 3: v.default_value = std::string(Skip()); return Ok();
        default: return Unknown(key, "a variable");
      }
    });
  }

  Status ReadParam(Param& p) {
    return Record("a parameter", [&](std::string_view key) -> Status {
      switch (MatchKey(key, {"name", "type"})) {
        case 0: return Text("name", p.name);
        case 1: return Text("type", p.type);
        default: return Unknown(key, "a parameter");
      }
    });
  }

  Status ReadFunction(Function& f) {
    return Record("a function", [&](std::string_view key) -> Status {
      switch (MatchKey(key, {"name", "inputs", "outputs", "nodes", "links", "comments"})) {
        case 0: return Text("name", f.name);
        case 1: return List("inputs", f.inputs, [&](Param& p) { return ReadParam(p); });
        case 2: return List("outputs", f.outputs, [&](Param& p) { return ReadParam(p); });
        case 3: return List("nodes", f.nodes, [&](Node& n) { return ReadNode(n); });
        case 4: return List("links", f.links, [&](Link& l) { return ReadLink(l); });
        case 5: return List("comments", f.comments, [&](Comment& c) { return ReadComment(c); });
        default: return Unknown(key, "a function");
      }
    });
  }

  Status ReadNode(Node& n) {
    return Record("a node", [&](std::string_view key) -> Status {
      switch (MatchKey(key, {"id", "card", "config", "values", "at", "comment"})) {
        case 0: return Text("id", n.id);
        case 1: return Text("card", n.card);
        case 2: return Raws("config", n.config);
        case 3: return Raws("values", n.values);
        case 4: return Point("at", n.at);
        case 5: return Text("comment", n.comment);
        default: return Unknown(key, "a node");
      }
    });
  }

  Status ReadLink(Link& l) {
    return Record("a link", [&](std::string_view key) -> Status {
      switch (MatchKey(key, {"from", "to", "via"})) {
        case 0: return Text("from", l.from);
        case 1: return Text("to", l.to);
        case 2:
          return List("via", l.via, [&](Position& p) -> Status {
            std::optional<Position> q;
            TRY(Point("via", q));
            // A null bend leaves the element as List handed it over.
            if (q) p = *q;
            return Ok();
          });
        default: return Unknown(key, "a link");
      }
    });
  }

  Status ReadComment(Comment& c) {
    return Record("a comment", [&](std::string_view key) -> Status {
      switch (MatchKey(key, {"text", "at", "size"})) {
        case 0: return Text("text", c.text);
        case 1: {
          std::optional<Position> p;
          TRY(Point("at", p));
          // A comment always has a place, so null becomes (0, 0); a null size stays absent.
          c.at = p.value_or(Position{});
          return Ok();
        }
        case 2: return Point("size", c.size);
        default: return Unknown(key, "a comment");
      }
    });
  }

  Status ReadScreens(std::map<std::string, Screen>& screens) {
    if (Null()) return Ok();
    if (Peek() != '{') return Wrong("screens", "an object");
    return Members([&](std::string name) -> Status {
      Screen& s = screens[std::move(name)];
      // A name given twice finds the screen already filled. Clearing it makes the later one
      // replace the earlier instead of mixing with it.
      s = Screen{};
      return ReadScreen(s);
    });
  }

  Status ReadScreen(Screen& s) {
    return Record("a screen", [&](std::string_view key) -> Status {
      switch (MatchKey(key, {"values", "title", "blocks"})) {
        case 0: return List("values", s.values, [&](Param& p) { return ReadParam(p); });
        case 1: s.title = std::string(Skip()); return Ok();
        case 2: return List("blocks", s.blocks, [&](Widget& w) { return ReadWidget(w); });
        default: return Unknown(key, "a screen");
      }
    });
  }

  // Calls itself for the children. Each generation adds an array and an object: a block of a
  // screen lies at depth 5, its children at 7, and generation n at 3 + 2n. With 512 levels
  // allowed, the recursion stops at 254 generations.
  Status ReadWidget(Widget& w) {
    return Record("a widget", [&](std::string_view key) -> Status {
      switch (MatchKey(key, {"id", "kind", "props", "children", "repeat", "visible"})) {
        case 0: return Text("id", w.id);
        case 1: return Text("kind", w.kind);
        case 2: return Raws("props", w.props);
        case 3: return List("children", w.children, [&](Widget& c) { return ReadWidget(c); });
        case 4: {
          if (Null()) {
            w.repeat.reset();
            return Ok();
          }
          // Filled apart and stored once read whole, so a failure leaves w.repeat as it was and a
          // repeated key replaces the former record entirely.
          Repeat r;
          TRY(Record("a repeat", [&](std::string_view k) -> Status {
            switch (MatchKey(k, {"over", "as"})) {
              case 0: return Text("over", r.over);
              case 1: return Text("as", r.as);
              default: return Unknown(k, "a repeat");
            }
          }));
          w.repeat = std::move(r);
          return Ok();
        }
        case 5: {
          if (Null()) {
            w.visible.reset();
            return Ok();
          }
          // Without a "not" key, negate keeps its default of false.
          Visibility v;
          TRY(Record("a visibility", [&](std::string_view k) -> Status {
            switch (MatchKey(k, {"bind", "not"})) {
              case 0: return Text("bind", v.bind);
              case 1: return Bool("not", v.negate);
              default: return Unknown(k, "a visibility");
            }
          }));
          w.visible = std::move(v);
          return Ok();
        }
        default: return Unknown(key, "a widget");
      }
    });
  }

  // --- the JSON pieces of this document ---

  Status Number(std::string_view key, double& out) {
    char c = Peek();
    // The first character is enough to tell the type, since the text is already proven JSON. Skip
    // would pass over any value, so this test must come before it.
    if (c != '-' && (c < '0' || c > '9')) return Wrong(key, "a number");
    std::string_view tok = Skip();
    auto [end, ec] = std::from_chars(tok.data(), tok.data() + tok.size(), out);
    // The conversion must use up the whole token and give a finite number; stopping short is
    // refused like a value out of range.
    if (ec != std::errc() || end != tok.data() + tok.size() || !std::isfinite(out))
      return ShapeError(Sprintf("%q: the number %s does not fit in 64 bits", key, tok));
    return Ok();
  }
  // A position or a size: exactly two numbers; null leaves it absent.
  Status Point(std::string_view key, std::optional<Position>& out) {
    if (Null()) {
      out.reset();
      return Ok();
    }
    auto bad = [&] { return ShapeError(Sprintf("%q must be two numbers", key)); };
    if (Peek() != '[') return bad();
    Pass();
    Position p;
    // Tested before Number, which would otherwise complain of a value that is not a number instead
    // of a missing pair.
    if (Peek() == ']') return bad();
    TRY(Number(key, p.x));
    if (Peek() != ',') return bad();
    Pass();
    TRY(Number(key, p.y));
    // "[1]" is refused at the missing comma above, "[1,2,3]" here.
    if (Peek() != ']') return bad();
    Pass();
    // Stored after the closing bracket, so a refused pair leaves out unchanged.
    out = p;
    return Ok();
  }
  Status Raws(std::string_view key, RawMap& out) {
    if (Null()) return Ok();
    if (Peek() != '{') return Wrong(key, "an object");
    return Members([&](std::string name) -> Status {
      // A name given twice keeps its last value. What the value must be is not judged here.
      out[std::move(name)] = std::string(Skip());
      return Ok();
    });
  }
};

}  // namespace

Result<Graph> ParseBytes(std::string_view data) {
  // Comes before any parsing, so an oversized document costs no reading.
  if (data.size() > kMaxDocument)
    return Fail(NewError(kCodeTooLarge, Sprintf("graph.json over %d bytes", kMaxDocument)));

  FirstReading first;
  // Strict mode also refuses text after the first value, so what the second reading receives is
  // exactly one value.
  bool ok = json::sax_parse(data, &first, nlohmann::detail::input_format_t::json, /*strict=*/true);
  if (!ok || !first.problem().empty()) {
    std::string why = first.problem().empty() ? "not one JSON value" : first.problem();
    return Fail(NewError(kCodeSyntax, "graph.json is not a JSON object: " + why));
  }
  // Reached by a missing key, by a null format and by a document that is just null.
  if (!first.format()) return Fail(NewError(kCodeFormat, "graph.json has no format"));
  int64_t format = *first.format();
  // Decided before the records are read, so a document of format 3 with unknown keys is refused
  // for its format and not for those keys.
  if (format != 1 && format != 2)
    return Fail(NewError(kCodeFormat, Sprintf("graph format %d, this engine reads %d", format, kFormat)));

  Graph g;
  g.format = format;
  if (first.root_null()) return g;  // unreachable: null has no format
  Reader r(data);
  TRY(r.Root(g));
  return g;
}

Result<Graph> Parse(std::istream& in, std::string& bytes) {
  bytes.clear();
  // One byte more than the limit tells a document of exactly 1,048,576 bytes, which is accepted,
  // from a longer one, without reading the rest of the stream.
  std::string buf(kMaxDocument + 1, '\0');
  size_t n = 0;
  // A read may bring fewer bytes than asked for, so gcount is added up until the buffer is full or
  // the stream stops being good.
  while (n < buf.size() && in.good()) {
    in.read(buf.data() + n, static_cast<std::streamsize>(buf.size() - n));
    n += static_cast<size_t>(in.gcount());
  }
  // Tests bad() and not fail(): a read that meets the end of the stream sets the fail bit too, and
  // that is the normal end here.
  if (in.bad()) return Fail(quillmere::Error::New("graph.json: read failed"));
  if (n > kMaxDocument)
    return Fail(NewError(kCodeTooLarge, Sprintf("graph.json over %d bytes", kMaxDocument)));
  buf.resize(n);
  // Handed over before parsing, so the caller has the text even when it is refused. ParseBytes
  // must read bytes, as buf has been moved from; the raw values in the graph are copies and do not
  // depend on it.
  bytes = std::move(buf);
  return ParseBytes(bytes);
}

}  // namespace quillmere::blueprint
