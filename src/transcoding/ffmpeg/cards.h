// The card chains' pieces of a conversion's command line (NVIDIA, VA-API, Quick Sync,
// Vulkan, GS101, hybrid decoding) and their detection. No card chain
// is detected yet: each answers as an absent ability would (no twin, no filter, no
// option), so the processor chain stands alone.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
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


// Detection of the card chains: each answers a Hardware whose name is empty when there is
// no such chain.
transcoding::Hardware GS101Hardware(const Context& ctx, const std::string& engine);
transcoding::Hardware NvidiaHardware(const Context& ctx, const std::string& engine);
transcoding::Hardware VaapiOn(const Context& ctx, const std::string& engine, const std::string& node);
// The machine's DRM render nodes, in name order.
std::vector<std::string> RenderNodes();
// The kernel driver of a render node ("i915", "amdgpu"; empty when unknown).
std::string VaapiDriver(const std::string& node);
// The VA drivers delivered beside the engine, and putting a driver folder in force for every
// later engine run (nothing: the system's).
std::optional<std::string> EngineDrivers(const std::string& engine);
void UseDrivers(const std::optional<std::string>& folder);

}  // namespace quillmere::ffmpeg::cards
