#include "transcoding/ffmpeg/cards.h"

#include <glob.h>

namespace quillmere::ffmpeg::cards {

using transcoding::VideoEncode;

std::optional<VideoEncode> HybridCard(const VideoEncode&) { return std::nullopt; }
bool VaapiGPUFrames(const VideoEncode&) { return false; }
bool VaapiGPUScaled(const VideoEncode&) { return false; }
bool QSVEncode(const VideoEncode&) { return false; }
bool VulkanCardTones(const VideoEncode&) { return false; }
bool VulkanVAAPITones(const VideoEncode&) { return false; }
std::vector<std::string> NvidiaDecoderArgs(const VideoEncode&) { return {}; }
std::vector<std::string> VaapiDecoderArgs(const VideoEncode&) { return {}; }
std::string NvidiaScale(const std::string&, const VideoEncode&) { return ""; }
std::vector<std::string> NvidiaFilters(const VideoEncode&) { return {}; }
std::vector<std::string> VaapiFilters(const VideoEncode&) { return {}; }
std::vector<std::string> VulkanFilters(const VideoEncode&) { return {}; }
std::vector<std::string> VulkanVAAPIFilters(const VideoEncode&) { return {}; }
std::vector<std::string> GS101Filters(const VideoEncode&) { return {}; }
std::string VaapiScaleAndDownload(const VideoEncode&) { return ""; }
std::vector<std::string> NvidiaCodec(const VideoEncode&) { return {}; }
std::vector<std::string> VaapiCodec(const VideoEncode&) { return {}; }
std::vector<std::string> QSVCodec(const VideoEncode&) { return {}; }
std::vector<std::string> VulkanCodec(const VideoEncode&) { return {}; }
std::vector<std::string> GS101Codec(int64_t, bool) { return {}; }


transcoding::Hardware GS101Hardware(const Context&, const std::string&) { return {}; }
transcoding::Hardware NvidiaHardware(const Context&, const std::string&) { return {}; }
transcoding::Hardware VaapiOn(const Context&, const std::string&, const std::string&) { return {}; }

std::vector<std::string> RenderNodes() {
  std::vector<std::string> out;
  glob_t g{};
  if (::glob("/dev/dri/renderD*", 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  return out;
}

std::string VaapiDriver(const std::string&) { return ""; }
std::optional<std::string> EngineDrivers(const std::string&) { return std::nullopt; }
void UseDrivers(const std::optional<std::string>&) {}

}  // namespace quillmere::ffmpeg::cards
