// Strict reading of the members of a stored JSON object, shared by the readers of the
// placement, the policy and the measurements: an absent or null member keeps its default;
// a member of another type (a quoted number, 10.0 for an integer, 1 for a boolean) fails.
// Included only by the sources of this package.
#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/result.h"

namespace quillmere::transcoding::detail {

// Reads one value of the member's type; false when its type differs.
inline bool ReadValue(const nlohmann::json& v, bool& out) {
  if (!v.is_boolean()) return false;
  out = v.get<bool>();
  return true;
}
inline bool ReadValue(const nlohmann::json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}
inline bool ReadValue(const nlohmann::json& v, double& out) {
  if (!v.is_number()) return false;
  out = v.get<double>();
  return true;
}
template <class T>
  requires std::is_integral_v<T>
bool ReadValue(const nlohmann::json& v, T& out) {
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    out = static_cast<T>(u);
    return true;
  }
  if (!v.is_number_integer()) return false;
  int64_t n = v.get<int64_t>();
  if (n < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
      n > static_cast<int64_t>(std::numeric_limits<T>::max()))
    return false;
  out = static_cast<T>(n);
  return true;
}
template <class T>
bool ReadValue(const nlohmann::json& v, std::vector<T>& out) {
  if (!v.is_array()) return false;
  out.clear();
  for (const nlohmann::json& e : v) {
    T x{};
    if (!ReadValue(e, x)) return false;
    out.push_back(std::move(x));
  }
  return true;
}
template <class T>
bool ReadValue(const nlohmann::json& v, std::map<std::string, T>& out) {
  if (!v.is_object()) return false;
  out.clear();
  for (auto it = v.begin(); it != v.end(); ++it) {
    T x{};
    if (!ReadValue(it.value(), x)) return false;
    out.emplace(it.key(), std::move(x));
  }
  return true;
}

// Reads the member `key` of the object j into out; `what` names the record in the error.
template <class T>
Status Field(const nlohmann::json& j, const char* what, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return Ok();
  if (!ReadValue(*it, out)) return Fail(Errorf("transcoding: %s: %q has the wrong type", what, key));
  return Ok();
}

}  // namespace quillmere::transcoding::detail
