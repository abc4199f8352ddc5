// Writing graph.json the way the editor and the builder lay it out: two spaces a level,
// ", " never, ": " after keys, "[]" and "{}" for empty containers, and raw values
// re-indented token by token so that their numbers and texts keep the bytes they were
// given.
#include <charconv>
#include <cmath>

#include "base/format.h"
#include "base/strings.h"
#include "blueprint/graph.h"

namespace quillmere::blueprint {
namespace {

void Newline(std::string& o, int level) {
  o.push_back('\n');
  o.append(static_cast<size_t>(level) * 2, ' ');
}

// A JSON text, escaped as nlohmann writes it (the escapes Python's json writes too);
// invalid UTF-8 is replaced rather than refused.
void Quoted(std::string& o, std::string_view s) {
  // dump() throws on invalid UTF-8 by default, so such text is repaired first and one bad label
  // cannot stop the whole write.
  o += nlohmann::json(strings::ValidUTF8(s) ? std::string(s) : strings::ToValidUTF8(s)).dump();
}

// One object or array being written at a level: members are opened one after the other
// and the container is closed with End ("{}" or "[]" when nothing was opened).
class Container {
 public:
  Container(std::string& o, int level, bool object) : o_(o), level_(level), object_(object) {}
  // Starts a member; the caller then writes the value at Inner().
  void Key(std::string_view key) {
    Item();
    Quoted(o_, key);
    o_ += ": ";
  }
  void Item() {
    // The opening bracket is written with the first member, not in the constructor, which lets End
    // give "{}" or "[]" for an empty container. Two Items of an array at level 0 give "[", a line
    // break and two spaces, then ",", a line break and two spaces.
    o_.push_back(n_ == 0 ? (object_ ? '{' : '[') : ',');
    n_++;
    Newline(o_, level_ + 1);
  }
  int Inner() const { return level_ + 1; }
  void End() {
    if (n_ == 0) {
      o_ += object_ ? "{}" : "[]";
      return;
    }
    Newline(o_, level_);
    o_.push_back(object_ ? '}' : ']');
  }

 private:
  std::string& o_;
  int level_;
  bool object_;
  int n_ = 0;
};

// Appends to one string, o_, shared by the open Containers, so these must be ended innermost
// first. A method that writes a value starts right where the value may stand and stops right after
// its last byte; the line break before the next member comes from Item. When a step fails, o_
// holds half a document and must not be taken.
class Writer {
 public:
  Status WriteGraph(const Graph& g) {
    Container c(o_, 0, true);
    c.Key("format");
    o_ += std::to_string(g.format);
    if (!g.variables.empty()) {
      c.Key("variables");
      TRY(Each(g.variables, c.Inner(), [&](const Variable& v, int l) { return WriteVariable(v, l); }));
    }
    if (!g.functions.empty()) {
      c.Key("functions");
      TRY(Each(g.functions, c.Inner(), [&](const Function& f, int l) { return WriteFunction(f, l); }));
    }
    // Nodes and links are written even when empty, as "[]", while comments, like variables and
    // functions, are left out.
    TRY(Unit(c, g.nodes, g.links, g.comments));
    if (!g.screens.empty()) {
      c.Key("screens");
      Container m(o_, c.Inner(), true);
      for (const auto& [name, s] : g.screens) {
        m.Key(name);
        TRY(WriteScreen(s, m.Inner()));
      }
      m.End();
    }
    c.End();
    o_.push_back('\n');
    return Ok();
  }

  std::string Take() { return std::move(o_); }

 private:
  template <class T, class F>
  Status Each(const std::vector<T>& list, int level, F&& write) {
    Container a(o_, level, false);
    for (const T& x : list) {
      a.Item();
      TRY(write(x, a.Inner()));
    }
    a.End();
    return Ok();
  }

  // Adds its keys to the caller's open container, so a graph and a function share one layout
  // without a nested object.
  Status Unit(Container& c, const std::vector<Node>& nodes, const std::vector<Link>& links,
              const std::vector<Comment>& comments) {
    c.Key("nodes");
    TRY(Each(nodes, c.Inner(), [&](const Node& n, int l) { return WriteNode(n, l); }));
    c.Key("links");
    TRY(Each(links, c.Inner(), [&](const Link& k, int l) { return WriteLink(k, l); }));
    if (!comments.empty()) {
      c.Key("comments");
      TRY(Each(comments, c.Inner(), [&](const Comment& k, int l) { return WriteComment(k, l); }));
    }
    return Ok();
  }

  Status WriteVariable(const Variable& v, int level) {
    Container c(o_, level, true);
    Text(c, "name", v.name);
    Text(c, "type", v.type);
    Text(c, "scope", v.scope);
    // The default is raw JSON text: no text means no default, while an empty JSON string, two
    // quotes, is not empty here and is written.
    if (!v.default_value.empty()) {
      c.Key("default");
      TRY(RawValue(v.default_value, c.Inner()));
    }
    c.End();
    return Ok();
  }

  Status WriteParams(Container& c, std::string_view key, const std::vector<Param>& ps) {
    if (ps.empty()) return Ok();
    c.Key(key);
    return Each(ps, c.Inner(), [&](const Param& p, int l) {
      Container pc(o_, l, true);
      Text(pc, "name", p.name);
      Text(pc, "type", p.type);
      pc.End();
      return Ok();
    });
  }

  Status WriteFunction(const Function& f, int level) {
    Container c(o_, level, true);
    Text(c, "name", f.name);
    TRY(WriteParams(c, "inputs", f.inputs));
    TRY(WriteParams(c, "outputs", f.outputs));
    TRY(Unit(c, f.nodes, f.links, f.comments));
    c.End();
    return Ok();
  }

  Status WriteNode(const Node& n, int level) {
    Container c(o_, level, true);
    Text(c, "id", n.id);
    Text(c, "card", n.card);
    TRY(Raws(c, "config", n.config));
    TRY(Raws(c, "values", n.values));
    if (n.at) {
      c.Key("at");
      TRY(Point(*n.at, c.Inner()));
    }
    if (!n.comment.empty()) Text(c, "comment", n.comment);
    c.End();
    return Ok();
  }

  Status WriteLink(const Link& k, int level) {
    Container c(o_, level, true);
    Text(c, "from", k.from);
    Text(c, "to", k.to);
    if (!k.via.empty()) {
      c.Key("via");
      TRY(Each(k.via, c.Inner(), [&](const Position& p, int l) { return Point(p, l); }));
    }
    c.End();
    return Ok();
  }

  Status WriteComment(const Comment& k, int level) {
    Container c(o_, level, true);
    Text(c, "text", k.text);
    c.Key("at");
    TRY(Point(k.at, c.Inner()));
    if (k.size) {
      c.Key("size");
      TRY(Point(*k.size, c.Inner()));
    }
    c.End();
    return Ok();
  }

  Status WriteScreen(const Screen& s, int level) {
    Container c(o_, level, true);
    TRY(WriteParams(c, "values", s.values));
    if (!s.title.empty()) {
      c.Key("title");
      TRY(RawValue(s.title, c.Inner()));
    }
    c.Key("blocks");
    TRY(Each(s.blocks, c.Inner(), [&](const Widget& w, int l) { return WriteWidget(w, l); }));
    c.End();
    return Ok();
  }

  Status WriteWidget(const Widget& w, int level) {
    Container c(o_, level, true);
    Text(c, "id", w.id);
    Text(c, "kind", w.kind);
    TRY(Raws(c, "props", w.props));
    if (!w.children.empty()) {
      c.Key("children");
      // Each step of nesting adds two levels: for a widget at level 3 the keys stand at 4 and the
      // child widgets at 5.
      TRY(Each(w.children, c.Inner(), [&](const Widget& x, int l) { return WriteWidget(x, l); }));
    }
    if (w.repeat) {
      c.Key("repeat");
      Container r(o_, c.Inner(), true);
      Text(r, "over", w.repeat->over);
      Text(r, "as", w.repeat->as);
      r.End();
    }
    if (w.visible) {
      c.Key("visible");
      Container v(o_, c.Inner(), true);
      Text(v, "bind", w.visible->bind);
      // Written when true and left out otherwise, so a missing "not" stands for false.
      if (w.visible->negate) {
        v.Key("not");
        o_ += "true";
      }
      v.End();
    }
    c.End();
    return Ok();
  }

  void Text(Container& c, std::string_view key, std::string_view value) {
    c.Key(key);
    Quoted(o_, value);
  }

  // Names are escaped like other keys, but each value is already JSON text and goes through
  // RawValue; Quoted would turn it into a string.
  Status Raws(Container& c, std::string_view key, const RawMap& m) {
    if (m.empty()) return Ok();
    c.Key(key);
    Container inner(o_, c.Inner(), true);
    for (const auto& [name, raw] : m) {
      inner.Key(name);
      TRY(RawValue(raw, inner.Inner()));
    }
    inner.End();
    return Ok();
  }

  // Whole coordinates are written without a fraction (480, not 480.0).
  Status Number(double d) {
    // NaN and the infinities have no JSON form, so they fail the write.
    if (!std::isfinite(d)) return Fail(Errorf("unsupported value: %v", d));
    char buf[64];
    std::to_chars_result r;
    // Fixed notation stops below 1e21, so it gives at most 21 digits and a sign, well within buf;
    // other values get the shortest text that reads back as the same double. 480.5 gives "480.5"
    // and 1e21 gives "1e+21".
    if (d == std::trunc(d) && std::fabs(d) < 1e21) {
      r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed, 0);
    } else {
      r = std::to_chars(buf, buf + sizeof buf, d);
    }
    o_.append(buf, r.ptr);
    return Ok();
  }

  Status Point(const Position& p, int level) {
    Container a(o_, level, false);
    a.Item();
    TRY(Number(p.x));
    a.Item();
    TRY(Number(p.y));
    a.End();
    return Ok();
  }

  // A raw value at a level, its tokens kept as they are and only the white space redone.
  Status RawValue(std::string_view raw, int level) {
    // The loop below leans on this check: it looks for the closing quote without testing for the
    // end of the text, so an unclosed string would make it read past the end.
    if (!nlohmann::json::accept(raw)) return Fail(Errorf("raw value is not JSON: %q", strings::TruncateUTF8(raw, 64)));
    size_t i = 0;
    auto ws = [&] {
      while (i < raw.size() && (raw[i] == ' ' || raw[i] == '\t' || raw[i] == '\n' || raw[i] == '\r')) i++;
    };
    while (true) {
      ws();
      if (i >= raw.size()) break;
      char c = raw[i];
      if (c == '"') {
        // A backslash skips itself and the character after it, so an escaped quote does not end
        // the string.
        size_t start = i++;
        while (raw[i] != '"') i += raw[i] == '\\' ? 2 : 1;
        i++;
        o_.append(raw.substr(start, i - start));
      } else if (c == '{' || c == '[') {
        // Looks past white space for the closing bracket: "[ ]" becomes "[]" with no line break
        // and no change of level.
        i++;
        ws();
        if (raw[i] == (c == '{' ? '}' : ']')) {
          i++;
          o_ += c == '{' ? "{}" : "[]";
        } else {
          o_.push_back(c);
          Newline(o_, ++level);
        }
      } else if (c == '}' || c == ']') {
        i++;
        // The level drops before the line break so that the bracket lines up with the line that
        // opened its container. At level 1, {"a":[1,2]} puts "a" at four spaces, 1 and 2 at six,
        // "]" at four and "}" at two.
        Newline(o_, --level);
        o_.push_back(c);
      } else if (c == ',') {
        i++;
        o_.push_back(',');
        Newline(o_, level);
      } else if (c == ':') {
        i++;
        o_ += ": ";
      } else {
        // A number, true, false or null is copied up to the next separator, so 1.0 and 1e5 keep
        // their spelling. A colon needs no test here, as keys are strings.
        size_t start = i;
        while (i < raw.size() && raw[i] != ',' && raw[i] != '}' && raw[i] != ']' && raw[i] != ' ' &&
               raw[i] != '\t' && raw[i] != '\n' && raw[i] != '\r')
          i++;
        o_.append(raw.substr(start, i - start));
      }
    }
    return Ok();
  }

  std::string o_;
};

}  // namespace

Result<std::string> Write(const Graph& g) {
  Writer w;
  TRY(w.WriteGraph(g));
  return w.Take();
}

}  // namespace quillmere::blueprint
