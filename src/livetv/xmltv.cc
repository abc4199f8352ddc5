#include "livetv/xmltv.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <limits>
#include <optional>

#include "base/format.h"
#include "base/strings.h"
#include "base/xmltext.h"
#include "livetv/m3u/m3u.h"

namespace quillmere::livetv {

const Error kErrShortBuffer = Error::Fixed("short buffer");

namespace {

const Error kErrEndsInside = Error::Fixed("xmltv: the document ends inside an element");
const Error kErrNoElement = Error::Fixed("xmltv: not an XML document");
const Error kErrTagTooLong = Error::Fixed("xmltv: tag too long");

constexpr size_t kChunk = 64 * 1024;
// The longest tag read; a longer one is no guide's.
constexpr size_t kMaxTag = 1 << 20;
// Text kept of one element of interest while it is read: enough for every cut, with room
// for the white space the cut trims first.
constexpr size_t kMaxKeptText = 64 * 1024;
// Display names kept of one channel.
constexpr size_t kMaxNames = 64;

bool IsNameStart(unsigned char c) { return std::isalpha(c) || c == '_' || c == ':' || c >= 0x80; }
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

struct Token {
  enum Kind { kStart, kEnd, kText, kDone } kind = kDone;
  std::string name;
  std::vector<std::pair<std::string, std::string>> attrs;
  std::string text;
};

// The document as a stream of tokens, read in chunks: the buffer holds at most the token
// being read and one chunk. End tags close what is still open inside them; an end tag that
// closes nothing is ignored; a self-closing element gives its start and its end; a start
// tag nested past kMaxXMLNesting gives nothing.
class Tokenizer {
 public:
  explicit Tokenizer(ReadFunc read) : read_(std::move(read)) {}

  Result<Token> Next() {
    for (;;) {
      if (!pending_.empty()) {
        Token t = std::move(pending_.front());
        pending_.pop_front();
        return t;
      }
      if (pos_ >= buf_.size()) {
        bool more = TRY(Fill());
        if (!more) {
          if (!stack_.empty()) return Fail(kErrEndsInside);
          if (!root_seen_) return Fail(kErrNoElement);
          return Token{};
        }
      }
      if (buf_[pos_] != '<') {
        std::optional<Token> t = TRY(Text());
        if (t) return std::move(*t);
        continue;
      }
      std::optional<Token> t = TRY(Markup());
      if (t) return std::move(*t);
    }
  }

 private:
  // Appends a chunk, dropping what was consumed; false at the end of the input.
  Result<bool> Fill() {
    if (eof_) return false;
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    // The chunk is read straight into the buffer's new room, which is never zeroed first, so
    // a short read (a small guide, a slow source) costs what it reads; while what is kept is
    // small, the chunk only tops the buffer up to kChunk, so that it keeps its first size.
    const size_t at = buf_.size();
    const size_t room = at < kChunk / 2 ? kChunk - at : kChunk;
    Result<size_t> n = 0;
    buf_.resize_and_overwrite(at + room, [&](char* p, size_t) {
      n = read_(std::span<char>(p + at, room));
      return at + (n ? std::min(*n, room) : 0);
    });
    if (!n) return Fail(n.error());
    if (*n == 0) eof_ = true;
    return *n > 0 || !eof_;
  }

  // Character data up to the next "<", in pieces that never split a reference.
  Result<std::optional<Token>> Text() {
    for (;;) {
      size_t lt = buf_.find('<', pos_);
      if (lt != std::string::npos || eof_ || buf_.size() - pos_ > kChunk) {
        size_t end = lt != std::string::npos ? lt : buf_.size();
        if (lt == std::string::npos && !eof_) {
          // Keep a possible reference whole for the next piece.
          size_t amp = buf_.rfind('&', end - 1);
          if (amp != std::string::npos && amp >= pos_ && end - amp < kMaxXMLReference) end = amp;
          if (end == pos_) end = buf_.size();
        }
        std::string_view raw(buf_.data() + pos_, end - pos_);
        pos_ = end;
        if (stack_.empty()) return std::optional<Token>();  // outside the root
        Token t{.kind = Token::kText};
        AppendXMLText(t.text, raw);
        return std::optional<Token>(std::move(t));
      }
      TRY(Fill());
    }
  }

  // Whether at least n bytes follow pos_ (reading more when needed).
  Result<bool> Have(size_t n) {
    while (buf_.size() - pos_ < n) {
      if (eof_) return false;
      TRY(Fill());
    }
    return true;
  }

  bool At(std::string_view s) const { return std::string_view(buf_).substr(pos_).starts_with(s); }

  // Skips up to and past `end`, reading as needed; at the end of the input, to the end.
  Status SkipPast(std::string_view end) {
    for (;;) {
      size_t at = buf_.find(end, pos_);
      if (at != std::string::npos) {
        pos_ = at + end.size();
        return Ok();
      }
      if (eof_) {
        pos_ = buf_.size();
        return Ok();
      }
      // Keep the last bytes, which may begin the end mark.
      pos_ = std::max(pos_, buf_.size() - std::min(buf_.size(), end.size() - 1));
      TRY(Fill());
    }
  }

  Result<std::optional<Token>> Markup() {
    TRY(Have(9));
    if (At("<!--")) {
      pos_ += 4;
      TRY(SkipPast("-->"));
      return std::optional<Token>();
    }
    if (At("<![CDATA[")) {
      pos_ += 9;
      std::string text;
      for (;;) {
        size_t at = buf_.find("]]>", pos_);
        size_t end = at != std::string::npos ? at : (eof_ ? buf_.size() : std::max(pos_, buf_.size() - 2));
        if (!stack_.empty() && text.size() < kMaxKeptText) text.append(buf_, pos_, end - pos_);
        pos_ = end;
        if (at != std::string::npos) {
          pos_ += 3;
          break;
        }
        if (eof_) break;
        TRY(Fill());
      }
      if (stack_.empty()) return std::optional<Token>();
      return std::optional<Token>(Token{.kind = Token::kText, .text = std::move(text)});
    }
    if (At("<!")) {
      TRY(SkipDeclaration());
      return std::optional<Token>();
    }
    if (At("<?")) {
      pos_ += 2;
      TRY(SkipPast("?>"));
      return std::optional<Token>();
    }
    if (At("</")) {
      size_t gt;
      for (;;) {
        gt = buf_.find('>', pos_);
        if (gt != std::string::npos) break;
        if (buf_.size() - pos_ > kMaxTag) return Fail(kErrTagTooLong);
        if (eof_) return Fail(kErrEndsInside);
        TRY(Fill());
      }
      size_t j = pos_ + 2;
      while (j < gt && !IsBlank(buf_[j])) j++;
      std::string name = buf_.substr(pos_ + 2, j - pos_ - 2);
      pos_ = gt + 1;
      for (size_t k = stack_.size(); k-- > 0;) {
        if (stack_[k] != name) continue;
        while (stack_.size() > k) {
          pending_.push_back(Token{.kind = Token::kEnd, .name = std::move(stack_.back())});
          stack_.pop_back();
        }
        break;
      }
      return std::optional<Token>();
    }
    if (pos_ + 1 < buf_.size() && IsNameStart(static_cast<unsigned char>(buf_[pos_ + 1]))) {
      for (;;) {
        Token t{.kind = Token::kStart};
        bool self_closing = false;
        size_t end = StartTag(t, self_closing);
        if (end != std::string::npos) {
          pos_ = end;
          root_seen_ = true;
          if (stack_.size() >= kMaxXMLNesting) return std::optional<Token>();
          if (self_closing) {
            pending_.push_back(Token{.kind = Token::kEnd, .name = t.name});
          } else {
            stack_.push_back(t.name);
          }
          return std::optional<Token>(std::move(t));
        }
        if (buf_.size() - pos_ > kMaxTag) return Fail(kErrTagTooLong);
        if (eof_) return Fail(kErrEndsInside);
        TRY(Fill());
      }
    }
    // A "<" that opens nothing is text.
    pos_++;
    if (stack_.empty()) return std::optional<Token>();
    return std::optional<Token>(Token{.kind = Token::kText, .text = "<"});
  }

  // Reads a start tag at pos_ into t; the index past it, or npos when the buffer ends first.
  size_t StartTag(Token& t, bool& self_closing) const {
    const std::string& s = buf_;
    size_t j = pos_ + 1;
    while (j < s.size() && !IsBlank(s[j]) && s[j] != '>' && s[j] != '/') j++;
    if (j >= s.size()) return std::string::npos;
    t.name = s.substr(pos_ + 1, j - pos_ - 1);
    for (;;) {
      while (j < s.size() && IsBlank(s[j])) j++;
      if (j >= s.size()) return std::string::npos;
      if (s[j] == '>') return j + 1;
      if (s[j] == '/') {
        if (j + 1 >= s.size()) return std::string::npos;
        if (s[j + 1] == '>') {
          self_closing = true;
          return j + 2;
        }
        j++;
        continue;
      }
      size_t a = j;
      while (j < s.size() && !IsBlank(s[j]) && s[j] != '=' && s[j] != '>' && s[j] != '/') j++;
      if (j >= s.size()) return std::string::npos;
      std::string attr = s.substr(a, j - a);
      if (attr.empty()) {  // a stray "="
        j++;
        continue;
      }
      while (j < s.size() && IsBlank(s[j])) j++;
      if (j >= s.size()) return std::string::npos;
      std::string value;
      if (s[j] == '=') {
        j++;
        while (j < s.size() && IsBlank(s[j])) j++;
        if (j >= s.size()) return std::string::npos;
        if (s[j] == '"' || s[j] == '\'') {
          size_t close = s.find(s[j], j + 1);
          if (close == std::string::npos) return std::string::npos;
          AppendXMLText(value, std::string_view(s).substr(j + 1, close - j - 1));
          j = close + 1;
        } else {
          size_t v = j;
          while (j < s.size() && !IsBlank(s[j]) && s[j] != '>') j++;
          if (j >= s.size()) return std::string::npos;
          AppendXMLText(value, std::string_view(s).substr(v, j - v));
        }
      }
      t.attrs.emplace_back(std::move(attr), std::move(value));
    }
  }

  // Skips "<!DOCTYPE ...>" with its internal subset, unread: brackets and quotes are
  // followed so that a ">" inside them does not end it.
  Status SkipDeclaration() {
    XMLDeclarationEnd end;
    pos_ += 2;
    for (;;) {
      for (; pos_ < buf_.size(); pos_++) {
        if (end.Ends(buf_[pos_])) {
          pos_++;
          return Ok();
        }
      }
      if (eof_) return Ok();
      TRY(Fill());
    }
  }

  ReadFunc read_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  bool root_seen_ = false;
  std::vector<std::string> stack_;
  std::deque<Token> pending_;
};

std::string Attr(const Token& t, std::string_view name) {
  for (const auto& [k, v] : t.attrs)
    if (k == name) return v;
  return "";
}

// An element of interest read whole: its attributes, and the own text of each of its
// children by name, in document order.
struct Element {
  Token start;
  std::vector<std::pair<std::string, std::string>> children;  // name, text
  std::vector<Token> child_starts;                            // the children's start tags
};

Result<Element> ReadElement(Tokenizer& tz, Token start) {
  Element e{.start = std::move(start)};
  int depth = 1;
  for (;;) {
    Token t = TRY(tz.Next());
    switch (t.kind) {
      case Token::kStart:
        if (depth == 1) {
          e.children.emplace_back(t.name, "");
          e.child_starts.push_back(std::move(t));
        }
        depth++;
        break;
      case Token::kEnd:
        if (--depth == 0) return e;
        break;
      case Token::kText:
        if (depth == 2 && !e.children.empty() && e.children.back().second.size() < kMaxKeptText)
          e.children.back().second.append(t.text);
        break;
      case Token::kDone:
        return Fail(kErrEndsInside);
    }
  }
}

const std::string* First(const Element& e, std::string_view name) {
  for (const auto& [n, text] : e.children)
    if (n == name) return &text;
  return nullptr;
}

std::string FirstClip(const Element& e, std::string_view name, size_t n) {
  const std::string* s = First(e, name);
  return s ? m3u::Clip(*s, n) : std::string();
}

std::optional<int> Digits(std::string_view s) {
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The encoding label of an XML declaration at the start of the bytes, or "".
std::string DeclaredEncoding(std::string_view head) {
  if (head.starts_with("\xEF\xBB\xBF")) head.remove_prefix(3);
  while (!head.empty() && IsBlank(head.front())) head.remove_prefix(1);
  if (!head.starts_with("<?xml")) return "";
  size_t end = head.find("?>");
  if (end == std::string_view::npos) return "";
  std::string_view decl = head.substr(0, end);
  size_t at = decl.find("encoding");
  if (at == std::string_view::npos) return "";
  size_t j = at + 8;
  while (j < decl.size() && IsBlank(decl[j])) j++;
  if (j >= decl.size() || decl[j] != '=') return "";
  j++;
  while (j < decl.size() && IsBlank(decl[j])) j++;
  if (j >= decl.size()) return "";
  if (decl[j] == '"' || decl[j] == '\'') {
    size_t close = decl.find(decl[j], j + 1);
    if (close == std::string_view::npos) return "";
    return std::string(decl.substr(j + 1, close - j - 1));
  }
  size_t v = j;
  while (j < decl.size() && !IsBlank(decl[j])) j++;
  return std::string(decl.substr(v, j - v));
}

}  // namespace

Result<size_t> Latin1Reader::Read(std::span<char> buf) {
  if (buf.size() < 2) return Fail(kErrShortBuffer);
  if (failed_) return Fail(failed_);
  tmp_.resize(buf.size() / 2);
  Result<size_t> n = in_(std::span<char>(tmp_.data(), tmp_.size()));
  size_t got = n ? *n : 0;
  size_t out = 0;
  for (size_t i = 0; i < got; i++) {
    const auto b = static_cast<unsigned char>(tmp_[i]);
    if (b < 0x80) {
      buf[out++] = static_cast<char>(b);
    } else {
      buf[out++] = static_cast<char>(0xC0 | (b >> 6));
      buf[out++] = static_cast<char>(0x80 | (b & 0x3F));
    }
  }
  if (!n) {
    // The bytes read before the failure come first; the failure with the next read.
    if (out == 0) return Fail(n.error());
    failed_ = n.error();
  }
  return out;
}

Result<Time> ParseXMLTVTime(std::string_view s) {
  s = strings::TrimSpace(s);
  std::string_view when = s, zone;
  if (size_t sp = s.find(' '); sp != std::string_view::npos) {
    when = s.substr(0, sp);
    zone = strings::TrimSpace(s.substr(sp + 1));
  }
  if (when.size() < 12) return Fail(Error::New("xmltv: short time"));
  std::string padded(when.substr(0, std::min<size_t>(when.size(), 14)));
  padded.resize(14, '0');
  auto part = [&](size_t at, size_t n) { return Digits(std::string_view(padded).substr(at, n)); };
  std::optional<int> y = part(0, 4), mo = part(4, 2), d = part(6, 2), h = part(8, 2), mi = part(10, 2),
                     se = part(12, 2);
  if (!y || !mo || !d || !h || !mi || !se) return Fail(Errorf("xmltv: bad time %q", when));
  std::chrono::year_month_day ymd{std::chrono::year(*y), std::chrono::month(static_cast<unsigned>(*mo)),
                                  std::chrono::day(static_cast<unsigned>(*d))};
  if (!ymd.ok() || *h > 23 || *mi > 59 || *se > 59) return Fail(Errorf("xmltv: bad time %q", when));
  int64_t offset = 0;
  if (!zone.empty()) {
    std::optional<int> zh = zone.size() == 5 ? Digits(zone.substr(1, 2)) : std::nullopt;
    std::optional<int> zm = zone.size() == 5 ? Digits(zone.substr(3, 2)) : std::nullopt;
    if (!zh || !zm || (zone[0] != '+' && zone[0] != '-')) return Fail(Errorf("xmltv: bad zone %q", zone));
    offset = (*zh * 3600 + *zm * 60) * (zone[0] == '-' ? -1 : 1);
  }
  const int64_t secs = int64_t{std::chrono::sys_days(ymd).time_since_epoch().count()} * 86400 + *h * 3600 +
                       *mi * 60 + *se - offset;
  // A time holds nanoseconds: about 292 years either side of 1970.
  constexpr int64_t kMaxSeconds = std::numeric_limits<int64_t>::max() / 1'000'000'000;
  if (secs > kMaxSeconds || secs < -kMaxSeconds) return Fail(Errorf("xmltv: time out of range %q", when));
  return Time(std::chrono::seconds(secs));
}

std::string NormalizeName(std::string_view s) {
  const std::string lower = strings::ToLowerUnicode(s);
  std::string out;
  std::string_view rest = lower;
  while (!rest.empty()) {
    strings::Rune r = strings::DecodeRune(rest);
    rest.remove_prefix(r.size);
    char32_t c = r.rune;
    switch (c) {
      case U'à': case U'â': case U'ä': c = U'a'; break;
      case U'ç': c = U'c'; break;
      case U'é': case U'è': case U'ê': case U'ë': c = U'e'; break;
      case U'î': case U'ï': c = U'i'; break;
      case U'ô': case U'ö': c = U'o'; break;
      case U'ù': case U'û': case U'ü': c = U'u'; break;
      case U'ÿ': c = U'y'; break;
      default: break;
    }
    if (c == strings::kRuneError && r.size == 1) continue;
    if (u_isalpha(static_cast<UChar32>(c)) || u_isdigit(static_cast<UChar32>(c))) strings::AppendRune(out, c);
  }
  for (std::string_view q : {"uhd", "4k", "hd", "sd"}) {
    if (out.size() >= q.size() + 2 && std::string_view(out).ends_with(q)) {
      out.resize(out.size() - q.size());
      break;
    }
  }
  return out;
}

Status ParseXMLTV(const ReadFunc& read, const ChannelFunc& on_channel, const ProgrammeFunc& on_programme) {
  // The head, for the encoding of the declaration.
  std::string head(1024, '\0');
  size_t got = 0;
  while (got < head.size()) {
    size_t n = TRY(read(std::span<char>(head.data() + got, head.size() - got)));
    if (n == 0) break;
    got += n;
  }
  head.resize(got);
  const std::string label = DeclaredEncoding(head);
  const std::string lower = strings::ToLower(label);
  bool latin1 = false;
  if (lower == "latin1" || lower == "iso-8859-1" || lower == "iso-8859-15" || lower == "windows-1252") {
    latin1 = true;
  } else if (!lower.empty() && lower != "utf8" && lower != "utf-8" && lower != "us-ascii") {
    return Fail(Error::New("xmltv: unsupported charset " + label));
  }
  size_t head_at = 0;
  ReadFunc raw = [&](std::span<char> buf) -> Result<size_t> {
    if (head_at < head.size()) {
      size_t n = std::min(buf.size(), head.size() - head_at);
      std::copy_n(head.data() + head_at, n, buf.data());
      head_at += n;
      return n;
    }
    return read(buf);
  };
  Latin1Reader l1(raw);
  Tokenizer tz(latin1 ? ReadFunc([&](std::span<char> buf) { return l1.Read(buf); }) : raw);

  for (;;) {
    Token t = TRY(tz.Next());
    if (t.kind == Token::kDone) return Ok();
    if (t.kind != Token::kStart) continue;
    if (t.name == "channel") {
      Element e = TRY(ReadElement(tz, std::move(t)));
      std::vector<std::string> names;
      int64_t number = 0;
      bool lcn_seen = false;
      for (const auto& [name, text] : e.children) {
        if (name == "display-name" && names.size() < kMaxNames) {
          std::string_view v = strings::TrimSpace(text);
          if (!v.empty()) names.emplace_back(v);
        } else if (name == "lcn" && !lcn_seen) {
          lcn_seen = true;
          std::string_view v = strings::TrimSpace(text);
          std::optional<int> n = v.size() <= 9 && !v.empty() ? Digits(v) : std::nullopt;
          number = n.value_or(0);
        }
      }
      on_channel(Attr(e.start, "id"), names, number);
    } else if (t.name == "programme") {
      Element e = TRY(ReadElement(tz, std::move(t)));
      Result<Time> start = ParseXMLTVTime(Attr(e.start, "start"));
      Result<Time> stop = ParseXMLTVTime(Attr(e.start, "stop"));
      if (!start || !stop || *stop <= *start) continue;
      XMLTVProgramme p{.channel = Attr(e.start, "channel"), .start = *start, .stop = *stop};
      p.title = FirstClip(e, "title", 300);
      if (p.title.empty()) continue;
      p.subtitle = FirstClip(e, "sub-title", 300);
      p.description = FirstClip(e, "desc", 4000);
      p.category = FirstClip(e, "category", 80);
      for (const Token& c : e.child_starts) {
        if (c.name != "icon") continue;
        std::string src = Attr(c, "src");
        if (src.starts_with("https://") || src.starts_with("http://")) p.icon = m3u::Clip(src, 1000);
        break;
      }
      on_programme(std::move(p));
    }
  }
}

}  // namespace quillmere::livetv
