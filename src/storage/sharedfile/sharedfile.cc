/*
 * Wraps plain system calls on whole paths, with no confinement to a folder. Views are copied into
 * strings first because the calls need a closing NUL byte. A failing call becomes an error made
 * from errno, the operation and the path, while ReadFile goes through Open.
 */
#include "storage/sharedfile/sharedfile.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

namespace quillmere::sharedfile {

Result<storage::File> Open(std::string_view path) {
  std::string p(path);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::PathErrno("open", p, errno));
  return storage::File(fd, std::move(p));
}

Result<std::string> ReadFile(std::string_view path) {
  storage::File f = TRY(Open(path));
  return f.ReadAll();
}

Result<struct stat> Stat(std::string_view path) {
  std::string p(path);
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return Fail(Error::PathErrno("stat", p, errno));
  return st;
}

Status Rename(std::string_view from, std::string_view to) {
  std::string f(from), t(to);
  if (::rename(f.c_str(), t.c_str()) != 0) return Fail(Error::PathErrno("rename", f + " " + t, errno));
  return Ok();
}

}  // namespace quillmere::sharedfile
