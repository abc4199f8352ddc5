// The readers of XML and feeds: a lenient XML reader of our own (unknown or malformed
// references stay as written, missing end tags are supplied, HTML's named references are
// known, a few declared encodings are read), "xml.parse", which gives a document as JSON,
// "rss.parse", which gives the entries of an RSS 2.0, RSS 1.0 or Atom feed, and `plain`, which
// reduces a fragment of HTML to one line of text.
#include <algorithm>
#include <array>

#include "base/format.h"
#include "base/strings.h"
#include "blueprint/engine/internal.h"

namespace quillmere::blueprint::engine::detail {
namespace {

using Outs = Result<std::vector<Value>>;
using nlohmann::json;

constexpr int kMaxXMLDepth = 64;
constexpr int kMaxXMLElements = 50000;
constexpr size_t kMaxFeedEntries = 500;

struct Entity {
  std::string_view name;
  std::string_view text;
};
constexpr Entity kEntities[] = {
#include "blueprint/engine/html_entities.inc"
};

// The text of a named reference (XML's five and HTML's), or none.
std::optional<std::string_view> Named(std::string_view name) {
  auto it = std::lower_bound(std::begin(kEntities), std::end(kEntities), name,
                             [](const Entity& e, std::string_view n) { return e.name < n; });
  if (it == std::end(kEntities) || it->name != name) return std::nullopt;
  return it->text;
}

// Character references decoded; one that does not read stays as written.
std::string DecodeRefs(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      out.push_back(s[i++]);
      continue;
    }
    size_t semi = s.find(';', i + 1);
    if (semi == std::string_view::npos || semi - i > 40) {
      out.push_back(s[i++]);
      continue;
    }
    std::string_view ref = s.substr(i + 1, semi - i - 1);
    bool done = false;
    if (ref.size() > 1 && ref[0] == '#') {
      uint32_t cp = 0;
      bool hex = ref[1] == 'x' || ref[1] == 'X';
      std::string_view digits = ref.substr(hex ? 2 : 1);
      bool ok = !digits.empty() && digits.size() <= 8;
      for (char c : digits) {
        int d = c >= '0' && c <= '9' ? c - '0' : hex && c >= 'a' && c <= 'f' ? c - 'a' + 10
              : hex && c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0) ok = false;
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(std::max(d, 0));
      }
      if (ok && cp > 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF)) {
        strings::AppendRune(out, static_cast<char32_t>(cp));
        done = true;
      }
    } else if (std::optional<std::string_view> t = Named(ref)) {
      out += *t;
      done = true;
    }
    if (done) {
      i = semi + 1;
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

// The 32 characters windows-1252 puts at 0x80 to 0x9F (0 where it has none: the byte's own).
constexpr std::array<char32_t, 32> kCP1252 = {
    0x20AC, 0, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0, 0x017D, 0,
    0, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0, 0x017E, 0x0178};

char32_t ISO885915(unsigned char b) {
  switch (b) {
    case 0xA4: return 0x20AC;
    case 0xA6: return 0x0160;
    case 0xA8: return 0x0161;
    case 0xB4: return 0x017D;
    case 0xB8: return 0x017E;
    case 0xBC: return 0x0152;
    case 0xBD: return 0x0153;
    case 0xBE: return 0x0178;
    default: return b;
  }
}

// A document's bytes as UTF-8 by its declared encoding; the name when it is not one read.
Result<std::string> Decode(std::string_view doc) {
  std::string enc;
  if (doc.starts_with("<?xml")) {
    size_t end = doc.find("?>");
    std::string_view decl = doc.substr(0, end);
    size_t at = decl.find("encoding");
    if (at != std::string_view::npos) {
      size_t q = decl.find_first_of("\"'", at);
      if (q != std::string_view::npos) {
        size_t close = decl.find(decl[q], q + 1);
        if (close != std::string_view::npos) enc = std::string(decl.substr(q + 1, close - q - 1));
      }
    }
  }
  const std::string lower = strings::ToLower(enc);
  if (lower.empty() || lower == "utf-8" || lower == "ascii" || lower == "us-ascii") return std::string(doc);
  const bool cp1252 = lower == "windows-1252", latin9 = lower == "iso-8859-15";
  if (!cp1252 && !latin9 && lower != "latin1" && lower != "iso-8859-1")
    return Fail(quillmere::Error::New(Sprintf("encoding %s is not read", enc)));
  std::string out;
  out.reserve(doc.size() + doc.size() / 4);
  for (unsigned char b : doc) {
    char32_t cp = b;
    if (cp1252 && b >= 0x80 && b <= 0x9F && kCP1252[b - 0x80] != 0) cp = kCP1252[b - 0x80];
    if (latin9) cp = ISO885915(b);
    strings::AppendRune(out, cp);
  }
  return out;
}

std::string_view Local(std::string_view name) {
  size_t colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// One element of a document: its local name, attributes, children and character data.
struct XNode {
  std::string name;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::vector<XNode> children;
  std::string text;
};

// Reads a whole document into its root element, leniently.
class XMLReader {
 public:
  explicit XMLReader(std::string text) : s_(std::move(text)) {}

  // The root; errors before it mean there is no element.
  Result<XNode> Root(bool& before_root) {
    before_root = true;
    while (true) {
      SkipSpaceAndText();
      if (at_ >= s_.size()) return Fail(quillmere::Error::New("no element"));
      if (Misc()) continue;
      if (!IsTagStart()) return Fail(quillmere::Error::New("no element"));
      before_root = false;
      XNode root;
      bool empty = TRY(StartTag(root));
      if (!empty) TRY(Content(root, 1));
      return root;
    }
  }

 private:
  bool IsTagStart() const {
    return at_ + 1 < s_.size() && s_[at_] == '<' && (std::isalpha(static_cast<unsigned char>(s_[at_ + 1])) || s_[at_ + 1] == '_');
  }
  void SkipSpaceAndText() {
    while (at_ < s_.size() && s_[at_] != '<') at_++;
  }
  // Comments, processing instructions and directives, skipped; CDATA is read by Content.
  bool Misc() {
    if (s_.compare(at_, 4, "<!--") == 0) {
      size_t end = s_.find("-->", at_ + 4);
      at_ = end == std::string::npos ? s_.size() : end + 3;
      return true;
    }
    if (s_.compare(at_, 2, "<?") == 0) {
      size_t end = s_.find("?>", at_ + 2);
      at_ = end == std::string::npos ? s_.size() : end + 2;
      return true;
    }
    if (s_.compare(at_, 9, "<![CDATA[") != 0 && s_.compare(at_, 2, "<!") == 0) {
      int depth = 0;
      for (; at_ < s_.size(); at_++) {
        if (s_[at_] == '<') depth++;
        if (s_[at_] == '>' && --depth == 0) {
          at_++;
          break;
        }
      }
      return true;
    }
    return false;
  }
  std::string Name() {
    size_t start = at_;
    while (at_ < s_.size()) {
      char c = s_[at_];
      if (std::isspace(static_cast<unsigned char>(c)) || c == '>' || c == '/' || c == '=' || c == '<') break;
      at_++;
    }
    return s_.substr(start, at_ - start);
  }
  void Space() {
    while (at_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[at_]))) at_++;
  }
  // Reads "<name attrs>" or "<name attrs/>"; true when the element is empty.
  Result<bool> StartTag(XNode& n) {
    at_++;  // <
    n.name = std::string(Local(Name()));
    while (true) {
      Space();
      if (at_ >= s_.size()) return Fail(quillmere::Error::New("unexpected end of the document in a tag"));
      if (s_[at_] == '>') {
        at_++;
        return false;
      }
      if (s_.compare(at_, 2, "/>") == 0) {
        at_ += 2;
        return true;
      }
      if (s_[at_] == '<') return false;  // a tag left open: what follows is content
      std::string name = Name();
      if (name.empty()) {
        at_++;
        continue;
      }
      Space();
      std::string value;
      if (at_ < s_.size() && s_[at_] == '=') {
        at_++;
        Space();
        if (at_ < s_.size() && (s_[at_] == '"' || s_[at_] == '\'')) {
          char q = s_[at_++];
          size_t end = s_.find(q, at_);
          if (end == std::string::npos) return Fail(quillmere::Error::New("unexpected end of the document in a tag"));
          value = DecodeRefs(std::string_view(s_).substr(at_, end - at_));
          at_ = end + 1;
        } else {
          size_t start = at_;
          while (at_ < s_.size() && !std::isspace(static_cast<unsigned char>(s_[at_])) && s_[at_] != '>') at_++;
          value = DecodeRefs(std::string_view(s_).substr(start, at_ - start));
        }
      } else {
        value = name;  // an attribute without a value, as HTML writes it
      }
      n.attrs.emplace_back(std::string(Local(name)), std::move(value));
    }
  }
  // The content of an element up to its end tag; a missing end tag is supplied at an
  // ancestor's end tag or at the end of the document. Returns the name of an ancestor's end
  // tag met on the way (empty when this element's own end tag was read).
  Result<std::string> Content(XNode& n, int depth) {
    if (depth > kMaxXMLDepth) return Fail(quillmere::Error::Make(Limit(Sprintf("XML nested more than %d deep", kMaxXMLDepth))));
    std::string text;
    while (at_ < s_.size()) {
      size_t lt = s_.find('<', at_);
      if (lt == std::string::npos) lt = s_.size();
      text.append(DecodeRefs(std::string_view(s_).substr(at_, lt - at_)));
      at_ = lt;
      if (at_ >= s_.size()) break;
      if (s_.compare(at_, 9, "<![CDATA[") == 0) {
        size_t end = s_.find("]]>", at_ + 9);
        if (end == std::string::npos) return Fail(quillmere::Error::New("unexpected end of the document in CDATA"));
        text.append(s_, at_ + 9, end - at_ - 9);
        at_ = end + 3;
        continue;
      }
      if (Misc()) continue;
      if (s_.compare(at_, 2, "</") == 0) {
        at_ += 2;
        std::string name(Local(Name()));
        size_t gt = s_.find('>', at_);
        at_ = gt == std::string::npos ? s_.size() : gt + 1;
        if (name == n.name) {
          n.text = std::move(text);
          return std::string();
        }
        if (open_.contains(name)) {  // an ancestor ends: this element ends with it
          n.text = std::move(text);
          return name;
        }
        continue;  // an end tag of nothing open is dropped
      }
      if (!IsTagStart()) {
        text.push_back(s_[at_++]);
        continue;
      }
      if (++elements_ > kMaxXMLElements)
        return Fail(quillmere::Error::Make(Limit(Sprintf("more than %d XML elements", kMaxXMLElements))));
      XNode child;
      bool empty = TRY(StartTag(child));
      std::string ended;
      if (!empty) {
        open_.insert(n.name);
        ended = TRY(Content(child, depth + 1));
        open_.erase(open_.find(n.name));
      }
      n.children.push_back(std::move(child));
      if (!ended.empty()) {
        if (ended == n.name) {
          n.text = std::move(text);
          return std::string();
        }
        n.text = std::move(text);
        return ended;
      }
    }
    n.text = std::move(text);  // the document ends: every open element ends with it
    return std::string();
  }

  // A failure of the document's size, told apart from a reading failure.
  struct Limit final : ErrorValue {
    explicit Limit(std::string m) : msg(std::move(m)) {}
    std::string msg;
    std::string Message() const override { return msg; }
    std::string_view TypeName() const override { return "engine.xmlLimit"; }
  };

  std::string s_;
  size_t at_ = 0;
  int elements_ = 0;
  std::multiset<std::string> open_;
};

// Reads a document; "before" tells a failure that came before the root element.
Result<XNode> ReadXML(std::string_view doc, bool& before) {
  before = true;
  std::string text = TRY(Decode(doc));
  XMLReader r(std::move(text));
  return r.Root(before);
}

json ElementJSON(const XNode& n) {
  const std::string text(strings::TrimSpace(n.text));
  if (n.attrs.empty() && n.children.empty()) return text;
  json out = json::object();
  for (const auto& [k, v] : n.attrs) out["@" + k] = v;
  for (const XNode& c : n.children) {
    json v = ElementJSON(c);
    auto it = out.find(c.name);
    if (it == out.end()) {
      out[c.name] = std::move(v);
    } else if (it->is_array()) {  // element values are never arrays: this is a repeat
      it->push_back(std::move(v));
    } else {
      json list = json::array({std::move(*it), std::move(v)});
      *it = std::move(list);
    }
  }
  if (!text.empty()) out["#text"] = text;
  return out;
}

bool IsLimit(const quillmere::Error& err) { return err.Message().starts_with("XML nested") || err.Message().starts_with("more than"); }

Outs XMLParseBody(Run& r, const CNode& card, std::vector<Value>& in);
Outs XMLParse(Run& r, Frame& f, const CNode& card) { return Compute(r, f, card, {"text"}, &XMLParseBody); }
[[gnu::noinline]] Outs XMLParseBody(Run& r, const CNode&, std::vector<Value>& in) {
  const std::string& text = AsText(in[0]);
  json doc = TRY(XMLDocument(text));
  TRY(ChargeBytes(r, 2 * static_cast<int64_t>(text.size())));
  return std::vector<Value>{JSONValue{std::move(doc)}};
}

const XNode* Child(const XNode& n, std::string_view name) {
  for (const XNode& c : n.children)
    if (c.name == name) return &c;
  return nullptr;
}

std::string ChildText(const XNode& n, std::string_view name) {
  const XNode* c = Child(n, name);
  return c != nullptr ? c->text : "";
}

// One feed entry as the card gives it.
Rec Entry(const XNode& item) {
  Rec out;
  out["title"] = PlainText(ChildText(item, "title"));
  // The link: the last href whose rel is empty or alternate; else the text of the first link
  // without href.
  std::string link;
  for (const XNode& c : item.children) {
    if (c.name != "link") continue;
    std::string href, rel;
    for (const auto& [k, v] : c.attrs) {
      if (k == "href") href = v;
      if (k == "rel") rel = v;
    }
    if (!href.empty() && (rel.empty() || rel == "alternate")) link = href;
  }
  if (link.empty()) {
    for (const XNode& c : item.children) {
      if (c.name != "link") continue;
      bool has_href = std::ranges::any_of(c.attrs, [](const auto& a) { return a.first == "href"; });
      std::string t(strings::TrimSpace(c.text));
      if (!has_href && !t.empty()) {
        link = t;
        break;
      }
    }
  }
  out["link"] = link;
  std::string summary;
  for (std::string_view f : {"description", "summary", "content"}) {
    summary = ChildText(item, f);
    if (!summary.empty()) break;
  }
  out["summary"] = PlainText(summary);
  for (std::string_view f : {"pubDate", "published", "date", "updated"}) {
    if (std::optional<Date> d = ParseDateText(ChildText(item, f))) {
      out["published"] = *d;
      break;
    }
  }
  std::string id(strings::TrimSpace(ChildText(item, "guid")));
  if (id.empty()) id = std::string(strings::TrimSpace(ChildText(item, "id")));
  if (id.empty()) id = link;
  out["id"] = id;
  return out;
}

Outs RSSParseBody(Run& r, const CNode& card, std::vector<Value>& in);
Outs RSSParse(Run& r, Frame& f, const CNode& card) { return Compute(r, f, card, {"text"}, &RSSParseBody); }
[[gnu::noinline]] Outs RSSParseBody(Run& r, const CNode&, std::vector<Value>& in) {
  const std::string& text = AsText(in[0]);
  bool before = true;
  Result<XNode> root = ReadXML(text, before);
  if (!root) return Fail(quillmere::Error::New("not a feed: " + root.error().Message()));
  const XNode* channel = Child(*root, "channel");
  std::vector<const XNode*> entries;
  if (channel != nullptr)
    for (const XNode& c : channel->children)
      if (c.name == "item") entries.push_back(&c);
  for (const XNode& c : root->children)
    if (c.name == "item") entries.push_back(&c);
  for (const XNode& c : root->children)
    if (c.name == "entry") entries.push_back(&c);
  List items;
  for (size_t i = 0; i < entries.size() && i < kMaxFeedEntries; i++) items.emplace_back(Entry(*entries[i]));
  TRY(ChargeBytes(r, static_cast<int64_t>(text.size())));
  std::string title = channel != nullptr ? ChildText(*channel, "title") : "";
  if (title.empty()) title = ChildText(*root, "title");
  return std::vector<Value>{PlainText(title), std::move(items)};
}

}  // namespace

Result<nlohmann::json> XMLDocument(std::string_view text) {
  bool before = true;
  Result<XNode> root = ReadXML(text, before);
  if (!root) {
    if (before) return Fail(quillmere::Error::New("not XML: no element"));
    if (IsLimit(root.error())) return Fail(quillmere::Error::New(root.error().Message()));
    return Fail(quillmere::Error::New("not XML: " + root.error().Message()));
  }
  json doc = json::object();
  doc[root->name] = ElementJSON(*root);
  return doc;
}

std::string PlainText(std::string_view html) {
  std::string stripped;
  stripped.reserve(html.size());
  size_t i = 0;
  while (i < html.size()) {
    if (html[i] == '<') {
      size_t gt = html.find('>', i);
      if (gt != std::string_view::npos) {
        stripped.push_back(' ');
        i = gt + 1;
        continue;
      }
    }
    stripped.push_back(html[i++]);
  }
  std::string decoded = DecodeRefs(stripped);
  std::string out;
  bool space = false;
  std::string_view rest = decoded;
  while (!rest.empty()) {
    strings::Rune rn = strings::DecodeRune(rest);
    rest.remove_prefix(rn.size);
    if (rn.rune == strings::kRuneError && rn.size == 1) continue;  // invalid bytes are dropped
    if (strings::IsSpace(rn.rune)) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(' ');
    space = false;
    strings::AppendRune(out, rn.rune);
  }
  return CutRunes(out, 600);
}

void AddFeedCards(PureTable& t) {
  t.emplace("xml.parse", &XMLParse);
  t.emplace("rss.parse", &RSSParse);
}

}  // namespace quillmere::blueprint::engine::detail
