/*
 * Turns a conversion request into the flat option lists that surround ffmpeg's input. Prefix
 * chooses decoder, threads and seek; Args chooses streams, codecs and the HLS output, taking its
 * video part from EncodeArgs or, for a burned-in subtitle, from BurnGraph and CodecArgs. These ask
 * the predicates in cards which hardware chain applies and otherwise fall back to software filters
 * and libx264. Both lists must come from the same Spec, because the decoder options settle whether
 * frames reach the filters in memory or on the card. The one piece of shared state is the
 * processor facts, which set the thread counts.
 */
#include "transcoding/ffmpeg/args.h"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>

#include "base/format.h"
#include "base/strings.h"
#include "transcoding/ffmpeg/cards.h"
#include "transcoding/fmp4.h"

namespace quillmere::ffmpeg {

using transcoding::Spec;
using transcoding::VideoEncode;

namespace {

using List = std::vector<std::string>;

void Append(List& to, const List& more) { to.insert(to.end(), more.begin(), more.end()); }

bool Contains(const List& a, std::string_view v) { return std::find(a.begin(), a.end(), v) != a.end(); }

bool IsVaapi(const std::string& hardware) { return hardware.size() > 5 && hardware.starts_with("vaapi:"); }

// The processor decodes with this many threads.
int DecodeThreads() { return std::clamp(CPU().logical / 2, 2, 6); }

bool CopiedVideo(const Spec& s) { return s.video_index >= 0 && !s.encode; }
bool EncodedVideo(const Spec& s) { return s.video_index >= 0 && s.encode.has_value(); }
// Part 0 is treated as an ordinary start. PartArgs and the file names in Args draw the same line.
bool ContinuationPart(const Spec& s) { return s.part && s.part->n > 0; }
bool FreshEncode(const Spec& s) { return EncodedVideo(s) && !s.follow && !ContinuationPart(s); }

// The sound gap of a continuation part, when usable.
std::optional<Duration> SoundGap(const Spec& s) {
  // sound_end at or below zero means there is no earlier sound to join on to. A gap of zero needs
  // no correction, and one of a second or more in either direction is not used.
  if (!ContinuationPart(s) || s.part->sound_end <= Duration{0} || !s.encode || s.follow) return std::nullopt;
  Duration d = s.part->sound_end - s.part->time_offset;
  if (d == Duration{0} || d <= -seconds(1) || d >= seconds(1)) return std::nullopt;
  return d;
}

}  // namespace

// Scaling by 48 before dividing by a million keeps the arithmetic in integers; it overflows only
// past about six years. Division truncates toward zero and the remainder takes the sign of n,
// hence the two rounding branches. 21 ms gives 1008 exactly; 10417 ns gives 500016 / 1000000,
// which rounds up to 1.
int64_t Samples48k(Duration d) {
  int64_t n = d.count() * 48;  // ns × 48000 / 1e9 = ns × 48 / 1e6
  int64_t q = n / 1000000, r = n % 1000000;
  if (r >= 500000) ++q;
  if (r <= -500000) --q;
  return q;
}

namespace {

// Tone mapping with stock filters, for when there is neither a tone filter nor a known peak: to
// linear light, to BT.709 primaries in floating point, through the tone curve, then back to
// limited-range 8-bit video.
constexpr std::string_view kToneFallbackStage =
    "zscale=t=linear:npl=100,format=gbrpf32le,zscale=p=bt709,tonemap=hable:desat=0,format=gbrp16le,"
    "zscale=t=bt709:m=bt709:r=tv,format=yuv420p";

CPUInfo ReadCPU() {
  CPUInfo info;
  cpu_set_t set;
  CPU_ZERO(&set);
  // The affinity mask counts the processors this process may run on rather than those of the
  // machine. If the call fails, one is assumed, and the clamps on the thread counts raise it.
  info.logical = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
  std::ifstream in("/proc/cpuinfo");
  if (!in) return info;
  std::stringstream text;
  text << in.rdbuf();
  std::tie(info.intel, info.cores) = ParseCPUInfo(text.str());
  return info;
}

// The slot is allocated once and never freed, so it stays valid during static destruction. A
// reader holds its own reference to the facts while SetCPU swaps in others.
std::atomic<std::shared_ptr<const CPUInfo>>& CPUSlot() {
  static auto* slot = new std::atomic<std::shared_ptr<const CPUInfo>>();
  return *slot;
}

}  // namespace

// to_chars ignores the locale, so the decimal separator is a point, as ffmpeg expects. Negative
// durations work too: -83.2 s with 6 decimals is "-83.200000".
std::string Seconds(Duration d, int decimals) {
  char buf[64];
  double secs = static_cast<double>(d.count()) / 1e9;
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, secs, std::chars_format::fixed, decimals);
  return ec == std::errc() ? std::string(buf, end) : "0";
}

// Collects each block's "physical id" and "core id" and counts the distinct pairs, so hyperthreads
// of one core count once: blocks (0,0), (0,0), (0,1), (0,1) give 2 cores.
std::pair<bool, int> ParseCPUInfo(std::string_view text) {
  bool intel = false;
  std::set<std::pair<std::string, std::string>> cores;
  std::string physical, core;
  std::string all(text);
  // A block is counted when an empty line closes it; the added newline closes the last one when
  // the text ends without it.
  all += "\n";
  for (std::string_view line : strings::Split(all, "\n")) {
    strings::Cut c = strings::CutAt(line, ":");
    if (!c.found) {
      if (strings::TrimSpace(line).empty()) {
        // Blocks that give no core id add nothing, which is how the count can stay 0.
        if (!core.empty()) cores.emplace(physical, core);
        physical.clear();
        core.clear();
      }
      continue;
    }
    std::string_view key = strings::TrimSpace(c.before), value = strings::TrimSpace(c.after);
    if (key == "vendor_id" && value == "GenuineIntel") intel = true;
    if (key == "physical id") physical = value;
    if (key == "core id") core = value;
  }
  return {intel, static_cast<int>(cores.size())};
}

CPUInfo CPU() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (!CPUSlot().load()) CPUSlot().store(std::make_shared<const CPUInfo>(ReadCPU()));
  });
  return *CPUSlot().load();
}

namespace detail {
void SetCPU(CPUInfo info) {
  CPU();  // the real facts are read first, so that they never replace these
  CPUSlot().store(std::make_shared<const CPUInfo>(info));
}
}  // namespace detail

// On Intel one thread per physical core is used, elsewhere one per logical processor. Intel with 8
// cores and 16 logical processors gets 8; another processor with 16 logical gets 16; a single
// processor still gets 2.
int EncodeThreads() {
  const CPUInfo cpu = CPU();
  int n = cpu.intel && cpu.cores > 0 ? cpu.cores : cpu.logical;
  return std::clamp(n, 2, 16);
}

std::vector<std::string> DecoderThreadType(const VideoEncode* e) {
  // More than 3 decoding threads means at least 8 logical processors. With fewer, or with a null
  // e, the decoder keeps its own choice of threading.
  if (e != nullptr && e->slice_threads && DecodeThreads() > 3) return {"-thread_type", "slice"};
  return {};
}

// Global options go into head and decoder options into d, so the tests below can look at what d
// holds before the two are joined. An empty d after the card branches means plain software
// decoding.
std::vector<std::string> Prefix(const Spec& spec) {
  List head = {"-nostdin",     "-hide_banner", "-loglevel", "error", "-progress",
               "pipe:1",       "-stats_period", "1",        "-readrate", "1.5",
               "-readrate_initial_burst", "60"};
  List d;
  if (spec.encode) {
    const VideoEncode& e = *spec.encode;
    if (e.hardware == "gs101" && e.hw_decode) {
      std::string decoder = spec.video_codec == "h264"   ? "h264_v4l2m2m"
                            : spec.video_codec == "hevc" ? "hevc_v4l2m2m"
                                                         : "";
      // A codec other than these two leaves d empty and so gets the software threads further down.
      if (!decoder.empty()) {
        d = {"-c:v", decoder};
        if (spec.video_codec == "hevc" && (e.source_width > 1920 || e.source_height > 1088)) {
          Append(d, {"-num_capture_buffers", "10"});
        }
      }
    }
    // NvidiaDecoderArgs does not check the hardware itself, so the test here is needed;
    // VaapiDecoderArgs returns an empty list for other hardware and may be called for any encode.
    if (e.hardware == "nvidia") Append(d, cards::NvidiaDecoderArgs(e));
    Append(d, cards::VaapiDecoderArgs(e));
    if (e.frame_queue1 && (e.hw_decode || e.hybrid) && (e.hardware.starts_with("vaapi:") || e.hardware == "nvidia")) {
      Append(head, {"-frame_queue_size", "1"});
    }
    // With a hardware decoder the processor's decoding threads have no picture work to share, so
    // one is enough.
    if (Contains(d, "-hwaccel")) d.insert(d.begin(), {"-threads", "1"});
    if (d.empty()) {
      d = {"-threads", std::to_string(DecodeThreads()), "-filter_threads", "2"};
      Append(d, DecoderThreadType(&e));
    }
    // Neither option being present means HEVC is decoded on the processor. Leaving out the loop
    // filter on non-reference frames saves time, and the loss cannot spread because no other frame
    // is predicted from them.
    if (spec.video_codec == "hevc" && !Contains(d, "-hwaccel") && !Contains(d, "-c:v")) {
      Append(d, {"-skip_loop_filter", "noref"});
    }
  }
  Append(head, d);
  if (spec.seek > Duration{0} && !spec.follow) {
    // Copied video begins at the key frame before the seek point. Accurate seeking would trim
    // encoded audio to the seek point itself and leave the start of the picture without sound.
    if (CopiedVideo(spec)) head.push_back("-noaccurate_seek");
    Append(head, {"-ss", Seconds(spec.seek, 3)});
  }
  return head;
}

// Places a continuation on the timeline and in the numbering of the whole stream: an offset of 40
// s and first segment 21 give "-output_ts_offset 40.000000 -start_number 21".
std::vector<std::string> PartArgs(const std::optional<transcoding::Part>& part) {
  if (!part || part->n <= 0) return {};
  return {"-output_ts_offset", Seconds(part->time_offset, 6), "-start_number", std::to_string(part->first_segment)};
}

// Limited to an encode whose decoding, filters and encoder all run in software, without tone
// mapping or burn-in. Args uses the answer twice, for the resize file and for the muxer flags, and
// the two must agree.
bool Resizable(const Spec& s) {
  if (!s.keep_up || !s.keep_up->in_run || ContinuationPart(s) || s.video_index < 0 || !s.encode) return false;
  const VideoEncode& e = *s.encode;
  return e.hardware.empty() && !e.hybrid && !e.hw_decode && !e.tone_map && !e.soft_tone_map && !e.burn_subtitle;
}

// The order counts: maps and codecs first, the playlist name as the very last element. AlignAudio
// relies on that last place when it inserts options.
std::vector<std::string> Args(const Spec& spec) {
  List a;
  // 1. Video.
  if (spec.video_index >= 0) {
    const std::string map = "0:" + std::to_string(spec.video_index);
    // ffmpeg does not allow -vf on a stream that comes from a complex graph, so this branch takes
    // the bare CodecArgs instead of EncodeArgs.
    if (spec.encode && spec.encode->burn_subtitle) {
      Append(a, {"-filter_complex", BurnGraph(spec.video_index, *spec.encode), "-map", "[v]"});
      Append(a, CodecArgs(*spec.encode));
    } else if (spec.encode) {
      Append(a, {"-map", map});
      Append(a, EncodeArgs(*spec.encode));
    } else {
      Append(a, {"-map", map, "-c:v", "copy"});
      // Apple players want HEVC in MP4 under the hvc1 tag.
      if (spec.video_codec == "hevc") Append(a, {"-tag:v", "hvc1"});
    }
  }
  // 2. Audio.
  if (spec.audio_index >= 0) {
    Append(a, {"-map", "0:" + std::to_string(spec.audio_index)});
    std::optional<Duration> gap = SoundGap(spec);
    if (spec.audio_copy) {
      Append(a, {"-c:a", "copy"});
      if (gap) {
        // Copied sound cannot be resampled to fit, so whole packets that overlap the earlier part
        // are dropped. A gap of 21 ms drops packets timed below 0.020000 s; the spare millisecond
        // keeps a packet that rounding puts slightly early. The backslash stops the comma from
        // ending the filter's description.
        Append(a, {"-copypriorss:a", "1", "-bsf:a", "noise=drop=lt(pts*tb\\," + Seconds(*gap - milliseconds(1), 6) + ")"});
      } else if (spec.encode && !spec.follow &&
                 (spec.seek > Duration{0} || (spec.video_index >= 0 && !ContinuationPart(spec)))) {
        Append(a, {"-copypriorss:a", "0"});
      }
    } else {
      // Mono is raised to stereo, and so is an unknown count of 0.
      int channels = std::max(spec.audio_channels, 2);
      std::string graph;
      if (spec.audio_downmix) {
        // A channel count without a layout here leaves the graph empty, and -ac alone does the
        // conversion.
        std::string layout = channels == 2 ? "stereo" : channels == 6 ? "5.1" : channels == 8 ? "7.1" : "";
        if (!layout.empty()) {
          // The raised rematrix_maxval lets the mix exceed full scale instead of being turned down
          // as a whole; the limiter behind it then catches the peaks.
          graph = "aresample=rematrix_maxval=8:";
          if (spec.audio_voice_boost && layout == "stereo") graph += "center_mix_level=1:";
          graph += "out_chlayout=" + layout + ",alimiter=limit=0.891:level=false:latency=true";
        }
      }
      std::optional<int64_t> first_pts;
      // The two cases exclude each other, as a gap exists only for a continuation part. A gap of
      // 21 ms gives 1008 + 1024 = 2032. The resample to 48000 comes first because first_pts counts
      // samples at that rate.
      if (FreshEncode(spec)) {
        first_pts = 1024;
      } else if (gap) {
        first_pts = Samples48k(*gap) + 1024;
      }
      if (first_pts) {
        if (!graph.empty()) graph += ",";
        graph += Sprintf("aresample=48000,aresample=async=1:min_hard_comp=0.001:first_pts=%d", *first_pts);
      }
      if (!graph.empty()) Append(a, {"-af", graph});
      // Without a requested bitrate, stereo gets 192000 and more channels scale from 640000 for
      // six: eight get 853333.
      int64_t bitrate = spec.audio_bitrate >= 1 ? spec.audio_bitrate : channels > 2 ? channels * 640000 / 6 : 192000;
      Append(a, {"-c:a", "aac", "-ac", std::to_string(channels), "-b:a", std::to_string(bitrate)});
      if (spec.audio_sample_rate > 48000) Append(a, {"-ar", "48000"});
      if (EncodedVideo(spec)) Append(a, {"-threads:a", "1"});
    }
  }
  // 3-6.
  Append(a, {"-sn", "-dn", "-map_metadata", "-1", "-map_chapters", "-1"});
  // Keeps the muxer from shifting all streams to make the earliest time stamp zero, which would
  // undo the chosen audio start.
  if (FreshEncode(spec)) Append(a, {"-avoid_negative_ts", "disabled"});
  Append(a, PartArgs(spec.part));
  const bool resizable = Resizable(spec);
  if (resizable) Append(a, {"-quillmere_reinit_file", "reinit.txt", "-sws_flags", "lanczos"});
  // 7. The HLS output.
  const bool continuation = ContinuationPart(spec);
  const int n = continuation ? spec.part->n : 0;
  const std::string init = transcoding::InitName(n), playlist = transcoding::PlaylistName(n);
  // No edit lists are written, so negative composition offsets let reordered frames start at the
  // right time without one.
  const std::string muxer = continuation || resizable || FreshEncode(spec)
                                ? "use_editlist=0:movflags=+frag_discont+negative_cts_offsets"
                                : "use_editlist=0";
  // The segment times match kKeyFrames: a cut can only fall on a key frame, so changing one calls
  // for changing the other. temp_file renames a segment into place when it is complete, so a
  // reader does not meet half of one.
  Append(a, {"-f", "hls", "-hls_time", "2", "-hls_init_time", "1", "-hls_playlist_type", "event", "-hls_list_size",
             "0", "-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", init, "-hls_segment_filename",
             "seg%05d.m4s", "-hls_flags", "independent_segments+temp_file", "-hls_segment_options", muxer, playlist});
  return a;
}

// Tries the chains from the most specific to the general one, and the first match wins. The
// software path at the end also serves cards that only encode.
std::vector<std::string> EncodeArgs(const VideoEncode& e) {
  auto with = [](const List& filters, const List& codec) {
    List out = {"-vf", strings::Join(filters, ",")};
    Append(out, codec);
    return out;
  };
  // The hybrid twin is built as if the card had decoded, and an upload is then put in front of its
  // first filter. The twin has hybrid cleared, so the recursion ends after one step.
  if (std::optional<VideoEncode> twin = cards::HybridCard(e)) {
    List out = EncodeArgs(*twin);
    auto vf = std::find(out.begin(), out.end(), "-vf");
    if (vf != out.end() && vf + 1 != out.end()) *(vf + 1) = "format=nv12|p010le,hwupload," + *(vf + 1);
    return out;
  }
  if (cards::NvidiaCardTones(e) && !e.deinterlace && !e.burn_subtitle) return with(cards::NvidiaFilters(e), CodecArgs(e));
  if (cards::VulkanCardTones(e)) return with(cards::VulkanFilters(e), CodecArgs(e));
  // Must come before the two VA-API tests below: QSVEncode holds only when one of them does, so
  // placed later it would never be reached.
  if (cards::QSVEncode(e)) {
    const bool vulkan = cards::VulkanVAAPITones(e);
    List filters = vulkan ? cards::VulkanVAAPIFilters(e) : cards::VaapiFilters(e);
    if (vulkan && e.card_tones_vaapi_direct) filters.push_back("format=vaapi");
    Append(filters, {"hwmap=derive_device=qsv", "format=qsv"});
    return with(filters, cards::QSVCodec(e));
  }
  if (cards::VulkanVAAPITones(e)) return with(cards::VulkanVAAPIFilters(e), CodecArgs(e));
  if (cards::VaapiGPUFrames(e)) return with(cards::VaapiFilters(e), CodecArgs(e));
  // PictureFilters leaves the frames in memory here, and FinalFormat uploads them again where the
  // encoder takes card surfaces.
  List filters = PictureFilters(e);
  filters.push_back(FinalFormat(e));
  return with(filters, CodecArgs(e));
}

std::vector<std::string> PictureFilters(const VideoEncode& e) {
  if (e.hardware == "gs101" && !e.soft_tone_map) return cards::GS101Filters(e);
  // The card scales and maps the tones, then the frames are downloaded, because what follows, such
  // as the subtitle overlay, works in memory.
  if (e.hardware.starts_with("vaapi:") && e.hw_decode && e.tone_map && !e.soft_tone_map) {
    List out = cards::VaapiFilters(e);
    Append(out, {"hwdownload", "format=nv12"});
    return out;
  }
  List l;
  // Deinterlacing goes before scaling, which would otherwise blend the lines of the two fields.
  if (e.deinterlace) l.push_back("bwdif=mode=send_frame:deint=interlaced");
  if (e.soft_tone_map) {
    std::string scale = SoftScale(true, e);
    // Scaling on the card before the download means fewer pixels to copy and to tone map. p010le
    // keeps the 10 bits that the tone stage works from.
    if (e.hardware == "nvidia" && e.hw_decode && !cards::NvidiaCardTones(e) && !e.burn_subtitle && !e.deinterlace) {
      scale = cards::NvidiaScale("p010le", e) + ",hwdownload,format=p010le";
    }
    if (cards::VaapiGPUScaled(e)) scale = cards::VaapiScaleAndDownload(e);
    l.push_back(scale);
    // The build's own filter is preferred, then the table when a peak is known, then the stock
    // filters.
    if (e.tone_filter) {
      l.push_back(ToneFilterText(e));
    } else if (e.tone_peak_nits > 0) {
      l.emplace_back(kToneTableStage);
    } else {
      l.emplace_back(kToneFallbackStage);
    }
    return l;
  }
  l.push_back(SoftScale(e.zscale, e));
  return l;
}

std::string SoftScale(bool zscale, const VideoEncode& e) {
  if (zscale) return Sprintf("zscale=w=%d:h=%d:f=bicubic", e.width, e.height);
  return Sprintf("scale=%d:%d:flags=bicubic", e.width, e.height);
}

// VA-API encoders read surfaces, so the frames are uploaded; the other encoders here take frames
// from memory.
std::string FinalFormat(const VideoEncode& e) {
  if (IsVaapi(e.hardware)) return "format=nv12,hwupload";
  if (e.hardware == "gs101" || e.hardware == "nvidia") return "format=nv12";
  return "format=yuv420p";
}

// The subtitle is scaled to the video's width. Below a ratio of 1.6 its height becomes the
// video's; otherwise it keeps its shape. On 1920x1080, a 720x576 subtitle (1.25) fills 1920x1080,
// while a 1920x800 one (2.4) stays 800 high and sits at y = 280 * 3/4 = 210. eof_action=pass lets
// the video run on after the last subtitle.
std::string BurnGraph(int video_index, const VideoEncode& e) {
  return Sprintf(
      "[0:%d]%s[base];[0:%d]scale=w=%d:h='if(lt(iw/ih,1.6),%d,%d*ih/iw)':flags=bicubic[sub];"
      "[base][sub]overlay=x=(W-w)/2:y=(H-h)*3/4:eof_action=pass,%s[v]",
      video_index, strings::Join(PictureFilters(e), ","), e.burn_subtitle.value_or(0), e.width, e.height, e.width,
      FinalFormat(e));
}

std::vector<std::string> CodecArgs(const VideoEncode& e) {
  if (e.hardware == "gs101") return cards::GS101Codec(e.bitrate, e.hevc);
  if (e.hardware == "nvidia") return cards::NvidiaCodec(e);
  // A Vulkan chain also has "vaapi:" hardware, so it has to be tested before IsVaapi.
  if (cards::VulkanCardTones(e)) return cards::VulkanCodec(e);
  if (IsVaapi(e.hardware)) return cards::VaapiCodec(e);
  const int faster = std::clamp(e.faster, 0, 2);
  const std::string preset = faster >= 2 ? "superfast" : "veryfast";
  const std::string x264 =
      faster == 0 ? "log-level=error:subme=3:trellis=1:me=dia:rc-lookahead=20" : "log-level=error";
  // The level follows the picture size: 1920x1080 gives 4.1, 2560x1440 gives 5.0 and 3840x2160
  // gives 5.1.
  const std::string level = e.width > 2560 || e.height > 1600   ? "5.1"
                            : e.width > 1920 || e.height > 1088 ? "5.0"
                                                                : "4.1";
  // Quality leads through -crf, and the bitrate acts as a ceiling. The buffer holds two seconds at
  // that rate: 16000000 bits for 8000000.
  return {"-c:v",     "libx264",
          "-preset",  preset,
          "-profile:v", "high",
          "-level:v", level,
          "-crf",     "15",
          "-maxrate", std::to_string(e.bitrate),
          "-bufsize", std::to_string(2 * e.bitrate),
          "-threads", std::to_string(EncodeThreads()),
          "-force_key_frames", std::string(kKeyFrames),
          "-x264-params", x264};
}

// pts is in microseconds, so 4 s is written as pts=4000000.
std::string ReinitLine(Duration at, int width, int height, int64_t bitrate) {
  return Sprintf("pts=%d|video_size=%dx%d:b=%d:maxrate=%d:bufsize=%d:force_reinit=1\n", at.count() / 1000, width,
                 height, bitrate, bitrate, 2 * bitrate);
}

}  // namespace quillmere::ffmpeg
