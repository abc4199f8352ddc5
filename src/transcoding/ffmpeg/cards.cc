/*
 * Supplies the card-specific pieces of the ffmpeg command: predicates that pick a chain from the
 * flags of a VideoEncode, and the decoder, filter and encoder lists of each chain. The decoder
 * lists use the same predicates as the filter selection, so frames arrive in memory or on the card
 * just as the first filter expects; a changed condition has to be followed through both. The
 * predicates build on one another, and HybridCard runs them on an altered copy of the encode.
 * Nothing is stored between calls.
 */
#include "transcoding/ffmpeg/cards.h"

#include <algorithm>

#include "base/format.h"
#include "transcoding/ffmpeg/args.h"

namespace quillmere::ffmpeg::cards {

using transcoding::VideoEncode;

namespace {

using List = std::vector<std::string>;

void Append(List& to, const List& more) { to.insert(to.end(), more.begin(), more.end()); }

bool IsVaapi(const VideoEncode& e) { return e.hardware.size() >= 6 && e.hardware.starts_with("vaapi:"); }
// The render node of a VA-API chain.
std::string Dev(const VideoEncode& e) { return e.hardware.substr(6); }
// Threads of the processor's decoder.
std::string DecodeThreads() { return std::to_string(std::clamp(CPU().logical / 2, 2, 6)); }
std::string Rate(int64_t b) { return std::to_string(b); }

// The card can run the tone filter only on frames it decoded itself, or on a hybrid twin that
// claims so. An encode with tone_dovi needs card_tones_dovi as well.
bool CardToneFilter(const VideoEncode& e) {
  return e.hw_decode && e.soft_tone_map && e.tone_filter && e.card_tones && (!e.tone_dovi || e.card_tones_dovi);
}

// The tone filter of the encode under the name of its card variant.
std::string CardToneFilter(const VideoEncode& e, std::string_view variant) {
  // Only the name changes and the options stay: "tonemap_quillmere=peak=1000" with the cuda
  // variant becomes "tonemap_quillmere_cuda=peak=1000".
  std::string t = ToneFilterText(e);
  constexpr std::string_view kName = "tonemap_quillmere";
  if (size_t at = t.find(kName); at != std::string::npos) t.replace(at, kName.size(), variant);
  return t;
}

bool VulkanTones(const VideoEncode& e) {
  return IsVaapi(e) && CardToneFilter(e) && !e.burn_subtitle && !e.deinterlace;
}

List KeyFrames() { return {"-force_key_frames", std::string(kKeyFrames)}; }

}  // namespace

// Also true when no software tone mapping is asked for, so it covers plain scaling on the card.
// Burn-in and deinterlacing are not looked at here; callers test them separately.
bool NvidiaCardTones(const VideoEncode& e) {
  return e.hardware == "nvidia" && e.hw_decode &&
         (!e.soft_tone_map || (e.tone_filter && e.card_tones && (!e.tone_dovi || e.card_tones_dovi)));
}

// True when frames can stay on the card from decoder to encoder. Burn-in rules that out, and so
// does deinterlacing that the card cannot do.
bool VaapiGPUFrames(const VideoEncode& e) {
  return IsVaapi(e) && e.hw_decode && !e.soft_tone_map && !e.burn_subtitle && (!e.deinterlace || e.card_deinterlace);
}

// The middle case: the card decodes and scales, but the tones are mapped in memory after a
// download.
bool VaapiGPUScaled(const VideoEncode& e) {
  return IsVaapi(e) && e.hw_decode && e.soft_tone_map && !VulkanCardTones(e) && !VulkanVAAPITones(e) &&
         !e.burn_subtitle && !e.deinterlace;
}

// card_tones_vaapi splits VulkanTones in two, so this predicate and the next are never true
// together.
bool VulkanCardTones(const VideoEncode& e) { return VulkanTones(e) && !e.card_tones_vaapi; }
bool VulkanVAAPITones(const VideoEncode& e) { return VulkanTones(e) && e.card_tones_vaapi; }

// QSVCodec writes H.264 only, which excludes HEVC and kept HDR. The frames must end as VA-API
// surfaces, since EncodeArgs maps them to Quick Sync.
bool QSVEncode(const VideoEncode& e) {
  return e.qsv && !e.hevc && !e.keep_hdr && (VaapiGPUFrames(e) || VulkanVAAPITones(e));
}

// For decoding on the processor with filters and encoder on the card. The returned copy claims
// hw_decode so that the chain predicates treat its frames as card frames; the caller has to upload
// them first. Nothing is returned when the card could not take over the whole chain.
std::optional<VideoEncode> HybridCard(const VideoEncode& e) {
  if (!e.hybrid || e.hw_decode) return std::nullopt;
  VideoEncode twin = e;
  twin.hw_decode = true;
  twin.hybrid = false;
  if (e.hardware == "nvidia") {
    if (NvidiaCardTones(twin) && !twin.burn_subtitle && !twin.deinterlace) return twin;
    return std::nullopt;
  }
  // A full Vulkan chain is never fed by hybrid decoding.
  if (IsVaapi(e) && !VulkanCardTones(twin) && (VaapiGPUFrames(twin) || VulkanVAAPITones(twin))) return twin;
  return std::nullopt;
}

List HybridDecoderArgs(const VideoEncode& twin) {
  List out;
  if (twin.hardware == "nvidia") {
    out = {"-init_hw_device", "cuda=cu", "-filter_hw_device", "cu"};
  } else {
    List all = VaapiDecoderArgs(twin);
    // Keeps the device setup, which the upload needs, and cuts the list at "-hwaccel" so that the
    // card does not decode. The twin is no longer hybrid, so VaapiDecoderArgs does not call back
    // here.
    out.assign(all.begin(), std::find(all.begin(), all.end(), "-hwaccel"));
  }
  Append(out, {"-threads", DecodeThreads()});
  return out;
}

List NvidiaDecoderArgs(const VideoEncode& e) {
  // Has to precede the hw_decode test, because a hybrid encode has hw_decode off and would leave
  // with an empty list.
  if (std::optional<VideoEncode> twin = HybridCard(e)) return HybridDecoderArgs(*twin);
  if (!e.hw_decode) return {};
  List out = {"-hwaccel", "cuda"};
  // With a burn-in or deinterlacing the frames come back to memory for the processor.
  if (!e.burn_subtitle && !e.deinterlace) Append(out, {"-hwaccel_output_format", "cuda"});
  return out;
}

List VaapiDecoderArgs(const VideoEncode& e) {
  if (!IsVaapi(e)) return {};
  if (std::optional<VideoEncode> twin = HybridCard(e)) return HybridDecoderArgs(*twin);
  const std::string dev = Dev(e);
  if (VulkanCardTones(e)) {
    // The Vulkan device is derived from the DRM one, so both are the same card. With hardware
    // "vaapi:/dev/dri/renderD128" the node is /dev/dri/renderD128.
    return {"-init_hw_device", "drm=dr:" + dev, "-init_hw_device", "vulkan=vk@dr", "-filter_hw_device", "vk",
            "-hwaccel", "vulkan", "-hwaccel_device", "vk", "-hwaccel_output_format", "vulkan"};
  }
  if (VulkanVAAPITones(e)) {
    return {"-init_hw_device", "vaapi=va:" + dev, "-filter_hw_device", "va", "-hwaccel", "vaapi",
            "-hwaccel_device", "va", "-hwaccel_output_format", "vaapi"};
  }
  // The device is opened even when the processor decodes, as the upload before the encoder uses
  // it.
  List out = {"-init_hw_device", "vaapi=va:" + dev, "-filter_hw_device", "va"};
  if (e.hw_decode) {
    Append(out, {"-hwaccel", "vaapi", "-hwaccel_device", "va"});
    // Frames stay on the card only where the first filter is a card filter. In the remaining cases
    // they come back to memory for the software filters.
    if (VaapiGPUFrames(e) || VaapiGPUScaled(e) || (e.tone_map && !e.soft_tone_map)) {
      Append(out, {"-hwaccel_output_format", "vaapi"});
    }
  }
  return out;
}

std::string NvidiaScale(const std::string& format, const VideoEncode& e) {
  return Sprintf("scale_cuda=%d:%d:format=%s:interp_algo=lanczos", e.width, e.height, format);
}

List NvidiaFilters(const VideoEncode& e) {
  // The tone filter is fed 10 bits and the scaler hands them over; without it, 8-bit nv12 is
  // enough unless HDR is kept.
  if (CardToneFilter(e)) return {NvidiaScale("p010le", e), CardToneFilter(e, "tonemap_quillmere_cuda")};
  return {NvidiaScale(e.keep_hdr ? "p010le" : "nv12", e)};
}

List VaapiFilters(const VideoEncode& e) {
  // The copy has deinterlace cleared, so the inner call builds the rest of the chain and does not
  // recurse again.
  if (e.deinterlace && e.card_deinterlace) {
    VideoEncode progressive = e;
    progressive.deinterlace = false;
    List out = {"deinterlace_vaapi=rate=frame:auto=1"};
    Append(out, VaapiFilters(progressive));
    return out;
  }
  const std::string scale = Sprintf("scale_vaapi=w=%d:h=%d", e.width, e.height);
  if (e.keep_hdr) return {scale + ":format=p010"};
  if (IsVaapi(e) && e.hw_decode && e.tone_map && !e.soft_tone_map) {
    // The card's tone mapper works on sizes in multiples of 16.
    const List tone = {"procamp_vaapi=b=16", "tonemap_vaapi=format=nv12:p=bt709:t=bt709:m=bt709"};
    if (e.width % 16 == 0 && e.height % 16 == 0) {
      List out = {scale};
      Append(out, tone);
      return out;
    }
    // Sizes are rounded up for the tone mapper and corrected by a second scale: 1920x1080 is
    // mapped at 1920x1088 and then scaled to 1920x1080. 1280x720 already fits and takes the
    // shorter path above.
    List out = {Sprintf("scale_vaapi=w=%d:h=%d", (e.width + 15) / 16 * 16, (e.height + 15) / 16 * 16)};
    Append(out, tone);
    out.push_back(scale + ":format=nv12");
    return out;
  }
  return {scale + ":format=nv12"};
}

List VulkanFilters(const VideoEncode& e) {
  return {Sprintf("scale_vulkan=w=%d:h=%d", e.width, e.height), CardToneFilter(e, "tonemap_quillmere_vulkan")};
}

List VulkanVAAPIFilters(const VideoEncode& e) {
  std::string tone = CardToneFilter(e, "tonemap_quillmere_vulkan");
  List out = {Sprintf("scale_vaapi=w=%d:h=%d:format=p010", e.width, e.height), "hwmap=derive_device=vulkan"};
  // Both branches end in VA-API frames, as the encoder requires: the direct one maps the filter's
  // output, the other goes through memory.
  if (e.card_tones_vaapi_direct) {
    // The first option of a filter follows "=", later ones ":". So "=vaapi_out=1" is added to a
    // bare name and ":vaapi_out=1" after existing options.
    tone += tone.find('=') == std::string::npos ? "=vaapi_out=1" : ":vaapi_out=1";
    Append(out, {tone, "hwmap=derive_device=vaapi"});
  } else {
    Append(out, {tone, "hwdownload", "format=nv12", "hwupload=derive_device=vaapi"});
  }
  return out;
}

List GS101Filters(const VideoEncode& e) {
  List out;
  if (e.deinterlace) out.emplace_back("bwdif=mode=send_frame:deint=interlaced");
  std::string scale = Sprintf("scale_g2d=w=%d:h=%d:format=nv12", e.width, e.height);
  if (e.tone_map) scale += ":tonemap=bt2390";
  out.push_back(std::move(scale));
  return out;
}

std::string VaapiScaleAndDownload(const VideoEncode& e) {
  return Sprintf("scale_vaapi=w=%d:h=%d:format=p010,hwdownload,format=p010le", e.width, e.height);
}

List NvidiaCodec(const VideoEncode& e) {
  // Kept HDR needs 10 bits, so it forces HEVC main10 even when hevc is not set.
  const bool hevc = e.hevc || e.keep_hdr;
  List out = {"-c:v", hevc ? "hevc_nvenc" : "h264_nvenc", "-profile:v",
              e.keep_hdr ? "main10" : hevc ? "main" : "high"};
  if (hevc) Append(out, {"-tag:v", "hvc1"});
  // The faster p3 is used only for H.264 from 12000000 bits per second up. In the options below,
  // -forced-idr turns forced key frames into IDR frames, so that a segment can be decoded on its
  // own.
  const std::string preset = hevc || e.bitrate < 12000000 ? "p4" : "p3";
  Append(out, {"-forced-idr", "1", "-preset", preset, "-tune", "hq", "-rc", "vbr", "-b:v", Rate(e.bitrate),
               "-maxrate", Rate(e.bitrate), "-bufsize", Rate(2 * e.bitrate), "-delay", "0"});
  Append(out, KeyFrames());
  return out;
}

List VaapiCodec(const VideoEncode& e) {
  const bool hevc = e.hevc || e.keep_hdr;
  List out = {"-c:v", hevc ? "hevc_vaapi" : "h264_vaapi", "-profile:v",
              e.keep_hdr ? "main10" : hevc ? "main" : "high"};
  if (hevc) Append(out, {"-tag:v", "hvc1"});
  // Low-power support is flagged separately for each codec, so the flag must match the encoder
  // chosen above.
  if (hevc ? e.low_power_hevc : e.low_power) Append(out, {"-low_power", "1"});
  Append(out, {"-rc_mode", "VBR", "-b:v", Rate(e.bitrate), "-maxrate", Rate(e.bitrate), "-bufsize",
               Rate(2 * e.bitrate)});
  Append(out, KeyFrames());
  return out;
}

List QSVCodec(const VideoEncode& e) {
  List out = {"-c:v", "h264_qsv", "-profile:v", "high", "-preset", "veryfast"};
  if (e.low_power) Append(out, {"-low_power", "1"});
  // A maximum rate equal to the bitrate makes Quick Sync fall back to constant bitrate.
  Append(out, {"-b:v", Rate(e.bitrate), "-maxrate", Rate(e.bitrate + 1), "-bufsize", Rate(2 * e.bitrate),
               "-async_depth", "2", "-forced_idr", "1"});
  Append(out, KeyFrames());
  return out;
}

List VulkanCodec(const VideoEncode& e) {
  List out = e.hevc ? List{"-c:v", "hevc_vulkan", "-profile:v", "main", "-tag:v", "hvc1"}
                    : List{"-c:v", "h264_vulkan", "-profile:v", "high"};
  // The target and the ceiling are the same rate, with a buffer of two seconds at that rate.
  Append(out, {"-rc_mode", "vbr", "-b:v", Rate(e.bitrate), "-maxrate", Rate(e.bitrate), "-bufsize",
               Rate(2 * e.bitrate)});
  Append(out, KeyFrames());
  return out;
}

List GS101Codec(int64_t bitrate, bool hevc) {
  List out = hevc ? List{"-c:v", "hevc_v4l2m2m", "-tag:v", "hvc1"} : List{"-c:v", "h264_v4l2m2m"};
  Append(out, {"-num_capture_buffers", "16", "-b:v", Rate(bitrate), "-maxrate", Rate(bitrate), "-bufsize",
               Rate(2 * bitrate)});
  Append(out, KeyFrames());
  return out;
}

}  // namespace quillmere::ffmpeg::cards
