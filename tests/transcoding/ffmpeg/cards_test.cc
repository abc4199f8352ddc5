// The card chains' command-line pieces, by chain and case.
#include "transcoding/ffmpeg/cards.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "transcoding/ffmpeg/args.h"

namespace quillmere::ffmpeg {
namespace {

using transcoding::Spec;
using transcoding::VideoEncode;
using List = std::vector<std::string>;

// The constants below build on one another and must stay in this order, since initialisation runs
// from top to bottom within the file.
const std::string kKF(kKeyFrames);
const std::string kDev = "/dev/dri/renderD128";
const std::string kVaapi = "vaapi:" + kDev;

// The first list is taken by value, so the shared constants passed in keep their contents.
List Cat(List a, const List& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Rebuilds the expected NVENC options so that a row names just what varies. The hvc1 tag is added
// for HEVC alone, and the buffer is twice the bitrate: 4000000 gives 8000000. -forced-idr 1 makes
// each forced key frame an IDR frame, on which a segment can start by itself.
List Nvenc(const std::string& encoder, const std::string& profile, const std::string& preset, int64_t b) {
  List out = {"-c:v", encoder, "-profile:v", profile};
  if (encoder == "hevc_nvenc") out = Cat(out, {"-tag:v", "hvc1"});
  return Cat(out, {"-forced-idr", "1", "-preset", preset, "-tune", "hq", "-rc", "vbr", "-b:v", std::to_string(b),
                   "-maxrate", std::to_string(b), "-bufsize", std::to_string(2 * b), "-delay", "0",
                   "-force_key_frames", kKF});
}

// The rates are those that enc fills in by default, so a row using this list must leave its
// bitrate unset.
const List kH264Vaapi = {"-c:v",     "h264_vaapi", "-profile:v", "high",    "-rc_mode",         "VBR",
                         "-b:v",     "4000000",    "-maxrate",   "4000000", "-bufsize",         "8000000",
                         "-force_key_frames", kKF};
// The 16 capture buffers belong to the encoder; the decoder's -num_capture_buffers 10 is a
// separate setting placed before the input.
const List kGS101 = {"-c:v", "h264_v4l2m2m", "-num_capture_buffers", "16",      "-b:v", "4000000", "-maxrate",
                     "4000000", "-bufsize", "8000000", "-force_key_frames", kKF};

// The device is opened under the name va, and the decoder and the filters refer to that name, so
// both work on the same device.
const List kVaapiDevice = {"-init_hw_device", "vaapi=va:" + kDev, "-filter_hw_device", "va"};
// -hwaccel_output_format is what keeps decoded frames in card memory. Rows that decode on the card
// but filter on the processor from the start expect the same options without it, and ffmpeg then
// hands over frames in ordinary memory.
const List kVaapiFrames = Cat(Cat({"-threads", "1"}, kVaapiDevice),
                              {"-hwaccel", "vaapi", "-hwaccel_device", "va", "-hwaccel_output_format", "vaapi"});
const List kCudaFrames = {"-threads", "1", "-hwaccel", "cuda", "-hwaccel_output_format", "cuda"};
// Six is half of the 12 logical processors that SetUp declares.
const List kProcessorThreads = {"-threads", "6", "-filter_threads", "2"};

class CardArgsTest : public ::testing::Test {
 protected:
  void SetUp() override { detail::SetCPU({.intel = false, .logical = 12, .cores = 6}); }
};

// What the chain receives before the input (after the fixed head), the filters and the
// encoder, for each chain and case.
TEST_F(CardArgsTest, WhatEachChainReceives) {
  // The stage's text comes from the code under test, so these rows check where it stands in the
  // chain; ArgsTest.PictureFilters spells the text out.
  const std::string table(kToneTableStage);
  struct Case {
    std::string name;
    // hw_decode puts decoding on the card. hybrid leaves it to the processor but uploads the
    // frames for scaling on the card. With neither, the NVIDIA and VAAPI rows decode and scale on
    // the processor. card_tones_vaapi takes VAAPI frames into Vulkan for the tone mapping; with
    // card_tones_vaapi_direct they are mapped straight back, otherwise they return through memory.
    VideoEncode e;
    List before;
    // The whole -vf value. Ten-bit formats such as p010le stay until the tones are mapped, because
    // going to nv12 earlier would lose precision that the mapping works from.
    std::string filters;
    // Left empty, the encoder options are not compared. The processor row does so, as the libx264
    // list is covered by the worked example in ArgsTest.
    List codec;
    // The codec of the source, not of the output. It comes last with a default so that rows may
    // leave it out; the one HEVC source sets it to get hevc_v4l2m2m.
    std::string codec_name = "h264";
  };
  // Fills in 1280x720 at 4000000 wherever a row leaves a zero, which makes the fixed rates in
  // kH264Vaapi and kGS101 match.
  auto enc = [](VideoEncode e) {
    e.width = e.width ? e.width : 1280;
    e.height = e.height ? e.height : 720;
    e.bitrate = e.bitrate ? e.bitrate : 4000000;
    return e;
  };
  // VAAPI tone mapping works on a height rounded up to a multiple of 16: 1080 becomes 68 * 16 =
  // 1088 and a last scale brings it back, while 1088 and 720 (45 * 16) need no second scale. Quick
  // Sync gets a -maxrate one above the bitrate, 4000001, because ffmpeg's encoder takes equal
  // values as a request for constant bitrate. Dolby Vision that the CUDA filter cannot map is
  // downloaded and mapped by the processor's filter.
  const std::vector<Case> cases = {
      {"processor", enc({}), kProcessorThreads, "scale=1280:720:flags=bicubic,format=yuv420p", {}},
      {"nvidia card decodes", enc({.hw_decode = true, .hardware = "nvidia"}), kCudaFrames,
       "scale_cuda=1280:720:format=nv12:interp_algo=lanczos", Nvenc("h264_nvenc", "high", "p4", 4000000)},
      {"nvidia card tone mapping",
       enc({.bitrate = 12000000, .tone_map = true, .hw_decode = true, .soft_tone_map = true, .tone_peak_nits = 1000,
            .tone_filter = true, .hardware = "nvidia", .card_tones = true}),
       kCudaFrames, "scale_cuda=1280:720:format=p010le:interp_algo=lanczos,tonemap_quillmere_cuda=peak=1000",
       Nvenc("h264_nvenc", "high", "p3", 12000000)},
      {"nvidia, the processor tone-maps",
       enc({.tone_map = true, .hw_decode = true, .soft_tone_map = true, .tone_peak_nits = 1000, .hardware = "nvidia"}),
       kCudaFrames,
       "scale_cuda=1280:720:format=p010le:interp_algo=lanczos,hwdownload,format=p010le," + table + ",format=nv12",
       Nvenc("h264_nvenc", "high", "p4", 4000000)},
      {"nvidia, Dolby Vision the card cannot tone-map",
       enc({.tone_map = true, .hw_decode = true, .soft_tone_map = true, .tone_filter = true, .tone_dovi = true,
            .hardware = "nvidia", .card_tones = true}),
       kCudaFrames,
       "scale_cuda=1280:720:format=p010le:interp_algo=lanczos,hwdownload,format=p010le,tonemap_quillmere=trc=dovi,"
       "format=nv12",
       Nvenc("h264_nvenc", "high", "p4", 4000000)},
      {"nvidia card decodes, deinterlacing", enc({.deinterlace = true, .hw_decode = true, .hardware = "nvidia"}),
       {"-threads", "1", "-hwaccel", "cuda"},
       "bwdif=mode=send_frame:deint=interlaced,scale=1280:720:flags=bicubic,format=nv12",
       Nvenc("h264_nvenc", "high", "p4", 4000000)},
      {"nvidia, the processor decodes", enc({.hardware = "nvidia"}), kProcessorThreads,
       "scale=1280:720:flags=bicubic,format=nv12", Nvenc("h264_nvenc", "high", "p4", 4000000)},
      {"nvidia hybrid", enc({.hybrid = true, .hardware = "nvidia", .frame_queue1 = true}),
       {"-frame_queue_size", "1", "-init_hw_device", "cuda=cu", "-filter_hw_device", "cu", "-threads", "6"},
       "format=nv12|p010le,hwupload,scale_cuda=1280:720:format=nv12:interp_algo=lanczos",
       Nvenc("h264_nvenc", "high", "p4", 4000000)},
      {"nvidia keeps HDR10", enc({.hw_decode = true, .hevc = true, .keep_hdr = true, .hardware = "nvidia"}),
       kCudaFrames, "scale_cuda=1280:720:format=p010le:interp_algo=lanczos",
       Nvenc("hevc_nvenc", "main10", "p4", 4000000)},
      {"vaapi frames stay on the card", enc({.hw_decode = true, .hardware = kVaapi}), kVaapiFrames,
       "scale_vaapi=w=1280:h=720:format=nv12", kH264Vaapi},
      {"vaapi scales, the processor tone-maps",
       enc({.tone_map = true, .hw_decode = true, .soft_tone_map = true, .tone_peak_nits = 1000, .hardware = kVaapi}),
       kVaapiFrames, "scale_vaapi=w=1280:h=720:format=p010,hwdownload,format=p010le," + table + ",format=nv12,hwupload",
       kH264Vaapi},
      {"vaapi tone mapping at 1920x1080",
       enc({.width = 1920, .height = 1080, .tone_map = true, .hw_decode = true, .hardware = kVaapi}), kVaapiFrames,
       "scale_vaapi=w=1920:h=1088,procamp_vaapi=b=16,tonemap_vaapi=format=nv12:p=bt709:t=bt709:m=bt709,"
       "scale_vaapi=w=1920:h=1080:format=nv12",
       kH264Vaapi},
      {"vaapi tone mapping at 1920x1088",
       enc({.width = 1920, .height = 1088, .tone_map = true, .hw_decode = true, .hardware = kVaapi}), kVaapiFrames,
       "scale_vaapi=w=1920:h=1088,procamp_vaapi=b=16,tonemap_vaapi=format=nv12:p=bt709:t=bt709:m=bt709",
       kH264Vaapi},
      {"vaapi tone mapping, deinterlaced on the processor",
       enc({.deinterlace = true, .tone_map = true, .hw_decode = true, .hardware = kVaapi}), kVaapiFrames,
       "scale_vaapi=w=1280:h=720,procamp_vaapi=b=16,tonemap_vaapi=format=nv12:p=bt709:t=bt709:m=bt709,hwdownload,"
       "format=nv12,format=nv12,hwupload",
       kH264Vaapi},
      {"vaapi deinterlaces on the card",
       enc({.deinterlace = true, .hw_decode = true, .hardware = kVaapi, .card_deinterlace = true}), kVaapiFrames,
       "deinterlace_vaapi=rate=frame:auto=1,scale_vaapi=w=1280:h=720:format=nv12", kH264Vaapi},
      {"vaapi card decodes, other cases", enc({.deinterlace = true, .hw_decode = true, .hardware = kVaapi}),
       Cat(Cat({"-threads", "1"}, kVaapiDevice), {"-hwaccel", "vaapi", "-hwaccel_device", "va"}),
       "bwdif=mode=send_frame:deint=interlaced,scale=1280:720:flags=bicubic,format=nv12,hwupload", kH264Vaapi},
      {"vaapi, the processor decodes", enc({.hardware = kVaapi}), kVaapiDevice,
       "scale=1280:720:flags=bicubic,format=nv12,hwupload", kH264Vaapi},
      {"vaapi full vulkan chain",
       enc({.tone_map = true, .hw_decode = true, .soft_tone_map = true, .tone_peak_nits = 1000, .tone_filter = true,
            .hardware = kVaapi, .card_tones = true}),
       {"-threads", "1", "-init_hw_device", "drm=dr:" + kDev, "-init_hw_device", "vulkan=vk@dr", "-filter_hw_device",
        "vk", "-hwaccel", "vulkan", "-hwaccel_device", "vk", "-hwaccel_output_format", "vulkan"},
       "scale_vulkan=w=1280:h=720,tonemap_quillmere_vulkan=peak=1000",
       {"-c:v", "h264_vulkan", "-profile:v", "high", "-rc_mode", "vbr", "-b:v", "4000000", "-maxrate", "4000000",
        "-bufsize", "8000000", "-force_key_frames", kKF}},
      {"vaapi tone mapping in vulkan, straight back",
       enc({.tone_map = true, .hw_decode = true, .soft_tone_map = true, .tone_peak_nits = 1000, .tone_filter = true,
            .hardware = kVaapi, .card_tones = true, .card_tones_vaapi = true, .card_tones_vaapi_direct = true}),
       kVaapiFrames,
       "scale_vaapi=w=1280:h=720:format=p010,hwmap=derive_device=vulkan,tonemap_quillmere_vulkan=peak=1000:"
       "vaapi_out=1,hwmap=derive_device=vaapi",
       kH264Vaapi},
      {"vaapi tone mapping in vulkan without options, straight back",
       enc({.tone_map = true, .hw_decode = true, .soft_tone_map = true, .tone_filter = true, .hardware = kVaapi,
            .card_tones = true, .card_tones_vaapi = true, .card_tones_vaapi_direct = true}),
       kVaapiFrames,
       "scale_vaapi=w=1280:h=720:format=p010,hwmap=derive_device=vulkan,tonemap_quillmere_vulkan=vaapi_out=1,"
       "hwmap=derive_device=vaapi",
       kH264Vaapi},
      {"vaapi tone mapping in vulkan, through memory",
       enc({.tone_map = true, .hw_decode = true, .soft_tone_map = true, .tone_filter = true, .hardware = kVaapi,
            .card_tones = true, .card_tones_vaapi = true}),
       kVaapiFrames,
       "scale_vaapi=w=1280:h=720:format=p010,hwmap=derive_device=vulkan,tonemap_quillmere_vulkan,hwdownload,"
       "format=nv12,hwupload=derive_device=vaapi",
       kH264Vaapi},
      {"quick sync", enc({.hw_decode = true, .hardware = kVaapi, .qsv = true, .low_power = true}), kVaapiFrames,
       "scale_vaapi=w=1280:h=720:format=nv12,hwmap=derive_device=qsv,format=qsv",
       {"-c:v", "h264_qsv", "-profile:v", "high", "-preset", "veryfast", "-low_power", "1", "-b:v", "4000000",
        "-maxrate", "4000001", "-bufsize", "8000000", "-async_depth", "2", "-forced_idr", "1", "-force_key_frames",
        kKF}},
      {"quick sync after vulkan tone mapping",
       enc({.tone_map = true, .hw_decode = true, .soft_tone_map = true, .tone_peak_nits = 1000, .tone_filter = true,
            .hardware = kVaapi, .card_tones = true, .card_tones_vaapi = true, .card_tones_vaapi_direct = true,
            .qsv = true}),
       kVaapiFrames,
       "scale_vaapi=w=1280:h=720:format=p010,hwmap=derive_device=vulkan,tonemap_quillmere_vulkan=peak=1000:"
       "vaapi_out=1,hwmap=derive_device=vaapi,format=vaapi,hwmap=derive_device=qsv,format=qsv",
       {"-c:v", "h264_qsv", "-profile:v", "high", "-preset", "veryfast", "-b:v", "4000000", "-maxrate", "4000001",
        "-bufsize", "8000000", "-async_depth", "2", "-forced_idr", "1", "-force_key_frames", kKF}},
      {"quick sync never encodes HEVC",
       enc({.hw_decode = true, .hevc = true, .hardware = kVaapi, .qsv = true, .low_power_hevc = true}), kVaapiFrames,
       "scale_vaapi=w=1280:h=720:format=nv12",
       {"-c:v", "hevc_vaapi", "-profile:v", "main", "-tag:v", "hvc1", "-low_power", "1", "-rc_mode", "VBR", "-b:v",
        "4000000", "-maxrate", "4000000", "-bufsize", "8000000", "-force_key_frames", kKF}},
      {"vaapi hybrid", enc({.hybrid = true, .hardware = kVaapi}), Cat(kVaapiDevice, {"-threads", "6"}),
       "format=nv12|p010le,hwupload,scale_vaapi=w=1280:h=720:format=nv12", kH264Vaapi},
      {"vaapi hybrid on a full vulkan chain decodes on the processor",
       enc({.tone_map = true, .hybrid = true, .soft_tone_map = true, .tone_peak_nits = 1000, .tone_filter = true,
            .hardware = kVaapi, .card_tones = true}),
       kVaapiDevice, "zscale=w=1280:h=720:f=bicubic,tonemap_quillmere=peak=1000,format=nv12,hwupload", kH264Vaapi},
      {"gs101 decodes a large HEVC source and tone-maps",
       enc({.source_width = 3840, .source_height = 2160, .tone_map = true, .hw_decode = true, .hardware = "gs101"}),
       {"-c:v", "hevc_v4l2m2m", "-num_capture_buffers", "10"},
       "scale_g2d=w=1280:h=720:format=nv12:tonemap=bt2390,format=nv12", kGS101, "hevc"},
      {"gs101, the processor tone-maps",
       enc({.tone_map = true, .hw_decode = true, .soft_tone_map = true, .tone_peak_nits = 1000, .hardware = "gs101"}),
       {"-c:v", "h264_v4l2m2m"}, "zscale=w=1280:h=720:f=bicubic," + table + ",format=nv12", kGS101},
      {"gs101, the processor decodes and deinterlaces", enc({.deinterlace = true, .hardware = "gs101"}),
       kProcessorThreads, "bwdif=mode=send_frame:deint=interlaced,scale_g2d=w=1280:h=720:format=nv12,format=nv12",
       kGS101},
  };
  for (const Case& c : cases) {
    // The spec has no audio and no seek, so the prefix past its head holds the chain's own options
    // and nothing else.
    Spec s;
    s.video_index = 0;
    s.video_codec = c.codec_name;
    s.encode = c.e;
    List prefix = Prefix(s);
    // The head is 12 arguments, from -nostdin to the 60 of -readrate_initial_burst; adding one
    // there means changing this number. The check comes first because the iterators below would
    // otherwise pass the end of a short list.
    ASSERT_GE(prefix.size(), 12u);
    EXPECT_EQ(List(prefix.begin() + 12, prefix.end()), c.before) << c.name;
    List args = EncodeArgs(c.e);
    // EncodeArgs starts with -vf and its value, without a -map, so the encoder's options begin at
    // index 2.
    ASSERT_GE(args.size(), 2u) << c.name;
    EXPECT_EQ(args[0], "-vf") << c.name;
    EXPECT_EQ(args[1], c.filters) << c.name;
    if (!c.codec.empty()) {
      EXPECT_EQ(List(args.begin() + 2, args.end()), c.codec) << c.name;
    }
  }
}

TEST_F(CardArgsTest, NvidiaPresetsAndHEVCOutput) {
  // An absent -preset reads as empty, which then differs from the expected p3 or p4.
  auto preset = [](VideoEncode e) {
    List c = cards::NvidiaCodec(e);
    auto it = std::find(c.begin(), c.end(), "-preset");
    return it == c.end() ? "" : *(it + 1);
  };
  // The step from p4 to p3 is at exactly 12000000. HEVC stays at p4 even at 40000000, and keep_hdr
  // alone counts as HEVC here, as it does for the VAAPI encoder below.
  EXPECT_EQ(preset({.bitrate = 11999999}), "p4");
  EXPECT_EQ(preset({.bitrate = 12000000}), "p3");
  EXPECT_EQ(preset({.bitrate = 40000000, .hevc = true}), "p4");
  EXPECT_EQ(preset({.bitrate = 40000000, .keep_hdr = true}), "p4");
  EXPECT_EQ(cards::NvidiaCodec({.bitrate = 8000000, .hevc = true}), Nvenc("hevc_nvenc", "main", "p4", 8000000));
  // The second argument selects HEVC, which brings the hvc1 tag, the sample entry that Apple
  // players expect in MP4.
  EXPECT_EQ(cards::GS101Codec(6000000, true),
            List({"-c:v", "hevc_v4l2m2m", "-tag:v", "hvc1", "-num_capture_buffers", "16", "-b:v", "6000000",
                  "-maxrate", "6000000", "-bufsize", "12000000", "-force_key_frames", kKF}));
  EXPECT_EQ(cards::VulkanCodec({.bitrate = 1000000, .hevc = true}),
            List({"-c:v", "hevc_vulkan", "-profile:v", "main", "-tag:v", "hvc1", "-rc_mode", "vbr", "-b:v", "1000000",
                  "-maxrate", "1000000", "-bufsize", "2000000", "-force_key_frames", kKF}));
  // keep_hdr without hevc still selects the HEVC encoder, with the main10 profile that ten-bit HDR
  // needs.
  EXPECT_EQ(cards::VaapiCodec({.bitrate = 1000000, .keep_hdr = true, .low_power = true}),
            List({"-c:v", "hevc_vaapi", "-profile:v", "main10", "-tag:v", "hvc1", "-rc_mode", "VBR", "-b:v",
                  "1000000", "-maxrate", "1000000", "-bufsize", "2000000", "-force_key_frames", kKF}))
      << "the H.264 low-power mode is not the HEVC one";
}

TEST_F(CardArgsTest, Predicates) {
  const VideoEncode frames{.hw_decode = true, .hardware = kVaapi};
  EXPECT_TRUE(cards::VaapiGPUFrames(frames));
  // A burned-in subtitle is overlaid by a processor filter, so the frames cannot stay on the card.
  EXPECT_FALSE(cards::VaapiGPUFrames(VideoEncode{.burn_subtitle = 2, .hw_decode = true, .hardware = kVaapi}));
  // Keeping HDR means HEVC output, which Quick Sync is not used for; the VAAPI encoder takes it.
  EXPECT_FALSE(cards::QSVEncode(VideoEncode{.hw_decode = true, .keep_hdr = true, .hardware = kVaapi, .qsv = true}));
  // A burn-in keeps the NVIDIA hybrid path off: the processor does everything but the encode.
  EXPECT_FALSE(cards::HybridCard(VideoEncode{.burn_subtitle = 1, .hybrid = true, .hardware = "nvidia"}));
  EXPECT_FALSE(cards::HybridCard(VideoEncode{.hybrid = true, .hardware = "gs101"}));
  // Nothing is hybrid once the card decodes by itself, even with the flag set.
  EXPECT_FALSE(cards::HybridCard(VideoEncode{.hw_decode = true, .hybrid = true, .hardware = "nvidia"}));
  // The result is a copy of the settings as if the card decoded, with hw_decode on and hybrid off.
  // That fits the hybrid rows above, whose filters are an upload followed by the same scaling as
  // after a card decode.
  std::optional<VideoEncode> twin = cards::HybridCard(VideoEncode{.hybrid = true, .hardware = "nvidia"});
  // Stops here if there is no value, since the next lines dereference it.
  ASSERT_TRUE(twin);
  EXPECT_TRUE(twin->hw_decode);
  EXPECT_FALSE(twin->hybrid);
}

}  // namespace
}  // namespace quillmere::ffmpeg
