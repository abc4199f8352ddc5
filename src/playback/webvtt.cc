/*
 * Turns subtitle bytes of several formats into WebVTT text, and moves the times of a WebVTT text
 * back. For the first job ConvertSubtitle has DecodeSubtitle produce UTF-8 with LF line ends, lets
 * ParseSRT or ParseASS turn that into cues, and has WriteCues clean and print them; text that
 * already is WebVTT skips the parsers. For the second, ShiftCues goes block by block and rewrites
 * timing lines through ShiftTiming and ParseCueTime. The parsers split on LF alone, so they need
 * decoded text. The only shared state is the pattern set, which is constant after its first use.
 */
#include "playback/webvtt.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "base/format.h"
#include "base/strings.h"

namespace quillmere::playback {

namespace {

// The patterns, compiled once.
struct Patterns {
  // Anchored at the start only, so anything after the end time is ignored. Comma and dot are both
  // accepted before the fraction.
  RE2 srt_timing{R"(^\s*(\d{1,4}):(\d{1,2}):(\d{1,2})[,.](\d{1,3})\s*-->\s*(\d{1,4}):(\d{1,2}):(\d{1,2})[,.](\d{1,3}))"};
  RE2 srt_number{R"(^\s*\d+\s*$)"};
  RE2 ass_time{R"(^\s*(\d{1,4}):(\d{1,2}):(\d{1,2})\.(\d{1,3})\s*$)"};
  // Matches \p1 to \p9, which switch drawing mode on. \p0, which ends it, and \pos do not match.
  RE2 ass_drawing{R"(\\p[1-9])"};
  RE2 override_block{R"(\{[^}]*\})"};
  // A letter must follow "<" or "</", so "a < b" and "<3" are text and get escaped, not removed.
  RE2 tag{R"((</?[a-zA-Z][^<>]*>))"};
  RE2 reference{R"(^&(amp|lt|gt|nbsp|lrm|rlm);)"};
};
const Patterns& P() {
  // Initialised once even when threads race for the first call. It is never deleted, so the
  // patterns stay usable while the process shuts down.
  static const Patterns* p = new Patterns();
  return *p;
}

// CleanCueText compares these with tags already lowercased and stripped of whitespace, so entries
// here must have that form.
constexpr std::array<std::string_view, 6> kCueTags = {"<b>", "</b>", "<i>", "</i>", "<u>", "</u>"};

// The Windows-1252 characters of bytes 0x80 to 0x9F; 0 for the five unassigned ones.
constexpr std::array<char32_t, 32> kCP1252 = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0,      0x017D, 0,      0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

// SV and SP convert between the two view types without copying; the bytes must outlive the result.
std::string_view SV(re2::StringPiece p) { return {p.data(), p.size()}; }
re2::StringPiece SP(std::string_view s) { return {s.data(), s.size()}; }

// The caller must have checked that s holds digits only. There is no overflow check: the patterns
// allow at most 4 digits and ParseCueTime at most 7.
int64_t Digits(std::string_view s) {
  int64_t v = 0;
  for (char c : s) v = v * 10 + (c - '0');
  return v;
}

// Each run of bytes that are not valid UTF-8 becomes one U+FFFD.
std::string ValidRuns(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool in_bad = false;
  for (size_t i = 0; i < s.size();) {
    strings::Rune r = strings::DecodeRune(s.substr(i));
    // A genuine U+FFFD in the input is three bytes long, so size 1 singles out a bad byte.
    if (r.rune == strings::kRuneError && r.size == 1) {
      if (!in_bad) strings::AppendRune(out, strings::kRuneError);
      in_bad = true;
    } else {
      out.append(s.substr(i, r.size));
      in_bad = false;
    }
    i += r.size;
  }
  return out;
}

// The views point into text. The result always has at least one element, so ShiftCues may read
// lines[0]; a trailing LF adds an empty last line.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t from = 0;
  for (size_t at; (at = text.find('\n', from)) != std::string_view::npos; from = at + 1) {
    out.push_back(text.substr(from, at - from));
  }
  out.push_back(text.substr(from));
  return out;
}

// Leaves cue untouched when the line is not a timing line.
bool TimingOf(std::string_view line, SubtitleCue& cue) {
  re2::StringPiece h1, m1, s1, f1, h2, m2, s2, f2;
  if (!RE2::PartialMatch(SP(line), P().srt_timing, &h1, &m1, &s1, &f1, &h2, &m2, &s2, &f2)) return false;
  cue.start_ms = SRTTime(SV(h1), SV(m1), SV(s1), SV(f1));
  cue.end_ms = SRTTime(SV(h2), SV(m2), SV(s2), SV(f2));
  return true;
}

bool IsTiming(std::string_view line) { return RE2::PartialMatch(SP(line), P().srt_timing); }

}  // namespace

std::string DecodeUTF16(std::string_view b, bool little) {
  std::string out;
  out.reserve(b.size());
  auto unit = [&](size_t i) -> char32_t {
    auto lo = static_cast<uint8_t>(b[little ? i : i + 1]), hi = static_cast<uint8_t>(b[little ? i + 1 : i]);
    return static_cast<char32_t>(hi) << 8 | lo;
  };
  // An odd last byte is ignored, since a unit needs two.
  for (size_t i = 0; i + 1 < b.size(); i += 2) {
    char32_t u = unit(i);
    if (u >= 0xD800 && u <= 0xDBFF) {
      if (i + 3 < b.size()) {
        char32_t v = unit(i + 2);
        if (v >= 0xDC00 && v <= 0xDFFF) {
          // Joins a surrogate pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The extra
          // step below passes over the second unit.
          strings::AppendRune(out, 0x10000 + ((u - 0xD800) << 10) + (v - 0xDC00));
          i += 2;
          continue;
        }
      }
      // A high surrogate without its partner is replaced alone; the next unit is then decoded on
      // its own.
      u = strings::kRuneError;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      u = strings::kRuneError;
    }
    strings::AppendRune(out, u);
  }
  return out;
}

std::string DecodeWindows1252(std::string_view b) {
  std::string out;
  out.reserve(b.size() + b.size() / 8);
  for (char c : b) {
    auto u = static_cast<uint8_t>(c);
    if (u < 0x80) {
      out += c;
    } else if (u < 0xA0) {
      char32_t r = kCP1252[u - 0x80];
      strings::AppendRune(out, r == 0 ? strings::kRuneError : r);
    } else {
      // From 0xA0 up, Windows-1252 bytes equal their code points: 0xE9 is U+00E9.
      strings::AppendRune(out, u);
    }
  }
  return out;
}

std::string DecodeSubtitle(std::string_view b) {
  std::string text;
  if (b.size() >= 3 && b.starts_with("\xEF\xBB\xBF")) {
    // The mark declares UTF-8, so damaged bytes are replaced here and do not send the whole file
    // to Windows-1252.
    text = ValidRuns(b.substr(3));
  } else if (b.size() >= 2 && b.starts_with("\xFF\xFE")) {
    text = DecodeUTF16(b.substr(2), true);
  } else if (b.size() >= 2 && b.starts_with("\xFE\xFF")) {
    text = DecodeUTF16(b.substr(2), false);
  } else if (strings::ValidUTF8(b)) {
    text = std::string(b);
  } else {
    // Last resort: this decoder has a result for every byte, so it must come after the stricter
    // tests.
    text = DecodeWindows1252(b);
  }
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\0') continue;
    if (c == '\r') {
      // A CR before LF (NULs between them set aside) joins it; a lone CR is a line end.
      size_t j = i + 1;
      while (j < text.size() && text[j] == '\0') ++j;
      // Moves to the LF, which the loop's increment then passes, so CR LF yields one line end and
      // not two.
      if (j < text.size() && text[j] == '\n') i = j;
      out += '\n';
      continue;
    }
    out += c;
  }
  return out;
}

int64_t SRTTime(std::string_view h, std::string_view m, std::string_view s, std::string_view frac) {
  // Pads on the right because the digits are a fraction: "5" means 500 ms, so 00:01:02,5 gives
  // 62500. Minutes and seconds above 59 are simply added up.
  std::string f(frac.substr(0, 3));
  while (f.size() < 3) f += '0';
  return Digits(h) * 3600000 + Digits(m) * 60000 + Digits(s) * 1000 + Digits(f);
}

std::vector<SubtitleCue> ParseSRT(std::string_view text) {
  std::vector<std::string_view> lines = Lines(text);
  std::vector<SubtitleCue> out;
  for (size_t i = 0; i < lines.size();) {
    SubtitleCue cue;
    // Anything before a timing line is skipped, which also disposes of cue numbers.
    if (!TimingOf(lines[i], cue)) {
      ++i;
      continue;
    }
    std::vector<std::string_view> body;
    size_t j = i + 1;
    for (; j < lines.size(); ++j) {
      std::string_view l = lines[j];
      if (strings::TrimSpace(l).empty() || IsTiming(l)) break;
      // A bare number directly above a timing line belongs to the next cue, so cues with no blank
      // line between them stay apart. Any other bare number is kept as text.
      if (RE2::FullMatch(SP(l), P().srt_number) && j + 1 < lines.size() && IsTiming(lines[j + 1])) break;
      body.push_back(l);
    }
    for (size_t k = 0; k < body.size(); ++k) {
      if (k > 0) cue.text += '\n';
      cue.text += body[k];
    }
    out.push_back(std::move(cue));
    // Resumes at the line that ended the body, since it may itself be a timing line. j is at least
    // i + 1, so the loop advances.
    i = j;
  }
  return out;
}

std::vector<SubtitleCue> ParseASS(std::string_view text) {
  std::vector<SubtitleCue> out;
  bool events = false;
  int start = -1, end = -1, fields = 0;
  bool text_last = false;
  for (std::string_view raw : Lines(text)) {
    std::string_view line = strings::TrimSpace(raw);
    if (line.starts_with("[")) {
      // Any line opening with "[" switches the section; only lines within [Events] are read.
      events = strings::EqualFold(line, "[Events]");
      continue;
    }
    if (!events) continue;
    if (line.starts_with("Format:")) {
      std::vector<std::string_view> names = strings::Split(line.substr(7), ",");
      // Each Format line replaces the column layout for the Dialogue lines after it.
      start = end = -1;
      fields = static_cast<int>(names.size());
      text_last = false;
      for (int k = 0; k < fields; ++k) {
        std::string n = strings::ToLower(strings::TrimSpace(names[static_cast<size_t>(k)]));
        if (n == "start") start = k;
        if (n == "end") end = k;
        if (n == "text") text_last = k == fields - 1;
      }
      continue;
    }
    if (!line.starts_with("Dialogue:")) continue;
    // Without a layout that names both times and puts the text last, a Dialogue line cannot be
    // split and is dropped.
    if (start < 0 || end < 0 || !text_last) continue;
    std::string_view rest = line.substr(9);
    std::vector<std::string_view> parts;
    // Splits at the first fields - 1 commas only. With 10 fields, the tenth part keeps its own
    // commas, as in "Well, yes".
    while (static_cast<int>(parts.size()) < fields - 1) {
      size_t comma = rest.find(',');
      if (comma == std::string_view::npos) break;
      parts.push_back(rest.substr(0, comma));
      rest = rest.substr(comma + 1);
    }
    parts.push_back(rest);
    if (static_cast<int>(parts.size()) < fields) continue;
    re2::StringPiece a[4], b[4];
    if (!RE2::FullMatch(SP(parts[static_cast<size_t>(start)]), P().ass_time, &a[0], &a[1], &a[2], &a[3]) ||
        !RE2::FullMatch(SP(parts[static_cast<size_t>(end)]), P().ass_time, &b[0], &b[1], &b[2], &b[3])) {
      continue;
    }
    std::string_view body = parts.back();
    // The text of a drawing line is shape commands, so the whole line is dropped. This must run
    // while the override blocks are still in the body.
    if (RE2::PartialMatch(SP(body), P().ass_drawing)) continue;
    SubtitleCue cue{.start_ms = SRTTime(SV(a[0]), SV(a[1]), SV(a[2]), SV(a[3])),
                    .end_ms = SRTTime(SV(b[0]), SV(b[1]), SV(b[2]), SV(b[3]))};
    body = strings::TrimSpace(body);
    for (size_t k = 0; k < body.size(); ++k) {
      if (body[k] == '\\' && k + 1 < body.size() && (body[k + 1] == 'N' || body[k + 1] == 'n')) {
        cue.text += '\n';
        ++k;
      } else if (body[k] == '\\' && k + 1 < body.size() && body[k + 1] == 'h') {
        cue.text += ' ';
        ++k;
      } else {
        cue.text += body[k];
      }
    }
    out.push_back(std::move(cue));
  }
  // Events need not be in time order in the file. A stable sort keeps file order for cues that
  // start together.
  std::stable_sort(out.begin(), out.end(),
                   [](const SubtitleCue& x, const SubtitleCue& y) { return x.start_ms < y.start_ms; });
  return out;
}

std::string EscapeCue(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '&') {
      // Six bytes hold the longest reference, "&nbsp;". "&lt;" is kept as it is, while "AT&T"
      // becomes "AT&amp;T".
      if (RE2::PartialMatch(SP(text.substr(i, 6)), P().reference)) {
        out += c;
      } else {
        out += "&amp;";
      }
    } else if (c == '<') {
      out += "&lt;";
    } else if (c == '>') {
      // Also keeps a "-->" inside the text from reading as a timing line.
      out += "&gt;";
    } else {
      out += c;
    }
  }
  return out;
}

// Removes override blocks, then walks the tags: text between them is escaped, listed tags pass,
// others vanish but leave their content. "{\an8}<B>a < b</B>" becomes "<b>a &lt; b</b>".
std::string CleanCueText(std::string_view text) {
  std::string plain(text);
  RE2::GlobalReplace(&plain, P().override_block, "");
  std::string marked;
  std::string_view rest = plain;
  re2::StringPiece found;
  while (RE2::PartialMatch(SP(rest), P().tag, &found)) {
    std::string_view tag = SV(found);
    // found points into the bytes of plain, so the pointer difference is the tag's position. plain
    // must not change during this loop.
    size_t at = static_cast<size_t>(tag.data() - rest.data());
    marked += EscapeCue(rest.substr(0, at));
    std::string t;
    for (char c : tag) {
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\f' && c != '\v') t += c;
    }
    t = strings::ToLower(t);
    if (std::find(kCueTags.begin(), kCueTags.end(), t) != kCueTags.end()) marked += t;
    rest = rest.substr(at + tag.size());
  }
  marked += EscapeCue(rest);
  std::string out;
  for (std::string_view l : Lines(marked)) {
    l = strings::TrimSpace(l);
    // A blank line would end the cue in WebVTT, so empty lines are left out.
    if (l.empty()) continue;
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

// Negative times become zero. 3661001 gives "01:01:01.001".
std::string FormatCueTime(int64_t ms) {
  if (ms < 0) ms = 0;
  return Sprintf("%02d:%02d:%02d.%03d", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, ms % 1000);
}

std::string WriteCues(const std::vector<SubtitleCue>& cues) {
  std::string out = "WEBVTT\n\n";
  for (const SubtitleCue& c : cues) {
    std::string text = CleanCueText(c.text);
    // The text is tested after cleaning, so a cue made only of tags that are dropped disappears
    // too.
    if (text.empty() || c.start_ms >= c.end_ms) continue;
    out += FormatCueTime(c.start_ms) + " --> " + FormatCueTime(c.end_ms) + "\n" + text + "\n\n";
  }
  return out;
}

std::string ConvertSubtitle(std::string_view codec, std::string_view bytes) {
  std::string text = DecodeSubtitle(bytes);
  if (codec == "ass" || codec == "ssa") return WriteCues(ParseASS(text));
  // Passed through without cleaning, with the trailing LFs reduced to one blank line. A "webvtt"
  // file lacking this header goes to the SubRip parser below.
  if (codec == "webvtt" && text.starts_with("WEBVTT")) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text + "\n\n";
  }
  return WriteCues(ParseSRT(text));
}

std::pair<int64_t, bool> ParseCueTime(std::string_view text) {
  size_t dot = text.rfind('.');
  if (dot == std::string_view::npos || text.size() - dot - 1 != 3) return {0, false};
  std::string_view frac = text.substr(dot + 1);
  if (!std::all_of(frac.begin(), frac.end(), [](char c) { return c >= '0' && c <= '9'; })) return {0, false};
  std::vector<std::string_view> parts = strings::Split(text.substr(0, dot), ":");
  if (parts.size() != 2 && parts.size() != 3) return {0, false};
  int64_t total = 0;
  for (std::string_view p : parts) {
    // The length limit comes before Digits so that the number cannot overflow.
    if (p.empty() || p.size() > 7 || !std::all_of(p.begin(), p.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return {0, false};
    }
    int64_t v = Digits(p);
    if (v > 1000000) return {0, false};
    // Works for two or three parts: 01:02:03 goes 1, 62, 3723, and ".500" then makes 3723500.
    total = total * 60 + v;
  }
  return {total * 1000 + Digits(frac), true};
}

std::pair<std::string, bool> ShiftTiming(std::string_view line, int64_t offset_ms) {
  size_t arrow = line.find("-->");
  if (arrow == std::string_view::npos) return {std::string(), false};
  auto [start, start_ok] = ParseCueTime(strings::TrimSpace(line.substr(0, arrow)));
  std::string_view after = line.substr(arrow + 3);
  size_t k = 0;
  while (k < after.size() && (after[k] == ' ' || after[k] == '\t')) ++k;
  after = after.substr(k);
  size_t space = after.find(' ');
  std::string_view end_text = after.substr(0, space);
  // Whatever follows the first space after the end time is cue settings, carried over unchanged.
  std::string_view settings = space == std::string_view::npos ? std::string_view() : after.substr(space + 1);
  auto [end, end_ok] = ParseCueTime(end_text);
  // An unreadable time drops the cue just as one that ends at or before the offset does.
  if (!start_ok || !end_ok || end <= offset_ms) return {std::string(), false};
  // A cue that straddles the offset is cut to begin at zero: 4000 to 9000 with offset 5000 becomes
  // 0 to 4000.
  std::string out = FormatCueTime(std::max<int64_t>(start - offset_ms, 0)) + " --> " + FormatCueTime(end - offset_ms);
  if (!settings.empty()) out += " " + std::string(settings);
  return {out, true};
}

std::string ShiftCues(std::string_view vtt, int64_t offset_ms) {
  if (offset_ms <= 0) return std::string(vtt);
  std::string out;
  out.reserve(vtt.size());
  size_t from = 0;
  while (from <= vtt.size()) {
    size_t at = vtt.find("\n\n", from);
    std::string_view block = vtt.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from);
    // One past the size ends the loop after the last block; from equal to the size still gives one
    // empty block, skipped below.
    from = at == std::string_view::npos ? vtt.size() + 1 : at + 2;
    if (strings::TrimSpace(block).empty()) continue;
    std::vector<std::string_view> lines = Lines(block);
    // An identifier may stand above the timing line, so the first two lines are searched.
    int timing = -1;
    if (lines[0].find("-->") != std::string_view::npos) {
      timing = 0;
    } else if (lines.size() > 1 && lines[1].find("-->") != std::string_view::npos) {
      timing = 1;
    }
    // Blocks without a timing line, such as the WEBVTT header, are copied unchanged.
    if (timing < 0) {
      out.append(block);
      out += "\n\n";
      continue;
    }
    auto [shifted, keep] = ShiftTiming(lines[static_cast<size_t>(timing)], offset_ms);
    if (!keep) continue;
    for (size_t k = 0; k < lines.size(); ++k) {
      if (k > 0) out += '\n';
      if (static_cast<int>(k) == timing) {
        out += shifted;
      } else {
        out.append(lines[k]);
      }
    }
    out += "\n\n";
  }
  return out;
}

}  // namespace quillmere::playback
