/*
 * Builds the JSON problem document and sends it as an HTTP error answer: New derives the type from
 * the code, and Write sets the correlation id before JSON lays out the body.
 */
#include "platform/apierror/apierror.h"

#include <nlohmann/json.hpp>

namespace quillmere::apierror {

Problem New(int status, std::string_view code, std::string_view title) {
  Problem p;
  p.type = std::string(kTypeBase) + std::string(code);
  p.title = std::string(title);
  p.status = status;
  p.code = std::string(code);
  return p;
}

std::string Problem::JSON() const {
  nlohmann::ordered_json j;
  j["type"] = type;
  j["title"] = title;
  j["status"] = status;
  j["code"] = code;
  if (!detail.empty()) j["detail"] = detail;
  if (!correlation_id.empty()) j["correlation_id"] = correlation_id;
  if (!errors.empty()) {
    nlohmann::ordered_json e = nlohmann::ordered_json::object();
    for (const auto& [field, message] : errors) e[field] = message;  // std::map: ascending
    j["errors"] = std::move(e);
  }
  // Runs last, so an extra key that equals an earlier one overwrites its value.
  for (const auto& [key, value] : extra) j[key] = value;
  // Invalid UTF-8 in a text is replaced; the library's default handler would throw here.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void Write(http::ResponseWriter& w, std::string_view correlation_id, Problem p) {
  p.correlation_id = std::string(correlation_id);
  w.Headers().Set("Content-Type", "application/problem+json");
  w.Headers().Set("Cache-Control", "no-store");
  // Headers must be set before this call.
  w.WriteHeader(p.status);
  (void)w.Write(p.JSON() + "\n");
}

}  // namespace quillmere::apierror
