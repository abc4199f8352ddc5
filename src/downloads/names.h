// What the names of a download say: its nature (film, series, music), the library kind it
// wants, the TMDB number an owner gives, the folder a finished file goes to in a library
// (film, series and season folders, artist and album folders for music) and the name under
// which a file of an archive or a multi-file transfer arrived. Pure functions but for the
// folder lookups, which only read the library folder through a confined handle.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "library/library.h"

namespace quillmere::downloads {

struct Download;

// The nature of a name; the numbers are those of the rules that compare them.
enum class Nature { kUnknown = 0, kMovie = 1, kSeries = 2, kMusic = 3 };
// Music for an audio file name, a series when the last path element or the whole name holds
// an episode, a film when the name gives a title with a year; backslashes count as "/".
Nature NatureOf(std::string_view name);
// The library kind a nature wants: "music", "series", else "movies".
std::string_view KindFor(Nature n);
// The oldest library (stable by creation time) of the kind that ok accepts, else the oldest
// it accepts of any kind; private libraries are never taken. Sorts libs in place.
std::optional<id::ID> PickLibrary(std::vector<library::Library>& libs, std::string_view kind,
                                  const std::function<bool(const library::Library&)>& ok);
// An owner's TMDB answer: empty (0), a number from 1 to 9999999999, or a link to a TMDB film
// or series page holding one; validation_failed otherwise.
Result<int64_t> ParseTMDB(std::string_view text);
extern const Error kErrBadTMDB;

// The path under which a file of a container arrived: backslashes read as "/", slashes
// trimmed at both ends, after the container and "/" when there is one.
std::string ArrivedAs(std::string_view container, std::string_view name);
// The folder-like name of a download's container: trimmed, without a final .zip, .rar, .7z
// or .torrent (any case), without web-site tags, made safe.
std::string ContainerName(std::string_view name);
// "Title (Year)", or the title alone when the year is unknown; "" for a title that is not a
// usable name.
std::string Titled(std::string_view title, int64_t year);
// The folder of sub (the root itself when empty) in root that already holds this title
// (same key; years differ only when both are known), as written on disk; "" when none.
std::string ExistingFolder(std::string_view root, std::string_view sub, std::string_view title, int64_t year);
// The season folder of a series folder: an existing one of that number ("Season 01", "S1",
// "saison_1", "Specials" for season 0...), else "Saison <n>" or "Spéciaux".
std::string SeasonFolder(std::string_view root, std::string_view series, int64_t season);
// The folder, relative to the source root, where a file that arrived as name goes in a
// library of that kind ("" is the root): film folders, series and season folders.
std::string FolderFor(std::string_view root, std::string_view kind, std::string_view name);

// An artist and an album read from tags or names, each sure or not.
struct Guess {
  std::string artist, album;
  bool artist_sure = false, album_sure = false;
  friend bool operator==(const Guess&, const Guess&) = default;
};
// The name without the web-site names and addresses around or in front of it.
std::string StripSite(std::string_view name);
// One folder name without site tags and bracketed release notes (formats, rates, years...).
std::string CleanSegment(std::string_view name);
// Artist and album of a scene-style release name ("Artist_Name-Album_Title-WEB-2020-GRP").
std::optional<std::pair<std::string, std::string>> SceneName(std::string_view name);
// What a file's path inside its download says of its artist and album.
Guess FromPath(std::string_view path);
// The tags first ("album_artist", a compilation, "artist"; "album"), the path for what they
// leave empty.
Guess AlbumOf(const std::map<std::string, std::string>& tags, std::string_view path);
// The folder of rel (the root itself when empty) in root that already holds this name (same
// key, a trailing "(1969)" or "[1969]" ignored), as written on disk; "" when none.
std::string ExistingDir(std::string_view root, std::string_view rel, std::string_view name);
// The artist and album to offer for a download waiting for the "which album?" answer.
std::pair<std::string, std::string> AlbumHint(const Download& d);

// Removes every file matching the shell pattern; errors are ignored.
void RemoveGlob(const std::string& pattern);

}  // namespace quillmere::downloads
