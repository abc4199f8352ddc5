#include "base/http/fileserve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>

#include "base/format.h"
#include "base/http/mux.h"
#include "base/path.h"
#include "base/random.h"
#include "base/strings.h"

namespace quillmere::http {

namespace {

bool ParseDigits(std::string_view s, int64_t& out) {
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

int64_t Seconds(Time t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }

std::string ContentRange(const ByteRange& br, int64_t size) {
  return Sprintf("bytes %d-%d/%d", br.start, br.start + br.length - 1, size);
}

Status SendRange(ResponseWriter& w, int fd, const ByteRange& br) {
  TRY(w.SendFile(fd, br.start, br.length));
  return Ok();
}

}  // namespace

RangeRequest ParseRange(std::string_view header, int64_t size) {
  RangeRequest out;
  strings::Cut unit = strings::CutAt(header, "=");
  if (!unit.found || !strings::EqualFold(strings::TrimSpace(unit.before), "bytes")) return out;
  int64_t total = 0;
  for (std::string_view spec : strings::Split(unit.after, ",")) {
    spec = strings::TrimSpace(spec);
    size_t dash = spec.find('-');
    if (spec.empty() || dash == std::string_view::npos) {
      out.kind = RangeRequest::Kind::kUnsatisfiable;
      out.ranges.clear();
      return out;
    }
    std::string_view first = strings::TrimSpace(spec.substr(0, dash));
    std::string_view last = strings::TrimSpace(spec.substr(dash + 1));
    int64_t start = 0, end = 0;
    if (first.empty()) {  // the last n bytes
      int64_t n = 0;
      if (!ParseDigits(last, n)) {
        out.kind = RangeRequest::Kind::kUnsatisfiable;
        out.ranges.clear();
        return out;
      }
      if (n == 0 || size == 0) continue;
      start = n >= size ? 0 : size - n;
      end = size - 1;
    } else {
      if (!ParseDigits(first, start) || (!last.empty() && !ParseDigits(last, end))) {
        out.kind = RangeRequest::Kind::kUnsatisfiable;
        out.ranges.clear();
        return out;
      }
      if (last.empty()) end = size - 1;
      if (end < start || start >= size) continue;
      if (end >= size) end = size - 1;
    }
    out.ranges.push_back({start, end - start + 1});
    total += end - start + 1;
  }
  if (out.ranges.empty()) {
    out.kind = RangeRequest::Kind::kUnsatisfiable;
    return out;
  }
  if (total > size) {
    out.ranges.clear();
    return out;
  }
  out.kind = RangeRequest::Kind::kRanges;
  return out;
}

void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, Time modtime, int fd, int64_t size) {
  Header& h = w.Headers();
  bool has_time = !IsZero(modtime);
  // Conditional requests by modification time (to the second, as the header carries it).
  if (has_time) {
    std::string ius = r.header.Get("If-Unmodified-Since");
    if (!ius.empty()) {
      if (Result<Time> t = ParseHTTPDate(ius); t && Seconds(modtime) > Seconds(*t)) {
        w.WriteHeader(412);
        return;
      }
    }
    std::string ims = r.header.Get("If-Modified-Since");
    if (!ims.empty() && !r.header.Has("If-None-Match") && (r.method == "GET" || r.method == "HEAD")) {
      if (Result<Time> t = ParseHTTPDate(ims); t && Seconds(modtime) <= Seconds(*t)) {
        h.Del("Content-Type");
        h.Del("Content-Length");
        h.Set("Last-Modified", FormatHTTPDate(modtime));
        w.WriteHeader(304);
        return;
      }
    }
  }

  std::string type = h.Get("Content-Type");
  if (type.empty()) {
    type = TypeByExtension(path::Ext(name));
    if (type.empty()) {
      char head[512];
      ssize_t n = ::pread(fd, head, sizeof head, 0);
      type = DetectContentType(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0));
    }
    h.Set("Content-Type", type);
  }
  if (has_time) h.Set("Last-Modified", FormatHTTPDate(modtime));
  h.Set("Accept-Ranges", "bytes");

  RangeRequest rr;
  std::string range = r.header.Get("Range");
  if (!range.empty() && (r.method == "GET" || r.method == "HEAD")) {
    rr = ParseRange(range, size);
    // A range of another version of the file is not what the client wants.
    std::string if_range = r.header.Get("If-Range");
    if (!if_range.empty()) {
      Result<Time> t = ParseHTTPDate(if_range);
      if (!t || !has_time || Seconds(*t) != Seconds(modtime)) rr = RangeRequest{};
    }
  }
  bool head = r.method == "HEAD";
  switch (rr.kind) {
    case RangeRequest::Kind::kUnsatisfiable:
      h.Set("Content-Range", Sprintf("bytes */%d", size));
      PlainError(w, "Requested Range Not Satisfiable", 416);
      return;
    case RangeRequest::Kind::kWhole:
      h.Set("Content-Length", std::to_string(size));
      w.WriteHeader(200);
      if (!head && size > 0) (void)SendRange(w, fd, {0, size});
      return;
    case RangeRequest::Kind::kRanges:
      break;
  }
  if (rr.ranges.size() == 1) {
    const ByteRange& br = rr.ranges[0];
    h.Set("Content-Range", ContentRange(br, size));
    h.Set("Content-Length", std::to_string(br.length));
    w.WriteHeader(206);
    if (!head) (void)SendRange(w, fd, br);
    return;
  }
  std::array<uint8_t, 12> rnd{};
  MustRandomBytes(rnd, "http: ");
  std::string boundary;
  for (uint8_t b : rnd) boundary += Sprintf("%02x", b);
  std::vector<std::string> heads;
  int64_t length = 0;
  for (const ByteRange& br : rr.ranges) {
    heads.push_back(Sprintf("\r\n--%s\r\nContent-Type: %s\r\nContent-Range: %s\r\n\r\n", boundary, type,
                            ContentRange(br, size)));
    length += static_cast<int64_t>(heads.back().size()) + br.length;
  }
  std::string tail = "\r\n--" + boundary + "--\r\n";
  length += static_cast<int64_t>(tail.size());
  h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  h.Set("Content-Length", std::to_string(length));
  w.WriteHeader(206);
  if (head) return;
  for (size_t i = 0; i < rr.ranges.size(); ++i) {
    if (!w.Write(heads[i])) return;
    if (!SendRange(w, fd, rr.ranges[i])) return;
  }
  (void)w.Write(tail);
}

void ServeFile(ResponseWriter& w, const Request& r, const std::string& file) {
  std::string_view req_path = r.url.path;
  if (req_path.ends_with("/index.html")) {
    std::string to(req_path.substr(0, req_path.size() - std::string_view("index.html").size()));
    if (r.url.has_query) to += "?" + r.url.raw_query;
    Redirect(w, r, to, 301);
    return;
  }
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) PlainError(w, "404 page not found", 404);
    else if (e == EACCES || e == EPERM) PlainError(w, "403 Forbidden", 403);
    else PlainError(w, "500 Internal Server Error", 500);
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    ::close(fd);
    PlainError(w, "404 page not found", 404);
    return;
  }
  Time mtime = Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  ServeContent(w, r, file, mtime, fd, static_cast<int64_t>(st.st_size));
  ::close(fd);
}

}  // namespace quillmere::http
