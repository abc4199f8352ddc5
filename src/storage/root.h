// Confined access to the files of one folder (a library's source folder).
//
// A Root holds a descriptor on its folder, and every path given to it is resolved beneath
// that descriptor by the kernel (openat2 with RESOLVE_BENEATH), or, where openat2 is not
// available, one element at a time on held directory descriptors. A symbolic link or a ".."
// that would lead outside the folder fails with the operating system's error (EXDEV), so
// no file outside the folder is ever opened, whatever the folder's contents.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "storage/file.h"

namespace quillmere::storage {

// Fixed errors of confined access.
extern const Error kErrInvalidRelPath;  // "storage: invalid relative path"
extern const Error kErrNotRegular;      // "storage: not a regular file"

// Whether rel is a valid relative path for a Root: slash-separated, neither beginning nor
// ending with a slash, no empty, "." or ".." element, no NUL byte. The single path "." (the
// folder itself) is valid.
bool ValidPath(std::string_view rel);

// One entry of a folder: its name and its type (the S_IFMT bits of st_mode; a symbolic
// link is reported as a link, never followed).
struct DirEntry {
  std::string name;
  mode_t type = 0;

  bool IsDir() const { return S_ISDIR(type); }
  bool IsRegular() const { return S_ISREG(type); }
  bool IsSymlink() const { return S_ISLNK(type); }
};

// Returned by a WalkFunc: on a folder, its contents are skipped; on a file, the rest of its
// folder is skipped.
extern const Error kErrSkipDir;  // "skip this directory"
// Returned by a WalkFunc: the walk stops without error.
extern const Error kErrSkipAll;  // "skip everything and stop the walk"

// Called for every entry of a walk, the starting folder first. err is set when the entry's
// folder could not be read (the function is then called a second time for that folder) or
// when the starting path cannot be examined. A failure other than kErrSkipDir and
// kErrSkipAll stops the walk and is returned by it.
using WalkFunc = std::function<Status(std::string_view path, const DirEntry& entry, const Error& err)>;

class Root;

// A read-only view of a Root for walking it; valid while its Root is open.
class FS {
 public:
  explicit FS(const Root* root) : root_(root) {}
  // The entries of a folder ("." is the root), sorted by name.
  Result<std::vector<DirEntry>> ReadDir(std::string_view rel) const;
  Result<struct stat> Stat(std::string_view rel) const;
  Result<File> Open(std::string_view rel) const;
  Result<std::string> ReadFile(std::string_view rel) const;
  // Walks the tree under rel ("." for the whole folder) in lexical order, descending through
  // held folder descriptors; symbolic links are reported as entries and never followed.
  Status WalkDir(std::string_view rel, const WalkFunc& fn) const;

 private:
  const Root* root_;
};

class Root {
 public:
  Root() = default;
  Root(Root&& o) noexcept;
  Root& operator=(Root&& o) noexcept;
  Root(const Root&) = delete;
  Root& operator=(const Root&) = delete;
  ~Root();

  // The folder as given to OpenRoot.
  const std::string& Path() const { return path_; }
  // Closes the folder's descriptor. The owner calls it once nobody uses the Root.
  Status Close();
  FS GetFS() const { return FS(this); }

  // Status of a file or folder (links inside the folder followed); "." is the folder itself.
  Result<struct stat> Stat(std::string_view rel) const;
  // Opens a regular file for reading. Anything else (folder, pipe, socket, device) is refused
  // with kErrNotRegular; opening a named pipe does not wait for a writer.
  Result<File> Open(std::string_view rel) const;
  // The same, but a symbolic link as the last element is refused (ELOOP) instead of followed,
  // so that a file swapped for a link after a check can be neither read nor waited on.
  Result<File> OpenNoFollow(std::string_view rel) const;
  // Removes a file, a symbolic link or an empty folder.
  Status Remove(std::string_view rel) const;
  // Creates the folder rel and its missing parents beneath the folder with mode. Every
  // element is opened without following a link: a link on the way fails (ELOOP/ENOTDIR).
  Status MkdirAll(std::string_view rel, mode_t mode) const;
  // Creates the file rel exclusively (it must not exist yet) for writing, with mode, in a
  // folder that exists; no link is followed on the way or at the end.
  Result<File> CreateExclusive(std::string_view rel, mode_t mode) const;
  // Creates or truncates the regular file rel for writing (mode applies only to a new file);
  // no link is followed on the way or at the end, and anything but a regular file is refused
  // with kErrNotRegular.
  Result<File> Create(std::string_view rel, mode_t mode) const;
  // Status of rel without following a final symbolic link (nor any link on the way).
  Result<struct stat> Lstat(std::string_view rel) const;
  // The folder rel as a Root of its own; no link is followed on the way or at the end.
  Result<Root> OpenDir(std::string_view rel) const;
  // Renames one entry of the folder itself to another name there, replacing it.
  Status Rename(std::string_view from, std::string_view to) const;

  // The folder's descriptor, for the *at calls of this package.
  int Fd() const { return fd_; }

 private:
  friend Result<Root> OpenRoot(std::string_view path);
  friend class FS;
  Root(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  // Opens rel beneath the folder with the given open flags; the descriptor or an error
  // naming op and the path.
  Result<int> OpenAt(std::string_view op, std::string_view rel, int flags) const;
  Result<File> OpenRegular(std::string_view rel, int flags) const;
  std::string Full(std::string_view rel) const;

  int fd_ = -1;
  std::string path_;
};

// Opens a folder as a Root; the operating system's error when it cannot be opened.
Result<Root> OpenRoot(std::string_view path);

namespace internal {
// Opens rel (a valid relative path) beneath dirfd with flags, following symbolic links only
// while they stay beneath it. The new descriptor (close-on-exec), or minus the errno.
int OpenBeneath(int dirfd, std::string_view rel, int flags);
// The same with the element-by-element walk that serves where openat2 is refused.
int OpenBeneathFallback(int dirfd, std::string_view rel, int flags);
// Forces the fallback for every later OpenBeneath (tests), or lets openat2 be tried again.
void ForceFallback(bool on);
}  // namespace internal

}  // namespace quillmere::storage
