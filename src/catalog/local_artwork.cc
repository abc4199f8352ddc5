/*
 * Picks image files that lie beside films and episodes and hands the whole choice to the store.
 * LinkLocalArtwork reads the works from the store, opens each source at most once and gives
 * FindLocalArtwork a callback that lists folders through ListImages. A single Finder serves the
 * whole pass: it caches listings and remembers which (item, kind) pairs are settled. The first hit
 * therefore wins, and the order of the works and of the Search calls is the order of preference.
 */
#include "catalog/local_artwork.h"

#include <sys/stat.h>

#include <set>
#include <unordered_map>

#include "base/strings.h"
#include "catalog/identify.h"
#include "catalog/naming/naming.h"

namespace quillmere::catalog {

namespace {

constexpr std::string_view kExtensions[] = {".jpg", ".jpeg", ".png", ".webp"};
// In bytes, for the stamp, the colon, the folder and the name together; a longer candidate is
// passed over and the next one tried.
constexpr size_t kMaxPath = 200;

std::string Base36(int64_t n) {
  if (n == 0) return "0";
  bool neg = n < 0;
  // Negating after the cast to unsigned keeps the smallest int64_t defined. For -37 the digits of
  // 37 are "11", so the result is "-11".
  uint64_t u = neg ? 0 - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string out;
  while (u > 0) {
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[u % 36]);
    u /= 36;
  }
  return neg ? "-" + out : out;
}

std::string FolderOf(std::string_view rel) {
  size_t slash = rel.rfind('/');
  // The slash stays on, so a file name can be appended directly: "a/b.mkv" gives "a/", and a file
  // in the root gives "".
  return slash == std::string_view::npos ? "" : std::string(rel.substr(0, slash + 1));
}

std::string StemOf(std::string_view rel) {
  // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole name is taken. Only
  // the last extension goes: "a/b.c.mkv" gives "b.c".
  std::string_view name = rel.substr(rel.rfind('/') + 1);
  size_t dot = name.rfind('.');
  return std::string(dot == std::string_view::npos ? name : name.substr(0, dot));
}

// 0 gives "season-specials", 3 gives "season03" and 12 gives "season12".
std::string SeasonName(int64_t season) {
  if (season == 0) return "season-specials";
  std::string n = std::to_string(season);
  return "season" + (n.size() < 2 ? "0" + n : n);
}

struct Finder {
  const ImageLister& list;
  std::map<std::pair<id::ID, std::string>, LocalListing> listings;
  std::set<std::pair<id::ID, std::string>> found;  // (item, kind)
  std::vector<LocalArtwork> out;

  // A folder with many episodes is read once, and a failed read is remembered too. The returned
  // reference stays valid because std::map does not move its elements on insertion.
  const LocalListing& Listing(const LocalWork& w, const std::string& folder) {
    auto key = std::make_pair(w.source_id, folder);
    auto it = listings.find(key);
    if (it == listings.end()) it = listings.emplace(key, list(w.source_id, w.root, folder)).first;
    return it->second;
  }

  void Search(const LocalWork& w, std::string_view kind, const id::ID& item, const std::string& folder,
              std::initializer_list<std::string> names) {
    auto key = std::make_pair(item, std::string(kind));
    if (found.contains(key)) return;
    const LocalListing& images = Listing(w, folder);
    if (!images) return;
    // Names outrank extensions: with {"poster", "folder"}, poster.webp is taken before folder.jpg.
    for (const std::string& name : names) {
      for (std::string_view ext : kExtensions) {
        // The listing's keys are lower-cased by the same function, so case does not matter here,
        // while the recorded path keeps the name on disk.
        auto it = images->find(strings::ToLowerUnicode(name + std::string(ext)));
        if (it == images->end()) continue;
        // A 37-byte poster.jpg in "a/" modified at Unix second 36 gives "10.11:a/poster.jpg".
        std::string path = it->second.stamp + ":" + folder + it->second.name;
        if (path.size() > kMaxPath) continue;
        found.insert(key);
        out.push_back(LocalArtwork{.item_id = item,
                                   .kind = std::string(kind),
                                   .source = "local:" + id::Encode("src", w.source_id),
                                   .path = std::move(path)});
        return;
      }
    }
  }
};

}  // namespace

bool IsLocalImage(std::string_view name) {
  std::string lower = strings::ToLower(name);
  // A name that is nothing but an extension, such as ".jpg", does not count.
  for (std::string_view ext : kExtensions)
    if (lower.size() > ext.size() && lower.ends_with(ext)) return true;
  return false;
}

LocalListing ListImages(const storage::FS& fs, std::string_view folder) {
  std::string dir(folder);
  if (dir.ends_with('/')) dir.pop_back();
  if (dir.empty()) dir = ".";
  Result<std::vector<storage::DirEntry>> entries = fs.ReadDir(dir);
  if (!entries) return std::nullopt;
  std::map<std::string, LocalEntry> out;
  for (const storage::DirEntry& e : *entries) {
    if (e.IsDir() || !IsLocalImage(e.name)) continue;
    // A file whose details cannot be read is left out without failing the folder.
    Result<struct stat> st = fs.Stat(dir == "." ? e.name : dir + "/" + e.name);
    if (!st || !S_ISREG(st->st_mode) || st->st_size <= 0 || st->st_size > kMaxLocalImage) continue;
    // Names that differ only in case share a key, and the entry read last stays.
    out[strings::ToLowerUnicode(e.name)] =
        LocalEntry{.name = e.name, .stamp = Base36(st->st_mtim.tv_sec) + "." + Base36(st->st_size)};
  }
  return out;
}

std::vector<LocalArtwork> FindLocalArtwork(const std::vector<LocalWork>& works, const ImageLister& list) {
  // Counts distinct films or series per folder, not files: two versions of one film still make
  // one.
  std::map<std::pair<id::ID, std::string>, std::set<id::ID>> roots_in;
  for (const LocalWork& w : works) roots_in[{w.source_id, FolderOf(w.rel_path)}].insert(w.root_id);

  Finder f{.list = list};
  for (const LocalWork& w : works) {
    const std::string folder = FolderOf(w.rel_path), stem = StemOf(w.rel_path);
    if (w.kind == "movie") {
      // Within a call the more explicit name comes first, so the suffixed poster beats an image
      // that merely shares the film's stem.
      f.Search(w, "poster", w.item_id, folder, {stem + "-poster", stem});
      f.Search(w, "backdrop", w.item_id, folder, {stem + "-fanart", stem + "-backdrop", stem + "-background"});
      f.Search(w, "logo", w.item_id, folder, {stem + "-clearlogo", stem + "-logo"});
      if (roots_in[{w.source_id, folder}].size() == 1) {
        f.Search(w, "poster", w.item_id, folder, {"poster", "folder", "cover", "movie"});
        f.Search(w, "backdrop", w.item_id, folder, {"fanart", "backdrop", "background", "art"});
        f.Search(w, "logo", w.item_id, folder, {"clearlogo", "logo"});
      }
      continue;
    }
    if (w.kind != "episode") continue;
    f.Search(w, "still", w.item_id, folder, {stem + "-thumb", stem});
    naming::EpisodeInfo ep;
    if (!naming::ParseEpisode(w.rel_path, ep) || ep.show_dir.empty()) continue;
    const std::string series = ep.show_dir + "/";
    f.Search(w, "poster", w.root_id, series, {"poster", "folder", "cover", "show"});
    f.Search(w, "backdrop", w.root_id, series, {"fanart", "backdrop", "background", "art"});
    f.Search(w, "logo", w.root_id, series, {"clearlogo", "logo"});
    if (w.parent_id.IsZero()) continue;
    const std::string season = SeasonName(w.season_index);
    f.Search(w, "poster", w.parent_id, series, {season + "-poster", season});
    // When the episodes lie directly in the series folder, its generic poster already belongs to
    // the series and is not given to the season as well.
    if (folder != series) f.Search(w, "poster", w.parent_id, folder, {"poster", "folder", "cover"});
  }
  return std::move(f.out);
}

Result<int64_t> Identifier::LinkLocalArtwork(const Context& ctx, const id::ID& library) const {
  // A store without this interface gives 0 and nothing is searched.
  const auto* store = dynamic_cast<const LocalArtworkStore*>(store_.get());
  if (!store) return int64_t{0};
  std::vector<LocalWork> works = TRY(store->LocalArtworkWorks(ctx, library));
  // One opened root per source for the run; none when it cannot be opened.
  std::unordered_map<id::ID, std::optional<storage::Root>> roots;
  struct Closer {
    std::unordered_map<id::ID, std::optional<storage::Root>>& roots;
    // Runs on every way out, errors included. It is declared after roots, so it is destroyed first
    // and its reference is still valid.
    ~Closer() {
      for (auto& [_, r] : roots)
        if (r) (void)r->Close();
    }
  } closer{roots};
  std::vector<LocalArtwork> art =
      FindLocalArtwork(works, [&](const id::ID& source, const std::string& root, const std::string& folder) {
        auto it = roots.find(source);
        if (it == roots.end()) {
          Result<storage::Root> opened = storage::OpenRoot(root);
          // A failed opening is stored as well, so it is not tried again for each folder.
          it = roots.emplace(source, opened ? std::optional<storage::Root>(std::move(*opened)) : std::nullopt).first;
        }
        if (!it->second) return LocalListing();
        return ListImages(it->second->GetFS(), folder);
      });
  return store->ReplaceLocalArtwork(ctx, library, art, TruncateToMillis(now_()));
}

}  // namespace quillmere::catalog
