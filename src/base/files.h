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

// Flushes a folder's entries (after a file was created, renamed or removed in it).
Status SyncDir(const std::string& dir);

}  // namespace quillmere
