/*
 * Creates directory trees, replaces files so that readers see the old or the new content, and
 * manages temporary folders that are removed with their owner. Failures come back as path errors
 * carrying errno.
 */
#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "base/path.h"

namespace quillmere {

Status MkdirAll(const std::string& dir, mode_t mode) {
  if (dir.empty() || dir == "." || dir == "/") return Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(Error::PathErrno("mkdir", dir, ENOTDIR));
  }
  const std::string parent = path::Dir(dir);
  // Parents come first: for /a/b/c with only /a present, b is made and then c.
  if (parent != dir) TRY(MkdirAll(parent, mode));
  // EEXIST is accepted because another process may create the directory after the stat above.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return Fail(Error::PathErrno("mkdir", dir, errno));
  return Ok();
}

Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::PathErrno("open", dir, errno));
  // The error is built before close, which could overwrite errno.
  Error err = ::fsync(fd) != 0 ? Error::PathErrno("sync", dir, errno) : Error();
  ::close(fd);
  if (!err.IsNone()) return Fail(err);
  return Ok();
}

}  // namespace quillmere

namespace quillmere {

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  // Kept beside the target so the rename stays within one directory.
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  // Created anew, never through a link planted under the temporary name.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Error::PathErrno("open", tmp, errno));
  (void)::fchmod(fd, mode);  // the mode asked for, whatever the umask
  auto fail = [&](const char* op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return Fail(Error::PathErrno(op, tmp, err));
  };
  for (size_t done = 0; done < data.size();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write", errno);
    }
    // A write may be partial: if 4 of 10 bytes go out, the next round sends the remaining 6.
    done += static_cast<size_t>(n);
  }
  // Data must reach the disk before the rename, or a crash could leave the final name on
  // incomplete content.
  if (::fsync(fd) != 0) return fail("fsync", errno);
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::PathErrno("close", tmp, err));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Error::PathErrno("rename", tmp, err));
  }
  // Makes the rename itself durable; an error here comes after the new file is already in place.
  return SyncDir(path::Dir(path));
}

Result<TempFolder> TempFolder::Make(std::string_view prefix) {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string dir = (tmp / (std::string(prefix) + "XXXXXX")).string();
  // mkdtemp replaces the six X characters inside dir, which then holds the real name.
  if (!mkdtemp(dir.data())) return Fail(Error::PathErrno("mkdtemp", dir, errno));
  return TempFolder(std::move(dir));
}

TempFolder::~TempFolder() {
  if (path_.empty()) return;
  std::error_code ec;
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace quillmere
