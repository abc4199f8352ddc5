/*
 * Compresses answers with gzip while they are written. WithCompression first judges the request by
 * method, headers and path, then wraps the writer. The wrapper decides once, when the status is
 * written, from the status and headers the handler has set by then; from there on the body goes
 * either through a pooled zlib stream or straight to the inner writer. Closing ends the gzip data
 * and returns the stream to the pool shared by all requests.
 */
#include <zlib.h>

#include <mutex>

#include "base/strings.h"
#include "transport/httpapi/httpapi.h"
#include "transport/httpapi/internal.h"

namespace quillmere::httpapi {

namespace {

// Gzip streams at the default level, reused from one answer to the next.
class GzipPool {
 public:
  ~GzipPool() {
    for (z_stream* z : free_) {
      deflateEnd(z);
      delete z;
    }
  }
  // Hands out an idle stream or makes a new one outside the lock. Null means zlib could not set
  // one up, and the caller then sends the answer plain.
  z_stream* Get() {
    {
      std::lock_guard lk(mu_);
      if (!free_.empty()) {
        z_stream* z = free_.back();
        free_.pop_back();
        return z;
      }
    }
    auto* z = new z_stream{};
    // The largest window, 15 bits or 32 KiB; adding 16 makes zlib write a gzip header and trailer
    // instead of its own.
    if (deflateInit2(z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      delete z;
      return nullptr;
    }
    return z;
  }
  void Put(z_stream* z) {
    // Reset before the stream becomes visible to others, so the next answer starts with no state
    // from this one. Beyond 256 idle streams it is freed.
    deflateReset(z);
    std::lock_guard lk(mu_);
    if (free_.size() < 256) {
      free_.push_back(z);
      return;
    }
    deflateEnd(z);
    delete z;
  }

 private:
  std::mutex mu_;
  std::vector<z_stream*> free_;
};

GzipPool& Pool() {
  static GzipPool* pool = new GzipPool();  // made at start-up, used until the process ends
  return *pool;
}

constexpr std::string_view kCompressiblePrefixes[] = {
    "/api/v1/items", "/api/v1/music/", "/api/v1/libraries", "/api/v1/search", "/api/v1/people",
    "/api/v1/collections", "/api/v1/me/continue", "/api/v1/me/history", "/api/v1/me/list"};

class CompressWriter final : public http::ResponseWriter {
 public:
  explicit CompressWriter(http::ResponseWriter& w) : w_(w) {}
  ~CompressWriter() override { Close(); }

  http::Header& Headers() override { return w_.Headers(); }

  void WriteHeader(int status) override {
    if (!decided_) Decide(status);
    w_.WriteHeader(status);
  }

  Status Write(std::string_view data) override {
    if (!decided_) {
      // The type must be known before the header is written, since Decide leaves an answer without
      // a Content-Type uncompressed.
      if (!Headers().Has("Content-Type") && !data.empty()) Headers().Set("Content-Type", http::DetectContentType(data));
      WriteHeader(200);
    }
    if (gz_ == nullptr) return w_.Write(data);
    return Deflate(data, Z_NO_FLUSH);
  }

  void Flush() override {
    // A sync flush pushes out what zlib still holds, so the client can decode everything written
    // so far.
    if (gz_ != nullptr) (void)Deflate("", Z_SYNC_FLUSH);
    w_.Flush();
  }

  Result<int64_t> SendFile(int fd, int64_t offset, int64_t count) override {
    if (!decided_) WriteHeader(200);
    if (gz_ == nullptr) return w_.SendFile(fd, offset, count);
    // Passing the descriptor to the inner writer would put plain bytes into a body announced as
    // gzip.
    return ResponseWriter::SendFile(fd, offset, count);
  }

  Result<std::unique_ptr<http::Stream>> Hijack() override {
    if (gz_ != nullptr) return Fail(Error::New("httpapi: no hijacking a compressed answer"));
    return w_.Hijack();
  }

  // Ends the gzip stream, when one is in use, and gives it back.
  void Close() {
    // Makes a second call harmless: the destructor follows the explicit Close. Nothing may be
    // written after closing, as it would follow the gzip trailer uncompressed.
    if (gz_ == nullptr) return;
    (void)Deflate("", Z_FINISH);
    Pool().Put(gz_);
    gz_ = nullptr;
  }

 private:
  void Decide(int status) {
    decided_ = true;
    const http::Header& h = Headers();
    // 204 and 304 carry no body, and 206 carries a byte range that must stay as announced.
    if (status < 200 || status == 204 || status == 206 || status == 304) return;
    if (h.Has("Content-Encoding") || h.Has("Set-Cookie")) return;
    if (!CompressedType(h.Get("Content-Type"))) return;
    // Compares digits, not the value: "999" has three and stays plain, "1000" is compressed. An
    // answer without a length is compressed too.
    if (h.Has("Content-Length") && h.Get("Content-Length").size() < 4) return;
    z_stream* z = Pool().Get();
    if (z == nullptr) return;
    gz_ = z;
    // The length was that of the plain body. Both headers change here, before WriteHeader passes
    // the status on.
    Headers().Del("Content-Length");
    Headers().Set("Content-Encoding", "gzip");
  }

  Status Deflate(std::string_view data, int flush) {
    gz_->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    gz_->avail_in = static_cast<uInt>(data.size());
    char out[32768];
    do {
      gz_->next_out = reinterpret_cast<Bytef*>(out);
      gz_->avail_out = sizeof out;
      int rc = deflate(gz_, flush);
      if (rc == Z_STREAM_ERROR) return Fail(Error::New("httpapi: gzip stream failed"));
      size_t n = sizeof out - gz_->avail_out;
      if (n > 0) TRY(w_.Write(std::string_view(out, n)));
    } while (gz_->avail_out == 0 || gz_->avail_in > 0);
    return Ok();
  }

  http::ResponseWriter& w_;
  z_stream* gz_ = nullptr;
  bool decided_ = false;
};

}  // namespace

bool CompressedType(std::string_view content_type) {
  static constexpr std::string_view kTypes[] = {
      "text/css", "text/html", "text/plain", "image/svg+xml", "text/javascript", "application/json",
      "application/javascript", "application/problem+json", "application/manifest+json"};
  // "text/html; charset=utf-8" is compared as "text/html"; without a semicolon the whole text is
  // used.
  std::string_view media = strings::TrimSpace(content_type.substr(0, content_type.find(';')));
  for (std::string_view t : kTypes)
    if (media == t) return true;
  return false;
}

bool Compressible(const http::Request& r) {
  if (r.method != "GET" || r.header.Get("Accept-Encoding").find("gzip") == std::string::npos) return false;
  if (r.header.Has("Range")) return false;
  std::string_view path = r.url.path;
  if (path == "/" || path.starts_with("/assets/")) return true;
  if (!path.starts_with("/api/")) {
    // Outside the API a last segment without a dot counts as a page: "/library/films" passes,
    // "/logo.png" does not.
    std::string_view last = path.substr(path.rfind('/') + 1);
    if (last.find('.') == std::string_view::npos) return true;
  }
  if (path.find("/youtube") != std::string_view::npos) return false;
  // Must precede the prefix test, since an artwork path below "/api/v1/items" would otherwise
  // match there.
  if (path.find("/artwork") != std::string_view::npos || path.find("/previews/") != std::string_view::npos ||
      path.find("/file") != std::string_view::npos || path.ends_with("/cover"))
    return false;
  for (std::string_view p : kCompressiblePrefixes)
    if (path.starts_with(p)) return true;
  return false;
}

http::Handler WithCompression(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    if (!Compressible(r)) return next(w, r);
    w.Headers().Add("Vary", "Accept-Encoding");
    CompressWriter cw(w);  // closed on the way out, also when the handler crashes
    next(cw, r);
    cw.Close();
  };
}

}  // namespace quillmere::httpapi
