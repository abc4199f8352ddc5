// Library folders: validation of a folder chosen as a library source, what the folder
// browser may show, names safe on every common filesystem, the import of finished files
// (downloads, uploads) into a library folder, and free space. Confined access to the files
// of one folder is in root.h, the probe of a source folder in probe.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/result.h"

namespace quillmere::storage {

// Fixed errors (the others are in root.h).
extern const Error kErrInvalidLibraryPath;  // "storage: invalid library path"
extern const Error kErrNoFreeName;          // "storage: no free name for the imported file"

// A refused library folder. Its message is "storage: invalid library path: " and the
// detail; it tests equal to kErrInvalidLibraryPath.
class PathError final : public ErrorValue {
 public:
  PathError(std::string code, std::string detail) : code_(std::move(code)), detail_(std::move(detail)) {}
  // "relative_path", "whole_drive", "system_folder" or "data_directory".
  const std::string& Code() const { return code_; }
  const std::string& Detail() const { return detail_; }
  std::string Message() const override { return "storage: invalid library path: " + detail_; }
  std::string_view TypeName() const override { return "storage.PathError"; }

 private:
  std::string code_, detail_;
};

// The folders that never hold a library and that the folder browser never shows, in the
// order they are checked.
const std::vector<std::string>& SystemFolders();

// A file name safe on common filesystems (no control or format characters, none of
// < > : " / \ | ? *, no leading dot, no trailing dot or space, at most 180 bytes, no
// reserved device name), or "" when nothing usable remains.
std::string SafeName(std::string_view name);

// Moves the file at src into the folder rel_dir (slash-separated, may be empty; every
// element made safe, missing folders created like their parent) of the library folder root,
// under SafeName(name) or, when taken, "stem (k).ext" for k up to 99. A hard link where both
// lie on one filesystem, else a copy through a ".part" file; the source is removed once the
// target exists. The relative path of the imported file inside root.
Result<std::string> ImportInto(std::string_view root, std::string_view rel_dir, std::string_view src,
                               std::string_view name);
// ImportInto with an empty relative folder.
Result<std::string> Import(std::string_view root, std::string_view src, std::string_view name);

// Bytes available to the server's user on the filesystem that holds path; none when the
// figure cannot be read.
std::optional<uint64_t> FreeBytes(std::string_view path);

// The cleaned absolute folder path of a candidate library folder, or a PathError: relative
// paths, the filesystem root, system folders and anything overlapping the data directory
// (may be empty) are refused, before and after resolving symbolic links.
Result<std::string> NormalizeRoot(std::string_view candidate, std::string_view data_dir);

// Whether the folder browser may show path: not a system folder or inside one, not the
// data directory or inside it. Folders above them may be shown.
bool BrowseAllowed(std::string_view path, std::string_view data_dir);

// Whether one of two paths lies inside the other or they are the same (lexically).
bool Overlaps(std::string_view a, std::string_view b);

}  // namespace quillmere::storage
