// The text of a value, the filling of templates, the table of data cards and the twelve
// text cards.
#include <charconv>
#include <cmath>
#include <mutex>

#include <re2/re2.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "base/format.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/url.h"
#include "blueprint/engine/internal.h"

namespace quillmere::blueprint::engine::detail {
namespace {

using Outs = Result<std::vector<Value>>;

// Counted in bytes, as it is compared with the size of the text.
constexpr size_t kRegexMaxText = 1048576;
// The largest count text.repeat accepts; a fraction above it is cut off first.
constexpr int64_t kMaxRepeat = 1000;

// Whole numbers become JSON integers so that they are written without a fraction.
nlohmann::json Plain(const nlohmann::json& j) {
  if (j.is_number_float()) {
    double d = j.get<double>();
    // 3.0 becomes 3, while 2.5 stays as it is. The bound lies just under the largest 64-bit
    // integer, so the cast cannot overflow; larger numbers remain floating point.
    if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9.2e18) return static_cast<int64_t>(d);
    return j;
  }
  if (j.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    // Rebuilt recursively, so that numbers deep inside arrays and objects are written the same
    // way.
    for (const nlohmann::json& e : j) out.push_back(Plain(e));
    return out;
  }
  if (j.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [k, e] : j.items()) out[k] = Plain(e);
    return out;
  }
  return j;
}





// The template is picked by the run's locale, and a card without one gives an empty text. An input
// is read when its placeholder is reached, so inputs the template does not name are not computed
// here.
Outs TextFormat(Run& r, Frame& f, const CNode& card) {
  std::optional<I18n> tmpl = card.cfg.Texts("template");
  std::string text = tmpl ? tmpl->Pick(r.locale) : "";
  std::string filled = TRY(Fill(text, r.lim.text, [&](std::string_view name) -> Result<std::string> {
    Value v = TRY(r.Arg(f, card, name));
    return r.BoundedText(v);
  }));
  return std::vector<Value>{std::move(filled)};
}

Outs TextJoinBody(Run& r, const CNode& card, std::vector<Value>& in);

Outs TextJoin(Run& r, Frame& f, const CNode& card) {
  return Compute(r, f, card, {"list", "separator"}, &TextJoinBody);
}

// Kept out of line, like the other bodies, so that its locals do not enlarge the stack frame
// through which chains of inputs are computed.
[[gnu::noinline]] Outs TextJoinBody([[maybe_unused]] Run& r, [[maybe_unused]] const CNode& card, std::vector<Value>& in) {
  std::string sep = AsText(in[1]);
  const List* list = std::get_if<List>(&in[0]);
  std::vector<std::string> parts;
  if (list != nullptr) {
    // The separators are counted up front: three elements with a separator of 2 bytes start at 4.
    // An empty list or a single element has none.
    int64_t total = list->size() >= 2 ? static_cast<int64_t>((list->size() - 1) * sep.size()) : 0;
    parts.reserve(list->size());
    for (const Value& e : *list) {
      parts.push_back(TRY(r.BoundedText(e)));
      total += static_cast<int64_t>(parts.back().size());
      // Checked after each element, so a list that is too long stops before the rest is turned
      // into text.
      if (total > r.lim.text) return Fail(LongText(r.lim.text, card));
    }
  }
  return std::vector<Value>{strings::Join(parts, sep)};
}

Outs TextSplitBody(Run& r, const CNode& card, std::vector<Value>& in);

Outs TextSplit(Run& r, Frame& f, const CNode& card) {
  return Compute(r, f, card, {"text", "separator"}, &TextSplitBody);
}

[[gnu::noinline]] Outs TextSplitBody([[maybe_unused]] Run& r, [[maybe_unused]] const CNode& card, std::vector<Value>& in) {
  const std::string& text = AsText(in[0]);
  const std::string& sep = AsText(in[1]);
  const size_t most = static_cast<size_t>(std::max<int64_t>(r.lim.list, 0));
  List pieces;
  std::string_view rest = text;
  // The loops may go one piece past the limit, which is how an excess is noticed. With a limit of
  // 3 they stop at the fourth piece and the card fails, without cutting up the rest.
  auto tooMany = [&] { return pieces.size() > most; };
  // An empty separator splits into characters, and an empty text then gives an empty list.
  if (sep.empty()) {
    while (!rest.empty() && !tooMany()) {
      size_t n = strings::DecodeRune(rest).size;
      pieces.emplace_back(std::string(rest.substr(0, n)));
      rest.remove_prefix(n);
    }
  } else {
    while (!tooMany()) {
      size_t at = rest.find(sep);
      if (at == std::string_view::npos) {
        // The remainder is a piece even when it is empty: "a," split at "," gives "a" and "", and
        // an empty text gives one empty piece.
        pieces.emplace_back(std::string(rest));
        break;
      }
      pieces.emplace_back(std::string(rest.substr(0, at)));
      rest.remove_prefix(at + sep.size());
    }
  }
  if (tooMany()) return Fail(BudgetError(Sprintf("a list of more than %d elements, at %s", r.lim.list, card.id)));
  return std::vector<Value>{std::move(pieces)};
}

Outs TextReplaceBody(Run& r, const CNode& card, std::vector<Value>& in);

Outs TextReplace(Run& r, Frame& f, const CNode& card) {
  return Compute(r, f, card, {"text", "old", "new"}, &TextReplaceBody);
}

[[gnu::noinline]] Outs TextReplaceBody([[maybe_unused]] Run& r, [[maybe_unused]] const CNode& card, std::vector<Value>& in) {
  std::string text = AsText(in[0]);
  const std::string& old = AsText(in[1]);
  const std::string& repl = AsText(in[2]);
  // An empty search text would be found at the same place forever, since neither loop below would
  // move on.
  if (old.empty()) return std::vector<Value>{std::move(text)};
  // A first pass counts the matches, so the size is known before anything is built. Replacing "aa"
  // by "b" in "aaaa" finds 2 matches, and 4 + 2 * (1 - 2) gives 2 bytes.
  int64_t count = 0;
  for (size_t at = text.find(old); at != std::string::npos; at = text.find(old, at + old.size())) count++;
  int64_t size = static_cast<int64_t>(text.size()) +
                 count * (static_cast<int64_t>(repl.size()) - static_cast<int64_t>(old.size()));
  if (size > r.lim.text) return Fail(LongText(r.lim.text, card));
  std::string out;
  out.reserve(static_cast<size_t>(size));
  size_t from = 0;
  for (size_t at = text.find(old); at != std::string::npos; at = text.find(old, from)) {
    // Copies what lies between the previous match and this one. The search goes on after the match
    // in the source text, so a replacement that contains the old text is not replaced again.
    out.append(text, from, at - from);
    out += repl;
    from = at + old.size();
  }
  out.append(text, from);
  return std::vector<Value>{std::move(out)};
}

// Returns -1 for a character that is no hexadecimal digit, which Unescape takes as a malformed
// escape.
int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Undoes %XX escapes; a malformed escape leaves the whole text as it was.
std::string Unescape(const std::string& s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '%') {
      // Two characters have to follow the percent sign, so a text that ends in "%4" is returned
      // unchanged.
      if (i + 2 >= s.size()) return s;
      int hi = Hex(s[i + 1]);
      int lo = Hex(s[i + 2]);
      if (hi < 0 || lo < 0) return s;
      // Escapes are undone byte by byte, so a character of several bytes comes together from
      // several escapes. "%2B" gives a plus sign that stays one, because the test for "+" looks at
      // the source text alone.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}




Outs TextTransformBody(Run& r, const CNode& card, std::vector<Value>& in);

Outs TextTransform(Run& r, Frame& f, const CNode& card) {
  return Compute(r, f, card, {"text"}, &TextTransformBody);
}

[[gnu::noinline]] Outs TextTransformBody([[maybe_unused]] Run& r, [[maybe_unused]] const CNode& card, std::vector<Value>& in) {
  const std::string& text = AsText(in[0]);
  std::string op = card.cfg.Str("op");
  std::string out;
  if (op == "lower" || op == "upper") {
    out = CaseMap(text, op == "upper");
  } else if (op == "url") {
    out = QueryEscape(text);
  } else if (op == "unescape_path") {
    out = Unescape(text, false);
  } else if (op == "unescape_query") {
    out = Unescape(text, true);
  } else {
    // Any operation not named above trims white space.
    out = TrimSpace(text);
  }
  return std::vector<Value>{std::move(out)};
}

Outs TextContainsBody(Run& r, const CNode& card, std::vector<Value>& in);

Outs TextContains(Run& r, Frame& f, const CNode& card) {
  return Compute(r, f, card, {"text", "part"}, &TextContainsBody);
}

[[gnu::noinline]] Outs TextContainsBody([[maybe_unused]] Run& r, [[maybe_unused]] const CNode& card, std::vector<Value>& in) {
  const std::string& text = AsText(in[0]);
  const std::string& part = AsText(in[1]);
  // An empty part is contained in any text, the empty one included.
  return std::vector<Value>{text.find(part) != std::string::npos};
}

Outs TextEqualsBody(Run& r, const CNode& card, std::vector<Value>& in);

Outs TextEquals(Run& r, Frame& f, const CNode& card) {
  return Compute(r, f, card, {"a", "b"}, &TextEqualsBody);
}

[[gnu::noinline]] Outs TextEqualsBody([[maybe_unused]] Run& r, [[maybe_unused]] const CNode& card, std::vector<Value>& in) {
  const std::string& a = AsText(in[0]);
  const std::string& b = AsText(in[1]);
  // Compared byte for byte, so case counts, and so do different encodings of the same accented
  // letter.
  return std::vector<Value>{a == b};
}

Outs TextLengthBody(Run& r, const CNode& card, std::vector<Value>& in);

Outs TextLength(Run& r, Frame& f, const CNode& card) {
  return Compute(r, f, card, {"text"}, &TextLengthBody);
}

[[gnu::noinline]] Outs TextLengthBody([[maybe_unused]] Run& r, [[maybe_unused]] const CNode& card, std::vector<Value>& in) {
  // Counts code points, not bytes: "é" written as one code point takes 2 bytes and counts as 1.
  return std::vector<Value>{static_cast<double>(strings::RuneCount(AsText(in[0])))};
}

Outs TextSliceBody(Run& r, const CNode& card, std::vector<Value>& in);

Outs TextSlice(Run& r, Frame& f, const CNode& card) {
  return Compute(r, f, card, {"text", "start", "count"}, &TextSliceBody);
}

[[gnu::noinline]] Outs TextSliceBody([[maybe_unused]] Run& r, [[maybe_unused]] const CNode& card, std::vector<Value>& in) {
  const std::string& text = AsText(in[0]);
  std::vector<char32_t> runes = Runes(text);
  // The third input is passed as a whole value, so that SliceBounds can tell a missing count,
  // which means up to the end, from a count of 0.
  auto [start, end] = SliceBounds(static_cast<int64_t>(runes.size()), AsNumber(in[1]), in[2]);
  std::string out;
  // Bytes that were malformed in the source come out as U+FFFD, since Runes has already read them
  // so.
  for (int64_t i = start; i < end; i++) strings::AppendRune(out, runes[static_cast<size_t>(i)]);
  return std::vector<Value>{std::move(out)};
}

Outs TextRepeatBody(Run& r, const CNode& card, std::vector<Value>& in);

Outs TextRepeat(Run& r, Frame& f, const CNode& card) {
  return Compute(r, f, card, {"text", "count"}, &TextRepeatBody);
}

[[gnu::noinline]] Outs TextRepeatBody([[maybe_unused]] Run& r, [[maybe_unused]] const CNode& card, std::vector<Value>& in) {
  const std::string& text = AsText(in[0]);
  double given = AsNumber(in[1]);
  // Tested before the fraction is cut off: -0.5 passes and becomes 0, 1000.9 becomes 1000, and -1
  // and 1001 are refused.
  if (std::isnan(given) || given <= -1 || given >= kMaxRepeat + 1) {
    return Fail(quillmere::Error::New(Sprintf("repeat from 0 to 1000 times, not %s", NumberText(given))));
  }
  int64_t count = Whole(given);
  // The size is checked before any memory is reserved. With count at most 1000 the product stays
  // well within 64 bits.
  if (static_cast<int64_t>(text.size()) * count > r.lim.text) return Fail(LongText(r.lim.text, card));
  std::string out;
  out.reserve(text.size() * static_cast<size_t>(count));
  for (int64_t i = 0; i < count; i++) out += text;
  return std::vector<Value>{std::move(out)};
}

// Expands $1, ${1}, $name, ${name} and $$ of a replacement over one match's groups.
void Expand(std::string& out, std::string_view repl, const RE2& re, const std::vector<re2::StringPiece>& groups) {
  auto word = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_'; };
  while (!repl.empty()) {
    size_t at = repl.find('$');
    if (at == std::string_view::npos) {
      out.append(repl);
      return;
    }
    out.append(repl.substr(0, at));
    repl.remove_prefix(at + 1);
    if (!repl.empty() && repl[0] == '$') {
      out.push_back('$');
      repl.remove_prefix(1);
      continue;
    }
    std::string_view name;
    size_t used = 0;
    if (!repl.empty() && repl[0] == '{') {
      size_t close = repl.find('}');
      size_t i = 1;
      while (i < repl.size() && word(repl[i])) i++;
      // The braces have to enclose word characters and nothing else. In "${a-b}" the name stays
      // empty, so the dollar is written and "{a-b}" follows as ordinary text.
      if (close != std::string_view::npos && close == i && i > 1) {
        name = repl.substr(1, i - 1);
        used = i + 1;
      }
    } else {
      // Without braces the name takes as many word characters as it can. "$1x" therefore asks for
      // a group named "1x", and the first group followed by an x has to be written "${1}x".
      size_t i = 0;
      while (i < repl.size() && word(repl[i])) i++;
      name = repl.substr(0, i);
      used = i;
    }
    if (name.empty()) {  // not a reference: the dollar stays
      out.push_back('$');
      continue;
    }
    repl.remove_prefix(used);
    int group = -1;
    if (std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      int64_t k = 0;
      for (char c : name) {
        k = k * 10 + (c - '0');
        // Stops before a long row of digits can overflow; a number this large is beyond the groups
        // anyway.
        if (k > 1000000) break;
      }
      group = k < static_cast<int64_t>(groups.size()) ? static_cast<int>(k) : -1;
    } else {
      const auto& names = re.NamedCapturingGroups();
      auto it = names.find(std::string(name));
      if (it != names.end()) group = it->second;
    }
    // An unknown group, or one that took no part in the match, expands to nothing. RE2 marks the
    // latter by a null data pointer, which differs from a group that matched an empty text.
    if (group >= 0 && static_cast<size_t>(group) < groups.size() && groups[static_cast<size_t>(group)].data() != nullptr)
      out.append(groups[static_cast<size_t>(group)].data(), groups[static_cast<size_t>(group)].size());
  }
}

// Gives 0 at the end of the text, which the loops of TextRegex use to step past it and stop.
size_t RuneWidth(std::string_view s, size_t at) {
  if (at >= s.size()) return 0;
  return strings::DecodeRune(s.substr(at)).size;
}

Outs TextRegex(Run& r, Frame& f, const CNode& card) {
  const auto* holder = std::any_cast<std::shared_ptr<const RE2>>(&card.extra);
  if (holder == nullptr || *holder == nullptr) return Fail(quillmere::Error::New("no regular expression"));
  const RE2& re = **holder;
  std::string text = AsText(TRY(r.Arg(f, card, "text")));
  if (text.size() > kRegexMaxText) return Fail(quillmere::Error::New("a regular expression reads 1 MiB at most"));
  std::string op = card.cfg.Str("op");
  const int ngroups = re.NumberOfCapturingGroups();
  // Slot 0 is the whole match and the capturing groups follow. The pieces point into text, so text
  // must not change while they are in use.
  std::vector<re2::StringPiece> groups(static_cast<size_t>(ngroups) + 1);
  const re2::StringPiece input(text);
  auto match = [&](size_t from) {
    // The whole text is passed with a starting offset rather than a shortened copy, so "^" and
    // "\b" still see what comes before the offset.
    return re.Match(input, from, text.size(), RE2::UNANCHORED, groups.data(), static_cast<int>(groups.size()));
  };
  // The text a match gives: its first group when there are groups, else the whole match.
  auto taken = [&]() -> std::string {
    const re2::StringPiece& g = ngroups > 0 ? groups[1] : groups[0];
    return g.data() == nullptr ? std::string() : std::string(g.data(), g.size());
  };

  if (op == "match") return std::vector<Value>{RE2::PartialMatch(text, re)};
  if (op == "find") {
    if (!match(0)) return std::vector<Value>{std::string(), false};
    return std::vector<Value>{taken(), true};
  }
  if (op == "find_all") {
    List found;
    const size_t most = static_cast<size_t>(std::max<int64_t>(r.lim.list, 0));
    int64_t prev_end = -1;
    // At the list limit the search simply ends and the matches so far are returned, whereas
    // text.split fails.
    for (size_t pos = 0; pos <= text.size() && found.size() < most;) {
      if (!match(pos)) break;
      size_t start = static_cast<size_t>(groups[0].data() - text.data());
      size_t end = start + groups[0].size();
      bool accept = true;
      if (end == start) {
        // An empty match right after the previous match is no new match.
        if (static_cast<int64_t>(start) == prev_end) accept = false;
        // The step is taken from pos, not from the match, so the same empty match can come up
        // again and is dropped by the test above. "a*" over "baaac" gives "", "aaa" and "": the
        // empty match at 4 touches "aaa" and is left out, the one at 5 is kept.
        size_t w = RuneWidth(text, pos);
        pos += w > 0 ? w : 1;
      } else {
        pos = end;
      }
      prev_end = static_cast<int64_t>(end);
      if (accept) found.emplace_back(taken());
    }
    return std::vector<Value>{std::move(found)};
  }

  // Any other operation replaces. The replacement input is read only here, so the other operations
  // do not compute it.
  std::string repl = AsText(TRY(r.Arg(f, card, "replacement")));
  std::string out;
  size_t last = 0;
  for (size_t pos = 0; pos <= text.size();) {
    if (!match(pos)) break;
    size_t start = static_cast<size_t>(groups[0].data() - text.data());
    size_t end = start + groups[0].size();
    out.append(text, last, start - last);
    // An empty match just after another match is not replaced again.
    if (end > last || start == 0) Expand(out, repl, re, groups);
    // Checked after each match, so a growing result is stopped early.
    if (static_cast<int64_t>(out.size()) > r.lim.text) return Fail(LongText(r.lim.text, card));
    last = end;
    // Moves on by at least one character, or to the end of the match if that is further. Replacing
    // "a*" by "X" in "baaac" gives "XbXcX": positions 0, 1, 4 and 5 are tried, and the empty match
    // at 4 adds nothing.
    size_t w = RuneWidth(text, pos);
    if (pos + w > end) {
      pos += w;
    } else if (pos + 1 > end) {
      // Reached when an empty match lies at the very end, where the width is 0; without this step
      // the loop would never finish.
      pos++;
    } else {
      pos = end;
    }
  }
  out.append(text, last);
  if (static_cast<int64_t>(out.size()) > r.lim.text) return Fail(LongText(r.lim.text, card));
  return std::vector<Value>{std::move(out)};
}

// Eight random bytes written as 16 hexadecimal digits, new each time the card is computed.
Outs TextUniqueID(Run&, Frame&, const CNode&) {
  std::array<uint8_t, 8> b{};
  MustRandomBytes(b, "blueprint: unique id");
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return std::vector<Value>{std::move(out)};
}

}  // namespace

// A number as a whole count: truncated toward zero and held within the 64-bit range.
int64_t Whole(double d) {
  if (std::isnan(d)) return 0;
  // Converting a double outside the 64-bit range is undefined in C++, so the ends are cut off
  // first. The bound is slightly inside the range, and values between the two also become the
  // limit.
  if (d >= 9.2e18) return INT64_MAX;
  if (d <= -9.2e18) return INT64_MIN;
  return static_cast<int64_t>(std::trunc(d));
}

// The code points of a text; each byte of a malformed sequence is one, read as U+FFFD.
std::vector<char32_t> Runes(std::string_view s) {
  std::vector<char32_t> out;
  // An upper bound, as a code point takes at least one byte.
  out.reserve(s.size());
  while (!s.empty()) {
    strings::Rune r = strings::DecodeRune(s);
    out.push_back(r.rune);
    s.remove_prefix(r.size);
  }
  return out;
}

// Reads the named inputs in order (the first failure stops the reading), then hands them to
// the computation. Inputs may compute long chains of cards through this frame, so it stays
// small, and the computations, which hold the card's working values, run after it.
Result<std::vector<Value>> Compute(Run& r, Frame& f, const CNode& card, std::initializer_list<std::string_view> pins,
             Result<std::vector<Value>> (*body)(Run&, const CNode&, std::vector<Value>&)) {
  // The values keep the order of pins. An input the card does not have leaves its place at the
  // default value, so the body can still count on fixed positions.
  std::vector<Value> in(pins.size());
  size_t k = 0;
  for (std::string_view pin : pins) {
    int i = card.In(pin);
    if (i >= 0) {
      Status read = r.Read(f, card, static_cast<size_t>(i), in[k]);
      if (!read) return Fail(std::move(read).error());
    }
    k++;
  }
  return body(r, card, in);
}

std::string TrimSpace(std::string_view s) {
  while (!s.empty()) {
    strings::Rune r = strings::DecodeRune(s);
    // A malformed byte ends the trimming and is kept in the text; the same holds at the other end.
    if (r.size == 1 && r.rune == strings::kRuneError) break;
    if (!strings::IsSpace(r.rune)) break;
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    // Step back to the start of the last character.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) start--;
    // The decoded character has to reach exactly to the end of the text. For the bytes E3 80 80
    // the step back stops at E3 and the size 3 fits; a stray continuation byte does not fit and
    // stays.
    strings::Rune r = strings::DecodeRune(s.substr(start));
    if (r.size != s.size() - start || (r.size == 1 && r.rune == strings::kRuneError)) break;
    if (!strings::IsSpace(r.rune)) break;
    s.remove_suffix(r.size);
  }
  return std::string(s);
}

std::string CaseMap(const std::string& s, bool upper) {
  // Works on whole text rather than single characters, because the length may change: "ß" in upper
  // case is "SS". The root locale keeps the result independent of the server's language, as with
  // the Turkish i.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  if (upper) {
    u.toUpper(icu::Locale::getRoot());
  } else {
    u.toLower(icu::Locale::getRoot());
  }
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::pair<int64_t, int64_t> SliceBounds(int64_t n, double start_given, const Value& count) {
  int64_t start = Whole(start_given);
  // A negative start counts from the end: with n = 5, -2 gives 3. Anything further back is held at
  // -n - 1 and then raised to 0, so -9 starts at the beginning.
  if (start < 0) start = std::max<int64_t>(n + std::max<int64_t>(start, -n - 1), 0);
  start = std::min(start, n);
  int64_t end = n;
  // Without a number as count, the slice runs to the end.
  if (const double* c = std::get_if<double>(&count)) {
    int64_t k = Whole(*c);
    // The count is cut to what is left before it is added, so a huge one cannot overflow: n = 5,
    // start 3 and count 10 end at 5. A negative count gives an empty slice.
    end = k < 0 ? start : start + std::min(k, n - start);
  }
  return {start, end};
}

std::string CutRunes(std::string_view s, size_t n) { return std::string(strings::TruncateRunes(s, n)); }

// True for an input that has a source or a literal value; nothing is computed to find out.
bool Given(const CNode& card, std::string_view pin) {
  int i = card.In(pin);
  if (i < 0) return false;
  const Input& in = card.ins[static_cast<size_t>(i)];
  return in.from != nullptr || in.has_literal;
}

// Converts nothing: a number gives an empty text here, while TextOf would write it out. The
// reference points into v and is valid no longer than v is.
const std::string& AsText(const Value& v) {
  static const std::string empty;
  const auto* s = std::get_if<std::string>(&v);
  return s != nullptr ? *s : empty;
}

double AsNumber(const Value& v) {
  const auto* d = std::get_if<double>(&v);
  return d != nullptr ? *d : 0;
}

// Only a real true counts; a number or a text is false, whatever it holds.
bool AsBool(const Value& v) {
  const auto* b = std::get_if<bool>(&v);
  return b != nullptr && *b;
}

// The shortest digits that read back as the same number, without an exponent: 3.0 gives "3" and
// 0.1 gives "0.1". The buffer is large enough for the hundreds of digits that very large or very
// small doubles take in this form.
std::string NumberText(double d) {
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (ec != std::errc()) return "";
  return std::string(buf, end);
}

std::string CompactJSON(const nlohmann::json& j) {
  // Malformed UTF-8 is replaced by U+FFFD, where the default handler would throw.
  return Plain(j).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Date DateOf(Time t) {
  auto ns = t.time_since_epoch().count();
  int64_t secs = ns / 1000000000;
  int64_t rem = ns % 1000000000;
  // Division rounds toward zero, so a time before 1970 leaves a negative rest. One nanosecond
  // before the epoch gives 0 and -1, which becomes -1 second and 999999999 nanoseconds.
  if (rem < 0) {
    rem += 1000000000;
    secs--;
  }
  return Date::FromUnix(secs, static_cast<int32_t>(rem));
}

std::string TextOf(const Value& v) {
  return std::visit(
      [&](const auto& x) -> std::string {
        using X = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<X, std::monostate>) {
          return "";
        } else if constexpr (std::is_same_v<X, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<X, double>) {
          return NumberText(x);
        } else if constexpr (std::is_same_v<X, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<X, Date>) {
          // The fraction of a second is left out of the text.
          Date whole{x.seconds, 0};
          return whole.String();
        } else if constexpr (std::is_same_v<X, ItemID>) {
          return x.id;
        } else if constexpr (std::is_same_v<X, JSONValue>) {
          // A JSON string is given bare, without the quotes and escapes that CompactJSON would
          // add.
          if (x.v.is_string()) return x.v.template get<std::string>();
          if (x.v.is_number()) return NumberText(x.v.template get<double>());
          return CompactJSON(x.v);
        } else if constexpr (std::is_same_v<X, SecretValue>) {
          // A secret has no text, which keeps its content out of templates, joined lists and
          // whatever else is built through this function.
          return "";
        } else {
          Result<nlohmann::json> j = ToJSON(v);
          // A value without a JSON form gives an empty text, as this function has no way to report
          // an error.
          return j ? CompactJSON(*j) : "";
        }
      },
      static_cast<const Value::variant&>(v));
}

Result<std::string> Fill(std::string_view tmpl, int64_t limit,
                         const std::function<Result<std::string>(std::string_view)>& lookup) {
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto tail = [&](char c) { return lower(c) || (c >= '0' && c <= '9') || c == '_'; };
  // Starts with the whole template, placeholders included, so the limit is reached a little early:
  // "{a}" filled with 10 bytes counts as 13.
  int64_t total = static_cast<int64_t>(tmpl.size());
  std::string out;
  out.reserve(tmpl.size());
  size_t i = 0;
  while (i < tmpl.size()) {
    if (tmpl[i] == '{' && i + 1 < tmpl.size() && lower(tmpl[i + 1])) {
      // A name is a lower-case letter followed by at most 31 letters, digits or underscores.
      // Anything else in braces, such as "{A}" or "{a b}", is copied as it stands.
      size_t j = i + 2;
      while (j < tmpl.size() && j - (i + 1) < 32 && tail(tmpl[j])) j++;
      if (j < tmpl.size() && tmpl[j] == '}') {
        std::string value = TRY(lookup(tmpl.substr(i + 1, j - i - 1)));
        total += static_cast<int64_t>(value.size());
        if (total > limit) return Fail(BudgetError(Sprintf("a text of more than %d bytes", limit)));
        out += value;
        // Goes on behind the placeholder, so braces inside a filled-in value are not read as
        // placeholders.
        i = j + 1;
        continue;
      }
    }
    out.push_back(tmpl[i]);
    i++;
  }
  return out;
}

void AddTextCards(PureTable& t) {
  t.emplace("text.format", &TextFormat);
  t.emplace("text.join", &TextJoin);
  t.emplace("text.split", &TextSplit);
  t.emplace("text.replace", &TextReplace);
  t.emplace("text.transform", &TextTransform);
  t.emplace("text.contains", &TextContains);
  t.emplace("text.equals", &TextEquals);
  t.emplace("text.length", &TextLength);
  t.emplace("text.slice", &TextSlice);
  t.emplace("text.repeat", &TextRepeat);
  t.emplace("text.regex", &TextRegex);
  t.emplace("text.unique_id", &TextUniqueID);
}

const PureTable& PureCards() {
  // Built on the first call and constant from then on; C++ lets one thread build it while others
  // wait, so later reads need no lock.
  static const PureTable table = [] {
    PureTable t;
    AddTextCards(t);
    AddNumberCards(t);
    AddListCards(t);
    AddSettingCards(t);
    AddInterfaceCards(t);
    AddNetworkCards(t);
    AddFeedCards(t);
    return t;
  }();
  return table;
}

}  // namespace quillmere::blueprint::engine::detail
