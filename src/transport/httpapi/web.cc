/*
 * Serves the web client from a directory on disk, in front of another handler. GET and HEAD
 * requests outside the API and health paths are answered here, and the rest go on to next. A path
 * that names a file gets that file; otherwise index.html is sent, so that the client can resolve
 * its own page addresses.
 */
#include <sys/stat.h>

#include "base/http/fileserve.h"
#include "base/path.h"
#include "transport/httpapi/httpapi.h"

namespace quillmere::httpapi {

namespace {

// The page's scripts, styles and media come from the server itself; the only frame allowed
// is YouTube's privacy-enhanced player (trailers).
constexpr std::string_view kWebCSP =
    "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob: https:; "
    "media-src 'self' blob:; worker-src 'self' blob:; frame-src https://www.youtube-nocookie.com; "
    "object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'";

}  // namespace

http::Handler WithWeb(std::string web_dir, http::Handler next) {
  return [dir = std::move(web_dir), next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    std::string clean = path::Clean("/" + r.Path());
    if ((r.method != "GET" && r.method != "HEAD") || clean.starts_with("/api/") || clean == "/api" ||
        clean == "/livez" || clean == "/readyz") {
      return next(w, r);
    }
    http::Header& h = w.Headers();
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("X-Frame-Options", "DENY");
    h.Set("Referrer-Policy", "same-origin");
    h.Set("Content-Security-Policy", kWebCSP);
    if (clean != "/") {
      std::string file = path::JoinPath(dir, clean);
      struct stat st {};
      if (::stat(file.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
        // The long lifetime is 365 days in seconds. A file under /assets/ must therefore change
        // its name when its content changes, or browsers keep the old one.
        h.Set("Cache-Control", clean.starts_with("/assets/") ? "public, max-age=31536000, immutable" : "no-cache");
        http::ServeFile(w, r, file);
        return;
      }
      // A dot in the last segment marks a missing file: /logo.png gets a 404, while /films/12
      // falls through to index.html.
      std::string_view last = std::string_view(clean).substr(clean.rfind('/') + 1);
      if (last.find('.') != std::string_view::npos) {
        http::PlainError(w, "404 page not found", 404);
        return;
      }
    }
    h.Set("Cache-Control", "no-cache");
    h.Set("Content-Type", "text/html; charset=utf-8");
    http::ServeFile(w, r, path::JoinPath(dir, "index.html"));
  };
}

}  // namespace quillmere::httpapi
