#include "transport/httpserver/server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "base/format.h"
#include "base/netaddr.h"
#include "base/strings.h"

namespace quillmere::httpserver {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace asio = boost::asio;

const Error kErrListenerClosed = Error::Fixed("httpserver: listener closed");
const Error kErrServerClosed = Error::Fixed("httpserver: server closed");

Result<size_t> Conn::Read(std::span<char> buf, std::optional<SteadyTime> deadline) {
  const int fd = Fd();
  for (;;) {
    int ms = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return Fail(http::kErrDeadline);
      ms = static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
    }
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, ms);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::Errno(errno));
    }
    if (n == 0) continue;
    ssize_t got = ::recv(fd, buf.data(), buf.size(), 0);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR || errno == EAGAIN) continue;
    return Fail(Error::Errno(errno));
  }
}

Status Conn::Write(std::string_view data) {
  const int fd = Fd();
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Errorf("httpserver: write: %w", Error::Errno(errno)));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

void Conn::Interrupt() { ::shutdown(Fd(), SHUT_RDWR); }

namespace {

// The point a limit of d from `from` ends at; none for no limit.
std::optional<SteadyTime> LimitFrom(SteadyTime from, Duration d) {
  if (d <= Duration::zero()) return std::nullopt;
  return from + std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
}

// The wall-clock time of a steady deadline, for streams that keep their deadline so.
std::optional<Time> WallTime(std::optional<SteadyTime> d) {
  if (!d) return std::nullopt;
  return Now() + std::chrono::duration_cast<Duration>(*d - std::chrono::steady_clock::now());
}

// A byte stream served as a connection.
class StreamAsConn final : public Conn {
 public:
  explicit StreamAsConn(std::unique_ptr<http::Stream> s) : s_(std::move(s)) {}
  ~StreamAsConn() override { (void)Close(); }
  int Fd() const override { return -1; }
  std::string RemoteAddr() const override { return s_->RemoteAddr(); }
  std::string LocalAddr() const override { return s_->LocalAddr(); }
  Status Close() override {
    if (!closed_.exchange(true)) s_->Close();
    return Ok();
  }
  Result<size_t> Read(std::span<char> buf, std::optional<SteadyTime> deadline) override {
    (void)s_->SetReadDeadline(WallTime(deadline));
    return s_->Read(buf);
  }
  Status Write(std::string_view data) override { return s_->Write(data); }
  void Interrupt() override { s_->Close(); }

 private:
  std::unique_ptr<http::Stream> s_;
  std::atomic<bool> closed_{false};
};

// A connection taken over by a handler; bytes the server had read past the request come
// first. Closing it ends a waiting read; the socket itself closes when the stream goes.
class HijackedStream final : public http::Stream {
 public:
  HijackedStream(std::unique_ptr<Conn> c, std::string rest) : c_(std::move(c)), rest_(std::move(rest)) {}
  ~HijackedStream() override { (void)c_->Close(); }
  Result<size_t> Read(std::span<char> buf) override {
    if (pos_ < rest_.size()) {
      size_t n = std::min(buf.size(), rest_.size() - pos_);
      std::memcpy(buf.data(), rest_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    if (closed_.load()) return size_t{0};
    std::optional<SteadyTime> d;
    {
      std::lock_guard lock(mu_);
      d = deadline_;
    }
    return c_->Read(buf, d);
  }
  Status Write(std::string_view data) override {
    if (closed_.load()) return Fail(Error::New("httpserver: write on a closed connection"));
    return c_->Write(data);
  }
  void Close() override {
    if (!closed_.exchange(true)) c_->Interrupt();
  }
  bool SetReadDeadline(std::optional<Time> t) override {
    std::lock_guard lock(mu_);
    deadline_.reset();
    if (t) {
      deadline_ = std::chrono::steady_clock::now() +
                  std::chrono::duration_cast<std::chrono::steady_clock::duration>(*t - Now());
    }
    return true;
  }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  std::string LocalAddr() const override { return c_->LocalAddr(); }

 private:
  std::unique_ptr<Conn> c_;
  std::string rest_;
  size_t pos_ = 0;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::optional<SteadyTime> deadline_;
};

std::string SockaddrText(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return net::JoinHostPort(host, std::to_string(ntohs(a->sin_port)));
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return net::JoinHostPort(host, std::to_string(ntohs(a->sin6_port)));
  }
  return "";
}

class TcpConn final : public Conn {
 public:
  TcpConn(int fd, std::string remote) : fd_(fd), remote_(std::move(remote)) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) local_ = SockaddrText(ss);
  }
  ~TcpConn() override { (void)Close(); }
  int Fd() const override { return fd_; }
  std::string RemoteAddr() const override { return remote_; }
  std::string LocalAddr() const override { return local_; }
  Status Close() override {
    if (closed_.exchange(true)) return Ok();
    if (::close(fd_) != 0) return Fail(Error::Errno(errno));
    return Ok();
  }

 private:
  int fd_;
  std::string remote_;
  std::string local_;
  std::atomic<bool> closed_{false};
};

// A connection shared between the accept loop and the thread that serves it.
class SharedConn final : public Conn {
 public:
  explicit SharedConn(std::shared_ptr<Conn> c) : c_(std::move(c)) {}
  int Fd() const override { return c_->Fd(); }
  std::string RemoteAddr() const override { return c_->RemoteAddr(); }
  std::string LocalAddr() const override { return c_->LocalAddr(); }
  Status Close() override { return c_->Close(); }
  Result<size_t> Read(std::span<char> buf, std::optional<SteadyTime> deadline) override {
    return c_->Read(buf, deadline);
  }
  Status Write(std::string_view data) override { return c_->Write(data); }
  void Interrupt() override { c_->Interrupt(); }

 private:
  std::shared_ptr<Conn> c_;
};

class TcpListener final : public Listener {
 public:
  TcpListener(int fd, int wake, std::string addr) : fd_(fd), wake_(wake), addr_(std::move(addr)) {}
  ~TcpListener() override {
    (void)Close();
    ::close(fd_);
    ::close(wake_);
  }
  Result<std::unique_ptr<Conn>> Accept() override {
    for (;;) {
      if (closed_.load()) return Fail(kErrListenerClosed);
      pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
      int n = ::poll(fds, 2, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Errorf("httpserver: accept: %w", Error::Errno(errno)));
      }
      if (closed_.load()) return Fail(kErrListenerClosed);
      sockaddr_storage ss{};
      socklen_t len = sizeof ss;
      int c = ::accept4(fd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        return Fail(Errorf("httpserver: accept: %w", Error::Errno(errno)));
      }
      return std::unique_ptr<Conn>(new TcpConn(c, SockaddrText(ss)));
    }
  }
  Status Close() override {
    if (closed_.exchange(true)) return Ok();
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    ::shutdown(fd_, SHUT_RDWR);
    return Ok();
  }
  std::string Addr() const override { return addr_; }

 private:
  int fd_, wake_;
  std::string addr_;
  std::atomic<bool> closed_{false};
};

// A blocking connection read with a deadline, in the shape Beast's synchronous parser reads.
class ConnStream {
 public:
  explicit ConnStream(Conn& c) : c_(c) {}
  void SetDeadline(std::optional<SteadyTime> d) { deadline_ = d; }

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers); ++it) {
      asio::mutable_buffer b = *it;
      if (b.size() == 0) continue;
      Result<size_t> n = c_.Read(std::span(static_cast<char*>(b.data()), b.size()), deadline_);
      if (!n) {
        ec = Is(n.error(), http::kErrDeadline) ? boost::system::error_code(beast::error::timeout)
                                               : boost::system::error_code(asio::error::connection_reset);
        return 0;
      }
      if (*n == 0) ec = asio::error::eof;
      return *n;
    }
    return 0;
  }
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

  // Waits until bytes can be read, the deadline passes (timeout) or the peer goes. A
  // stream without a socket cannot be waited on without reading: its next read waits.
  bool WaitReadable(boost::system::error_code& ec) {
    const int fd = c_.Fd();
    if (fd < 0) return true;
    for (;;) {
      int ms = -1;
      if (deadline_) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
          ec = beast::error::timeout;
          return false;
        }
        ms = static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
      }
      pollfd p{fd, POLLIN, 0};
      int n = ::poll(&p, 1, ms);
      if (n < 0) {
        if (errno == EINTR) continue;
        ec = boost::system::error_code(errno, boost::system::system_category());
        return false;
      }
      if (n > 0) return true;
    }
  }

 private:
  Conn& c_;
  std::optional<SteadyTime> deadline_;
};

bool BodyAllowed(int status) { return !((status >= 100 && status < 200) || status == 204 || status == 304); }

constexpr size_t kBufferSize = 32 * 1024;

// The answer of one request, written to the connection. The header goes out with the
// first flush; an answer that ends before kBufferSize bytes gets its Content-Length, a
// longer one without it is chunked.
class ConnWriter final : public http::ResponseWriter {
 public:
  ConnWriter(Conn& c, bool head, bool http11, bool keep_alive)
      : c_(c), head_(head), http11_(http11), close_after_(!keep_alive) {}

  http::Header& Headers() override { return header_; }

  void WriteHeader(int status) override {
    if (status_ != 0) return;
    if (status < 100 || status > 999) status = 500;
    status_ = status;
    sent_ = header_;
  }

  Status Write(std::string_view data) override {
    if (err_) return Fail(err_);
    if (status_ == 0) WriteHeader(200);
    if (!BodyAllowed(status_)) return Fail(Error::New("http: request method or response status code does not allow body"));
    if (committed_ && mode_ == Mode::kLength && written_ + static_cast<int64_t>(data.size()) > declared_)
      return Fail(Error::New("http: wrote more than the declared Content-Length"));
    written_ += static_cast<int64_t>(data.size());
    if (head_) return Ok();
    if (!committed_) {
      pending_body_.append(data);
      if (pending_body_.size() >= kBufferSize) {
        Commit(false);
        return Send();
      }
      return Ok();
    }
    AppendBody(data);
    if (out_.size() >= kBufferSize) return Send();
    return Ok();
  }

  void Flush() override {
    if (err_) return;
    if (status_ == 0) WriteHeader(200);
    if (!committed_) Commit(false);
    (void)Send();
  }

  Result<int64_t> SendFile(int fd, int64_t offset, int64_t count) override {
    if (status_ == 0) WriteHeader(200);
    if (!committed_ && sent_.Has("Content-Length")) Commit(false);
    if (!committed_ || mode_ != Mode::kLength || head_ || !BodyAllowed(status_) || c_.Fd() < 0)
      return ResponseWriter::SendFile(fd, offset, count);
    if (err_) return Fail(err_);
    if (written_ + count > declared_) return Fail(Error::New("http: wrote more than the declared Content-Length"));
    TRY(Send());
    off_t off = offset;
    int64_t done = 0;
    while (done < count) {
      ssize_t n = ::sendfile(c_.Fd(), fd, &off, static_cast<size_t>(std::min<int64_t>(count - done, 1 << 30)));
      if (n < 0) {
        if (errno == EINTR) continue;
        err_ = Errorf("httpserver: write: %w", Error::Errno(errno));
        return Fail(err_);
      }
      if (n == 0) return Fail(kUnexpectedEOF);
      done += n;
      written_ += n;
    }
    return done;
  }

  Result<std::unique_ptr<http::Stream>> Hijack() override {
    if (status_ != 0 || committed_ || hijacked_ || !hijack_) return Fail(http::kErrNotHijackable);
    std::unique_ptr<http::Stream> s = TRY(hijack_());
    hijacked_ = true;
    return s;
  }
  void SetHijack(std::function<Result<std::unique_ptr<http::Stream>>()> f) { hijack_ = std::move(f); }
  bool hijacked() const { return hijacked_; }

  // After the handler: sends what remains and ends the body.
  void Finish() {
    if (err_ || hijacked_) return;
    if (status_ == 0) WriteHeader(200);
    if (!committed_) Commit(true);
    if (mode_ == Mode::kChunked) out_ += "0\r\n\r\n";
    if (mode_ == Mode::kLength && !head_ && written_ < declared_) close_after_ = true;
    (void)Send();
  }

  void SetClose() { close_after_ = true; }
  bool close_after() const { return close_after_ || err_ || mode_ == Mode::kClose; }
  bool committed() const { return committed_; }

 private:
  enum class Mode { kNone, kLength, kChunked, kClose };

  void Commit(bool final) {
    committed_ = true;
    bool body = BodyAllowed(status_);
    if (body && !sent_.Has("Content-Type") && !pending_body_.empty() && !sent_.Has("Transfer-Encoding"))
      sent_.Set("Content-Type", http::DetectContentType(pending_body_));
    if (!sent_.Has("Date")) sent_.Set("Date", http::FormatHTTPDate(Now()));
    if (!body) {
      mode_ = Mode::kNone;
      if (status_ == 204) sent_.Del("Content-Length");
      sent_.Del("Transfer-Encoding");
    } else if (sent_.Has("Content-Length")) {
      int64_t n = -1;
      std::string v(strings::TrimSpace(sent_.Get("Content-Length")));
      try {
        size_t used = 0;
        n = std::stoll(v, &used);
        if (used != v.size()) n = -1;
      } catch (...) {
        n = -1;
      }
      if (n < 0) {
        sent_.Del("Content-Length");
        mode_ = http11_ && !head_ ? Mode::kChunked : Mode::kClose;
      } else {
        mode_ = Mode::kLength;
        declared_ = n;
      }
    } else if (final && !(head_ && written_ == 0)) {
      sent_.Set("Content-Length", std::to_string(written_));
      mode_ = Mode::kLength;
      declared_ = written_;
    } else if (head_) {
      mode_ = Mode::kNone;
    } else if (http11_) {
      sent_.Set("Transfer-Encoding", "chunked");
      mode_ = Mode::kChunked;
    } else {
      mode_ = Mode::kClose;
    }
    if (head_) mode_ = mode_ == Mode::kLength ? Mode::kLength : Mode::kNone;
    if (mode_ == Mode::kClose) close_after_ = true;
    if (close_after_) sent_.Set("Connection", "close");
    else if (!http11_) sent_.Set("Connection", "keep-alive");

    out_ += Sprintf("HTTP/1.1 %d %s\r\n", status_, http::StatusText(status_));
    for (const auto& [k, v] : sent_.Entries()) {
      // Line breaks in a value would start a new header field: keep them out.
      if (v.find_first_of("\r\n") != std::string::npos) continue;
      out_ += k;
      out_ += ": ";
      out_ += v;
      out_ += "\r\n";
    }
    out_ += "\r\n";
    if (!head_ && body && !pending_body_.empty()) {
      std::string b = std::move(pending_body_);
      pending_body_.clear();
      if (mode_ == Mode::kLength && static_cast<int64_t>(b.size()) > declared_) {
        b.resize(static_cast<size_t>(declared_));
        err_ = Error::New("http: wrote more than the declared Content-Length");
      }
      AppendBody(b);
    }
  }

  void AppendBody(std::string_view data) {
    if (data.empty()) return;
    if (mode_ == Mode::kChunked) {
      out_ += Sprintf("%x\r\n", data.size());
      out_ += data;
      out_ += "\r\n";
    } else {
      out_ += data;
    }
  }

  Status Send() {
    if (err_) return Fail(err_);
    if (out_.empty()) return Ok();
    Status st = c_.Write(out_);
    out_.clear();
    if (!st) err_ = st.error();
    return st;
  }

  Conn& c_;
  bool head_, http11_;
  bool close_after_;
  bool hijacked_ = false;
  std::function<Result<std::unique_ptr<http::Stream>>()> hijack_;
  http::Header header_, sent_;
  int status_ = 0;
  bool committed_ = false;
  Mode mode_ = Mode::kNone;
  int64_t declared_ = -1, written_ = 0;
  std::string pending_body_, out_;
  Error err_;
};

using Parser = bhttp::request_parser<bhttp::buffer_body>;

class ParserBody final : public http::BodyReader {
 public:
  ParserBody(ConnStream& s, beast::flat_buffer& buf, Parser& p, Conn& c, bool expect_continue)
      : s_(s), buf_(buf), p_(p), c_(c), expect_continue_(expect_continue) {}

  Result<size_t> Read(std::span<char> out) override {
    if (p_.is_done() || out.empty()) return size_t{0};
    if (err_) return Fail(err_);
    if (expect_continue_ && !continue_sent_) {
      continue_sent_ = true;
      if (Status st = c_.Write("HTTP/1.1 100 Continue\r\n\r\n"); !st) {
        err_ = st.error();
        return Fail(err_);
      }
    }
    for (;;) {
      if (idle_) s_.SetDeadline(std::chrono::steady_clock::now() + *idle_);
      p_.get().body().data = out.data();
      p_.get().body().size = out.size();
      boost::system::error_code ec;
      bhttp::read_some(s_, buf_, p_, ec);
      if (ec == bhttp::error::need_buffer) ec = {};
      size_t n = out.size() - p_.get().body().size;
      if (ec) {
        err_ = ec == beast::error::timeout ? Error::New("http: request body read timed out")
                                           : Errorf("http: reading the request body: %s", ec.message());
        if (n > 0) return n;
        return Fail(err_);
      }
      if (n > 0 || p_.is_done()) return n;
    }
  }

  bool SetIdleLimit(Duration d) override {
    idle_ = std::chrono::duration_cast<std::chrono::steady_clock::duration>(d);
    return true;
  }

  bool done() const { return p_.is_done(); }
  bool continue_pending() const { return expect_continue_ && !continue_sent_; }

 private:
  ConnStream& s_;
  beast::flat_buffer& buf_;
  Parser& p_;
  Conn& c_;
  bool expect_continue_;
  bool continue_sent_ = false;
  Error err_;
  std::optional<std::chrono::steady_clock::duration> idle_;  // the per-read limit, once set
};

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  struct ConnState {
    uint64_t id;
    Conn* conn;  // none once the connection is being closed or was taken over
    bool idle = false;
    bool linger = false;     // the last request's body was left unread (only its thread reads it)
    CancelCauseFunc cancel;  // of the running request
  };

  Options opts;
  http::Handler handler;
  std::mutex mu;
  std::condition_variable cv;
  std::map<uint64_t, ConnState*> conns;
  uint64_t next_id = 1;
  bool shutting_down = false;
  Listener* listener = nullptr;
  int epfd = -1, wake = -1;
  std::thread watcher;

  // Cancels the context of a running request whose client went away.
  void Watch() {
    epoll_event evs[64];
    for (;;) {
      int n = epoll_wait(epfd, evs, 64, -1);
      if (n < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (int i = 0; i < n; ++i) {
        uint64_t id = evs[i].data.u64;
        if (id == 0) return;  // the wake-up: the server is gone
        CancelCauseFunc cancel;
        {
          std::lock_guard lk(mu);
          auto it = conns.find(id);
          if (it != conns.end()) cancel = it->second->cancel;
        }
        if (cancel) cancel(Error::New("httpserver: the client went away"));
      }
    }
  }

  void Log(std::string_view msg) {
    if (opts.error_log) opts.error_log(msg);
  }

  void ServeConn(std::unique_ptr<Conn> c, ConnState* st);
  bool ServeRequest(std::unique_ptr<Conn>& owner, ConnState* st, ConnStream& stream, beast::flat_buffer& buf,
                    bool first);
};

Server::Server(Options opts, http::Handler handler) : opts_(std::move(opts)), impl_(std::make_shared<Impl>()) {
  impl_->opts = opts_;
  impl_->handler = std::move(handler);
  impl_->epfd = epoll_create1(EPOLL_CLOEXEC);
  impl_->wake = eventfd(0, EFD_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = 0;
  epoll_ctl(impl_->epfd, EPOLL_CTL_ADD, impl_->wake, &ev);
  impl_->watcher = std::thread([impl = impl_.get()] { impl->Watch(); });
}

Server::~Server() {
  Close();
  {
    std::unique_lock lk(impl_->mu);
    impl_->cv.wait(lk, [&] { return impl_->conns.empty(); });
  }
  uint64_t one = 1;
  (void)!::write(impl_->wake, &one, sizeof one);
  impl_->watcher.join();
  ::close(impl_->epfd);
  ::close(impl_->wake);
}

Result<std::unique_ptr<Listener>> Listen(std::string_view addr) {
  net::HostPort hp = TRY_WRAP(net::SplitHostPort(addr), "httpserver: listen %q: %w", addr);
  addrinfo hints{};
  hints.ai_family = hp.host.empty() ? AF_INET6 : AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string port = hp.port.empty() ? "0" : hp.port;
  int rc = getaddrinfo(hp.host.empty() ? nullptr : hp.host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0) return Fail(Errorf("httpserver: listen %q: %s", addr, gai_strerror(rc)));
  Error last;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last = Error::Errno(errno);
      continue;
    }
    int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && hp.host.empty()) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0 || ::listen(fd, 4096) != 0) {
      last = Error::Errno(errno);
      ::close(fd);
      continue;
    }
    freeaddrinfo(res);
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    int wake = eventfd(0, EFD_CLOEXEC);
    return std::unique_ptr<Listener>(new TcpListener(fd, wake, SockaddrText(ss)));
  }
  freeaddrinfo(res);
  return Fail(Errorf("httpserver: listen %q: %w", addr, last ? last : Error::New("no address")));
}

Status Server::ListenAndServe() {
  std::unique_ptr<Listener> l = TRY(Listen(opts_.addr));
  return Serve(*l);
}

Status Server::Serve(Listener& l) {
  {
    std::lock_guard lk(impl_->mu);
    if (impl_->shutting_down) {
      (void)l.Close();
      return Fail(kErrServerClosed);
    }
    impl_->listener = &l;
  }
  auto done = [&] {
    std::lock_guard lk(impl_->mu);
    impl_->listener = nullptr;
  };
  Duration backoff{0};
  for (;;) {
    Result<std::unique_ptr<Conn>> c = l.Accept();
    if (!c) {
      bool closing;
      {
        std::lock_guard lk(impl_->mu);
        closing = impl_->shutting_down;
      }
      if (closing || Is(c.error(), kErrListenerClosed)) {
        done();
        (void)l.Close();
        return Fail(closing ? kErrServerClosed : c.error());
      }
      // Out of descriptors and the like: wait a little and go on.
      backoff = backoff == Duration{0} ? milliseconds(5) : std::min<Duration>(backoff * 2, seconds(1));
      impl_->Log(Sprintf("http: Accept error: %v; retrying in %v", c.error(), backoff));
      std::this_thread::sleep_for(backoff);
      continue;
    }
    backoff = Duration{0};
    std::shared_ptr<Conn> conn(std::move(*c));
    auto* st = new Impl::ConnState{0, conn.get(), false, false, nullptr};
    {
      std::lock_guard lk(impl_->mu);
      st->id = impl_->next_id++;
      impl_->conns[st->id] = st;
    }
    try {
      std::thread([impl = impl_, conn, st]() mutable {
        std::unique_ptr<Conn> owned(new SharedConn(std::move(conn)));
        impl->ServeConn(std::move(owned), st);
      }).detach();
    } catch (const std::system_error& e) {
      // No thread to serve it (the system's limit): the client is turned away.
      impl_->Log(Sprintf("http: cannot serve %s: %s", conn->RemoteAddr(), e.what()));
      (void)conn->Close();
      std::lock_guard lk(impl_->mu);
      impl_->conns.erase(st->id);
      delete st;
      impl_->cv.notify_all();
    }
  }
}

void Server::ServeConnection(std::unique_ptr<Conn> c) {
  auto* st = new Impl::ConnState{0, c.get(), false, false, nullptr};
  {
    std::lock_guard lk(impl_->mu);
    st->id = impl_->next_id++;
    impl_->conns[st->id] = st;
  }
  impl_->ServeConn(std::move(c), st);
}

namespace {

// The connection ends with the client's body unread (an answer given before the body, a
// refusal): closing at once would reset it, and a client still sending would lose the answer
// before reading it. What still arrives is read and dropped until the client closes, for two
// seconds at most.
void LingerClose(int fd) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  char sink[16384];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return;
    if (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) <= 0) return;
  }
}

}  // namespace

void Server::Impl::ServeConn(std::unique_ptr<Conn> c, ConnState* st) {
  int one = 1;
  if (c->Fd() >= 0) setsockopt(c->Fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  const std::string remote = c->RemoteAddr();
  ConnStream stream(*c);
  beast::flat_buffer buf;
  bool first = true;
  for (;;) {
    try {
      if (!ServeRequest(c, st, stream, buf, first)) break;
    } catch (const std::exception& e) {
      Log(Sprintf("http: serving %s: %s", remote, e.what()));
      break;
    }
    first = false;
  }
  {
    std::lock_guard lk(mu);
    st->conn = nullptr;
  }
  if (c) {  // not taken over by a handler
    if (c->Fd() >= 0) {
      ::shutdown(c->Fd(), SHUT_WR);
      if (st->linger) LingerClose(c->Fd());
    }
    (void)c->Close();
    c.reset();
  }
  std::lock_guard lk(mu);
  conns.erase(st->id);
  delete st;
  cv.notify_all();
}

// Serves one request of the connection; false when the connection must end.
bool Server::Impl::ServeRequest(std::unique_ptr<Conn>& owner, ConnState* st, ConnStream& stream,
                                beast::flat_buffer& buf, bool first) {
  Conn& c = *owner;
  const int fd = c.Fd();
  // Wait for the request's first byte: the idle limit between requests, the header limit
  // for the first one.
  {
    std::lock_guard lk(mu);
    if (shutting_down) return false;
    st->idle = true;
  }
  if (buf.size() == 0) {
    Duration wait = first ? opts.read_header_timeout : opts.idle_timeout;
    std::optional<SteadyTime> until = LimitFrom(std::chrono::steady_clock::now(), wait);
    if (fd >= 0) {
      stream.SetDeadline(until);
      boost::system::error_code ec;
      if (!stream.WaitReadable(ec)) return false;
    } else {
      // A stream is waited on by reading its first bytes.
      auto room = buf.prepare(16384);
      Result<size_t> n = c.Read(std::span(static_cast<char*>(room.data()), room.size()), until);
      if (!n || *n == 0) return false;
      buf.commit(*n);
    }
  }
  {
    std::lock_guard lk(mu);
    if (shutting_down && buf.size() == 0) {
      // Closed while idle: a request may have just arrived; serve it only when its bytes
      // are already here.
      pollfd p{fd, POLLIN, 0};
      if (fd < 0 || ::poll(&p, 1, 0) <= 0) return false;
    }
    st->idle = false;
  }
  auto start = std::chrono::steady_clock::now();
  Parser parser;
  parser.header_limit(static_cast<uint32_t>(opts.max_header_bytes));
  parser.body_limit(boost::none);
  stream.SetDeadline(LimitFrom(start, opts.read_header_timeout));
  boost::system::error_code ec;
  bhttp::read_header(stream, buf, parser, ec);
  if (ec) {
    if (ec == bhttp::error::header_limit) {
      (void)c.Write("HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
                        "Connection: close\r\n\r\n431 Request Header Fields Too Large");
    } else if (ec != asio::error::eof && ec != beast::error::timeout && ec != bhttp::error::end_of_stream &&
               ec != asio::error::connection_reset) {
      (void)c.Write("HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                        "Connection: close\r\n\r\n400 Bad Request");
    }
    return false;
  }
  stream.SetDeadline(LimitFrom(start, opts.read_timeout));
  auto& msg = parser.get();

  http::Request r;
  r.method = std::string(msg.method_string());
  r.target = std::string(msg.target());
  Result<Url> u = http::ParseRequestTarget(r.target);
  if (!u) {
    (void)c.Write("HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                      "Connection: close\r\n\r\n400 Bad Request: malformed request target");
    return false;
  }
  r.url = std::move(*u);
  bool http11 = msg.version() >= 11;
  r.proto = msg.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
  for (const auto& f : msg) r.header.Add(std::string(f.name_string()), std::string(f.value()));
  if (http11 && !r.header.Has("Host")) {
    (void)c.Write("HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                      "Connection: close\r\n\r\n400 Bad Request: missing required Host header");
    return false;
  }
  r.host = r.url.has_authority ? r.url.host : r.header.Get("Host");
  if (auto cl = parser.content_length()) r.content_length = static_cast<int64_t>(*cl);
  else if (!parser.chunked()) r.content_length = 0;
  r.remote_addr = c.RemoteAddr();
  r.local_addr = c.LocalAddr();
  bool expect = http11 && strings::EqualFold(r.header.Get("Expect"), "100-continue");
  auto body = std::make_shared<ParserBody>(stream, buf, parser, c, expect);
  r.body = body;
  auto [ctx, cancel] = WithCancelCause(opts.base_context);
  r.ctx = ctx;

  {
    std::lock_guard lk(mu);
    st->cancel = cancel;
  }
  bool watched = false;
  if (fd >= 0) {
    epoll_event ev{};
    ev.events = EPOLLRDHUP | EPOLLONESHOT;
    ev.data.u64 = st->id;
    watched = epoll_ctl(epfd, EPOLL_CTL_ADD, fd, &ev) == 0;
  }

  ConnWriter w(c, r.method == "HEAD", http11, parser.keep_alive());
  w.SetHijack([&]() -> Result<std::unique_ptr<http::Stream>> {
    if (watched) {
      epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
      watched = false;
    }
    {
      std::lock_guard lk(mu);
      st->conn = nullptr;
      st->cancel = nullptr;
    }
    std::string rest = beast::buffers_to_string(buf.data());
    buf.consume(buf.size());
    return std::unique_ptr<http::Stream>(new HijackedStream(std::move(owner), std::move(rest)));
  });
  bool aborted = false;
  try {
    handler(w, r);
  } catch (const http::AbortHandler&) {
    aborted = true;
  } catch (const std::exception& e) {
    Log(Sprintf("http: panic serving %s: %s", r.remote_addr, e.what()));
    aborted = true;
  } catch (...) {
    Log(Sprintf("http: panic serving %s: unknown exception", r.remote_addr));
    aborted = true;
  }
  if (watched) epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
  if (w.hijacked()) {
    cancel(kCanceled);
    return false;
  }
  {
    std::lock_guard lk(mu);
    st->cancel = nullptr;
    if (shutting_down) w.SetClose();
  }
  if (aborted) {
    cancel(kCanceled);
    return false;
  }
  if (body->continue_pending() && !body->done()) w.SetClose();
  w.Finish();
  cancel(kCanceled);
  // What the handler left of the body is read and dropped, up to a limit, so that the
  // connection can carry the next request.
  if (!w.close_after() && !body->done()) {
    char sink[16384];
    size_t total = 0;
    while (!body->done() && total < 256 * 1024) {
      Result<size_t> n = body->Read(sink);
      if (!n || *n == 0) break;
      total += *n;
    }
  }
  if (!body->done() && !body->continue_pending()) st->linger = true;
  return !w.close_after() && body->done();
}

Status Server::Shutdown(const Context& ctx) {
  std::unique_lock lk(impl_->mu);
  impl_->shutting_down = true;
  if (impl_->listener) (void)impl_->listener->Close();
  for (;;) {
    for (auto& [id, st] : impl_->conns)
      if (st->idle && st->conn) st->conn->Interrupt();
    if (impl_->conns.empty()) return Ok();
    if (ctx.Done()) break;
    // Idle connections are looked at again now and then: a connection that finished its
    // request after the first pass closes by itself, the others are waited for.
    impl_->cv.wait_for(lk, std::chrono::milliseconds(50));
  }
  Error err = ctx.Err();
  for (auto& [id, st] : impl_->conns) {
    if (st->cancel) st->cancel(Error::New("httpserver: server stopped"));
    if (st->conn) st->conn->Interrupt();
  }
  impl_->cv.wait(lk, [&] { return impl_->conns.empty(); });
  return Fail(err);
}

void Server::Close() {
  std::lock_guard lk(impl_->mu);
  impl_->shutting_down = true;
  if (impl_->listener) (void)impl_->listener->Close();
  for (auto& [id, st] : impl_->conns) {
    if (st->cancel) st->cancel(Error::New("httpserver: server closed"));
    if (st->conn) st->conn->Interrupt();
  }
}

std::unique_ptr<Conn> StreamConn(std::unique_ptr<http::Stream> s) {
  return std::unique_ptr<Conn>(new StreamAsConn(std::move(s)));
}

}  // namespace quillmere::httpserver
