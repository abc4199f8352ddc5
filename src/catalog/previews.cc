/*
 * Turns the sheet layouts held by a preview source into addresses for clients, and a request for
 * one sheet back into a JPEG on disk. Both directions look sheets up by the main file's id, size
 * and time, so they must be given the same state of the file. PreviewsOf works on a file handed to
 * it and checks no rights, while PreviewSheet checks the caller's on every request. Without a
 * source there is no view, and a sheet is not found.
 */
#include "catalog/previews.h"

#include "base/format.h"
#include "catalog/service.h"

namespace quillmere::catalog {

nlohmann::ordered_json ToJSON(const PreviewView& v) {
  return {{"interval_ms", v.interval_ms}, {"tile_width", v.tile_width}, {"tile_height", v.tile_height},
          {"columns", v.columns},         {"rows", v.rows},             {"frames", v.frames},
          {"sheets", v.sheets}};
}

std::optional<PreviewView> Service::PreviewsOf(const FileInfo& main, const id::ID& item, const id::ID& version) const {
  if (!previews_) return std::nullopt;
  std::optional<PreviewLayout> l = previews_->Layout(main.file_id, main.size, main.mtime);
  if (!l) return std::nullopt;
  PreviewView v{.interval_ms = l->interval_ms,
                .tile_width = l->tile_width,
                .tile_height = l->tile_height,
                .columns = l->columns,
                .rows = l->rows,
                .frames = l->frames};
  // The file's size and time in every address: a changed file gets new addresses.
  const std::string suffix = Sprintf("?k=%x-%x", main.size, main.mtime);
  const std::string base = "/api/v1/items/" + id::Encode(kItemPrefix, item) + "/previews/" + id::Encode("ver", version) + "/";
  // Numbered from 1, as SheetPath expects: three sheets give addresses ending in 1, 2 and 3 before
  // the suffix.
  for (int n = 1; n <= l->sheets; ++n) v.sheets.push_back(base + std::to_string(n) + suffix);
  return v;
}

Result<Image> Service::PreviewSheet(const Context& ctx, const identity::Principal& p, const id::ID& item,
                                    const id::ID& version, int64_t sheet) const {
  Rooted r = TRY(VisibleRoot(ctx, p, item));
  if (!previews_) return Fail(kErrNotFound);
  std::vector<FileInfo> all = TRY(store_->FilesUnder(ctx, {r.root.id}));
  std::vector<FileInfo> own;
  for (const FileInfo& f : all)
    if (f.item_id == item) own.push_back(f);
  for (const Version& v : Versions(own)) {
    if (v.id != version) continue;
    auto [path, found] = previews_->SheetPath(v.main.file_id, v.main.size, v.main.mtime, sheet);
    // A number out of range or a file state without sheets ends in the same kErrNotFound as an
    // unknown version.
    if (!found) break;
    return Image{.path = std::move(path), .content_type = "image/jpeg"};
  }
  return Fail(kErrNotFound);
}

}  // namespace quillmere::catalog
