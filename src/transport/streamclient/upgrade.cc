// The upgrade client: a connection over TCP, or TLS checked against the system's
// authorities, on which one request asks to switch protocols; a 101 answer hands the
// connection over as a byte stream.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <atomic>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"
#include "transport/streamclient/stream.h"
#include "transport/streamclient/streamclient.h"

namespace quillmere::streamclient {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

namespace {

// Opens a connection for one HTTP upgrade request and gives back either the live connection or the
// refusing answer. Upgrade resolves and connects through Connect and ConnectOne, lets a TcpStream
// or TlsStream own the descriptor, writes the request by hand and has Beast parse the answer
// through a StreamReader. A callback on the context shuts the socket down to wake a blocked call,
// so its registration has to be stopped before the stream is freed or handed over. Bytes that
// Beast read past the head go into a PrefixedStream, which replays them before reading on.
std::string SockText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (sa->sa_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return net::JoinHostPort(host, std::to_string(ntohs(a->sin_port)));
  }
  if (sa->sa_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(sa);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return net::JoinHostPort(host, std::to_string(ntohs(a->sin6_port)));
  }
  return "";
}

std::string LocalText(int fd) {
  // sockaddr_storage has room for IPv4 and IPv6 alike; the family that getsockname fills in
  // decides how SockText reads it.
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "";
  return SockText(reinterpret_cast<sockaddr*>(&ss));
}

// A plain TCP connection.
class TcpStream final : public http::Stream {
 public:
  // Takes over the descriptor, which the destructor closes. The local address is read here once,
  // so it can still be asked for after the connection is shut down.
  TcpStream(int fd, std::string remote) : fd_(fd), remote_(std::move(remote)), local_(LocalText(fd)) {}
  ~TcpStream() override { ::close(fd_); }
  // Waits in poll and then receives, looking at the deadline again on every round. Zero bytes mean
  // the end of the stream, an expired deadline gives kErrDeadline.
  Result<size_t> Read(std::span<char> buf) override {
    for (;;) {
      int ms = -1;
      {
        // The lock covers just the copying of the deadline, not the wait, so SetReadDeadline isn't
        // held up by a blocked read.
        std::lock_guard lock(mu_);
        if (deadline_) {
          Duration left = *deadline_ - Now();
          if (left <= Duration::zero()) return Fail(http::kErrDeadline);
          // Rounded up: 2.7 ms left gives 3, and 0.4 ms gives 1 where 0 would make poll spin. The
          // cap keeps a far deadline within an int.
          ms = static_cast<int>(std::min<int64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1,
                                                  1 << 30));
        }
      }
      pollfd p{fd_, POLLIN, 0};
      int n = ::poll(&p, 1, ms);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Error::Errno(errno));
      }
      // A timeout isn't reported here; the next round finds the deadline passed and returns the
      // error, or waits on if it was moved.
      if (n == 0) continue;
      ssize_t got = ::recv(fd_, buf.data(), buf.size(), 0);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(Error::Errno(errno));
    }
  }
  Status Write(std::string_view data) override {
    while (!data.empty()) {
      // send may take just a part, so the loop goes on with the rest. MSG_NOSIGNAL turns a write
      // to a closed peer into an error where SIGPIPE would end the process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Errorf("streamclient: write: %w", Error::Errno(errno)));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }
  // Shuts the connection down but keeps the descriptor until the destructor. A read blocked in
  // another thread wakes up, and the number can't be given to another file while that thread still
  // uses it.
  void Close() override { ::shutdown(fd_, SHUT_RDWR); }
  bool SetReadDeadline(std::optional<Time> t) override {
    std::lock_guard lock(mu_);
    deadline_ = t;
    return true;
  }
  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const override { return local_; }

 private:
  int fd_;
  std::string remote_, local_;
  std::mutex mu_;
  std::optional<Time> deadline_;
};

// A TLS connection over a connected socket. Reads and writes go one at a time.
class TlsStream final : public http::Stream {
 public:
  // Takes over both the session and the descriptor; the handshake must already be done.
  TlsStream(int fd, SSL* ssl, std::string remote) : fd_(fd), ssl_(ssl), remote_(std::move(remote)), local_(LocalText(fd)) {}
  ~TlsStream() override {
    // The session goes first, as it still refers to the socket. SSL_set_fd doesn't make it the
    // owner, hence the separate close.
    SSL_free(ssl_);
    ::close(fd_);
  }
  Result<size_t> Read(std::span<char> buf) override {
    if (closed_.load()) return size_t{0};
    // SSL_read takes its length as an int, so a larger buffer is cut to 1 << 30 bytes.
    int n = SSL_read(ssl_, buf.data(), static_cast<int>(std::min<size_t>(buf.size(), 1 << 30)));
    if (n > 0) return static_cast<size_t>(n);
    int e = SSL_get_error(ssl_, n);
    // The peer's close_notify and a read that failed because Close ran meanwhile both count as the
    // end of the stream, not as errors.
    if (e == SSL_ERROR_ZERO_RETURN || closed_.load()) return size_t{0};
    if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return size_t{0};
    // OpenSSL's error queue belongs to the thread; an entry left behind would mislead
    // SSL_get_error on the next call.
    ERR_clear_error();
    return Fail(Error::New("streamclient: tls read failed"));
  }
  Status Write(std::string_view data) override {
    while (!data.empty()) {
      int n = SSL_write(ssl_, data.data(), static_cast<int>(std::min<size_t>(data.size(), 1 << 30)));
      if (n <= 0) {
        ERR_clear_error();
        return Fail(Error::New("streamclient: tls write failed"));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }
  void Close() override {
    // Touches the socket and the flag but not the session, which another thread may be using in
    // SSL_read. The exchange lets just the first call shut down.
    if (!closed_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
  }
  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const override { return local_; }

 private:
  int fd_;
  SSL* ssl_;
  std::string remote_, local_;
  std::atomic<bool> closed_{false};
};

// Replays bytes that were read ahead, then passes reads on. With 10 bytes in first_ and a 4-byte
// buffer, reads give 4, 4 and 2 bytes before the stream itself is asked; one read doesn't mix the
// two sources.
class PrefixedStream final : public http::Stream {
 public:
  PrefixedStream(std::unique_ptr<http::Stream> s, std::string first) : s_(std::move(s)), first_(std::move(first)) {}
  Result<size_t> Read(std::span<char> buf) override {
    if (pos_ < first_.size()) {
      size_t n = std::min(buf.size(), first_.size() - pos_);
      std::memcpy(buf.data(), first_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    return s_->Read(buf);
  }
  Status Write(std::string_view data) override { return s_->Write(data); }
  void Close() override { s_->Close(); }
  bool SetReadDeadline(std::optional<Time> t) override { return s_->SetReadDeadline(t); }
  std::string RemoteAddr() const override { return s_->RemoteAddr(); }
  std::string LocalAddr() const override { return s_->LocalAddr(); }

 private:
  std::unique_ptr<http::Stream> s_;
  std::string first_;
  size_t pos_ = 0;
};

// Connects to one address within the limit; -1 with the error otherwise.
Result<int> ConnectOne(const sockaddr* sa, socklen_t len, Duration limit, Duration keep_alive) {
  // Non-blocking, so that connect returns at once with EINPROGRESS and poll can bound the wait.
  int fd = ::socket(sa->sa_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail(Error::Errno(errno));
  if (::connect(fd, sa, len) != 0 && errno != EINPROGRESS) {
    Error e = Error::Errno(errno);
    ::close(fd);
    return Fail(e);
  }
  pollfd p{fd, POLLOUT, 0};
  // At least 1 ms: a limit that has already run out could be negative, which poll takes as waiting
  // without end.
  int ms = static_cast<int>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()));
  int n;
  do {
    n = ::poll(&p, 1, ms);
  } while (n < 0 && errno == EINTR);
  int err = 0;
  socklen_t elen = sizeof err;
  // Writable just means that the attempt is over. Whether it succeeded stands in SO_ERROR, so both
  // are checked.
  if (n <= 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &elen) != 0 || err != 0) {
    ::close(fd);
    return Fail(n == 0 ? Error::New("streamclient: connect timed out") : Error::Errno(err != 0 ? err : errno));
  }
  int flags = fcntl(fd, F_GETFL);
  // Back to blocking: the streams' writes and the TLS calls don't handle a would-block result, and
  // SSL_connect would fail at its first wait.
  fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (keep_alive > Duration::zero()) {
    // The kernel options take whole seconds and refuse 0, so 500 ms becomes 1. The one value
    // serves as idle time and as interval: 30 s probes after 30 s of silence and every 30 s from
    // then on.
    int secs = static_cast<int>(std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(keep_alive).count()));
    setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs);
    setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs);
  }
  return fd;
}

// The first address of the host (resolved, every one checked) that connects.
Result<std::pair<int, std::string>> Connect(const Context& ctx, const std::string& host, int port,
                                            const UpgradeRequest& r) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string service = std::to_string(port);
  int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return Fail(Errorf("streamclient: %s: %s", host, gai_strerror(rc)));
  // Frees the address list on every way out of the function.
  struct Free {
    addrinfo* a;
    ~Free() { freeaddrinfo(a); }
  } free_res{res};
  // Holds the reason the latest address failed; this first text remains if the list is empty.
  Error last = Error::New("streamclient: no address");
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    if (ctx.Done()) return Fail(ctx.Err());
    const std::string text = SockText(ai->ai_addr);
    // The check sees the very address that is connected to below, not the name, so a second lookup
    // can't put another one in its place. An address that can't be parsed for the check is
    // skipped.
    if (r.dial_check) {
      Result<net::HostPort> hp = net::SplitHostPort(text);
      Result<net::Addr> a = hp ? net::Addr::Parse(hp->host) : Result<net::Addr>(Fail(hp.error()));
      if (!a) {
        last = a.error();
        continue;
      }
      if (Status st = r.dial_check(*a, port); !st) {
        last = st.error();
        // A refusal rules out this address alone; the next one is still tried.
        continue;
      }
    }
    Duration limit = r.connect_timeout;
    // The shorter of the two wins: a 5 s timeout with 2 s left on the context gives 2 s.
    if (std::optional<Time> d = ctx.Deadline()) limit = std::min(limit, *d - Now());
    Result<int> fd = ConnectOne(ai->ai_addr, ai->ai_addrlen, limit, r.keep_alive);
    if (fd) return std::make_pair(*fd, text);
    last = fd.error();
  }
  return Fail(last);
}

// Returns a context the caller owns, or null if the authorities can't be loaded. A given ca_file
// replaces the system's store, it doesn't add to it.
SSL_CTX* TlsContext(const std::string& ca_file) {
  SSL_CTX* c = SSL_CTX_new(TLS_client_method());
  if (c == nullptr) return nullptr;
  SSL_CTX_set_min_proto_version(c, TLS1_2_VERSION);
  // With SSL_VERIFY_PEER a client handshake fails if the server's certificate chain doesn't
  // verify.
  SSL_CTX_set_verify(c, SSL_VERIFY_PEER, nullptr);
  bool ok = ca_file.empty() ? SSL_CTX_set_default_verify_paths(c) == 1
                            : SSL_CTX_load_verify_locations(c, ca_file.c_str(), nullptr) == 1;
  if (!ok) {
    SSL_CTX_free(c);
    return nullptr;
  }
  return c;
}

}  // namespace

std::unique_ptr<http::Stream> Prefixed(std::unique_ptr<http::Stream> s, std::string first) {
  if (first.empty()) return s;
  return std::make_unique<PrefixedStream>(std::move(s), std::move(first));
}

Result<UpgradeAnswer> Upgrade(const Context& ctx, const UpgradeRequest& r) {
  Url u = TRY_WRAP(ParseURL(r.url), "streamclient: %w");
  const bool tls = u.scheme == "https";
  if (!tls && u.scheme != "http") return Fail(Errorf("streamclient: scheme %q refused", u.scheme));
  const std::string host = u.Hostname();
  int port = tls ? 443 : 80;
  if (!u.Port().empty()) {
    try {
      port = std::stoi(u.Port());
    } catch (...) {
      return Fail(Error::New("streamclient: bad port"));
    }
  }
  // From here the descriptor belongs to this function until a stream takes it over, so the
  // failures in the TLS branch close it themselves.
  auto [fd, remote] = TRY(Connect(ctx, host, port, r));
  std::unique_ptr<http::Stream> s;
  if (tls) {
    static std::mutex mu;
    static SSL_CTX* system_ctx = nullptr;
    SSL_CTX* c = nullptr;
    bool own = !r.ca_file.empty();
    if (own) {
      c = TlsContext(r.ca_file);
    } else {
      std::lock_guard lock(mu);
      // Built on first use under the lock; a failed build leaves null, and the next call tries
      // again.
      if (system_ctx == nullptr) system_ctx = TlsContext("");  // kept for the life of the process
      c = system_ctx;
    }
    SSL* ssl = c ? SSL_new(c) : nullptr;
    if (own && c) SSL_CTX_free(c);  // the session keeps its own reference
    if (ssl == nullptr) {
      ::close(fd);
      return Fail(Error::New("streamclient: no tls context"));
    }
    Result<net::Addr> literal = net::Addr::Parse(host);
    if (literal) {
      // An address literal is matched against the certificate's IP entries. It isn't sent as the
      // server name, since that extension carries host names alone.
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
    } else {
      SSL_set_tlsext_host_name(ssl, host.c_str());
      SSL_set1_host(ssl, host.c_str());
    }
    SSL_set_fd(ssl, fd);
    // SSL_connect blocks without a limit of its own; shutting the socket down when the context
    // ends makes it return.
    DoneRegistration reg = ctx.OnDone([fd = fd] { ::shutdown(fd, SHUT_RDWR); });
    if (SSL_connect(ssl) != 1) {
      ERR_clear_error();
      // Stopped before the close, as the callback holds the bare number, which the system may soon
      // give to another file.
      reg.Stop();
      SSL_free(ssl);
      ::close(fd);
      // A handshake broken by the context's end reports the context's error, not the handshake
      // failure it caused.
      if (ctx.Done()) return Fail(ctx.Err());
      return Fail(Error::New("streamclient: tls handshake failed"));
    }
    s = std::make_unique<TlsStream>(fd, ssl, remote);
  } else {
    s = std::make_unique<TcpStream>(fd, remote);
  }

  http::Stream* raw = s.get();
  // The callback holds a bare pointer, valid while s lives; each return below stops it first.
  DoneRegistration reg = ctx.OnDone([raw] { raw->Close(); });
  std::string target = u.path.empty() ? "/" : u.path;
  if (!u.raw_query.empty()) target += "?" + u.raw_query;
  std::string head = r.method + " " + target + " HTTP/1.1\r\nHost: " + u.host + "\r\nConnection: Upgrade\r\nUpgrade: " +
                     r.protocol + "\r\n";
  for (const auto& [k, v] : r.header.Entries()) {
    // These three are already in the head; a second copy would contradict them.
    if (strings::EqualFold(k, "Host") || strings::EqualFold(k, "Connection") || strings::EqualFold(k, "Upgrade"))
      continue;
    // Left out without an error: a line break would start another header line, and a colon would
    // end the name early.
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
    head += k + ": " + v + "\r\n";
  }
  head += "\r\n";
  Status sent = s->Write(head);
  if (!sent) {
    reg.Stop();
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(sent.error());
  }
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::buffer_body> p;
  p.header_limit(64 << 10);
  // No limit in the parser, because the loop below stops at max_body itself. A longer body is thus
  // cut, not turned into an error.
  p.body_limit(boost::none);
  StreamReader reader(*s);
  boost::system::error_code ec;
  bhttp::read_header(reader, buf, p, ec);
  if (ec) {
    reg.Stop();
    if (ctx.Done()) return Fail(ctx.Err());
    return Fail(Errorf("streamclient: reading the answer: %s", ec.message()));
  }
  UpgradeAnswer out;
  out.status = static_cast<int>(p.get().result_int());
  for (const auto& f : p.get()) out.header.Add(std::string(f.name_string()), std::string(f.value()));
  if (out.status == 101) {
    reg.Stop();
    // The context may have ended just before Stop, with the socket already shut down; such a
    // connection isn't handed over.
    if (ctx.Done()) return Fail(ctx.Err());
    // The buffer may hold the new protocol's first bytes, read along with the head.
    out.conn = Prefixed(std::move(s), beast::buffers_to_string(buf.data()));
    return out;
  }
  // Any other answer: its body, up to the cap, then the connection goes.
  char chunk[16 << 10];
  while (!p.is_done() && out.body.size() < r.max_body) {
    // With max_body at 20000 the first round asks for 16384 bytes and the next for at most 3616.
    const size_t want = std::min(sizeof chunk, r.max_body - out.body.size());
    p.get().body().data = chunk;
    p.get().body().size = want;
    bhttp::read_some(reader, buf, p, ec);
    // need_buffer says that the chunk is full, which is the normal end of a round.
    if (ec == bhttp::error::need_buffer) ec = {};
    // Beast leaves the unused room in size: 16384 wanted and 16000 left means 384 bytes came. They
    // are kept even if the read then failed, and the answer is returned with what arrived.
    out.body.append(chunk, want - p.get().body().size);
    if (ec) break;
  }
  reg.Stop();
  return out;
}

}  // namespace quillmere::streamclient
