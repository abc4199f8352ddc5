// Video conversion settings of the play decision: the output codec (HEVC keeping HDR10,
// 8-bit HEVC or H.264), size, bitrate, tone mapping, decoding, encoder, the speed forecast
// of the processor and the keep-up ladder.
#include <charconv>
#include <cmath>

#include "base/strings.h"
#include "playback/decide_internal.h"

namespace quillmere::playback {

namespace {

using detail::EffectiveHeight;
using detail::Has;

// Gives the tallest picture step for a bitrate ceiling in bits per second: 3,000,000 gives 1080
// and 2,000,000 gives 720.
int HeightFor(int64_t ceiling) {
  if (ceiling >= 16000000) return 2160;
  if (ceiling >= 9600000) return 1440;
  if (ceiling >= 2700000) return 1080;
  if (ceiling >= 1300000) return 720;
  if (ceiling >= 700000) return 480;
  return 360;
}

// The thresholds lie below the usual heights, so a slightly smaller picture keeps its step: 1080
// and 900 both give 8,000,000, while 540 gives 2,000,000.
int64_t BitrateFor(int effective_height) {
  if (effective_height >= 2000) return 20000000;
  if (effective_height >= 1300) return 12000000;
  if (effective_height >= 900) return 8000000;
  if (effective_height >= 650) return 4000000;
  if (effective_height >= 400) return 2000000;
  return 1200000;
}

// Rounds down to an even number, 853 to 852, and never below 2.
int EvenAtLeast2(int64_t v) { return static_cast<int>(std::max<int64_t>(2, v - v % 2)); }

bool ParsePositive(std::string_view s, double& out) {
  s = strings::TrimSpace(s);
  if (s.empty()) return false;
  // The whole text must be consumed, so "24fps" and "1e3" are refused. The output may be written
  // even on refusal; callers use it only after true.
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, std::chars_format::fixed);
  return ec == std::errc() && end == s.data() + s.size() && out > 0 && std::isfinite(out);
}

}  // namespace

// Takes the smallest of the ratios the limits ask for and applies it to both sides, so the shape
// is kept apart from rounding. The scale starts at 1, so a picture is never enlarged, and a limit
// of 0 means none. 3840x1600 within 1920x1080 has ratios 0.5 and 0.675, giving 1920x800.
std::pair<int, int> Fit(int width, int height, int max_width, int max_height, int max_effective_height) {
  double scale = 1;
  if (max_width > 0 && max_width < width) scale = double(max_width) / width;
  if (max_height > 0 && max_height < height) scale = std::min(scale, double(max_height) / height);
  const int eh = EffectiveHeight(width, height);
  if (max_effective_height > 0 && max_effective_height < eh) scale = std::min(scale, double(max_effective_height) / eh);
  return {EvenAtLeast2(static_cast<int64_t>(width * scale)), EvenAtLeast2(static_cast<int64_t>(height * scale))};
}

// Reads a plain number or a fraction: "24000/1001" gives about 23.976. Unreadable text, a zero
// part or a rate above 120 gives 0, meaning unknown.
double KnownFrameRate(std::string_view text) {
  const strings::Cut cut = strings::CutAt(text, "/");
  double a = 0, b = 1;
  if (!ParsePositive(cut.before, a)) return 0;
  if (cut.found && !ParsePositive(cut.after, b)) return 0;
  const double r = a / b;
  return r > 120 ? 0 : r;
}

// Forecasts conversion speed as a multiple of real time by adding the seconds each stage needs per
// frame; 0 means no forecast. With decoding at 200,000,000 pixels per second, encoding at
// 50,000,000 and no scaling or tone figures, 1920x1080 to 1280x720 takes 0.010368 + 0.018432 =
// 0.0288 s, so at 24 frames per second the speed is about 1.45.
double SoftwareSpeed(int width, int height, bool tone, int faster, const transcoding::Hardware& hw,
                     const Stream& source) {
  double decode = 0;
  if (auto it = hw.software_decode.find(source.codec); it != hw.software_decode.end()) decode = it->second;
  // For an 8-bit source, a positive figure under the codec name plus "8", such as "hevc8",
  // replaces the general one.
  if (auto it = hw.software_decode.find(source.codec + "8"); it != hw.software_decode.end() && it->second > 0 &&
                                                               source.bit_depth == 8) {
    decode = it->second;
  }
  double encode = hw.software_encode;
  // Steps 1 and 2 read entries 0 and 1; another value keeps the normal encoder figure.
  if (faster == 1 || faster == 2) encode = hw.software_encode_faster[size_t(faster - 1)];
  if (decode <= 0 || encode <= 0 || source.width <= 0 || source.height <= 0 || width <= 0 || height <= 0) return 0;
  const double src = double(source.width) * double(source.height), out = double(width) * double(height);
  double t = src / decode + out / encode;
  // Scaling is charged per source pixel and only when the picture shrinks; tone mapping is charged
  // per output pixel.
  if (hw.software_scale > 0 && src > out) t += src / hw.software_scale;
  if (tone && hw.software_tone > 0) t += out / hw.software_tone;
  double rate = KnownFrameRate(source.frame_rate);
  if (rate == 0) rate = 24;
  return 1 / (rate * t);
}

// Builds the ladder of smaller pictures, with the track's own output as its first rung. A ladder
// with no smaller rung is returned empty. A rung's cost is the inverse of its forecast speed, so
// 0.5 means half of real time, and 0 means unknown.
std::vector<transcoding::Rung> KeepUpRungs(int max_width, int max_height, const transcoding::Hardware& hw,
                                           const Stream& source, const Track& track) {
  if (track.out_width <= 0 || track.out_height <= 0 || source.width <= 0 || source.height <= 0) return {};
  const bool costed = hw.name.empty() && !track.hw_decode;
  const bool card = !hw.name.empty();
  auto cost = [&](int w, int h) {
    if (!costed) return 0.0;
    double s = SoftwareSpeed(w, h, track.tone_filter, track.faster_encode, hw, source);
    return s > 0 ? 1 / s : 0.0;
  };
  std::vector<transcoding::Rung> rungs = {
      {track.out_width, track.out_height, track.out_bitrate, cost(track.out_width, track.out_height)}};
  const int e = EffectiveHeight(track.out_width, track.out_height);
  for (int h : {720, 540}) {
    // A step must be at most nine tenths of the first rung's effective height: from 720, 720 is
    // skipped and 540 kept; from 576, both are skipped.
    if (10 * h > 9 * e) continue;
    auto [rw, rh] = Fit(int(source.width), int(source.height), max_width, max_height, h);
    // The next step is smaller still and would break the reduction limit too, so the loop ends.
    // With a limit of 4, a 3840-wide source allows no rung narrower than 960.
    if (hw.max_reduction > 0 && int64_t{rw} * hw.max_reduction < source.width) break;
    // This reference points into the vector, so it must not be used after push_back, which may
    // move the elements.
    const transcoding::Rung& prev = rungs.back();
    if (int64_t{rw} * rh >= int64_t{prev.width} * prev.height) continue;
    int64_t bitrate = BitrateFor(EffectiveHeight(rw, rh));
    if (card) bitrate = bitrate * 3 / 2;
    // Keeps the bitrate from rising on the way down, as when the first rung was already held to a
    // low budget.
    bitrate = std::min(bitrate, prev.bitrate);
    rungs.push_back({rw, rh, bitrate, cost(rw, rh)});
  }
  if (rungs.size() < 2) return {};
  // Costs are kept for the whole ladder or not at all, so a known cost never stands beside an
  // unknown one.
  if (std::any_of(rungs.begin(), rungs.end(), [](const transcoding::Rung& r) { return !(r.cost > 0); })) {
    for (transcoding::Rung& r : rungs) r.cost = 0;
  }
  return rungs;
}

namespace detail {

// Chooses the output codec first, then size, bitrate, tone mapping, decoder and encoder, since
// each later choice reads the earlier ones. When nothing can be made it sets plan.blocked and
// returns before any track field is written.
void VideoSettings(const DecideInput& in, const Stream& source, const std::vector<VideoRule>& rules, int64_t ceiling,
                   int64_t budget, bool burn, Track& track, std::vector<Reason>& reasons, Plan& plan) {
  const transcoding::Hardware& hw = in.hardware;
  const bool allow = in.allow_experimental;
  const bool card = !hw.name.empty();
  const int64_t source_bitrate = source.bit_rate > 0 ? source.bit_rate : in.bit_rate;
  const VideoRule* chosen = nullptr;
  bool keep_hdr = false, hevc = false;
  // The first usable match wins, so the order of the rules matters. The result points into rules.
  auto find = [&](auto pred) -> const VideoRule* {
    for (const VideoRule& r : rules) {
      if (Usable(r.support, allow) && pred(r)) return &r;
    }
    return nullptr;
  };
  // 1. HDR10 kept in HEVC Main 10.
  if (HDR10Compatible(source) && hw.keeps_hdr10 && ChainDecodes(hw, source) && !source.interlaced && !burn) {
    // An empty profile list matches, but bit depth 10 and "hdr10" must be listed outright.
    chosen = find([](const VideoRule& r) {
      return r.codec == "hevc" && (r.profiles.empty() || Has(r.profiles, std::string("main 10"))) &&
             Has(r.bit_depths, 10) && Has(r.hdr, std::string("hdr10"));
    });
    keep_hdr = chosen != nullptr;
  }
  // 2. 8-bit HEVC, when the chain's HEVC ceiling allows the expected bitrate.
  if (!chosen && hw.encodes_hevc) {
    // x is the expected bitrate, 0 when unknown, and an unknown one fails a set HEVC ceiling. With
    // no client ceiling, a 600,000 source counts as 1,000,000.
    int64_t x = ceiling > 0 ? budget : 0;
    if (source_bitrate > 0 && (x == 0 || source_bitrate < x)) x = std::max<int64_t>(source_bitrate, 1000000);
    if (hw.hevc_max_bitrate == 0 || (x > 0 && x <= hw.hevc_max_bitrate)) {
      chosen = find([](const VideoRule& r) {
        return r.codec == "hevc" && (r.profiles.empty() || Has(r.profiles, std::string("main"))) &&
               (r.bit_depths.empty() || Has(r.bit_depths, 8));
      });
      hevc = chosen != nullptr;
    }
  }
  // 3. H.264.
  if (!chosen) chosen = find([](const VideoRule& r) { return r.codec == "h264"; });
  // 4, 5. What cannot be made.
  const bool hdr = !NoHDR(source);
  // Tested before the missing rule, so impossible tone mapping is the reported cause when both
  // apply.
  if (hdr && !keep_hdr && !ToneMappingPossible(source, hw)) {
    plan.blocked = "hdr_tonemap_unavailable";
    reasons.push_back(MakeReason("hdr_tonemap_unavailable", "video", {{"hdr_format", source.hdr}}));
    return;
  }
  if (!chosen) {
    plan.blocked = "no_compatible_plan";
    return;
  }
  if (!in.can_encode_video) {
    plan.blocked = "transcoder_unavailable";
    return;
  }
  // 6.
  if (chosen->support == kExperimental) plan.support = kExperimental;
  // 7. Height cap.
  int cap = 0;
  // The smallest positive limit wins; a cap of 0 means none.
  for (int h : {hw.max_height, in.limit_height}) {
    if (h > 0 && (cap == 0 || h < cap)) cap = h;
  }
  if (in.client.max_bitrate > 0) {
    int64_t b = in.client.max_bitrate * 9 / 10;
    const bool h264 = !hevc && !keep_hdr;
    // Makes room for the extra half a card's bitrate gets in step 11. A client maximum of
    // 3,600,000 becomes 3,240,000, which allows 1080; with a card it drops to 2,160,000, which
    // allows 720.
    if (card && (h264 || hw.hevc_max_bitrate > 0)) b = b * 2 / 3;
    const int ladder = HeightFor(b);
    if (cap == 0 || ladder < cap) cap = ladder;
  }
  // 8.
  auto [w, h] = Fit(int(source.width), int(source.height), chosen->max_width, chosen->max_height, cap);
  // 9. The chain's own limit, unless the user's already covers it.
  if (hw.max_height > 0 && hw.max_height < EffectiveHeight(int(source.width), int(source.height)) &&
      !(in.limit_height != 0 && in.limit_height <= hw.max_height)) {
    reasons.push_back(MakeReason("output_limited_by_server", "video", {{"max_height", hw.max_height}}));
  }
  // 10. The card's scaler divides a picture by MaxReduction at most.
  if (hw.max_reduction > 0 && int64_t{w} * hw.max_reduction < source.width) {
    // This minimum size overrides the caps above: with a limit of 4, a 3840x2160 source planned at
    // 640 wide is raised to 960x540.
    w = EvenAtLeast2(source.width / hw.max_reduction);
    h = EvenAtLeast2(source.height / hw.max_reduction);
  }
  // 11. Bitrate.
  int64_t bitrate = BitrateFor(EffectiveHeight(w, h));
  if (card) bitrate = bitrate * 3 / 2;
  if (source.bit_rate > 0) {
    // The output gets no more than the source's own bitrate, though a source under 1,000,000
    // counts as that much.
    bitrate = std::min(bitrate, std::max<int64_t>(source.bit_rate, 1000000));
  } else if (in.bit_rate > 0) {
    bitrate = std::min(bitrate, std::max<int64_t>(in.bit_rate, 1000000));
  }
  // Applied last, so the client's budget can go below that minimum.
  if (ceiling > 0) bitrate = std::min(bitrate, budget);
  // 12.
  track.out_codec = "h264";
  track.out_width = w;
  track.out_height = h;
  track.out_bitrate = bitrate;
  track.in_width = int(source.width);
  track.in_height = int(source.height);
  track.in_frame_rate = KnownFrameRate(source.frame_rate);
  track.in_bit_depth = int(source.bit_depth);
  track.deinterlace = source.interlaced;
  // 13. HDR10 kept.
  if (keep_hdr) {
    track.out_codec = "hevc";
    track.hevc = track.keep_hdr = track.hw_decode = true;
    track.encoder = hw.encoder_hevc.empty() ? "hevc_vaapi" : hw.encoder_hevc;
    return;
  }
  // 14. SDR output.
  if (hevc) {
    track.out_codec = "hevc";
    track.hevc = true;
  }
  // HDR that is kept has returned above, so HDR reaching this line must be tone mapped, on the
  // card or by the processor.
  track.tone_map_software = hdr && !CardToneMapping(source, hw);
  if (track.tone_map_software) {
    const bool pq = source.color_transfer == "smpte2084";
    // Dolby Vision profile 5 comes first, so it never falls into the PQ branches, even with a
    // smpte2084 transfer.
    if (source.hdr == mediaanalysis::kDolbyVision && source.dv_profile == 5) {
      track.tone_filter = track.tone_dovi = true;
      track.tone_dynamic = hw.tone_filter_dynamic;
    } else if (pq && hw.tone_filter) {
      track.tone_filter = true;
      track.tone_peak_nits = source.hdr_peak_nits;
      track.tone_dynamic = hw.tone_filter_dynamic;
    } else if (pq && hw.tone_table) {
      track.tone_peak_nits = source.hdr_peak_nits;
    } else if (source.hdr == mediaanalysis::kHLG && hw.tone_filter_hlg) {
      track.tone_filter = track.tone_hlg = true;
    }
  }
  // When the processor tone maps, card decoding is used only if the hardware allows it ahead of
  // that step.
  if (ChainDecodes(hw, source)) track.hw_decode = track.tone_map_software ? hw.decodes_before_soft_tone_map : true;
  track.slice_threads = source.wpp && !track.hw_decode;
  if (hevc) {
    track.encoder = hw.encoder_hevc.empty() ? "hevc_vaapi" : hw.encoder_hevc;
  } else {
    track.encoder = hw.encoder.empty() ? "libx264" : hw.encoder;
  }
  if (!card && !track.hw_decode) {
    // Tries faster encoder settings while the forecast is under 1.1, keeping a step only if it
    // gains speed. With 0.9 normally, 1.05 at step 1 and 1.3 at step 2, step 2 is chosen; had step
    // 1 reached 1.2, step 2 would not be tried.
    double speed = SoftwareSpeed(w, h, track.tone_filter, 0, hw, source);
    for (int step : {1, 2}) {
      if (!(speed > 0 && speed < 1.1)) break;
      const double s = SoftwareSpeed(w, h, track.tone_filter, step, hw, source);
      if (s > speed) {
        track.faster_encode = step;
        speed = s;
      }
    }
    // Reported only below real time, so a speed between 1 and 1.1 adds no reason; 0.874 is shown
    // as 0.87.
    if (speed > 0 && speed < 1) {
      reasons.push_back(MakeReason("server_too_slow", "video", {{"speed", std::round(speed * 100) / 100}}));
    }
  }
  // Must follow the decoder, tone and faster_encode choices, which the rung costs read. HEVC
  // output gets no ladder.
  if (!hevc) track.keep_up = KeepUpRungs(chosen->max_width, chosen->max_height, hw, source, track);
  if (hdr) {
    track.tone_map = true;
    // Tone mapping resolves the unsupported HDR, so that earlier reason is replaced by the one
    // added next.
    std::erase_if(reasons, [](const Reason& r) { return r.code == "hdr_unsupported"; });
    reasons.push_back(MakeReason("hdr_tone_mapped", "video", {{"hdr_format", source.hdr}}));
  }
}

}  // namespace detail

}  // namespace quillmere::playback
