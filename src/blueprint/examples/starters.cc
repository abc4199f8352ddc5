/*
 * Lists the starters by key and turns one key into a set of files. A constant table ties each key
 * to the function that builds its graph; Starter finds the row, gathers the manifest and images
 * embedded under the folder of that name, then has the graph built and written as JSON. An unknown
 * key, or one with no embedded manifest, gives nullopt.
 */
#include <array>
#include <functional>

#include "blueprint/examples/embedded.h"
#include "blueprint/examples/examples.h"

namespace quillmere::blueprint::examples {

namespace {

struct Row {
  std::string_view key;
  build::B (*builder)();
};

// The starter table, in the order the studio lists it.
constexpr std::array<Row, 12> kTable = {{
    {"rss-accueil", RSS},
    {"exemple-surfaces", Surfaces},
    {"recherche-torznab", Torznab},
    {"client-transmission", Transmission},
    {"client-qbittorrent", QBittorrent},
    {"debrid-megadebrid", MegaDebrid},
    {"sous-titres-opensubtitles", OpenSubtitles},
    {"fiches-tmdb", TMDB},
    {"routes-telechargements", Downloads},
    {"albums-musicbrainz", MusicBrainz},
    {"tv-iptv", IPTV},
    {"tv-freebox", Freebox},
}};

// Derived from kTable at compile time, so the keys listed and those Starter accepts stay the same,
// in the same order.
constexpr std::array<std::string_view, 12> kKeys = [] {
  std::array<std::string_view, 12> keys{};
  for (size_t i = 0; i < kTable.size(); i++) keys[i] = kTable[i].key;
  return keys;
}();

}  // namespace

std::span<const std::string_view> StarterKeys() { return kKeys; }

std::optional<Files> Starter(std::string_view key) {
  const Row* row = nullptr;
  for (const Row& r : kTable) {
    if (r.key == key) {
      row = &r;
      break;
    }
  }
  if (!row || !row->builder) return std::nullopt;
  const std::string folder = std::string(key) + "/";
  const std::string manifest = folder + "manifest.json";
  // Only files directly in this folder are taken, under their bare name: assets/logo.png becomes
  // logo.png, while assets/x/logo.png is skipped.
  const std::string assets = folder + "assets/";
  std::optional<Files> s;
  std::map<std::string, std::string> images;
  for (const EmbeddedFile& f : EmbeddedStarters()) {
    if (f.name == manifest) {
      s.emplace();
      s->manifest = std::string(f.bytes);
    } else if (f.name.starts_with(assets) && f.name.find('/', assets.size()) == std::string_view::npos) {
      images[std::string(f.name.substr(assets.size()))] = std::string(f.bytes);
    }
  }
  if (!s) return std::nullopt;
  // Images wait in their own map until here because the manifest may come after them in the
  // embedded list.
  s->assets = std::move(images);
  s->graph = row->builder().JSON();
  return s;
}

}  // namespace quillmere::blueprint::examples
