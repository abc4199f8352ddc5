// Serving files: byte ranges (206, multipart/byteranges, 416), conditional requests by
// modification time (304, 412), the content type from the name or the first bytes, HEAD.
// The web client, media addresses, app downloads and artwork all answer through it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.h"
#include "base/time.h"

namespace quillmere::http {

// Serves size bytes of the open file fd as the answer to r. The Content-Type is kept when
// the caller set one, else taken from name's extension, else sniffed. A zero modtime sends
// no Last-Modified and answers no conditional request.
void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, Time modtime, int fd, int64_t size);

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
