// Seek previews as the catalogue sees them: whether sheets exist for a version's main file
// and at which addresses (the "previews" of the detail page), the sheet files served to
// callers who may see the item, and the files the previews job makes sheets of. The sheets
// themselves are made and kept by the conversion side, reached through a PreviewSource.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/id/id.h"

namespace quillmere::catalog {

// The sheets made for one state of a file.
struct PreviewLayout {
  int64_t interval_ms = 0;
  int tile_width = 0, tile_height = 0;
  int columns = 0, rows = 0;
  int frames = 0;
  int sheets = 0;
};

// Where the catalogue finds sheets; start-up implements it over the preview sheet store.
class PreviewSource {
 public:
  virtual ~PreviewSource() = default;
  // The layout of the sheets made for exactly that state of the file; none when none exist.
  virtual std::optional<PreviewLayout> Layout(const id::ID& file, int64_t size, int64_t mtime) const = 0;
  // The local path of sheet n (from 1 to the layout's sheets); not found outside that range
  // or when the file state has no sheets.
  virtual std::pair<std::string, bool> SheetPath(const id::ID& file, int64_t size, int64_t mtime,
                                                 int64_t n) const = 0;
};

// The "previews" of a version: the layout and one address per sheet,
// "/api/v1/items/<itm>/previews/<ver>/<n>?k=<size hex>-<mtime hex>".
struct PreviewView {
  int64_t interval_ms = 0;
  int tile_width = 0, tile_height = 0;
  int columns = 0, rows = 0;
  int frames = 0;
  std::vector<std::string> sheets;
};
nlohmann::ordered_json ToJSON(const PreviewView& v);

// A file the previews job makes sheets of (PreviewKeys fills only the id, size and time).
struct PreviewFile {
  id::ID file_id;
  std::string rel_path;
  int64_t size = 0, mtime = 0;
  int64_t duration_ms = 0;
  int video_index = 0;  // its first video stream
  int width = 0, height = 0;
  std::string hdr;
  int dv_profile = 0;
};

}  // namespace quillmere::catalog
