// The OpenSubtitles file hash: the size plus the 64-bit little-endian words of the first
// and the last 64 KiB. It lets the service match subtitles made for this very release.
#include <sys/stat.h>
#include <unistd.h>

#include "base/format.h"
#include "storage/root.h"
#include "subtitles/subtitles.h"

namespace quillmere::subtitles {

namespace {
constexpr int64_t kBlock = 65536;

// Adds every 8-byte little-endian word of the block at off to sum.
quillmere::Status AddBlock(int fd, int64_t off, uint64_t& sum) {
  std::vector<unsigned char> buf(kBlock);
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, static_cast<off_t>(off + static_cast<int64_t>(got)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Errno(errno));
    }
    if (n == 0) return Fail(Error::New("subtitles: the file ended before its size"));
    got += static_cast<size_t>(n);
  }
  for (size_t i = 0; i < buf.size(); i += 8) {
    uint64_t w = 0;
    for (int b = 7; b >= 0; --b) w = (w << 8) | buf[i + static_cast<size_t>(b)];
    sum += w;
  }
  return Ok();
}
}  // namespace

quillmere::Result<std::string> MovieHash(const std::string& root, std::string_view rel_path) {
  storage::Root dir = TRY(storage::OpenRoot(root));
  quillmere::Result<storage::File> file = dir.Open(rel_path);
  (void)dir.Close();
  if (!file) return Fail(file.error());
  struct stat st {};
  if (::fstat(file->Fd(), &st) != 0) return Fail(Error::Errno(errno));
  int64_t size = st.st_size;
  if (size < kBlock) return Fail(Error::New("subtitles: file too small for a hash"));
  uint64_t sum = static_cast<uint64_t>(size);
  TRY(AddBlock(file->Fd(), 0, sum));
  TRY(AddBlock(file->Fd(), size - kBlock, sum));
  return Sprintf("%016x", sum);
}

}  // namespace quillmere::subtitles
