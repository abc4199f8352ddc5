// Detection: which encode chains the machine has and what the engine build can do, each
// ability proven by running the engine on a tiny generated picture; and the processor's
// timing when no card works.
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "transcoding/ffmpeg/args.h"
#include "transcoding/ffmpeg/cards.h"
#include "transcoding/ffmpeg/detect.h"
#include "transcoding/ffmpeg/ffmpeg.h"

namespace quillmere::ffmpeg {

using transcoding::Chain;
using transcoding::VideoEncode;

namespace {

// Probes the machine by running the engine on short generated clips and turns the outcomes into an
// ordered list of encode chains. Chains is the widest entry: it looks for cards and tests the
// build's filters side by side, then copies the filter flags into each chain found. With no card
// it falls back to one processor chain, whose speeds are then measured by timed runs. Hardware and
// Processor are narrower entries over the same steps. The self-test helpers take their environment
// from EngineEnvironment, so the driver folder chosen through cards::UseDrivers has to be in force
// before the VA-API cards are probed.
constexpr int64_t kVRAMReserve = 419430400;  // 400 MiB left to the card's other users
// A measured rate in 1080p frames per second times this gives a pixel rate at half the measured
// speed: 60 frames/s becomes 60 * 1036800 = 62208000.
constexpr double kK = 1920.0 * 1080 * 0.5;   // pixels of a 1080p frame, halved

// The steady clock keeps a change of the system's time from distorting a measurement.
double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// "format=...,setparams=..." of a 10-bit picture marked PQ / BT.2020.
constexpr std::string_view kPQ =
    "format=yuv420p10le,setparams=color_trc=smpte2084:color_primaries=bt2020:colorspace=bt2020nc,";

// Reads a file holding a single whole number. The trailing newline is trimmed; a missing or empty
// file, or further text after the digits, gives 0, so callers cannot tell "absent" from a real
// zero.
int64_t ReadBytes(const std::string& file) {
  std::ifstream in(file);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string text = ss.str();  // kept: the trimmed view points into it
  std::string_view v = strings::TrimSpace(text);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  return ec == std::errc() && end == v.data() + v.size() ? n : 0;
}

}  // namespace

// Overwrites just the filter and resize flags; the card's own abilities and the processor's
// timings in hw stay as they were.
void SoftFlags::Apply(transcoding::Hardware& hw) const {
  hw.soft_tone_map = soft;
  hw.tone_table = table;
  hw.tone_filter = filter;
  hw.tone_filter_hlg = filter_hlg;
  hw.tone_filter_dynamic = filter_dynamic;
  hw.tone_filter_dovi = filter_dovi;
  hw.resize_in_run = resize;
}

// ---- Self-test runs ----------------------------------------------------------------------

Status Engine::SelfTestIn(const Context& ctx, const std::string& folder, const std::vector<std::string>& input,
                          const std::vector<std::string>& output) const {
  // A check whose time is up fails at once.
  if (ctx.Done()) return Fail(Errorf("%w: %v", transcoding::kErrConversionFailed, ctx.Err()));
  // The input options stand before the output ones because the engine reads its command line by
  // position: the last argument names the target.
  Command cmd;
  cmd.path = path;
  cmd.args = {path, "-nostdin", "-hide_banner", "-loglevel", "error"};
  cmd.args.insert(cmd.args.end(), input.begin(), input.end());
  cmd.args.insert(cmd.args.end(), output.begin(), output.end());
  cmd.env = EngineEnvironment();
  cmd.dir = folder;
  SetProcessOptions(cmd);
  Result<Collected> ran = Collect(ctx, std::move(cmd), 64 << 10, true);
  if (!ran) return Fail(Errorf("%w: %s", transcoding::kErrConversionFailed, ran.error().Message()));
  if (!ran->status.Success()) return Fail(Errorf("%w: %s", transcoding::kErrConversionFailed, FirstLine(ran->out)));
  return Ok();
}

// True when the first picture decodes and every text occurs somewhere in what the engine printed.
// An empty list of texts therefore asks for a successful run alone.
bool Engine::SelfTestShows(const Context& ctx, const std::string& folder, const std::string& file,
                           const std::vector<std::string>& texts) const {
  if (ctx.Done()) return false;
  Command cmd;
  cmd.path = path;
  // The showinfo filter logs its findings at info level, so the "error" level used by the other
  // self-tests would hide the very texts searched for here.
  cmd.args = {path, "-nostdin", "-hide_banner", "-loglevel", "info", "-i", file, "-frames:v", "1",
              "-vf", "showinfo", "-f", "null", "-"};
  cmd.env = EngineEnvironment();
  cmd.dir = folder;
  SetProcessOptions(cmd);
  Result<Collected> ran = Collect(ctx, std::move(cmd), 1 << 20, true);
  if (!ran || !ran->status.Success()) return false;
  for (const std::string& t : texts) {
    if (ran->out.find(t) == std::string::npos) return false;
  }
  return true;
}

// Asks the engine for a filter's help page and searches it, which tells what a build supports
// without needing a sample of such a video.
bool Engine::FilterSays(const Context& ctx, const std::string& filter, const std::string& text) const {
  if (ctx.Done()) return false;
  Command cmd;
  cmd.path = path;
  cmd.args = {path, "-hide_banner", "-h", "filter=" + filter};
  cmd.env = EngineEnvironment();
  SetProcessOptions(cmd);
  Result<Collected> ran = Collect(ctx, std::move(cmd), 1 << 20, true);
  return ran && ran->status.Success() && ran->out.find(text) != std::string::npos;
}

// ---- The engine build's abilities --------------------------------------------------------

bool ResizedPlaylist(const std::string& folder) {
  std::ifstream in(path::JoinPath(folder, "index.m3u8"));
  if (!in) return false;
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string playlist = ss.str();
  // A switch of size in mid-run shows as a second init segment, announced after a discontinuity
  // mark. Both must be in the playlist in that order, and the segment's file must exist; a build
  // that ignored the switch would list neither.
  size_t map = playlist.find("#EXT-X-MAP:URI=\"init1.mp4\"");
  if (map == std::string::npos) return false;
  if (playlist.substr(0, map).find("#EXT-X-DISCONTINUITY") == std::string::npos) return false;
  return std::filesystem::exists(path::JoinPath(folder, "init1.mp4"));
}

// Encodes 48 frames at 24 per second, thus two seconds, and asks for a switch from 64x64 to 32x32
// at second 1. A keyframe every 12 frames lets the one-second segments be cut exactly there. The
// exit status alone proves nothing about the switch, hence the look at the playlist afterwards.
bool Engine::ResizeWorks(const Context& ctx) const {
  TempFolder dir("quillmere-resize");
  if (!dir.ok()) return false;
  if (!AppendLine(path::JoinPath(dir.path(), "reinit.txt"), ReinitLine(seconds(1), 32, 32, 200000))) return false;
  Status ran = SelfTestIn(
      ctx, dir.path(),
      {"-f", "lavfi", "-i", "testsrc2=size=64x64:rate=24", "-frames:v", "48", "-quillmere_reinit_file", "reinit.txt",
       "-sws_flags", "lanczos", "-vf", "format=yuv420p", "-c:v", "libx264", "-preset", "ultrafast", "-g", "12",
       "-x264-params", "log-level=error", "-f", "hls", "-hls_time", "1", "-hls_playlist_type", "event",
       "-hls_list_size", "0", "-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "init.mp4",
       "-hls_segment_filename", "seg%05d.m4s", "-hls_segment_options",
       "use_editlist=0:movflags=+frag_discont+negative_cts_offsets"},
      {"index.m3u8"});
  return ran && ResizedPlaylist(dir.path());
}

SoftFlags Engine::Abilities(const Context& ctx) const {
  SoftFlags f;
  // Three small frames through the filters with the output thrown away: this shows that the
  // filters exist and accept the format, not how fast they are.
  auto tone = [&](const std::string& filters) {
    return SelfTestIn(ctx, "",
                      {"-f", "lavfi", "-i", "testsrc2=size=320x180:rate=24", "-frames:v", "3", "-vf", filters},
                      {"-f", "null", "-"})
        .has_value();
  };
  Together({
      [&] { f.resize = ResizeWorks(ctx); },
      [&] {
        f.soft = tone(std::string(kPQ) +
                      "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=hable:desat=0,format=gbrp16le,"
                      "zscale=t=bt709:m=bt709:r=tv,format=yuv420p");
      },
      [&] {
        // The engine's own tone filter is tried first. The table is tested only as its substitute,
        // and the dynamic, Dolby Vision and HLG variants only once the basic form has worked.
        f.filter = tone(std::string(kPQ) + ToneFilterText(VideoEncode{.tone_peak_nits = 1000}));
        if (!f.filter) {
          f.table = ToneTableWorks(ctx);
          return;
        }
        f.filter_dynamic = tone(std::string(kPQ) + ToneFilterText(VideoEncode{.tone_peak_nits = 1000, .tone_dynamic = true}));
        f.filter_dovi = FilterSays(ctx, "tonemap_quillmere", "Dolby Vision profile 5");
        f.filter_hlg = tone(
            "format=yuv420p10le,setparams=color_trc=arib-std-b67:color_primaries=bt2020:colorspace=bt2020nc," +
            ToneFilterText(VideoEncode{.tone_hlg = true}));
      },
  });
  // Done after Together because soft and table are set by different tasks; inside either one the
  // other's result might not be there yet. The table does not count without the software tone
  // mapping.
  if (!f.soft) f.table = false;
  return f;
}

// ---- Chains ---------------------------------------------------------------------------------

std::string VaapiLabel(const std::string& driver, const std::string& node) {
  // The driver "i915" on /dev/dri/renderD128 gives "Intel · renderD128". An unlisted driver
  // appears under its own name, an unknown one as "VA-API".
  std::string vendor = driver.empty()                              ? "VA-API"
                       : driver == "xe" || driver == "i915"        ? "Intel"
                       : driver == "amdgpu" || driver == "radeon"  ? "AMD"
                                                                   : driver;
  return vendor + " \u00b7 " + path::Base(node);
}

VRAM VramOf(const std::string& node, const std::string& sysfs_root) {
  const std::string dev = path::JoinPath(sysfs_root, "class", "drm", path::Base(node), "device");
  VRAM v;
  v.total = ReadBytes(path::JoinPath(dev, "mem_info_vram_total"));
  v.used = ReadBytes(path::JoinPath(dev, "mem_info_vram_used"));
  // From 2 GiB up the memory counts as the card's own. A graphics part with 512 MiB set aside
  // stays below, and so does a card without these files, since both figures then read as 0.
  v.own = v.total >= 2147483648LL;
  return v;
}

// Takes the first line alone, as "name, total, used" in MiB: "Card, 8192, 1024" gives 8589934592
// and 1073741824 bytes. A different number of fields, a value that is no plain number or a total
// of 0 gives a record whose ok is false.
SMI ParseSMI(std::string_view text) {
  std::string_view t = strings::TrimSpace(text);
  t = t.substr(0, t.find('\n'));
  std::vector<std::string_view> fields = strings::Split(t, ",");
  if (fields.size() != 3) return {};
  auto number = [](std::string_view s, int64_t& out) {
    s = strings::TrimSpace(s);
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return !s.empty() && ec == std::errc() && end == s.data() + s.size();
  };
  int64_t total = 0, used = 0;
  if (!number(fields[1], total) || !number(fields[2], used) || total <= 0) return {};
  return {std::string(strings::TrimSpace(fields[0])), total * 1048576, used * 1048576, true};
}

std::vector<Chain> Engine::VaapiChains(const Context& ctx) const {
  std::vector<Chain> out;
  for (const std::string& node : cards::RenderNodes()) {
    const std::string driver = cards::VaapiDriver(node);
    // These nodes belong to NvidiaChain; probing them here as well could list one card twice.
    if (driver == "nvidia") continue;
    transcoding::Hardware hw = cards::VaapiOn(ctx, path, node);
    if (hw.name.empty()) continue;
    Chain c{.hardware = std::move(hw), .kind = "vaapi", .driver = driver, .label = VaapiLabel(driver, node)};
    VRAM v = VramOf(node, cards::detail::SysfsRoot());
    if (v.own) {
      // With 8192 MiB in total and 1024 in use, 8192 - 1024 - 400 = 6768 MiB remain. A nearly full
      // card gets 0 rather than a negative budget.
      c.memory_budget = std::max<int64_t>(v.total - v.used - kVRAMReserve, 0);
    } else {
      c.integrated = true;
      c.system_memory = true;
      if (driver == "amdgpu") c.capacity = 3.5;
    }
    out.push_back(std::move(c));
  }
  return out;
}

// The chain is valid without nvidia-smi: when the tool is absent, fails or prints something
// unreadable, the general label stays and no memory budget is set.
Chain Engine::NvidiaChain(const Context& ctx, const transcoding::Hardware& hw) const {
  Chain c{.hardware = hw, .kind = "nvidia", .driver = "nvidia", .label = "Nvidia"};
  // nvidia-smi is the driver's own tool: found on the server's search path and run as it is.
  const std::string smi = LookPath("nvidia-smi");
  if (smi.empty()) return c;
  Command cmd;
  cmd.path = smi;
  cmd.args = {smi, "--query-gpu=name,memory.total,memory.used", "--format=csv,noheader,nounits", "-i", "0"};
  cmd.kill_with_parent = true;
  Result<std::string> out = quillmere::Output(ctx, std::move(cmd));
  if (!out) return c;
  if (SMI s = ParseSMI(*out); s.ok) {
    c.label = s.name;
    c.memory_budget = std::max<int64_t>(s.total - s.used - kVRAMReserve, 0);
  }
  return c;
}

std::vector<Chain> Engine::HardwareChains(const Context& ctx) const {
  // Asked first and alone: when this chain exists, the function returns before probing other
  // cards.
  transcoding::Hardware gs101 = cards::GS101Hardware(ctx, path);
  if (!gs101.name.empty()) {
    return {Chain{.hardware = gs101, .kind = "gs101", .label = "Google Tensor (gs101)", .integrated = true,
                  .system_memory = true}};
  }
  std::optional<Chain> nvidia;
  std::vector<Chain> vaapi;
  // The two probes share no result variable: one fills nvidia, the other vaapi, and both are read
  // only after Together.
  Together({
      [&] {
        transcoding::Hardware hw = cards::NvidiaHardware(ctx, path);
        if (!hw.name.empty()) nvidia = NvidiaChain(ctx, hw);
      },
      [&] {
        // The drivers beside the engine are tried first, and the system's only when those produced
        // no chain. UseDrivers acts on every later engine run, so it must precede each probe, and
        // the choice made last stays in force for the conversions.
        std::optional<std::string> beside = cards::EngineDrivers(path);
        cards::UseDrivers(beside);
        vaapi = VaapiChains(ctx);
        if (vaapi.empty() && beside) {
          cards::UseDrivers(std::nullopt);
          vaapi = VaapiChains(ctx);
        }
        // Read after the fallback, since UseDrivers may have changed the environment by then.
        const std::string drivers = EngineEnvironment().empty() ? "system" : "quillmere";
        for (Chain& c : vaapi) c.hardware.va_drivers = drivers;
      },
  });
  // The order matters to callers: Hardware takes the first entry, so an NVIDIA card wins over a
  // VA-API one.
  std::vector<Chain> out;
  if (nvidia) out.push_back(std::move(*nvidia));
  for (Chain& c : vaapi) out.push_back(std::move(c));
  return out;
}

std::vector<Chain> Engine::Chains(const Context& ctx) const {
  if (path.empty()) return {};
  std::vector<Chain> cards;
  SoftFlags flags;
  Together({[&] { cards = HardwareChains(ctx); }, [&] { flags = Abilities(ctx); }});
  for (Chain& c : cards) flags.Apply(c.hardware);
  if (!cards.empty()) return cards;
  transcoding::Hardware hw;
  flags.Apply(hw);
  // Timed only after the parallel probes have ended, as they would compete for the processor and
  // make it look slower.
  TimeProcessor(ctx, hw, flags.filter_dynamic);
  return {Chain{.hardware = std::move(hw), .kind = "processor", .label = "processor"}};
}

Result<transcoding::Hardware> Engine::Hardware(const Context& ctx) const {
  std::vector<Chain> chains = Chains(ctx);
  if (chains.empty()) return transcoding::Hardware{};
  return chains.front().hardware;
}

// Describes the processor even on a machine with cards. Nothing is remembered from Chains, so each
// call repeats the tests and timings.
transcoding::Hardware Engine::Processor(const Context& ctx) const {
  transcoding::Hardware hw;
  if (path.empty()) return hw;
  SoftFlags flags = Abilities(ctx);
  flags.Apply(hw);
  TimeProcessor(ctx, hw, flags.filter_dynamic);
  return hw;
}

// ---- The processor's timing ------------------------------------------------------------

int MaxHeightFor(double r0) {
  struct Size {
    int w, h;
  };
  for (Size s : {Size{3840, 2160}, Size{2560, 1440}, Size{1920, 1080}}) {
    // A size fits when the processor encodes it 2.5 times faster than 24 frames/s need. Measured
    // at 1080p, that takes 240 frames/s for 2160 lines, about 107 for 1440 and 60 for 1080; at 59
    // the answer is 720. The largest size comes first, so the first fit is the highest.
    if (r0 * 1920 * 1080 / 2.5 >= static_cast<double>(s.w) * s.h * 24) return s.h;
  }
  return 720;
}

// Times 120 frames of 1080p with the real codec options, start-up included: 2 s means 60 frames/s.
// The loop filter repeats the first 8 pictures, so that drawing the test pattern hardly weighs on
// the result. 0 means the run failed.
double Engine::EncodeRate(const Context& ctx, int step) const {
  std::vector<std::string> input = {"-f", "lavfi", "-i", "testsrc2=size=1920x1080:rate=24", "-frames:v", "120",
                                    "-vf", "loop=loop=-1:size=8:start=0"};
  std::vector<std::string> codec =
      CodecArgs(VideoEncode{.width = 1920, .height = 1080, .bitrate = 8000000, .faster = step});
  input.insert(input.end(), codec.begin(), codec.end());
  auto start = std::chrono::steady_clock::now();
  if (!SelfTestIn(ctx, "", input, {"-f", "null", "-"})) return 0;
  double elapsed = Since(start);
  return elapsed > 0 ? 120 / elapsed : 0;
}

std::pair<int, double> Engine::SoftwareMaxHeight(const Context& ctx) const {
  double r0 = EncodeRate(ctx, 0);
  // Running out of time suggests a slow processor, which still gets 720 lines; a failure with time
  // left means the encode does not work and gives height 0.
  if (r0 == 0) return {ctx.Done() ? 720 : 0, 0};
  return {MaxHeightFor(r0), r0};
}

std::optional<std::map<std::string, double>> Engine::SoftwareDecode(const Context& ctx) const {
  TempFolder dir("quillmere-dec");
  if (!dir.ok()) return std::nullopt;
  struct Kind {
    const char* key;
    const char* encoder;
    const char* pix_fmt;
  };
  std::map<std::string, double> rates;
  // The key "hevc" stands for 10-bit and "hevc8" for 8-bit video. A kind whose clip cannot be made
  // or decoded is left out of the map without spoiling the others.
  for (Kind k : {Kind{"h264", "libx264", "yuv420p"}, Kind{"hevc", "libx265", "yuv420p10le"},
                 Kind{"hevc8", "libx265", "yuv420p"}}) {
    const std::string clip = std::string(k.key) + ".mkv";
    if (!SelfTestIn(ctx, dir.path(),
                    {"-f", "lavfi", "-i", "testsrc2=size=1280x720:rate=24", "-frames:v", "48", "-pix_fmt", k.pix_fmt,
                     "-c:v", k.encoder, "-preset", "ultrafast", "-crf", "20"},
                    {"-y", clip})) {
      continue;
    }
    auto start = std::chrono::steady_clock::now();
    if (!SelfTestIn(ctx, dir.path(), {"-stream_loop", "7", "-i", clip}, {"-f", "null", "-"})) continue;
    double elapsed = Since(start);
    // The clip plays 8 times: 1280 * 720 * 48 * 8 = 353894400 pixels. Of the measured rate 60% is
    // kept, so 2 s give 106168320 pixels/s.
    if (elapsed > 0) rates[k.key] = 353894400 / elapsed * 0.6;
  }
  if (rates.empty()) return std::nullopt;
  return rates;
}

std::pair<double, double> Engine::SoftwareFilters(const Context& ctx, bool filter_dynamic) const {
  // The time of 48 frames without the start-up: the best of two rounds of 56 frames less the
  // best of two rounds of 8.
  auto timing = [&](const std::string& source, const std::string& filters) -> double {
    double best[2] = {-1, -1};
    for (int round = 0; round < 2; ++round) {
      // Short and long runs alternate, so a passing load on the machine is less likely to hit both
      // runs of one length.
      for (int i = 0; i < 2; ++i) {
        const int n = i == 0 ? 8 : 56;
        auto start = std::chrono::steady_clock::now();
        if (!SelfTestIn(ctx, "", {"-f", "lavfi", "-i", source, "-frames:v", std::to_string(n), "-vf", filters},
                        {"-f", "null", "-"})) {
          return 0;
        }
        double t = Since(start);
        if (best[i] < 0 || t < best[i]) best[i] = t;
      }
    }
    // If 8 frames take 0.5 s and 56 take 1.5 s, the 48 extra frames cost 1 s. Noise could make the
    // difference negative; it becomes 0, which callers treat as not measured.
    return std::max(best[1] - best[0], 0.0);
  };
  double scale = 0, tone = 0;
  double ts = timing("color=c=gray:size=3840x2160:rate=24",
                     "format=yuv420p,loop=loop=-1:size=8:start=0," +
                         SoftScale(true, VideoEncode{.width = 1280, .height = 720}));
  // Counted in source pixels, 3840 * 2160 * 48, not in those of the smaller output.
  if (ts > 0) scale = 398131200 / ts;
  if (filter_dynamic) {
    double tt = timing("testsrc2=size=1280x720:rate=24",
                       "format=yuv420p10le,loop=loop=-1:size=8:start=0,setparams=color_trc=smpte2084:color_primaries="
                       "bt2020:colorspace=bt2020nc," +
                           ToneFilterText(VideoEncode{.tone_peak_nits = 1000, .tone_dynamic = true}));
    if (tt > 0) tone = 44236800 / tt;
  }
  return {scale, tone};
}

// The measurements run one after another so that none slows the next. If the plain encode fails,
// the two faster steps are not tried, and a failed decode test leaves software_decode untouched.
void Engine::TimeProcessor(const Context& ctx, transcoding::Hardware& hw, bool filter_dynamic) const {
  auto [height, r0] = SoftwareMaxHeight(ctx);
  hw.max_height = height;
  hw.software_encode = r0 * kK;
  if (r0 > 0) {
    hw.software_encode_faster[0] = EncodeRate(ctx, 1) * kK;
    hw.software_encode_faster[1] = EncodeRate(ctx, 2) * kK;
  }
  if (std::optional<std::map<std::string, double>> decode = SoftwareDecode(ctx)) hw.software_decode = *decode;
  std::tie(hw.software_scale, hw.software_tone) = SoftwareFilters(ctx, filter_dynamic);
}

}  // namespace quillmere::ffmpeg
