// The compiled form of a request card: its address as a template of literal pieces and
// placeholders, the host it names (or the setting that holds its addresses), the headers and
// query parameters that take secrets. Built by the pin function of http.request, left in the
// compiled node's extra, read by the checker's analysis and by the engine.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace quillmere::blueprint {

// One piece of an address template: a literal text or a placeholder.
struct URLPart {
  std::string literal;
  std::string placeholder;
  bool query = false;  // after a literal that holds "?": part of the query
  bool raw = false;    // written {+name}: inserted as address text, not escaped as one piece
  bool operator==(const URLPart&) const = default;
};

struct HTTPRequest {
  std::string method;
  std::string scheme;   // "https" when the address is written in the card
  std::string host;     // the host written in the card; empty when a setting holds it
  std::string setting;  // the setting that holds the addresses; empty when written
  std::vector<URLPart> parts;  // after the host, or the path after the setting's address
  std::vector<std::string> headers;        // header names fed by secret inputs
  std::vector<std::string> secret_params;  // query parameters fed by secret inputs
  bool chosen = false;  // the address comes from a setting: the optional input address
};

// The pieces of a template; none for an empty one. Errors: "the address has a space, a # or
// a stray brace", "a brace without its pair", "placeholder {%s}: a name in lower case".
Result<std::vector<URLPart>> ParseURLParts(std::string_view tmpl);

// Whether a host may be named in a request card: a public name, not an address.
Status ValidHost(std::string_view host);

}  // namespace quillmere::blueprint
