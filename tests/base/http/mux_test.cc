/*
 * Checks how the mux picks a route for a request, which pairs of patterns it refuses, and what it
 * leaves in the request, and then how a content type is guessed from the first bytes. Patterns are
 * registered with Handle, whose failures are read from Err afterwards. Serve then matches a
 * request and answers through the route's handler, or itself with 301, 404 or 405.
 */
#include "base/http/mux.h"

#include <gtest/gtest.h>

namespace quillmere::http {
namespace {

// The handler writes its route name and the path values it was given, for example "item|id=x;".
// One look at the body thus shows both which route won and what its wildcards took.
Handler Named(std::string name) {
  return [name](ResponseWriter& w, Request& r) {
    std::string vals;
    for (auto& [k, v] : r.path_values) vals += k + "=" + v + ";";
    (void)w.Write(name + "|" + vals);
  };
}

// What one request must give. Of the last three fields, only the one that belongs to the status is
// compared.
struct Case {
  std::string method, target;
  int status;
  std::string body = "";      // for 200: route name and path values
  std::string location = "";  // for 301
  std::string allow = "";     // for 405
};

TEST(ServeMux, PatternsAgainstRequests) {
  ServeMux mux;
  // The order of these calls must not matter: "recent" comes after the wildcard that would also
  // match it, and "hello" after the subtree around it, yet both win.
  mux.Handle("GET /livez", Named("livez"));
  mux.Handle("GET /api/v1/items/{id}", Named("item"));
  mux.Handle("GET /api/v1/items/recent", Named("recent"));
  mux.Handle("DELETE /api/v1/items/{id}", Named("delete-item"));
  mux.Handle("GET /api/v1/items/{id}/artwork/{kind}", Named("artwork"));
  mux.Handle("GET /api/v1/media/s/{path...}", Named("media"));
  mux.Handle("/api/v1/federation/peer/", Named("peer"));
  mux.Handle("POST /api/v1/federation/peer/hello", Named("hello"));
  mux.Handle("HEAD /api/v1/head-only", Named("head-only"));
  mux.Handle("GET /files/", Named("files"));
  mux.Handle("GET /files/{name}", Named("file"));
  ASSERT_TRUE(mux.Err().has_value()) << mux.Err().error().Message();

  // A GET route also answers HEAD, so Allow names both. GET on peer/hello goes to the subtree
  // without a method, because "hello" takes only POST. /files/a.txt matches both files routes and
  // goes to the narrower {name}, while /files/a/b has one segment too many for it. Paths that are
  // not clean are redirected with their query kept.
  std::vector<Case> cases = {
      {"GET", "/livez", 200, "livez|"},
      {"HEAD", "/livez", 200, "livez|"},
      {"POST", "/livez", 405, "", "", "GET, HEAD"},
      {"GET", "/api/v1/items/itm_1", 200, "item|id=itm_1;"},
      {"GET", "/api/v1/items/recent", 200, "recent|"},  // literal beats wildcard
      {"DELETE", "/api/v1/items/x", 200, "delete-item|id=x;"},
      {"PUT", "/api/v1/items/x", 405, "", "", "DELETE, GET, HEAD"},
      {"GET", "/api/v1/items/a%2Fb", 200, "item|id=a/b;"},  // an escaped slash stays in its segment
      {"GET", "/api/v1/items/x/artwork/poster", 200, "artwork|id=x;kind=poster;"},
      {"GET", "/api/v1/items/", 404},  // a wildcard never matches an empty segment
      {"GET", "/api/v1/media/s/a/b/c.ts", 200, "media|path=a/b/c.ts;"},
      {"GET", "/api/v1/media/s/", 200, "media|path=;"},
      {"GET", "/api/v1/federation/peer/x/y", 200, "peer|"},
      {"PATCH", "/api/v1/federation/peer/x", 200, "peer|"},
      {"POST", "/api/v1/federation/peer/hello", 200, "hello|"},
      {"GET", "/api/v1/federation/peer/hello", 200, "peer|"},
      {"GET", "/api/v1/federation/peer", 301, "", "/api/v1/federation/peer/"},
      {"HEAD", "/api/v1/head-only", 200, "head-only|"},
      {"GET", "/api/v1/head-only", 405, "", "", "HEAD"},
      {"GET", "//livez", 301, "", "/livez"},
      {"GET", "/api/./v1/../v1/items/x?q=1", 301, "", "/api/v1/items/x?q=1"},
      {"GET", "/files", 301, "", "/files/"},
      {"GET", "/files/a.txt", 200, "file|name=a.txt;"},
      {"GET", "/files/a/b", 200, "files|"},
      {"GET", "/nothing", 404},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request r = NewRequest(c.method, c.target);
    ResponseRecorder w;
    mux.Serve(w, r);
    EXPECT_EQ(w.status(), c.status);
    if (c.status == 200) { EXPECT_EQ(w.body(), c.body); }
    if (c.status == 301) { EXPECT_EQ(w.header().Get("Location"), c.location); }
    if (c.status == 405) { EXPECT_EQ(w.header().Get("Allow"), c.allow); }
  }
}

TEST(ServeMux, RefusesConflictsAndMalformedPatterns) {
  struct Conflict {
    std::string first, second;
    bool refused;
  };
  // Two patterns are refused when some request matches both and neither is the more specific.
  // /a/{x} and /{y}/b both match /a/b, the first being narrower in its first segment and the
  // second in its last. If one covers the other entirely, the narrower one simply wins.
  std::vector<Conflict> cases = {
      {"GET /a/{x}", "GET /a/{y}", true},          // same requests
      {"GET /a/{x}", "/{y}/b/c", false},           // disjoint: different segment counts
      {"GET /a/{x}", "/{y}/b", true},              // each more specific in one place
      {"GET /a/{x}", "GET /a/b", false},           // literal is more specific
      {"/a/", "GET /a/b", false},                  // subtree vs one path under it
      {"GET /a/{x}", "POST /a/{x}", false},        // different methods
      {"GET /a", "HEAD /a", false},                // HEAD is more specific than GET
      {"GET /x/{p...}", "GET /x/", true},          // the same subtree
  };
  for (const Conflict& c : cases) {
    SCOPED_TRACE(c.first + " / " + c.second);
    ServeMux mux;
    mux.Handle(c.first, Named("1"));
    mux.Handle(c.second, Named("2"));
    EXPECT_EQ(!mux.Err().has_value(), c.refused);
  }
  // In order: no path, no leading slash, an unclosed brace, a name used twice, a rest wildcard
  // that is not last, and a wildcard filling only part of its segment.
  for (std::string bad : {"GET", "GET a/b", "GET /a/{x", "GET /a/{x}/{x}", "GET /a/{p...}/b", "GET /a/b{x}"}) {
    ServeMux mux;
    mux.Handle(bad, Named("1"));
    EXPECT_FALSE(mux.Err().has_value()) << bad;
  }
}

TEST(ServeMux, FindKeepsThePatternForOuterLayers) {
  ServeMux mux;
  mux.Handle("GET /api/v1/items/{id}", Named("item"));
  Request r = NewRequest("GET", "/api/v1/items/7");
  ResponseRecorder w;
  // Serve writes the pattern and the path values into the caller's request, so a layer around the
  // mux can read them after the call.
  mux.Serve(w, r);
  EXPECT_EQ(r.pattern, "GET /api/v1/items/{id}");
  EXPECT_EQ(r.PathValue("id"), "7");

  Request unclean = NewRequest("GET", "/api//v1/items/7");
  ResponseRecorder w2;
  mux.Serve(w2, unclean);
  EXPECT_EQ(w2.status(), 301);
  // Although the answer is only a redirect, the pattern is that of the route which the cleaned
  // path leads to.
  EXPECT_EQ(unclean.pattern, "GET /api/v1/items/{id}");
}

TEST(DetectContentType, CommonSignatures) {
  EXPECT_EQ(DetectContentType("<!DOCTYPE html><html>"), "text/html; charset=utf-8");
  EXPECT_EQ(DetectContentType("  <html>"), "text/html; charset=utf-8");
  EXPECT_EQ(DetectContentType("\x89PNG\r\n\x1a\n...."), "image/png");
  EXPECT_EQ(DetectContentType("{\"a\":1}"), "text/plain; charset=utf-8");
  // The length is given because the text starts with a zero byte, where a plain C string would
  // already end. Such control bytes make the content binary, while JSON and empty content count as
  // plain text.
  EXPECT_EQ(DetectContentType(std::string("\x00\x01\x02", 3)), "application/octet-stream");
  EXPECT_EQ(DetectContentType(""), "text/plain; charset=utf-8");
}

}  // namespace
}  // namespace quillmere::http
