/*
 * Gives handlers and the transport their shared HTTP pieces: header lists, in-memory answers and
 * bodies, request targets, media types and dates. Header fields live in one ordered list, and each
 * lookup scans it without regard to case, so repeated fields keep their order. A request target
 * stays escaped after parsing, so that routing can cut it into segments before decoding. Body
 * reads go through ReadSome to whichever BodyReader the request holds, and a read of 0 bytes means
 * the end. Content types come from a table of extensions or from ordered tests on the first bytes,
 * where the first match decides.
 */
#include "base/http/http.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>

#include "base/format.h"
#include "base/strings.h"

namespace quillmere::http {

// Raises the first letter and each letter after a hyphen, and lowers the others: "x-request-ID"
// becomes "X-Request-Id". A key with a space or a byte above 0x7e is returned exactly as given,
// dropping what was already changed in the copy.
std::string CanonicalKey(std::string_view key) {
  std::string out(key);
  bool upper = true;
  for (char& c : out) {
    if (c == ' ' || static_cast<unsigned char>(c) > 0x7e) return std::string(key);
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

// The first matching field wins. An absent field and one with an empty value both give "", so use
// Has to tell them apart.
std::string Header::Get(std::string_view key) const {
  for (auto& [k, v] : entries_)
    if (strings::EqualFold(k, key)) return v;
  return "";
}

std::vector<std::string> Header::Values(std::string_view key) const {
  std::vector<std::string> out;
  for (auto& [k, v] : entries_)
    if (strings::EqualFold(k, key)) out.push_back(v);
  return out;
}

bool Header::Has(std::string_view key) const {
  for (auto& [k, v] : entries_)
    if (strings::EqualFold(k, key)) return true;
  return false;
}

// Del removes every field of that name, whatever its case, before the new one is added. One value
// remains, and it moves to the end of the list.
void Header::Set(std::string_view key, std::string_view value) {
  Del(key);
  Add(key, value);
}

void Header::Add(std::string_view key, std::string_view value) {
  entries_.emplace_back(CanonicalKey(key), std::string(value));
}

void Header::Del(std::string_view key) {
  std::erase_if(entries_, [&](const auto& e) { return strings::EqualFold(e.first, key); });
}

// An unlisted status gives an empty view, so callers must be ready for no text. The views point at
// literals and never expire.
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 425: return "Too Early";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 507: return "Insufficient Storage";
    default: return "";
  }
}

// A status_ of 0 means that nothing was sent yet, so a second call falls out here. The header is
// copied at this moment, and later changes to header_ therefore don't show in header().
void ResponseRecorder::WriteHeader(int status) {
  if (status_ != 0) return;
  status_ = status;
  sent_header_ = header_;
}

// Going through WriteHeader for the implied 200 also takes the header copy. Setting status_ alone
// would leave sent_header_ empty.
Status ResponseRecorder::Write(std::string_view data) {
  if (status_ == 0) WriteHeader(200);
  body_ += data;
  return Ok();
}

}  // namespace quillmere::http

namespace quillmere::http {

const Error kErrBodyTooLarge = Error::Fixed("http: request body too large");
const Error kErrDeadline = Error::Fixed("http: i/o timeout");
const Error kErrNotHijackable = Error::Fixed("http: the connection cannot be taken over");

// Reads with pread at explicit offsets, so the descriptor's own position is neither used nor
// moved. The buffer holds at most 256 KiB: a count of 600 KiB takes reads of 256, 256 and 88 KiB
// when each one is filled. A count of 0 reads nothing and returns 0.
Result<int64_t> ResponseWriter::SendFile(int fd, int64_t offset, int64_t count) {
  std::string buf(std::min<int64_t>(count, 256 * 1024), '\0');
  int64_t done = 0;
  while (done < count) {
    size_t want = static_cast<size_t>(std::min<int64_t>(count - done, static_cast<int64_t>(buf.size())));
    ssize_t n = ::pread(fd, buf.data(), want, offset + done);
    if (n < 0) {
      // An interrupted read moved nothing, and done is unchanged, so the next turn asks for the
      // same bytes.
      if (errno == EINTR) continue;
      return Fail(Error::Errno(errno));
    }
    // The file ended before count bytes were read. This is a failure rather than a short success,
    // so a returned number equals count.
    if (n == 0) return Fail(kUnexpectedEOF);
    // pread may return less than was asked for, so only the n bytes read are written, and done
    // advances by n once the write has succeeded.
    TRY(Write(std::string_view(buf.data(), static_cast<size_t>(n))));
    done += n;
  }
  return done;
}

// pos_ never passes data_.size(), which keeps the subtraction from wrapping around. Once all is
// read n is 0, the end mark that ReadBody waits for.
Result<size_t> StringBody::Read(std::span<char> buf) {
  size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return n;
}

std::string Request::PathValue(std::string_view name) const {
  for (auto& [k, v] : path_values)
    if (k == name) return v;
  return "";
}

// Replaces the value in place when the name is already there, because PathValue returns the first
// match and an appended second value would never be seen.
void Request::SetPathValue(std::string_view name, std::string value) {
  for (auto& [k, v] : path_values) {
    if (k == name) {
      v = std::move(value);
      return;
    }
  }
  path_values.emplace_back(std::string(name), std::move(value));
}

Result<size_t> Request::ReadSome(std::span<char> buf) {
  // A request without a body reads as an empty one, so callers need no null test.
  if (!body) return size_t{0};
  return body->Read(buf);
}

Result<std::string> Request::ReadBody(size_t limit) {
  std::string out;
  // A declared length over the limit is refused before anything is read. An undeclared length (-1)
  // passes, and the loop then counts the real bytes. The test for a positive value comes first
  // because -1 cast to unsigned would exceed any limit.
  if (content_length > 0 && static_cast<uint64_t>(content_length) > limit) return Fail(kErrBodyTooLarge);
  char buf[16384];
  for (;;) {
    size_t n = TRY(ReadSome(buf));
    if (n == 0) return out;
    // Checked before appending, so out never grows past limit. With a limit of 10, chunks of 6 and
    // 4 bytes are accepted, while 6 and 5 make 11 and fail. The bytes read up to then are lost to
    // the caller.
    if (out.size() + n > limit) return Fail(kErrBodyTooLarge);
    out.append(buf, n);
  }
}

Result<Url> ParseRequestTarget(std::string_view target) {
  if (target.empty()) return Fail(Error::New("http: empty request target"));
  // A target without a leading slash must be a full address with scheme and authority. An empty
  // path there becomes "/", so that later code finds a rooted path in both forms.
  if (target[0] != '/') {
    Url u = TRY(ParseURL(target));
    if (u.scheme.empty() || !u.has_authority) return Fail(Errorf("http: bad request target %q", target));
    if (u.path.empty()) u.path = "/";
    return u;
  }
  // The byte is read as unsigned so that values from 0x80 up pass; as signed characters they would
  // be negative and refused along with the control bytes.
  for (unsigned char c : target)
    if (c <= ' ' || c == 0x7f || c == '#') return Fail(Errorf("http: bad request target %q", target));
  Url u;
  size_t q = target.find('?');
  u.path = std::string(target.substr(0, q));
  // has_query is kept apart from the text: "/a?" has a query that is empty, "/a" has none.
  // Redirects in the route table use it to give back the "?".
  if (q != std::string_view::npos) {
    u.has_query = true;
    u.raw_query = std::string(target.substr(q + 1));
  }
  // Decoding serves only as a check here. The path stays escaped, because a decoded "%2F" could no
  // longer be told from a slash between segments.
  if (!PathUnescape(u.path)) return Fail(Errorf("http: bad escape in request target %q", target));
  return u;
}

Request NewRequest(std::string_view method, std::string_view target, std::string body) {
  Request r;
  r.method = std::string(method);
  r.target = std::string(target);
  // A target that doesn't parse leaves url at its defaults, and the request is still built with
  // target as given.
  if (Result<Url> u = ParseRequestTarget(target)) r.url = *u;
  r.proto = "HTTP/1.1";
  r.host = "example.com";
  r.header.Set("Host", r.host);
  r.remote_addr = "192.0.2.1:1234";
  // The size is taken before body is moved from below. An empty body leaves content_length at -1,
  // not declared, yet the request still gets a reader that ends at once.
  if (!body.empty()) r.content_length = static_cast<int64_t>(body.size());
  r.body = std::make_shared<StringBody>(std::move(body));
  return r;
}

namespace {

bool IsWS(unsigned char c) { return c == '\t' || c == '\n' || c == '\x0c' || c == '\r' || c == ' '; }
bool IsTT(unsigned char c) { return c == ' ' || c == '>'; }

// An HTML signature: the tag, compared without case after leading white space, followed by
// a space or ">".
bool HTMLSig(std::string_view data, std::string_view tag) {
  size_t i = 0;
  while (i < data.size() && IsWS(static_cast<unsigned char>(data[i]))) ++i;
  data = data.substr(i);
  // One byte beyond the tag is required, since the last line reads it as the terminator.
  if (data.size() < tag.size() + 1) return false;
  for (size_t k = 0; k < tag.size(); ++k) {
    unsigned char c = static_cast<unsigned char>(data[k]);
    unsigned char t = static_cast<unsigned char>(tag[k]);
    // Clearing bit 0x20 turns a lower-case letter into its capital: 'h' (0x68) becomes 'H' (0x48).
    // This is done only where the tag has a letter, so "<", "!" and digits must match exactly.
    // Tags must be given in capitals.
    if (t >= 'A' && t <= 'Z') c &= 0xDF;
    if (c != t) return false;
  }
  // The terminator keeps a short tag from matching a longer one: "<br>" fails against "<B" because
  // 'r' follows, and matches "<BR".
  return IsTT(static_cast<unsigned char>(data[tag.size()]));
}

// A signature matches when each data byte, ANDed with its mask byte, equals the pattern byte.
// Where the mask is 0x00 any data byte passes, and the pattern must hold 0x00 there, or nothing
// could match. mask must be at least as long as pat, whose length drives the loop.
struct MaskedSig {
  std::string_view mask, pat;
  bool skip_ws;
  std::string_view type;
};

bool MatchMasked(std::string_view data, const MaskedSig& s) {
  if (s.skip_ws) {
    size_t i = 0;
    while (i < data.size() && IsWS(static_cast<unsigned char>(data[i]))) ++i;
    data = data.substr(i);
  }
  if (data.size() < s.pat.size()) return false;
  for (size_t i = 0; i < s.pat.size(); ++i)
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(s.mask[i])) != static_cast<unsigned char>(s.pat[i]))
      return false;
  return true;
}

// substr cuts at the end of data, so data shorter than p compares unequal instead of failing.
bool Prefix(std::string_view data, std::string_view p) { return data.substr(0, p.size()) == p; }

}  // namespace

// Tries HTML tags, masked signatures, exact prefixes and the MP4 box in that order, then falls
// back to text or binary by looking for control bytes. Empty data matches no signature and holds
// no control byte, so it comes out as plain text.
std::string DetectContentType(std::string_view data) {
  using namespace std::string_view_literals;
  if (data.size() > 512) data = data.substr(0, 512);
  static constexpr std::string_view kHTMLTags[] = {
      "<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV", "<FONT", "<TABLE",
      "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P", "<!--"};
  for (std::string_view tag : kHTMLTags)
    if (HTMLSig(data, tag)) return "text/html; charset=utf-8";
  // The sv suffix keeps the zero bytes inside these strings; a view made from a plain literal
  // would stop at the first one. Where a literal is split before "AIFF" or "AVI ", the split keeps
  // the 'A' from being read as another digit of the hex escape.
  static const MaskedSig kMasked[] = {
      {"\xFF\xFF\xFF\xFF\xFF"sv, "<?xml"sv, true, "text/xml; charset=utf-8"},
      {"\xFF\xFF\xFF\xFF\xFF"sv, "%PDF-"sv, false, "application/pdf"},
      {"\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "%!PS-Adobe-"sv, false, "application/postscript"},
      {"\xFF\xFF\x00\x00"sv, "\xFE\xFF\x00\x00"sv, false, "text/plain; charset=utf-16be"},
      {"\xFF\xFF\x00\x00"sv, "\xFF\xFE\x00\x00"sv, false, "text/plain; charset=utf-16le"},
      {"\xFF\xFF\xFF\x00"sv, "\xEF\xBB\xBF\x00"sv, false, "text/plain; charset=utf-8"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "\x00\x00\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"sv, false, "image/x-icon"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "\x00\x00\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"sv, false, "image/x-icon"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WEBPVP"sv, false, "image/webp"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "FORM\x00\x00\x00\x00" "AIFF"sv, false, "audio/aiff"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00WAVE"sv, false, "audio/wave"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "RIFF\x00\x00\x00\x00" "AVI "sv, false, "video/avi"},
      {"\xFF\xFF\xFF\xFF\x00\x00\x00\x00\x00\x00\xFF\xFF"sv, "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv, false, "application/vnd.ms-fontobject"},
  };
  for (const MaskedSig& s : kMasked)
    if (MatchMasked(data, s)) return std::string(s.type);
  struct Exact {
    std::string_view sig, type;
  };
  static const Exact kExact[] = {
      {"GIF87a"sv, "image/gif"}, {"GIF89a"sv, "image/gif"},
      {"\x89PNG\x0D\x0A\x1A\x0A"sv, "image/png"}, {"\xFF\xD8\xFF"sv, "image/jpeg"},
      {"BM"sv, "image/bmp"}, {"ID3"sv, "audio/mpeg"}, {"OggS\x00"sv, "application/ogg"},
      {"MThd\x00\x00\x00\x06"sv, "audio/midi"}, {"\x1A\x45\xDF\xA3"sv, "video/webm"},
      {"\x00\x01\x00\x00"sv, "font/ttf"}, {"OTTO"sv, "font/otf"}, {"ttcf"sv, "font/collection"},
      {"wOFF"sv, "font/woff"}, {"wOF2"sv, "font/woff2"}, {"\x1F\x8B\x08"sv, "application/x-gzip"},
      {"PK\x03\x04"sv, "application/zip"}, {"Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"},
      {"Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"}, {"\x00\x61\x73\x6D"sv, "application/wasm"},
  };
  for (const Exact& e : kExact)
    if (Prefix(data, e.sig)) return std::string(e.type);
  // MP4: a box of type ftyp whose brands include "mp4".
  if (data.size() >= 12) {
    // The box size is a big-endian 32-bit number. Going through unsigned char first keeps bytes
    // from 0x80 up from being sign-extended over the others.
    uint32_t box = (static_cast<uint32_t>(static_cast<unsigned char>(data[0])) << 24) |
                   (static_cast<uint32_t>(static_cast<unsigned char>(data[1])) << 16) |
                   (static_cast<uint32_t>(static_cast<unsigned char>(data[2])) << 8) |
                   static_cast<uint32_t>(static_cast<unsigned char>(data[3]));
    // The whole box must lie within the bytes looked at, which bounds the loop below. A box of 20
    // bytes has its brands tested at offsets 8 and 16, with 12 skipped.
    if (box % 4 == 0 && box <= data.size() && data.substr(4, 4) == "ftyp") {
      for (size_t st = 8; st + 3 <= box; st += 4) {
        if (st == 12) continue;  // the minor version
        if (data.substr(st, 3) == "mp4") return "video/mp4";
      }
    }
  }
  // Tab, line feed, form feed, carriage return and escape (0x1B) count as text, and so do bytes
  // from 0x7F up. Any other control byte makes the data binary.
  for (unsigned char c : data) {
    if (c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F))
      return "application/octet-stream";
  }
  return "text/plain; charset=utf-8";
}

std::string TypeByExtension(std::string_view ext) {
  static const std::pair<std::string_view, std::string_view> kTypes[] = {
      {".avif", "image/avif"}, {".css", "text/css; charset=utf-8"}, {".gif", "image/gif"},
      {".htm", "text/html; charset=utf-8"}, {".html", "text/html; charset=utf-8"},
      {".ico", "image/vnd.microsoft.icon"}, {".jpeg", "image/jpeg"}, {".jpg", "image/jpeg"},
      {".js", "text/javascript; charset=utf-8"}, {".mjs", "text/javascript; charset=utf-8"},
      {".json", "application/json"}, {".map", "application/json"},
      {".webmanifest", "application/manifest+json"}, {".pdf", "application/pdf"},
      {".png", "image/png"}, {".svg", "image/svg+xml"}, {".wasm", "application/wasm"},
      {".webp", "image/webp"}, {".xml", "text/xml; charset=utf-8"}, {".txt", "text/plain; charset=utf-8"},
      {".woff", "font/woff"}, {".woff2", "font/woff2"}, {".ttf", "font/ttf"}, {".otf", "font/otf"},
      {".mp4", "video/mp4"}, {".m4v", "video/mp4"}, {".mkv", "video/x-matroska"}, {".webm", "video/webm"},
      {".mp3", "audio/mpeg"}, {".m4a", "audio/mp4"}, {".flac", "audio/flac"}, {".ogg", "audio/ogg"},
      {".opus", "audio/ogg"}, {".wav", "audio/wav"}, {".m3u8", "application/vnd.apple.mpegurl"},
      {".ts", "video/mp2t"}, {".vtt", "text/vtt; charset=utf-8"}, {".srt", "application/x-subrip"},
      {".apk", "application/vnd.android.package-archive"}, {".zip", "application/zip"},
  };
  // The table is in lower case with the leading dot, so ".JPG" is found and "jpg" is not.
  std::string lower = strings::ToLower(ext);
  for (auto& [e, t] : kTypes)
    if (e == lower) return std::string(t);
  return "";
}

std::string FormatHTTPDate(Time t) {
  // The cast drops fractions of a second, which the HTTP form cannot carry. A modification time
  // compared with a date sent back by a client must be cut to seconds too.
  std::time_t secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  std::tm tm{};
  // gmtime_r fills the caller's own tm; gmtime shares one between threads, and handlers run
  // concurrently.
  gmtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

Result<Time> ParseHTTPDate(std::string_view s) {
  // IMF-fixdate, then the two obsolete forms (RFC 850 and asctime).
  static constexpr const char* kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                           "%a %b %e %H:%M:%S %Y"};
  std::string text(s);
  for (const char* form : kForms) {
    // Each form starts from a cleared tm, because a failed strptime may have filled some fields
    // already.
    std::tm tm{};
    const char* end = strptime(text.c_str(), form, &tm);
    // The whole text must be used up; a date followed by anything else is tried against the next
    // form.
    if (end != nullptr && *end == '\0') {
      // timegm reads the fields as UTC, where mktime would apply the server's time zone.
      std::time_t secs = timegm(&tm);
      // A date outside what Time holds (about 1678 to 2262) is refused rather than
      // overflowing: "If-Modified-Since: Mon, 01 Jan 0001 ..." comes from any client.
      constexpr int64_t kMaxSecs = std::numeric_limits<int64_t>::max() / 1000000000 - 1;
      // Leaves the loop for the failure below, as the other forms would not make a date in range
      // out of this text.
      if (secs > kMaxSecs || secs < -kMaxSecs) break;
      return Time(std::chrono::seconds(secs));
    }
  }
  return Fail(Errorf("http: bad date %q", s));
}

}  // namespace quillmere::http
