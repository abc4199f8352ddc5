// Import of finished files into a library folder under a free name.
//
// Everything below the library folder is done relative to folder descriptors that were
// checked on the way down (mkdirat, fstatat, linkat, openat, renameat2 on the held
// descriptor), never through a path rebuilt afterwards: a folder swapped for a symbolic
// link meanwhile cannot send the file outside the library folder.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"
#include "storage/file.h"
#include "storage/root.h"
#include "storage/storage.h"

#ifndef SYS_fchmodat2
#define SYS_fchmodat2 452
#endif

namespace quillmere::storage {

const Error kErrNoFreeName = Error::Fixed("storage: no free name for the imported file");

namespace {

// Reported inside the package when a candidate name turned out to be taken.
const Error kErrNameTaken = Error::Fixed("storage: name taken");

struct HeldDir {
  int fd = -1;
  explicit HeldDir(int f) : fd(f) {}
  HeldDir(HeldDir&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  HeldDir(const HeldDir&) = delete;
  ~HeldDir() {
    if (fd >= 0) ::close(fd);
  }
};

// Sets the mode of the file open as fd (which may be an O_PATH descriptor), not narrowed by
// the creation mask.
int ChmodFd(int fd, mode_t mode) {
  if (::syscall(SYS_fchmodat2, fd, "", mode, AT_EMPTY_PATH) == 0) return 0;
  if (errno != ENOSYS && errno != EINVAL && errno != EBADF) return errno;
  std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (::chmod(proc.c_str(), mode) == 0) return 0;
  return errno;
}

// Creates the missing folders of elems below dirfd, each like its parent (permission bits
// and set-group-id bit), and checks that each one on the way is a plain folder. The
// descriptor of the deepest folder is pushed last onto held.
Status MakeFolders(int dirfd, const std::string& root, const std::vector<std::string>& elems,
                   std::vector<HeldDir>& held) {
  int cur = dirfd;
  std::string rel;
  for (const std::string& e : elems) {
    rel = rel.empty() ? e : rel + "/" + e;
    std::string full = path::JoinPath(root, rel);
    struct stat st {};
    bool created = false;
    mode_t mode = 0;
    if (::fstatat(cur, e.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) return Fail(Error::PathErrno("lstat", full, errno));
      struct stat parent {};
      if (::fstat(cur, &parent) != 0) return Fail(Error::PathErrno("stat", path::Dir(full), errno));
      mode = (parent.st_mode & 0777) | (parent.st_mode & S_ISGID);
      if (::mkdirat(cur, e.c_str(), parent.st_mode & 0777) == 0) {
        created = true;
      } else if (errno != EEXIST) {
        return Fail(Error::PathErrno("mkdir", full, errno));
      }
    }
    int fd = ::openat(cur, e.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOTDIR || errno == ELOOP) {
        return Fail(Errorf("%w: %s is not a plain folder", kErrInvalidRelPath, rel));
      }
      return Fail(Error::PathErrno("open", full, errno));
    }
    held.emplace_back(fd);
    if (created) {
      if (int err = ChmodFd(fd, mode); err != 0) return Fail(Error::PathErrno("chmod", full, err));
    }
    cur = fd;
  }
  return Ok();
}

// Copies src into dirfd under name through "name.part". kErrNameTaken when the name (or its
// ".part") is taken, so that the caller tries the next one.
Status CopyInto(int dirfd, const std::string& dir_path, const std::string& src, const std::string& name) {
  int in_fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in_fd < 0) return Fail(Error::PathErrno("open", src, errno));
  File in(in_fd, src);

  std::string part = name + ".part";
  std::string part_path = path::JoinPath(dir_path, part);
  int out_fd = ::openat(dirfd, part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (out_fd < 0) {
    if (errno == EEXIST) return Fail(kErrNameTaken);
    return Fail(Error::PathErrno("create", part_path, errno));
  }
  File out(out_fd, part_path);
  auto discard = [&](Error err) -> Status {
    (void)out.Close();
    ::unlinkat(dirfd, part.c_str(), 0);
    return Fail(std::move(err));
  };

  constexpr size_t kBuf = 1 << 20;
  std::unique_ptr<char[]> buf(new char[kBuf]);
  for (;;) {
    Result<size_t> n = in.Read(buf.get(), kBuf);
    if (!n) return discard(n.error());
    if (*n == 0) break;
    if (Status w = out.WriteAll(buf.get(), *n); !w) return discard(w.error());
  }
  if (Status s = out.Sync(); !s) return discard(s.error());
  if (Status c = out.Close(); !c) return discard(c.error());

  // Take the name with a hard link: it fails when the name appeared meanwhile.
  if (::linkat(dirfd, part.c_str(), dirfd, name.c_str(), 0) == 0) {
    ::unlinkat(dirfd, part.c_str(), 0);
    return Ok();
  }
  int err = errno;
  struct stat st {};
  if (err == EEXIST || ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    return discard(kErrNameTaken);
  }
  // No hard links here: rename, but never over a file that another import put there.
  if (::renameat2(dirfd, part.c_str(), dirfd, name.c_str(), RENAME_NOREPLACE) == 0) return Ok();
  err = errno;
  if (err == EINVAL) {
    // The filesystem cannot rename without replacing: check, then rename.
    if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return discard(kErrNameTaken);
    if (::renameat(dirfd, part.c_str(), dirfd, name.c_str()) == 0) return Ok();
    err = errno;
  }
  if (err == EEXIST) return discard(kErrNameTaken);
  return discard(Error::PathErrno("rename", part_path, err));
}

}  // namespace

Result<std::string> ImportInto(std::string_view root, std::string_view rel_dir, std::string_view src,
                               std::string_view name) {
  std::string safe = SafeName(name);
  if (safe.empty()) return Fail(Errorf("%w: empty file name", kErrInvalidRelPath));
  std::vector<std::string> elems;
  if (!rel_dir.empty()) {
    for (std::string_view e : strings::Split(rel_dir, "/")) {
      std::string s = SafeName(e);
      if (!s.empty()) elems.push_back(std::move(s));
    }
  }
  std::string folder = strings::Join(elems, "/");
  std::string source(src);

  Root r = TRY(OpenRoot(root));
  std::vector<HeldDir> held;
  TRY(MakeFolders(r.Fd(), r.Path(), elems, held));
  int dirfd = held.empty() ? r.Fd() : held.back().fd;
  std::string dir_path = folder.empty() ? r.Path() : path::JoinPath(r.Path(), folder);

  std::string stem = safe, ext;
  if (size_t dot = safe.rfind('.'); dot != std::string::npos) {
    stem = safe.substr(0, dot);
    ext = safe.substr(dot);
  }
  for (int k = 1; k <= 99; ++k) {
    std::string cand = k == 1 ? safe : Sprintf("%s (%d)%s", stem, k, ext);
    std::string rel = folder.empty() ? cand : folder + "/" + cand;
    struct stat st {};
    if (::fstatat(dirfd, cand.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    if (errno != ENOENT) return Fail(Error::PathErrno("lstat", path::JoinPath(dir_path, cand), errno));

    int rc;
    do {
      rc = ::linkat(AT_FDCWD, source.c_str(), dirfd, cand.c_str(), 0);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
      ::unlink(source.c_str());
      return rel;
    }
    if (errno == EEXIST) continue;
    // Another filesystem, or one without hard links: copy.
    Status copied = CopyInto(dirfd, dir_path, source, cand);
    if (copied) {
      ::unlink(source.c_str());
      return rel;
    }
    if (Is(copied.error(), kErrNameTaken)) continue;
    return Fail(copied.error());
  }
  return Fail(kErrNoFreeName);
}

Result<std::string> Import(std::string_view root, std::string_view src, std::string_view name) {
  return ImportInto(root, "", src, name);
}

}  // namespace quillmere::storage
