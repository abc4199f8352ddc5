// The catalogue a server shares on a link: the shared libraries and, for every shared
// title, the title with its seasons and episodes, external ids, artwork references and
// playable files. Served to the linked server as signed pages that never split a title.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace quillmere::federation {

inline constexpr int kCatalogVersion = 1;
inline constexpr size_t kPageItems = 500;  // a page holds at least this many items, but the last

struct CatalogLibrary {
  std::string id;  // "lib" public id
  std::string name;
  std::string kind;   // movies or series
  std::string level;  // the library grant's, "view" without one (or at none)
};

struct CatalogArtwork {
  std::string id;  // "art" public id
  std::string kind;
};

struct CatalogItem {
  std::string id;       // "itm" public id
  std::string library;  // "lib" public id
  std::string kind;     // movie, series, season, episode
  std::string parent;   // empty for films and series
  std::optional<int64_t> index;
  std::string title;
  std::string sort_title;
  std::string original_title;
  std::optional<int64_t> year;
  std::string synopsis;
  std::optional<int64_t> age_min;
  nlohmann::ordered_json genres = nlohmann::ordered_json::array();
  int64_t added_at = 0;
  std::string level;  // the level of the title it belongs to
  std::map<std::string, std::string> ids;  // provider -> id
  std::vector<CatalogArtwork> artwork;
  std::vector<nlohmann::ordered_json> files;  // each file with its streams, chapters, markers
};

struct Catalog {
  int version = 0;
  std::vector<CatalogLibrary> libraries;
  std::vector<CatalogItem> items;
  int64_t page = 0;
  int64_t pages = 0;
  std::string name;
};

nlohmann::ordered_json ToJSON(const CatalogItem& item);
// The page as it travels: keys in their fixed order, name left out when empty.
nlohmann::ordered_json ToJSON(const Catalog& c);

// The items cut into pages: a new page begins at a title (an item without parent) once the
// current one holds kPageItems items; always at least one page.
std::vector<std::vector<CatalogItem>> CutPages(std::vector<CatalogItem> items);

// A whole number of a received object that fits 64 bits; none when absent or of any other
// type (J: either JSON flavour).
template <class J>
std::optional<int64_t> WholeNumber(const J& j, const char* key) {
  auto it = j.find(key);
  if (it == j.end()) return std::nullopt;
  if (it->is_number_unsigned()) {
    uint64_t v = it->template get<uint64_t>();
    if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<int64_t>(v);
  }
  if (it->is_number_integer()) return it->template get<int64_t>();
  return std::nullopt;
}

// The deepest nesting of a linked server's answers that is read: every answer of the peer API
// stays far above it, and what reads answers prints and walks them one call per level.
inline constexpr int kMaxAnswerDepth = 64;
// A linked server's answer as JSON: discarded when it is not one JSON value, or nests deeper
// than kMaxAnswerDepth (refused before anything is built).
nlohmann::json ParseAnswer(std::string_view text);

// A page as a linked server sent it. A page without its lists of libraries and items is
// refused (kErrPeerRefused): read as empty, it would drop everything received. A field of
// the wrong type reads as absent, so that the import passes its entry over.
Result<Catalog> CatalogFromJSON(const nlohmann::json& j);

}  // namespace quillmere::federation
