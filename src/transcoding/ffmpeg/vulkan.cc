// Vulkan tone mapping on a VA-API card: the two self-tests that prove the engine build's
// "tonemap_quillmere_vulkan" on the card, either in a full Vulkan chain or on VA-API frames
// mapped into Vulkan for the tone filter only.
#include "base/strings.h"
#include "transcoding/ffmpeg/cards.h"
#include "transcoding/ffmpeg/detect.h"
#include "transcoding/ffmpeg/ffmpeg.h"

namespace quillmere::ffmpeg::cards {

using transcoding::VideoEncode;

namespace {

using List = std::vector<std::string>;

// The sample is marked PQ, then the encode's filters run: both checks tone-map a 10-bit HEVC
// sample at 1000 nits with the dynamic option.
List Filtered(const std::string& input, const List& filters) {
  return {"-i", input, "-frames:v", "5", "-vf", std::string(kPQMarking) + strings::Join(filters, ",")};
}

// Runs one check for the plain encode and, when asked, its HEVC variant, concurrently.
bool Both(const VideoEncode& e, bool hevc, const std::function<bool(const VideoEncode&, bool hevc)>& check) {
  bool plain = false, variant = !hevc;
  VideoEncode h = e;
  h.hevc = true;
  Together({[&] { plain = check(e, false); },
            [&] {
              if (hevc) variant = check(h, true);
            }});
  return plain && variant;
}

}  // namespace

bool VulkanTonesWork(const Engine& engine, const Context& ctx, const std::string& folder, const std::string& node,
                     const std::string& input, bool hevc) {
  const VideoEncode e{.width = 320, .height = 180, .bitrate = 500000, .tone_map = true, .hw_decode = true,
                      .soft_tone_map = true, .tone_peak_nits = 1000, .tone_filter = true, .tone_dynamic = true,
                      .hardware = "vaapi:" + node, .card_tones = true};
  return Both(e, hevc, [&](const VideoEncode& x, bool) {
    // The decoder options of a full Vulkan chain: the DRM device, Vulkan derived from it.
    List args = JoinArgs(VaapiDecoderArgs(x), Filtered(input, VulkanFilters(x)));
    return engine.SelfTestIn(ctx, folder, JoinArgs(args, VulkanCodec(x)), {"-f", "null", "-"}).has_value();
  });
}

bool VulkanVAAPITonesTry(const Engine& engine, const Context& ctx, const std::string& folder, const std::string& node,
                         const std::string& input, bool hevc, const VideoEncode& encode) {
  VideoEncode e = encode;
  e.width = 320;
  e.height = 240;
  e.bitrate = 500000;
  e.hardware = "vaapi:" + node;
  e.tone_map = e.hw_decode = e.soft_tone_map = e.tone_filter = e.tone_dynamic = true;
  e.card_tones = e.card_tones_vaapi = true;
  e.tone_peak_nits = 1000;
  return Both(e, hevc, [&](const VideoEncode& x, bool variant) {
    List filters = VulkanVAAPIFilters(x);
    List codec = VaapiCodec(x);
    if (x.qsv && !x.hevc) {
      // The Quick Sync hand-over, as a conversion would do it.
      if (VulkanVAAPITones(x) && x.card_tones_vaapi_direct) filters.emplace_back("format=vaapi");
      filters.insert(filters.end(), {"hwmap=derive_device=qsv", "format=qsv"});
      codec = QSVCodec(x);
    }
    const std::string out = variant ? "vk-vaapi-hevc.mp4" : "vk-vaapi.mp4";
    List args = JoinArgs(VaapiDecoderArgs(x), Filtered(input, filters));
    // A filter that hands back frames without content exits 0 too: the picture must be lit.
    return engine.SelfTestIn(ctx, folder, JoinArgs(args, codec), {"-y", out}).has_value() &&
           SelfTestLit(engine, ctx, folder, out);
  });
}

}  // namespace quillmere::ffmpeg::cards
