// Small file-system helpers shared by every package that lays out folders.
#pragma once

#include <sys/types.h>

#include <string>

#include "base/result.h"

namespace quillmere {

// Creates dir and its missing ancestors with mode (an existing folder is fine; an existing
// file in the way is ENOTDIR).
Status MkdirAll(const std::string& dir, mode_t mode);

// Flushes a folder's entries (after a file was created, renamed or removed in it).
Status SyncDir(const std::string& dir);

}  // namespace quillmere
