/*
 * Turns relative media paths into titles, years, editions and episode numbers, and titles into
 * keys for comparison. A name is cleaned of escapes and site signatures, split into words, cut
 * where the release words begin, and then searched for a year from the right. ParseMovie weighs
 * the file's result against its parent folder's. ParseEpisode looks for a season and episode code
 * and a series folder, and falls back to NumberedInFolder when there is no code. The parsers share
 * the patterns and word lists behind T() and keep no other state, so calls may come in any order.
 */
#include "catalog/naming/naming.h"

#include <re2/re2.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <array>
#include <charconv>
#include <memory>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/strings.h"

namespace quillmere::catalog::naming {
namespace {

using strings::DecodeRune;

// --- Tables, built once on first use and only read afterwards.

struct Tables {
  RE2 edition_tag{R"(\{edition-([^}]+)\})"};
  RE2 brackets{R"(\{[^}]*\}|\[[^\]]*\])"};
  // Both year patterns must cover a whole word and accept 1900 to 2099, so "20101" or "1080" is
  // not a year.
  RE2 paren_year{R"(^\((19\d\d|20\d\d)\)$)"};
  RE2 bare_year{R"(^(19\d\d|20\d\d)$)"};
  RE2 percent{R"(%[0-9A-Fa-f]{2})"};
  // A space, dash or underscore must follow the domain ending. "Made.in.France" keeps its start,
  // because a dot follows "in".
  RE2 site_prefix{
      R"((?i)^\s*(?:www\.)?[a-z0-9][a-z0-9-]*\.(?:com|net|org|press|ec|io|to|ws|cc|tv|fr|ph|re|is|me|vip|bz|lol|site|xyz|sx|biz|pw|nz|mx|tw|ch|cx|al|ac|li|in|tf|wine|surf|irish|gold|town|energy|skin|futbol)\s*[-_ ]+\s*)"};
  // A trailing signature of one of the download sites that sign their releases at the end.
  RE2 site_suffix{R"((?i)[-_. ]*\b(?:rarbg|eztv|ettv|yts|torrent9|cpasbien)(?:\.[a-z]{2,8})?\s*$)"};
  // Takes at least three single capitals, so two lone letters in a title stay apart.
  RE2 spaced_acronym{R"(\b[A-Z](?: [A-Z]){2,}\b)"};
  RE2 season_tail{R"((?i)[ .]s\d{1,2}$)"};
  // Groups are season, first episode and optional last episode, in the order ParseEpisode reads
  // them. The pattern also takes one character on either side of the code when there is one.
  RE2 season_episode{R"((?i)(?:^|[^a-z0-9])s(\d{1,2})[ ._-]?e(\d{1,3})(?:[ ._-]?(?:e|-e?)(\d{1,3}))?(?:[^0-9]|$))"};
  // The "p" in the closing class keeps a picture height from passing as an episode: "1x720p" does
  // not match.
  RE2 cross{R"((?i)(?:^|[^a-z0-9])(\d{1,2})x(\d{2,3})(?:-(\d{2,3}))?(?:[^0-9p]|$))"};
  // The number lands in the first group for "Season 3" and in the second for "S03";
  // SeasonFolderNumber takes whichever is filled.
  RE2 season_folder{
      R"((?i)^(?:season|saison|series|s[ée]rie|livre|book|staffel|temporada|partie|part)[ ._-]*(\d{1,3})$|^s(\d{1,3})$)"};
  RE2 specials_folder{R"((?i)^(?:specials?|sp[ée]ciaux|[ée]pisodes? sp[ée]ciaux|hors[ -]saison|extras?)$)"};
  // The character before the word may not be a letter or digit, so the "ep" in "Step 3" is not an
  // episode mark.
  RE2 episode_word{R"((?i)(?:^|[^a-zà-ÿ0-9])(?:[ée]pisode|ep|e|part|partie)[ ._-]*(\d{1,4})(?:[^0-9]|$))"};
  // For names such as "Show - 07". The number needs a separator or the end after it, so "- 1080p"
  // does not match.
  RE2 dash_number{R"((?:^|[ ._])-[ ._]+(\d{1,4})(?:[ ._]|$))"};

  // Held by pointer because an RE2 can be neither copied nor moved, which a growing vector
  // requires.
  std::vector<std::pair<std::unique_ptr<RE2>, std::string>> editions;

  // From the second word on, the first of these ends the title. Entries must be lower case because
  // ListForm lowers the word before the lookup.
  std::unordered_set<std::string> junk{
      "2160p",    "1080p",     "1080i",  "720p",   "576p",   "480p",   "4k",      "uhd",     "bluray",
      "blu-ray",  "bdrip",     "brrip",  "bdremux", "remux", "web-dl", "webdl",   "webrip",  "hdtv",
      "dvdrip",   "dvd",       "hdrip",  "x264",   "x265",   "h264",   "h265",    "h.264",   "h.265",
      "hevc",     "avc",       "av1",    "xvid",   "divx",   "10bit",  "hdr",     "hdr10",   "hdr10+",
      "dovi",     "sdr",       "hlg",    "multi",  "multi.vff", "vff", "vfq",     "vf2",     "vfi",
      "vostfr",   "truefrench", "subfrench", "aac", "ac3",   "eac3",   "dts",     "dts-hd",  "truehd",
      "atmos",    "ddp",       "dd5.1",  "ddp5.1", "5.1",    "7.1",    "2.0",     "repack",  "remastered",
      "amzn",     "dsnp",      "hmax",   "atvp",   "mkv",    "mp4",    "hdlight", "mhd",     "4klight",
      "ultrahd",  "webmux",    "bdmux",  "hdcam",  "cam",    "vof",    "vfb",     "ddp5",    "dd5",
      "hdr10plus"};
  // These are cut from the end of a title even when no release word follows them.
  std::unordered_set<std::string> language{"french", "vf",     "vo",     "vost",    "english",
                                           "korean", "japanese", "german", "spanish", "italian"};
  // Words that may well belong to a title. TailStart drops them just when a junk word was found
  // after them.
  std::unordered_set<std::string> weak{"web",    "dual",   "complete", "limited", "custom", "internal", "proper",
                                       "hybrid", "imax",   "cr",       "nf",      "dv",     "final"};
  std::unordered_set<std::string> extra_folders{
      "trailers",  "extras",       "featurettes", "samples", "sample", "behind the scenes", "deleted scenes",
      "interviews", "scenes",      "shorts",      "other",   "bonus",  "bonus features",    "bandes-annonces",
      "bande-annonce"};
  // Nearly all start with a dash, so "Film-scene" is an extra while "Crime Scene" is not.
  std::array<std::string_view, 14> extra_suffixes{
      "-trailer", "-teaser", "-sample", "-featurette", "-behindthescenes", "-deleted", "-deletedscene",
      "-interview", "-scene", "-short", "-other", "-extra", ".sample", " sample"};

  // Accented lower-case letters to their base letter.
  std::unordered_map<char32_t, char32_t> fold;

  Tables() {
    // The first match wins, so order matters: with the bare "extended" row ahead of "extended
    // edition", the word "Edition" would be left in the title.
    const std::pair<const char*, std::string> rows[] = {
        {R"((?i)\bdirector'?s[ .]cut\b)", "Director's Cut"},
        {R"((?i)\bextended[ .](edition|cut|version)\b)", "Extended"},
        {R"((?i)\bversion[ .]longue\b)", "Extended"},
        {R"((?i)\bultimate[ .](edition|cut)\b)", "Ultimate"},
        {R"((?i)\bfinal[ .]cut\b)", "Final Cut"},
        {R"((?i)\btheatrical[ .](cut|edition|version)\b)", "Theatrical"},
        {R"((?i)\bversion[ .]cin[ée]ma\b)", "Theatrical"},
        {R"((?i)\bspecial[ .]edition\b)", "Special Edition"},
        {R"((?i)\bunrated\b)", "Unrated"},
        {R"((?i)\bextended\b)", "Extended"},
    };
    for (const auto& [pattern, label] : rows) editions.emplace_back(std::make_unique<RE2>(pattern), label);

    // Each letter maps to one base letter: "œ" becomes "o" and "ß" becomes "s", not two letters.
    const std::pair<char32_t, std::string_view> folds[] = {
        {U'a', "àáâãäåāæ"}, {U'c', "çćč"},  {U'e', "èéêëēėę"}, {U'i', "ìíîïī"}, {U'n', "ñń"},  {U'o', "òóôõöøōœ"},
        {U'u', "ùúûüū"},    {U'y', "ýÿ"},   {U's', "śšß"},     {U'z', "źżž"},   {U'l', "ł"},
    };
    for (const auto& [base, letters] : folds) {
      for (std::string_view s = letters; !s.empty();) {
        strings::Rune r = DecodeRune(s);
        fold[r.rune] = base;
        s.remove_prefix(r.size);
      }
    }
  }
};

const Tables& T() {
  // C++ guards the construction of a local static, so several threads calling first still build
  // one set.
  static const Tables t;
  return t;
}

// --- Text helpers.

// Full Unicode lower-casing (invalid bytes become U+FFFD).
std::string Lower(std::string_view s) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<int32_t>(s.size())));
  // The root locale keeps the result the same on hosts with other language settings, such as
  // Turkish with its own rule for "I".
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Trims every leading and trailing character that is one of cut (whole characters, so a
// cut set may hold "–" without touching other characters that share its bytes).
std::string_view TrimRunes(std::string_view s, std::u32string_view cut) {
  while (!s.empty()) {
    strings::Rune r = DecodeRune(s);
    // An invalid byte decodes to the error rune with size 1 and stops the trimming, whatever cut
    // holds.
    if (cut.find(r.rune) == std::u32string_view::npos || (r.rune == strings::kRuneError && r.size == 1)) break;
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    // Steps back over at most three continuation bytes to the start of the last character.
    size_t start = s.size() - 1;
    while (start > 0 && s.size() - start < 4 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    strings::Rune r = DecodeRune(s.substr(start));
    // A rune that does not reach the end of s means a broken tail, which is left alone.
    if (r.size != s.size() - start || cut.find(r.rune) == std::u32string_view::npos) break;
    s.remove_suffix(s.size() - start);
  }
  return s;
}

// Splits on Unicode white space.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  // npos means no word is open. The words are views, so the text behind s must outlive them.
  size_t start = std::string_view::npos;
  for (size_t i = 0; i < s.size();) {
    strings::Rune r = DecodeRune(s.substr(i));
    bool space = strings::IsSpace(r.rune) && !(r.rune == strings::kRuneError && r.size == 1);
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
    i += r.size;
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string ReplaceAll(std::string s, const RE2& re, std::string_view with) {
  // RE2 reads the replacement as a rewrite pattern, where a backslash is special; callers pass
  // plain text.
  RE2::GlobalReplace(&s, re, re2::StringPiece(with.data(), with.size()));
  return s;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A URL query component decoded: %XX escapes and "+" for a space; none when an escape is
// malformed.
std::optional<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%') {
      // Both hex digits must still lie inside the text, so "100%" fails as a whole and Clean keeps
      // the name unchanged.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (s[i] == '+') {
      out.push_back(' ');
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The parts of a relative path: folders outermost first, the file name, its stem.
struct PathParts {
  std::vector<std::string_view> folders;
  std::string_view file;
  std::string_view stem;
};

// Empty parts are skipped, so leading or doubled slashes do no harm. The result holds views into
// rel, which must outlive it.
PathParts Split(std::string_view rel) {
  PathParts p;
  std::vector<std::string_view> parts;
  for (std::string_view e : strings::Split(rel, "/"))
    if (!e.empty()) parts.push_back(e);
  if (!parts.empty()) {
    p.file = parts.back();
    parts.pop_back();
  }
  p.folders = std::move(parts);
  // Cuts at the last dot: "Film.2010.mkv" has the stem "Film.2010", and a name without a dot is
  // its own stem.
  size_t dot = p.file.rfind('.');
  p.stem = dot == std::string_view::npos ? p.file : p.file.substr(0, dot);
  return p;
}

// The folder at upto is included: "TV", "Show", "Season 1" with 1 gives "TV/Show".
std::string JoinFolders(const std::vector<std::string_view>& folders, size_t upto) {
  std::string out;
  for (size_t i = 0; i <= upto && i < folders.size(); i++) {
    if (i > 0) out += '/';
    out += folders[i];
  }
  return out;
}

// The whole text must be a number in range. Empty, partly numeric and overflowing input gives 0,
// which callers cannot tell from a real zero.
int64_t Atoi(std::string_view s) {
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && p == s.data() + s.size() ? v : 0;
}

// --- The steps of the parsers.

// Decodes a URL-escaped name and drops the download-site signatures at either end.
std::string Clean(std::string_view name) {
  const Tables& t = T();
  std::string s(name);
  // A "+" marks an escaped name when there is no real space: "Big+Night" becomes "Big Night",
  // while "Romeo + Juliet" stays as it is.
  bool plus = s.find('+') != std::string::npos && s.find(' ') == std::string::npos;
  if (plus || RE2::PartialMatch(s, t.percent)) {
    // Decoded bytes are not always UTF-8; the name goes on as text.
    if (std::optional<std::string> d = QueryUnescape(s)) s = strings::ToValidUTF8(*d);
  }
  RE2::Replace(&s, t.site_prefix, "");
  RE2::Replace(&s, t.site_suffix, "");
  return s;
}

std::vector<std::string> Tokens(std::string_view name) {
  const Tables& t = T();
  // Bracketed tags go first, so the dots and dashes inside them do not sway the counts below.
  std::string s = ReplaceAll(std::string(name), t.brackets, " ");
  size_t spaces = 0, dots = 0, dashes = 0;
  for (char c : s) {
    if (c == ' ') spaces++;
    if (c == '.' || c == '_') dots++;
    if (c == '-') dashes++;
  }
  auto replace = [&](std::string_view chars) {
    for (char& c : s)
      if (chars.find(c) != std::string_view::npos) c = ' ';
  };
  // The counts decide which characters separate words. "The.Movie.2010" splits at dots; "Mr.
  // Nobody 2009" has two spaces to one dot and keeps it. A single dash, as in "Spider-Man", does
  // not split, but "the-big-night" does.
  if (spaces < dots) {
    replace("._");
  } else if (spaces > 0) {
    replace("_");
  } else if (dashes > 1) {
    replace("-");
  }
  std::vector<std::string> words;
  for (std::string_view f : Fields(s)) {
    // A word made up of dashes or commas alone trims to nothing and is dropped.
    std::string_view w = TrimRunes(f, U"-–—,;:");
    if (!w.empty()) words.emplace_back(w);
  }
  return words;
}

// A word as the word lists compare it: brackets trimmed, lower case.
std::string ListForm(std::string_view word) { return Lower(strings::Trim(word, "()[]")); }

bool IsJunk(std::string_view word) {
  const Tables& t = T();
  std::string w = ListForm(word);
  if (t.junk.contains(w)) return true;
  // A release group may hang on the word: "x264-GROUP" is looked up again as "x264".
  size_t dash = w.find('-');
  return dash != std::string::npos && dash >= 1 && t.junk.contains(w.substr(0, dash));
}

// Returns the index where release words begin, or the word count when there are none. It is at
// least 1 for a non-empty list, so the first word stays in the title. For "Film French Web 1080p",
// junk is found at 3, "Web" moves the tail to 2 and "French" to 1.
size_t TailStart(const std::vector<std::string>& words) {
  const Tables& t = T();
  size_t n = words.size();
  size_t tail = n;
  for (size_t i = 1; i < n; i++) {
    if (IsJunk(words[i])) {
      tail = i;
      break;
    }
  }
  bool junk_tail = tail < n;
  while (tail > 1) {
    std::string w = ListForm(words[tail - 1]);
    if (t.language.contains(w) || (junk_tail && t.weak.contains(w))) {
      tail--;
    } else {
      break;
    }
  }
  return tail;
}

int64_t YearOf(std::string_view word) {
  const Tables& t = T();
  std::string y;
  if (RE2::FullMatch(word, t.paren_year, &y) || RE2::FullMatch(word, t.bare_year, &y)) return Atoi(y);
  return 0;
}

Title ParseTitleOf(std::string_view name) {
  const Tables& t = T();
  std::vector<std::string> words = Tokens(Clean(name));
  size_t end = TailStart(words);
  Title out;
  // Searching from the right, and not reaching word 0, keeps numbers that belong to the title.
  // "Blade Runner 2049 2017" gives the year 2017 and the title "Blade Runner 2049"; "1917" alone
  // has no year.
  for (size_t i = end; i-- > 1;) {
    if (int64_t y = YearOf(words[i]); y != 0) {
      out.year = y;
      end = i;
      break;
    }
  }
  std::string title;
  for (size_t i = 0; i < end; i++) {
    if (i > 0) title += ' ';
    title += words[i];
  }
  title = std::string(TrimRunes(title, U"-–— "));
  // Drops a season left at the end, so "Show S02" and "Show" give the same title.
  title = ReplaceAll(std::move(title), t.season_tail, "");
  title = std::string(strings::TrimSpace(title));
  // "S H I E L D" becomes "S.H.I.E.L.D".
  std::string dotted;
  // in and m point into title, which must not change until the loop is done.
  re2::StringPiece in(title);
  re2::StringPiece m;
  size_t done = 0;
  while (t.spaced_acronym.Match(in, done, in.size(), RE2::UNANCHORED, &m, 1)) {
    size_t at = static_cast<size_t>(m.data() - in.data());
    dotted.append(title, done, at - done);
    for (char c : m) dotted.push_back(c == ' ' ? '.' : c);
    done = at + m.size();
    if (m.empty()) break;
  }
  dotted.append(title, done);
  out.title = std::move(dotted);
  return out;
}

// The edition label of a name and the rest of the name without it.
std::pair<std::string, std::string> Edition(std::string_view name) {
  const Tables& t = T();
  std::string label;
  re2::StringPiece in(name.data(), name.size());
  // An explicit tag wins over the wording patterns, and its text is used as the label.
  if (RE2::PartialMatch(in, t.edition_tag, &label)) {
    return {std::string(strings::TrimSpace(label)), ReplaceAll(std::string(name), t.edition_tag, " ")};
  }
  for (const auto& [re, l] : t.editions) {
    re2::StringPiece m;
    if (re->Match(in, 0, in.size(), RE2::UNANCHORED, &m, 1)) {
      // The space put in place of the match keeps its neighbours apart: "Film.Extended.Cut.2010"
      // leaves "Film. .2010", which Tokens still splits at the dots.
      size_t at = static_cast<size_t>(m.data() - in.data());
      std::string rest(name.substr(0, at));
      rest += ' ';
      rest += name.substr(at + m.size());
      return {l, rest};
    }
  }
  return {"", std::string(name)};
}

std::string EpisodeTitle(std::string_view text) {
  const Tables& t = T();
  std::vector<std::string> words = Tokens(Clean(text));
  if (words.empty()) return "";
  std::string first = ListForm(words[0]);
  // TailStart does not test the first word, so it is tested here. Without this, ".1080p.WEB" after
  // a code would become an episode title.
  if (IsJunk(words[0]) || t.language.contains(first) || t.weak.contains(first)) return "";
  return std::string(strings::Trim(ParseTitleOf(text).title, "()[] "));
}

// The number a season folder names, or -1 when the folder is not one.
int64_t SeasonFolderNumber(std::string_view folder) {
  std::string a, b;
  if (!RE2::FullMatch(folder, T().season_folder, &a, &b)) return -1;
  return Atoi(a.empty() ? b : a);
}

bool IsSpecialsFolder(std::string_view folder) { return RE2::FullMatch(folder, T().specials_folder); }

// For names without a season code. A file directly in the library root has no series folder to
// take a show from and is refused.
bool NumberedInFolder(const std::vector<std::string_view>& folders, std::string_view name, EpisodeInfo& out) {
  const Tables& t = T();
  if (folders.empty()) return false;
  std::string number;
  if (!RE2::PartialMatch(name, t.episode_word, &number)) {
    // Brackets are removed for the weaker dash pattern, so that numbers inside tags are not taken
    // for an episode.
    std::string unbracketed = ReplaceAll(std::string(name), t.brackets, " ");
    if (!RE2::PartialMatch(unbracketed, t.dash_number, &number)) return false;
  }
  EpisodeInfo info;
  info.episode = Atoi(number);
  size_t series = folders.size() - 1;
  std::string_view last = folders.back();
  int64_t season_number = SeasonFolderNumber(last);
  // "Show/Season 2/Episode 5" is season 2, "Show/Specials/Episode 1" is season 0, and
  // "Show/Episode 3" is season 1. A lone folder is taken as the series whatever its name.
  if (folders.size() == 1 || season_number < 0) {
    if (folders.size() >= 2 && IsSpecialsFolder(last)) {
      series = folders.size() - 2;
      info.season = 0;
    } else {
      info.season = 1;
    }
  } else {
    info.season = season_number;
    series = folders.size() - 2;
  }
  Title show = ParseTitleOf(folders[series]);
  info.show = show.title;
  info.year = show.year;
  info.show_dir = JoinFolders(folders, series);
  out = std::move(info);
  return !out.show.empty();
}

}  // namespace

Title ParseMovie(std::string_view rel_path) {
  PathParts p = Split(rel_path);
  auto [label, rest] = Edition(p.stem);
  Title out = ParseTitleOf(rest);
  out.edition = label;
  if (!p.folders.empty()) {
    auto [label2, rest2] = Edition(p.folders.back());
    Title folder = ParseTitleOf(rest2);
    // Removing tags such as "{...}" lets a year in parentheses before them still count as the end
    // of the folder name.
    std::string bare = ReplaceAll(rest2, T().brackets, "");
    bool ends_with_year = strings::TrimSpace(bare).ends_with(')') && folder.year != 0;
    // A folder ending in a year in parentheses wins unless the file gives another year: "Heat
    // (1995)/ht.1080p.mkv" becomes Heat, 1995, but "Heat (1995)/Ronin.1998.mkv" stays Ronin, 1998.
    // The folder also fills in for a file with no title, or one with no year when the folder has
    // one.
    if (!folder.title.empty() && ((ends_with_year && (out.year == 0 || out.year == folder.year)) ||
                                  out.title.empty() || (out.year == 0 && folder.year != 0))) {
      out.title = folder.title;
      out.year = folder.year;
    }
    // The folder's edition serves as a fallback even when its title was not used.
    if (out.edition.empty()) out.edition = label2;
  }
  if (out.title.empty()) out.title = std::string(strings::TrimSpace(rest));
  return out;
}

// Skips the year search and the release words, since here those may be part of what the user
// wrote. A stem that is all brackets has no words and is kept as it stands.
Title ParsePersonal(std::string_view rel_path) {
  PathParts p = Split(rel_path);
  std::string title;
  for (const std::string& w : Tokens(p.stem)) {
    if (!title.empty()) title += ' ';
    title += w;
  }
  if (title.empty()) title = std::string(p.stem);
  return Title{.title = std::move(title)};
}

bool ParseEpisode(std::string_view rel_path, EpisodeInfo& out) {
  const Tables& t = T();
  // Clears what the caller passed in, so a failed parse leaves no values from an earlier file.
  out = EpisodeInfo{};
  PathParts p = Split(rel_path);
  std::string name = Clean(p.stem);
  re2::StringPiece in(name);
  re2::StringPiece g[4];
  bool found = t.season_episode.Match(in, 0, in.size(), RE2::UNANCHORED, g, 4) ||
               t.cross.Match(in, 0, in.size(), RE2::UNANCHORED, g, 4);
  if (!found) return NumberedInFolder(p.folders, name, out);

  // An optional group that took no part in the match has a null pointer, which reads as 0.
  auto num = [](re2::StringPiece s) { return s.data() == nullptr ? 0 : Atoi(std::string_view(s.data(), s.size())); };
  auto end_of = [&](re2::StringPiece s) {
    return s.data() == nullptr ? 0 : static_cast<size_t>(s.data() - in.data()) + s.size();
  };
  EpisodeInfo info;
  info.season = num(g[1]);
  info.episode = num(g[2]);
  int64_t last = num(g[3]);
  // Set for a rising range: "S01E02-E03" gives 3, while a single episode or a falling range gives
  // 0.
  info.episode_end = last > info.episode ? last : 0;
  size_t code_start = static_cast<size_t>(g[0].data() - in.data());
  // Hands back the character the pattern took after the code. In "Show.S01E02.Pilot" the match
  // starts at 4 and is 8 long, so the rest starts at 11, with ".Pilot". When the code ends the
  // name, the group ends keep the last digit from being handed back too.
  size_t after = std::max({code_start + g[0].size() - 1, end_of(g[2]), end_of(g[3])});
  std::string_view before = std::string_view(name).substr(0, code_start);
  std::string_view after_text = std::string_view(name).substr(std::min(after, name.size()));

  // The series folder: the one above the first season or specials folder; else the folder
  // that names the same title as the file; else the file's parent.
  std::optional<size_t> series;
  bool marked = false;
  for (size_t i = 0; i < p.folders.size(); i++) {
    if (SeasonFolderNumber(p.folders[i]) >= 0 || IsSpecialsFolder(p.folders[i])) {
      marked = true;
      // A season folder at the top has nothing above it, so series stays unset and the show comes
      // from the file name.
      if (i > 0) series = i - 1;
      break;
    }
  }
  if (!marked) {
    std::string title = ParseTitleOf(before).title;
    if (!title.empty()) {
      std::string key = Key(title);
      // Goes from the innermost folder outwards, so the nearest one with the same key wins.
      for (size_t i = p.folders.size(); i-- > 0;) {
        if (Key(ParseTitleOf(p.folders[i]).title) == key) {
          series = i;
          break;
        }
      }
    }
    if (!series && !p.folders.empty()) series = p.folders.size() - 1;
  }
  if (series) {
    Title show = ParseTitleOf(p.folders[*series]);
    info.show = show.title;
    info.year = show.year;
    info.show_dir = JoinFolders(p.folders, *series);
  }
  if (info.show.empty()) {
    Title show = ParseTitleOf(before);
    info.show = show.title;
    info.year = show.year;
    // No folder stands for the series here, so the directory must not point to one.
    info.show_dir.clear();
  }
  info.episode_title = EpisodeTitle(after_text);
  // Some names repeat the show after the code; that is not an episode title.
  if (Lower(info.episode_title) == Lower(info.show)) info.episode_title.clear();
  out = std::move(info);
  return !out.show.empty();
}

// One sign is enough: the bare stem, a suffix, or a listed folder at any depth above the file.
bool IsExtra(std::string_view rel_path) {
  const Tables& t = T();
  PathParts p = Split(rel_path);
  std::string stem = Lower(p.stem);
  if (stem == "sample" || stem == "trailer") return true;
  for (std::string_view suffix : t.extra_suffixes)
    if (stem.ends_with(suffix)) return true;
  for (std::string_view folder : p.folders)
    if (t.extra_folders.contains(Lower(folder))) return true;
  return false;
}

// Two titles that differ in case, listed accents, apostrophes or punctuation get the same key:
// "Ocean's Eleven!" gives "oceans eleven".
std::string Key(std::string_view title) {
  const Tables& t = T();
  icu::UnicodeString u =
      icu::UnicodeString::fromUTF8(icu::StringPiece(title.data(), static_cast<int32_t>(title.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  bool brk = false;
  for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) {
    UChar32 c = u.char32At(i);
    // Superscripts are not decimal digits to ICU and would break the word; as plain digits
    // "Alien³" gives "alien3".
    if (c == 0xB2) {
      c = '2';
    } else if (c == 0xB3) {
      c = '3';
    } else if (c >= 0xC0) {
      if (auto f = t.fold.find(static_cast<char32_t>(c)); f != t.fold.end()) c = static_cast<UChar32>(f->second);
    }
    // Skipped without setting brk, so the letters on both sides join into one word.
    if (c == 0x27 || c == 0x2019) continue;
    if (u_isalpha(c) || u_isdigit(c)) {
      // The space waits for the next letter or digit, so a key has no space at either end and no
      // double ones.
      if (brk && !out.empty()) out += ' ';
      brk = false;
      strings::AppendRune(out, static_cast<char32_t>(c));
    } else {
      brk = true;
    }
  }
  return out;
}

std::string Shown(std::string_view title) {
  // A title with a capital anywhere is kept as written. Invalid UTF-8 also returns unchanged,
  // because Lower replaces the bad bytes and the texts differ.
  if (title.empty() || Lower(title) != title) return std::string(title);
  strings::Rune r = DecodeRune(title);
  std::string out;
  strings::AppendRune(out, static_cast<char32_t>(u_toupper(static_cast<UChar32>(r.rune))));
  out += title.substr(r.size);
  return out;
}

bool IsDefaultTitle(std::string_view title) {
  if (title == "Épisodes spéciaux") return true;
  for (std::string_view prefix : {std::string_view("Saison "), std::string_view("Épisode ")}) {
    if (!title.starts_with(prefix)) continue;
    std::string_view n = title.substr(prefix.size());
    int64_t v = 0;
    auto [p, ec] = std::from_chars(n.data(), n.data() + n.size(), v);
    // The number must fill the rest: "Saison 2" passes and "Saison 2 bis" does not. The minus sign
    // is tested apart because from_chars accepts it.
    return !n.empty() && n[0] != '-' && ec == std::errc() && p == n.data() + n.size();
  }
  return false;
}

}  // namespace quillmere::catalog::naming
