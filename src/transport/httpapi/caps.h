// What a player declares it can play, as the apps send it ("capabilities" of a play request
// or of an offline copy request), and its reading into the play decision's terms.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "playback/profiles.h"
#include "transport/httpapi/httpapi.h"

namespace quillmere::httpapi {

struct VideoIn {
  std::string codec;
  std::vector<std::string> profiles;  // accepted, not used
  std::string max_level;              // accepted, not used
  int max_width = 0;
  int max_height = 0;
  double max_fps = 0;                 // accepted, not used
  std::vector<int> bit_depths;
  std::vector<std::string> hdr;
};
QM_JSON_BODY(VideoIn, codec, profiles, max_level, max_width, max_height, max_fps, bit_depths, hdr)

struct AudioIn {
  std::string codec;
  int max_channels = 0;
};
QM_JSON_BODY(AudioIn, codec, max_channels)

struct CapsIn {
  std::string profile;
  std::vector<std::string> containers;
  std::vector<VideoIn> video;
  std::vector<AudioIn> audio;
  std::vector<std::string> subtitles;
  std::vector<std::string> protocols;  // accepted, not used
  int64_t max_bitrate_bps = 0;
};
QM_JSON_BODY(CapsIn, profile, containers, video, audio, subtitles, protocols, max_bitrate_bps)

// The player's abilities as the play decision reads them; none when a list is too long
// (more than 32 containers, video or audio entries, 16 subtitle formats, or a profile name
// over 64 bytes).
std::optional<playback::ClientCaps> ClientOf(const CapsIn& in);

}  // namespace quillmere::httpapi
