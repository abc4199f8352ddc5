// The cues of a text subtitle stream over the first part of a file, read through the
// engine's SubRip output.
#include <re2/re2.h>

#include <charconv>

#include "base/format.h"
#include "base/strings.h"
#include "transcoding/ffmpeg/args.h"
#include "transcoding/ffmpeg/ffmpeg.h"
#include "transcoding/ffmpeg/oneshot.h"

namespace quillmere::ffmpeg {

namespace {

constexpr size_t kCuesMax = 4194304;  // 4 MiB
// Added to the length of media asked for, so a limit of 600 s gives the one-shot run 720 s.
constexpr Duration kSlack = seconds(120);

// Anchored at the start of the line but not at its end, so text after the second time is accepted.
// The milliseconds may follow a comma or a dot. The pattern is compiled once, on first use.
const RE2& TimingLine() {
  static const RE2 re(R"(^(\d+):(\d\d):(\d\d)[,.](\d{1,3})\s*-->\s*(\d+):(\d\d):(\d\d)[,.](\d{1,3}))");
  return re;
}

// The whole text must be one number: an empty string, a trailing character or a value past int64
// gives nullopt.
std::optional<int64_t> Number(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// The fraction is padded on the right because it is a decimal part: "5" means 500 ms, so
// 00:01:02,5 becomes 60000 + 2000 + 500 = 62500.
std::optional<int64_t> SrtMs(std::string_view h, std::string_view m, std::string_view s, std::string_view f) {
  std::string frac(f.substr(0, 3));
  frac.resize(3, '0');
  std::optional<int64_t> hh = Number(h), mm = Number(m), ss = Number(s), ff = Number(frac);
  // An hour count past what milliseconds can hold is no time at all.
  if (!hh || !mm || !ss || !ff || *hh > 1000000000) return std::nullopt;
  return *hh * 3600000 + *mm * 60000 + *ss * 1000 + *ff;
}

std::vector<transcoding::Cue> ParseSRT(std::string_view text) {
  std::string t;
  t.reserve(text.size());
  // CRLF becomes LF first, or the split at "\n\n" would find no blank lines in a file with Windows
  // line ends. A lone CR stays.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    t.push_back(text[i]);
  }
  std::vector<transcoding::Cue> out;
  for (std::string_view block : strings::Split(t, "\n\n")) {
    std::vector<std::string_view> lines = strings::Split(strings::Trim(block, "\n"), "\n");
    // Lines above the first timing line, such as the cue's counter, are dropped and those below it
    // become the text. A block without a timing line, or with a time SrtMs refuses, yields no cue.
    for (size_t i = 0; i < lines.size(); ++i) {
      re2::StringPiece g[8];
      re2::StringPiece line(lines[i].data(), lines[i].size());
      if (!RE2::PartialMatch(line, TimingLine(), &g[0], &g[1], &g[2], &g[3], &g[4], &g[5], &g[6], &g[7])) continue;
      auto sv = [&](int k) { return std::string_view(g[k].data(), g[k].size()); };
      std::optional<int64_t> start = SrtMs(sv(0), sv(1), sv(2), sv(3)), end = SrtMs(sv(4), sv(5), sv(6), sv(7));
      if (!start || !end) break;
      std::vector<std::string_view> rest(lines.begin() + static_cast<std::ptrdiff_t>(i) + 1, lines.end());
      out.push_back({.start_ms = *start, .end_ms = *end, .text = strings::Join(rest, "\n")});
      break;
    }
  }
  return out;
}

// The stream number counts all streams of the file, not just subtitles, as "0:N" selects it.
Result<std::vector<transcoding::Cue>> Engine::SubtitleCues(const Context& ctx, const std::string& root,
                                                           const std::string& rel, int stream, Duration limit) const {
  if (path.empty()) return Fail(transcoding::kErrNotStarted);
  Input in = TRY(detail::OneShotCommand(path, root, rel, {"-nostdin", "-hide_banner", "-loglevel", "error"},
                                                {"-t", Seconds(limit, 3), "-map", "0:" + std::to_string(stream), "-vn",
                                                 "-an", "-dn", "-f", "srt", "pipe:1"}));
  return ParseSRT(TRY(detail::CaptureOneShot(ctx, std::move(in), kCuesMax, limit + kSlack)));
}

}  // namespace quillmere::ffmpeg
