// The live encoder runner: the hub's Runner that turns a stream into an FFmpeg process
// writing HLS (2-second segments, stereo AAC) into the stream's folder. RTSP sources (the
// Freebox) are read and re-encoded by FFmpeg itself; HTTP(S) sources are fetched by the
// feeder and piped into an FFmpeg without network, which copies the video.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "livetv/feeder.h"
#include "livetv/hub.h"

namespace quillmere::livetv {

// The first encoder of the machine that encodes a few frames: "h264_nvenc", "h264_vaapi:"
// and a render device, "h264_v4l2m2m", "h264_qsv", "h264_amf", else "libx264". Each probe
// runs FFmpeg directly within 10 s. Never fails.
std::string DetectEncoder(const Context& ctx, const std::string& ffmpeg);
// The options before the input and the video options of the output of an encoder.
std::pair<std::vector<std::string>, std::vector<std::string>> EncodeArgs(std::string_view encoder);
// FFmpeg's arguments for a stream (its input address and encoder); "livetv: invalid input
// URL", "livetv: input must be rtsp, http or https".
Result<std::vector<std::string>> FFmpegArgs(const StreamSpec& spec);

// The last bytes FFmpeg wrote to its standard error.
class RingBuffer {
 public:
  explicit RingBuffer(size_t max) : max_(max) {}
  void Write(std::string_view data);
  std::string String() const;

 private:
  mutable std::mutex mu_;
  size_t max_;
  std::string buf_;
};

class FFmpegRunner final : public Runner {
 public:
  // path: the absolute FFmpeg executable; encoder: DetectEncoder's answer.
  FFmpegRunner(std::string path, std::string encoder, std::string app_version = "dev", FeedLimits limits = {});
  Result<std::shared_ptr<StreamProcess>> Start(const Context& ctx, const StreamSpec& spec) override;
  const std::string& encoder() const { return encoder_; }
  // How the box's own address is found for its rtsp inputs (default freebox::FindLocalBox).
  void SetBoxFinder(freebox::BoxFinder find) { find_box_ = std::move(find); }

 private:
  std::string path_, encoder_, app_version_;
  FeedLimits limits_;
  freebox::BoxFinder find_box_ = freebox::FindLocalBox;
};

}  // namespace quillmere::livetv
