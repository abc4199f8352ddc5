// Subtitle files beside a video ("Movie.fr.srt", "Movie.en.forced.ass", or in a "Subs"
// folder next to it), described as subtitle streams so that the detail page and playback
// offer them like the subtitles inside the file; and the catalogue's language table.
//
// Sidecars are looked up live on disk each time they are asked for; nothing is stored.
// Their paths come only from listing the video's own folder through its library root:
// clients name a sidecar by its track id, never by a path.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "mediaanalysis/mediaanalysis.h"
#include "storage/root.h"

namespace quillmere::catalog {

// One external subtitle file.
struct Sidecar {
  // Kind "subtitle", the codec of its extension, format "text", the three-letter language
  // (empty when unknown), the title (at most 64 characters), default, forced and hearing
  // impaired; index 100000 to 899999.
  mediaanalysis::Stream stream;
  std::string rel_path;  // relative to its root, "/"-separated
  // Empty for a file beside the video (it lies in the video's own library source); the
  // folder of a saved subtitle otherwise.
  std::string root;
};

// The stream indexes of subtitle files beside a video.
inline constexpr int64_t kSidecarIndexFirst = 100000;
inline constexpr int64_t kSidecarIndexLast = 899999;
// Sidecars of one video, at most; larger files are left out.
inline constexpr size_t kMaxSidecars = 32;
inline constexpr int64_t kMaxSidecarBytes = 16 * 1024 * 1024;

// The subtitle files of the video at rel_path inside root, ordered by language (files
// without a language first), at most 32. Never fails: a folder that cannot be listed
// contributes nothing, a file that cannot be looked up is left out.
std::vector<Sidecar> FindSidecars(const storage::Root& root, std::string_view rel_path);

// The three-letter code (ISO 639-2, bibliographic) of a lower-case language word or code of
// the catalogue's table ("fr", "fra", "français", "vf" -> "fre"); empty when unknown.
std::string LanguageCode(std::string_view word);
// The two-letter code of a language tag ("fr-FR", "pt_BR", "fre", "french" -> "fr"): its
// language part through the table (the table's smallest two-letter entry of the same
// language), else the part itself when it is two letters a to z, else empty.
std::string ShortLanguage(std::string_view tag);

}  // namespace quillmere::catalog
