// HLS sources: the playlist reader (media playlists and masters, keys, initialisation
// sections, byte ranges) and AES-128 decryption. The feeder follows such a source itself
// (hls.cc) and writes its segments one after the other into FFmpeg's input.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"
#include "livetv/feeder.h"

namespace quillmere::livetv {

struct HLSKey {
  std::string uri;
  std::optional<std::array<uint8_t, 16>> iv;
  bool unsupported = false;  // SAMPLE-AES or a DRM key format
};

struct HLSMap {
  std::string uri;
  std::optional<ByteRange> rng;
  std::optional<HLSKey> key;
};

struct HLSSegment {
  std::string uri;
  uint64_t seq = 0;
  std::optional<ByteRange> rng;
  std::optional<HLSKey> key;
  std::optional<HLSMap> init;
};

struct HLSPlaylist {
  // Empty for a media playlist; for a master the chosen variant first, then the others.
  std::vector<std::string> variants;
  Duration target = seconds(6);
  std::vector<HLSSegment> segments;
  bool end = false;
};

inline constexpr size_t kMaxHLSSegments = 20000;
inline constexpr size_t kMaxHLSLine = 1 << 20;
inline constexpr int64_t kMaxHLSSegmentBytes = int64_t{64} << 20;

// A playlist's attributes: NAME=value or NAME="value", separated by commas; a later one of
// the same name wins.
std::map<std::string, std::string> HLSAttributes(std::string_view text);
// "length[@offset]": the range and whether an offset was given.
Result<std::pair<ByteRange, bool>> ParseHLSByteRange(std::string_view text);
// Whether every codec of a CODECS text is an audio codec (an empty text is not).
bool AudioOnly(std::string_view codecs);
// An EXT-X-KEY: none for METHOD NONE.
Result<std::optional<HLSKey>> ParseHLSKey(const std::map<std::string, std::string>& attrs, std::string_view base);
// A whole playlist; addresses resolved against base.
Result<HLSPlaylist> ParseHLS(std::string_view bytes, std::string_view base);

// AES-128-CBC decryption with PKCS#7 padding removed.
Result<std::string> DecryptAES128(const std::array<uint8_t, 16>& key, const std::array<uint8_t, 16>& iv,
                                  std::string_view data);
// The IV of a segment without one: its sequence number as a big-endian 128-bit number.
std::array<uint8_t, 16> SequenceIV(uint64_t seq);

}  // namespace quillmere::livetv
