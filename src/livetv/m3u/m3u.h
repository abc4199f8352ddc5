// IPTV channel lists in the extended M3U format: a header that may name a programme guide,
// then per channel an information line (attributes and a display name), an optional group
// line and the line of its stream address. A pure reader: no network, no state.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace quillmere::livetv::m3u {

// One stream of a channel at one quality (uhd, hd, sd, auto, ld).
struct Variant {
  std::string quality;
  std::string url;
};

// One channel of a list.
struct Entry {
  std::string name;      // never empty; 128 bytes at most
  int number = 0;        // 1 to 99999; 0 when the list gives none
  std::string guide_id;  // 128 bytes at most
  std::string logo;      // an http(s) address of at most 1000 bytes, or empty
  std::string group;     // 64 bytes at most
  std::string url;       // the stream address (HTTPURL), 2000 bytes at most
  std::vector<Variant> variants;  // filled by TV modules only
};

// What a list gives: the guide address (may be empty), the channels in order, and how many
// channels were dropped for a bad address or no name.
struct Playlist {
  std::string guide_url;
  std::vector<Entry> entries;
  int skipped = 0;
};

inline constexpr size_t kMaxEntries = 5000;
// The longest line with its line end.
inline constexpr size_t kMaxLine = 262144;

// Reads a whole list. On an error (more than 5000 channels, a line over 256 KiB, a read
// failure) what was read so far comes with it, and callers take the whole list as failed.
std::pair<Playlist, Error> Parse(std::istream& in);
std::pair<Playlist, Error> Parse(std::string_view text);

// Whether a text is an http or https address (any case) with a host and no user part.
bool HTTPURL(std::string_view s);
// The text trimmed, then cut to at most n bytes without splitting a UTF-8 character.
std::string Clip(std::string_view s, size_t n);
// An information line split at its first comma outside double quotes: the attributes, then
// the trimmed name (empty without such a comma).
std::pair<std::string_view, std::string> SplitExtinf(std::string_view line);

}  // namespace quillmere::livetv::m3u
