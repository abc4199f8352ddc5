/*
 * Speaks enough HTTP/1.1 over a socket to send a request and parse one answer at a time. Do chains
 * Dial, SendRaw and ReadResponse on a fresh connection, while a test that calls them itself closes
 * the descriptor. Bytes read past the end of an answer wait in leftover_, which belongs to the
 * thread and not to a socket, so finish with one connection before reading another on that thread.
 */
#include "testing/httpclient.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/format.h"
#include "base/netaddr.h"
#include "base/strings.h"

namespace quillmere::testing {

int Dial(std::string_view addr, std::string_view source) {
  Result<net::HostPort> hp = net::SplitHostPort(addr);
  if (!hp) return -1;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    if (!source.empty() && ai->ai_family == AF_INET) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      inet_pton(AF_INET, std::string(source).c_str(), &from.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        ::close(fd);
        // Without this, a failure on the last address would return the number of a closed
        // descriptor instead of -1.
        fd = -1;
        continue;
      }
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) break;
    ::close(fd);
    fd = -1;
  }
  freeaddrinfo(res);
  return fd;
}

// Loops because send may take only part of the data. MSG_NOSIGNAL makes a closed peer give false
// here instead of raising SIGPIPE, which would end the test program.
bool SendRaw(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

namespace {

// How long the client waits for the server's next bytes. Generous: some answers wait for
// work that takes seconds on a loaded machine (the server report waits for the encoder
// detection).
constexpr int kReadWaitMs = 60000;

// Reads until buf holds at least n bytes; false at EOF.
bool Fill(int fd, std::string& buf, size_t n) {
  char tmp[65536];
  while (buf.size() < n) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kReadWaitMs) <= 0) return false;
    ssize_t got = ::recv(fd, tmp, sizeof tmp, 0);
    if (got <= 0) return false;
    buf.append(tmp, static_cast<size_t>(got));
  }
  return true;
}

// Searches again from the same offset after each read, so a marker split between two reads is
// still found. One recv may bring bytes beyond the marker.
bool FillUntil(int fd, std::string& buf, std::string_view marker, size_t from) {
  while (buf.find(marker, from) == std::string::npos)
    if (!Fill(fd, buf, buf.size() + 1)) return false;
  return true;
}

thread_local std::string leftover_;

}  // namespace

Result<HttpResponse> ReadResponse(int fd, bool head) {
  std::string buf = std::move(leftover_);
  leftover_.clear();
  if (!FillUntil(fd, buf, "\r\n\r\n", 0)) return Fail(Error::New("client: no answer header"));
  size_t end = buf.find("\r\n\r\n");
  std::string_view head_text(buf.data(), end);
  HttpResponse resp;
  std::vector<std::string_view> lines = strings::Split(head_text, "\r\n");
  std::vector<std::string_view> first = strings::Split(lines[0], " ");
  if (first.size() < 2) return Fail(Error::New("client: bad status line"));
  resp.status = std::stoi(std::string(first[1]));
  for (size_t i = 1; i < lines.size(); ++i) {
    strings::Cut c = strings::CutAt(lines[i], ":");
    resp.header.Add(c.before, strings::TrimSpace(c.after));
  }
  std::string rest = buf.substr(end + 4);
  // These answers end at the header even if it names a Content-Length, as one to HEAD may; waiting
  // for a body would only run into the read timeout.
  bool no_body = head || resp.status == 204 || resp.status == 304 || (resp.status >= 100 && resp.status < 200);
  if (no_body) {
    leftover_ = rest;
    return resp;
  }
  if (strings::EqualFold(resp.header.Get("Transfer-Encoding"), "chunked")) {
    size_t pos = 0;
    for (;;) {
      // pos is where the next chunk's size line starts. For "5\r\nhello\r\n0\r\n\r\n" le is 1 and
      // size 5, so 10 bytes are needed, the body is taken from offset 3 and pos becomes 10; the
      // zero chunk then moves pos to 15 and ends the loop.
      if (!FillUntil(fd, rest, "\r\n", pos)) return Fail(Error::New("client: cut chunk"));
      size_t le = rest.find("\r\n", pos);
      size_t size = std::stoul(rest.substr(pos, le - pos), nullptr, 16);
      if (!Fill(fd, rest, le + 2 + size + 2)) return Fail(Error::New("client: cut chunk"));
      resp.body.append(rest, le + 2, size);
      pos = le + 2 + size + 2;
      if (size == 0) break;
    }
    leftover_ = rest.substr(pos);
    return resp;
  }
  if (resp.header.Has("Content-Length")) {
    size_t n = std::stoul(resp.header.Get("Content-Length"));
    if (!Fill(fd, rest, n)) return Fail(Error::New("client: cut body"));
    resp.body = rest.substr(0, n);
    leftover_ = rest.substr(n);
    return resp;
  }
  // The result is ignored because this size is never reached: Fill returns false when the stream
  // ends, fails or stays silent too long, and rest keeps what came.
  Fill(fd, rest, SIZE_MAX);  // to the end of the connection
  resp.body = rest;
  return resp;
}

bool PeerClosed(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) <= 0) return false;
  char c;
  // MSG_PEEK leaves the byte for a later ReadResponse. Data still waiting gives false, even if the
  // peer closed after sending it.
  ssize_t n = ::recv(fd, &c, 1, MSG_PEEK);
  return n <= 0;
}

Result<HttpResponse> Do(std::string_view addr, std::string_view method, std::string_view target,
                        const std::vector<std::string>& headers, std::string_view body) {
  int fd = Dial(addr);
  if (fd < 0) return Fail(Error::New("client: cannot connect"));
  std::string req = Sprintf("%s %s HTTP/1.1\r\nHost: %s\r\nConnection: close\r\n", method, target, addr);
  for (const std::string& h : headers) req += h + "\r\n";
  if (!body.empty()) req += Sprintf("Content-Length: %d\r\n", body.size());
  req += "\r\n";
  req += body;
  // Bytes kept from an earlier connection on this thread would otherwise be parsed as the start of
  // this answer.
  leftover_.clear();
  Result<HttpResponse> r = SendRaw(fd, req) ? ReadResponse(fd, method == "HEAD") : Fail(Error::New("client: send failed"));
  leftover_.clear();
  ::close(fd);
  return r;
}

}  // namespace quillmere::testing
