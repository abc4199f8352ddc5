// VA-API detection: what a card reached through its DRM render node can encode, decode,
// keep and tone-map, each ability proven by a short engine run on tiny pictures; the driver
// choice (the VA drivers delivered beside the engine, else the system's), the readers of the
// machine's render nodes and card identity, the Alder Lake-N cost, the lit-picture check,
// and the Mesa shader cache kept from detection for the Vulkan tone-mapping conversions.
#include <glob.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "base/path.h"
#include "base/strings.h"
#include "platform/mediaexec/confine.h"
#include "platform/mediaexec/mediaexec.h"
#include "transcoding/ffmpeg/cards.h"
#include "transcoding/ffmpeg/detect.h"
#include "transcoding/ffmpeg/ffmpeg.h"

namespace quillmere::ffmpeg {

using transcoding::Source;
using transcoding::VideoEncode;

namespace cards {
namespace {

using List = std::vector<std::string>;

// The explicit nv12 also brings 10-bit pictures down to 8 bits before the H.264 encode that ends
// the decode checks.
constexpr std::string_view kScale320 = "scale_vaapi=w=320:h=240:format=nv12";
// rate=frame gives one picture per frame rather than one per field, and auto=1 leaves frames not
// marked as interlaced alone.
constexpr std::string_view kDeinterlace = "deinterlace_vaapi=rate=frame:auto=1,scale_vaapi=w=320:h=240:format=nv12";
// The luma plane of one 320x240 NV12 picture.
constexpr int64_t kLuma320 = 320 * 240;

// Where the machine is read; tests replace the pieces.
struct Machine {
  // Guards the three members below. Readers copy a member under the lock and use the copy after
  // releasing it.
  std::mutex mu;
  std::function<List()> render_nodes;
  std::function<std::string(const std::string&)> driver;
  std::string sysfs = "/sys";
};
// Allocated once and never freed, so a thread still running at exit cannot meet a destroyed mutex.
Machine& TheMachine() {
  static auto* m = new Machine();
  return *m;
}

// The process-wide driver state: each value is replaced whole and read as one snapshot.
struct DriverState {
  // A null pointer means that nothing is set. Lists are never changed once stored, so a reader may
  // keep its snapshot while another thread stores a new one.
  std::atomic<std::shared_ptr<const List>> va, vulkan;
  std::atomic<std::shared_ptr<const std::string>> mesa;  // the saved shader cache's folder
};
DriverState& Drivers() {
  static auto* s = new DriverState();
  return *s;
}

List GlobRenderNodes() {
  List out;
  glob_t g{};
  // No match is an error return of glob and gives an empty list. The zeroed struct makes globfree
  // valid in that case too.
  if (::glob("/dev/dri/renderD*", 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  return out;
}

// The folder of a node's card under the sysfs root.
std::string CardFolder(const std::string& node) {
  // "/dev/dri/renderD128" becomes "/sys/class/drm/renderD128/device" under the default root.
  // SysfsRoot takes the machine's lock, so this must not be called with that lock held.
  return path::JoinPath(detail::SysfsRoot(), "class", "drm", path::Base(node), "device");
}

// A file of the card's folder, blanks trimmed; empty when it cannot be read.
std::string CardFile(const std::string& node, const char* name) {
  std::ifstream in(path::JoinPath(CardFolder(node), name));
  if (!in) return "";
  std::ostringstream text;
  text << in.rdbuf();
  if (in.bad()) return "";
  return std::string(strings::TrimSpace(text.str()));
}

// "driver" is a link into the bus's driver folder, and the last part of its target is the name,
// such as "i915" or "amdgpu". A link that cannot be resolved gives an empty name.
std::string SysfsDriver(const std::string& node) {
  char buf[PATH_MAX];
  if (::realpath(path::JoinPath(CardFolder(node), "driver").c_str(), buf) == nullptr) return "";
  return path::Base(buf);
}

// lstat does not follow links, so a link to a folder does not count as one.
bool IsFolder(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// ---- The machine ---------------------------------------------------------------------------

std::vector<std::string> RenderNodes() {
  std::function<List()> list;
  {
    std::lock_guard lock(TheMachine().mu);
    list = TheMachine().render_nodes;
  }
  // Called outside the lock, so a replaced function may itself use the setters.
  return list ? list() : GlobRenderNodes();
}

std::string CardVendor(const std::string& node) { return CardFile(node, "vendor"); }
// Lower case, because IsAlderLakeN compares with lower-case identifiers.
std::string CardDevice(const std::string& node) { return strings::ToLower(CardFile(node, "device")); }

std::string VaapiDriver(const std::string& node) {
  std::function<std::string(const std::string&)> driver;
  {
    std::lock_guard lock(TheMachine().mu);
    driver = TheMachine().driver;
  }
  return driver ? driver(node) : SysfsDriver(node);
}

// The vendor is checked first, since device numbers have a meaning only within one vendor (0x8086
// is Intel).
bool IsAlderLakeN(const std::string& node) {
  if (CardVendor(node) != "0x8086") return false;
  const std::string device = CardDevice(node);
  for (const char* id : {"0x46d0", "0x46d1", "0x46d2", "0x46d3", "0x46d4"}) {
    if (device == id) return true;
  }
  return false;
}

// The cost grows with the frame rate, the source's megapixels (decoding) and the output's (scaling
// and encoding). 10-bit HEVC from 3840x2160 at 30 frames to 1920x1080 has s = 8.2944 and o =
// 2.0736, so VA-API costs 30 * (0.466 * 8.2944 + 1.8404 * 2.0736) / 1000 / 0.99, about 0.233.
double N100Cost(const transcoding::Spec& spec) {
  if (!spec.encode) return 0;
  const VideoEncode& e = *spec.encode;
  // Card-decoded HEVC without extra work on the way: the measured case, with no floor.
  const bool plain = e.source_width > 0 && e.source_height > 0 && e.source_frame_rate > 0 &&
                     e.source_bit_depth > 0 && spec.video_codec == "hevc" && e.hw_decode && !e.hevc &&
                     !e.keep_hdr && !e.deinterlace && !e.burn_subtitle && (!e.tone_map || VulkanVAAPITones(e));
  // An unknown source size counts as 3840x2160, so missing data raises the estimate rather than
  // lowering it. The cast comes before the multiplication, which therefore cannot overflow an int.
  const double s = e.source_width > 0 && e.source_height > 0
                       ? static_cast<double>(e.source_width) * e.source_height / 1e6
                       : 3840.0 * 2160 / 1e6;
  const double r = e.source_frame_rate > 0 ? e.source_frame_rate : 30;
  const double o = static_cast<double>(std::max(e.width, 1)) * std::max(e.height, 1) / 1e6;
  // An unknown depth takes the higher factor, as 10-bit does.
  const double d = e.source_bit_depth >= 1 && e.source_bit_depth <= 8 ? 0.408 : 0.466;
  const double k = e.qsv ? 1.72 : 1.8404;
  // The output counts as at least a quarter of the source's pixels, so scaling a large picture
  // down to a tiny one does not look almost free.
  const double cost = r * (d * s + k * std::max(o, 0.25 * s)) / 1000 / 0.99;
  // Work outside the plain case is never estimated below 0.2: H.264 at 1920x1080, 8 bits and 24
  // frames, kept at that size, computes to about 0.113 and is raised.
  return plain ? cost : std::max(cost, 0.2);
}

// ---- The driver choice ---------------------------------------------------------------------

std::optional<std::string> EngineDrivers(const std::string& engine) {
  // Goes from the engine's folder to the one beside it: "/opt/x/bin/ffmpeg" gives
  // "/opt/x/lib/dri". An engine named without an absolute path has no such place, and the system's
  // drivers remain in use.
  if (!engine.starts_with("/")) return std::nullopt;
  const std::string folder = path::JoinPath(path::Dir(path::Dir(engine)), "lib", "dri");
  std::error_code ec;
  if (!std::filesystem::exists(path::JoinPath(folder, "iHD_drv_video.so"), ec)) return std::nullopt;
  return folder;
}

void UseDrivers(const std::optional<std::string>& folder) {
  if (!folder || folder->empty()) {
    Drivers().va.store(nullptr);
    return;
  }
  // Only folders the launcher admits: the delivered one, then the system's.
  List search = {*folder};
  search.insert(search.end(), mediaexec::SystemDriverFolders().begin(), mediaexec::SystemDriverFolders().end());
  // The second variable names the parent of the driver folder: for "/opt/x/lib/dri" it is
  // "/opt/x/lib".
  Drivers().va.store(std::make_shared<const List>(
      List{"LIBVA_DRIVERS_PATH=" + strings::Join(search, ":"), "ONEVPL_SEARCH_PATH=" + path::Dir(*folder)}));
}

// On an Intel card the Vulkan loader is limited to driver manifests whose names contain "intel".
// The other branch must clear the value, or the filter of a node tested earlier would hide this
// card's driver. The choice holds for the whole process, so the last call wins.
void UseVulkanDriver(const std::string& node) {
  if (CardVendor(node) == "0x8086") {
    Drivers().vulkan.store(std::make_shared<const List>(List{"VK_LOADER_DRIVERS_SELECT=*intel*"}));
  } else {
    Drivers().vulkan.store(nullptr);
  }
}

// The two lists are loaded one after the other, so a change between the loads can pair an old list
// with a new one.
std::vector<std::string> DriverEnvironment() {
  List out;
  if (std::shared_ptr<const List> va = Drivers().va.load()) out = *va;
  if (std::shared_ptr<const List> vk = Drivers().vulkan.load()) out.insert(out.end(), vk->begin(), vk->end());
  return out;
}

// ---- Lit pictures --------------------------------------------------------------------------

double MeanLuma(const std::string& file, int64_t n) {
  // Every failure here returns 0, which callers comparing with a threshold read as a dark picture.
  if (n < 1) return 0;
  std::ifstream in(file, std::ios::binary);
  if (!in) return 0;
  std::string bytes(static_cast<size_t>(n), '\0');
  in.read(bytes.data(), n);
  // A file shorter than n is a picture cut short and is not averaged; bytes beyond n are ignored.
  if (in.gcount() < n) return 0;
  uint64_t sum = 0;
  for (char c : bytes) sum += static_cast<unsigned char>(c);
  return static_cast<double>(sum) / static_cast<double>(n);
}

// Decodes one frame to grey, one byte per pixel, so the size of the file is also the number of
// pixels to average. An empty file gives a mean of 0 and fails.
bool SelfTestLit(const Engine& engine, const Context& ctx, const std::string& folder, const std::string& file) {
  const std::string gray = file + ".gray";
  if (!engine.SelfTestIn(ctx, folder, {"-i", file, "-frames:v", "1", "-vf", "format=gray"},
                         {"-f", "rawvideo", "-y", gray})) {
    return false;
  }
  const std::string written = path::JoinPath(folder, gray);
  std::error_code ec;
  const auto size = std::filesystem::file_size(written, ec);
  if (ec) return false;
  return MeanLuma(written, static_cast<int64_t>(size)) > 32;
}

// ---- The Mesa shader cache -----------------------------------------------------------------

void KeepMesaCache(const std::string& folder) {
  // Under confinement the engine's home is its working folder, where Mesa keeps its cache.
  const std::string dot = path::JoinPath(folder, ".cache");
  const std::string cache = path::JoinPath(dot, "mesa_shader_cache");
  // Both levels are tested, since lstat refuses a link only in the last part of a path.
  if (!IsFolder(dot) || !IsFolder(cache)) return;
  const std::string saved = MakeTempFolder("quillmere-mesa-");
  if (saved.empty()) return;
  std::error_code ec;
  // A partial copy is deleted and the cache saved earlier stays in use.
  if (!CopyCache(cache, saved, "", false)) {
    std::filesystem::remove_all(saved, ec);
    return;
  }
  // The new folder is published before the old one is deleted, so a later load cannot return the
  // deleted path.
  std::shared_ptr<const std::string> old = Drivers().mesa.exchange(std::make_shared<const std::string>(saved));
  if (old) std::filesystem::remove_all(*old, ec);
}

void SeedMesaCache(const std::string& folder) {
  std::shared_ptr<const std::string> saved = Drivers().mesa.load();
  if (!saved) return;
  if (!CopyCache(*saved, folder, ".cache/mesa_shader_cache", mediaexec::Service())) {
    std::error_code ec;
    std::filesystem::remove_all(path::JoinPath(folder, ".cache"), ec);
  }
}

// ---- The card test -------------------------------------------------------------------------

bool VaapiDecodes(const CardDecoding& d, bool deinterlace_card, const Source& s) {
  // An interlaced source needs the card's deinterlacer as well as its decoder, because its
  // pictures stay on the card in between.
  return (!s.interlaced || deinterlace_card) && DecodesKind(d, s);
}

// Tests one node from the ground up. Without a working H.264 encode the result is empty, and
// without a temporary folder it holds only the encoder findings. Otherwise samples are made and
// decoded, and the later checks run only on samples that passed. Each setting found to work goes
// into base, which the following runs are built from.
transcoding::Hardware VaapiOn(const Context& ctx, const std::string& path, const std::string& node) {
  const Engine engine(path);
  // Comes before the first run, because the setting is shared by the process and may still belong
  // to another node.
  UseVulkanDriver(node);
  const std::string name = "vaapi:" + node;
  const List dev = {"-init_hw_device", "vaapi=va:" + node, "-filter_hw_device", "va"};
  // The output format keeps decoded pictures in card memory, where the VA-API filters take them
  // without an upload.
  const List card = {"-hwaccel", "vaapi", "-hwaccel_device", "va", "-hwaccel_output_format", "vaapi"};
  auto src = [](const std::string& size, const std::string& frames) {
    return List{"-f", "lavfi", "-i", "testsrc2=size=" + size + ":rate=24", "-frames:v", frames};
  };

  // The encode every check ends with; the modes that work are settled first.
  VideoEncode base{.width = 320, .height = 240, .bitrate = 500000, .hardware = name};
  auto uploaded = [&](const VideoEncode& e) {
    return engine
        .SelfTestIn(ctx, "", JoinArgs(JoinArgs(dev, src("320x240", "5")), JoinArgs({"-vf", "format=nv12,hwupload"}, VaapiCodec(e))),
                    kNullOutput)
        .has_value();
  };
  // Low power is tried first. Whichever mode works stays in base and so shapes every later encode;
  // if neither does, the card is not offered at all.
  base.low_power = true;
  if (!uploaded(base)) {
    base.low_power = false;
    if (!uploaded(base)) return {};
  }
  transcoding::Hardware hw;
  hw.name = name;
  hw.encoder = "h264_vaapi";
  // The cautious limit, raised to 5 with low-power encoding and to 8 on Alder Lake-N, where
  // encode_cost gives a finer measure beside the count.
  hw.max_encodes = 4;
  hw.hybrid_decode = true;
  hw.low_power = base.low_power;
  if (base.low_power) {
    hw.max_encodes = 5;
    if (IsAlderLakeN(node)) {
      hw.max_encodes = 8;
      hw.encode_cost = N100Cost;
    }
  }
  auto qsv_encode = [&] {
    // Copies base at each call, so the uses further down also carry the low_power_hevc setting
    // found after the first one.
    VideoEncode q = base;
    q.qsv = true;
    q.hw_decode = true;
    return q;
  };
  hw.encoder_qsv =
      engine
          .SelfTestIn(ctx, "",
                      JoinArgs(JoinArgs(dev, src("320x240", "5")),
                               JoinArgs({"-vf", "format=nv12,hwupload,hwmap=derive_device=qsv,format=qsv"},
                                        QSVCodec(qsv_encode()))),
                      kNullOutput)
          .has_value();
  // An engine that does not know the option fails even this single small picture, which shows
  // whether it may be passed.
  hw.frame_queue1 = engine.SelfTestIn(ctx, "", JoinArgs({"-frame_queue_size", "1"}, src("64x64", "1")), kNullOutput).has_value();
  if (base.low_power) {
    VideoEncode h = base;
    h.hevc = true;
    h.low_power_hevc = true;
    // Kept in base too, so that the HEVC encodes built from it use the same mode.
    base.low_power_hevc = hw.low_power_hevc = uploaded(h);
  }

  TempFolder dir("quillmere-hw");
  // The abilities below need files, so only what is proven so far is reported.
  if (!dir.ok()) return hw;
  const std::string& folder = dir.path();
  VideoEncode toned = base;
  toned.tone_map = true;
  toned.hw_decode = true;
  const std::string tone_filters = strings::Join(VaapiFilters(toned), ",");

  auto run = [&](const List& in, const List& out) { return engine.SelfTestIn(ctx, folder, in, out).has_value(); };
  auto sample = [&](const std::string& file, const std::string& pix_fmt, const List& coding) {
    // The card encodes its own sample, so a codec it cannot encode also fails the decode check
    // that needs the file.
    return run(JoinArgs(JoinArgs(dev, src("640x360", "24")), JoinArgs({"-vf", "format=" + pix_fmt + ",hwupload"}, coding)),
               {"-y", file});
  };
  // Every decode is proven through a whole card chain: decode, scale, H.264 encode.
  auto decoded = [&](const std::string& file, const std::string& filters) {
    return run(JoinArgs(JoinArgs(dev, card), JoinArgs({"-i", file, "-frames:v", "5", "-vf", filters}, VaapiCodec(base))),
               kNullOutput);
  };
  auto clip = [&](const std::string& file) {
    // AV1, MPEG-2 and VP9 come from stored clips, so decoding them does not depend on the card
    // encoding them.
    return WriteStoredClip(folder, file) && decoded(file, std::string(kScale320));
  };
  // The card's own tone mapping, as long as its first picture is not dark.
  auto tone_lit = [&](const std::string& file) {
    // NV12 begins with the luma plane, so the first 320 * 240 = 76800 bytes of the raw file are
    // the first picture's brightness. A run that succeeds but gives black pictures is thus
    // rejected.
    return run(JoinArgs(JoinArgs(dev, card),
                        {"-i", file, "-frames:v", "3", "-vf", tone_filters + ",hwdownload,format=nv12"}),
               {"-f", "rawvideo", "-y", file + ".yuv"}) &&
           MeanLuma(path::JoinPath(folder, file + ".yuv"), kLuma320) > 32;
  };

  CardDecoding d;
  bool bare = false, hdr10 = false;
  // The tasks write separate variables and separate files, so they do not depend on each other's
  // order. Whatever needs two results waits until after the call.
  Together({
      [&] { d.h264 = sample("h264.mkv", "nv12", {"-c:v", "h264_vaapi"}) && decoded("h264.mkv", std::string(kScale320)); },
      [&] { d.hevc = sample("hevc.mkv", "nv12", {"-c:v", "hevc_vaapi"}) && decoded("hevc.mkv", std::string(kScale320)); },
      [&] {
        d.hevc10 = sample("hevc10.mkv", "p010", {"-c:v", "hevc_vaapi", "-profile:v", "main10"}) &&
                   decoded("hevc10.mkv", std::string(kScale320));
      },
      [&] {
        // 10-bit HEVC marked PQ / BT.2020 without mastering display or light levels.
        bare = sample("bare.mkv", "p010",
                      {"-bsf:v", "hevc_metadata=transfer_characteristics=16:colour_primaries=9:matrix_coefficients=9",
                       "-c:v", "hevc_vaapi", "-profile:v", "main10"});
      },
      [&] { hdr10 = run(kHDR10SampleInput, {"-y", "hdr10.mkv"}); },
      [&] { d.av1 = clip("av1.mkv"); },
      [&] { d.mpeg2 = clip("mpeg2.mkv"); },
      [&] {
        d.vp9 = clip("vp9.mkv");
        // Stays in the same task as the plain VP9 check because it needs that result; without it
        // the second clip is not tried.
        d.vp9p2 = d.vp9 && clip("vp9p2.mkv");
      },
  });
  // 10-bit HEVC counts only together with 8-bit. The two come from different tasks, so they can be
  // joined only here.
  d.hevc10 = d.hevc10 && d.hevc;

  // 360 is no multiple of 16: a card that pads HEVC heights shows another size.
  hw.hevc_height16 = d.hevc && !engine.SelfTestShows(ctx, folder, "hevc.mkv", {"s:640x360"});
  // The sample was made by the card's own HEVC encoder and then decoded, so this one result stands
  // for both directions.
  hw.encodes_hevc = d.hevc;
  if (d.hevc) {
    hw.encoder_hevc = "hevc_vaapi";
    if (VaapiDriver(node) == "amdgpu") hw.hevc_max_bitrate = 6000000;
  }

  bool bare_lit = false;
  // These tasks reuse the files and results of the first group, which must therefore be complete.
  // Each writes a field of its own.
  Together({
      [&] {
        if (!d.hevc10 || !hdr10) return;
        VideoEncode k = base;
        k.keep_hdr = true;
        k.hw_decode = true;
        // A successful encode is not enough: the finished file must also show the expected HDR10
        // marks.
        hw.keeps_hdr10 =
            run(JoinArgs(JoinArgs(dev, card),
                         JoinArgs({"-i", "hdr10.mkv", "-frames:v", "5", "-vf", strings::Join(VaapiFilters(k), ",")},
                                  VaapiCodec(k))),
                {"-y", "kept.mp4"}) &&
            engine.SelfTestShows(ctx, folder, "kept.mp4", kHDR10Marks);
      },
      [&] {
        if (d.hevc10) {
          // Takes the decoded picture down from the card and up again, the path around a tone
          // mapping on the processor, without running the mapping itself.
          hw.decodes_before_soft_tone_map = decoded("hevc10.mkv", VaapiScaleAndDownload(base) + ",format=nv12,hwupload");
        }
      },
      [&] {
        if (d.hevc10 && hdr10) hw.tone_map = tone_lit("hdr10.mkv");
      },
      [&] {
        if (d.hevc10 && bare) bare_lit = tone_lit("bare.mkv");
      },
      [&] {
        if (d.hevc10) hw.tone_filter_vulkan = VulkanTonesWork(engine, ctx, folder, node, "hevc10.mkv", hw.encodes_hevc);
      },
  });
  // True when the sample with mastering data comes out lit and the bare one does not, which
  // includes the case that the bare sample could not be made.
  hw.tone_map_needs_mastering = hw.tone_map && !bare_lit;

  // The route through VA-API is tried only when the plain Vulkan one fails. Its direct form goes
  // first; success there also sets tone_filter_vulkan_vaapi and skips the second trial, so the
  // direct flag never stands alone.
  if (d.hevc10 && !hw.tone_filter_vulkan) {
    VideoEncode x{.low_power = base.low_power, .low_power_hevc = base.low_power_hevc};
    x.card_tones_vaapi_direct = true;
    hw.tone_filter_vulkan_vaapi_direct =
        VulkanVAAPITonesTry(engine, ctx, folder, node, "hevc10.mkv", hw.encodes_hevc, x);
    x.card_tones_vaapi_direct = false;
    hw.tone_filter_vulkan_vaapi = hw.tone_filter_vulkan_vaapi_direct ||
                                  VulkanVAAPITonesTry(engine, ctx, folder, node, "hevc10.mkv", hw.encodes_hevc, x);
    if (hw.tone_filter_vulkan_vaapi_direct) {
      // Once the Vulkan filter hands its frames straight back, the card's own is not offered.
      hw.tone_map = false;
      hw.tone_map_needs_mastering = false;
    }
  }
  const bool vulkan = hw.tone_filter_vulkan || hw.tone_filter_vulkan_vaapi;
  // The engine is asked about Dolby Vision only when one of the Vulkan routes works.
  hw.card_tone_dovi =
      vulkan && engine.FilterSays(ctx, "tonemap_quillmere_vulkan", "Dolby Vision profile 5, reshaped by its RPU");
  // Needs the H.264 sample, so a card that cannot decode H.264 is not offered for deinterlacing.
  hw.deinterlace_card =
      d.h264 && run(JoinArgs(JoinArgs(dev, card),
                             JoinArgs({"-i", "h264.mkv", "-frames:v", "5", "-vf", std::string(kDeinterlace)}, VaapiCodec(base))),
                    kNullOutput);

  // Quick Sync is offered only where it also works behind the card's tone mapping and
  // deinterlacing.
  if (hw.encoder_qsv) {
    auto qsv_chain = [&](const std::string& file, const std::string& filters) {
      // The filtered VA-API surfaces are mapped to a Quick Sync device derived from the same card,
      // without a copy through main memory.
      return run(JoinArgs(JoinArgs(dev, card),
                          JoinArgs({"-i", file, "-frames:v", "5", "-vf", filters + ",hwmap=derive_device=qsv,format=qsv"},
                                   QSVCodec(qsv_encode()))),
                 kNullOutput);
    };
    // The chains run one after another and stop at the first failure, which withdraws Quick Sync
    // altogether. Abilities not offered above are not tried: after a direct Vulkan route tone_map
    // is false, so that chain is skipped.
    bool ok = true;
    if (hw.tone_filter_vulkan_vaapi) {
      VideoEncode x{.low_power = base.low_power};
      x.card_tones_vaapi_direct = hw.tone_filter_vulkan_vaapi_direct;
      x.qsv = true;
      ok = VulkanVAAPITonesTry(engine, ctx, folder, node, "hevc10.mkv", false, x);
    }
    if (ok && hw.tone_map) ok = qsv_chain("hdr10.mkv", tone_filters);
    if (ok && hw.deinterlace_card) ok = qsv_chain("h264.mkv", std::string(kDeinterlace));
    hw.encoder_qsv = ok;
  }
  // Must happen before the return, while the temporary folder with the cache written by the Vulkan
  // runs still exists.
  if (vulkan) KeepMesaCache(folder);
  if (d.h264 || d.hevc || d.av1 || d.mpeg2 || d.vp9) {
    // The lambda holds copies of d and the deinterlace flag, so it stays valid after this function
    // returns. If no listed codec decodes, hw.decodes is left unset.
    hw.decodes = [d, deinterlace = hw.deinterlace_card](const Source& s) { return VaapiDecodes(d, deinterlace, s); };
  }
  return hw;
}

namespace detail {

// An empty function restores the search under /dev/dri.
void SetRenderNodes(std::function<std::vector<std::string>()> list) {
  std::lock_guard lock(TheMachine().mu);
  TheMachine().render_nodes = std::move(list);
}

void SetVaapiDriver(std::function<std::string(const std::string& node)> driver) {
  std::lock_guard lock(TheMachine().mu);
  TheMachine().driver = std::move(driver);
}

void SetSysfsRoot(std::string root) {
  std::lock_guard lock(TheMachine().mu);
  TheMachine().sysfs = root.empty() ? "/sys" : std::move(root);
}

// Returns a copy made under the lock, so a later SetSysfsRoot cannot change it under the caller.
std::string SysfsRoot() {
  std::lock_guard lock(TheMachine().mu);
  return TheMachine().sysfs;
}

void ResetDrivers() {
  Drivers().va.store(nullptr);
  Drivers().vulkan.store(nullptr);
  Drivers().mesa.store(nullptr);
}

std::string SavedMesaCache() {
  std::shared_ptr<const std::string> saved = Drivers().mesa.load();
  return saved ? *saved : "";
}

}  // namespace detail
}  // namespace cards
}  // namespace quillmere::ffmpeg
