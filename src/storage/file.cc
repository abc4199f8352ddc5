/*
 * Wraps the POSIX calls on one owned descriptor and turns their failures into errors that carry
 * the operation and the file name. A descriptor of -1 means closed or given away, which lets
 * Close, the destructor and moves run in any order without closing a descriptor twice.
 */
#include "storage/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quillmere::storage {

File& File::operator=(File&& o) noexcept {
  // Without this check, a self-move would close the file's own descriptor.
  if (this != &o) {
    (void)Close();
    fd_ = std::exchange(o.fd_, -1);
    name_ = std::move(o.name_);
  }
  return *this;
}

File::~File() { (void)Close(); }

Result<size_t> File::Read(void* buf, size_t n) {
  for (;;) {
    ssize_t r = ::read(fd_, buf, n);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return Fail(Error::PathErrno("read", name_, errno));
  }
}

Result<std::string> File::ReadAll() {
  std::string out;
  char buf[65536];
  for (;;) {
    size_t n = TRY(Read(buf, sizeof buf));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

Result<size_t> File::ReadAt(void* buf, size_t n, int64_t off) const {
  for (;;) {
    ssize_t r = ::pread(fd_, buf, n, off);
    if (r >= 0) return static_cast<size_t>(r);
    if (errno != EINTR) return Fail(Error::PathErrno("read", name_, errno));
  }
}

// One write may take only part of the data: if 4 of 10 bytes go out, the loop continues with 6
// from p + 4. After an error, earlier parts may already be in the file.
Status File::WriteAll(const void* buf, size_t n) {
  const char* p = static_cast<const char*>(buf);
  while (n > 0) {
    ssize_t w = ::write(fd_, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::PathErrno("write", name_, errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return Ok();
}

Result<int64_t> File::Seek(int64_t off, int whence) {
  off_t r = ::lseek(fd_, off, whence);
  if (r < 0) return Fail(Error::PathErrno("seek", name_, errno));
  return static_cast<int64_t>(r);
}

Result<struct stat> File::Stat() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Fail(Error::PathErrno("stat", name_, errno));
  return st;
}

Status File::Sync() {
  if (::fsync(fd_) != 0) return Fail(Error::PathErrno("sync", name_, errno));
  return Ok();
}

Status File::Close() {
  if (fd_ < 0) return Ok();
  int fd = std::exchange(fd_, -1);
  // close(2) releases the descriptor even when it reports an error; never retry it.
  if (::close(fd) != 0 && errno != EINTR) return Fail(Error::PathErrno("close", name_, errno));
  return Ok();
}

// Leaves -1 behind, so the destructor no longer closes the descriptor and the caller must.
int File::Release() { return std::exchange(fd_, -1); }

}  // namespace quillmere::storage
