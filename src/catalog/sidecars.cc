#include "catalog/sidecars.h"

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "base/path.h"
#include "base/strings.h"

namespace quillmere::catalog {

namespace {

// Each language's words, under its three-letter code.
const std::unordered_map<std::string, std::string>& Languages() {
  static const std::unordered_map<std::string, std::string> table = [] {
    const std::pair<const char*, std::vector<const char*>> rows[] = {
        {"fre", {"fr", "fre", "fra", "french", "francais", "français", "vf", "vff", "vfq", "vfi"}},
        {"eng", {"en", "eng", "english", "anglais"}},
        {"spa", {"es", "spa", "spanish", "espagnol"}},
        {"ger", {"de", "ger", "deu", "german", "allemand"}},
        {"ita", {"it", "ita", "italian", "italien"}},
        {"por", {"pt", "por", "portuguese", "portugais"}},
        {"dut", {"nl", "dut", "nld", "dutch", "néerlandais"}},
        {"rus", {"ru", "rus", "russian", "russe"}},
        {"jpn", {"ja", "jpn", "japanese", "japonais"}},
        {"chi", {"zh", "chi", "zho", "chinese", "chinois"}},
        {"kor", {"ko", "kor", "korean", "coréen"}},
        {"ara", {"ar", "ara", "arabic", "arabe"}},
        {"pol", {"pl", "pol", "polish"}},
        {"swe", {"sv", "swe"}},
        {"dan", {"da", "dan"}},
        {"nor", {"no", "nor"}},
        {"fin", {"fi", "fin"}},
        {"tur", {"tr", "tur"}},
        {"gre", {"el", "gre", "ell"}},
        {"heb", {"he", "heb"}},
        {"cze", {"cs", "cze", "ces"}},
        {"hun", {"hu", "hun"}},
        {"rum", {"ro", "rum", "ron"}},
    };
    std::unordered_map<std::string, std::string> t;
    for (const auto& [code, words] : rows)
      for (const char* w : words) t.emplace(w, code);
    return t;
  }();
  return table;
}

// The smallest two-letter word of each language, by its three-letter code.
const std::map<std::string, std::string>& TwoLetters() {
  static const std::map<std::string, std::string> table = [] {
    std::map<std::string, std::string> t;
    for (const auto& [word, code] : Languages()) {
      if (word.size() != 2) continue;
      auto it = t.find(code);
      if (it == t.end() || word < it->second) t[code] = word;
    }
    return t;
  }();
  return table;
}

const std::map<std::string_view, std::string_view> kCodecs = {
    {".srt", "subrip"}, {".ass", "ass"}, {".ssa", "ssa"}, {".vtt", "webvtt"}};
const std::set<std::string_view> kFolders = {"subs", "subtitles", "sous-titres", "st"};
const std::set<std::string_view> kHearingImpaired = {"cc", "hi", "hoh", "sdh", "sme", "malentendants"};
const std::set<std::string_view> kForced = {"force", "forced", "forces", "forcé", "forcés", "foreign"};
constexpr size_t kMaxTitle = 64;

std::string Lower(std::string_view s) { return strings::ToLowerUnicode(s); }

// The name without its last extension.
std::string WithoutExt(std::string_view name) {
  return std::string(name.substr(0, name.size() - path::Ext(name).size()));
}

std::string_view CodecOf(std::string_view name) {
  auto it = kCodecs.find(strings::ToLower(path::Ext(name)));
  return it == kCodecs.end() ? std::string_view() : it->second;
}

// The file name read as a subtitle of the video of that (lower-case) stem; false when it is
// not one.
bool ReadName(std::string_view name, std::string_view stem, mediaanalysis::Stream& s) {
  std::string_view codec = CodecOf(name);
  if (codec.empty()) return false;
  std::string base = Lower(WithoutExt(name));
  if (!base.starts_with(stem)) return false;
  std::string_view rest = std::string_view(base).substr(stem.size());
  if (!rest.empty() && rest[0] != '.') return false;
  s = mediaanalysis::Stream{.kind = "subtitle", .codec = std::string(codec), .subtitle_format = "text"};
  std::vector<std::string> words;
  if (!rest.empty()) {
    for (std::string_view part : strings::Split(rest.substr(1), ".")) {
      if (part.empty()) continue;
      if (kHearingImpaired.contains(part)) {
        s.hearing_impaired = true;
      } else if (kForced.contains(part)) {
        s.forced = true;
      } else if (part == "default") {
        s.is_default = true;
      } else {
        std::string code = LanguageCode(part.substr(0, part.find('-')));
        if (!code.empty() && s.language.empty()) {
          s.language = code;
        } else {
          words.emplace_back(part);
        }
      }
    }
  }
  // The title words, without control characters.
  std::string joined = strings::Join(words, " "), title;
  for (std::string_view v = joined; !v.empty();) {
    strings::Rune r = strings::DecodeRune(v);
    v.remove_prefix(r.size);
    if (r.rune <= 0x1F || (r.rune >= 0x7F && r.rune <= 0x9F)) continue;
    strings::AppendRune(title, r.rune);
  }
  s.title = std::string(strings::TruncateRunes(title, kMaxTitle));
  return true;
}

// FNV-1a, 32 bits.
uint32_t FNV1a(std::string_view s) {
  uint32_t h = 2166136261u;
  for (unsigned char c : s) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

}  // namespace

std::string LanguageCode(std::string_view word) {
  auto it = Languages().find(std::string(word));
  return it == Languages().end() ? "" : it->second;
}

std::string LanguageTagCode(std::string_view tag) {
  std::string t = strings::ToLowerUnicode(strings::TrimSpace(tag));
  if (size_t cut = t.find('-'); cut != std::string::npos) t.resize(cut);
  return LanguageCode(t);
}

std::string Sidecar::Ref() const {
  if (root.empty()) return rel_path;
  return std::string(1, '\0') + root + std::string(1, '\0') + rel_path;
}

SavedRef SplitSavedRef(std::string_view ref) {
  if (ref.empty() || ref[0] != '\0') return {};
  ref.remove_prefix(1);
  size_t second = ref.find('\0');
  if (second == std::string_view::npos) return {.root = std::string(ref)};
  return {.root = std::string(ref.substr(0, second)), .rel_path = std::string(ref.substr(second + 1)), .ok = true};
}

std::string ShortLanguage(std::string_view tag) {
  std::string t = Lower(tag);
  size_t cut = t.find_first_of("-_", 1);
  if (cut != std::string::npos) t.resize(cut);
  std::string code = LanguageCode(t);
  if (!code.empty()) {
    auto it = TwoLetters().find(code);
    return it == TwoLetters().end() ? "" : it->second;
  }
  if (t.size() == 2 && t[0] >= 'a' && t[0] <= 'z' && t[1] >= 'a' && t[1] <= 'z') return t;
  return "";
}

std::vector<Sidecar> FindSidecars(const storage::Root& root, std::string_view rel_path) {
  std::vector<Sidecar> out;
  const std::string folder = path::Dir(rel_path);
  const std::string stem = Lower(WithoutExt(path::Base(rel_path)));
  storage::FS fs = root.GetFS();
  Result<std::vector<storage::DirEntry>> entries = fs.ReadDir(folder);
  if (!entries) return out;

  // The other videos of the folder: a subtitle named after one of them is theirs.
  std::set<std::string> stems;
  for (const storage::DirEntry& e : *entries)
    if (!e.IsDir() && CodecOf(e.name).empty()) stems.insert(Lower(WithoutExt(e.name)));

  std::set<int64_t> taken;
  auto join = [](const std::string& dir, std::string_view name) {
    return dir == "." ? std::string(name) : dir + "/" + std::string(name);
  };
  auto collect = [&](const std::string& dir, const std::vector<storage::DirEntry>& list) {
    for (const storage::DirEntry& e : list) {
      if (out.size() >= kMaxSidecars) return;
      mediaanalysis::Stream s;
      if (e.IsDir() || !ReadName(e.name, stem, s)) continue;
      if (s.language.empty() && !s.title.empty() && stems.contains(Lower(WithoutExt(e.name)))) continue;
      std::string rel = join(dir, e.name);
      Result<struct stat> st = root.Stat(rel);
      if (!st || !S_ISREG(st->st_mode) || st->st_size > kMaxSidecarBytes) continue;
      constexpr int64_t span = kSidecarIndexLast - kSidecarIndexFirst + 1;
      int64_t index = kSidecarIndexFirst + static_cast<int64_t>(FNV1a(Lower(rel)) % span);
      while (taken.contains(index)) index = index == kSidecarIndexLast ? kSidecarIndexFirst : index + 1;
      taken.insert(index);
      s.index = index;
      out.push_back({.stream = std::move(s), .rel_path = std::move(rel)});
    }
  };
  collect(folder, *entries);
  for (const storage::DirEntry& e : *entries) {
    if (!e.IsDir() || !kFolders.contains(Lower(e.name))) continue;
    std::string dir = join(folder, e.name);
    Result<std::vector<storage::DirEntry>> inner = fs.ReadDir(dir);
    if (inner) collect(dir, *inner);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Sidecar& a, const Sidecar& b) { return a.stream.language < b.stream.language; });
  return out;
}

}  // namespace quillmere::catalog
