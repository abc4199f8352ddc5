// Whole-file conversion: one progressive MP4 (index at the front) for an offline copy,
// video always encoded on the processor with H.264 or copied, at a lowered priority, with
// progress as a fraction of the source's duration.
#include <charconv>

#include "base/format.h"
#include "base/strings.h"
#include "transcoding/ffmpeg/ffmpeg.h"
#include "transcoding/ffmpeg/oneshot.h"

namespace quillmere::ffmpeg {

namespace {

// Builds and runs a single engine command that turns one source into an MP4 file, and reports how
// far it has come. Convert joins the parts: ConvertArgs supplies the output options, and the
// engine's progress text goes to ConvertProgress::Write, which cuts it into lines. ConvertFraction
// turns a matching line into a fraction for the caller's callback. That fraction stops at 0.99, so
// completion is told by the returned Status alone.
constexpr int64_t kMinConvertBitrate = 500000;

// The tone mapping of an HDR source to SDR on the processor, ending in yuv420p.
constexpr std::string_view kConvertToneChain =
    "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=hable:desat=0,format=gbrp16le,"
    "zscale=t=bt709:m=bt709:r=tv,format=yuv420p";

}  // namespace

// A negative index leaves that stream out, both from the mapping and from the codec options.
std::vector<std::string> ConvertArgs(const std::string& name, const transcoding::ConvertSpec& s) {
  std::vector<std::string> out;
  if (s.video_index >= 0) out.insert(out.end(), {"-map", "0:" + std::to_string(s.video_index)});
  if (s.audio_index >= 0) out.insert(out.end(), {"-map", "0:" + std::to_string(s.audio_index)});
  if (s.video_index >= 0) {
    if (s.copy_video) {
      out.insert(out.end(), {"-c:v", "copy"});
    } else {
      std::vector<std::string> chain;
      // The order counts: fields must be joined before scaling, which would blend their lines. The
      // tone chain already ends in yuv420p, so the format is added only without it.
      if (s.deinterlace) chain.emplace_back("bwdif=mode=send_frame");
      if (s.tone_map) chain.emplace_back(kConvertToneChain);
      // The -2 lets the engine derive an even width that keeps the shape, as yuv420p needs:
      // 1920x1080 at height 720 becomes 1280x720.
      if (s.height > 0) chain.push_back("scale=-2:" + std::to_string(s.height));
      if (!s.tone_map) chain.emplace_back("format=yuv420p");
      // A request of 300000 is raised to 500000, giving a peak of 750000 and a buffer of 1000000.
      const int64_t b = std::max(s.video_bitrate, kMinConvertBitrate);
      out.insert(out.end(), {"-vf", strings::Join(chain, ","), "-c:v", "libx264", "-preset", "veryfast",
                             "-profile:v", "high", "-b:v", std::to_string(b), "-maxrate", std::to_string(b * 3 / 2),
                             "-bufsize", std::to_string(2 * b)});
    }
  }
  if (s.audio_index >= 0) {
    if (s.copy_audio) {
      out.insert(out.end(), {"-c:a", "copy"});
    } else {
      // An unknown channel count becomes stereo. Each channel gets 64000 bit/s up to six: 2 give
      // 128000, while 8 stay 8 channels but share 384000.
      const int c = s.audio_channels <= 0 ? 2 : s.audio_channels;
      out.insert(out.end(), {"-c:a", "aac", "-ac", std::to_string(c), "-b:a", std::to_string(std::min(c, 6) * 64000)});
      if (s.audio_sample_rate > 48000) out.insert(out.end(), {"-ar", "48000"});
    }
  }
  out.insert(out.end(), {"-sn", "-dn", "-map_metadata", "-1", "-movflags", "+faststart", "-f", "mp4", name});
  return out;
}

// "out_time_us=30000000" of a 120 s source gives 0.25. Other keys, values that are no number,
// negative times and an unknown duration give none, so the caller's last figure stands.
std::optional<double> ConvertFraction(std::string_view line, Duration duration) {
  constexpr std::string_view kKey = "out_time_us=";
  if (!line.starts_with(kKey) || duration <= Duration{0}) return std::nullopt;
  std::string_view v = strings::TrimSpace(line.substr(kKey.size()));
  int64_t us = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), us);
  if (ec != std::errc() || end != v.data() + v.size() || us < 0) return std::nullopt;
  const int64_t whole = std::chrono::duration_cast<microseconds>(duration).count();
  if (whole <= 0) return 0.99;
  return std::min(static_cast<double>(us) / static_cast<double>(whole), 0.99);
}

// Pieces may end in mid-line: "out_time_us=30" waits in pending_ until "000000" and a newline
// arrive.
void ConvertProgress::Write(std::string_view b) {
  pending_.append(b);
  size_t start = 0;
  for (size_t nl = pending_.find('\n'); nl != std::string::npos; nl = pending_.find('\n', start)) {
    std::string_view line(pending_.data() + start, nl - start);
    if (progress_) {
      if (std::optional<double> f = ConvertFraction(line, duration_)) progress_(*f);
    }
    start = nl + 1;
  }
  // Erased only after the loop, because the line views point into this buffer.
  pending_.erase(0, start);
  // A report line is short; anything longer is not one.
  if (pending_.size() > 4096) pending_.clear();
}

Status Engine::Convert(const Context& parent, const transcoding::ConvertSpec& spec, const std::string& folder,
                       const std::string& name, const std::function<void(double)>& progress) const {
  auto [ctx, cancel] = WithCancel(parent);
  // Cancels the run's context on every way out, early returns included.
  struct Cancel {
    CancelFunc& f;
    ~Cancel() { f(); }
  } cancel_run{cancel};
  Result<Input> in = detail::OneShotCommand(path, spec.root, spec.rel_path,
                                            {"-nostdin", "-hide_banner", "-loglevel", "error", "-progress", "pipe:1",
                                             "-stats_period", "2"},
                                            ConvertArgs(name, spec), folder);
  if (!in) return Fail(in.error());
  ConvertProgress reports(spec.duration, progress);
  Tail tail;
  Result<detail::Ended> ended =
      path.empty() ? Result<detail::Ended>(Fail(kErrNoPath))
                   : detail::RunOneShot(ctx, std::move(in->cmd),
                                        [&](std::string_view b) {
                                          reports.Write(b);
                                          return true;
                                        },
                                        tail);
  if (!ended) return Fail(Errorf("%w: %v", transcoding::kErrConversionFailed, ended.error()));
  // Success is looked at before cancellation, so a run that finished just before a cancel still
  // counts.
  if (ended->Success()) return Ok();
  // A cancelled run reports the caller's own reason instead of the engine's exit status.
  if (ctx.Done()) return Fail(parent.Done() ? parent.Err() : ctx.Err());
  return Fail(MakeFailure(ended->status, ended->wait_error, &ended->args, tail, false));
}

}  // namespace quillmere::ffmpeg
