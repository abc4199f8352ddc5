/*
 * Draws bytes from the kernel in RandomBytes, which reports failure to its caller; MustRandomBytes
 * turns that failure into an abort, and MustRandomHex builds on it.
 */
#include "base/random.h"

#include "base/format.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace quillmere {

Status RandomBytes(std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    // A call may deliver fewer bytes than asked for, so done tracks the filled part and the rest
    // is requested again.
    ssize_t n = getrandom(buf.data() + done, buf.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("getrandom: %w", Error::Errno(errno)));
    }
    done += static_cast<size_t>(n);
  }
  return Ok();
}

void MustRandomBytes(std::span<uint8_t> buf, std::string_view what) {
  Status s = RandomBytes(buf);
  if (!s) {
    std::fprintf(stderr, "fatal error: %.*s%s\n", static_cast<int>(what.size()), what.data(),
                 s.error().Message().c_str());
    std::abort();
  }
}

std::string MustRandomHex(size_t n, std::string_view what) {
  std::vector<uint8_t> b(n);
  MustRandomBytes(b, what);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (uint8_t x : b) {
    // High half first: 0xa7 becomes "a7".
    out += kHex[x >> 4];
    out += kHex[x & 15];
  }
  return out;
}

}  // namespace quillmere
