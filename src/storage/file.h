// An open file: one owned descriptor and the name it was opened by.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quillmere::storage {

class File {
 public:
  File() = default;
  // Takes ownership of fd.
  File(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  File(File&& o) noexcept : fd_(o.fd_), name_(std::move(o.name_)) { o.fd_ = -1; }
  File& operator=(File&& o) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  bool IsOpen() const { return fd_ >= 0; }
  int Fd() const { return fd_; }
  const std::string& Name() const { return name_; }

  // Reads at most n bytes at the file offset; 0 at the end of the file. Interrupted calls
  // are repeated.
  Result<size_t> Read(void* buf, size_t n);
  // Reads from the file offset to the end of the file.
  Result<std::string> ReadAll();
  // Reads at most n bytes at off without moving the file offset; 0 at the end.
  Result<size_t> ReadAt(void* buf, size_t n, int64_t off) const;
  // Writes all n bytes.
  Status WriteAll(const void* buf, size_t n);
  // Moves the file offset (whence: SEEK_SET, SEEK_CUR, SEEK_END); the new offset.
  Result<int64_t> Seek(int64_t off, int whence);
  Result<struct stat> Stat() const;
  Status Sync();
  // Closes the descriptor; the error of close(2), if any. Closing a closed file does nothing.
  Status Close();
  // Gives up ownership of the descriptor.
  int Release();

 private:
  int fd_ = -1;
  std::string name_;
};

}  // namespace quillmere::storage
