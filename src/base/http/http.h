// The HTTP vocabulary shared by handlers and the transport: headers, status texts and the
// response writer that handlers write their answers into. The transport implements it over
// the network; ResponseRecorder keeps an answer in memory (tests, buffering).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "base/url.h"

namespace quillmere::http {

// "content-type" → "Content-Type".
std::string CanonicalKey(std::string_view key);

// Header fields in the order they were added; keys compared without regard to case.
class Header {
 public:
  std::string Get(std::string_view key) const;
  std::vector<std::string> Values(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Set(std::string_view key, std::string_view value);
  void Add(std::string_view key, std::string_view value);
  void Del(std::string_view key);
  const std::vector<std::pair<std::string, std::string>>& Entries() const { return entries_; }
  bool Empty() const { return entries_.empty(); }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

std::string_view StatusText(int status);

// A connection taken over from an HTTP exchange after a 101 answer, or opened by an upgrade
// client: a byte stream in both directions. One reader and one writer at a time; Close may
// come from any thread and ends a read or write waiting on the stream.
class Stream {
 public:
  virtual ~Stream() = default;
  // Up to buf.size() bytes; 0 once the other end closed.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // The whole of data.
  virtual Status Write(std::string_view data) = 0;
  virtual void Close() = 0;
  // Limits the reads that follow: past the time a waiting read fails with kErrDeadline
  // (none: no limit). False for a stream that has no such limit.
  virtual bool SetReadDeadline(std::optional<Time> /*t*/) { return false; }
  // "ip:port" of the two ends, or a name standing for them; empty when unknown.
  virtual std::string RemoteAddr() const { return ""; }
  virtual std::string LocalAddr() const { return ""; }
};

// A read that waited past its stream's deadline.
extern const Error kErrDeadline;  // "http: i/o timeout"
// The answer's connection cannot be taken over (in memory, compressed, already answered).
extern const Error kErrNotHijackable;  // "http: the connection cannot be taken over"

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  // The header fields to send; changes after WriteHeader have no effect.
  virtual Header& Headers() = 0;
  // Sends the status line and the header; only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Writes body bytes, sending status 200 first when no status was sent.
  virtual Status Write(std::string_view data) = 0;
  // Pushes buffered bytes to the client.
  virtual void Flush() {}
  // Copies count bytes of an open file from offset into the body. The transport sends
  // them straight from the file when nothing has to change them on the way; wrappers that
  // transform the body keep this default, which reads and writes.
  virtual Result<int64_t> SendFile(int fd, int64_t offset, int64_t count);
  // Takes the connection over: from now on the server neither reads, writes nor closes it;
  // bytes the client sent after the request come first out of the stream. Nothing of the
  // answer may have been written. Wrappers pass it to the writer they wrap when they can.
  virtual Result<std::unique_ptr<Stream>> Hijack() { return Fail(kErrNotHijackable); }
};

// Thrown by a handler to drop the connection at once, without an answer or a log line
// (a client that must not learn anything more, a stream that cannot be finished).
struct AbortHandler {};

// The body of a request, read once.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  // Reads up to buf.size() bytes; 0 at the end of the body.
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // From now on, each read waits at most d for the client's next byte, in place of the
  // transport's limit on the whole request: a body of any size may take as long as it needs
  // while bytes keep coming. False when the body has no such limit to move (in memory).
  virtual bool SetIdleLimit(Duration /*d*/) { return false; }
};

// A body held in memory (tests, requests made by the program itself).
class StringBody : public BodyReader {
 public:
  explicit StringBody(std::string data) : data_(std::move(data)) {}
  Result<size_t> Read(std::span<char> buf) override;

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Failure of ReadBody when the body is longer than allowed.
extern const Error kErrBodyTooLarge;  // "http: request body too large"

// An incoming request as handlers see it. The route table fills pattern and the path
// values; the layers around it may replace ctx (correlation id, principal).
struct Request {
  std::string method;       // as received ("GET")
  std::string target;       // the request target as received ("/api/v1/items?q=x")
  Url url;                  // the target parsed: url.path (escaped), url.raw_query
  std::string proto;        // "HTTP/1.1"
  Header header;
  std::string host;         // the Host header
  int64_t content_length = -1;  // -1 when not declared
  std::string remote_addr;  // the direct peer, "ip:port"
  std::string local_addr;   // this server's side of the connection, "ip:port" ("" when unknown)
  bool tls = false;         // the connection itself is TLS
  // Ends when the client goes away or the server stops; carries the request's values.
  Context ctx;
  std::shared_ptr<BodyReader> body;  // never null for requests from the transport
  // The route pattern that matched ("GET /api/v1/items/{id}"), empty when none did.
  std::string pattern;
  std::vector<std::pair<std::string, std::string>> path_values;

  // The decoded path ("/films/été").
  std::string Path() const { return url.DecodedPath(); }
  // The value of a {name} or {name...} wildcard of the pattern ("" when absent).
  std::string PathValue(std::string_view name) const;
  void SetPathValue(std::string_view name, std::string value);
  // The first value of a query parameter ("" when absent).
  std::string Query(std::string_view key) const { return url.Query(key); }
  // Reads up to buf.size() bytes of the body; 0 at its end.
  Result<size_t> ReadSome(std::span<char> buf);
  // Reads the whole body; kErrBodyTooLarge when it holds more than limit bytes.
  Result<std::string> ReadBody(size_t limit);
};

// Handles one request: reads it, writes the answer into the writer. Handlers are called
// concurrently and return when the answer is complete.
using Handler = std::function<void(ResponseWriter& w, Request& r)>;

// The request target of a request line: an origin-form target ("/a//b?q=1") is split at
// the first "?" as it stands (a path beginning "//" is a path, not an authority); any other
// form is parsed as an absolute address.
Result<Url> ParseRequestTarget(std::string_view target);

// A request for tests and in-process calls: target parsed, Host "example.com", peer
// "192.0.2.1:1234", the given body.
Request NewRequest(std::string_view method, std::string_view target, std::string body = "");

// The media type of data from its first bytes (at most 512 are looked at), by the
// content-sniffing rules browsers follow: "text/html; charset=utf-8", "image/png",
// "text/plain; charset=utf-8", "application/octet-stream"...
std::string DetectContentType(std::string_view data);
// The media type for a file name's extension (".css" → "text/css; charset=utf-8"), empty
// when unknown.
std::string TypeByExtension(std::string_view ext);
// The HTTP date form: "Thu, 17 Dec 2026 19:30:00 GMT".
std::string FormatHTTPDate(Time t);
Result<Time> ParseHTTPDate(std::string_view s);

class ResponseRecorder : public ResponseWriter {
 public:
  Header& Headers() override { return header_; }
  void WriteHeader(int status) override;
  Status Write(std::string_view data) override;
  void Flush() override { flushed_ = true; }

  int status() const { return status_ == 0 ? 200 : status_; }
  bool wrote_header() const { return status_ != 0; }
  // The header as it was when the status was sent (the live one before).
  const Header& header() const { return status_ != 0 ? sent_header_ : header_; }
  const std::string& body() const { return body_; }
  bool flushed() const { return flushed_; }

 private:
  Header header_;
  Header sent_header_;
  int status_ = 0;
  std::string body_;
  bool flushed_ = false;
};

}  // namespace quillmere::http
