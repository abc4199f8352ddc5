#include "base/strings.h"
#include "transport/httpapi/httpapi.h"

namespace quillmere::httpapi {

std::string CorrelationID(const Context& ctx) { return logging::CorrelationID(ctx); }

std::string MarshalJSON(const nlohmann::ordered_json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void WriteJSON(http::ResponseWriter& w, int status, const nlohmann::ordered_json& value) {
  w.Headers().Set("Content-Type", "application/json");
  w.Headers().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  (void)w.Write(MarshalJSON(value) + "\n");
}

void WriteJSON(http::ResponseWriter& w, int status, const nlohmann::json& value) {
  w.Headers().Set("Content-Type", "application/json");
  w.Headers().Set("Cache-Control", "no-store");
  w.WriteHeader(status);
  (void)w.Write(value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

void WriteProblem(http::ResponseWriter& w, const http::Request& r, apierror::Problem p) {
  apierror::Write(w, CorrelationID(r.ctx), std::move(p));
}

apierror::Problem BadRequest(std::string_view detail) {
  apierror::Problem p = apierror::New(400, "bad_request", "Bad request");
  p.detail = std::string(detail);
  return p;
}

std::string RouteOf(std::string_view pattern) {
  if (pattern.empty()) return "unmatched";
  size_t sp = pattern.find(' ');
  if (sp == std::string_view::npos) return std::string(pattern);
  return std::string(pattern.substr(sp + 1));
}

std::string NormalizeMethod(std::string_view method) {
  static constexpr std::string_view kKnown[] = {"GET", "PUT", "HEAD", "POST", "PATCH", "DELETE", "OPTIONS"};
  for (std::string_view m : kKnown)
    if (m == method) return std::string(method);
  return "_OTHER";
}

bool IsHealthPath(std::string_view path) { return path == "/livez" || path == "/readyz"; }

std::string Truncate(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  return std::string(strings::TruncateUTF8(s, n)) + "…";
}

}  // namespace quillmere::httpapi
