// Deletion of a film: its files removed from their disks, each inside its library folder,
// and marked deleted. Nothing else of the catalogue is erased: a film whose files are all
// deleted has no availability, so lists and the detail page no longer show it.
#include <cerrno>

#include "base/path.h"
#include "catalog/errors.h"
#include "catalog/service.h"
#include "storage/root.h"

namespace quillmere::catalog {

namespace {

// Removes one file inside its source folder; a file already gone counts as removed.
Status RemoveFile(const FileInfo& f) {
  storage::Root root = TRY(storage::OpenRoot(f.source_root));
  Status removed = root.Remove(path::Clean(f.rel_path));
  (void)root.Close();
  if (!removed && ErrnoOf(removed.error()) != ENOENT) return removed;
  return Ok();
}

}  // namespace

Status Service::Delete(const Context& ctx, const identity::Principal& p, const id::ID& id,
                       std::string_view confirm) const {
  if (!p.IsAdmin()) return Fail(kErrForbidden);
  Item item = TRY(AdminItem(ctx, p, id));
  if (item.kind != Kind::kMovie) return Fail(kErrNotAMovie);
  // A failed look-up of the linked servers' libraries refuses rather than risk a file that
  // belongs to another household's copy.
  if (origins_) {
    std::unordered_map<id::ID, Origin> origins = TRY(origins_(ctx));
    if (origins.contains(item.library_id)) return Fail(kErrSharedByLink);
  }
  if (confirm != "item") return Fail(kErrConfirmDelete);
  std::vector<FileInfo> files = TRY(store_->FilesUnder(ctx, {item.id}));
  for (const FileInfo& f : files)
    if (f.arriving) return Fail(kErrStillArriving);

  std::vector<id::ID> removed;
  Status stopped = Ok();
  for (const FileInfo& f : files) {
    if (Status st = RemoveFile(f); !st) {
      stopped = Fail(Errorf("catalog: deleting %q: %w", f.rel_path, st.error()));
      break;
    }
    removed.push_back(f.file_id);
  }
  if (!removed.empty()) {
    Time at = FromUnixMilli(UnixMilli(now_()));
    TRY(store_->MarkFilesDeleted(ctx, removed, at));
    if (on_change_) on_change_(item.library_id);
  }
  return stopped;
}

}  // namespace quillmere::catalog
