// What the steps of the play decision share: stream and HDR terms, reasons, and the video
// and audio steps. Only the decision's own files include this.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "playback/decide.h"

namespace quillmere::playback::detail {

template <class T>
bool Has(const std::vector<T>& v, const T& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

inline Reason MakeReason(std::string code, std::string track,
                         nlohmann::ordered_json params = nlohmann::ordered_json::object()) {
  return Reason{std::move(code), std::move(track), std::move(params)};
}

// The first stream of the kind whose default flag is set, else the first of the kind.
const Stream* DefaultStream(const std::vector<Stream>& streams, std::string_view kind);
const Stream* StreamAt(const std::vector<Stream>& streams, std::string_view kind, int64_t index);

// HDR is "none" or not reported.
inline bool NoHDR(const Stream& s) { return s.hdr.empty() || s.hdr == mediaanalysis::kHDRNone; }
bool HDR10Compatible(const Stream& s);
// Whether the chain decodes the stream on the card.
bool ChainDecodes(const transcoding::Hardware& hw, const Stream& s);
bool CardToneMapping(const Stream& s, const transcoding::Hardware& hw);
bool SoftwareToneMapping(const Stream& s, const transcoding::Hardware& hw);
inline bool ToneMappingPossible(const Stream& s, const transcoding::Hardware& hw) {
  return CardToneMapping(s, hw) || SoftwareToneMapping(s, hw);
}
// The larger of the height and width x 9 / 16.
inline int EffectiveHeight(int width, int height) { return std::max(height, width * 9 / 16); }

// Step 8 (video conversion settings): fills the converted video track, adds video reasons,
// may set the plan's support and blocked.
void VideoSettings(const DecideInput& in, const Stream& source, const std::vector<VideoRule>& rules, int64_t ceiling,
                   int64_t budget, bool burn, Track& track, std::vector<Reason>& reasons, Plan& plan);

// Step 9 (audio): appends the audio track and its reasons to the plan.
struct AudioOutcome {
  bool converted = false;  // the audio or the video is converted
  bool playable = false;   // the file may still be played as is
  int64_t bitrate = 0;     // the audio bitrate counted
};
AudioOutcome DecideAudio(const DecideInput& in, const Profile& profile, const std::vector<AudioRule>& rules,
                         int64_t ceiling, int64_t budget, bool video_converted, bool playable, Plan& plan);

}  // namespace quillmere::playback::detail
