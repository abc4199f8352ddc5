// The whole HTTP front: the input is what one client sends on one connection, served by the
// real server over one end of a socket pair (no listener, no network) through the API's
// middleware chain (correlation ids, observability, recovery, base headers, compression,
// the fallback answers) and a small route table: a file served with ranges and conditional
// dates, a JSON body read into a declared record, a coded error answered as a problem, and
// a list worth compressing. What comes back is read and dropped.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "base/error.h"
#include "base/http/fileserve.h"
#include "base/http/mux.h"
#include "fuzz/fuzz.h"
#include "transport/httpapi/httpapi.h"
#include "transport/httpapi/internal.h"
#include "transport/httpserver/server.h"

namespace quillmere {
namespace {

// A file of 2000 bytes in memory.
class Bytes : public http::ReadSeeker {
 public:
  explicit Bytes(std::string_view b) : b_(b) {}
  Result<size_t> Read(void* buf, size_t n) override {
    size_t got = std::min(n, b_.size() - std::min(pos_, b_.size()));
    std::memcpy(buf, b_.data() + pos_, got);
    pos_ += got;
    return got;
  }
  Result<int64_t> Seek(int64_t off, int whence) override {
    int64_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? static_cast<int64_t>(pos_) : static_cast<int64_t>(b_.size());
    if (base + off < 0) return Fail(Error::New("seek before the start"));
    pos_ = static_cast<size_t>(base + off);
    return static_cast<int64_t>(pos_);
  }

 private:
  std::string_view b_;
  size_t pos_ = 0;
};

struct Renamed {
  std::string name;
  std::optional<std::string> sort_name;
  std::vector<std::string> tags;
};
QM_JSON_BODY(Renamed, name, sort_name, tags)

class SocketConn : public httpserver::Conn {
 public:
  explicit SocketConn(int fd) : fd_(fd) {}
  ~SocketConn() override { (void)Close(); }
  int Fd() const override { return fd_; }
  std::string RemoteAddr() const override { return "192.0.2.7:4321"; }
  Status Close() override {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return Ok();
  }

 private:
  int fd_;
};

httpserver::Server& Front() {
  static httpserver::Server* server = [] {
    static const std::string file(2000, 'q');
    auto mux = std::make_shared<http::ServeMux>();
    mux->Handle("GET /files/{name}", [](http::ResponseWriter& w, http::Request& r) {
      Bytes body(file);
      http::ServeContent(w, r, r.PathValue("name"), FromUnixMilli(1700000000000), body,
                         static_cast<int64_t>(file.size()));
    });
    mux->Handle("POST /api/v1/items/{id}/rename", [](http::ResponseWriter& w, http::Request& r) {
      Renamed b;
      if (!httpapi::DecodeJSON(w, r, b)) return;
      httpapi::WriteJSON(w, 200, nlohmann::json{{"id", r.PathValue("id")}, {"name", b.name}});
    });
    mux->Handle("GET /api/v1/missing/{id}", [](http::ResponseWriter& w, http::Request& r) {
      httpapi::WriteDomainError(w, r, logging::Logger(),
                                NewCodedError("fuzz.Error", "not_found", 404, "item not found"));
    });
    mux->Handle("GET /api/v1/items", [](http::ResponseWriter& w, http::Request&) {
      nlohmann::json items = nlohmann::json::array();
      for (int k = 0; k < 50; k++) items.push_back({{"id", k}, {"title", "Le titre"}});
      httpapi::WriteJSON(w, 200, nlohmann::json{{"items", items}});
    });
    http::Handler h = httpapi::WithFallback(mux);
    h = httpapi::WithCompression(std::move(h));
    h = httpapi::WithBaseHeaders({}, std::move(h));
    h = httpapi::WithRecovery(logging::Logger(), std::move(h));
    if (Result<std::shared_ptr<httpapi::HTTPObs>> obs = httpapi::NewHTTPObs(nullptr, nullptr)) {
      h = httpapi::WithObservability({}, *obs, logging::Logger(), std::move(h));
    }
    h = httpapi::WithCorrelationID(std::move(h));
    httpserver::Options o;
    o.read_header_timeout = seconds(2);
    o.read_timeout = seconds(2);
    o.idle_timeout = seconds(2);
    return new httpserver::Server(std::move(o), std::move(h));
  }();
  return *server;
}

}  // namespace
}  // namespace quillmere

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quillmere;
  // A small input: its answers fit in the socket's buffer, so the server never waits for a
  // reader and no thread is needed to drain them (a thread is started only where the
  // buffer cannot be made that large).
  if (size > 4096) return 0;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fuzz::Broken("socketpair");
  int big = 16 << 20;
  bool roomy = setsockopt(fds[1], SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big) == 0;
  std::thread drain;
  if (!roomy) {
    drain = std::thread([fd = fds[0]] {
      char buf[65536];
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    });
  }
  for (size_t done = 0; done < size;) {
    ssize_t n = ::write(fds[0], data + done, size - done);
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::shutdown(fds[0], SHUT_WR);
  Front().ServeConnection(std::make_unique<SocketConn>(fds[1]));
  if (drain.joinable()) {
    drain.join();
  } else {
    char buf[65536];
    while (::read(fds[0], buf, sizeof buf) > 0) {
    }
  }
  ::close(fds[0]);
  return 0;
}
