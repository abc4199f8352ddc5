// The request body reader of the API: any bytes as the body of a request decoded into a
// record declared with QM_JSON_BODY (texts, numbers, flags, optional values, lists and a
// nested record). Decoding into a plain JSON value is the first step of that (the same
// reader with the same bound), so it is not run a second time for each input.
#include <optional>
#include <string>
#include <vector>

#include "base/http/http.h"
#include "fuzz/fuzz.h"
#include "transport/httpapi/httpapi.h"

namespace quillmere::httpapi {
namespace {

struct Inner {
  std::string kind;
  std::optional<int64_t> count;
};
QM_JSON_BODY(Inner, kind, count)

struct Body {
  std::string name;
  std::optional<std::string> sort_name;
  int64_t age_limit = 0;
  bool remote_access = false;
  double ratio = 0;
  std::vector<std::string> library_ids;
  std::optional<std::vector<int64_t>> positions;
  std::vector<Inner> inner;
  nlohmann::json extra;
};
QM_JSON_BODY(Body, name, sort_name, age_limit, remote_access, ratio, library_ids, positions, inner, extra)

}  // namespace
}  // namespace quillmere::httpapi

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  std::string body(reinterpret_cast<const char*>(data), size);
  http::Request r = http::NewRequest("POST", "/api/v1/x", body);
  r.header.Set("Content-Type", "application/json");
  http::ResponseRecorder w;
  httpapi::Body b;
  bool ok = httpapi::DecodeJSON(w, r, b);
  fuzz::Check(ok || w.status() == 400 || w.status() == 413, "a refused body is not a 400", body);
  return 0;
}
