/*
 * Turns source paths into local ones and finds the local item for each source item. EffectiveMap
 * completes the requested path map, and both LibraryReports and Matcher sort it before handing it
 * to ApplyMap, which stops at the first entry that fits. The Matcher constructor builds lookup
 * tables over the index. Match then goes from the strongest evidence to the weakest: path, then
 * provider ids, then file name. An episode without a path match is reached through its series,
 * whose result is cached in the matcher.
 */
#include "migration/match.h"

#include <algorithm>

#include "base/strings.h"

namespace quillmere::migration {

namespace {

std::string_view WithoutSlash(std::string_view p) {
  // A lone "/" becomes empty, and Under then takes it as the parent of every path that starts with
  // "/".
  if (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return p;
}

// Whether the folder f (normal form, no trailing "/") is p or begins it as a folder.
bool Under(std::string_view p, std::string_view f) {
  // The "/" check keeps "/media/films2" out of "/media/films".
  return p == f || (p.size() > f.size() && p.starts_with(f) && p[f.size()] == '/');
}

}  // namespace

std::string NormPath(std::string_view p) {
  std::string out(strings::TrimSpace(p));
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::string LastElem(std::string_view p) {
  std::string n = NormPath(p);
  std::string_view v = WithoutSlash(n);
  size_t slash = v.rfind('/');
  return std::string(slash == std::string_view::npos ? v : v.substr(slash + 1));
}

std::vector<PathMap> SortMap(const std::vector<PathMap>& m) {
  std::vector<PathMap> out = m;
  // A nested folder is longer than its parent, so "/media/films" is tried before "/media" and the
  // most specific entry wins.
  std::stable_sort(out.begin(), out.end(), [](const PathMap& a, const PathMap& b) {
    return NormPath(a.from).size() > NormPath(b.from).size();
  });
  return out;
}

std::string ApplyMap(const std::vector<PathMap>& sorted, std::string_view path) {
  std::string p = NormPath(path);
  for (const PathMap& e : sorted) {
    std::string from = NormPath(e.from);
    std::string_view f = WithoutSlash(from);
    if (!Under(p, f)) continue;
    std::string to = NormPath(e.to);
    // With "D:\Films\" mapped to "/srv/films/", "D:\Films\A\a.mkv" gives "/srv/films" plus
    // "/A/a.mkv". Both folders lose their trailing slash so that the remainder brings the only
    // separator.
    return std::string(WithoutSlash(to)) + p.substr(f.size());
  }
  return p;
}

std::optional<RootMatch> RootOf(const std::vector<Root>& roots, std::string_view path) {
  std::string p = NormPath(path);
  const Root* best = nullptr;
  size_t best_len = 0;
  for (const Root& r : roots) {
    std::string n = NormPath(r.path);
    std::string_view rp = WithoutSlash(n);
    if (!Under(p, rp)) continue;
    // The null test matters for a root of "/", whose stripped length of 0 could never exceed the
    // initial best_len.
    if (best == nullptr || rp.size() > best_len) {
      best = &r;
      best_len = rp.size();
    }
  }
  if (best == nullptr) return std::nullopt;
  std::string_view rest = std::string_view(p).substr(best_len);
  if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
  return RootMatch{*best, std::string(rest)};
}

bool HasRootUnder(const std::vector<Root>& roots, std::string_view folder) {
  std::string f = NormPath(folder);
  // The added "/" leaves out a root equal to the folder itself; Found covers that case through
  // RootOf.
  std::string prefix = std::string(WithoutSlash(f)) + "/";
  return std::any_of(roots.begin(), roots.end(), [&](const Root& r) { return NormPath(r.path).starts_with(prefix); });
}

namespace {
bool Found(const std::vector<Root>& roots, std::string_view mapped) {
  return RootOf(roots, mapped).has_value() || HasRootUnder(roots, mapped);
}
}  // namespace

std::vector<PathMap> EffectiveMap(const std::vector<PathMap>& requested, const std::vector<Library>& libraries,
                                  const std::vector<Root>& roots) {
  std::vector<PathMap> out;
  for (const PathMap& e : requested) {
    // A blank `from` would normalise to an empty folder and catch every path starting with "/".
    if (strings::TrimSpace(e.from).empty()) continue;
    out.push_back(PathMap{e.from, e.to, false});
  }
  for (const Library& lib : libraries) {
    for (const std::string& folder : lib.paths) {
      // The map is sorted again for each folder because `out` grows in this loop. A folder listed
      // by a second library is already covered by the entry added for the first, so it gets no
      // duplicate.
      if (Found(roots, ApplyMap(SortMap(out), folder))) continue;
      std::string name = strings::ToLowerUnicode(LastElem(folder));
      const Root* only = nullptr;
      int n = 0;
      for (const Root& r : roots) {
        if (strings::ToLowerUnicode(LastElem(r.path)) != name) continue;
        only = &r;
        ++n;
      }
      // With roots "/a/Films" and "/b/films", a source folder "Films" counts two and stays
      // unmapped rather than being guessed.
      if (n == 1) out.push_back(PathMap{folder, only->path, true});
    }
  }
  return out;
}

std::vector<LibraryReport> LibraryReports(const std::vector<Library>& libraries, const std::vector<PathMap>& effective,
                                          const std::vector<Root>& roots) {
  std::vector<PathMap> sorted = SortMap(effective);
  std::vector<LibraryReport> out;
  out.reserve(libraries.size());
  for (const Library& lib : libraries) {
    LibraryReport r{lib.name, lib.kind, {}};
    for (const std::string& folder : lib.paths) {
      std::string mapped = ApplyMap(sorted, folder);
      // Worked out before the next line moves `mapped` away.
      bool found = Found(roots, mapped);
      r.folders.push_back(FolderReport{folder, std::move(mapped), found});
    }
    out.push_back(std::move(r));
  }
  return out;
}

// --- Matcher -----------------------------------------------------------------------------

Matcher::Matcher(const migration::Index& index, const std::vector<PathMap>& effective,
                 const std::unordered_map<std::string, const Item*>& items)
    : index_(index), paths_(SortMap(effective)), items_(items) {
  // The tables keep pointers into index.files and index.ids, so neither vector may be changed
  // while the matcher is in use.
  for (const File& f : index.files) {
    files_[FileKey{f.source_id, f.rel_path}] = &f;
    names_[strings::ToLowerUnicode(LastElem(f.rel_path))].push_back(&f);
    // Each folder above the file, from the longest to the shortest.
    for (size_t slash = f.rel_path.rfind('/'); slash != std::string::npos && slash > 0;
         slash = f.rel_path.rfind('/', slash - 1)) {
      auto [it, added] = folders_.try_emplace(FileKey{f.source_id, f.rel_path.substr(0, slash)}, f.root);
      // Once two works share a folder its id stays zero, so a common parent folder never passes
      // for one series.
      if (!added && it->second != f.root) it->second = id::ID();
    }
  }
  // ByIDs must build its key in the same way, as in "imdb:tt123", or the lookup misses.
  for (const ExternalID& x : index.ids) ids_[x.provider + ":" + strings::ToLower(x.value)].push_back(&x);
}

std::pair<std::string, std::optional<RootMatch>> Matcher::Locate(std::string_view path) const {
  std::string mapped = ApplyMap(paths_, path);
  std::optional<RootMatch> root = RootOf(index_.Roots(), mapped);
  // A path that is the root itself leaves no relative path to look up; the mapped path is still
  // returned for the report.
  if (root && root->rest.empty()) root.reset();
  return {std::move(mapped), std::move(root)};
}

std::optional<id::ID> Matcher::ByIDs(const Item& item, std::string_view kind) const {
  // The first provider that points to a single item decides; a missing, blank, unknown or
  // ambiguous id passes on to the next.
  for (std::string_view provider : {"tmdb", "imdb", "tvdb"}) {
    auto have = item.providers.find(std::string(provider));
    if (have == item.providers.end()) continue;
    std::string_view value = strings::TrimSpace(have->second);
    if (value.empty()) continue;
    auto found = ids_.find(std::string(provider) + ":" + strings::ToLower(value));
    if (found == ids_.end()) continue;
    std::optional<id::ID> one;
    bool several = false;
    for (const ExternalID* x : found->second) {
      if (x->kind != kind) continue;
      // The same item listed twice is not ambiguous; two different items are, and the flag then
      // stays set.
      if (one && *one != x->item) several = true;
      one = x->item;
    }
    if (one && !several) return one;
  }
  return std::nullopt;
}

MatchResult Matcher::Series(const Item& item) {
  if (auto cached = series_.find(item.id); cached != series_.end()) return cached->second;
  MatchResult r;
  if (!item.path.empty()) {
    auto [mapped, root] = Locate(item.path);
    r.tried = std::move(mapped);
    if (root) {
      auto f = folders_.find(FileKey{root->root.source_id, root->rest});
      // A zero id marks a folder shared by several works, so the provider ids decide instead.
      if (f != folders_.end() && !f->second.IsZero()) {
        r.by = MatchBy::kPath;
        r.item = f->second;
      }
    }
  }
  if (r.by == MatchBy::kNone) {
    if (std::optional<id::ID> x = ByIDs(item, "series")) {
      r.by = MatchBy::kIDs;
      r.item = *x;
    }
  }
  // Misses are cached too, so the episodes of an unmatched series don't repeat the search.
  series_.emplace(item.id, r);
  return r;
}

MatchResult Matcher::Match(const Item& item) {
  if (item.kind == ItemKind::kSeries) return Series(item);
  MatchResult r;
  if (!item.path.empty()) {
    auto [mapped, root] = Locate(item.path);
    r.tried = std::move(mapped);
    if (root) {
      auto f = files_.find(FileKey{root->root.source_id, root->rest});
      if (f != files_.end()) {
        r.by = MatchBy::kPath;
        r.item = f->second->item;
        return r;
      }
    }
  }
  if (item.kind == ItemKind::kMovie) {
    if (std::optional<id::ID> x = ByIDs(item, "movie")) {
      r.by = MatchBy::kIDs;
      r.item = *x;
      return r;
    }
  }
  // This tests presence, not value, so season 0 is accepted.
  if (item.kind == ItemKind::kEpisode && item.season && item.number) {
    auto series = items_.find(item.series_id);
    if (series != items_.end()) {
      MatchResult s = Series(*series->second);
      if (s.by != MatchBy::kNone) {
        auto ep = index_.episodes.find(EpisodeKey{s.item, *item.season, *item.number});
        if (ep != index_.episodes.end()) {
          r.by = MatchBy::kIDs;
          r.item = ep->second;
          return r;
        }
      }
    }
  }
  if (!item.path.empty()) {
    auto named = names_.find(strings::ToLowerUnicode(LastElem(item.path)));
    if (named != names_.end()) {
      const File* one = nullptr;
      int n = 0;
      for (const File* f : named->second) {
        // A source size of 0 means unknown and rules nothing out. With two files named "a.mkv" of
        // 700 and 900 bytes, an item of 900 bytes leaves one candidate, while an item of size 0
        // leaves two and no match.
        if (item.size > 0 && f->size != item.size) continue;
        one = f;
        ++n;
      }
      if (n == 1) {
        r.by = MatchBy::kName;
        r.item = one->item;
      }
    }
  }
  return r;
}

}  // namespace quillmere::migration
