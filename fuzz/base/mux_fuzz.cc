// The route table: patterns registered from the input's first part (one a line, at most 16
// of at most 200 bytes) beside a fixed table, then a request (method, a space, the target) matched and served; and the
// path cleaning, whose result is its own clean form.
#include <sstream>

#include "base/http/http.h"
#include "base/http/mux.h"
#include "base/strings.h"
#include "fuzz/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  auto [patterns, request] = fuzz::Split(fuzz::Text(data, size));
  http::ServeMux mux;
  auto ok = [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); };
  for (const char* p : {"GET /livez", "GET /api/v1/items/{id}", "GET /api/v1/items/recent", "DELETE /api/v1/items/{id}",
                        "GET /api/v1/items/{id}/artwork/{kind}", "GET /api/v1/media/s/{path...}",
                        "/api/v1/federation/peer/", "POST /api/v1/federation/peer/hello", "GET /files/"}) {
    mux.Handle(p, ok);
  }
  // Patterns are written by the program, never by a client: a few short ones are enough,
  // and long ones only cost the quoting of their refusal.
  size_t lines = 0;
  for (std::string_view line : strings::Split(patterns, "\n")) {
    if (++lines > 16) break;
    if (line.size() <= 200) mux.Handle(line, ok);
  }
  (void)mux.Err();

  strings::Cut line = strings::CutAt(request, " ");
  std::string method = line.found ? std::string(line.before) : "GET";
  std::string_view target = line.found ? line.after : request;
  std::string clean = http::CleanPath(target);
  fuzz::Check(http::CleanPath(clean) == clean, "a clean path is not clean", target, clean);
  Result<Url> u = http::ParseRequestTarget(target);
  if (!u) return 0;
  http::Request r = http::NewRequest(method, "/");
  r.url = *u;
  r.target = std::string(target);
  http::ResponseRecorder w;
  mux.Serve(w, r);
  return 0;
}
