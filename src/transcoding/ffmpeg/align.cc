// Copied video starts at the key frame at or before the seek point: a short probe run
// finds that frame's time, which the run reports as its start, and the encoded audio is
// made to start with it.
#include <charconv>
#include <cmath>

#include "base/format.h"
#include "base/strings.h"
#include "transcoding/ffmpeg/args.h"
#include "transcoding/ffmpeg/ffmpeg.h"

namespace quillmere::ffmpeg {

namespace {

// Accepts a string only when the whole of it is one number: "25" parses, while "25 ", "+25", "",
// "25x" and a value beyond 64 bits give nothing. Callers trim blanks first.
std::optional<int64_t> Integer(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Reads the text up to its first packet line and returns there, so later packets are ignored. The
// time base line has to come before that packet, as the packet's time counts in its units: with
// "#tb 0: 1/90000", a second field of 180000 gives 2 s.
std::optional<Duration> ParseFramecrc(std::string_view out) {
  std::optional<std::pair<int64_t, int64_t>> tb;
  for (std::string_view raw : strings::Split(out, "\n")) {
    std::string_view line = strings::TrimSpace(raw);
    if (line.starts_with("#tb 0: ")) {
      strings::Cut c = strings::CutAt(strings::TrimSpace(line.substr(7)), "/");
      std::optional<int64_t> num = c.found ? Integer(c.before) : std::nullopt;
      std::optional<int64_t> den = c.found ? Integer(c.after) : std::nullopt;
      if (!num || !den || *num <= 0 || *den <= 0) return std::nullopt;
      tb = {*num, *den};
      continue;
    }
    if (line.empty() || line.starts_with("#")) continue;
    // The first packet: "stream, dts, pts, duration, size, crc".
    std::vector<std::string_view> fields = strings::Split(line, ",");
    if (fields.size() <= 2 || !tb) return std::nullopt;
    std::optional<int64_t> dts = Integer(strings::TrimSpace(fields[1]));
    if (!dts) return std::nullopt;
    // The product is formed in doubles, so a large time stamp cannot overflow an integer. The cast
    // below then drops any fraction of a nanosecond.
    double secs = static_cast<double>(*dts) * static_cast<double>(tb->first) / static_cast<double>(tb->second);
    return Duration{static_cast<int64_t>(secs * 1e9)};
  }
  return std::nullopt;
}

// Rewrites both lists for a first frame at t. For t = 83.2 s the output offset is -83.200000 and
// first_pts is 3993600 + 1024 = 3994624: with -copyts the audio still carries source times, and
// the negative offset brings the output back to zero.
void AlignAudio(std::vector<std::string>& before, std::vector<std::string>& after, Duration t) {
  before.push_back("-copyts");
  std::vector<std::string> out;
  std::string head;
  // The last element is the output name. It is held back and added after the new options, because
  // ffmpeg ignores options that follow the output.
  const size_t n = after.empty() ? 0 : after.size() - 1;
  for (size_t i = 0; i < n; ++i) {
    // An existing audio graph is lifted out and put in front of the new one, since ffmpeg uses
    // just one -af for a stream. The bound keeps a trailing "-af" from taking the output name as
    // its value.
    if (after[i] == "-af" && i + 1 < n) {
      head = after[i + 1] + ",";
      ++i;
      continue;
    }
    out.push_back(after[i]);
  }
  out.insert(out.end(), {"-output_ts_offset", Seconds(-t, 6), "-af",
                         Sprintf("%saresample=%d,aresample=async=1:min_hard_comp=0.001:first_pts=%d", head, 48000,
                                 Samples48k(t) + 1024)});
  if (!after.empty()) out.push_back(after.back());
  after = std::move(out);
}

// Copies a single video packet to the framecrc muxer on standard output and parses its time.
// -copyts keeps that time on the source's clock, so it can be compared with spec.seek. A failed,
// slow or unreadable run yields nothing.
std::optional<Duration> Engine::FirstFrame(const Context& ctx, const transcoding::Spec& spec) const {
  std::vector<std::string> before = {"-nostdin", "-hide_banner", "-loglevel", "error",
                                     "-ss", Seconds(spec.seek, 3), "-copyts"};
  std::vector<std::string> after = {"-map", "0:" + std::to_string(spec.video_index), "-c", "copy", "-frames:v", "1",
                                    "-f", "framecrc", "-"};
  Result<Input> in = MakeCommand(ctx, path, before, spec, after);
  if (!in) return std::nullopt;
  in->cmd.env = EngineEnvironment();
  SetProcessOptions(in->cmd);
  auto [probe_ctx, cancel] = WithTimeout(ctx, seconds(15));
  Result<Collected> ran = Collect(probe_ctx, std::move(in->cmd), 1 << 20);
  cancel();
  if (!ran || !ran->status.Success()) return std::nullopt;
  std::optional<Duration> t = ParseFramecrc(ran->out);
  // A copy starts at a key frame no later than the seek point, so a negative or later time is not
  // taken as an answer.
  if (!t || *t < Duration{0} || *t > spec.seek) return std::nullopt;
  return t;
}

}  // namespace quillmere::ffmpeg
