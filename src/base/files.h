// Small file-system helpers shared by every package that lays out folders.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/result.h"

namespace quillmere {

// Creates dir and its missing ancestors with mode (an existing folder is fine; an existing
// file in the way is ENOTDIR).
Status MkdirAll(const std::string& dir, mode_t mode);

// Writes a whole file under a temporary name (path + ".tmp", created anew with exactly mode:
// a leftover file or link of that name is removed first, never followed), syncs it and
// moves it into place, so that readers see the old content or the new, never a part.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// A folder made in the system's temporary folder (TMPDIR, else /tmp), named prefix followed
// by six random characters, mode 0700; it is removed with everything in it when the value
// goes. Move-only.
class TempFolder {
 public:
  static Result<TempFolder> Make(std::string_view prefix);
  TempFolder(TempFolder&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempFolder& operator=(TempFolder&&) = delete;
  TempFolder(const TempFolder&) = delete;
  ~TempFolder();
  const std::string& path() const { return path_; }

 private:
  explicit TempFolder(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Flushes a folder's entries (after a file was created, renamed or removed in it).
Status SyncDir(const std::string& dir);

}  // namespace quillmere
