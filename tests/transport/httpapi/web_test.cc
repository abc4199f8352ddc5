/*
 * Runs the web client handler and the HTTP file server over real loopback connections and checks
 * status, headers and bodies. The web client tests serve a small folder made by a shared fixture
 * and cover the page fallback, caching, compression and paths that try to leave the folder. The
 * file server tests take their expected answers from a second server: nginx on the same file for
 * ranges and entity tags, or the descriptor route for a body read through a reader. The
 * comparisons with nginx are skipped where it is not installed.
 */
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <fstream>

#include "base/format.h"
#include "base/http/fileserve.h"
#include "base/strings.h"
#include "testing/eventually.h"
#include "testing/nginx.h"
#include "testing/tempdir.h"
#include "transport/httpapi/fixture.h"

namespace quillmere::httpapi {
namespace {

// Replaces an existing file. The stream closes at the end of the statement, so the data can be
// served as soon as this returns.
void WriteFile(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary) << data;
}

// A server over a small web folder inside a temporary one. Member order matters: root is built
// from top and dir from root, and srv goes away before top does.
struct Web {
  testing::TempDir top;
  std::string root = top.Join("web");
  std::unique_ptr<TestServer> srv;
  struct Dir {
    std::string base;
    std::string Join(std::string_view n) const { return base + "/" + std::string(n); }
    const std::string& path() const { return base; }
  } dir{root};
  // Lays out the files before the handler gets the folder. The library folder stays empty, so a
  // request for it finds no index of its own.
  Web() {
    ::mkdir(root.c_str(), 0755);
    // Sits beside the web folder, one level above what may be served, so a path that escaped would
    // come back with the body "secret".
    WriteFile(top.Join("secret.txt"), "secret");
    ::mkdir(dir.Join("assets").c_str(), 0755);
    ::mkdir(dir.Join("library").c_str(), 0755);
    WriteFile(dir.Join("index.html"), "<!doctype html><title>Quillmere</title>");
    WriteFile(dir.Join("assets/app.js"), "console.log(1);");
    WriteFile(dir.Join("manifest.webmanifest"), "{}");
    Options o;
    o.web_dir = dir.path();
    auto h = NewHandler(std::move(o));
    // EXPECT and not ASSERT, since a fatal assertion needs a return and cannot be used in a
    // constructor.
    EXPECT_TRUE(h.has_value());
    srv = std::make_unique<TestServer>(*h);
  }
};

// A path that names no file gets the page when its last part has no extension, so the client's own
// routes survive a reload, and a plain 404 when it has one.
TEST(WebClient, PagesAssetsAndMisses) {
  Web web;
  struct Case {
    std::string method, target;
    int status;
    std::string cache, type, body;
  };
  std::string page = "<!doctype html><title>Quillmere</title>";
  // Traces of the climbing paths: /../secret.txt cleans to /secret.txt, which is not in the folder
  // and has an extension, so 404; /assets/../../etc/passwd cleans to /etc/passwd, which has no
  // extension, so it gets the page and not the system's file. Files under assets may be cached for
  // 31536000 seconds, that is 365 days, while the page is revalidated each time.
  std::vector<Case> cases = {
      {"GET", "/", 200, "no-cache", "text/html; charset=utf-8", page},
      {"GET", "/library/films", 200, "no-cache", "text/html; charset=utf-8", page},
      {"GET", "/library", 200, "no-cache", "text/html; charset=utf-8", page},  // a folder: the page
      {"HEAD", "/library/films", 200, "no-cache", "text/html; charset=utf-8", ""},
      {"GET", "/library/films.json", 404, "", "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/assets/app.js", 200, "public, max-age=31536000, immutable", "text/javascript; charset=utf-8", "console.log(1);"},
      {"GET", "/manifest.webmanifest", 200, "no-cache", "application/manifest+json", "{}"},
      // Cleaned before the lookup: never a file outside the folder.
      {"GET", "/../secret.txt", 404, "", "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/assets/..%2f..%2fsecret.txt", 404, "", "text/plain; charset=utf-8", "404 page not found\n"},
      {"GET", "/assets/../../etc/passwd", 200, "no-cache", "text/html; charset=utf-8", page},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = web.srv->Do(c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 301) continue;
    EXPECT_EQ(r.header.Get("Cache-Control"), c.cache);
    EXPECT_EQ(r.header.Get("Content-Type"), c.type);
    EXPECT_EQ(r.body, c.body);
    // The 404 answers carry the protective headers too. Just the start of the policy is compared,
    // so its later directives can change freely.
    EXPECT_EQ(r.header.Get("X-Frame-Options"), "DENY");
    EXPECT_TRUE(r.header.Get("Content-Security-Policy").starts_with("default-src 'self'; script-src 'self'"));
  }
}

// The web client sets X-Frame-Options on its answers, its 404s included, as the test above shows.
// The missing header therefore tells that another part of the handler answered.
TEST(WebClient, ApiProbesAndWritesPassThrough) {
  Web web;
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/v1/me"}, {"GET", "/livez"}, {"POST", "/library/films"}}) {
    auto r = web.srv->Do(method, target);
    EXPECT_FALSE(r.header.Has("X-Frame-Options")) << target;
  }
  // The path has no extension, so the page fallback would have turned this into a 200.
  EXPECT_EQ(web.srv->Get("/api/v1/me").status, 404);
}

// A missing folder does not stop the handler from being built; it shows as a 404 on each request.
TEST(WebClient, MissingFolderAnswersPlainNotFound) {
  Options o;
  o.web_dir = "/nonexistent/quillmere-web";
  auto h = NewHandler(std::move(o));
  ASSERT_TRUE(h.has_value());
  TestServer srv(*h);
  auto r = srv.Get("/");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found\n");
}

TEST(WebClient, CompressedPageForCurlCompressed) {
  Web web;
  // Written after the server has started, so this also relies on files being looked up per
  // request.
  WriteFile(web.dir.Join("assets/big.js"), std::string(5000, 'x'));
  auto r = web.srv->Get("/assets/big.js", {"Accept-Encoding: gzip, deflate"});
  EXPECT_EQ(r.header.Get("Content-Encoding"), "gzip");
  EXPECT_EQ(r.header.Get("Vary"), "Accept-Encoding");
  // Range positions count bytes of the uncompressed file, so a ranged answer is sent plain, and
  // with no Vary either.
  auto ranged = web.srv->Get("/assets/big.js", {"Accept-Encoding: gzip", "Range: bytes=0-9"});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_FALSE(ranged.header.Has("Content-Encoding"));
  EXPECT_FALSE(ranged.header.Has("Vary"));
}

// --- The file server against nginx on the same file ------------------------------------

std::vector<std::string> PartRanges(const std::string& body) {
  // Collects the Content-Range line of each part in order. Multipart bodies cannot be compared
  // whole, because each answer picks its own boundary text.
  std::vector<std::string> out;
  size_t pos = 0;
  while ((pos = body.find("Content-Range: ", pos)) != std::string::npos) {
    // Without a line end, end is npos: the rest of the body is taken and the next find stops the
    // loop.
    size_t end = body.find("\r\n", pos);
    out.push_back(body.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

// The expected values are not written down here; whatever nginx answers to the same request is the
// expectation.
TEST(FileServer, RangesAnswerLikeNginx) {
  if (std::system("command -v nginx >/dev/null 2>&1") != 0) GTEST_SKIP() << "nginx is not installed";
  testing::TempDir root, work;
  ::chmod(root.path().c_str(), 0755);  // nginx's workers do not run as root
  std::string data;
  // 7919 is odd, so the low byte runs through all 256 values before it repeats (0, 239, 222 and so
  // on). A range shifted by one byte then shows in the body.
  for (int i = 0; i < 1000; ++i) data += static_cast<char>((i * 7919) & 0xFF);
  WriteFile(root.Join("f.bin"), data);
  // The doubled percent signs leave %PORT% in the text after Sprintf. With "before", nginx answers
  // 304 to a date at or after the file's time; its default wants an exact match.
  testing::Nginx ngx(work.path(), Sprintf(R"(  types { application/octet-stream bin; }
  if_modified_since before;
  etag off;
  server { listen 127.0.0.1:%%PORT%%; root %s; })",
                                          root.path()));
  ASSERT_TRUE(ngx.up()) << "nginx did not start";

  auto mux = std::make_shared<http::ServeMux>();
  mux->Handle("GET /f.bin", [&](http::ResponseWriter& w, http::Request& r) { http::ServeFile(w, r, root.Join("f.bin")); });
  TestServer ours(WithFallback(mux));

  struct stat st {};
  ::stat(root.Join("f.bin").c_str(), &st);
  // HTTP dates carry whole seconds, so st_mtime is enough. An hour to either side gives one date
  // that counts as unmodified and one that does not.
  std::string mtime = http::FormatHTTPDate(Time(std::chrono::seconds(st.st_mtime)));
  std::string later = http::FormatHTTPDate(Time(std::chrono::seconds(st.st_mtime + 3600)));
  std::string earlier = http::FormatHTTPDate(Time(std::chrono::seconds(st.st_mtime - 3600)));

  // With 1000 bytes, "-100" means 900-999, "990-2000" is cut to 990-999, and "1000-" starts past
  // the last byte, so nothing can be sent for it.
  std::vector<std::vector<std::string>> cases = {
      {},
      {"Range: bytes=0-99"},
      {"Range: bytes=100-"},
      {"Range: bytes=-100"},
      {"Range: bytes=990-2000"},
      {"Range: bytes=999-999"},
      {"Range: bytes=0-"},
      {"Range: bytes=-2000"},
      {"Range: bytes=1000-"},
      {"Range: bytes=-0"},
      {"Range: bytes=5-2"},
      {"Range: bytes=abc"},
      {"Range: bytes=0-5,"},
      {"Range: items=0-5"},
      {"Range: BYTES=0-5"},
      {"Range: bytes= 0-5"},
      {"Range: bytes=0-999,0-999"},
      {"Range: bytes=1000-1000,0-1"},
      {"Range: bytes=500-400,0-1"},
      {"Range: bytes=0-0,5-9"},
      {"Range: bytes=0-1,2-3,4-5"},
      {"If-Modified-Since: " + mtime},
      {"If-Modified-Since: " + later},
      {"If-Modified-Since: " + earlier},
  };
  for (const auto& headers : cases) {
    std::string name = headers.empty() ? "(none)" : headers[0];
    SCOPED_TRACE(name);
    auto n = testing::Do(ngx.addr(), "GET", "/f.bin", headers);
    auto o = testing::Do(ours.addr(), "GET", "/f.bin", headers);
    ASSERT_TRUE(n.has_value() && o.has_value());
    EXPECT_EQ(o->status, n->status);
    EXPECT_EQ(o->header.Get("Content-Range"), n->header.Get("Content-Range"));
    // Bodies are compared for whole files and single ranges. A multipart 206 has no Content-Range
    // in its main header and is handled below; error pages may differ in wording.
    if (n->status == 200 || (n->status == 206 && n->header.Has("Content-Range"))) {
      EXPECT_EQ(o->header.Get("Content-Length"), n->header.Get("Content-Length"));
      EXPECT_EQ(o->body, n->body);
    }
    if (n->header.Get("Content-Type").starts_with("multipart/byteranges")) {
      EXPECT_TRUE(o->header.Get("Content-Type").starts_with("multipart/byteranges; boundary="));
      EXPECT_EQ(PartRanges(o->body), PartRanges(n->body));
    }
    if (n->status != 416) {
      EXPECT_EQ(o->header.Get("Last-Modified"), n->header.Get("Last-Modified"));
    }
  }
  // HEAD: the same header, no body.
  auto head = testing::Do(ours.addr(), "HEAD", "/f.bin", {"Range: bytes=0-9"});
  ASSERT_TRUE(head.has_value());
  EXPECT_EQ(head->status, 206);
  // Both ends of a range count, so 0-9 is 10 bytes, and HEAD still reports that length.
  EXPECT_EQ(head->header.Get("Content-Length"), "10");
}

// A caller-set ETag takes part in If-Match, If-None-Match and If-Range as nginx answers them
// (nginx's own tag is hexadecimal time and size; ours is set to the same text).
TEST(FileServer, EntityTagsAnswerLikeNginx) {
  if (std::system("command -v nginx >/dev/null 2>&1") != 0) GTEST_SKIP() << "nginx is not installed";
  testing::TempDir root, work;
  ::chmod(root.path().c_str(), 0755);
  std::string data;
  for (int i = 0; i < 1000; ++i) data += static_cast<char>((i * 31) & 0xFF);
  WriteFile(root.Join("f.bin"), data);
  testing::Nginx ngx(work.path(), Sprintf(R"(  types { application/octet-stream bin; }
  etag on;
  server { listen 127.0.0.1:%%PORT%%; root %s; })",
                                          root.path()));
  ASSERT_TRUE(ngx.up()) << "nginx did not start";
  struct stat st {};
  ::stat(root.Join("f.bin").c_str(), &st);
  // For this 1000-byte file the part after the dash is 3e8. The file must not be touched after the
  // stat, or nginx's tag would move away from this one.
  const std::string etag = Sprintf("\"%x-%x\"", static_cast<int64_t>(st.st_mtime), static_cast<int64_t>(st.st_size));
  // Would stand for time 1 and size 2, so it cannot match a file of 1000 bytes.
  const std::string other = "\"1-2\"";

  auto mux = std::make_shared<http::ServeMux>();
  mux->Handle("GET /f.bin", [&](http::ResponseWriter& w, http::Request& r) {
    int fd = ::open(root.Join("f.bin").c_str(), O_RDONLY | O_CLOEXEC);
    // Set before ServeContent, which compares the conditional headers with it. The descriptor
    // stays with the handler, which closes it after the call.
    w.Headers().Set("ETag", etag);
    http::ServeContent(w, r, "f.bin", Time(std::chrono::seconds(st.st_mtime)), fd, st.st_size);
    ::close(fd);
  });
  TestServer ours(WithFallback(mux));

  // The W/ forms matter because If-None-Match compares weakly and If-Match strongly, so the same
  // weak tag matches in one and fails in the other. The pairs with Range show which header wins,
  // for example a stale If-Range that turns a range into the whole file.
  std::vector<std::vector<std::string>> cases = {
      {"If-None-Match: " + etag},
      {"If-None-Match: " + other},
      {"If-None-Match: " + other + ", " + etag},
      {"If-None-Match: W/" + etag},
      {"If-None-Match: *"},
      {"If-Match: " + etag},
      {"If-Match: " + other},
      {"If-Match: W/" + etag},
      {"If-Match: *"},
      {"If-Match: " + other, "Range: bytes=0-9"},
      {"Range: bytes=0-9", "If-Range: " + etag},
      {"Range: bytes=0-9", "If-Range: " + other},
      {"If-None-Match: " + etag, "Range: bytes=0-9"},
  };
  for (const auto& headers : cases) {
    SCOPED_TRACE(strings::Join(headers, " | "));
    for (const char* method : {"GET", "HEAD"}) {
      auto n = testing::Do(ngx.addr(), method, "/f.bin", headers);
      auto o = testing::Do(ours.addr(), method, "/f.bin", headers);
      ASSERT_TRUE(n.has_value() && o.has_value());
      EXPECT_EQ(o->status, n->status) << method;
      EXPECT_EQ(o->header.Get("Content-Range"), n->header.Get("Content-Range")) << method;
      // For HEAD both bodies are empty, so this also checks that no body is sent.
      if (n->status == 200 || n->status == 206) {
        EXPECT_EQ(o->body, n->body) << method;
      }
      if (n->status != 412) {
        EXPECT_EQ(o->header.Get("ETag"), n->header.Get("ETag")) << method;
      }
    }
  }
}

// A body behind a reader answers what the descriptor answers, and every byte sent went
// through the reader (a read-ahead reader follows the player by its reads).
TEST(FileServer, AReaderServesWhatTheFileServes) {
  // Serves the same bytes on two routes, once from a descriptor and once through a reader that
  // counts, and expects equal answers.
  testing::TempDir root;
  std::string data;
  for (int i = 0; i < 700000; ++i) data += static_cast<char>((i * 131) & 0xFF);
  WriteFile(root.Join("f.bin"), data);
  // An in-memory reader that adds up the bytes it hands out in read. It refers to the data without
  // copying, so the string must outlive it.
  struct Reader final : http::ReadSeeker {
    const std::string& d;
    int64_t pos = 0;
    int64_t read = 0;
    explicit Reader(const std::string& s) : d(s) {}
    Result<size_t> Read(void* buf, size_t n) override {
      // Cuts the read at the end of the data: at position 699990 a request for 512 bytes yields
      // 10, and the next one yields 0, which marks the end. The position must lie between 0 and
      // the size, as the subtraction is unsigned.
      size_t k = std::min<size_t>(n, d.size() - static_cast<size_t>(pos));
      std::memcpy(buf, d.data() + pos, k);
      pos += static_cast<int64_t>(k);
      read += static_cast<int64_t>(k);
      return k;
    }
    Result<int64_t> Seek(int64_t off, int whence) override {
      // From the end, the offset is added to the size, so Seek(0, SEEK_END) gives 700000.
      pos = whence == SEEK_SET ? off : whence == SEEK_CUR ? pos + off : static_cast<int64_t>(d.size()) + off;
      return pos;
    }
  };
  // Atomic because the handler adds to it on the server's side while the test reads it.
  std::atomic<int64_t> through{0};
  auto mux = std::make_shared<http::ServeMux>();
  mux->Handle("GET /fd", [&](http::ResponseWriter& w, http::Request& r) {
    int fd = ::open(root.Join("f.bin").c_str(), O_RDONLY | O_CLOEXEC);
    w.Headers().Set("ETag", "\"x\"");
    http::ServeContent(w, r, "f.bin", Time(std::chrono::seconds(1000)), fd, static_cast<int64_t>(data.size()));
    ::close(fd);
  });
  mux->Handle("GET /reader", [&](http::ResponseWriter& w, http::Request& r) {
    // A fresh reader for each request, so position and count start at zero. Name, tag and time
    // equal those of the other route, which leaves the body's source as the one difference.
    Reader rd(data);
    w.Headers().Set("ETag", "\"x\"");
    http::ServeContent(w, r, "f.bin", Time(std::chrono::seconds(1000)), rd, static_cast<int64_t>(data.size()));
    through += rd.read;
  });
  TestServer ours(WithFallback(mux));
  // In turn: the whole file, 100 bytes, the last 300000 (from 400000 on), two parts of 10, a start
  // at the very end that cannot be met, a matching tag that needs no body, and a stale If-Range
  // that brings the whole file again. The bodies add up to 1700120 bytes.
  std::vector<std::vector<std::string>> cases = {
      {}, {"Range: bytes=100-199"}, {"Range: bytes=-300000"}, {"Range: bytes=0-9,600000-600009"},
      {"Range: bytes=700000-"}, {"If-None-Match: \"x\""}, {"Range: bytes=5-9", "If-Range: \"y\""},
  };
  for (const auto& headers : cases) {
    SCOPED_TRACE(headers.empty() ? "(none)" : headers[0]);
    auto a = testing::Do(ours.addr(), "GET", "/fd", headers);
    auto b = testing::Do(ours.addr(), "GET", "/reader", headers);
    ASSERT_TRUE(a.has_value() && b.has_value());
    EXPECT_EQ(b->status, a->status);
    EXPECT_EQ(b->header.Get("Content-Range"), a->header.Get("Content-Range"));
    EXPECT_EQ(b->header.Get("Content-Length"), a->header.Get("Content-Length"));
    // The boundaries differ between the two answers, so the part ranges and the total size are
    // compared instead of the text.
    if (a->header.Get("Content-Type").starts_with("multipart/")) {
      EXPECT_EQ(PartRanges(b->body), PartRanges(a->body));
      EXPECT_EQ(b->body.size(), a->body.size());
    } else {
      EXPECT_EQ(b->body, a->body);
    }
  }
  // The whole file, 100, 300000, 20 and 700000 bytes went through the reader (and the
  // first 512 bytes once more to sniff the type of each answer; the name gives none here).
  // The handler counts after its answer went out.
  EXPECT_TRUE(testing::Eventually([&] { return through.load() >= 2 * 700000 + 100 + 300000 + 20; }));
}

}  // namespace
}  // namespace quillmere::httpapi
