// Problem answers: the JSON document of every error answer over HTTP
// ("application/problem+json").
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http/http.h"

namespace quillmere::apierror {

// A machine code in lower-case snake form ("not_found").
using Code = std::string;

// Base of every problem type: an https address that is never resolved.
inline constexpr std::string_view kTypeBase = "https://quillmere.invalid/problems/";

struct Problem {
  std::string type;
  std::string title;
  int status = 0;
  Code code;
  std::string detail;          // left out when empty
  std::string correlation_id;  // left out when empty
  std::map<std::string, std::string> errors;  // field → message, sorted; left out when empty
  // Further text keys of a problem type that carries more (a challenge's token), in order,
  // after the others.
  std::vector<std::pair<std::string, std::string>> extra;

  // The document: keys in the order above, empty optional keys left out.
  std::string JSON() const;
};

// A problem with its type formed from the code.
Problem New(int status, std::string_view code, std::string_view title);

// Sends the problem: correlation id replaced by the given one (empty: left out),
// Content-Type application/problem+json and Cache-Control no-store (replacing earlier
// values), the problem's status, then the document and a newline.
void Write(http::ResponseWriter& w, std::string_view correlation_id, Problem p);

}  // namespace quillmere::apierror
