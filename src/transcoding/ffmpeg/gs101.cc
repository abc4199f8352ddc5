// GS101 detection: the media blocks of the Google Tensor system on chip, a V4L2
// memory-to-memory codec (H.264 and HEVC) and a 2D engine that scales and tone-maps.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <mutex>

#include "base/path.h"
#include "transcoding/ffmpeg/cards.h"
#include "transcoding/ffmpeg/detect.h"
#include "transcoding/ffmpeg/ffmpeg.h"

namespace quillmere::ffmpeg::cards {

using transcoding::Source;

namespace {

using List = std::vector<std::string>;

// Decides by device nodes and engine self-tests whether the GS101 blocks can be used, and builds
// their Hardware record in stages. Missing nodes or a failed H.264 run give an empty record, a
// failed HEVC round trip leaves one for H.264 encoding, and a passed one adds HEVC both ways and a
// tone-mapping check. The folder prefixed to device paths is shared state, read and replaced under
// its mutex.
struct DeviceRoot {
  std::mutex mu;
  std::string root;
};
// Allocated once and never freed, so the mutex stays valid even for calls made while static
// objects are destroyed.
DeviceRoot& Devices() {
  static auto* d = new DeviceRoot();
  return *d;
}

bool DeviceExists(const std::string& node) {
  std::string root;
  {
    std::lock_guard lock(Devices().mu);
    root = Devices().root;
  }
  struct stat st {};
  return stat((root.empty() ? node : path::JoinPath(root, node)).c_str(), &st) == 0;
}

List With(List a, const List& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

}  // namespace

// The size limits are not swapped for portrait pictures: 3840x2160 passes, 2160x3840 is refused
// for its height. An empty pixel format is accepted, but HEVC needs a known profile, compared in
// lower case.
bool GS101Decodes(const Source& s) {
  if (s.interlaced || s.width > 4096 || s.height > 2304) return false;
  std::string profile = s.profile;
  for (char& c : profile) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto pix = [&](std::string_view ok) { return s.pix_fmt.empty() || s.pix_fmt == ok; };
  if (s.codec == "h264") return s.bit_depth <= 8 && pix("yuv420p");
  if (s.codec == "hevc") return (profile == "main" && pix("yuv420p")) || (profile == "main 10" && pix("yuv420p10le"));
  return false;
}

transcoding::Hardware GS101Hardware(const Context& ctx, const std::string& path) {
  if (!DeviceExists("/dev/g2d") || !DeviceExists("/dev/video6")) return {};
  const Engine engine(path);
  const List codec = GS101Codec(500000, false);
  const List null = {"-f", "null", "-"};
  if (!engine.SelfTestIn(ctx, "",
                         With({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=24", "-frames:v", "5", "-vf",
                               "format=nv12,scale_g2d=w=160:h=120:format=nv12"},
                              codec),
                         null)) {
    return {};
  }
  // From here on a failure returns this record, not an empty one, since H.264 encoding and scaling
  // have just been proven.
  transcoding::Hardware hw{.name = "gs101", .encoder = "h264_v4l2m2m", .max_height = 1080, .max_encodes = 3,
                           .max_reduction = 4};
  TempFolder dir("quillmere-hw");
  if (!dir.ok()) return hw;
  // The order matters: the first run encodes sample.mkv, which the second decodes from the same
  // folder, and || skips the decode when the encode failed.
  if (!engine.SelfTestIn(ctx, dir.path(),
                         {"-f", "lavfi", "-i", "testsrc2=size=640x360:rate=24", "-frames:v", "24", "-vf",
                          "format=nv12", "-c:v", "hevc_v4l2m2m", "-num_capture_buffers", "16", "-b:v", "1000000"},
                         {"-y", "sample.mkv"}) ||
      !engine.SelfTestIn(ctx, dir.path(), {"-c:v", "hevc_v4l2m2m", "-i", "sample.mkv", "-frames:v", "5"}, null)) {
    return hw;
  }
  hw.decodes = GS101Decodes;
  hw.encodes_hevc = true;
  hw.encoder_hevc = "hevc_v4l2m2m";
  hw.hevc_max_bitrate = 6000000;
  // The setparams labels make the generated picture pass for PQ in BT.2020, giving the filter an
  // HDR input. A failure here only leaves tone_map false.
  hw.tone_map = engine
                    .SelfTestIn(ctx, "",
                                With({"-f", "lavfi", "-i", "testsrc2=size=320x240:rate=24", "-frames:v", "5", "-vf",
                                      "format=p010le,setparams=color_trc=smpte2084:color_primaries=bt2020:"
                                      "colorspace=bt2020nc,scale_g2d=w=160:h=120:format=nv12:tonemap=bt2390"},
                                     codec),
                                null)
                    .has_value();
  return hw;
}

namespace detail {
void SetDeviceRoot(std::string root) {
  std::lock_guard lock(Devices().mu);
  Devices().root = std::move(root);
}
}  // namespace detail

}  // namespace quillmere::ffmpeg::cards
