// Client profiles: for each family of client apps, what it plays unchanged (containers, video
// and audio codecs with their limits, bitmap subtitles it draws), built into the server and
// keyed by a short name, and what one client declares on top of its profile (ClientCaps).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "mediaanalysis/mediaanalysis.h"

namespace quillmere::playback {

using mediaanalysis::Stream;

// The support level of a profile row and of a whole plan.
inline constexpr std::string_view kValidated = "validated";
inline constexpr std::string_view kExperimental = "experimental";

// What a profile plays of one video codec. Profiles are lower case; 0 and empty lists mean
// "any", but for HDR where empty means SDR only.
struct VideoRule {
  std::string codec;
  std::vector<std::string> profiles;
  int max_level = 0;  // as the analysis stores it: H.264 ten times the level, HEVC thirty times
  int max_width = 0, max_height = 0;
  std::vector<int> bit_depths;
  std::vector<std::string> hdr;
  std::vector<std::string> containers;
  std::string support;
};

struct AudioRule {
  std::string codec;
  int max_channels = 0;  // 0: any
  std::vector<std::string> containers;
  std::string support;
};

struct Profile {
  std::string name;
  int version = 1;
  std::map<std::string, std::string> containers;  // container -> support
  std::vector<VideoRule> video;                   // the first usable rule of a codec wins
  std::vector<AudioRule> audio;
  int64_t max_bitrate = 0;      // 0: none
  bool selects_audio = false;   // the client switches between audio tracks itself
  std::vector<std::string> draws_subtitles;  // bitmap subtitle codecs it renders
  // "web-safari@1".
  std::string ID() const;
};

struct VideoDecl {
  std::string codec;
  int max_width = 0, max_height = 0;
  std::vector<int> bit_depths;
  std::vector<std::string> hdr;
};
struct AudioDecl {
  std::string codec;
  int max_channels = 0;
};

// What a client declares with a playback request; empty lists and 0 mean "as the profile
// says". The HTTP layer bounds the lists and never passes negative figures.
struct ClientCaps {
  std::string profile;  // a name, optionally followed by "@" and a version
  std::vector<std::string> containers;
  std::vector<VideoDecl> video;
  std::vector<AudioDecl> audio;
  int64_t max_bitrate = 0;
  std::vector<std::string> subtitles;  // "pgs", "dvb", "vobsub"
};

// The profile named (true), or "conservative" (false) for an unknown name or another version.
std::pair<Profile, bool> LookupProfile(std::string_view name);
// The profile's rules as this client can use them (new lists; the profile is not changed).
std::pair<std::vector<VideoRule>, std::vector<AudioRule>> Narrow(const Profile& p, const ClientCaps& c);
std::vector<std::string> Lower(const std::vector<std::string>& v);
// The bitmap subtitle the client asked for and draws itself, if any.
struct DecideInput;
std::optional<Stream> DrawnSubtitle(const Profile& p, const DecideInput& in);

// A row or container support level is usable: validated, or experimental when allowed.
bool Usable(std::string_view support, bool allow_experimental);

// Audio files: the profile unchanged for a file with video, else a copy widened with the
// containers and audio codecs that family of clients plays in plain audio files.
Profile ForAudioFile(const std::vector<Stream>& streams, const Profile& p);
struct AudioSet {
  std::vector<std::string> containers;
  std::vector<AudioRule> rules;
};
AudioSet BrowserAudio();
AudioSet SafariAudio();
AudioSet NativeAudio();

}  // namespace quillmere::playback
