/*
 * Answers HTTP requests for a file or a seekable body, with conditional requests, content types
 * and byte ranges. ServeFile opens the file and passes it to ServeContent, whose two forms wrap a
 * descriptor or a reader as a Source, so that Serve holds the protocol logic once. Serve checks
 * the conditions first, then settles the type, then the range, and writes the body last. It reads
 * ETag and Content-Type from the response headers, so a caller that wants its own values sets them
 * before the call.
 */
#include "base/http/fileserve.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <functional>
#include <limits>

#include "base/format.h"
#include "base/http/mux.h"
#include "base/path.h"
#include "base/random.h"
#include "base/strings.h"

namespace quillmere::http {

namespace {

// Accepts plain digits with no sign. The limit of 18 digits keeps v below 10^18, well inside
// int64_t, so the sum cannot overflow; out is written on success only.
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

// Drops the fraction, since HTTP dates have none. Otherwise a file changed at 10.7 s would look
// newer than its own Last-Modified of 10 s and never count as unchanged.
int64_t Seconds(Time t) { return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count(); }

// The header names the last byte, not the one after it: start 0 and length 500 of 1234 give "bytes
// 0-499/1234".
std::string ContentRange(const ByteRange& br, int64_t size) {
  return Sprintf("bytes %d-%d/%d", br.start, br.start + br.length - 1, size);
}

// How much of a reader's body is held at once.
constexpr int64_t kChunk = 256 << 10;

// Where the bytes come from: the first bytes (for sniffing) and one range into the answer.
struct Source {
  // Returns how many bytes it put in buf, 0 when it could read none. Both callbacks borrow the
  // descriptor or reader, so a Source must not outlive the call that made it.
  std::function<size_t(char* buf, size_t n)> head;
  std::function<Status(ResponseWriter& w, const ByteRange& br)> send;
};

// kNone means the header was absent or blank. It is kept apart from kTrue because the date
// conditions apply only when no tag condition was sent.
enum class Cond { kNone, kTrue, kFalse };

// The entity tags of a list header ("*", or tags separated by commas).
std::vector<std::string_view> Tags(std::string_view list) {
  // The views point into list, which must stay alive while they are used.
  std::vector<std::string_view> out;
  for (std::string_view t : strings::Split(list, ",")) {
    t = strings::TrimSpace(t);
    if (!t.empty()) out.push_back(t);
  }
  return out;
}

// W/"a" and "a" are equal for WeakMatch but not for StrongMatch, which refuses a weak tag on
// either side.
bool Weak(std::string_view t) { return t.starts_with("W/"); }
std::string_view Opaque(std::string_view t) { return Weak(t) ? t.substr(2) : t; }
// Both strong and the same.
bool StrongMatch(std::string_view a, std::string_view b) { return !Weak(a) && !Weak(b) && a == b; }
// The same once W/ is set aside.
bool WeakMatch(std::string_view a, std::string_view b) { return Opaque(a) == Opaque(b); }

Cond MatchIfMatch(std::string_view header, std::string_view etag) {
  if (strings::TrimSpace(header).empty()) return Cond::kNone;
  for (std::string_view t : Tags(header)) {
    // "*" matches even when the response has no tag of its own; a named tag then cannot match, and
    // the result is kFalse.
    if (t == "*" || (!etag.empty() && StrongMatch(t, etag))) return Cond::kTrue;
  }
  return Cond::kFalse;
}

// kFalse: a tag matches, so the client's copy is current.
Cond MatchIfNoneMatch(std::string_view header, std::string_view etag) {
  if (strings::TrimSpace(header).empty()) return Cond::kNone;
  for (std::string_view t : Tags(header)) {
    if (t == "*" || (!etag.empty() && WeakMatch(t, etag))) return Cond::kFalse;
  }
  return Cond::kTrue;
}

}  // namespace

// Turns a Range header into clipped start and length pairs. A unit other than bytes returns the
// default request, the same value Serve uses to drop a range. A malformed entry makes the whole
// header unsatisfiable, while a well-formed entry outside the file is just skipped.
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
      // With size 1000, "-200" gives 800 to 999; "-5000" asks for more than there is and gives the
      // whole file.
      start = n >= size ? 0 : size - n;
      end = size - 1;
    } else {
      if (!ParseDigits(first, start) || (!last.empty() && !ParseDigits(last, end))) {
        out.kind = RangeRequest::Kind::kUnsatisfiable;
        out.ranges.clear();
        return out;
      }
      if (last.empty()) end = size - 1;
      // The order check runs before the clipping: "5-2" is dropped, while "900-2000" of 1000 bytes
      // is clipped to 900-999, length 100.
      if (end < start || start >= size) continue;
      if (end >= size) end = size - 1;
    }
    out.ranges.push_back({start, end - start + 1});
    // Many ranges of a very large file may add up past what an int64_t holds: held there,
    // still more than the file.
    if (__builtin_add_overflow(total, end - start + 1, &total)) total = std::numeric_limits<int64_t>::max();
  }
  // The entries were well formed, but none touches the file.
  if (out.ranges.empty()) {
    out.kind = RangeRequest::Kind::kUnsatisfiable;
    return out;
  }
  // Overlapping ranges could make the answer larger than the file: "0-,0-" of 1000 bytes adds up
  // to 2000. The request then falls back to the default.
  if (total > size) {
    out.ranges.clear();
    return out;
  }
  out.kind = RangeRequest::Kind::kRanges;
  return out;
}

namespace {

void Serve(ResponseWriter& w, const Request& r, std::string_view name, Time modtime, const Source& src, int64_t size) {
  Header& h = w.Headers();
  bool has_time = !IsZero(modtime);
  const std::string etag = h.Get("ETag");
  const bool get_or_head = r.method == "GET" || r.method == "HEAD";
  // A 304 has no body, so headers the caller set to describe one are removed first.
  auto not_modified = [&] {
    h.Del("Content-Type");
    h.Del("Content-Length");
    if (has_time) h.Set("Last-Modified", FormatHTTPDate(modtime));
    w.WriteHeader(304);
  };
  // Conditions on the entity tag come first; those on time stand in for them only when
  // the client sent none.
  Cond if_match = MatchIfMatch(r.header.Get("If-Match"), etag);
  if (if_match == Cond::kFalse) {
    w.WriteHeader(412);
    return;
  }
  Cond if_none = MatchIfNoneMatch(r.header.Get("If-None-Match"), etag);
  if (if_none == Cond::kFalse) {
    // A matching tag means "not modified" to a reader, but a failed precondition to other methods.
    if (get_or_head) not_modified();
    else w.WriteHeader(412);
    return;
  }
  // Conditional requests by modification time (to the second, as the header carries it).
  if (has_time) {
    std::string ius = r.header.Get("If-Unmodified-Since");
    if (!ius.empty() && if_match == Cond::kNone) {
      // A date that does not parse is ignored, as if the header were absent.
      if (Result<Time> t = ParseHTTPDate(ius); t && Seconds(modtime) > Seconds(*t)) {
        w.WriteHeader(412);
        return;
      }
    }
    std::string ims = r.header.Get("If-Modified-Since");
    if (!ims.empty() && if_none == Cond::kNone && get_or_head) {
      if (Result<Time> t = ParseHTTPDate(ims); t && Seconds(modtime) <= Seconds(*t)) {
        not_modified();
        return;
      }
    }
  }

  std::string type = h.Get("Content-Type");
  // The caller's type wins, then the one for the extension of name; the content is read only when
  // both are empty.
  if (type.empty()) {
    type = TypeByExtension(path::Ext(name));
    if (type.empty()) {
      char head[512];
      size_t n = src.head(head, sizeof head);
      type = DetectContentType(std::string_view(head, n));
    }
    h.Set("Content-Type", type);
  }
  if (has_time) h.Set("Last-Modified", FormatHTTPDate(modtime));
  h.Set("Accept-Ranges", "bytes");

  RangeRequest rr;
  std::string range = r.header.Get("Range");
  if (!range.empty() && get_or_head) {
    rr = ParseRange(range, size);
    // A range of another version of the file is not what the client wants.
    std::string if_range = r.header.Get("If-Range");
    // On a mismatch the range is dropped and the whole current content is sent, so the client does
    // not join parts of two versions. A date must equal the modification second; a later one does
    // not count.
    if (!if_range.empty()) {
      bool same = false;
      if (if_range.starts_with('"') || if_range.starts_with("W/")) {
        same = !etag.empty() && StrongMatch(if_range, etag);
      } else if (Result<Time> t = ParseHTTPDate(if_range); t && has_time) {
        same = Seconds(*t) == Seconds(modtime);
      }
      if (!same) rr = RangeRequest{};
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
      // The status and headers have gone out by now, so a failed send can no longer change the
      // answer.
      if (!head && size > 0) (void)src.send(w, {0, size});
      return;
    case RangeRequest::Kind::kRanges:
      break;
  }
  // A single range is sent bare with its own Content-Range; the multipart form starts at two.
  if (rr.ranges.size() == 1) {
    const ByteRange& br = rr.ranges[0];
    h.Set("Content-Range", ContentRange(br, size));
    h.Set("Content-Length", std::to_string(br.length));
    w.WriteHeader(206);
    if (!head) (void)src.send(w, br);
    return;
  }
  // Twelve random bytes become 24 hex digits, so the boundary is very unlikely to occur in the
  // content.
  std::array<uint8_t, 12> rnd{};
  MustRandomBytes(rnd, "http: ");
  std::string boundary;
  for (uint8_t b : rnd) boundary += Sprintf("%02x", b);
  std::vector<std::string> heads;
  // The part headers are built before anything is sent, because Content-Length must count them,
  // the ranges and the closing boundary exactly.
  int64_t length = 0;
  for (const ByteRange& br : rr.ranges) {
    heads.push_back(Sprintf("\r\n--%s\r\nContent-Type: %s\r\nContent-Range: %s\r\n\r\n", boundary, type,
                            ContentRange(br, size)));
    length += static_cast<int64_t>(heads.back().size()) + br.length;
  }
  std::string tail = "\r\n--" + boundary + "--\r\n";
  length += static_cast<int64_t>(tail.size());
  // The parts already carry the content's own type, copied into type earlier, so the header can be
  // replaced here.
  h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  h.Set("Content-Length", std::to_string(length));
  w.WriteHeader(206);
  if (head) return;
  for (size_t i = 0; i < rr.ranges.size(); ++i) {
    if (!w.Write(heads[i])) return;
    if (!src.send(w, rr.ranges[i])) return;
  }
  (void)w.Write(tail);
}

}  // namespace

// Borrows fd and leaves it open for the caller to close.
void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, Time modtime, int fd, int64_t size) {
  Source src{
      .head = [fd](char* buf, size_t n) -> size_t {
        // Reads at an explicit offset, so the file position does not move; an error counts as no
        // bytes.
        ssize_t got = ::pread(fd, buf, n, 0);
        return got > 0 ? static_cast<size_t>(got) : 0;
      },
      .send = [fd](ResponseWriter& w, const ByteRange& br) -> Status {
        TRY(w.SendFile(fd, br.start, br.length));
        return Ok();
      },
  };
  Serve(w, r, name, modtime, src, size);
}

// Both callbacks move the reader's one position, so each seeks before it reads and the sniffing
// does not shift what is sent.
void ServeContent(ResponseWriter& w, const Request& r, std::string_view name, Time modtime, ReadSeeker& body,
                  int64_t size) {
  Source src{
      .head = [&body](char* buf, size_t n) -> size_t {
        if (!body.Seek(0, SEEK_SET)) return 0;
        size_t got = 0;
        // A read may return fewer bytes than asked, so it repeats until the buffer is full or the
        // body ends.
        while (got < n) {
          Result<size_t> k = body.Read(buf + got, n - got);
          if (!k || *k == 0) break;
          got += *k;
        }
        return got;
      },
      .send = [&body](ResponseWriter& w, const ByteRange& br) -> Status {
        TRY(body.Seek(br.start, SEEK_SET));
        // Long ranges go through one buffer of at most kChunk bytes; a shorter range gets a buffer
        // of its own length.
        std::vector<char> buf(static_cast<size_t>(std::min<int64_t>(br.length, kChunk)));
        for (int64_t left = br.length; left > 0;) {
          size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
          size_t k = TRY(body.Read(buf.data(), want));
          // Without this check a body shorter than size would keep the loop running, as left would
          // stop falling.
          if (k == 0) return Fail(Error::New("http: the body ended before its size"));
          TRY(w.Write(std::string_view(buf.data(), k)));
          left -= static_cast<int64_t>(k);
        }
        return Ok();
      },
  };
  Serve(w, r, name, modtime, src, size);
}

void ServeFile(ResponseWriter& w, const Request& r, const std::string& file) {
  std::string_view req_path = r.url.path;
  // A request for "/docs/index.html?x=1" is sent to "/docs/?x=1", before the file is opened.
  if (req_path.ends_with("/index.html")) {
    std::string to(req_path.substr(0, req_path.size() - std::string_view("index.html").size()));
    if (r.url.has_query) to += "?" + r.url.raw_query;
    Redirect(w, r, to, 301);
    return;
  }
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Copied at once, since later calls may change errno.
    int e = errno;
    if (e == ENOENT || e == ENOTDIR) PlainError(w, "404 page not found", 404);
    else if (e == EACCES || e == EPERM) PlainError(w, "403 Forbidden", 403);
    else PlainError(w, "500 Internal Server Error", 500);
    return;
  }
  struct stat st {};
  // Opening a folder for reading succeeds, so it has to be caught here. Asking the descriptor, not
  // the path, describes the very file that was opened, even if the path is replaced meanwhile.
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
