// The HTTP/1.1 server under the API: listeners, connections and the server loop. Each
// connection is served by a thread of its own with blocking reads and writes, so that a
// long answer (a media file, an event stream) only ever holds its own connection; handlers
// see only the light types of base/http.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/http/http.h"
#include "base/result.h"
#include "base/time.h"

namespace quillmere::httpserver {

using SteadyTime = std::chrono::steady_clock::time_point;

// An accepted connection. Closing it more than once is harmless.
class Conn {
 public:
  virtual ~Conn() = default;
  // The socket; -1 for a connection that is a byte stream without one (a connection held
  // inside TLS, a QUIC stream): no file is then sent straight from disk and nothing watches
  // it for the client going away.
  virtual int Fd() const = 0;
  // "ip:port" of the peer, "" when unknown.
  virtual std::string RemoteAddr() const = 0;
  // "ip:port" of this side of the connection, "" when unknown.
  virtual std::string LocalAddr() const { return ""; }
  virtual Status Close() = 0;
  // Up to buf.size() bytes, waiting at most until the deadline (http::kErrDeadline past
  // it); 0 once the peer closed. The default reads the socket.
  virtual Result<size_t> Read(std::span<char> buf, std::optional<SteadyTime> deadline);
  // All of data. The default writes the socket.
  virtual Status Write(std::string_view data);
  // Ends a read waiting on the connection (the server stopping); the default shuts the
  // socket down.
  virtual void Interrupt();
};

// A byte stream served as a connection (Fd() -1); its addresses are the stream's.
std::unique_ptr<Conn> StreamConn(std::unique_ptr<http::Stream> s);

// A source of connections. Accept blocks until a connection comes or the listener is
// closed (kErrListenerClosed).
class Listener {
 public:
  virtual ~Listener() = default;
  virtual Result<std::unique_ptr<Conn>> Accept() = 0;
  virtual Status Close() = 0;
  // "ip:port" actually listened on (the port chosen by the system for port 0).
  virtual std::string Addr() const = 0;
};

extern const Error kErrListenerClosed;  // "httpserver: listener closed"
extern const Error kErrServerClosed;    // "httpserver: server closed"

// A TCP listener on "host:port" (":port" for every address).
Result<std::unique_ptr<Listener>> Listen(std::string_view addr);

// A duration of zero (or less) is no limit at all: a server of held connections waits for
// their requests as long as they stay open.
struct Options {
  std::string addr;                         // for ListenAndServe
  Duration read_header_timeout = seconds(10);  // from the first byte of a request to its header's end
  Duration read_timeout = seconds(30);      // from the first byte of a request to its body's end
  Duration idle_timeout = seconds(120);     // between two requests of a kept-alive connection
  size_t max_header_bytes = 65536;          // request line and header fields
  // The server's own failures (broken connections, bad requests are not reported; a
  // handler that crashed past every layer is).
  std::function<void(std::string_view message)> error_log;
  // Every request's context derives from this one: ending it cancels every request.
  Context base_context;
};

class Server {
 public:
  Server(Options opts, http::Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const Options& options() const { return opts_; }

  // Serves the listener's connections until Shutdown or Close; then returns
  // kErrServerClosed. The listener is closed on return.
  Status Serve(Listener& l);
  // Listen on options().addr and Serve.
  Status ListenAndServe();
  // Stops accepting, closes idle connections and waits for the running requests to end.
  // When ctx ends first, the remaining requests are cancelled and their connections closed
  // and ctx's error is returned once they are gone.
  Status Shutdown(const Context& ctx);
  // Closes the listener and every connection at once, cancelling running requests.
  void Close();
  // Serves one connection on the calling thread until it ends, as Serve does on a thread
  // of its own (the fuzz target of the whole front hands it one end of a socket pair).
  void ServeConnection(std::unique_ptr<Conn> c);

  struct Impl;

 private:
  Options opts_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace quillmere::httpserver
