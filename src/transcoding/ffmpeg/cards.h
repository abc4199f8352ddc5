// The card chains' pieces of a conversion's command line (NVIDIA, VA-API, Quick Sync,
// Vulkan, GS101, hybrid decoding) and their detection. The builders are pure functions of a
// VideoEncode.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "transcoding/transcoding.h"

namespace quillmere::ffmpeg {
class Engine;
}

namespace quillmere::ffmpeg::cards {

// The card-decoding twin of a hybrid encode (the processor decodes, the card does the
// rest), when the twin's frames would stay on the card.
std::optional<transcoding::VideoEncode> HybridCard(const transcoding::VideoEncode& e);
// The device options of hybrid decoding, for the twin.
std::vector<std::string> HybridDecoderArgs(const transcoding::VideoEncode& twin);
// The NVIDIA card decodes and either tone-maps with its CUDA filter or need not tone-map.
bool NvidiaCardTones(const transcoding::VideoEncode& e);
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
//
// The GS101 media blocks: its 2D engine /dev/g2d and codec /dev/video6 must exist (looked up
// under the device root, "/" unless a test replaced it).
transcoding::Hardware GS101Hardware(const Context& ctx, const std::string& engine);
// What the GS101 codec decodes.
bool GS101Decodes(const transcoding::Source& s);
// An NVIDIA card: NVENC encoders, CUDA decoding and tone mapping, and how many conversions
// its memory holds (nvidia-smi of the server's search path tells the memory).
transcoding::Hardware NvidiaHardware(const Context& ctx, const std::string& engine);

// The source kinds a card was seen decoding, and whether a progressive source is one of them.
struct CardDecoding {
  bool h264 = false, hevc = false, hevc10 = false, av1 = false, mpeg2 = false, vp9 = false, vp9p2 = false;
};
using NvidiaDecoding = CardDecoding;
bool DecodesKind(const CardDecoding& d, const transcoding::Source& s);
// An NVIDIA card decodes no interlaced source; a VA-API card only when it deinterlaces.
bool NvidiaDecodes(const NvidiaDecoding& d, const transcoding::Source& s);
bool VaapiDecodes(const CardDecoding& d, bool deinterlace_card, const transcoding::Source& s);

// The conversions an NVIDIA card holds, from its memory in MiB (0 or below: unknown),
// whether its fused scaler works ("lean") and its compute capability (0: unknown).
struct NvidiaPlaces {
  int max_encodes = 0, max_playbacks = 0, hybrid_max = 0, decode_places = 0;
  bool hybrid_decode = false;
};
NvidiaPlaces NvidiaCapacity(int64_t total_mib, bool lean, double compute_cap);

// One numeric field of the first card from nvidia-smi (5 s at most); 0 when it cannot tell.
int64_t NvidiaQuery(const Context& ctx, const std::string& field);
// The card's compute capability ("8.6"); 0 when it cannot tell.
double NvidiaComputeCap(const Context& ctx);
// Whether the card has memory for one more hybrid conversion (true when it cannot tell).
bool NvidiaHybridRoom(const Context& ctx);

// The warm CUDA cache: compiled CUDA kernels prepared once per process by running the
// engine (60 s at most), then copied into the folder of every NVIDIA conversion.
void WarmCUDACache(const std::string& engine);
// Starts the warm-up in the background, once in the life of the process.
void StartCUDAWarmUp(const std::string& engine);
// The environment entries of an NVIDIA conversion whose folder got a copy of the warm
// cache (".nv/ComputeCache"); none when there is no warm cache or the copy failed.
std::vector<std::string> SeedCUDACache(const std::string& folder);
// Copies the folder source (never a link) into sub (made with its parents; "" is the root
// itself, left as it is) of the folder target_root, both opened as confined roots: folders and regular files only, links and
// special files skipped. Private copies are 0700/0600; shared copies (the engine runs under
// the media service's account) are 0770/0660 with the service's group, never open to
// every account. Modes do not depend on the umask.
Status CopyCache(const std::string& source, const std::string& target_root, const std::string& sub, bool shared);

// The small clips carried by the server for the decode checks ("av1.mkv", "mpeg2.mkv",
// "vp9.mkv", "vp9p2.mkv"), and one by file name (empty when there is none).
struct ClipFile {
  std::string name;
  std::string_view data;
};
const std::vector<ClipFile>& StoredClips();
std::string_view StoredClip(std::string_view name);
// ---- VA-API cards (Intel, AMD and any card whose kernel driver is not "nvidia") -------------
//
// A card's abilities, each proven by a short engine run on its render node: H.264 and HEVC
// encodes (low-power mode first), the decoders, HDR10 kept, tone mapping on the card or in
// Vulkan, deinterlacing, Quick Sync. An empty record when the card encodes nothing.
transcoding::Hardware VaapiOn(const Context& ctx, const std::string& engine, const std::string& node);

// The machine's DRM render nodes ("/dev/dri/renderD*"), in name order; replaceable.
std::vector<std::string> RenderNodes();
// A render node's PCI vendor id ("0x8086") and device id (lower-cased), read from the
// node's "device" folder under the sysfs root's class/drm; empty when unreadable.
std::string CardVendor(const std::string& node);
std::string CardDevice(const std::string& node);
// The kernel driver of a render node ("i915", "amdgpu"; empty when unknown); replaceable.
std::string VaapiDriver(const std::string& node);
// The Intel Alder Lake-N family (N100 and its siblings).
bool IsAlderLakeN(const std::string& node);
// The share of an Alder Lake-N card (1: the whole card) a conversion takes.
double N100Cost(const transcoding::Spec& spec);

// The VA drivers delivered beside the engine (<parent of its folder>/lib/dri holding
// "iHD_drv_video.so"), none for a relative engine path.
std::optional<std::string> EngineDrivers(const std::string& engine);
// Puts a driver folder in force for every later engine run: it is searched first, then the
// system's driver folders; nothing clears the setting (the VA library's own defaults).
void UseDrivers(const std::optional<std::string>& folder);
// Has the Vulkan loader load Intel's driver only when the node is an Intel card.
void UseVulkanDriver(const std::string& node);
// The engine environment: the VA entries, then the Vulkan entry (each one snapshot).
std::vector<std::string> DriverEnvironment();

// The mean of a file's first n bytes (0 when unreadable, n below 1 or the file is shorter).
double MeanLuma(const std::string& file, int64_t n);
// Whether the first picture of file (in folder) is lit: its mean grey level is above 32.
bool SelfTestLit(const Engine& engine, const Context& ctx, const std::string& folder, const std::string& file);

// The Mesa shader cache that a card test compiled (".cache/mesa_shader_cache" of its
// folder), kept in a private folder of the system's temporary folder for the process...
void KeepMesaCache(const std::string& folder);
// ...and copied into a Vulkan tone-mapping conversion's folder before it starts (shared with
// the media service's group only when the engine runs under that service). Silent: a
// failed copy leaves no ".cache" behind.
void SeedMesaCache(const std::string& folder);

// ---- Vulkan tone mapping on a VA-API card --------------------------------------------------
//
// The full Vulkan chain (decode, scale, tone-map and encode in Vulkan) on the card, with the
// HEVC encode as well when asked.
bool VulkanTonesWork(const Engine& engine, const Context& ctx, const std::string& folder, const std::string& node,
                     const std::string& input, bool hevc);
// The card decodes, scales and encodes through VA-API (or Quick Sync) and the frames are
// mapped into Vulkan for the tone filter, back directly or through memory as the encode
// asks; the output picture must be lit.
bool VulkanVAAPITonesTry(const Engine& engine, const Context& ctx, const std::string& folder,
                         const std::string& node, const std::string& input, bool hevc,
                         const transcoding::VideoEncode& encode);

namespace detail {
// Looks the device nodes up under root instead of "/" ("" restores it; tests).
void SetDeviceRoot(std::string root);
// Replaces the render node listing and the driver reader (none restores them), and reads
// card files under root instead of "/sys" ("" restores it; tests).
void SetRenderNodes(std::function<std::vector<std::string>()> list);
void SetVaapiDriver(std::function<std::string(const std::string& node)> driver);
void SetSysfsRoot(std::string root);
std::string SysfsRoot();
// Clears the driver choice and forgets the saved Mesa cache (tests).
void ResetDrivers();
std::string SavedMesaCache();
// Runs the CUDA warm-up with run instead of a background thread (none restores it), and
// forgets that it was started and the warm cache it made (tests).
void SetWarmUpRunner(std::function<void(const std::string& engine)> run);
void ResetCUDACache();
// The warm cache's folder ("" when none) and putting one in place (tests).
std::string WarmCUDAFolder();
void SetWarmCUDAFolder(std::string folder);
}  // namespace detail

}  // namespace quillmere::ffmpeg::cards
