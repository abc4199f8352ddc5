/*
 * Parses, resolves, takes apart and rebuilds URLs, escapes and unescapes their pieces, and masks
 * logins and queries of addresses found in running text. Boost.URL does the parsing and resolving;
 * ParseURL copies the parts into a Url, still percent-encoded, and the Url methods work on those
 * strings. Decoding waits until a part has been separated, so an escaped delimiter is not taken
 * for a real one. MaskURLSecrets scans by itself, as its input is free text and not a single URL.
 */
#include "base/url.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>

#include "base/format.h"
#include "base/strings.h"

namespace quillmere {

Result<std::string> ResolveURL(std::string_view base, std::string_view ref) {
  auto b = boost::urls::parse_uri(boost::core::string_view(base.data(), base.size()));
  if (!b) return Fail(Errorf("parse %q: %s", base, b.error().message()));
  auto r = boost::urls::parse_uri_reference(boost::core::string_view(ref.data(), ref.size()));
  if (!r) return Fail(Errorf("parse %q: %s", ref, r.error().message()));
  boost::urls::url out;
  auto done = boost::urls::resolve(*b, *r, out);
  if (!done) return Fail(Errorf("resolve %q: %s", ref, done.error().message()));
  return std::string(out.buffer());
}

Result<Url> ParseURL(std::string_view s) {
  auto r = boost::urls::parse_uri_reference(boost::core::string_view(s.data(), s.size()));
  if (!r) return Fail(Errorf("parse %q: %s", s, r.error().message()));
  const boost::urls::url_view& v = *r;
  Url u;
  if (v.has_scheme()) u.scheme = strings::ToLower(std::string_view(v.scheme().data(), v.scheme().size()));
  // The has_ flags tell an empty part from an absent one, so that String can write back a bare "?"
  // or "#".
  u.has_authority = v.has_authority();
  if (v.has_userinfo()) {
    u.has_user = true;
    auto ui = v.encoded_userinfo();
    u.user_info.assign(ui.data(), ui.size());
  }
  if (v.has_authority()) {
    // Holds the port too, and the brackets of an IPv6 address; Hostname and Port take them apart.
    auto hp = v.encoded_host_and_port();
    u.host.assign(hp.data(), hp.size());
  }
  auto p = v.encoded_path();
  u.path.assign(p.data(), p.size());
  if (v.has_query()) {
    u.has_query = true;
    auto q = v.encoded_query();
    u.raw_query.assign(q.data(), q.size());
  }
  if (v.has_fragment()) {
    u.has_fragment = true;
    auto f = v.encoded_fragment();
    u.fragment.assign(f.data(), f.size());
  }
  return u;
}

std::string Url::Hostname() const {
  std::string_view h = host;
  // An IPv6 address has colons of its own, so the brackets decide where it ends: "[::1]:80" gives
  // "::1".
  if (!h.empty() && h[0] == '[') {
    size_t end = h.find(']');
    if (end != std::string_view::npos) return std::string(h.substr(1, end - 1));
    return std::string(h.substr(1));
  }
  size_t colon = h.rfind(':');
  if (colon != std::string_view::npos) h = h.substr(0, colon);
  return std::string(h);
}

std::string Url::Port() const {
  std::string_view h = host;
  size_t close = h.rfind(']');
  size_t colon = h.rfind(':');
  // A colon before the closing bracket belongs to the address, so "[::1]" has no port.
  if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close)) return "";
  return std::string(h.substr(colon + 1));
}

std::string Url::DecodedPath() const {
  Result<std::string> d = PathUnescape(path);
  // A path with a broken escape is returned as it stands, so callers get no error.
  return d ? *d : path;
}

std::string Url::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (has_authority || !host.empty() || has_user) {
    out += "//";
    if (has_user) out += user_info + "@";
    out += host;
    // Without the slash, the start of the path would run into the host.
    if (!path.empty() && path[0] != '/') out += "/";
  }
  out += path;
  if (has_query) out += "?" + raw_query;
  if (has_fragment) out += "#" + fragment;
  return out;
}

namespace {
int Unhex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both hex digits must be inside s and valid. For "%41" they give 4 * 16 + 1 = 65, the
      // letter A.
      if (i + 2 >= s.size() || Unhex(s[i + 1]) < 0 || Unhex(s[i + 2]) < 0) {
        std::string_view bad = s.substr(i, std::min<size_t>(3, s.size() - i));
        return Fail(Errorf("invalid URL escape %q", bad));
      }
      out += static_cast<char>(Unhex(s[i + 1]) * 16 + Unhex(s[i + 2]));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

// Letters, digits and "-_.~" are kept in both modes. The slash is escaped in both, so PathEscape
// suits one path segment and not a whole path.
std::string Escape(std::string_view s, bool query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that c >> 4 stays within 0 to 15 as an index for bytes above 0x7F.
  for (unsigned char c : s) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.' || c == '~';
    if (!query && (c == ':' || c == '@' || c == '&' || c == '=' || c == '+' || c == '$' || c == ',' || c == ';'))
      keep = true;
    if (keep) {
      out += static_cast<char>(c);
    } else if (c == ' ' && query) {
      // A real plus sign becomes %2B in a query, so QueryUnescape can tell the two apart.
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}
}  // namespace

Result<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }
Result<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }
std::string QueryEscape(std::string_view s) { return Escape(s, true); }
std::string PathEscape(std::string_view s) { return Escape(s, false); }

// Pairs keep their order and repeated keys stay. A part without "=" gets an empty value, and
// "a=b=c" gives "b=c" for a.
std::vector<std::pair<std::string, std::string>> Url::QueryParams() const {
  std::vector<std::pair<std::string, std::string>> out;
  if (raw_query.empty()) return out;
  for (std::string_view part : strings::Split(raw_query, "&")) {
    if (part.empty()) continue;
    strings::Cut kv = strings::CutAt(part, "=");
    // Unescaped after splitting, so "a=1%262" stays one pair with the value "1&2". A pair with a
    // broken escape is left out and the others are kept.
    Result<std::string> k = QueryUnescape(kv.before);
    Result<std::string> v = QueryUnescape(kv.after);
    if (!k || !v) continue;
    out.emplace_back(std::move(*k), std::move(*v));
  }
  return out;
}

// The first match wins. A missing key and an empty value both give an empty string, and the query
// is parsed again on each call.
std::string Url::Query(std::string_view key) const {
  for (auto& [k, v] : QueryParams())
    if (k == key) return v;
  return "";
}

}  // namespace quillmere

namespace quillmere {

namespace {

bool SchemeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}

bool EndsURL(char c) {
  // Unsigned, or bytes above 0x7F could be negative where char is signed and would pass for
  // control characters.
  auto u = static_cast<unsigned char>(c);
  return u <= ' ' || u == 0x7f || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
}

}  // namespace

std::string MaskURLSecrets(std::string_view text) {
  constexpr std::string_view kMask = "xxxxx";
  size_t p = text.find("://");
  if (p == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t done = 0;  // text before this offset is already in out
  while (p != std::string_view::npos) {
    // Walks back over scheme characters, not past done, then forward to the first letter, since a
    // scheme begins with one.
    size_t s = p;
    while (s > done && SchemeChar(text[s - 1])) --s;
    while (s < p && !((text[s] >= 'a' && text[s] <= 'z') || (text[s] >= 'A' && text[s] <= 'Z'))) ++s;
    // No scheme stands before this "://", so it is passed over. done stays put, and the text is
    // copied along with a later piece.
    if (s == p) {
      p = text.find("://", p + 3);
      continue;
    }
    size_t begin = p + 3;
    size_t end = begin;
    while (end < text.size() && !EndsURL(text[end])) ++end;
    // Punctuation of the surrounding sentence is not part of the address.
    while (end > begin && std::string_view(".,;:)]}").find(text[end - 1]) != std::string_view::npos) --end;
    std::string_view rest = text.substr(begin, end - begin);
    size_t auth_end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, auth_end);
    out.append(text.substr(done, begin - done));
    // The last "@" counts, so a password that contains one is masked whole. An "@" at the very
    // front has nothing before it to mask.
    size_t at = authority.rfind('@');
    if (at != std::string_view::npos && at > 0) {
      out.append(kMask);
      out.append(authority.substr(at));
    } else {
      out.append(authority);
    }
    if (auth_end != std::string_view::npos) {
      std::string_view tail = rest.substr(auth_end);
      size_t q = tail.find('?');
      size_t hash = tail.find('#');
      // A "?" after "#" is part of the fragment and begins no query.
      if (q != std::string_view::npos && (hash == std::string_view::npos || q < hash)) {
        size_t qend = hash == std::string_view::npos ? tail.size() : hash;
        out.append(tail.substr(0, q + 1));
        // An empty query gets no mask, as there is nothing to replace.
        if (qend > q + 1) out.append(kMask);
        out.append(tail.substr(qend));
      } else {
        out.append(tail);
      }
    }
    // Punctuation cut from the end of the address lies after this offset and is copied with the
    // next piece.
    done = end;
    p = text.find("://", end);
  }
  out.append(text.substr(done));
  return out;
}

}  // namespace quillmere
