// The play decision: one analysed file and one client become a Plan. Decide is a pure
// function of its input and the built-in tables: no input or output, no failure; every
// obstacle becomes a reason, and one this server cannot overcome sets Plan::blocked.
//
//   playback::DecideInput in{.container = "matroska", .streams = streams, .client = caps, ...};
//   playback::Plan plan = playback::Decide(in);
//   if (!plan.Executable()) ... plan.blocked ...
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "playback/plan.h"
#include "playback/profiles.h"
#include "transcoding/transcoding.h"

namespace quillmere::playback {

struct DecideInput {
  std::string container;         // as analysed
  int64_t bit_rate = 0;          // the whole file's; 0: unknown
  std::vector<Stream> streams;   // the file's streams, then its sidecar subtitle streams
  std::optional<int> audio;      // the audio stream asked for
  std::optional<int> subtitle;   // the subtitle stream asked for; none: no subtitles
  ClientCaps client;
  int limit_height = 0;          // from the requested quality or the account's policy; 0: none
  std::string limit_source;      // "quality" or "policy"
  bool voice_boost = false;      // the account asked for voice enhancement of a downmix
  bool arriving = false;         // the file is still being downloaded
  bool allow_experimental = false;
  bool can_transcode = false;    // a conversion engine runs on this server
  bool can_encode_video = false;
  transcoding::Hardware hardware;  // the encode chain the plan is made for
  bool can_extract = false;      // embedded text subtitles can be extracted
  std::map<int, std::string> external;  // sidecar stream index -> its sidecar reference
};

Plan Decide(const DecideInput& in);

// What the client finally receives.
Output OutputOf(const std::vector<Stream>& streams, const std::vector<Track>& tracks, int64_t audio_bitrate,
                int64_t file_bitrate);
// The audio bitrate the budget and the output count (track may be absent).
int64_t SoundBitrate(const Track* track, const Stream& stream);

// Output size within the maxima (each 0 for none), even, at least 2 x 2.
std::pair<int, int> Fit(int width, int height, int max_width, int max_height, int max_effective_height);
// A frame-rate text ("25", "24000/1001") as a number; 0 when it does not parse, a part is
// not positive, or the rate is above 120.
double KnownFrameRate(std::string_view text);
// How many times real time the processor converts the source to width x height; 0 when it
// cannot be told.
double SoftwareSpeed(int width, int height, bool tone, int faster, const transcoding::Hardware& hw,
                     const Stream& source);
// The smaller sizes an H.264 output may step down to.
std::vector<transcoding::Rung> KeepUpRungs(int max_width, int max_height, const transcoding::Hardware& hw,
                                           const Stream& source, const Track& track);

// Text subtitle codecs served as WebVTT.
bool IsTextSubtitleCodec(std::string_view codec);

}  // namespace quillmere::playback
