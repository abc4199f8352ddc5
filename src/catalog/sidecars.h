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

  // The one text that names the file for playback: the path beside the video alone, or a
  // NUL byte, the saved subtitle's folder, a NUL byte and its name. Only the server makes
  // it; no request value ever becomes one.
  std::string Ref() const;
};

// A saved subtitle's reference taken apart: its folder and name; ok is false for a path
// beside the video (no leading NUL), an empty reference or one without the second NUL.
struct SavedRef {
  std::string root;
  std::string rel_path;
  bool ok = false;
};
SavedRef SplitSavedRef(std::string_view ref);

// The stream indexes of subtitle files beside a video.
inline constexpr int64_t kSidecarIndexFirst = 100000;
inline constexpr int64_t kSidecarIndexLast = 899999;
// The stream indexes of saved subtitles: 900000 and the 89999 numbers above it.
inline constexpr int64_t kSavedIndexFirst = 900000;
inline constexpr int64_t kSavedIndexCount = 90000;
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
// The same for a tag as people and apps write it: trimmed, lower-cased, cut at its first
// "-" (" FR ", "fr-FR", "Français" -> "fre"; "pt-BR" -> "por"); empty when unknown.
std::string LanguageTagCode(std::string_view tag);
// The two-letter code of a language tag ("fr-FR", "pt_BR", "fre", "french" -> "fr"): its
// language part through the table (the table's smallest two-letter entry of the same
// language), else the part itself when it is two letters a to z, else empty.
std::string ShortLanguage(std::string_view tag);

}  // namespace quillmere::catalog
