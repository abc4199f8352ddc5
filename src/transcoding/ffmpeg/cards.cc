#include "transcoding/ffmpeg/cards.h"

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
std::vector<std::string> ToneFilter(const VideoEncode&) { return {}; }

}  // namespace quillmere::ffmpeg::cards
