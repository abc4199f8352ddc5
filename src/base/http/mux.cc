/*
 * Routes requests by method and path. Handle parses a pattern into segments, compares it with
 * those already registered and files it in a tree under its leading literals; a pattern that is
 * ambiguous with an earlier one is refused, and Err reports the first failure. Find cleans the
 * path, gathers candidates from the tree and picks the most specific, or else settles on a
 * redirect, a 405 or a 404, which ServeMatch carries out. That choice relies on the comparison
 * made at registration. Nothing here locks, so registration must be finished before requests are
 * served concurrently.
 */
#include "base/http/mux.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"

namespace quillmere::http {

namespace {

// "/a/{id}/" becomes the literal "a", the wildcard "id" and a kMulti with empty text. A {name...}
// is a kMulti with its name, and only a named one yields a path value. ParsePattern lets kMulti
// stand only at the end, which EndsInMulti and ComparePaths depend on.
struct Segment {
  enum class Kind { kLiteral, kWild, kMulti } kind = Kind::kLiteral;
  std::string text;  // the literal (decoded; "" is the final slash of {$}) or the wildcard's name
};

struct Pattern {
  std::string str;     // as registered
  std::string method;  // "" for every method
  std::vector<Segment> segs;
  Handler handler;

  bool EndsInMulti() const { return !segs.empty() && segs.back().kind == Segment::Kind::kMulti; }
};

// How the set of requests matched by a first pattern relates to that of a second. kOverlaps means
// that they share some requests while each also matches others the second one doesn't, so neither
// can take precedence.
enum class Rel { kEquivalent, kMoreGeneral, kMoreSpecific, kDisjoint, kOverlaps };

// The relation seen from the other side; the three that are symmetric stay as they are.
Rel Inverse(Rel r) {
  if (r == Rel::kMoreGeneral) return Rel::kMoreSpecific;
  if (r == Rel::kMoreSpecific) return Rel::kMoreGeneral;
  return r;
}

// Joins the relations of two independent parts, such as two segments, or method and path. Disjoint
// in one part means disjoint as a whole, and opposite directions make an overlap. For "/a/{x}" and
// "/{y}/b" the first segment is more specific and the second more general, giving kOverlaps:
// "/a/b" matches both.
Rel Combine(Rel r1, Rel r2) {
  switch (r1) {
    case Rel::kEquivalent: return r2;
    case Rel::kDisjoint: return Rel::kDisjoint;
    case Rel::kOverlaps: return r2 == Rel::kDisjoint ? Rel::kDisjoint : Rel::kOverlaps;
    case Rel::kMoreGeneral:
    case Rel::kMoreSpecific:
      if (r2 == Rel::kEquivalent) return r1;
      if (r2 == Inverse(r1)) return Rel::kOverlaps;
      // What is left for r2 is the same direction as r1, an overlap or disjoint, and each of these
      // decides the result.
      return r2;
  }
  return Rel::kDisjoint;
}

Rel CompareSegments(const Segment& a, const Segment& b) {
  using K = Segment::Kind;
  // The kMulti cases come first because it also covers a one-segment wildcard and the empty final
  // segment.
  if (a.kind == K::kMulti && b.kind == K::kMulti) return Rel::kEquivalent;
  if (a.kind == K::kMulti) return Rel::kMoreGeneral;
  if (b.kind == K::kMulti) return Rel::kMoreSpecific;
  if (a.kind == K::kWild && b.kind == K::kWild) return Rel::kEquivalent;
  // A one-segment wildcard never matches the empty final segment of a trailing slash.
  if (a.kind == K::kWild) return b.text.empty() ? Rel::kDisjoint : Rel::kMoreGeneral;
  if (b.kind == K::kWild) return a.text.empty() ? Rel::kDisjoint : Rel::kMoreSpecific;
  return a.text == b.text ? Rel::kEquivalent : Rel::kDisjoint;
}

Rel ComparePaths(const Pattern& p1, const Pattern& p2) {
  // Without a kMulti a pattern matches paths of exactly its own number of segments, so different
  // lengths share nothing.
  if (p1.segs.size() != p2.segs.size() && !p1.EndsInMulti() && !p2.EndsInMulti()) return Rel::kDisjoint;
  Rel rel = Rel::kEquivalent;
  size_t i = 0;
  for (; i < p1.segs.size() && i < p2.segs.size(); ++i) {
    rel = Combine(rel, CompareSegments(p1.segs[i], p2.segs[i]));
    if (rel == Rel::kDisjoint) return rel;
  }
  if (i == p1.segs.size() && i == p2.segs.size()) return rel;
  // The shorter pattern's kMulti takes in the rest of the longer one: "/a/" against "/a/b/c" is
  // more general.
  if (p1.segs.size() < p2.segs.size() && p1.EndsInMulti()) return Combine(rel, Rel::kMoreGeneral);
  if (p2.segs.size() < p1.segs.size() && p2.EndsInMulti()) return Combine(rel, Rel::kMoreSpecific);
  // Here the shorter pattern has a fixed length, and the longer one needs more segments than that
  // even if it ends in kMulti: "/a" and "/a/b/" never meet.
  return Rel::kDisjoint;
}

Rel CompareMethods(const Pattern& p1, const Pattern& p2) {
  if (p1.method == p2.method) return Rel::kEquivalent;
  if (p1.method.empty()) return Rel::kMoreGeneral;
  if (p2.method.empty()) return Rel::kMoreSpecific;
  // A GET pattern also answers HEAD, so it is the more general of the two. This must agree with
  // MethodMatches.
  if (p1.method == "GET" && p2.method == "HEAD") return Rel::kMoreGeneral;
  if (p2.method == "GET" && p1.method == "HEAD") return Rel::kMoreSpecific;
  return Rel::kDisjoint;
}

// Method and path count together: "GET /a/{x}" is more specific than "/a/b" by method but more
// general by path, so the two overlap and Handle refuses the later one.
Rel Compare(const Pattern& p1, const Pattern& p2) {
  Rel m = CompareMethods(p1, p2);
  if (m == Rel::kDisjoint) return m;
  return Combine(m, ComparePaths(p1, p2));
}

bool ValidName(std::string_view n) {
  if (n.empty()) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    char c = n[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

Result<Pattern> ParsePattern(std::string_view s) {
  Pattern p;
  p.str = std::string(s);
  std::string_view rest = strings::TrimSpace(s);
  // The first blank ends the method. Without one the whole text is the path, and the pattern
  // applies to every method.
  size_t sp = rest.find_first_of(" \t");
  if (sp != std::string_view::npos) {
    p.method = std::string(rest.substr(0, sp));
    rest = strings::TrimSpace(rest.substr(sp));
    for (char c : p.method)
      if (c < '!' || c > '~') return Fail(Errorf("http: pattern %q: bad method", s));
  }
  if (rest.empty() || rest[0] != '/') return Fail(Errorf("http: pattern %q: the path must begin with /", s));
  // The leading slash is cut off first, so "/" leaves one empty part, which becomes a lone kMulti
  // matching every path.
  std::vector<std::string_view> parts = strings::Split(rest.substr(1), "/");
  std::set<std::string, std::less<>> names;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view part = parts[i];
    bool last = i + 1 == parts.size();
    Segment seg;
    if (part.empty()) {
      if (!last) return Fail(Errorf("http: pattern %q: empty segment", s));
      seg.kind = Segment::Kind::kMulti;  // a final slash: everything below
    } else if (part.front() == '{') {
      if (part.back() != '}') return Fail(Errorf("http: pattern %q: bad wildcard %q", s, part));
      std::string_view name = part.substr(1, part.size() - 2);
      if (name == "$") {
        if (!last) return Fail(Errorf("http: pattern %q: {$} must end the pattern", s));
        if (i == 0) return Fail(Errorf("http: pattern %q: {$} needs a slash before it", s));
        seg.kind = Segment::Kind::kLiteral;  // the empty final segment only
      } else {
        seg.kind = Segment::Kind::kWild;
        // The dots are removed before the name is checked, since ValidName accepts only letters,
        // digits and underscores.
        if (name.ends_with("...")) {
          if (!last) return Fail(Errorf("http: pattern %q: %q must end the pattern", s, part));
          name.remove_suffix(3);
          seg.kind = Segment::Kind::kMulti;
        }
        if (!ValidName(name)) return Fail(Errorf("http: pattern %q: bad wildcard name %q", s, name));
        // Values are looked up by name and the first match is returned, so a second wildcard of
        // the same name could never be read.
        if (!names.insert(std::string(name)).second)
          return Fail(Errorf("http: pattern %q: wildcard %q used twice", s, name));
        seg.text = std::string(name);
      }
    } else {
      if (part.find_first_of("{}") != std::string_view::npos)
        return Fail(Errorf("http: pattern %q: a wildcard must be a whole segment", s));
      // Literals are decoded as request segments are, so a pattern written with escapes and one
      // written without them match the same paths. It happens after the split, so an escaped slash
      // stays within its segment.
      Result<std::string> lit = PathUnescape(part);
      if (!lit) return Fail(Errorf("http: pattern %q: %w", s, lit.error()));
      seg.text = *lit;
    }
    p.segs.push_back(std::move(seg));
  }
  return p;
}

// Must accept what CompareMethods assumes; if the two differed, Best could choose between patterns
// by a relation that doesn't hold.
bool MethodMatches(std::string_view pattern_method, std::string_view method) {
  return pattern_method.empty() || pattern_method == method || (pattern_method == "GET" && method == "HEAD");
}

// The request path cut into decoded segments: "/" → [""], "/a/b/" → ["a", "b", ""].
std::vector<std::string> PathSegments(std::string_view escaped) {
  std::vector<std::string> out;
  // A target without a rooted path is looked up as "/".
  if (escaped.empty() || escaped[0] != '/') escaped = "/";
  for (std::string_view part : strings::Split(escaped.substr(1), "/")) {
    Result<std::string> d = PathUnescape(part);
    // A part that cannot be decoded is kept as it stands, and then matches by its raw text.
    out.push_back(d ? *d : std::string(part));
  }
  return out;
}

// Tests one pattern against the segments, and collects the wildcard values when values is not
// null. Values may already have been added when a later segment fails, so Find asks for them only
// once the pattern is known to match.
bool MatchPath(const Pattern& p, const std::vector<std::string>& segs,
               std::vector<std::pair<std::string, std::string>>* values) {
  for (size_t i = 0; i < p.segs.size(); ++i) {
    const Segment& s = p.segs[i];
    // The path ran out first. This holds for kMulti too: "/a/" doesn't match "/a", which Find
    // answers with a redirect instead.
    if (i >= segs.size()) return false;
    switch (s.kind) {
      case Segment::Kind::kMulti:
        if (values && !s.text.empty()) {
          // The remaining segments are joined again in decoded form: "/f/{p...}" gives "x/y" for
          // "/f/x/y" and an empty value for "/f/".
          std::string rest;
          for (size_t k = i; k < segs.size(); ++k) {
            if (k > i) rest += '/';
            rest += segs[k];
          }
          values->emplace_back(s.text, std::move(rest));
        }
        return true;
      case Segment::Kind::kWild:
        if (segs[i].empty()) return false;
        if (values) values->emplace_back(s.text, segs[i]);
        break;
      case Segment::Kind::kLiteral:
        if (s.text != segs[i]) return false;
        break;
    }
  }
  // No kMulti ended the loop, so a path with segments left over is not a match.
  return p.segs.size() == segs.size();
}

// A match that is the pattern's own path rather than a path below a subtree pattern.
bool ExactMatch(const Pattern* p, std::string_view path) {
  if (p == nullptr) return false;
  if (!p->EndsInMulti()) return true;
  if (!path.empty() && path.back() != '/') return false;
  // In a path ending in a slash, the slashes number as many as its segments. "/a/" has 2 slashes
  // and 2 segments in its pattern, so it is exact; "/a/b/" has 3 and lies below it.
  return p->segs.size() == static_cast<size_t>(std::count(path.begin(), path.end(), '/'));
}

}  // namespace

struct ServeMux::Impl {
  // Patterns are filed under their leading literal segments, so that a lookup only tests
  // those whose literal beginning agrees with the path.
  struct Node {
    std::map<std::string, std::unique_ptr<Node>, std::less<>> children;
    std::vector<const Pattern*> patterns;
  };
  // Owns the patterns. The nodes and Match::handler point into them, so each is allocated on its
  // own and keeps its address while this vector grows.
  std::vector<std::unique_ptr<Pattern>> patterns;
  Node root;
  Error err;

  // Gathers patterns from every node on the way down, not just the deepest, because a wildcard or
  // subtree pattern filed higher up may match as well. Only the literal beginnings are known to
  // agree; callers still run MatchPath.
  void Candidates(const std::vector<std::string>& segs, std::vector<const Pattern*>& out) const {
    const Node* n = &root;
    size_t i = 0;
    for (;;) {
      out.insert(out.end(), n->patterns.begin(), n->patterns.end());
      if (i >= segs.size()) break;
      auto it = n->children.find(segs[i]);
      if (it == n->children.end()) break;
      n = it->second.get();
      ++i;
    }
  }

  // The most specific pattern for the method and path, or null.
  const Pattern* Best(std::string_view method, const std::vector<std::string>& segs) const {
    std::vector<const Pattern*> cands;
    Candidates(segs, cands);
    const Pattern* best = nullptr;
    for (const Pattern* p : cands) {
      if (!MethodMatches(p->method, method) || !MatchPath(*p, segs, nullptr)) continue;
      // Any two patterns that match the same request are ordered, because Handle admits no
      // equivalent or overlapping pair. One pass therefore finds the most specific, whatever the
      // order of registration.
      if (best == nullptr || Compare(*p, *best) == Rel::kMoreSpecific) best = p;
    }
    return best;
  }
};

ServeMux::ServeMux() : impl_(std::make_unique<Impl>()) {}
ServeMux::~ServeMux() = default;

void ServeMux::Handle(std::string_view pattern, Handler handler) {
  Result<Pattern> parsed = ParsePattern(pattern);
  if (!parsed) {
    // Only the first failure is kept. The failed pattern is left out, and later calls still
    // register theirs.
    if (!impl_->err) impl_->err = parsed.error();
    return;
  }
  if (!handler) {
    if (!impl_->err) impl_->err = Errorf("http: pattern %q: no handler", pattern);
    return;
  }
  // Every registered pattern is compared, not just those in the same node, since "/{x}/b" and
  // "/a/{y}" conflict while being filed apart.
  for (const auto& other : impl_->patterns) {
    Rel rel = Compare(*parsed, *other);
    if (rel == Rel::kEquivalent || rel == Rel::kOverlaps) {
      if (!impl_->err)
        impl_->err = Errorf("http: pattern %q conflicts with pattern %q: %s", pattern, other->str,
                            rel == Rel::kEquivalent ? "they match the same requests"
                                                    : "both match some requests and neither is more specific");
      return;
    }
  }
  parsed->handler = std::move(handler);
  auto owned = std::make_unique<Pattern>(std::move(*parsed));
  Impl::Node* n = &impl_->root;
  // Filing stops at the first wildcard: "/a/{id}/b" goes to the node for "a", the deepest one that
  // a lookup is certain to reach for every path it matches.
  for (const Segment& s : owned->segs) {
    if (s.kind != Segment::Kind::kLiteral) break;
    auto& child = n->children[s.text];
    if (!child) child = std::make_unique<Impl::Node>();
    n = child.get();
  }
  // The raw pointer is taken before owned is moved from; the move hands over ownership and leaves
  // the Pattern where it is.
  n->patterns.push_back(owned.get());
  impl_->patterns.push_back(std::move(owned));
}

Status ServeMux::Err() const {
  if (impl_->err) return Fail(impl_->err);
  return Ok();
}

size_t ServeMux::Size() const { return impl_->patterns.size(); }

std::string CleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string rooted = p[0] == '/' ? std::string(p) : "/" + std::string(p);
  std::string out = path::Clean(rooted);
  // Cleaning drops the final slash, which is put back because it tells a subtree's own path from a
  // path without the slash.
  if (rooted.back() == '/' && out != "/") out += '/';
  return out;
}

ServeMux::Match ServeMux::Find(const Request& r) const {
  Match m;
  std::string escaped = r.url.path.empty() ? "/" : r.url.path;
  std::string clean = CleanPath(escaped);
  std::vector<std::string> segs = PathSegments(clean);
  const Pattern* best = impl_->Best(r.method, segs);
  std::string query = r.url.has_query ? "?" + r.url.raw_query : "";

  // A subtree asked for without its final slash.
  if (!ExactMatch(best, clean) && !clean.ends_with('/')) {
    // With "/docs/" registered, "/docs?x=1" is sent to "/docs/?x=1". This holds even when a
    // broader pattern such as "/" matched, but an exact "/docs" keeps the request. The lookup uses
    // the request's method, so a subtree for another method causes no redirect.
    std::vector<std::string> slashed = PathSegments(clean + "/");
    const Pattern* sub = impl_->Best(r.method, slashed);
    if (ExactMatch(sub, clean + "/")) {
      m.kind = Match::Kind::kRedirect;
      m.location = clean + "/" + query;
      return m;
    }
  }
  // Comes after the slash test, so a path needing both corrections gets them in one redirect. The
  // pattern is reported although its handler doesn't run.
  if (clean != escaped) {
    m.kind = Match::Kind::kRedirect;
    m.location = clean + query;
    if (best) m.pattern = best->str;
    return m;
  }
  if (best) {
    m.kind = Match::Kind::kRoute;
    // Points into the mux's own pattern, so the Match must not outlive the mux.
    m.handler = &best->handler;
    m.pattern = best->str;
    MatchPath(*best, segs, &m.path_values);
    return m;
  }
  // Another method would have matched: 405 with the methods that would.
  std::vector<const Pattern*> cands;
  impl_->Candidates(segs, cands);
  std::set<std::string> methods;
  for (const Pattern* p : cands) {
    if (!MatchPath(*p, segs, nullptr)) continue;
    if (p->method.empty()) continue;  // would have matched any method
    methods.insert(p->method);
    // The set removes duplicates and sorts, so GET and POST patterns for one path give "GET, HEAD,
    // POST".
    if (p->method == "GET") methods.insert("HEAD");
  }
  if (!methods.empty()) {
    m.kind = Match::Kind::kMethodNotAllowed;
    m.allow = strings::Join(std::vector<std::string>(methods.begin(), methods.end()), ", ");
    return m;
  }
  m.kind = Match::Kind::kNotFound;
  return m;
}

void ServeMux::Serve(ResponseWriter& w, Request& r) const { ServeMatch(w, r, Find(r)); }

void ServeMux::ServeMatch(ResponseWriter& w, Request& r, Match m) const {
  switch (m.kind) {
    case Match::Kind::kRoute:
      // Set before the handler is called, since it reads them through the request. m was passed by
      // value, so its parts can be moved out.
      r.pattern = std::move(m.pattern);
      r.path_values = std::move(m.path_values);
      (*m.handler)(w, r);
      return;
    case Match::Kind::kRedirect:
      r.pattern = std::move(m.pattern);  // the route the clean path leads to, if any
      Redirect(w, r, m.location, 301);
      return;
    case Match::Kind::kMethodNotAllowed:
      // Must be set before PlainError, which sends the header.
      w.Headers().Set("Allow", m.allow);
      PlainError(w, "Method Not Allowed", 405);
      return;
    case Match::Kind::kNotFound:
      PlainError(w, "404 page not found", 404);
      return;
  }
}

void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status) {
  w.Headers().Set("Location", location);
  // Decided before Content-Type is set below, or the test would see our own value. A type already
  // set by the caller means no page is written; HEAD gets the type but no body.
  bool page = (r.method == "GET" || r.method == "HEAD") && !w.Headers().Has("Content-Type");
  if (page) w.Headers().Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(status);
  if (page && r.method == "GET") {
    // The location goes into an HTML attribute here, so its special characters are escaped:
    // "/s?a=1&b=2" is written with "&amp;". The Location header above carries it unescaped.
    std::string esc;
    for (char c : location) {
      switch (c) {
        case '<': esc += "&lt;"; break;
        case '>': esc += "&gt;"; break;
        case '&': esc += "&amp;"; break;
        case '"': esc += "&#34;"; break;
        case '\'': esc += "&#39;"; break;
        default: esc += c;
      }
    }
    (void)w.Write("<a href=\"" + esc + "\">" + std::string(StatusText(status)) + "</a>.\n\n");
  }
}

void PlainError(ResponseWriter& w, std::string_view text, int status) {
  // A length set earlier for another body would not fit this text. The header changes all come
  // before WriteHeader, after which they have no effect.
  w.Headers().Del("Content-Length");
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  (void)w.Write(std::string(text) + "\n");
}

}  // namespace quillmere::http
