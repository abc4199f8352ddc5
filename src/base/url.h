// URLs, parsed strictly (RFC 3986) and kept as written.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace quillmere {

struct Url {
  std::string scheme;     // lower-cased
  bool has_authority = false;
  bool has_user = false;
  std::string user_info;  // as written (percent-encoded)
  std::string host;       // host and port as written, IPv6 in brackets ("[::1]:8080")
  std::string path;       // as written (percent-encoded)
  bool has_query = false;
  std::string raw_query;  // as written, without "?"
  bool has_fragment = false;
  std::string fragment;   // as written, without "#"

  // The host without port and without the brackets of an IPv6 address.
  std::string Hostname() const;
  std::string Port() const;
  // The decoded path.
  std::string DecodedPath() const;
  // The normal text form: scheme, "//", user information and "@", host, path, "?" query,
  // "#" fragment (each part that is present).
  std::string String() const;
  // Decoded query parameters in their order.
  std::vector<std::pair<std::string, std::string>> QueryParams() const;
  // The first value of a query parameter ("" when absent).
  std::string Query(std::string_view key) const;
};

// Parses an absolute URL or a relative reference.
Result<Url> ParseURL(std::string_view s);
// The absolute address of a reference relative to an absolute base (RFC 3986, section 5).
Result<std::string> ResolveURL(std::string_view base, std::string_view ref);
// Percent-decoding of a query component ("+" is a space) and a path component.
Result<std::string> QueryUnescape(std::string_view s);
Result<std::string> PathUnescape(std::string_view s);
// Percent-encoding for a query component.
std::string QueryEscape(std::string_view s);
std::string PathEscape(std::string_view s);

}  // namespace quillmere

namespace quillmere {

// The text with the user information and the query of every URL written in it ("scheme://"
// up to white space or a quote) replaced by "xxxxx"; the rest of the text is kept as it is.
// Logs and error texts pass through it: IPTV and device addresses often carry credentials
// there.
std::string MaskURLSecrets(std::string_view text);

}  // namespace quillmere
