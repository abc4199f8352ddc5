// Lexical path handling (no file system access but for Abs, which reads the working folder).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "base/result.h"

namespace quillmere::path {

// The shortest lexically equivalent path: no "." elements, no ".." after a name, no doubled
// or trailing slash. An empty path cleans to ".".
std::string Clean(std::string_view p);
// Joins the non-empty elements with "/" and cleans the result; all empty gives "".
std::string Join(std::initializer_list<std::string_view> elems);
template <class... S>
std::string JoinPath(const S&... elems) {
  return Join({std::string_view(elems)...});
}
bool IsAbs(std::string_view p);
// Everything but the last element, cleaned ("." when there is no slash).
std::string Dir(std::string_view p);
// The last element ("." for empty, "/" for a path of slashes only).
std::string Base(std::string_view p);
// The extension: the text from the last dot of the last element, or "".
std::string Ext(std::string_view p);
// The path made absolute against the working folder, lexically (symbolic links are not
// followed), cleaned.
Result<std::string> Abs(std::string_view p);
// The relative path from base to target, lexically; fails when it cannot be expressed
// (one absolute and the other not, or base holding ".." that cannot be undone).
Result<std::string> Rel(std::string_view base, std::string_view target);

}  // namespace quillmere::path
