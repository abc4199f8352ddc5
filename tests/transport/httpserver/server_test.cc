#include "transport/httpserver/server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/format.h"
#include "testing/httpclient.h"

namespace quillmere::httpserver {
namespace {

// A one-shot signal between the test and a handler.
class Signal {
 public:
  void Notify() {
    std::lock_guard lk(mu_);
    done_ = true;
    cv_.notify_all();
  }
  bool Wait(int ms = 5000) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return done_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
};

struct Running {
  std::unique_ptr<Server> server;
  std::unique_ptr<Listener> listener;
  std::string addr;
  std::thread thread;
  Status served;
  Running(Options o, http::Handler h) {
    server = std::make_unique<Server>(std::move(o), std::move(h));
    listener = std::move(*Listen("127.0.0.1:0"));
    addr = listener->Addr();
    thread = std::thread([this] { served = server->Serve(*listener); });
  }
  ~Running() {
    if (thread.joinable()) {
      server->Close();
      thread.join();
    }
  }
  Status Shutdown(Duration d) {
    auto [ctx, cancel] = WithTimeout(Context(), d);
    Status st = server->Shutdown(ctx);
    thread.join();
    return st;
  }
};

TEST(Server, KeepAlivePipeliningAndFraming) {
  Running run({}, [](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/big") {
      for (int i = 0; i < 100; ++i) (void)w.Write(std::string(1000, 'a' + i % 26));
      return;
    }
    Result<std::string> body = r.ReadBody(1 << 20);
    (void)w.Write(r.method + " " + r.target + " " + (body ? *body : "ERR"));
  });
  int fd = testing::Dial(run.addr);
  ASSERT_GE(fd, 0);
  // Two requests in one write, the second with a chunked body.
  ASSERT_TRUE(testing::SendRaw(fd,
                               "GET /a?x=1 HTTP/1.1\r\nHost: h\r\n\r\n"
                               "POST /b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                               "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  auto a = testing::ReadResponse(fd);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->body, "GET /a?x=1 ");
  EXPECT_EQ(a->header.Get("Content-Length"), "11");
  EXPECT_EQ(a->header.Get("Content-Type"), "text/plain; charset=utf-8");  // sniffed
  EXPECT_TRUE(a->header.Has("Date"));
  auto b = testing::ReadResponse(fd);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->body, "POST /b abcde");
  // A long answer without a length is chunked on the same connection.
  ASSERT_TRUE(testing::SendRaw(fd, "GET /big HTTP/1.1\r\nHost: h\r\n\r\n"));
  auto big = testing::ReadResponse(fd);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->header.Get("Transfer-Encoding"), "chunked");
  EXPECT_EQ(big->body.size(), 100000u);
  ::close(fd);
}

// The last chunk's header of a body, then its end one byte at a time, each read by the
// server on its own: the request is served (the HTTP parser once asserted that five bytes
// follow that header again, ending the whole server on the fourth).
TEST(Server, TheLastChunkEndingAByteAtATimeIsServed) {
  Running run({}, [](http::ResponseWriter& w, http::Request& r) {
    Result<std::string> body = r.ReadBody(1 << 20);
    (void)w.Write(body ? "body [" + *body + "]" : "ERR");
  });
  int fd = testing::Dial(run.addr);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testing::SendRaw(fd, "POST /b HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n"));
  for (const char* last : {"\r", "\n"}) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ASSERT_TRUE(testing::SendRaw(fd, last));
  }
  auto a = testing::ReadResponse(fd);
  ASSERT_TRUE(a.has_value());
  EXPECT_EQ(a->body, "body []");
  ::close(fd);
}

// An answer given before the body was read reaches a client still sending a large body,
// whether the connection was to close after the request or could have carried another one.
TEST(Server, AnAnswerBeforeTheBodyReachesAClientStillSendingIt) {
  Running run({}, [](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(413);
    (void)w.Write("too large");
  });
  const std::string body(32 << 20, 'x');
  Result<testing::HttpResponse> closing = testing::Do(run.addr, "POST", "/", {}, body);
  ASSERT_TRUE(closing.has_value()) << closing.error().Message();
  EXPECT_EQ(closing->status, 413);
  EXPECT_EQ(closing->body, "too large");
  // Kept alive, the server drops only so much of an unread body before it ends the connection.
  int fd = testing::Dial(run.addr);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testing::SendRaw(fd, Sprintf("POST / HTTP/1.1\r\nHost: h\r\nContent-Length: %d\r\n\r\n", body.size()) + body));
  Result<testing::HttpResponse> kept = testing::ReadResponse(fd);
  ASSERT_TRUE(kept.has_value()) << kept.error().Message();
  EXPECT_EQ(kept->status, 413);
  EXPECT_TRUE(testing::PeerClosed(fd, 5000));
  ::close(fd);
}

TEST(Server, ExpectContinueAndHeaderLimit) {
  Options o;
  o.max_header_bytes = 1024;
  Running run(o, [](http::ResponseWriter& w, http::Request& r) {
    Result<std::string> body = r.ReadBody(1 << 20);
    (void)w.Write(body ? *body : "ERR");
  });
  int fd = testing::Dial(run.addr);
  ASSERT_TRUE(testing::SendRaw(fd, "PUT /x HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  auto cont = testing::ReadResponse(fd);
  ASSERT_TRUE(cont.has_value());
  EXPECT_EQ(cont->status, 100);
  ASSERT_TRUE(testing::SendRaw(fd, "hello"));
  auto r = testing::ReadResponse(fd);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "hello");
  ::close(fd);

  auto big = testing::Do(run.addr, "GET", "/", {"X-Big: " + std::string(2000, 'x')});
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->status, 431);

  auto bad = testing::Do(run.addr, "GET", "/a b");
  ASSERT_TRUE(bad.has_value());
  EXPECT_EQ(bad->status, 400);

  int nohost = testing::Dial(run.addr);
  ASSERT_TRUE(testing::SendRaw(nohost, "GET / HTTP/1.1\r\n\r\n"));
  auto missing = testing::ReadResponse(nohost);
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(missing->status, 400);
  ::close(nohost);
}

TEST(Server, ClientThatGoesAwayCancelsTheRequest) {
  Signal started, cancelled;
  Running run({}, [&](http::ResponseWriter&, http::Request& r) {
    started.Notify();
    r.ctx.Wait();
    cancelled.Notify();
  });
  int fd = testing::Dial(run.addr);
  ASSERT_TRUE(testing::SendRaw(fd, "GET /stream HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(started.Wait());
  ::close(fd);
  EXPECT_TRUE(cancelled.Wait());
}

TEST(Server, ShutdownDrainsRunningRequestsAndClosesIdleOnes) {
  Signal started, release;
  Running run({}, [&](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/slow") {
      started.Notify();
      release.Wait();
    }
    (void)w.Write("done");
  });
  int idle = testing::Dial(run.addr);
  ASSERT_TRUE(testing::SendRaw(idle, "GET /quick HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(testing::ReadResponse(idle).has_value());

  int busy = testing::Dial(run.addr);
  ASSERT_TRUE(testing::SendRaw(busy, "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(started.Wait());
  std::thread stopper([&] {
    auto [ctx, cancel] = WithTimeout(Context(), seconds(10));
    EXPECT_TRUE(run.server->Shutdown(ctx).has_value());
  });
  EXPECT_TRUE(testing::PeerClosed(idle, 5000));  // the idle connection is closed
  release.Notify();
  auto r = testing::ReadResponse(busy);  // the running request still gets its answer
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "done");
  EXPECT_EQ(r->header.Get("Connection"), "close");
  stopper.join();
  run.thread.join();
  EXPECT_TRUE(Is(run.served.error(), kErrServerClosed));
  ::close(idle);
  ::close(busy);
}

TEST(Server, ShutdownPastItsTimeCancelsWhatRemains) {
  Signal started;
  Running run({}, [&](http::ResponseWriter& w, http::Request& r) {
    started.Notify();
    r.ctx.Wait();  // a stream that only ends with its context
    (void)w.Write("bye");
  });
  int fd = testing::Dial(run.addr);
  ASSERT_TRUE(testing::SendRaw(fd, "GET /events HTTP/1.1\r\nHost: h\r\n\r\n"));
  ASSERT_TRUE(started.Wait());
  Status st = run.Shutdown(milliseconds(100));
  EXPECT_TRUE(Is(st.error(), kDeadlineExceeded));
  ::close(fd);
}

TEST(Server, SlowHeaderIsDropped) {
  Options o;
  o.read_header_timeout = milliseconds(100);
  Running run(o, [](http::ResponseWriter& w, http::Request&) { (void)w.Write("x"); });
  int fd = testing::Dial(run.addr);
  ASSERT_TRUE(testing::SendRaw(fd, "GET / HTTP/1.1\r\nHo"));
  EXPECT_TRUE(testing::PeerClosed(fd, 5000));
  ::close(fd);
}

TEST(Server, AbortDropsTheConnectionSilently) {
  std::vector<std::string> logged;
  std::mutex mu;
  Options o;
  o.error_log = [&](std::string_view m) {
    std::lock_guard lk(mu);
    logged.emplace_back(m);
  };
  Running run(o, [](http::ResponseWriter&, http::Request& r) {
    if (r.url.path == "/abort") throw http::AbortHandler{};
    throw std::runtime_error("escaped");
  });
  EXPECT_FALSE(testing::Do(run.addr, "GET", "/abort").has_value());
  EXPECT_FALSE(testing::Do(run.addr, "GET", "/crash").has_value());
  run.Shutdown(seconds(5));
  std::lock_guard lk(mu);
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("escaped"), std::string::npos);
}


}  // namespace
}  // namespace quillmere::httpserver

namespace quillmere::httpserver {
namespace {

TEST(Server, LongStreamsDoNotStarveShortRequests) {
  std::atomic<int> streaming{0};
  Running run({}, [&](http::ResponseWriter& w, http::Request& r) {
    if (r.url.path == "/events") {
      // Counted before the first bytes leave: the client reads them as the sign the stream runs.
      ++streaming;
      w.Headers().Set("Content-Type", "text/event-stream");
      (void)w.Write(": hello\n\n");
      w.Flush();
      r.ctx.Wait();
      return;
    }
    (void)w.Write("quick");
  });
  std::vector<int> streams;
  for (int i = 0; i < 300; ++i) {
    int fd = testing::Dial(run.addr);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(testing::SendRaw(fd, "GET /events HTTP/1.1\r\nHost: h\r\n\r\n"));
    streams.push_back(fd);
  }
  for (int fd : streams) {
    char buf[64];
    ASSERT_GT(::recv(fd, buf, sizeof buf, 0), 0);  // each stream has started
  }
  auto r = testing::Do(run.addr, "GET", "/quick");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->body, "quick");
  EXPECT_EQ(streaming.load(), 300);
  for (int fd : streams) ::close(fd);
  EXPECT_TRUE(run.Shutdown(seconds(10)).has_value());  // the streams ended with their clients
}


// A handler takes its connection over after writing a 101 itself: the bytes the client sent
// after the request come out of the stream first, and the server neither answers nor closes
// the connection. A byte stream served as a connection shows its own addresses.
TEST(Server, HijackedConnectionsAndStreamConnections) {
  std::unique_ptr<http::Stream> held;
  Signal took;
  Running r(Options{}, [&](http::ResponseWriter& w, http::Request& req) {
    if (req.url.path == "/plain") return (void)w.Write("ok");
    Result<std::unique_ptr<http::Stream>> s = w.Hijack();
    ASSERT_TRUE(s);
    EXPECT_FALSE(w.Hijack()) << "once only";
    (void)(*s)->Write("HTTP/1.1 101 Switching Protocols\r\n\r\n");
    held = std::move(*s);
    took.Notify();
  });
  int fd = testing::Dial(r.addr);
  ASSERT_GE(fd, 0);
  const std::string req = "GET /up HTTP/1.1\r\nHost: x\r\n\r\nafter the request";
  ASSERT_EQ(send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  ASSERT_TRUE(took.Wait());
  char buf[64];
  std::string first;
  while (first.size() < 17) {
    Result<size_t> n = held->Read(std::span(buf, 17 - first.size()));
    ASSERT_TRUE(n && *n > 0);
    first.append(buf, *n);
  }
  EXPECT_EQ(first, "after the request");
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    ASSERT_GT(n, 0);
    head.append(buf, static_cast<size_t>(n));
  }
  EXPECT_EQ(head, "HTTP/1.1 101 Switching Protocols\r\n\r\n") << "nothing of the server's own";
  // The held connection outlives the server's stop, and still carries bytes.
  ASSERT_TRUE(r.Shutdown(std::chrono::seconds(2)));
  ASSERT_TRUE(held->Write("still here"));
  ssize_t n = recv(fd, buf, sizeof buf, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(std::max<ssize_t>(n, 0))), "still here");
  held->Close();
  held.reset();
  close(fd);

  // A stream served as a connection: one end of a socket pair behind a stream of our own.
  class Pair final : public http::Stream {
   public:
    explicit Pair(int fd) : fd_(fd) {}
    ~Pair() override { close(fd_); }
    Result<size_t> Read(std::span<char> b) override {
      ssize_t n = recv(fd_, b.data(), b.size(), 0);
      if (n < 0) return Fail(Error::Errno(errno));
      return static_cast<size_t>(n);
    }
    Status Write(std::string_view d) override {
      return send(fd_, d.data(), d.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(d.size()) ? Ok()
                                                                                            : Fail(Error::New("short"));
    }
    void Close() override { shutdown(fd_, SHUT_RDWR); }
    std::string RemoteAddr() const override { return "linked-server"; }

   private:
    int fd_;
  };
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  std::string seen;
  Server srv(Options{.read_header_timeout = Duration::zero(), .read_timeout = Duration::zero(),
                     .idle_timeout = Duration::zero()},
             [&](http::ResponseWriter& w, http::Request& req) {
               seen = req.remote_addr;
               (void)w.Write("hello");
             });
  std::thread t([&] { srv.ServeConnection(StreamConn(std::make_unique<Pair>(fds[0]))); });
  const std::string get = "GET /x HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(send(fds[1], get.data(), get.size(), MSG_NOSIGNAL), static_cast<ssize_t>(get.size()));
  std::string answer;
  while (answer.find("hello") == std::string::npos) {
    ssize_t got = recv(fds[1], buf, sizeof buf, 0);
    ASSERT_GT(got, 0);
    answer.append(buf, static_cast<size_t>(got));
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_EQ(seen, "linked-server");
  close(fds[1]);
  t.join();
}

}  // namespace
}  // namespace quillmere::httpserver
