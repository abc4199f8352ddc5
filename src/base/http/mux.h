// The route table: patterns such as "GET /api/v1/items/{id}" mapped to handlers.
//
// A pattern is an optional method, a space and a path. In the path, {name} matches one
// segment, {name...} at the end matches the rest of the path (possibly empty), and a path
// ending in "/" matches every path below it. A GET pattern also answers HEAD; a pattern
// without a method answers every method. When several patterns match a request the most
// specific wins (literal over wildcard, a method over none, GET over nothing for HEAD);
// two patterns that could both match a request without one being more specific are refused
// when the second is registered.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.h"

namespace quillmere::http {

class ServeMux {
 public:
  ServeMux();
  ~ServeMux();
  ServeMux(const ServeMux&) = delete;
  ServeMux& operator=(const ServeMux&) = delete;

  // Registers a handler. A malformed pattern or one that conflicts with a registered one
  // is not added; the first such failure is kept for Err, which the server's assembly
  // checks once every route is in.
  void Handle(std::string_view pattern, Handler handler);
  Status Err() const;
  size_t Size() const;

  // What the table would do with a request.
  struct Match {
    enum class Kind { kRoute, kRedirect, kNotFound, kMethodNotAllowed };
    Kind kind = Kind::kNotFound;
    const Handler* handler = nullptr;  // kRoute
    std::string pattern;               // the pattern as registered (kRoute, some kRedirect)
    std::vector<std::pair<std::string, std::string>> path_values;  // kRoute
    std::string location;              // kRedirect: the clean path or the subtree's path
    std::string allow;                 // kMethodNotAllowed: "GET, HEAD"
  };
  Match Find(const Request& r) const;

  // Serves a request: the matched handler with r.pattern and the path values set, a 301
  // to the clean path, or the plain 404 and 405 answers (with Allow).
  void Serve(ResponseWriter& w, Request& r) const;
  // The same with what Find answered for the request.
  void ServeMatch(ResponseWriter& w, Request& r, Match m) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// The clean form of a request path: rooted, no repeated slashes, no "." or ".." segments,
// the final slash kept.
std::string CleanPath(std::string_view p);

// Answers with a redirect to the given location (a path, or an absolute address).
void Redirect(ResponseWriter& w, const Request& r, std::string_view location, int status);

// A plain text answer: "404 page not found" and a line feed, Content-Type text/plain,
// X-Content-Type-Options nosniff.
void PlainError(ResponseWriter& w, std::string_view text, int status);

}  // namespace quillmere::http
