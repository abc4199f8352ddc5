// Serving files: byte ranges (206, multipart/byteranges, 416), conditional requests by
// entity tag and modification time (304, 412, If-Range), the content type from the name or
// the first bytes, HEAD. The web client, media addresses, app downloads, trailers and
// artwork all answer through it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.h"
#include "base/time.h"

namespace quillmere::http {

// A body read in sequence from a position, for content whose reads must be seen (a
// read-ahead reader follows the player's position through them) rather than sent straight
// from the descriptor to the socket.
class ReadSeeker {
 public:
  virtual ~ReadSeeker() = default;
  // Up to n bytes; 0 at the end.
  virtual Result<size_t> Read(void* buf, size_t n) = 0;
  // Moves the position (SEEK_SET, SEEK_CUR, SEEK_END); the new position.
  virtual Result<int64_t> Seek(int64_t off, int whence) = 0;
};

// Serves size bytes of the open file fd as the answer to r. The Content-Type is kept when
// the caller set one, else taken from name's extension, else sniffed. A zero modtime sends
// no Last-Modified and answers no condition on time.
//
// An ETag the caller set in the answer's header takes part in the conditions as RFC 9110
// says: If-Match (strong comparison; 412 when nothing matches), If-None-Match (weak
// comparison; 304 for GET and HEAD, else 412; it replaces If-Modified-Since), and an If-Range
// holding an entity tag (strong comparison; the whole file when it differs). Without an
// ETag, If-Match never matches but for "*" and If-None-Match "*" always does.
void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, Time modtime, int fd, int64_t size);
// The same over a reader: ranges are read from it in bounded buffers and written.
void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, Time modtime, ReadSeeker& body,
                  int64_t size);

// Opens path and serves it; "404 page not found" when it does not exist or is a folder,
// "403 Forbidden" when it cannot be read. A request path ending in "/index.html" is
// redirected to its folder.
void ServeFile(ResponseWriter& w, const Request& r, const std::string& path);

// A byte range of a file: start and length.
struct ByteRange {
  int64_t start = 0, length = 0;
};
// The reading of a Range header against a file of size bytes.
struct RangeRequest {
  enum class Kind { kWhole, kRanges, kUnsatisfiable } kind = Kind::kWhole;
  std::vector<ByteRange> ranges;
};
// Another unit than bytes, or ranges that add up to more than the file, ask for the whole
// file; a malformed list, or one where no range overlaps the file, is unsatisfiable;
// ranges outside the file are dropped and ends beyond it are cut.
RangeRequest ParseRange(std::string_view header, int64_t size);

}  // namespace quillmere::http
