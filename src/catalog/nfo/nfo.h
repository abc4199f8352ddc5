// NFO files: the small XML documents that media managers lay beside films and episodes and
// in series folders (root "movie", "tvshow" or "episodedetails"), or plain text holding only
// a link to the title's page at IMDb or TMDB.
//
// NFO files come from whatever lies in the library folders, so the reader is lenient (many
// are not well-formed: unclosed tags, unquoted attributes; an element nested past 64 levels
// opens nothing, so that its work stays linear in the file) and knows nothing of document
// types: apart from the five predefined entities and numeric character references, an
// entity stays text, so a file can never make the reader load another file or expand
// entities without end. The reader is a pure function of the bytes; callers open the file
// through the source's storage::Root.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"

namespace quillmere::catalog::nfo {

// At most this many bytes are read.
inline constexpr size_t kMaxSize = 1 << 20;

extern const Error kErrTooLarge;  // "nfo: file too large"
extern const Error kErrNotNFO;    // "nfo: not a movie, tvshow or episode NFO"

struct Info {
  std::string kind;  // "movie", "tvshow", "episodedetails", or "link" for a link-only file
  std::string title;           // at most 300 bytes
  std::string original_title;  // at most 300 bytes
  std::string sort_title;      // at most 300 bytes
  int64_t year = 0;            // 0 when none
  std::string plot;            // at most 10000 bytes
  std::string rating;          // the certification as written, at most 64 bytes
  std::vector<std::string> genres;  // at most 20
  int64_t season = -1;   // -1 when absent or not a whole number
  int64_t episode = -1;  // -1 when absent or not a whole number
  std::map<std::string, std::string> ids;  // "imdb", "tmdb", "tvdb" only
};

// The domain of TMDB's web site. Its title pages are "https://www." + domain + "/movie/<n>"
// (films) and "/tv/<n>" (series): the link-only NFO files hold such an address, and the
// reader takes the number from one with or without "www.".
inline constexpr std::string_view kTMDBDomain = "themoviedb.org";
// The page of a TMDB title: "movie" or "tv" and its number.
std::string TMDBPage(std::string_view kind, int64_t id);

// Reads n bytes at most into buf; 0 at the end. storage::File::Read has this shape.
using ReadFunc = std::function<Result<size_t>(void* buf, size_t n)>;

// Reads to the end (or one byte past kMaxSize) and parses. A read error comes back as it
// is; kErrTooLarge beyond 1 MiB; kErrNotNFO for bytes that are neither one of the three XML
// forms nor hold a recognisable identifier.
Result<Info> Parse(const ReadFunc& read);
// The same over bytes already in memory.
Result<Info> ParseBytes(std::string_view data);

}  // namespace quillmere::catalog::nfo
