#include "storage/root.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <utility>

#include "base/format.h"
#include "base/path.h"
#include "base/strings.h"

namespace quillmere::storage {

const Error kErrInvalidRelPath = Error::Fixed("storage: invalid relative path");
const Error kErrNotRegular = Error::Fixed("storage: not a regular file");
const Error kErrSkipDir = Error::Fixed("skip this directory");
const Error kErrSkipAll = Error::Fixed("skip everything and stop the walk");

bool ValidPath(std::string_view rel) {
  if (rel == ".") return true;
  if (rel.empty() || rel.find('\0') != std::string_view::npos) return false;
  for (std::string_view elem : strings::Split(rel, "/")) {
    if (elem.empty() || elem == "." || elem == "..") return false;
  }
  return true;
}

namespace internal {
namespace {

// Symbolic links followed in one resolution before giving up, as the kernel does.
constexpr int kMaxLinks = 40;

std::atomic<bool> force_fallback{false};
// Set once openat2 turned out not to exist in this kernel.
std::atomic<bool> no_openat2{false};

// A descriptor closed when it goes out of scope.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      if (fd >= 0) ::close(fd);
      fd = std::exchange(o.fd, -1);
    }
    return *this;
  }
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads a symbolic link's target; minus the errno on failure.
int ReadLink(int dirfd, const std::string& name, std::string& target) {
  char buf[4096];
  ssize_t n = ::readlinkat(dirfd, name.c_str(), buf, sizeof buf);
  if (n < 0) return -errno;
  if (static_cast<size_t>(n) >= sizeof buf) return -ENAMETOOLONG;
  target.assign(buf, static_cast<size_t>(n));
  return 0;
}

}  // namespace

void ForceFallback(bool on) { force_fallback.store(on); }

int OpenBeneathFallback(int dirfd, std::string_view rel, int flags) {
  std::deque<std::string> todo;
  for (std::string_view e : strings::Split(rel, "/")) todo.emplace_back(e);
  // The folders entered so far, each held open: ".." returns to the one before, never
  // through the file system's own "..", so a folder moved meanwhile cannot lead out.
  std::vector<Fd> stack;
  int links = 0;
  auto cur = [&] { return stack.empty() ? dirfd : stack.back().fd; };

  // Replaces a symbolic link by its target's elements; minus the errno when it leaves.
  auto follow = [&](const std::string& name) -> int {
    if (++links > kMaxLinks) return -ELOOP;
    std::string target;
    if (int rc = ReadLink(cur(), name, target); rc < 0) return rc;
    if (target.empty()) return -ENOENT;
    if (target[0] == '/') return -EXDEV;
    std::vector<std::string_view> parts = strings::Split(target, "/");
    for (auto it = parts.rbegin(); it != parts.rend(); ++it) todo.emplace_front(*it);
    return 0;
  };

  while (!todo.empty()) {
    std::string name = std::move(todo.front());
    todo.pop_front();
    if (name.empty() || name == ".") {
      if (!todo.empty()) continue;
      // The path ends on the folder reached so far: open it with the caller's flags.
      int fd = ::openat(cur(), ".", flags | O_CLOEXEC);
      return fd >= 0 ? fd : -errno;
    }
    if (name == "..") {
      if (stack.empty()) return -EXDEV;
      stack.pop_back();
      if (todo.empty()) {
        int fd = ::openat(cur(), ".", flags | O_CLOEXEC);
        return fd >= 0 ? fd : -errno;
      }
      continue;
    }
    if (!todo.empty()) {
      int fd = ::openat(cur(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        stack.emplace_back(fd);
        continue;
      }
      int err = errno;
      if (err != ENOTDIR && err != ELOOP) return -err;
      // Either a symbolic link (follow it) or not a folder at all.
      int rc = follow(name);
      if (rc == -EINVAL) return -ENOTDIR;
      if (rc < 0) return rc;
      continue;
    }
    // The last element: open it without following a link, and follow by hand when it is one.
    int fd = ::openat(cur(), name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      if (flags & O_PATH) {
        // O_PATH with O_NOFOLLOW opens a link itself: look at what was opened.
        struct stat st {};
        if (::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
          ::close(fd);
          if (flags & O_NOFOLLOW) return -ELOOP;
          if (int rc = follow(name); rc < 0) return rc == -EINVAL ? -ENOENT : rc;
          continue;
        }
      }
      return fd;
    }
    int err = errno;
    if (err != ELOOP && err != ENOTDIR) return -err;
    // The caller asked for the last element itself, never what a link names.
    if ((flags & O_NOFOLLOW) && err == ELOOP) return -err;
    int rc = follow(name);
    if (rc == -EINVAL) return -err;  // not a link: the open's own error stands
    if (rc < 0) return rc;
  }
  int fd = ::openat(cur(), ".", flags | O_CLOEXEC);
  return fd >= 0 ? fd : -errno;
}

int OpenBeneath(int dirfd, std::string_view rel, int flags) {
  if (!force_fallback.load(std::memory_order_relaxed) && !no_openat2.load(std::memory_order_relaxed)) {
    std::string p(rel);
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    // EAGAIN: a rename raced the resolution of "..": the kernel asks for another try.
    for (int attempt = 0; attempt < 8; ++attempt) {
      long fd = ::syscall(SYS_openat2, dirfd, p.c_str(), &how, sizeof how);
      if (fd >= 0) return static_cast<int>(fd);
      int err = errno;
      if (err == EINTR || err == EAGAIN) continue;
      if (err == ENOSYS) {
        no_openat2.store(true);
        break;
      }
      // A system-call filter may refuse openat2 with EPERM; the walk then gives the real answer.
      if (err == EPERM) break;
      return -err;
    }
  }
  return OpenBeneathFallback(dirfd, rel, flags);
}

}  // namespace internal

Root::Root(Root&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

Root& Root::operator=(Root&& o) noexcept {
  if (this != &o) {
    (void)Close();
    fd_ = std::exchange(o.fd_, -1);
    path_ = std::move(o.path_);
  }
  return *this;
}

Root::~Root() { (void)Close(); }

Status Root::Close() {
  if (fd_ < 0) return Ok();
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && errno != EINTR) return Fail(Error::PathErrno("close", path_, errno));
  return Ok();
}

std::string Root::Full(std::string_view rel) const {
  return rel == "." ? path_ : path::JoinPath(path_, rel);
}

Result<int> Root::OpenAt(std::string_view op, std::string_view rel, int flags) const {
  int fd = internal::OpenBeneath(fd_, rel, flags);
  if (fd < 0) return Fail(Error::PathErrno(op, Full(rel), -fd));
  return fd;
}

Result<Root> OpenRoot(std::string_view path) {
  std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::PathErrno("open", p, errno));
  return Root(fd, std::move(p));
}

Result<struct stat> Root::Stat(std::string_view rel) const {
  if (!ValidPath(rel)) return Fail(Errorf("%w: %q", kErrInvalidRelPath, rel));
  int fd = TRY(OpenAt("stat", rel, O_PATH));
  internal::Fd hold(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(Error::PathErrno("stat", Full(rel), errno));
  return st;
}

Result<File> Root::Open(std::string_view rel) const { return OpenRegular(rel, 0); }

Result<File> Root::OpenNoFollow(std::string_view rel) const { return OpenRegular(rel, O_NOFOLLOW); }

Result<File> Root::OpenRegular(std::string_view rel, int flags) const {
  if (rel == "." || !ValidPath(rel)) return Fail(Errorf("%w: %q", kErrInvalidRelPath, rel));
  // Non-blocking so that a named pipe does not wait for a writer; refused right after.
  int fd = TRY(OpenAt("open", rel, O_RDONLY | O_NONBLOCK | O_NOCTTY | flags));
  File f(fd, Full(rel));
  struct stat st = TRY(f.Stat());
  if (!S_ISREG(st.st_mode)) return Fail(Errorf("%w: %s", kErrNotRegular, f.Name()));
  // Reads of a regular file block as usual (also in a child that inherits it). O_NONBLOCK
  // is the only status flag set here, so clearing all of them is clearing it.
  ::fcntl(fd, F_SETFL, 0);
  return f;
}

Status Root::Remove(std::string_view rel) const {
  if (rel == "." || !ValidPath(rel)) return Fail(Errorf("%w: %q", kErrInvalidRelPath, rel));
  std::string dir = path::Dir(rel);
  std::string name = path::Base(rel);
  // The parent is resolved beneath the folder; the last element itself is never followed.
  internal::Fd parent;
  int dirfd = fd_;
  if (dir != ".") {
    parent = internal::Fd(TRY(OpenAt("remove", dir, O_PATH | O_DIRECTORY)));
    dirfd = parent.fd;
  }
  if (::unlinkat(dirfd, name.c_str(), 0) == 0) return Ok();
  int err = errno;
  if (err == EISDIR || err == EPERM) {
    if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) == 0) return Ok();
    if (errno != ENOTDIR) err = errno;
  }
  return Fail(Error::PathErrno("remove", Full(rel), err));
}

// The view for walking.

namespace {

mode_t TypeOf(unsigned char d_type) {
  switch (d_type) {
    case DT_REG: return S_IFREG;
    case DT_DIR: return S_IFDIR;
    case DT_LNK: return S_IFLNK;
    case DT_FIFO: return S_IFIFO;
    case DT_SOCK: return S_IFSOCK;
    case DT_CHR: return S_IFCHR;
    case DT_BLK: return S_IFBLK;
    default: return 0;
  }
}

// Reads the entries of an open folder (the descriptor is consumed), sorted by name.
Result<std::vector<DirEntry>> ReadEntries(int fd, const std::string& name) {
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return Fail(Error::PathErrno("readdir", name, err));
  }
  std::vector<DirEntry> out;
  int err = 0;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) {
      err = errno;
      break;
    }
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    mode_t type = TypeOf(e->d_type);
    if (type == 0) {
      struct stat st {};
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) type = st.st_mode & S_IFMT;
    }
    out.push_back(DirEntry{std::string(n), type});
  }
  ::closedir(d);
  if (err != 0) return Fail(Error::PathErrno("readdir", name, err));
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace

Result<std::vector<DirEntry>> FS::ReadDir(std::string_view rel) const {
  if (!ValidPath(rel)) return Fail(Errorf("%w: %q", kErrInvalidRelPath, rel));
  int fd = TRY(root_->OpenAt("open", rel, O_RDONLY | O_DIRECTORY));
  return ReadEntries(fd, root_->Full(rel));
}

Result<struct stat> FS::Stat(std::string_view rel) const { return root_->Stat(rel); }

Result<File> FS::Open(std::string_view rel) const { return root_->Open(rel); }

Result<std::string> FS::ReadFile(std::string_view rel) const {
  File f = TRY(root_->Open(rel));
  return f.ReadAll();
}

namespace {

// Walks the folder open as dirfd (not consumed), whose path is p.
Status WalkIn(const Root& root, int dirfd, const std::string& p, const WalkFunc& fn) {
  std::string full = p == "." ? root.Path() : path::JoinPath(root.Path(), p);
  int fd = ::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  Result<std::vector<DirEntry>> entries =
      fd < 0 ? Result<std::vector<DirEntry>>(Fail(Error::PathErrno("open", full, errno))) : ReadEntries(fd, full);
  if (!entries) {
    Status st = fn(p, DirEntry{path::Base(p), S_IFDIR}, entries.error());
    if (!st) return st;
    return Ok();
  }
  for (const DirEntry& e : *entries) {
    std::string child = p == "." ? e.name : p + "/" + e.name;
    Status st = fn(child, e, Error());
    if (!st) {
      if (Is(st.error(), kErrSkipDir)) {
        if (e.IsDir()) continue;
        return Ok();  // a file asked to skip the rest of its folder
      }
      return st;
    }
    if (!e.IsDir()) continue;
    // Down through the held descriptor, never following a link put there meanwhile.
    int sub = ::openat(dirfd, e.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      Error err = Error::PathErrno("open", path::JoinPath(root.Path(), child), errno);
      Status st2 = fn(child, e, err);
      if (!st2 && !Is(st2.error(), kErrSkipDir)) return st2;
      continue;
    }
    internal::Fd hold(sub);
    TRY(WalkIn(root, sub, child, fn));
  }
  return Ok();
}

}  // namespace

Status FS::WalkDir(std::string_view rel, const WalkFunc& fn) const {
  auto run = [&]() -> Status {
    if (!ValidPath(rel)) return fn(rel, DirEntry{std::string(rel), 0}, Errorf("%w: %q", kErrInvalidRelPath, rel));
    Result<int> fd = root_->OpenAt("stat", rel, O_PATH);
    if (!fd) return fn(rel, DirEntry{path::Base(rel), 0}, fd.error());
    internal::Fd hold(*fd);
    struct stat st {};
    if (::fstat(*fd, &st) != 0) return fn(rel, DirEntry{path::Base(rel), 0}, Error::PathErrno("stat", root_->Full(rel), errno));
    DirEntry top{rel == "." ? "." : path::Base(rel), static_cast<mode_t>(st.st_mode & S_IFMT)};
    TRY(fn(rel, top, Error()));
    if (!top.IsDir()) return Ok();
    return WalkIn(*root_, *fd, std::string(rel), fn);
  };
  Status st = run();
  if (!st && (Is(st.error(), kErrSkipDir) || Is(st.error(), kErrSkipAll))) return Ok();
  return st;
}

namespace {

// Opens the folder rel beneath dirfd one element at a time, never through a link; with
// make, a missing element is created with mode first. The descriptor or minus the errno.
int OpenDirNoLinks(int dirfd, std::string_view rel, bool make, mode_t mode) {
  int cur = ::fcntl(dirfd, F_DUPFD_CLOEXEC, 0);
  if (cur < 0) return -errno;
  size_t start = 0;
  while (start < rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    std::string name(rel.substr(start, end - start));
    start = end + 1;
    int next = ::openat(cur, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && make) {
      if (::mkdirat(cur, name.c_str(), mode) != 0 && errno != EEXIST) {
        int err = errno;
        ::close(cur);
        return -err;
      }
      next = ::openat(cur, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    int err = errno;
    ::close(cur);
    if (next < 0) return -err;
    cur = next;
  }
  return cur;
}

// The folder part and the last name of rel, the folder opened without following links:
// the folder's descriptor (to be closed) and the name, or minus the errno.
std::pair<int, std::string> OpenParent(int dirfd, std::string_view rel) {
  size_t slash = rel.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  std::string base(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  return {OpenDirNoLinks(dirfd, dir, false, 0), std::move(base)};
}

}  // namespace

Status Root::MkdirAll(std::string_view rel, mode_t mode) const {
  if (!ValidPath(rel)) return Fail(Errorf("mkdir %s: %w", rel, kErrInvalidRelPath));
  if (rel == ".") return Ok();
  int fd = OpenDirNoLinks(fd_, rel, true, mode);
  if (fd < 0) return Fail(Error::PathErrno("mkdir", Full(rel), -fd));
  ::close(fd);
  return Ok();
}

Result<File> Root::CreateExclusive(std::string_view rel, mode_t mode) const {
  if (!ValidPath(rel) || rel == ".") return Fail(Errorf("create %s: %w", rel, kErrInvalidRelPath));
  auto [parent, base] = OpenParent(fd_, rel);
  if (parent < 0) return Fail(Error::PathErrno("create", Full(rel), -parent));
  int fd = ::openat(parent, base.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  int err = errno;
  ::close(parent);
  if (fd < 0) return Fail(Error::PathErrno("create", Full(rel), err));
  // The umask may have taken bits away: the mode is the caller's.
  ::fchmod(fd, mode);
  return File(fd, Full(rel));
}

Result<File> Root::Create(std::string_view rel, mode_t mode) const {
  if (!ValidPath(rel) || rel == ".") return Fail(Errorf("create %s: %w", rel, kErrInvalidRelPath));
  auto [parent, base] = OpenParent(fd_, rel);
  if (parent < 0) return Fail(Error::PathErrno("create", Full(rel), -parent));
  // O_NONBLOCK: a pipe put there is refused below instead of waited on.
  int fd = ::openat(parent, base.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  int err = errno;
  ::close(parent);
  if (fd < 0) return Fail(Error::PathErrno("create", Full(rel), err));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(Errorf("create %s: %w", Full(rel), kErrNotRegular));
  }
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return File(fd, Full(rel));
}

Result<struct stat> Root::Lstat(std::string_view rel) const {
  if (!ValidPath(rel) || rel == ".") return Fail(Errorf("lstat %s: %w", rel, kErrInvalidRelPath));
  auto [parent, base] = OpenParent(fd_, rel);
  if (parent < 0) return Fail(Error::PathErrno("lstat", Full(rel), -parent));
  struct stat st {};
  int rc = ::fstatat(parent, base.c_str(), &st, AT_SYMLINK_NOFOLLOW);
  int err = errno;
  ::close(parent);
  if (rc != 0) return Fail(Error::PathErrno("lstat", Full(rel), err));
  return st;
}

Result<Root> Root::OpenDir(std::string_view rel) const {
  if (!ValidPath(rel)) return Fail(Errorf("open %s: %w", rel, kErrInvalidRelPath));
  int path_fd = OpenDirNoLinks(fd_, rel, false, 0);
  if (path_fd < 0) return Fail(Error::PathErrno("open", Full(rel), -path_fd));
  int fd = ::openat(path_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  int err = errno;
  ::close(path_fd);
  if (fd < 0) return Fail(Error::PathErrno("open", Full(rel), err));
  return Root(fd, Full(rel));
}

Status Root::Rename(std::string_view from, std::string_view to) const {
  for (std::string_view n : {from, to}) {
    if (!ValidPath(n) || n == "." || n.find('/') != std::string_view::npos)
      return Fail(Errorf("rename %s: %w", n, kErrInvalidRelPath));
  }
  if (::renameat(fd_, std::string(from).c_str(), fd_, std::string(to).c_str()) != 0)
    return Fail(Error::PathErrno("rename", Full(from), errno));
  return Ok();
}

}  // namespace quillmere::storage
