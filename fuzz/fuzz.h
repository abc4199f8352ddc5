// What fuzz targets share: the input as text, and a check that aborts with a message, so
// that a broken property is a finding under libFuzzer and a failure under the replay.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace quillmere::fuzz {

inline std::string_view Text(const uint8_t* data, size_t size) {
  return std::string_view(reinterpret_cast<const char*>(data), size);
}

// Splits the input at its first NUL (or gives all of it as the first part).
inline std::pair<std::string_view, std::string_view> Split(std::string_view in) {
  size_t at = in.find('\0');
  if (at == std::string_view::npos) return {in, {}};
  return {in.substr(0, at), in.substr(at + 1)};
}

[[noreturn]] inline void Broken(const char* what, std::string_view a = {}, std::string_view b = {}) {
  std::fprintf(stderr, "fuzz: %s\n", what);
  for (std::string_view part : {a, b}) {
    if (part.empty()) continue;
    std::fputs("  ", stderr);
    std::fwrite(part.data(), 1, part.size(), stderr);
    std::fputc('\n', stderr);
  }
  std::abort();
}

inline void Check(bool ok, const char* what, std::string_view a = {}, std::string_view b = {}) {
  if (!ok) Broken(what, a, b);
}

}  // namespace quillmere::fuzz
