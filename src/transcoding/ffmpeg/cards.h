// The card chains' pieces of a conversion's command line (NVIDIA, VA-API, Quick Sync,
// Vulkan, GS101, hybrid decoding) and the engine build's own tone filter. No card chain
// is detected yet: each answers as an absent ability would (no twin, no filter, no
// option), so the processor chain stands alone.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "transcoding/transcoding.h"

namespace quillmere::ffmpeg::cards {

// The card-decoding twin of a hybrid encode, when the hybrid path applies.
std::optional<transcoding::VideoEncode> HybridCard(const transcoding::VideoEncode& e);
bool VaapiGPUFrames(const transcoding::VideoEncode& e);
bool VaapiGPUScaled(const transcoding::VideoEncode& e);
bool QSVEncode(const transcoding::VideoEncode& e);
bool VulkanCardTones(const transcoding::VideoEncode& e);
bool VulkanVAAPITones(const transcoding::VideoEncode& e);
std::vector<std::string> NvidiaDecoderArgs(const transcoding::VideoEncode& e);
std::vector<std::string> VaapiDecoderArgs(const transcoding::VideoEncode& e);
std::string NvidiaScale(const std::string& format, const transcoding::VideoEncode& e);
std::vector<std::string> NvidiaFilters(const transcoding::VideoEncode& e);
std::vector<std::string> VaapiFilters(const transcoding::VideoEncode& e);
std::vector<std::string> VulkanFilters(const transcoding::VideoEncode& e);
std::vector<std::string> VulkanVAAPIFilters(const transcoding::VideoEncode& e);
std::vector<std::string> GS101Filters(const transcoding::VideoEncode& e);
std::string VaapiScaleAndDownload(const transcoding::VideoEncode& e);
std::vector<std::string> NvidiaCodec(const transcoding::VideoEncode& e);
std::vector<std::string> VaapiCodec(const transcoding::VideoEncode& e);
std::vector<std::string> QSVCodec(const transcoding::VideoEncode& e);
std::vector<std::string> VulkanCodec(const transcoding::VideoEncode& e);
std::vector<std::string> GS101Codec(int64_t bitrate, bool hevc);
// The engine build's own tone-mapping filter ("tonemap_quillmere" and its options).
std::vector<std::string> ToneFilter(const transcoding::VideoEncode& e);

}  // namespace quillmere::ffmpeg::cards
