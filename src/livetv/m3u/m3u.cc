/*
 * Turns the bytes of a playlist into a Playlist. Parse reads the stream in blocks, joins them into
 * lines and hands these to one Reader, which carries state between them: an information line opens
 * an entry, a group line may add to it, and the next line without a leading # closes it as its
 * address. Lines must therefore arrive in file order and go through the same Reader. HTTPURL and
 * Clip decide which addresses are kept and how long the texts may be. The first error ends the
 * reading, and what was gathered so far is returned with it.
 */
#include "livetv/m3u/m3u.h"

#include <charconv>
#include <sstream>

#include <re2/re2.h>

#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"

namespace quillmere::livetv::m3u {
namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The attributes of a line: name="value" pairs, names lowered; the text between them (the
// duration of an information line) is not one.
std::vector<std::pair<std::string, std::string>> Attributes(std::string_view text) {
  // A value runs to the next double quote, with no escape for one inside. Each match consumes the
  // input up to its end, so -1 tvg-id="a" Group-Title="B" gives (tvg-id, a) then (group-title, B).
  static const RE2 kAttr(R"re(([A-Za-z0-9_-]+)="([^"]*)")re");
  std::vector<std::pair<std::string, std::string>> out;
  re2::StringPiece in(text.data(), text.size());
  std::string name, value;
  while (RE2::FindAndConsume(&in, kAttr, &name, &value)) out.emplace_back(Lower(name), std::move(value));
  return out;
}

std::optional<int> Number(std::string_view s) {
  // from_chars accepts no plus sign, so "+12" needs this to give 12.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  int n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // The end check refuses trailing text: "5.1" stops at the dot and gives nothing, not 5.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  if (n < 1 || n > 99999) return std::nullopt;
  return n;
}

class Reader {
 public:
  Error Line(std::string_view raw) {
    std::string_view line = strings::TrimSpace(raw);
    if (first_) {
      first_ = false;
      // The byte order mark would hide the # of the header, and spaces may follow it, hence the
      // second trim.
      if (line.starts_with("\xEF\xBB\xBF")) line = strings::TrimSpace(line.substr(3));
    }
    if (line.empty()) return {};
    if (line.starts_with("#EXTM3U")) {
      for (auto& [name, value] : Attributes(line)) {
        // The first usable address wins; a refused one leaves guide_url empty, so a later
        // attribute can still fill it.
        if ((name != "url-tvg" && name != "x-tvg-url") || !out.guide_url.empty()) continue;
        std::string_view first = strings::TrimSpace(std::string_view(value).substr(0, value.find(',')));
        if (HTTPURL(first)) out.guide_url = std::string(first);
      }
      return {};
    }
    if (line.starts_with("#EXTINF:")) {
      auto [attrs, name] = SplitExtinf(line);
      Entry e;
      e.name = Clip(name, 128);
      for (auto& [key, raw_value] : Attributes(attrs)) {
        std::string value(strings::TrimSpace(raw_value));
        if (key == "tvg-id") {
          e.guide_id = Clip(value, 128);
        } else if (key == "tvg-chno" || key == "channel-number") {
          if (std::optional<int> n = Number(value)) e.number = *n;
        } else if (key == "tvg-logo") {
          if (HTTPURL(value)) e.logo = Clip(value, 1000);
        } else if (key == "tvg-name") {
          if (e.name.empty()) e.name = Clip(value, 128);
        } else if (key == "group-title") {
          e.group = Clip(value, 64);
        }
      }
      // An entry still waiting for its address is replaced here without counting as skipped. The
      // group is cleared so that one channel's group line does not reach the next.
      pending_ = std::move(e);
      group_.clear();
      return {};
    }
    if (line.starts_with("#EXTGRP:")) {
      group_ = Clip(line.substr(8), 64);
      return {};
    }
    if (line.starts_with("#")) return {};
    if (!pending_) return {};
    Entry e = std::move(*pending_);
    pending_.reset();
    if (e.group.empty()) e.group = group_;
    if (!HTTPURL(line) || e.name.empty()) {
      out.skipped++;
      return {};
    }
    // Tested after the validity check, so skipped channels do not use up the limit.
    if (out.entries.size() >= kMaxEntries) return Error::New(Sprintf("m3u: playlist has more than %d channels", kMaxEntries));
    e.url = Clip(line, 2000);
    out.entries.push_back(std::move(e));
    return {};
  }

  Playlist out;

 private:
  bool first_ = true;
  std::optional<Entry> pending_;
  std::string group_;
};

}  // namespace

bool HTTPURL(std::string_view s) {
  Result<Url> u = ParseURL(s);
  if (!u) return false;
  return (u->scheme == "http" || u->scheme == "https") && u->has_authority && !u->has_user && !u->Hostname().empty();
}

std::string Clip(std::string_view s, size_t n) {
  s = strings::TrimSpace(s);
  if (s.size() <= n) return std::string(s);
  // s[cut] is the first byte dropped. While it is a continuation byte the cut moves back: "é" (two
  // bytes) cut at 1 gives an empty text, not half a character.
  size_t cut = n;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) cut--;
  return std::string(s.substr(0, cut));
}

std::pair<std::string_view, std::string> SplitExtinf(std::string_view line) {
  bool quoted = false;
  // With group-title="A, B",News the comma after A is inside quotes, so the name is News. The
  // first part returned is a view into line, which must outlive it.
  for (size_t i = 0; i < line.size(); i++) {
    if (line[i] == '"') quoted = !quoted;
    if (line[i] == ',' && !quoted) return {line.substr(0, i), std::string(strings::TrimSpace(line.substr(i + 1)))};
  }
  return {line, ""};
}

std::pair<Playlist, Error> Parse(std::istream& in) {
  Reader r;
  std::string pending;  // the start of a line not ended yet
  std::vector<char> buf(65536);
  while (true) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    const size_t got = static_cast<size_t>(in.gcount());
    // A short last block also sets the stream's fail bit, so the byte count, not the stream state,
    // tells when to stop.
    if (got == 0) {
      if (in.bad()) return {std::move(r.out), Error::New("m3u: the list could not be read")};
      break;
    }
    std::string_view chunk(buf.data(), got);
    while (!chunk.empty()) {
      size_t lf = chunk.find('\n');
      if (lf == std::string_view::npos) {
        pending.append(chunk);
        chunk = {};
      } else {
        pending.append(chunk.substr(0, lf));
        chunk.remove_prefix(lf + 1);
        // The 1 stands for the line feed. This leaves the inner loop only; the same test after it
        // returns the error.
        if (pending.size() + 1 > kMaxLine) break;
        if (Error e = r.Line(pending)) return {std::move(r.out), e};
        pending.clear();
        continue;
      }
      if (pending.size() + 1 > kMaxLine) break;
    }
    if (pending.size() + 1 > kMaxLine) return {std::move(r.out), Error::New("m3u: a line longer than 256 KiB")};
  }
  // The last line may have no line feed.
  if (!pending.empty()) {
    if (Error e = r.Line(pending)) return {std::move(r.out), e};
  }
  return {std::move(r.out), Error()};
}

std::pair<Playlist, Error> Parse(std::string_view text) {
  std::istringstream in{std::string(text)};
  return Parse(in);
}

}  // namespace quillmere::livetv::m3u
