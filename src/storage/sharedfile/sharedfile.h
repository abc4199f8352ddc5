// Media files opened for reading while other processes may rename or replace them (a
// conversion's output, a subtitle cache). On Linux a file open for reading may be renamed
// or replaced by others at any time, so each operation is the plain one.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "base/result.h"
#include "storage/file.h"

namespace quillmere::sharedfile {

// Opens a file for reading.
Result<storage::File> Open(std::string_view path);
// Reads a whole file.
Result<std::string> ReadFile(std::string_view path);
// Status of a file, links followed.
Result<struct stat> Stat(std::string_view path);
// Renames from to to, replacing to.
Status Rename(std::string_view from, std::string_view to);

}  // namespace quillmere::sharedfile
