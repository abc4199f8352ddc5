// The pure side of the import: source paths turned into local ones through the path map, and
// the matcher of one run, which finds the local item of a source item by path, by provider
// ids or by file name with a few lookups in maps built once.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "migration/migration.h"

namespace quillmere::migration {

// --- Paths -------------------------------------------------------------------------------

// Trimmed, every "\" turned into "/".
std::string NormPath(std::string_view p);
// The normal form without one trailing "/", after its last "/".
std::string LastElem(std::string_view p);
// Longest `from` (normal form) first; equal lengths keep their order.
std::vector<PathMap> SortMap(const std::vector<PathMap>& m);
// The path through the first entry (of a sorted map) whose folder is the path or begins it;
// the path's normal form when none does.
std::string ApplyMap(const std::vector<PathMap>& sorted, std::string_view path);

struct RootMatch {
  Root root;
  std::string rest;  // below the root, without a leading "/"; empty for the root itself
};
// The local root holding the path (the longest, the first of equal length).
std::optional<RootMatch> RootOf(const std::vector<Root>& roots, std::string_view path);
// Whether a local root lies below the folder.
bool HasRootUnder(const std::vector<Root>& roots, std::string_view folder);
// The request's entries with a `from` (not automatic), then an automatic entry for each
// source folder that the map does not bring to a local root, whose last element names exactly
// one local root (letter case aside).
std::vector<PathMap> EffectiveMap(const std::vector<PathMap>& requested, const std::vector<Library>& libraries,
                                  const std::vector<Root>& roots);
// Per source library, each folder with its mapped form and whether that is, lies in or holds
// a local root.
std::vector<LibraryReport> LibraryReports(const std::vector<Library>& libraries, const std::vector<PathMap>& effective,
                                          const std::vector<Root>& roots);

// --- Matching ----------------------------------------------------------------------------

enum class MatchBy { kNone, kPath, kIDs, kName };

struct MatchResult {
  MatchBy by = MatchBy::kNone;
  id::ID item;
  std::string tried;  // the mapped path tried, or empty
};

class Matcher {
 public:
  // `items` are the source items by id (an episode's series is found there); both must
  // outlive the matcher.
  Matcher(const migration::Index& index, const std::vector<PathMap>& effective,
          const std::unordered_map<std::string, const Item*>& items);

  MatchResult Match(const Item& item);

 private:
  struct FileKey {
    id::ID source;
    std::string rel;
    friend auto operator<=>(const FileKey&, const FileKey&) = default;
  };
  MatchResult Series(const Item& item);
  std::optional<id::ID> ByIDs(const Item& item, std::string_view kind) const;
  // The mapped path, and its root and rest when it has a non-empty rest.
  std::pair<std::string, std::optional<RootMatch>> Locate(std::string_view path) const;

  const migration::Index& index_;
  std::vector<PathMap> paths_;  // sorted
  const std::unordered_map<std::string, const Item*>& items_;
  std::map<FileKey, const File*> files_;
  std::unordered_map<std::string, std::vector<const File*>> names_;
  std::map<FileKey, id::ID> folders_;  // zero: files of several works below it
  std::unordered_map<std::string, std::vector<const ExternalID*>> ids_;
  std::unordered_map<std::string, MatchResult> series_;
};

}  // namespace quillmere::migration
