#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
  if (parent != dir) TRY(MkdirAll(parent, mode));
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return Fail(Error::PathErrno("mkdir", dir, errno));
  return Ok();
}

Status SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::PathErrno("open", dir, errno));
  Error err = ::fsync(fd) != 0 ? Error::PathErrno("sync", dir, errno) : Error();
  ::close(fd);
  if (!err.IsNone()) return Fail(err);
  return Ok();
}

}  // namespace quillmere
