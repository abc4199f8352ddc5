/*
 * Turns the bytes of an NFO into an Info record in two stages. Decode walks the bytes once,
 * tolerating broken markup, and leaves a Doc with the root's name and its direct children; FromDoc
 * then picks, cleans and limits the values found there. ParseBytes joins the two and, when the
 * root is not one of the three known names, searches the raw bytes for an IMDb or TMDB identifier
 * instead. Parse only gathers the bytes through the caller's read function. The compiled patterns
 * behind P() are kept between calls and are constant once built.
 */
#include "catalog/nfo/nfo.h"

#include <re2/re2.h>

#include <cctype>
#include <charconv>
#include <optional>
#include <unordered_set>

#include "base/strings.h"
#include "base/xmltext.h"

namespace quillmere::catalog::nfo {

const Error kErrTooLarge = Error::Fixed("nfo: file too large");
const Error kErrNotNFO = Error::Fixed("nfo: not a movie, tvshow or episode NFO");

namespace {

// --- The lenient reader: the root element's name and its direct children (name, the
// attribute "type", their own text). No document type is ever read.

struct Child {
  std::string name;
  std::string type;
  std::string text;
};

struct Doc {
  std::string root;
  std::vector<Child> children;
};

// Takes an unsigned char because std::isalpha is undefined for negative values. Bytes from 0x80 up
// are accepted undecoded, so names in UTF-8 pass.
bool IsNameStart(unsigned char c) { return std::isalpha(c) || c == '_' || c == ':' || c >= 0x80; }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Skips a declaration ("<!DOCTYPE ...>" with its internal subset, "<!ELEMENT ...>") from
// its "<!": brackets and quotes are followed so that a ">" inside them does not end it.
size_t SkipDeclaration(std::string_view s, size_t i) {
  // The end finder carries its state from one character to the next, so it must see each one in
  // order. A declaration that never ends swallows the rest of the data.
  XMLDeclarationEnd end;
  for (i += 2; i < s.size(); i++) {
    if (end.Ends(s[i])) return i + 1;
  }
  return s.size();
}

// A missing end mark yields s.size(), which ends Decode's loop rather than failing.
size_t SkipPast(std::string_view s, size_t from, std::string_view end) {
  size_t at = s.find(end, from);
  return at == std::string_view::npos ? s.size() : at + end.size();
}

// False when the bytes hold no element at all.
bool Decode(std::string_view s, Doc& doc) {
  // Names of the open elements, the root first.
  std::vector<std::string> stack;
  bool root_seen = false;
  // Depth two is the root plus one direct child. Text deeper down is dropped: in
  // "<actor><name>X</name></actor>" under the root, the actor child gets no "X".
  auto in_child = [&] { return stack.size() == 2; };
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '<') {
      size_t next = s.find('<', i);
      if (next == std::string_view::npos) next = s.size();
      if (in_child()) AppendXMLText(doc.children.back().text, s.substr(i, next - i));
      i = next;
      continue;
    }
    std::string_view rest = s.substr(i);
    // The comment and CDATA tests must come before the plain "<!" test, since both begin with
    // "<!".
    if (rest.starts_with("<!--")) {
      i = SkipPast(s, i + 4, "-->");
    } else if (rest.starts_with("<![CDATA[")) {
      size_t end = s.find("]]>", i + 9);
      std::string_view text = s.substr(i + 9, (end == std::string_view::npos ? s.size() : end) - (i + 9));
      // CDATA is appended as it stands, while ordinary text goes through AppendXMLText, which
      // resolves character references.
      if (in_child()) doc.children.back().text.append(text);
      i = end == std::string_view::npos ? s.size() : end + 3;
    } else if (rest.starts_with("<!")) {
      i = SkipDeclaration(s, i);
    } else if (rest.starts_with("<?")) {
      i = SkipPast(s, i + 2, "?>");
    } else if (rest.starts_with("</")) {
      size_t j = i + 2;
      while (j < s.size() && !IsBlank(s[j]) && s[j] != '>') j++;
      std::string name(s.substr(i + 2, j - i - 2));
      i = SkipPast(s, j, ">");
      // A missing end tag is supplied: the closing of an outer element closes what is
      // still open inside it; an end tag that closes nothing open is ignored.
      for (size_t k = stack.size(); k-- > 0;) {
        // Searched from the innermost element outwards: with movie, plot and b open, "</plot>"
        // cuts the stack to movie and closes b as well.
        if (stack[k] == name) {
          stack.resize(k);
          break;
        }
      }
      // Whatever follows the closed root, such as a line with a link, is not read.
      if (root_seen && stack.empty()) return true;
    } else if (i + 1 < s.size() && IsNameStart(static_cast<unsigned char>(s[i + 1]))) {
      size_t j = i + 1;
      while (j < s.size() && !IsBlank(s[j]) && s[j] != '>' && s[j] != '/') j++;
      std::string name(s.substr(i + 1, j - i - 1));
      // Attributes, quoted or not, until the end of the tag.
      std::string type;
      bool self_closing = false;
      while (j < s.size()) {
        while (j < s.size() && IsBlank(s[j])) j++;
        if (j >= s.size()) break;
        if (s[j] == '>') {
          j++;
          break;
        }
        // Only "/" directly before ">" closes the element; a lone slash is stepped over.
        if (s[j] == '/') {
          if (j + 1 < s.size() && s[j + 1] == '>') {
            self_closing = true;
            j += 2;
            break;
          }
          j++;
          continue;
        }
        size_t a = j;
        while (j < s.size() && !IsBlank(s[j]) && s[j] != '=' && s[j] != '>' && s[j] != '/') j++;
        std::string_view attr = s.substr(a, j - a);
        // The stray character must be stepped over here, or the loop would stay on it for ever.
        if (attr.empty()) {  // a stray "="
          j++;
          continue;
        }
        while (j < s.size() && IsBlank(s[j])) j++;
        std::string value;
        if (j < s.size() && s[j] == '=') {
          j++;
          while (j < s.size() && IsBlank(s[j])) j++;
          size_t v = j;
          if (j < s.size() && (s[j] == '"' || s[j] == '\'')) {
            char q = s[j];
            size_t end = s.find(q, j + 1);
            // An unclosed quote takes the rest of the data as the value; the element itself is
            // still recorded.
            if (end == std::string_view::npos) end = s.size();
            AppendXMLText(value, s.substr(j + 1, end - j - 1));
            j = end < s.size() ? end + 1 : end;
          } else {
            while (j < s.size() && !IsBlank(s[j]) && s[j] != '>') j++;
            AppendXMLText(value, s.substr(v, j - v));
          }
        }
        if (attr == "type") type = std::move(value);
      }
      i = j;
      if (!root_seen) {
        root_seen = true;
        doc.root = name;
      } else if (stack.empty()) {
        return true;  // only the first root element counts
      }
      // Past the limit an element is neither recorded nor pushed, which also bounds the search
      // through the stack that each end tag makes.
      if (stack.size() >= kMaxXMLNesting) continue;
      // The name is copied here because the next line moves it away. A child is added only when it
      // opens directly under the root, so children.back() is the open child whenever in_child()
      // holds. A self-closed child is added too, with empty text.
      if (stack.size() == 1) doc.children.push_back(Child{.name = name, .type = std::move(type), .text = {}});
      stack.push_back(std::move(name));
      if (self_closing) {
        stack.pop_back();
        if (stack.empty()) return true;
      }
    } else {
      // A "<" that opens nothing is text.
      if (in_child()) doc.children.back().text.push_back('<');
      i++;
    }
  }
  return root_seen;
}

// --- The record.

struct Patterns {
  RE2 imdb;
  RE2 tmdb;
  RE2 year{R"(^(\d{4}))"};
  static RE2::Options Latin1() {
    RE2::Options o;
    // Latin-1 makes RE2 match byte by byte, so input that is not valid UTF-8 can still be
    // searched.
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
  }
  // The word boundaries take "tt0133093" out of a longer address but refuse a run of eleven
  // digits. In the TMDB pattern only the number is captured, so "/movie/603-matrix" gives "603"
  // and the kind is not kept.
  Patterns()
      : imdb(R"(\b(tt\d{7,10})\b)", Latin1()),
        tmdb("(?i)https?://(?:www\\.)?" + RE2::QuoteMeta(kTMDBDomain) + R"(/(?:movie|tv)/(\d{1,10})\b)", Latin1()) {}
};

const Patterns& P() {
  // A function-local static is built on first use, and the language makes that safe when several
  // threads arrive together.
  static const Patterns p;
  return p;
}

// Invalid UTF-8 and control characters (but tab and newline) dropped, trimmed, cut at a
// character boundary.
std::string Clean(std::string_view s, size_t limit) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    strings::Rune r = strings::DecodeRune(s);
    // A decoding error is one byte long, whereas a genuine U+FFFD in the text takes three bytes
    // and is kept.
    bool invalid = r.rune == strings::kRuneError && r.size == 1;
    if (!invalid && (r.rune >= 0x20 || r.rune == '\t' || r.rune == '\n')) out.append(s.substr(0, r.size));
    s.remove_prefix(r.size);
  }
  return std::string(strings::TruncateUTF8(strings::TrimSpace(out), limit));
}

// The sign is taken off by hand because std::from_chars refuses a leading "+". The whole trimmed
// text must be digits: " +7 " gives 7, while "", "12a" and a number too large for int64_t give
// none.
std::optional<int64_t> Int(std::string_view s) {
  s = strings::TrimSpace(s);
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return negative ? -v : v;
}

std::optional<std::string> FirstIMDb(std::string_view s) {
  std::string id;
  if (RE2::PartialMatch(s, P().imdb, &id)) return id;
  return std::nullopt;
}

// The first usable value for a key stays. A value that fails its check stores nothing, so a later
// source can still fill the key, and a key other than the three known ones is ignored.
void PutID(Info& info, const std::string& key, std::string_view raw) {
  std::string_view value = strings::TrimSpace(raw);
  if (value.empty() || info.ids.contains(key)) return;
  if (key == "imdb") {
    if (auto id = FirstIMDb(value)) info.ids[key] = *id;
  } else if (key == "tmdb" || key == "tvdb") {
    int64_t n = 0;
    auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
    if (ec == std::errc() && p == value.data() + value.size() && n >= 1) info.ids[key] = std::string(value);
  }
}

Info FromDoc(const Doc& doc) {
  Info info;
  info.kind = strings::ToLower(doc.root);
  // The single elements: the last occurrence counts.
  auto last = [&](std::string_view name) -> const std::string* {
    const std::string* found = nullptr;
    for (const Child& c : doc.children)
      if (c.name == name) found = &c.text;
    return found;
  };
  auto text = [&](std::string_view name) { return last(name) ? *last(name) : std::string(); };
  // Order of the names is order of preference: a blank plot gives way to the outline.
  auto first_not_blank = [&](std::initializer_list<std::string_view> names) {
    for (std::string_view n : names)
      if (const std::string* t = last(n); t && !strings::TrimSpace(*t).empty()) return *t;
    return std::string();
  };

  info.title = Clean(text("title"), 300);
  info.original_title = Clean(text("originaltitle"), 300);
  info.sort_title = Clean(text("sorttitle"), 300);
  info.plot = Clean(first_not_blank({"plot", "outline"}), 10000);
  info.rating = Clean(first_not_blank({"mpaa", "certification"}), 64);
  auto number = [&](std::string_view name) -> int64_t {
    const std::string* t = last(name);
    if (!t) return -1;
    // Absent, malformed and a written "-1" all become -1, while 0 stays a real value.
    return Int(*t).value_or(-1);
  };
  info.season = number("season");
  info.episode = number("episode");
  info.year = number("year");
  // A missing year arrives as -1 and so falls out of the range too; "1999-05-01" in premiered then
  // gives 1999.
  if (info.year < 1880 || info.year > 2200) {
    info.year = 0;
    std::string date(strings::TrimSpace(first_not_blank({"premiered", "aired"})));
    std::string y;
    if (RE2::PartialMatch(date, P().year, &y)) info.year = Int(y).value_or(0);
  }

  std::unordered_set<std::string> seen;
  for (const Child& c : doc.children) {
    if (c.name != "genre") continue;
    for (std::string_view piece : strings::Split(c.text, "/")) {
      std::string g = Clean(piece, 64);
      if (g.empty() || info.genres.size() >= 20) continue;
      // Compared in lower case but stored as first written: "Drama / drama" keeps one "Drama".
      if (seen.insert(strings::ToLowerUnicode(g)).second) info.genres.push_back(std::move(g));
    }
  }

  // The order sets precedence, as PutID keeps the first value: uniqueid elements come before the
  // older single elements, and a plain id is tried last, as an IMDb identifier only.
  for (const Child& c : doc.children)
    if (c.name == "uniqueid") PutID(info, strings::ToLower(strings::TrimSpace(c.type)), c.text);
  if (const std::string* t = last("imdbid")) PutID(info, "imdb", *t);
  if (const std::string* t = last("tmdbid")) PutID(info, "tmdb", *t);
  if (const std::string* t = last("tvdbid")) PutID(info, "tvdb", *t);
  if (const std::string* t = last("id")) PutID(info, "imdb", *t);
  return info;
}

}  // namespace

Result<Info> ParseBytes(std::string_view data) {
  // Measured before the byte order mark is dropped, so those three bytes count towards the limit.
  if (data.size() > kMaxSize) return Fail(kErrTooLarge);
  if (data.starts_with("\xEF\xBB\xBF")) data.remove_prefix(3);
  Doc doc;
  if (Decode(data, doc)) {
    std::string root = strings::ToLower(doc.root);
    if (root == "movie" || root == "tvshow" || root == "episodedetails") return FromDoc(doc);
  }
  // Reached both by plain text and by XML with another root. Both identifiers are stored when both
  // are found.
  Info link;
  link.kind = "link";
  if (auto id = FirstIMDb(data)) link.ids["imdb"] = *id;
  std::string tmdb;
  if (RE2::PartialMatch(data, P().tmdb, &tmdb)) link.ids["tmdb"] = tmdb;
  if (link.ids.empty()) return Fail(kErrNotNFO);
  return link;
}

Result<Info> Parse(const ReadFunc& read) {
  std::string data;
  char buf[64 * 1024];
  while (data.size() <= kMaxSize) {
    // The loop condition keeps this at one or more. After sixteen full reads of 64 KiB the data is
    // exactly kMaxSize, and one last byte is asked for; getting it makes ParseBytes report
    // kErrTooLarge.
    size_t want = std::min(sizeof buf, kMaxSize + 1 - data.size());
    size_t n = TRY(read(buf, want));
    if (n == 0) break;
    data.append(buf, n);
  }
  return ParseBytes(data);
}

std::string TMDBPage(std::string_view kind, int64_t id) {
  return "https://www." + std::string(kTMDBDomain) + "/" + std::string(kind) + "/" + std::to_string(id);
}

}  // namespace quillmere::catalog::nfo
