// VA-API detection and the Vulkan tone-mapping checks against fake render nodes, a fake
// sysfs tree and fake engines; the driver choice, the Alder Lake-N cost and the Mesa shader
// cache copies.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/path.h"
#include "platform/logging/logger.h"
#include "platform/mediaexec/confine.h"
#include "platform/mediaexec/mediaexec.h"
#include "testing/fake_engine.h"
#include "testing/tempdir.h"
#include "transcoding/ffmpeg/args.h"
#include "transcoding/ffmpeg/cards.h"
#include "transcoding/ffmpeg/ffmpeg.h"
#include "transcoding/manager.h"

namespace quillmere::ffmpeg {
namespace {

namespace fs = std::filesystem;
using testing::FakeRule;
using transcoding::Hardware;
using transcoding::Source;
using transcoding::VideoEncode;

// The node that detection is given in place of the machine's own list. Card makes the matching
// entry in the fake sysfs tree.
const std::string kNode = "/dev/dri/renderD128";

using testing::Holds;
mode_t Mode(const std::string& p) { return testing::FileMode(p); }

// Every check of an Intel card passes: pictures are lit, the HDR10 marks and the picture
// size show, the Vulkan filter reshapes Dolby Vision, the Vulkan runs leave a shader cache.
// There is no NVIDIA card.
std::vector<FakeRule> PassingCard() {
  // A rule holds the exit status, the text to print and the part of a call it applies to, then
  // optionally the brightness of the picture written and a file to leave behind. The first rule
  // that matches decides, so the order counts: the empty pattern at the end takes all calls left
  // over, and a test changes one answer by putting its own rule in front.
  return {{0, "ffmpeg version 7.1 Copyright (c) 2000-2024 the FFmpeg developers", "-version"},
          {1, "", "nvenc"},
          {0, "Dolby Vision profile 5, reshaped by its RPU", "filter=tonemap_quillmere_vulkan"},
          {0, "s:640x360 color_trc:smpte2084 color_primaries:bt2020 Mastering display MaxCLL", "showinfo"},
          {0, "", "-f rawvideo", 200},
          {0, "", "h264_vulkan", -1, ".cache/mesa_shader_cache/index"},
          {0, "", ""}};
}

// The detection code reads its surroundings through process-wide settings: the sysfs root, the
// list of nodes, the driver lookup and the device root. The fixture points them at a temporary
// tree and takes them back afterwards. A test describes a card with Card, scripts the engine with
// Fake, runs the detection, and then reads the recorded calls and environments.
class VaapiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A folder of its own for temporary files, so that TempEntries shows exactly what the code
    // under test left behind.
    fs::create_directories(tmp_);
    setenv("TMPDIR", tmp_.c_str(), 1);
    cards::detail::ResetDrivers();
    cards::detail::SetSysfsRoot(sys_);
    cards::detail::SetRenderNodes([] { return std::vector<std::string>{kNode}; });
    // Back to the lookup through the driver link; one test below puts a function in its place.
    cards::detail::SetVaapiDriver(nullptr);
    cards::detail::SetDeviceRoot(dir_.Join("devices"));  // no GS101 blocks
  }
  void TearDown() override {
    unsetenv("TMPDIR");
    cards::detail::ResetDrivers();
    cards::detail::SetSysfsRoot("");
    cards::detail::SetRenderNodes(nullptr);
    cards::detail::SetDeviceRoot("");
    // The media service test publishes settings that later tests must not see.
    mediaexec::detail::Publish(nullptr);
  }
  // A card in the fake sysfs tree: its vendor and device files and its driver link.
  void Card(const std::string& vendor, const std::string& device, const std::string& driver,
            const std::string& node = kNode) {
    // For /dev/dri/renderD128 this is class/drm/renderD128/device below the fake root.
    const std::string dev = sys_ + "/class/drm/" + path::Base(node) + "/device";
    fs::create_directories(dev);
    std::ofstream(dev + "/vendor") << vendor << "\n";
    std::ofstream(dev + "/device") << device << "\n";
    // Card may be called again for the same node, and creating a link fails when one is already
    // there. With an empty driver name the node is left without a link.
    fs::remove(dev + "/driver");
    if (!driver.empty()) {
      fs::create_directories(sys_ + "/bus/pci/drivers/" + driver);
      // As in the real sysfs the target is relative: four steps up from the device folder lead to
      // the fake root. The driver's name is the last part of the target.
      fs::create_symlink("../../../../bus/pci/drivers/" + driver, dev + "/driver");
    }
  }
  // Both logs are removed, so Calls and Envs tell of the runs since the latest Fake. The script's
  // path stays the same, so an engine path obtained earlier goes on working with the new rules.
  std::string Fake(const std::vector<FakeRule>& rules) {
    fs::create_directories(engine_dir_);
    fs::remove(engine_dir_ + "/calls");
    fs::remove(engine_dir_ + "/envs");
    return testing::WriteFakeEngine(engine_dir_, rules);
  }
  std::vector<std::string> Calls() const { return testing::FakeLines(engine_dir_ + "/calls"); }
  std::vector<std::string> Envs() const { return testing::FakeLines(engine_dir_ + "/envs"); }
  std::vector<std::string> TempEntries() const { return testing::FolderEntries(tmp_); }

  testing::TempDir dir_;
  // These are built from dir_ and so have to be declared after it. The engine lies in a bin folder
  // because delivered drivers are looked for in the lib folder next to it.
  std::string tmp_ = dir_.Join("tmp"), sys_ = dir_.Join("sys"), engine_dir_ = dir_.Join("engine/bin");
};

// ---- The machine ---------------------------------------------------------------------------

TEST_F(VaapiTest, CardIdentityFromTheSysfsTree) {
  struct Case {
    std::string vendor, device;
    bool alder_lake_n;
  };
  // The device number is compared without regard to case, the vendor exactly as written. The last
  // two rows show that both have to fit: another Intel device is not enough, nor is the same
  // device number from another vendor.
  for (const Case& c : {Case{"0x8086", "0x46d1", true}, Case{"0x8086", "0x46D1", true}, Case{"0X8086", "0x46d1", false},
                        Case{"0x8086", "0x4680", false}, Case{"0x1002", "0x46d1", false}}) {
    Card(c.vendor, c.device, "i915");
    EXPECT_EQ(cards::IsAlderLakeN(kNode), c.alder_lake_n) << c.vendor << " " << c.device;
  }
  // Card ends its files with a line break, as sysfs does, and that must not be part of the answer.
  EXPECT_EQ(cards::CardDevice(kNode), "0x46d1") << "lower-cased, blanks trimmed";
  EXPECT_EQ(cards::VaapiDriver(kNode), "i915");

  // Unreadable files: neither Intel nor a driver name.
  const std::string dev = sys_ + "/class/drm/renderD129/device";
  fs::create_directories(dev + "/vendor");  // a folder cannot be read as a file
  // The link points nowhere inside the tree, so no driver name can be taken from it.
  fs::create_symlink(sys_ + "/nowhere", dev + "/driver");
  EXPECT_EQ(cards::CardVendor("/dev/dri/renderD129"), "");
  EXPECT_FALSE(cards::IsAlderLakeN("/dev/dri/renderD129"));
  EXPECT_EQ(cards::VaapiDriver("/dev/dri/renderD129"), "");
  // This node has no entry in the tree at all, which gives the same empty answer.
  EXPECT_EQ(cards::VaapiDriver("/dev/dri/renderD200"), "");
  // The loader variable is set for an Intel card and for nothing else: neither an unreadable
  // vendor nor AMD's changes the environment.
  cards::UseVulkanDriver("/dev/dri/renderD129");
  EXPECT_TRUE(cards::DriverEnvironment().empty());
  cards::UseVulkanDriver(kNode);
  EXPECT_TRUE(cards::DriverEnvironment().empty()) << "0x1002 is no Intel card";
  Card("0x8086", "0x46d1", "i915");
  cards::UseVulkanDriver(kNode);
  EXPECT_EQ(cards::DriverEnvironment(), std::vector<std::string>{"VK_LOADER_DRIVERS_SELECT=*intel*"});
}

TEST(N100CostTest, Formula) {
  // The codec defaults to HEVC because the plain case, the one without a lower limit, needs it.
  auto spec = [](std::optional<VideoEncode> e, const std::string& codec = "hevc") {
    transcoding::Spec s;
    s.video_codec = codec;
    s.encode = std::move(e);
    return s;
  };
  const VideoEncode uhd{.width = 1920, .height = 1080, .source_width = 3840, .source_height = 2160,
                        .source_frame_rate = 24, .source_bit_depth = 10, .hw_decode = true,
                        .hardware = "vaapi:/dev/dri/renderD128"};
  // 3840x2160 is 8.2944 million pixels and 1920x1080 is 2.0736. Decoding costs 0.466 x 8.2944 =
  // 3.865 and encoding 1.8404 x 2.0736 = 3.816, together 7.681 a frame. Times 24 frames, divided
  // by 1000 and by 0.99, that is 0.1862.
  EXPECT_NEAR(cards::N100Cost(spec(uhd)), 0.1862, 0.00005) << "the worked example";
  // A copied picture costs the card nothing.
  EXPECT_EQ(cards::N100Cost(spec(std::nullopt)), 0);
  // An 8-bit H.264 source is not the plain case: never below 0.2.
  VideoEncode small{.width = 320, .height = 240, .source_width = 640, .source_height = 360, .source_frame_rate = 24,
                    .source_bit_depth = 8, .hw_decode = true};
  EXPECT_DOUBLE_EQ(cards::N100Cost(spec(small, "h264")), 0.2);
  // The plain case has no floor, and a tiny output still costs a quarter of the source's
  // pixels to encode.
  VideoEncode tiny = uhd;
  tiny.source_width = 1920;
  tiny.source_height = 1080;
  tiny.width = tiny.height = 16;
  // The 256 pixels of the output are raised to 0.25 x 2.0736 = 0.5184 million. The result is about
  // 0.0466, well below 0.2, which shows that no lower limit applies.
  EXPECT_NEAR(cards::N100Cost(spec(tiny)), 24 * (0.466 * 2.0736 + 1.8404 * 0.25 * 2.0736) / 1000 / 0.99, 1e-12);
  // Unknown source values take 3840x2160, 30 frames per second and 0.466, and leave the plain case.
  VideoEncode unknown{.width = 16, .height = 16, .hw_decode = true};
  // Here the formula gives about 0.2328, so the lower limit is in force but does not decide.
  EXPECT_NEAR(cards::N100Cost(spec(unknown)), std::max(0.2, 30 * (0.466 * 8.2944 + 1.8404 * 0.25 * 8.2944) / 1000 / 0.99),
              1e-12);
  VideoEncode rate0 = uhd;
  rate0.source_frame_rate = 0;
  // The frame rate alone is unknown, and 30 takes its place. The value is again about 0.2328,
  // because 1920x1080 is exactly a quarter of 3840x2160.
  EXPECT_NEAR(cards::N100Cost(spec(rate0)), std::max(0.2, 30 * (0.466 * 8.2944 + 1.8404 * 2.0736) / 1000 / 0.99), 1e-12);
  VideoEncode qsv = uhd;
  qsv.qsv = true;
  // Quick Sync has a lower encoding factor, 1.72 instead of 1.8404. The result, about 0.1802,
  // stays below 0.2, so this is still the plain case.
  EXPECT_NEAR(cards::N100Cost(spec(qsv)), 24 * (0.466 * 8.2944 + 1.72 * 2.0736) / 1000 / 0.99, 1e-12);
  // Tone mapping outside Vulkan on VA-API frames is not plain.
  VideoEncode toned = uhd;
  toned.tone_map = true;
  // The same sizes as in the worked example, whose 0.1862 is now raised to the limit.
  EXPECT_DOUBLE_EQ(cards::N100Cost(spec(toned)), 0.2);
  // With these four flags the tone mapping is done by Vulkan on VA-API frames, and the plain cost
  // applies again.
  toned.soft_tone_map = toned.tone_filter = toned.card_tones = toned.card_tones_vaapi = true;
  EXPECT_NEAR(cards::N100Cost(spec(toned)), 0.1862, 0.00005);
}

TEST(MeanLumaTest, CountsAndShortFiles) {
  testing::TempDir dir;
  const std::string f = dir.Join("pic.gray");
  // Ten bytes of value 64 and ten of 255, so the mean depends on how many are asked for: 64 over
  // the first ten, 159.5 over all twenty.
  std::ofstream(f, std::ios::binary) << std::string(10, '\x40') << std::string(10, '\xff');
  EXPECT_DOUBLE_EQ(cards::MeanLuma(f, 10), 64);
  EXPECT_DOUBLE_EQ(cards::MeanLuma(f, 20), (64 + 255) / 2.0);
  // Zero is also the value of a black picture, so a picture cut short counts as dark and cannot
  // pass a check for light.
  EXPECT_EQ(cards::MeanLuma(f, 21), 0) << "shorter than the count";
  // A count of zero gets an answer of its own, as there is nothing to divide by.
  EXPECT_EQ(cards::MeanLuma(f, 0), 0);
  EXPECT_EQ(cards::MeanLuma(dir.Join("missing"), 1), 0);
}

TEST(VaapiDecodesTest, Predicate) {
  // The card decodes every format listed, so a refusal below comes from the source or from the
  // missing deinterlacing.
  cards::CardDecoding all{.h264 = true, .hevc = true, .hevc10 = true, .av1 = true, .mpeg2 = true, .vp9 = true,
                          .vp9p2 = true};
  struct Case {
    Source s;
    bool deinterlace, want;
  };
  // The rows go in pairs that differ in one thing. A depth of 10 rules out H.264 even with an
  // 8-bit pixel format, and interlaced pictures need deinterlacing on the card. The HEVC profile
  // is compared without regard to case but must fit the pixel format, while an empty pixel format
  // does not count against Main. The last codec is not among the card's formats.
  for (const Case& c : {
           Case{{.codec = "h264", .pix_fmt = "yuv420p", .bit_depth = 8}, false, true},
           Case{{.codec = "h264", .pix_fmt = "yuv420p", .bit_depth = 10}, false, false},
           Case{{.codec = "h264", .pix_fmt = "yuv420p", .bit_depth = 8, .interlaced = true}, false, false},
           Case{{.codec = "h264", .pix_fmt = "yuv420p", .bit_depth = 8, .interlaced = true}, true, true},
           Case{{.codec = "hevc", .profile = "MAIN 10", .pix_fmt = "yuv420p10le"}, false, true},
           Case{{.codec = "hevc", .profile = "Main 10", .pix_fmt = "yuv420p"}, false, false},
           Case{{.codec = "hevc", .profile = "Main", .pix_fmt = ""}, false, true},
           Case{{.codec = "mpeg4", .profile = "Simple", .pix_fmt = "yuv420p"}, false, false},
       }) {
    EXPECT_EQ(cards::VaapiDecodes(all, c.deinterlace, c.s), c.want) << c.s.codec << " " << c.s.profile << " "
                                                                   << c.s.pix_fmt << " " << c.s.interlaced;
  }
}

// ---- The card test -------------------------------------------------------------------------

TEST_F(VaapiTest, AnAlderLakeNCardIsAChainOfEightWithItsCost) {
  Card("0x8086", "0x46d1", "i915");
  const std::string engine = Fake(PassingCard());
  // One call runs the whole path: list the nodes, read the card's identity, try the abilities with
  // the engine and build the chain.
  std::vector<transcoding::Chain> chains = Engine(engine).Chains(Context());
  ASSERT_EQ(chains.size(), 1u);
  const transcoding::Chain& c = chains[0];
  EXPECT_EQ(c.kind, "vaapi");
  EXPECT_EQ(c.driver, "i915");
  EXPECT_EQ(c.label, "Intel \u00b7 renderD128");
  EXPECT_TRUE(c.integrated);
  const Hardware& hw = c.hardware;
  EXPECT_EQ(hw.name, "vaapi:/dev/dri/renderD128");
  EXPECT_EQ(hw.encoder, "h264_vaapi");
  // Eight conversions at once go together with a cost function. Another Intel device gets five and
  // no cost, as the edge cases below show.
  EXPECT_EQ(hw.max_encodes, 8);
  ASSERT_TRUE(hw.encode_cost);
  transcoding::Spec example;
  example.video_codec = "hevc";
  example.encode = VideoEncode{.width = 1920, .height = 1080, .source_width = 3840, .source_height = 2160,
                               .source_frame_rate = 24, .source_bit_depth = 10, .hw_decode = true};
  // The function stored in the chain must give the worked example's cost from the formula test.
  EXPECT_NEAR(hw.encode_cost(example), 0.1862, 0.00005);
  EXPECT_TRUE(hw.low_power && hw.low_power_hevc && hw.hybrid_decode && hw.frame_queue1);
  EXPECT_TRUE(hw.encodes_hevc);
  EXPECT_EQ(hw.encoder_hevc, "hevc_vaapi");
  EXPECT_EQ(hw.hevc_max_bitrate, 0);
  EXPECT_FALSE(hw.hevc_height16);
  EXPECT_TRUE(hw.keeps_hdr10 && hw.decodes_before_soft_tone_map && hw.tone_map);
  EXPECT_FALSE(hw.tone_map_needs_mastering);
  EXPECT_TRUE(hw.tone_filter_vulkan);
  EXPECT_FALSE(hw.tone_filter_vulkan_vaapi || hw.tone_filter_vulkan_vaapi_direct) << "tried only without the full chain";
  EXPECT_TRUE(hw.card_tone_dovi && hw.deinterlace_card && hw.encoder_qsv);
  EXPECT_EQ(hw.va_drivers, "quillmere") << "the Vulkan loader variable is in force";
  ASSERT_TRUE(hw.decodes);
  // The stored predicate has to combine the decoding tries with the deinterlacing try: 10-bit VP9
  // needs its own clip to have passed, and interlaced H.264 needs the card's deinterlacer.
  EXPECT_TRUE(hw.decodes(Source{.codec = "vp9", .profile = "Profile 2", .pix_fmt = "yuv420p10le"}));
  EXPECT_TRUE(hw.decodes(Source{.codec = "h264", .pix_fmt = "yuv420p", .bit_depth = 8, .interlaced = true}));

  // From here on the command lines themselves are checked. The fake engine accepts nearly
  // everything, so a wrong option would not show in the results above.
  const std::vector<std::string> calls = Calls();
  const std::string kf(kKeyFrames);
  EXPECT_TRUE(Holds(calls, "-nostdin -hide_banner -loglevel error -init_hw_device vaapi=va:/dev/dri/renderD128 "
                           "-filter_hw_device va -f lavfi -i testsrc2=size=320x240:rate=24 -frames:v 5 -vf "
                           "format=nv12,hwupload -c:v h264_vaapi -profile:v high -low_power 1 -rc_mode VBR -b:v 500000 "
                           "-maxrate 500000 -bufsize 1000000 -force_key_frames " + kf + " -f null -"));
  EXPECT_TRUE(Holds(calls, "-c:v hevc_vaapi -profile:v main -tag:v hvc1 -low_power 1"));
  EXPECT_TRUE(Holds(calls, "-vf format=nv12,hwupload,hwmap=derive_device=qsv,format=qsv -c:v h264_qsv"));
  // The picture is written out raw so that its brightness can be measured. The exit status would
  // not tell, since a filter can end well and still deliver black.
  EXPECT_TRUE(Holds(calls, "-i hdr10.mkv -frames:v 3 -vf scale_vaapi=w=320:h=240,procamp_vaapi=b=16,"
                           "tonemap_vaapi=format=nv12:p=bt709:t=bt709:m=bt709,hwdownload,format=nv12 -f rawvideo -y "
                           "hdr10.mkv.yuv"));
  // The full chain: decoding, scaling, tone mapping and encoding all stay on one Vulkan device
  // derived from the render node, with no download to memory in between.
  EXPECT_TRUE(Holds(calls, "-init_hw_device drm=dr:/dev/dri/renderD128 -init_hw_device vulkan=vk@dr -filter_hw_device "
                           "vk -hwaccel vulkan -hwaccel_device vk -hwaccel_output_format vulkan -i hevc10.mkv -frames:v 5 "
                           "-vf setparams=color_trc=smpte2084:color_primaries=bt2020:colorspace=bt2020nc,"
                           "scale_vulkan=w=320:h=180,tonemap_quillmere_vulkan=peak=1000:dynamic=1 -c:v h264_vulkan"));
  EXPECT_TRUE(Holds(calls, "-c:v hevc_vulkan"));
  // The pictures pass from VA-API to Quick Sync by mapping, with no copy through memory, so this
  // try covers the deinterlacer and the handover together.
  EXPECT_TRUE(Holds(calls, "-i h264.mkv -frames:v 5 -vf deinterlace_vaapi=rate=frame:auto=1,scale_vaapi=w=320:h=240:"
                           "format=nv12,hwmap=derive_device=qsv,format=qsv -c:v h264_qsv"));
  // Decoding is tried for each of these formats with the same filter and encoder, so a failure can
  // be put down to the format.
  for (const char* clip : {"av1.mkv", "mpeg2.mkv", "vp9.mkv", "vp9p2.mkv"}) {
    EXPECT_TRUE(Holds(calls, "-hwaccel_output_format vaapi -i " + std::string(clip) +
                                 " -frames:v 5 -vf scale_vaapi=w=320:h=240:format=nv12 -c:v h264_vaapi"))
        << clip;
  }
  // The card's runs get the Vulkan loader's Intel driver.
  EXPECT_TRUE(Holds(Envs(), " VK_LOADER_DRIVERS_SELECT=*intel*"));
  // The card folder is gone; the shader cache compiled by the Vulkan runs is kept.
  const std::string saved = cards::detail::SavedMesaCache();
  ASSERT_FALSE(saved.empty());
  // A comparison of the whole list: one leftover file of the detection would fail it.
  EXPECT_EQ(TempEntries(), std::vector<std::string>{path::Base(saved)});
  EXPECT_TRUE(path::Base(saved).starts_with("quillmere-mesa-"));
  EXPECT_TRUE(fs::exists(saved + "/index"));
  // The copy holds compiled code that later runs load, so it is open to its owner alone, whatever
  // modes the engine used.
  EXPECT_EQ(Mode(saved), 0700u);
  EXPECT_EQ(Mode(saved + "/index"), 0600u);
}

TEST_F(VaapiTest, DetectionEdgeCases) {
  // Each case puts its own rules before the passing ones, so one answer changes and check sees
  // what follows from it. The calls are passed along because some cases are about a try that must
  // not be made.
  struct Case {
    std::string name;
    std::vector<FakeRule> first;  // rules before the passing ones
    std::string vendor = "0x8086", device = "0x46d1", driver = "i915";
    std::function<void(const Hardware&, const std::vector<std::string>& calls)> check;
  };
  const Source h264{.codec = "h264", .pix_fmt = "yuv420p", .bit_depth = 8};
  const Source hevc10{.codec = "hevc", .profile = "Main 10", .pix_fmt = "yuv420p10le"};
  const std::vector<Case> cases = {
      {"another Intel device", {}, "0x8086", "0x4680", "i915",
       [](const Hardware& hw, const auto&) {
         EXPECT_EQ(hw.max_encodes, 5);
         EXPECT_FALSE(hw.encode_cost);
       }},
      {"low-power encode fails", {{1, "", "-profile:v high -low_power 1 -rc_mode"}}, "0x8086", "0x46d1", "i915",
       [](const Hardware& hw, const auto& calls) {
         EXPECT_FALSE(hw.low_power || hw.low_power_hevc);
         // Without low-power encoding the limit falls to four, on any of these devices the lowest.
         EXPECT_EQ(hw.max_encodes, 4);
         EXPECT_FALSE(hw.encode_cost) << "no cost even on Alder Lake-N";
         EXPECT_FALSE(Holds(calls, "-tag:v hvc1 -low_power 1")) << "no HEVC low-power check";
       }},
      {"HEVC 10-bit without 8-bit", {{1, "", "-y hevc.mkv"}}, "0x8086", "0x46d1", "i915",
       [&](const Hardware& hw, const auto&) {
         // The rule fails the making of the 8-bit HEVC clip. The 10-bit abilities and the tone
         // mappings that build on HEVC are then withheld, although their own runs would pass.
         EXPECT_FALSE(hw.encodes_hevc || hw.keeps_hdr10 || hw.tone_map || hw.decodes_before_soft_tone_map);
         EXPECT_FALSE(hw.tone_filter_vulkan || hw.tone_filter_vulkan_vaapi || hw.tone_filter_vulkan_vaapi_direct);
         EXPECT_FALSE(hw.card_tone_dovi);
         ASSERT_TRUE(hw.decodes);
         EXPECT_FALSE(hw.decodes(hevc10));
         // H.264 is judged by its own clip and is not affected.
         EXPECT_TRUE(hw.decodes(h264));
       }},
      {"VP9 fails", {{1, "", "-i vp9.mkv"}}, "0x8086", "0x46d1", "i915",
       [](const Hardware& hw, const auto& calls) {
         // The 10-bit clip is not even tried when plain VP9 fails, which saves a run that could
         // not count.
         EXPECT_FALSE(Holds(calls, "vp9p2.mkv"));
         EXPECT_FALSE(hw.decodes(Source{.codec = "vp9", .profile = "Profile 2", .pix_fmt = "yuv420p10le"}));
       }},
      {"AV1 only",
       {{1, "", "-y h264.mkv"}, {1, "", "-y hevc.mkv"}, {1, "", "-y hevc10.mkv"}, {1, "", "-i mpeg2.mkv"},
        {1, "", "-i vp9.mkv"}},
       "0x8086", "0x46d1", "i915",
       [&](const Hardware& hw, const auto&) {
         // The predicate exists as soon as one format can be decoded, even when H.264 cannot.
         ASSERT_TRUE(hw.decodes);
         EXPECT_TRUE(hw.decodes(Source{.codec = "av1", .profile = "Main", .pix_fmt = "yuv420p"}));
         EXPECT_TRUE(hw.decodes(Source{.codec = "av1", .profile = "Main", .pix_fmt = "yuv420p10le"}));
         // The codec alone is not enough: this profile and its full-colour pixel format are
         // refused.
         EXPECT_FALSE(hw.decodes(Source{.codec = "av1", .profile = "High", .pix_fmt = "yuv444p"}));
         EXPECT_FALSE(hw.decodes(h264));
         EXPECT_FALSE(hw.decodes(Source{.codec = "mpeg2video", .profile = "Main", .pix_fmt = "yuv420p"}));
         EXPECT_FALSE(hw.deinterlace_card) << "tried only with H.264";
       }},
      {"no deinterlacing", {{1, "", "deinterlace_vaapi"}}, "0x8086", "0x46d1", "i915",
       [&](const Hardware& hw, const auto&) {
         EXPECT_FALSE(hw.deinterlace_card);
         EXPECT_TRUE(hw.encoder_qsv);
         Source interlaced = h264;
         interlaced.interlaced = true;
         // Without the card's deinterlacer an interlaced source must not be decoded on the card,
         // even though plain H.264 still is.
         EXPECT_FALSE(hw.decodes(interlaced));
       }},
      {"amdgpu", {}, "0x1002", "0x73bf", "amdgpu",
       [](const Hardware& hw, const auto&) {
         // On this driver HEVC has a top bit rate of 6000000; on the Intel card the same field is
         // 0.
         EXPECT_EQ(hw.hevc_max_bitrate, 6000000);
         EXPECT_EQ(hw.max_encodes, 5);
       }},
      {"card tone mapping needs mastering", {{0, "", "bare.mkv.yuv", 16}}, "0x8086", "0x46d1", "i915",
       [](const Hardware& hw, const auto&) { EXPECT_TRUE(hw.tone_map && hw.tone_map_needs_mastering); }},
      {"Vulkan on VA-API frames, back directly", {{1, "", "h264_vulkan"}}, "0x8086", "0x46d1", "i915",
       [](const Hardware& hw, const auto& calls) {
         // The rule breaks the Vulkan encoder and nothing else. Tone mapping falls back to Vulkan
         // on VA-API frames, with the result mapped straight back for the card's own encoder.
         EXPECT_FALSE(hw.tone_filter_vulkan);
         EXPECT_TRUE(hw.tone_filter_vulkan_vaapi_direct && hw.tone_filter_vulkan_vaapi);
         EXPECT_FALSE(hw.tone_map || hw.tone_map_needs_mastering) << "the card's own tone filter is not offered";
         EXPECT_FALSE(Holds(calls, "hwupload=derive_device=vaapi")) << "no second try";
         EXPECT_TRUE(Holds(calls, "tonemap_quillmere_vulkan=peak=1000:dynamic=1:vaapi_out=1,hwmap=derive_device=vaapi,"
                                  "format=vaapi,hwmap=derive_device=qsv,format=qsv -c:v h264_qsv"))
             << "the Quick Sync try";
         EXPECT_TRUE(hw.encoder_qsv && hw.card_tone_dovi);
       }},
      {"a black picture back from Vulkan", {{1, "", "h264_vulkan"}, {0, "", "vk-vaapi.mp4.gray", 0}}, "0x8086",
       "0x46d1", "i915",
       [](const Hardware& hw, const auto& calls) {
         // The run ends well, but its picture has brightness 0, so both ways through VA-API frames
         // are rejected by measurement.
         EXPECT_FALSE(hw.tone_filter_vulkan_vaapi || hw.tone_filter_vulkan_vaapi_direct);
         EXPECT_TRUE(Holds(calls, "hwdownload,format=nv12,hwupload=derive_device=vaapi")) << "tried through memory";
         // With no Vulkan way left, the card's own tone mapping is offered after all.
         EXPECT_TRUE(hw.tone_map);
         // Whether the Vulkan filter can reshape Dolby Vision is not asked when the filter cannot
         // be used.
         EXPECT_FALSE(Holds(calls, "filter=tonemap_quillmere_vulkan"));
         EXPECT_TRUE(cards::detail::SavedMesaCache().empty()) << "no Vulkan ability, no shader cache";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // State of one case must not reach the next: the last one expects no saved shader cache, and
    // earlier ones can leave one.
    cards::detail::ResetDrivers();
    Card(c.vendor, c.device, c.driver);
    const std::string engine = Fake(testing::RulesBefore(c.first, PassingCard()));
    Hardware hw = cards::VaapiOn(Context(), engine, kNode);
    // Fatal on purpose: if the card was not accepted at all, the single abilities say nothing.
    ASSERT_EQ(hw.name, "vaapi:" + kNode);
    c.check(hw, Calls());
  }
}

TEST_F(VaapiTest, ACardThatEncodesNothingIsNoChain) {
  Card("0x8086", "0x46d1", "i915");
  // The rule matches the encoder's name and so fails both the low-power and the normal try.
  const std::string engine = Fake(testing::RulesBefore({{1, "", "h264_vaapi"}}, PassingCard()));
  EXPECT_TRUE(cards::VaapiOn(Context(), engine, kNode).name.empty());
  EXPECT_EQ(Calls().size(), 2u) << "low-power, then normal";
  // The working folder is removed on this early way out too.
  EXPECT_TRUE(TempEntries().empty());
  // A node driven by the NVIDIA driver is the NVIDIA detection's.
  cards::detail::SetVaapiDriver([](const std::string&) { return std::string("nvidia"); });
  Fake(PassingCard());
  EXPECT_TRUE(Engine(engine).VaapiChains(Context()).empty());
  // Fake has just emptied the log, so this shows that the node was passed over before any engine
  // run.
  EXPECT_TRUE(Calls().empty());
}

TEST_F(VaapiTest, DriversBesideTheEngineThatNoCardTakesGiveWayToTheSystems) {
  // The engine as delivered: <root>/bin/ffmpeg with the Intel media driver in <root>/lib/dri.
  const std::string root = dir_.Join("engine");
  // The script written by Fake lies in engine/bin, so this folder makes it look like a delivered
  // engine.
  fs::create_directories(root + "/lib/dri");
  std::ofstream(root + "/lib/dri/iHD_drv_video.so") << "driver";
  // The folder is worked out from the engine's path: two steps up from the program, then lib/dri.
  EXPECT_EQ(cards::EngineDrivers(root + "/bin/ffmpeg"), root + "/lib/dri");
  EXPECT_EQ(cards::EngineDrivers("bin/ffmpeg"), std::nullopt) << "a relative path";
  EXPECT_EQ(cards::EngineDrivers(dir_.Join("other/bin/ffmpeg")), std::nullopt);
  Card("0x1002", "0x73bf", "amdgpu");

  // Every run with the delivered drivers fails: the cards are listed again with the system's.
  const std::string engine = Fake(testing::RulesBefore({{1, "", "LIBVA_DRIVERS_PATH=" + root + "/lib/dri:"}}, PassingCard()));
  // The rule above looks at the environment of a run. With the delivered drivers in the search
  // path each try fails and no card is found, so the listing is repeated without them and
  // succeeds.
  std::vector<transcoding::Chain> chains = Engine(engine).Chains(Context());
  ASSERT_EQ(chains.size(), 1u);
  EXPECT_EQ(chains[0].hardware.va_drivers, "system");
  EXPECT_EQ(chains[0].label, "AMD \u00b7 renderD128");
  EXPECT_EQ(chains[0].capacity, 3.5) << "integrated amdgpu";
  EXPECT_TRUE(EngineEnvironment().empty()) << "the system's drivers stay in force";
  // Proof that the delivered drivers were really tried first, and not skipped.
  EXPECT_TRUE(Holds(Envs(), " LIBVA_DRIVERS_PATH=" + root + "/lib/dri:"));

  // Drivers that the card takes stay in force, for the launcher too.
  Fake(PassingCard());
  // The choice is made anew by each listing: the earlier fallback to the system's drivers does not
  // stick.
  chains = Engine(engine).Chains(Context());
  ASSERT_EQ(chains.size(), 1u);
  EXPECT_EQ(chains[0].hardware.va_drivers, "quillmere");
  // The delivered folder comes first and the system's folders follow, so a card without a
  // delivered driver can still find one.
  const std::string search =
      root + "/lib/dri:/usr/lib/x86_64-linux-gnu/dri:/usr/lib64/dri:/usr/lib/dri:/usr/local/lib/dri";
  EXPECT_EQ(EngineEnvironment(),
            (std::vector<std::string>{"LIBVA_DRIVERS_PATH=" + search, "ONEVPL_SEARCH_PATH=" + root + "/lib"}));
  // The launcher works out the variables again from the engine and the search path. If the two
  // results differed, a confined conversion would run with other drivers than the ones tested.
  EXPECT_EQ(mediaexec::VADriversEnv(engine, search), EngineEnvironment()) << "the launcher's check passes it on";
  // The drivers are chosen for the whole process; giving none empties the environment again.
  cards::UseDrivers(std::nullopt);
  EXPECT_TRUE(EngineEnvironment().empty());
}

TEST_F(VaapiTest, TheManagerLogsTheCardChain) {
  Card("0x8086", "0x46d1", "i915");
  const std::string engine = Fake(PassingCard());
  // The log and its lock are declared before the manager and so outlive it, in case it still
  // writes while being destroyed.
  std::ostringstream log;
  std::mutex mu;
  transcoding::Options o;
  o.dir = dir_.Join("conv");
  o.logger = logging::NewWith(
      [&](std::string_view line) {
        // The manager may log from more than one thread, and a string stream has no locking of its
        // own.
        std::lock_guard lock(mu);
        log << line;
        return Status();
      },
      "json", nullptr, nullptr);
  o.available_memory = [] { return int64_t{0}; };
  Result<std::shared_ptr<transcoding::Manager>> m = transcoding::NewManager(std::make_shared<Engine>(engine), o);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_TRUE((*m)->CanEncodeVideo());
  (*m)->Shutdown();
  // Read after Shutdown, and still under the lock that the writer takes.
  std::lock_guard lock(mu);
  const std::string text = log.str();
  EXPECT_NE(text.find(R"("msg":"transcoding: chain found","name":"vaapi:/dev/dri/renderD128",)"
                      R"("label":"Intel · renderD128","driver":"i915","integrated":true,"max_encodes":8,)"),
            std::string::npos)
      << text;
}

// ---- Vulkan tone mapping -------------------------------------------------------------------

TEST(VulkanPredicatesTest, Table) {
  // A complete description of tone mapping by Vulkan on a VA-API card. Each row changes as little
  // as it can, so the answer can be put down to that change.
  const VideoEncode base{.hw_decode = true, .soft_tone_map = true, .tone_filter = true,
                         .hardware = "vaapi:/dev/dri/renderD128", .card_tones = true};
  struct Case {
    std::string name;
    std::function<void(VideoEncode&)> change;
    bool card, vaapi;
  };
  // The two answers exclude each other: no row has both. The fourth row shows that Dolby Vision
  // rules the chain out just as long as the card cannot reshape it, and the fifth that the
  // hardware name needs the colon before the node.
  for (const Case& c : {
           Case{"full Vulkan chain", [](VideoEncode&) {}, true, false},
           Case{"on VA-API frames", [](VideoEncode& e) { e.card_tones_vaapi = true; }, false, true},
           Case{"Dolby Vision the card cannot reshape", [](VideoEncode& e) { e.tone_dovi = true; }, false, false},
           Case{"Dolby Vision the card reshapes",
                [](VideoEncode& e) { e.tone_dovi = e.card_tones_dovi = true; }, true, false},
           Case{"\"vaapi\" without colon", [](VideoEncode& e) { e.hardware = "vaapi"; }, false, false},
           Case{"nvidia", [](VideoEncode& e) { e.hardware = "nvidia"; }, false, false},
           Case{"deinterlacing", [](VideoEncode& e) { e.deinterlace = true; }, false, false},
           Case{"burn-in", [](VideoEncode& e) { e.burn_subtitle = 2; }, false, false},
           Case{"card tones clear", [](VideoEncode& e) { e.card_tones = false; }, false, false},
       }) {
    VideoEncode e = base;
    c.change(e);
    EXPECT_EQ(cards::VulkanCardTones(e), c.card) << c.name;
    EXPECT_EQ(cards::VulkanVAAPITones(e), c.vaapi) << c.name;
  }
}

TEST_F(VaapiTest, VulkanTries) {
  const std::string folder = dir_.Join("work");
  fs::create_directories(folder);
  // The HEVC encoder on Vulkan fails, while the H.264 one passes.
  const Engine engine(Fake(testing::RulesBefore({{1, "", "hevc_vulkan"}}, PassingCard())));
  // Without the HEVC flag only the H.264 run counts.
  EXPECT_TRUE(cards::VulkanTonesWork(engine, Context(), folder, kNode, "hevc10.mkv", false));
  EXPECT_FALSE(Holds(Calls(), "hevc_vulkan"));
  // One call in all: the HEVC run was left out, not run and ignored.
  EXPECT_EQ(Calls().size(), 1u);
  // With the flag set the failing HEVC run counts, although H.264 still passes.
  EXPECT_FALSE(cards::VulkanTonesWork(engine, Context(), folder, kNode, "hevc10.mkv", true));

  // The Quick Sync try through memory hands over without "format=vaapi".
  Fake(PassingCard());
  VideoEncode qsv{.qsv = true};
  EXPECT_TRUE(cards::VulkanVAAPITonesTry(engine, Context(), folder, kNode, "hevc10.mkv", false, qsv));
  std::vector<std::string> calls = Calls();
  // The way through memory: after tone mapping the picture is downloaded, uploaded to VA-API and
  // then mapped to Quick Sync.
  EXPECT_TRUE(Holds(calls, "-init_hw_device vaapi=va:/dev/dri/renderD128 -filter_hw_device va -hwaccel vaapi "
                           "-hwaccel_device va -hwaccel_output_format vaapi -i hevc10.mkv -frames:v 5 -vf "
                           "setparams=color_trc=smpte2084:color_primaries=bt2020:colorspace=bt2020nc,"
                           "scale_vaapi=w=320:h=240:format=p010,hwmap=derive_device=vulkan,"
                           "tonemap_quillmere_vulkan=peak=1000:dynamic=1,hwdownload,format=nv12,"
                           "hwupload=derive_device=vaapi,hwmap=derive_device=qsv,format=qsv -c:v h264_qsv"));
  EXPECT_FALSE(Holds(calls, "format=vaapi,"));
  // The first frame of the encoded file is turned into raw grey, so the measured picture is the
  // one that came out of the encoder.
  EXPECT_TRUE(Holds(calls, "-i vk-vaapi.mp4 -frames:v 1 -vf format=gray -f rawvideo -y vk-vaapi.mp4.gray"));
  // Both outputs must be lit; a black HEVC picture fails the try.
  Fake(testing::RulesBefore({{0, "", "vk-vaapi-hevc.mp4.gray", 32}}, PassingCard()));
  // A mean of 32 still counts as black and 33, tried below, counts as lit. The H.264 picture keeps
  // the brightness of 200 from the passing rules, so the HEVC one decides.
  EXPECT_FALSE(cards::VulkanVAAPITonesTry(engine, Context(), folder, kNode, "hevc10.mkv", true, VideoEncode{}));
  EXPECT_TRUE(Holds(Calls(), "-c:v hevc_vaapi -profile:v main -tag:v hvc1 -rc_mode VBR -b:v 500000"));
  Fake(testing::RulesBefore({{0, "", "vk-vaapi-hevc.mp4.gray", 33}}, PassingCard()));
  EXPECT_TRUE(cards::VulkanVAAPITonesTry(engine, Context(), folder, kNode, "hevc10.mkv", true, VideoEncode{}));
}

// ---- The Mesa shader cache -----------------------------------------------------------------

std::string MesaFolder(const std::string& folder) {
  // One file at the top and one in a subfolder, so that a copy which does not descend into folders
  // is noticed. The folder is returned so that the call can stand as an argument.
  const std::string cache = folder + "/.cache/mesa_shader_cache";
  fs::create_directories(cache + "/ab");
  std::ofstream(cache + "/index") << "index";
  std::ofstream(cache + "/ab/shader") << "shader";
  return folder;
}

TEST_F(VaapiTest, KeepingAndSeedingTheShaderCache) {
  // Nothing has been saved yet, so there is nothing to copy, and the folder must not be created
  // either.
  cards::SeedMesaCache(dir_.Join("nothing"));
  EXPECT_FALSE(fs::exists(dir_.Join("nothing")));

  cards::KeepMesaCache(MesaFolder(dir_.Join("card1")));
  const std::string first = cards::detail::SavedMesaCache();
  ASSERT_FALSE(first.empty());
  // Folders and files below the top get private modes too.
  EXPECT_EQ(Mode(first + "/ab"), 0700u);
  EXPECT_EQ(Mode(first + "/ab/shader"), 0600u);
  cards::KeepMesaCache(MesaFolder(dir_.Join("card2")));
  // The new copy gets a path of its own instead of being written over the old one.
  EXPECT_NE(cards::detail::SavedMesaCache(), first);
  EXPECT_FALSE(fs::exists(first)) << "the replaced copy is removed";
  // A cache folder reached through a link is not taken.
  fs::create_directories(dir_.Join("card3"));
  // The link leads to a perfectly good cache, so the refusal is due to the link and not to the
  // content.
  fs::create_directory_symlink(dir_.Join("card1/.cache"), dir_.Join("card3/.cache"));
  const std::string kept = cards::detail::SavedMesaCache();
  cards::KeepMesaCache(dir_.Join("card3"));
  EXPECT_EQ(cards::detail::SavedMesaCache(), kept);
  // Two caches were kept and one refused, and a single copy remains.
  EXPECT_EQ(TempEntries(), std::vector<std::string>{path::Base(kept)});

  // A Vulkan tone-mapping conversion starts with a private copy; others get none.
  const std::string engine = Fake({{0, "ffmpeg version 7.1", "-version"}, {0, "", ""}});
  std::ofstream(dir_.Join("film.mkv")) << "not really a film";
  transcoding::Spec spec;
  spec.root = dir_.path();
  spec.rel_path = "film.mkv";
  spec.video_index = 0;
  spec.video_codec = "hevc";
  spec.encode = VideoEncode{.width = 320, .height = 240, .bitrate = 500000, .tone_map = true, .hw_decode = true,
                            .soft_tone_map = true, .tone_peak_nits = 1000, .tone_filter = true,
                            .hardware = "vaapi:" + kNode, .card_tones = true, .card_tones_vaapi = true};
  // Both rounds use the same spec apart from card_tones, which decides whether the tone mapping
  // runs on Vulkan and so whether a shader cache is of use.
  for (bool vulkan : {true, false}) {
    const std::string run = dir_.Join(vulkan ? "run-vulkan" : "run-plain");
    fs::create_directories(run);
    spec.encode->card_tones = vulkan;
    Result<std::shared_ptr<transcoding::Run>> started = Engine(engine).Start(Context(), spec, run);
    ASSERT_TRUE(started) << started.error().Message();
    (void)(*started)->Err();
    EXPECT_EQ(fs::exists(run + "/.cache/mesa_shader_cache/ab/shader"), vulkan);
    if (vulkan) {
      EXPECT_EQ(Mode(run + "/.cache"), 0700u);
      // The copy in the run folder is as private as the saved one as long as no media service is
      // set.
      EXPECT_EQ(Mode(run + "/.cache/mesa_shader_cache/ab/shader"), 0600u);
    }
  }

  // A copy that fails leaves no ".cache".
  const std::string broken = dir_.Join("broken");
  // A plain file stands where the cache folder should go. A saved cache exists at this point, so
  // the copy is really attempted, and the half-made folder is removed when it fails.
  fs::create_directories(broken + "/.cache");
  std::ofstream(broken + "/.cache/mesa_shader_cache") << "in the way";
  cards::SeedMesaCache(broken);
  EXPECT_FALSE(fs::exists(broken + "/.cache"));
}

TEST_F(VaapiTest, UnderTheMediaServiceTheCopyIsSharedWithItsGroupOnly) {
  const gid_t group = geteuid() == 0 ? 4321 : getgid();  // the superuser may hand files to any group
  // With a service socket and a group published, engine runs belong to a process that reaches the
  // run folder through that group.
  auto cfg = std::make_shared<mediaexec::ConfineConfig>();
  cfg->service = dir_.Join("media.sock");
  cfg->service_gid = static_cast<int>(group);
  mediaexec::detail::Publish(cfg);
  cards::KeepMesaCache(MesaFolder(dir_.Join("card")));
  const std::string saved = cards::detail::SavedMesaCache();
  ASSERT_FALSE(saved.empty());
  EXPECT_EQ(Mode(saved), 0700u) << "the saved cache stays private";
  EXPECT_EQ(Mode(saved + "/index"), 0600u);

  const std::string run = dir_.Join("run");
  fs::create_directories(run);
  // A strict mask takes the group's rights from newly made files. The wider modes expected below
  // therefore have to be set explicitly, not left to the mode given at creation.
  const mode_t old = umask(0077);
  cards::SeedMesaCache(run);
  // The mask holds for the whole process, so it is put back before any check.
  umask(old);
  struct stat st {};
  for (const std::string& folder : {run + "/.cache", run + "/.cache/mesa_shader_cache", run + "/.cache/mesa_shader_cache/ab"}) {
    // The group gets full access to the folders and others get none. The group must be right at
    // each level, since one closed folder would cut off all below it.
    EXPECT_EQ(Mode(folder), 0770u) << folder;
    lstat(folder.c_str(), &st);
    EXPECT_EQ(st.st_gid, group) << folder;
  }
  for (const std::string& file : {run + "/.cache/mesa_shader_cache/index", run + "/.cache/mesa_shader_cache/ab/shader"}) {
    EXPECT_EQ(Mode(file), 0660u) << file;
    // lstat looks at the entry itself, so a link put in place of a copied file would not pass for
    // it.
    lstat(file.c_str(), &st);
    EXPECT_EQ(st.st_gid, group) << file;
  }
}

}  // namespace
}  // namespace quillmere::ffmpeg
