// The play decision's main line: profile, container, bitrate ceiling, burn-in, video
// reasons, text subtitles, the requested subtitle, mode and delivery, and the output.
#include "playback/decide.h"

#include <set>

#include "base/strings.h"
#include "playback/decide_internal.h"

namespace quillmere::playback {

namespace {

using detail::Has;
using detail::MakeReason;
using detail::NoHDR;

// Turns a file's streams and a client's limits into a Plan, filled in step by step. Decide looks
// up the profile, narrows it to codec rules, and collects reasons against copying the video; a
// single reason is enough to convert it. The video verdict then passes through DecideAudio, whose
// answer, together with whether the file is still arriving, selects transcode, remux or direct
// play. Tracks are appended in the order video, audio, subtitle, and OutputOf reads the finished
// list last. The detail helpers answer stream lookup and tone-mapping questions for these steps.
const std::set<std::string, std::less<>>& TextSubtitleCodecs() {
  static const std::set<std::string, std::less<>> t = {
      "subrip", "srt",  "ass",       "ssa",        "webvtt", "mov_text", "text",   "microdvd", "subviewer",
      "subviewer1", "sami", "realtext", "stl", "mpl2", "pjs", "vplayer", "jacosub"};
  return t;
}

}  // namespace

// The set's transparent comparator lets a string_view be looked up without building a string. The
// match is case-sensitive.
bool IsTextSubtitleCodec(std::string_view codec) { return TextSubtitleCodecs().contains(codec); }

namespace detail {

// Returns the first stream of the kind flagged as default, else the first of that kind, else null.
// The pointer refers into the vector, so it lasts only while the vector is alive and unchanged.
const Stream* DefaultStream(const std::vector<Stream>& streams, std::string_view kind) {
  const Stream* first = nullptr;
  for (const Stream& s : streams) {
    if (s.kind != kind) continue;
    if (s.is_default) return &s;
    if (!first) first = &s;
  }
  return first;
}

// Index is the stream's own number, not its position in the vector, and the kind must match too:
// an audio stream's index asked for as a subtitle gives null.
const Stream* StreamAt(const std::vector<Stream>& streams, std::string_view kind, int64_t index) {
  for (const Stream& s : streams) {
    if (s.kind == kind && s.index == index) return &s;
  }
  return nullptr;
}

// Dolby Vision counts when its profile is not 5 and its transfer is smpte2084; profile 8 with
// another transfer does not.
bool HDR10Compatible(const Stream& s) {
  return s.hdr == mediaanalysis::kHDR10 ||
         (s.hdr == mediaanalysis::kDolbyVision && s.dv_profile != 5 && s.color_transfer == "smpte2084");
}

bool ChainDecodes(const transcoding::Hardware& hw, const Stream& s) {
  // An empty callback means that the chain decodes nothing, and calling it would throw.
  if (!hw.decodes) return false;
  return hw.decodes(transcoding::Source{.codec = s.codec,
                                        .profile = s.profile,
                                        .pix_fmt = s.pix_fmt,
                                        .bit_depth = int(s.bit_depth),
                                        .width = int(s.width),
                                        .height = int(s.height),
                                        .interlaced = s.interlaced});
}

// Needs the whole path on the card: an HDR10-compatible source, a tone mapper and decoding by the
// chain. Where the mapper needs mastering data, a source with no known peak brightness is refused.
bool CardToneMapping(const Stream& s, const transcoding::Hardware& hw) {
  return HDR10Compatible(s) && hw.tone_map && ChainDecodes(hw, s) &&
         (!hw.tone_map_needs_mastering || s.hdr_peak_nits > 0);
}

// Dolby Vision profile 5 depends on tone_filter_dovi alone; HDR10, HLG and the other Dolby Vision
// profiles depend on soft_tone_map.
bool SoftwareToneMapping(const Stream& s, const transcoding::Hardware& hw) {
  const bool dv = s.hdr == mediaanalysis::kDolbyVision;
  if (hw.soft_tone_map && (s.hdr == mediaanalysis::kHDR10 || s.hdr == mediaanalysis::kHLG || (dv && s.dv_profile != 5))) {
    return true;
  }
  return dv && s.dv_profile == 5 && hw.tone_filter_dovi;
}

}  // namespace detail

Output OutputOf(const std::vector<Stream>& streams, const std::vector<Track>& tracks, int64_t audio_bitrate,
                int64_t file_bitrate) {
  Output o;
  int64_t video_bitrate = 0;
  for (const Track& t : tracks) {
    if (t.kind == mediaanalysis::kVideo) {
      if (t.action == kTranscode) {
        o.video_codec = t.out_codec;
        o.width = t.out_width;
        o.height = t.out_height;
        video_bitrate = t.out_bitrate;
        // Without keep_hdr a converted track leaves hdr at its default, whatever the source
        // carried.
        if (t.keep_hdr) o.hdr = mediaanalysis::kHDR10;
      } else if (const Stream* s = detail::StreamAt(streams, mediaanalysis::kVideo, t.stream)) {
        o.video_codec = s->codec;
        o.width = int(s->width);
        o.height = int(s->height);
        video_bitrate = s->bit_rate;
        if (!NoHDR(*s)) o.hdr = s->hdr;
      }
    } else if (t.kind == mediaanalysis::kAudio) {
      if (t.action == kTranscode) {
        o.audio_codec = t.out_codec;
        o.channels = t.out_channels;
      } else if (const Stream* s = detail::StreamAt(streams, mediaanalysis::kAudio, t.stream)) {
        o.audio_codec = s->codec;
        o.channels = int(s->channels);
      }
    }
  }
  // An unknown video rate is taken as the rest of the file's: 10000000 less 640000 of audio gives
  // 9360000. If the audio rate is not below the file's, the total stays unset.
  if (video_bitrate <= 0 && audio_bitrate < file_bitrate) video_bitrate = file_bitrate - audio_bitrate;
  if (video_bitrate > 0) o.bitrate_bps = audio_bitrate + video_bitrate;
  return o;
}

Plan Decide(const DecideInput& in) {
  Plan plan;
  // Choosing an experimental codec rule, or direct play of an experimental container, changes this
  // to experimental further down.
  plan.support = kValidated;
  plan.subtitles = "none";
  const bool allow = in.allow_experimental;
  // 1. Profile.
  auto [named, found] = LookupProfile(in.client.profile);
  const Profile profile = ForAudioFile(in.streams, named);
  plan.client_profile = profile.ID();
  if (!found) {
    plan.reasons.push_back(MakeReason("client_profile_fallback", "container", {{"requested_profile", in.client.profile}}));
  }
  // 2. A bitmap subtitle the client draws keeps direct play when the rest allows it.
  if (std::optional<Stream> drawn = DrawnSubtitle(profile, in)) {
    // Decides again as if no subtitle were asked for, so that burn-in cannot force a conversion.
    // The result is kept only for direct play; otherwise it is dropped and the original request
    // goes on below.
    DecideInput without = in;
    without.subtitle.reset();
    Plan p = Decide(without);
    if (p.mode == kDirectPlay) {
      p.subtitle = int(drawn->index);
      p.subtitles = "in_stream";
      // The inner plan's output is already computed, but OutputOf skips subtitle tracks, so adding
      // one here does not make it stale.
      p.tracks.push_back(Track{.kind = "subtitle", .stream = int(drawn->index), .action = "copy", .codec = drawn->codec});
      return p;
    }
  }
  // 3 to 5.
  auto [video_rules, audio_rules] = Narrow(profile, in.client);
  const std::string container = strings::ToLower(in.container);
  bool accepted = false;
  // The container must be usable in the profile and also named by the client; an empty client list
  // adds no restriction.
  if (auto it = profile.containers.find(container); it != profile.containers.end() && Usable(it->second, allow)) {
    accepted = in.client.containers.empty() || Has(Lower(in.client.containers), container);
  }
  int64_t ceiling = profile.max_bitrate;
  // A positive client limit replaces the profile's, even when it is higher. A negative profile
  // value stays in place, and the tests for ceiling > 0 then do not apply.
  if (in.client.max_bitrate > 0 && profile.max_bitrate >= 0) ceiling = in.client.max_bitrate;
  // Holds back a tenth of the ceiling for the combined streams: 8000000 leaves 7200000. The
  // source's own rate is compared with the full ceiling, not with this.
  const int64_t budget = ceiling * 9 / 10;
  // 6. Burn-in of a requested bitmap subtitle.
  const Stream* video = detail::DefaultStream(in.streams, mediaanalysis::kVideo);
  const Stream* bitmap = nullptr;
  bool burn = false;
  std::string burn_cause;
  if (in.subtitle) {
    const Stream* sub = detail::StreamAt(in.streams, mediaanalysis::kSubtitle, *in.subtitle);
    // For a bitmap subtitle exactly one of burn and burn_cause gets set, and the cause is reported
    // in step 11. HDR video qualifies only if it can be tone-mapped.
    if (sub && sub->subtitle_format == "bitmap") {
      bitmap = sub;
      if (!video) {
        burn_cause = "no_video";
      } else if (!in.can_encode_video) {
        burn_cause = "no_encoder";
      } else if (NoHDR(*video) || detail::ToneMappingPossible(*video, in.hardware)) {
        burn = true;
      } else {
        burn_cause = "hdr_video";
      }
    }
  }
  // 7, 8. Video.
  bool playable = false, video_converted = false;
  if (!video) {
    playable = accepted;
  } else {
    const Stream& v = *video;
    std::vector<Reason> reasons;
    const VideoRule* rule = nullptr;
    // The first usable rule for the codec wins, so the order of the rules matters.
    for (const VideoRule& r : video_rules) {
      if (r.codec == v.codec && Usable(r.support, allow)) {
        rule = &r;
        break;
      }
    }
    if (rule) {
      const bool profile_ok = rule->profiles.empty() || Has(rule->profiles, strings::ToLower(v.profile));
      // A maximum below 1 means no level limit. In the same way, empty profile or depth lists
      // accept everything, and an unknown bit depth passes.
      const bool level_ok = rule->max_level < 1 || rule->max_level >= v.level;
      const bool depth_ok = rule->bit_depths.empty() || v.bit_depth < 1 || Has(rule->bit_depths, int(v.bit_depth));
      if (!profile_ok || !level_ok || !depth_ok) {
        reasons.push_back(MakeReason("video_profile_unsupported", "video",
                                     {{"profile", v.profile}, {"level", v.level}, {"bit_depth", v.bit_depth}}));
      }
      if ((rule->max_width > 0 && rule->max_width < v.width) || (rule->max_height > 0 && rule->max_height < v.height)) {
        reasons.push_back(MakeReason(
            "video_resolution_exceeds_limit", "video",
            {{"width", v.width},
             {"height", v.height},
             {"limit", std::to_string(rule->max_width) + "x" + std::to_string(rule->max_height)}}));
      }
      // Lets a client that takes HDR10 but not Dolby Vision copy a stream whose base is
      // HDR10-compatible.
      const bool dv_as_hdr10 = v.hdr == mediaanalysis::kDolbyVision && detail::HDR10Compatible(v) &&
                               Has(rule->hdr, std::string(mediaanalysis::kHDR10));
      if (!NoHDR(v) && !Has(rule->hdr, v.hdr) && !dv_as_hdr10) {
        nlohmann::ordered_json params = {{"hdr_format", v.hdr}};
        if (v.dv_profile > 0) params["dv_profile"] = v.dv_profile;
        reasons.push_back(MakeReason("hdr_unsupported", "video", std::move(params)));
      }
      playable = accepted && Has(rule->containers, container);
      if (rule->support == kExperimental) plan.support = kExperimental;
    } else {
      reasons.push_back(MakeReason("video_codec_unsupported", "video", {{"codec", v.codec}}));
      // The reason just added forces a conversion, which outranks playable when the mode is
      // chosen.
      playable = accepted;
    }
    if (v.interlaced) reasons.push_back(MakeReason("video_interlaced", "video"));
    if (burn) reasons.push_back(MakeReason("subtitle_burn_in_required", "subtitle", {{"format", bitmap->codec}}));
    // Allows 5 percent over the limit, in integer steps: 1080 accepts up to 1080 + 54 = 1134, so
    // slightly taller pictures are not converted for a few rows.
    if (const int l = in.limit_height; l > 0 && detail::EffectiveHeight(int(v.width), int(v.height)) > l + l / 20) {
      reasons.push_back(MakeReason(in.limit_source == "policy" ? "user_policy_limit" : "user_requested_quality",
                                   "video", {{"max_height", l}}));
    }
    // The whole file's rate stands in for an unknown video rate. It includes the sound, so it can
    // overstate the video.
    const int64_t video_bitrate = v.bit_rate > 0 ? v.bit_rate : in.bit_rate;
    if (ceiling > 0 && video_bitrate > ceiling) {
      reasons.push_back(MakeReason("bitrate_exceeds_limit", "video",
                                   {{"bitrate", video_bitrate}, {"limit", ceiling}, {"limit_source", "client"}}));
    }
    Track track{.kind = "video", .stream = int(v.index), .action = "copy", .codec = v.codec};
    if (!reasons.empty()) {
      track.action = "transcode";
      video_converted = true;
      detail::VideoSettings(in, v, video_rules, ceiling, budget, burn, track, reasons, plan);
    }
    // Must come before DecideAudio, which searches plan.tracks for the video whose bitrate it
    // trims.
    plan.tracks.push_back(std::move(track));
    plan.reasons.insert(plan.reasons.end(), reasons.begin(), reasons.end());
  }
  // 9. Audio.
  const detail::AudioOutcome audio =
      detail::DecideAudio(in, profile, audio_rules, ceiling, budget, video_converted, playable, plan);
  playable = audio.playable;
  // 10. Text subtitles the client may fetch as WebVTT.
  auto external = [&](int64_t index) -> std::string {
    auto it = in.external.find(int(index));
    return it == in.external.end() ? std::string() : it->second;
  };
  auto servable = [&](const Stream& s) {
    // Text needs either a sidecar or the ability to extract it from the file. Bitmaps are excluded
    // here, so step 11 sends them to the burn-in branches.
    return s.kind == mediaanalysis::kSubtitle && s.subtitle_format != "bitmap" && IsTextSubtitleCodec(s.codec) &&
           (in.can_extract || !external(s.index).empty());
  };
  // Lists each servable stream whether or not a subtitle was requested.
  for (const Stream& s : in.streams) {
    if (!servable(s)) continue;
    plan.text_subtitles.push_back(TextSubtitle{.stream = int(s.index),
                                               .codec = s.codec,
                                               .external = external(s.index),
                                               .language = s.language,
                                               .title = s.title,
                                               .is_default = s.is_default,
                                               .forced = s.forced,
                                               .hearing_impaired = s.hearing_impaired});
  }
  // 11. The requested subtitle.
  if (in.subtitle) {
    // A requested index that matches no subtitle stream adds no track and no reason.
    if (const Stream* sub = detail::StreamAt(in.streams, mediaanalysis::kSubtitle, *in.subtitle)) {
      plan.subtitle = int(sub->index);
      Track track{.kind = "subtitle", .stream = int(sub->index), .action = "none", .codec = sub->codec};
      if (servable(*sub)) {
        plan.subtitles = "sidecar_webvtt";
        track.action = external(sub->index).empty() ? "extract" : "convert";
        if (sub->codec == "ass" || sub->codec == "ssa") {
          plan.reasons.push_back(MakeReason("subtitle_style_lost", "subtitle", {{"from", sub->codec}, {"to", "webvtt"}}));
        } else if (sub->codec != "webvtt") {
          plan.reasons.push_back(MakeReason("subtitle_converted", "subtitle", {{"from", sub->codec}, {"to", "webvtt"}}));
        }
      } else if (burn && sub == bitmap) {
        plan.subtitles = "burn_in";
        track.action = "burn_in";
      } else if (sub == bitmap) {
        plan.reasons.push_back(MakeReason("subtitle_burn_in_unavailable", "subtitle",
                                          {{"format", sub->codec}, {"cause", burn_cause}}));
      } else {
        // Reached by subtitles that are not bitmaps and cannot be served, such as embedded text
        // when extraction is unavailable.
        plan.reasons.push_back(MakeReason("subtitle_not_yet_supported", "subtitle", {{"format", sub->codec}}));
      }
      plan.tracks.push_back(std::move(track));
    }
  }
  // 12. Mode and delivery.
  if (audio.converted) {
    plan.mode = kTranscode;
    plan.delivery = {"hls_fmp4", ""};
    // Partial means that the sound is converted while the video, if there is one, is copied.
    plan.partial = !video_converted;
    if (in.arriving) plan.reasons.push_back(MakeReason("file_arriving", "container"));
  } else if (in.arriving) {
    // A file still arriving is repackaged even if the client could play it directly.
    plan.mode = kRemux;
    plan.delivery = {"hls_fmp4", ""};
    plan.reasons.push_back(MakeReason("file_arriving", "container"));
  } else if (playable) {
    plan.mode = kDirectPlay;
    plan.delivery = {"http_range", container};
    if (auto it = profile.containers.find(container); it != profile.containers.end() && it->second == kExperimental) {
      plan.support = kExperimental;
    }
  } else {
    plan.mode = kRemux;
    plan.delivery = {"hls_fmp4", ""};
    plan.reasons.push_back(MakeReason("container_unsupported", "container", {{"container", in.container}}));
  }
  // 13. Engine and output.
  if (plan.mode != kDirectPlay && !in.can_transcode && plan.blocked.empty()) plan.blocked = "transcoder_unavailable";
  // Runs after DecideAudio may have lowered the video's out_bitrate, so the reported total uses
  // the final rates.
  plan.output = OutputOf(in.streams, plan.tracks, audio.bitrate, in.bit_rate);
  return plan;
}

}  // namespace quillmere::playback
