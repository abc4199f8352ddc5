// Trailer files lying beside the films they belong to: "<film>-trailer.mkv",
// "<film>-teaser.mp4", "trailer.mkv", or any file of a "trailers" folder next to the film.
#include <array>

#include "base/path.h"
#include "base/strings.h"
#include "catalog/naming/naming.h"

namespace quillmere::catalog::naming {

namespace {

constexpr std::array<std::string_view, 3> kTrailerFolders = {"trailers", "bandes-annonces", "bande-annonce"};
constexpr std::string_view kTrailerSuffix = "-trailer";
constexpr std::string_view kTeaserSuffix = "-teaser";

// The whole lowered name must match, so "Trailers" counts and "old trailers" does not.
bool IsTrailerFolder(std::string_view name) {
  std::string lower = strings::ToLower(name);
  for (std::string_view f : kTrailerFolders)
    if (lower == f) return true;
  return false;
}

// The file name without its extension.
std::string Stem(std::string_view rel_path) {
  std::string base = path::Base(rel_path);
  return base.substr(0, base.size() - path::Ext(base).size());
}

}  // namespace

// The file's name is judged before its folders: "trailers/Heat-Teaser.mp4" is a "teaser", while a
// bare "teaser.mp4" in that folder fails both suffix tests and becomes "trailer" by its folder.
std::string TrailerKind(std::string_view rel_path) {
  std::string stem = strings::ToLower(Stem(rel_path));
  if (stem.ends_with(kTeaserSuffix)) return "teaser";
  if (stem.ends_with(kTrailerSuffix) || stem == "trailer") return "trailer";
  std::vector<std::string_view> parts = strings::Split(rel_path, "/");
  // Stops before the last element, which is the file name; adding to i instead of subtracting from
  // the size keeps an empty list from wrapping round.
  for (size_t i = 0; i + 1 < parts.size(); i++)
    if (IsTrailerFolder(parts[i])) return "trailer";
  return "";
}

// Tests a lowered copy but cuts the original, so "Heat-Trailer" gives "Heat". The cut relies on
// lowering keeping the length.
std::string TrailerStem(std::string_view rel_path) {
  std::string stem = Stem(rel_path);
  std::string lower = strings::ToLower(stem);
  if (lower.ends_with(kTrailerSuffix)) return stem.substr(0, stem.size() - kTrailerSuffix.size());
  if (lower.ends_with(kTeaserSuffix)) return stem.substr(0, stem.size() - kTeaserSuffix.size());
  return "";
}

std::string TrailerFolder(std::string_view rel_path) {
  std::string dir = path::Dir(rel_path);
  // "Heat/trailers/a.mkv" climbs to "Heat"; "trailers/a.mkv" climbs to ".", which becomes "".
  if (dir != "." && IsTrailerFolder(path::Base(dir))) dir = path::Dir(dir);
  return dir == "." ? "" : dir;
}

std::string TrailerName(std::string_view rel_path) {
  std::string stem = Stem(rel_path);
  if (TrailerStem(rel_path).empty() && strings::ToLower(stem) != "trailer") return stem;
  return TrailerKind(rel_path) == "teaser" ? "Teaser" : "Bande-annonce";
}

}  // namespace quillmere::catalog::naming
