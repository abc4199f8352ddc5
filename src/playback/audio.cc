// Audio choices of the play decision: the audio stream, whether it is copied or converted to
// AAC, the AAC output, and the audio's share of the client's bitrate budget.
#include "base/strings.h"
#include "playback/decide_internal.h"

namespace quillmere::playback {

namespace {

// Settles the sound half of a plan once the picture half is known. DecideAudio takes the video's
// converted and playable verdicts, picks one stream, matches it against the client's codec rules,
// and either copies it or fills in an AAC track. SoundBitrate then prices the result, and under a
// ceiling the video track already in the plan is trimmed to what is left, so that track has to be
// pushed before the call. Playable can be withdrawn here but not granted; converted can be set but
// not cleared.
constexpr int64_t kStereoBitrate = 192000;

// Scales from 640000 for six channels, multiplying before the integer division: 8 channels give
// 5120000 / 6 = 853333.
int64_t SurroundBitrate(int channels) { return int64_t{channels} * 640000 / 6; }

}  // namespace

int64_t SoundBitrate(const Track* track, const Stream& stream) {
  if (track && track->action == kTranscode) {
    if (track->out_bitrate > 0) return track->out_bitrate;
    return track->out_channels > 2 ? SurroundBitrate(track->out_channels) : kStereoBitrate;
  }
  if (stream.bit_rate > 0) return stream.bit_rate;
  if (stream.codec == "aac") return stream.channels > 2 ? SurroundBitrate(int(stream.channels)) : kStereoBitrate;
  // An unknown rate counts as 640000, not zero, which would hand the sound's share of the budget
  // to the video.
  return 640000;
}

namespace detail {

AudioOutcome DecideAudio(const DecideInput& in, const Profile& profile, const std::vector<AudioRule>& rules,
                         int64_t ceiling, int64_t budget, bool video_converted, bool playable, Plan& plan) {
  AudioOutcome out{.converted = video_converted, .playable = playable};
  // 1. The stream asked for, else the default one.
  const Stream* chosen = in.audio ? StreamAt(in.streams, mediaanalysis::kAudio, *in.audio) : nullptr;
  const Stream* def = DefaultStream(in.streams, mediaanalysis::kAudio);
  // An index that matches no audio stream falls back to the default, so chosen equals def and no
  // selection reason follows.
  if (!chosen) chosen = def;
  if (!chosen) return out;
  const Stream& s = *chosen;
  // 2, 3.
  plan.audio = int(s.index);
  std::vector<Reason> reasons;
  if (def != chosen && out.playable && !profile.selects_audio) {
    reasons.push_back(MakeReason("audio_track_selection", "audio", {{"stream", s.index}}));
    out.playable = false;
  }
  // 4.
  const std::string container = strings::ToLower(in.container);
  const AudioRule* rule = nullptr;
  for (const AudioRule& r : rules) {
    if (r.codec == s.codec && Usable(r.support, in.allow_experimental)) {
      rule = &r;
      break;
    }
  }
  std::string action = "copy";
  if (rule && rule->max_channels > 0 && rule->max_channels < s.channels) {
    reasons.push_back(MakeReason("audio_channels_unsupported", "audio",
                                 {{"channels", s.channels}, {"max_channels", rule->max_channels}}));
    action = "transcode";
  } else if (rule) {
    if (rule->support == kExperimental) plan.support = kExperimental;
    // A container outside the rule's list rules out direct play but leaves the action at copy, so
    // the stream can still be repackaged.
    out.playable = out.playable && Has(rule->containers, container);
  } else {
    reasons.push_back(MakeReason("audio_codec_unsupported", "audio", {{"codec", s.codec}}));
    action = "transcode";
  }
  // 5, 6.
  out.converted = action == "transcode" || video_converted;
  Track track{.kind = "audio", .stream = int(s.index), .action = action, .codec = s.codec};
  // 7. What is sent as HLS travels in MP4 segments.
  if ((out.converted || !out.playable) && action == "copy" && !Has(rule->containers, std::string("mp4"))) {
    track.action = "transcode";
    reasons.push_back(MakeReason("audio_codec_unsupported", "audio", {{"codec", s.codec}, {"container", "mp4"}}));
    out.converted = true;
  }
  // 8. AAC.
  if (track.action == "transcode") {
    track.out_codec = "aac";
    track.out_channels = 2;
    for (const AudioRule& r : rules) {
      if (r.codec != "aac" || !Usable(r.support, in.allow_experimental)) continue;
      track.out_channels = std::max(2, std::min(r.max_channels, int(s.channels)));
      if (r.support == kExperimental) plan.support = kExperimental;
    }
    track.downmix = s.channels > track.out_channels;
    track.in_sample_rate = int(s.sample_rate);
    if (track.out_channels > 2) {
      // Six channels get 640000 with no ceiling or one of at least 8000000, but 6 * 64000 = 384000
      // under a ceiling of 5000000.
      track.out_bitrate = ceiling == 0 || ceiling >= 8000000 ? SurroundBitrate(track.out_channels)
                                                             : int64_t{track.out_channels} * 64000;
    } else {
      track.out_bitrate = kStereoBitrate;
    }
    track.voice_boost = in.voice_boost && track.downmix && track.out_channels == 2;
    if (strings::ToLower(s.profile).find("atmos") != std::string::npos) {
      reasons.push_back(MakeReason("audio_object_metadata_dropped", "audio"));
    }
  }
  // 9, 10.
  out.bitrate = SoundBitrate(&track, s);
  if (ceiling > 0) {
    for (Track& t : plan.tracks) {
      if (t.kind == mediaanalysis::kVideo && t.action == kTranscode && t.out_bitrate > 0) {
        // With a ceiling of 4000000 the budget is 3600000; stereo AAC takes 192000, leaving the
        // video at most 3408000. The floor of 300000 also covers a budget smaller than the sound,
        // and a lower rate already set is kept.
        t.out_bitrate = std::min(t.out_bitrate, std::max<int64_t>(budget - out.bitrate, 300000));
      }
    }
  }
  plan.tracks.push_back(std::move(track));
  plan.reasons.insert(plan.reasons.end(), reasons.begin(), reasons.end());
  return out;
}

}  // namespace detail

}  // namespace quillmere::playback
