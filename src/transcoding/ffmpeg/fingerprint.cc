// Raw Chromaprint values of one audio stream over a time window, through the engine's
// chromaprint output.
#include "base/format.h"
#include "transcoding/ffmpeg/args.h"
#include "transcoding/ffmpeg/ffmpeg.h"
#include "transcoding/ffmpeg/oneshot.h"

namespace quillmere::ffmpeg {

namespace {
// Runs the engine once over a window of one audio stream and unpacks the raw bytes it prints into
// 32-bit values.
constexpr size_t kFingerprintMax = 1048576;  // 1 MiB
constexpr Duration kSlack = seconds(120);
}  // namespace

std::vector<uint32_t> FingerprintValues(std::string_view raw) {
  std::vector<uint32_t> out;
  out.reserve(raw.size() / 4);
  for (size_t i = 0; i + 4 <= raw.size(); i += 4) {
    // The step through unsigned char keeps a byte of 0x80 or more from being sign-extended over
    // the higher bytes; the bytes 01 02 00 00 give 1 | 2 << 8 = 513.
    auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(raw[i + k])); };
    out.push_back(b(0) | b(1) << 8 | b(2) << 16 | b(3) << 24);
  }
  return out;
}

Result<std::vector<uint32_t>> Engine::AudioFingerprint(const Context& ctx, const std::string& root,
                                                       const std::string& rel, int stream, Duration from,
                                                       Duration length) const {
  if (path.empty()) return Fail(transcoding::kErrNotStarted);
  // With -ss before the input and -t after it, the length counts from the seek point. A 60 s
  // window may run for 180 s, slack included.
  Input in = TRY(detail::OneShotCommand(
      path, root, rel, {"-nostdin", "-hide_banner", "-loglevel", "error", "-ss", Seconds(from, 3)},
      {"-t", Seconds(length, 3), "-map", "0:" + std::to_string(stream), "-vn", "-sn", "-dn", "-ac", "2", "-f",
       "chromaprint", "-fp_format", "raw", "pipe:1"}));
  return FingerprintValues(TRY(detail::CaptureOneShot(ctx, std::move(in), kFingerprintMax, length + kSlack)));
}

}  // namespace quillmere::ffmpeg
