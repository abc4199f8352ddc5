/*
 * Runs small handlers behind WithCompression, with a recorder in place of a connection, and
 * compares what comes out with what the handler wrote. Serve builds a request and plays back a
 * prepared Answer, and Gunzip undoes the compression so that bodies can be compared as plain text.
 * The table separates refusals made from the request, which leave Vary unset, from those made from
 * the answer, which still carry it. The later tests cover a sniffed type, flushing in mid-stream
 * and taking over the connection.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include "transport/httpapi/httpapi.h"

namespace quillmere::httpapi {
namespace {

// Inflates one gzip stream in 4096-byte steps. A truncated or damaged stream ends the loop with a
// code other than Z_STREAM_END and gives the marker text, so a comparison with the expected body
// fails.
std::string Gunzip(const std::string& in) {
  z_stream z{};
  // 15 is the largest window and the added 16 makes zlib accept a gzip wrapper alone, so a bare
  // zlib stream would count as broken.
  inflateInit2(&z, 15 + 16);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  std::string out;
  char buf[4096];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // Keeps just the bytes produced in this step; the last step seldom fills the buffer.
    out.append(buf, sizeof buf - z.avail_out);
  } while (rc == Z_OK);
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<broken gzip>";
}

// What the handler sends back. The defaults describe a short JSON list with no declared length,
// and a case overrides only the fields it is about.
struct Answer {
  int status = 200;
  std::string type = "application/json";
  std::string length = "";  // Content-Length to declare
  bool cookie = false;
  std::string body = "{\"items\":[]}";
};

http::ResponseRecorder Serve(const std::string& method, const std::string& target, std::vector<std::string> headers,
                           Answer a) {
  http::Request r = http::NewRequest(method, target);
  r.header.Set("Accept-Encoding", "br, gzip");
  // An entry with a colon replaces a header, the +2 skipping the colon and the space after it:
  // "Range: bytes=0-1" sets Range to "bytes=0-1". An entry without one deletes the header.
  for (auto& h : headers) {
    auto colon = h.find(':');
    if (colon == std::string::npos) r.header.Del(h);
    else r.header.Set(h.substr(0, colon), h.substr(colon + 2));
  }
  http::ResponseRecorder w;
  // The inner w is the compressing writer and hides the recorder of the same name. Headers are set
  // before WriteHeader, because the status line sends them off.
  WithCompression([&](http::ResponseWriter& w, http::Request&) {
    if (!a.type.empty()) w.Headers().Set("Content-Type", a.type);
    if (!a.length.empty()) w.Headers().Set("Content-Length", a.length);
    if (a.cookie) w.Headers().Set("Set-Cookie", "x=1");
    w.WriteHeader(a.status);
    (void)w.Write(a.body);
  })(w, r);
  return w;
}

TEST(Compression, RequestAndAnswerRules) {
  struct Case {
    std::string name, method, target;
    std::vector<std::string> headers;
    Answer answer;
    bool gzip;
    // Vary stays true where the request qualified but the answer was refused, as for 204 or a
    // cookie: another answer at that address may depend on Accept-Encoding.
    bool vary;
  };
  // The two sides of the size limit for a declared length: 999 bytes stay plain, 1000 are
  // compressed. The 12-byte JSON list declares none and is compressed all the same.
  std::string k999(999, 'a'), k1000(1000, 'a');
  std::vector<Case> cases = {
      {"api list without length", "GET", "/api/v1/items", {}, {}, true, true},
      {"range", "GET", "/api/v1/items", {"Range: bytes=0-1"}, {}, false, false},
      {"head", "HEAD", "/api/v1/items", {}, {}, false, false},
      {"post", "POST", "/api/v1/items", {}, {}, false, false},
      {"no gzip asked", "GET", "/api/v1/items", {"Accept-Encoding: br"}, {}, false, false},
      {"asset of 999", "GET", "/assets/a.js", {}, {.type = "text/javascript", .length = "999", .body = k999}, false, true},
      {"asset of 1000", "GET", "/assets/a.js", {}, {.type = "text/javascript", .length = "1000", .body = k1000}, true, true},
      {"sets a cookie", "GET", "/api/v1/items", {}, {.cookie = true}, false, true},
      {"204", "GET", "/api/v1/items", {}, {.status = 204, .body = ""}, false, true},
      {"304", "GET", "/api/v1/items", {}, {.status = 304, .body = ""}, false, true},
      {"artwork", "GET", "/api/v1/items/x/artwork/poster", {}, {}, false, false},
      {"file", "GET", "/api/v1/items/x/file", {}, {}, false, false},
      {"youtube", "GET", "/api/v1/music/youtube/search", {}, {}, false, false},
      {"cover", "GET", "/api/v1/music/albums/x/cover", {}, {}, false, false},
      {"jobs", "GET", "/api/v1/jobs", {}, {}, false, false},
      {"livez", "GET", "/livez", {}, {}, true, true},
      {"client route", "GET", "/library/films", {}, {.type = "text/html; charset=utf-8"}, true, true},
      {"image type", "GET", "/api/v1/items", {}, {.type = "image/png"}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::ResponseRecorder w = Serve(c.method, c.target, c.headers, c.answer);
    EXPECT_EQ(w.header().Get("Content-Encoding") == "gzip", c.gzip);
    EXPECT_EQ(w.header().Get("Vary") == "Accept-Encoding", c.vary);
    if (c.gzip) {
      // A declared length counts the plain bytes, so it would be wrong for the compressed body.
      EXPECT_FALSE(w.header().Has("Content-Length"));
      EXPECT_EQ(Gunzip(w.body()), c.answer.body);
    } else {
      EXPECT_EQ(w.body(), c.method == "HEAD" ? c.answer.body : c.answer.body);
    }
  }
}

TEST(Compression, SniffedTypeDecides) {
  // No Content-Type is set here, so the first bytes decide. The PNG text needs its explicit length
  // of 10, as it ends in two zero bytes that would otherwise cut it short.
  for (auto [body, gzip] : std::vector<std::pair<std::string, bool>>{{"plain words", true},
                                                                      {std::string("\x89PNG\r\n\x1a\n\0\0", 10), false}}) {
    http::Request r = http::NewRequest("GET", "/api/v1/items");
    r.header.Set("Accept-Encoding", "gzip");
    http::ResponseRecorder w;
    WithCompression([&](http::ResponseWriter& w, http::Request&) { (void)w.Write(body); })(w, r);
    EXPECT_EQ(w.header().Get("Content-Encoding") == "gzip", gzip);
    EXPECT_EQ(gzip ? Gunzip(w.body()) : w.body(), body);
  }
}

TEST(Compression, FlushedStreamStaysWhole) {
  http::Request r = http::NewRequest("GET", "/api/v1/search?q=x");
  r.header.Set("Accept-Encoding", "gzip");
  http::ResponseRecorder w;
  std::string all;
  WithCompression([&](http::ResponseWriter& w, http::Request&) {
    w.Headers().Set("Content-Type", "text/plain");
    for (int i = 0; i < 200; ++i) {
      std::string part = "line " + std::to_string(i) + "\n";
      all += part;
      (void)w.Write(part);
      if (i % 50 == 0) w.Flush();
    }
  })(w, r);
  EXPECT_EQ(Gunzip(w.body()), all);
}


// The connection may be taken over through the gzip writer until it compresses.
TEST(Compression, NoHijackingACompressedAnswer) {
  // Its Hijack succeeds with a null stream, so an error seen by the handler can only come from the
  // compressing writer in front of it.
  struct Holding final : public http::ResponseRecorder {
    Result<std::unique_ptr<http::Stream>> Hijack() override { return std::unique_ptr<http::Stream>(); }
  };
  http::Request r = http::NewRequest("GET", "/api/v1/search?q=x");
  r.header.Set("Accept-Encoding", "gzip");
  for (bool compressing : {false, true}) {
    Holding w;
    Error got;
    WithCompression([&](http::ResponseWriter& w, http::Request&) {
      // Sending a compressible type and the status settles on gzip before Hijack is called; in the
      // other round nothing has been sent yet.
      if (compressing) {
        w.Headers().Set("Content-Type", "text/plain");
        w.WriteHeader(200);
      }
      Result<std::unique_ptr<http::Stream>> s = w.Hijack();
      if (!s) got = s.error();
    })(w, r);
    EXPECT_EQ(got ? got.Message() : "", compressing ? "httpapi: no hijacking a compressed answer" : "");
  }
}

}  // namespace
}  // namespace quillmere::httpapi
