// The guarded transport: one HTTP exchange over libcurl, with the connection check run on
// every address at the moment it is connected to.
//
// Each exchange takes an engine (a curl multi handle and one easy handle) from the
// client's pool and drives it on the caller's own thread: the headers are awaited in
// RoundTrip, the body is pulled by Body::Read, so a streamed body is never read ahead by
// more than one buffer. The multi handle keeps the connection when the exchange ends, and
// the pool hands it back to the next exchange with the same origin (keep-alive); engines
// are never shared by two threads at once.
#include <curl/curl.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "base/timer.h"
#include "base/url.h"
#include "platform/outbound/internal.h"
#include "platform/outbound/outbound.h"

namespace quillmere::outbound::detail {
namespace {

// Carries out HTTP exchanges for GuardedTransport, whose RoundTrip takes an Engine from the Pool
// and wraps it in a Transfer. Start configures and attaches the engine, AwaitHeaders drives it
// until the final header block is in, and the same Transfer then becomes the response body, driven
// on by Read. The static callbacks, run by libcurl on the calling thread, only leave state in the
// Transfer: headers, buffered bytes, a refusal or an abort. The other methods turn that state into
// results. Close, which the destructor also calls, returns the engine to the pool after success
// and failure alike.
constexpr long kConnectTimeoutMs = 10'000;
constexpr long kIdleSeconds = 90;
// Both limits count idle engines only; engines in use are neither counted nor capped.
constexpr size_t kIdlePerOrigin = 4;
constexpr size_t kIdleTotal = 64;
// Body bytes buffered ahead of the reader before the transfer is paused.
constexpr size_t kHighWater = 256 * 1024;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// The open connection lives in the multi handle's cache, so the easy handle can be reset between
// exchanges without losing it. The engine owns both raw handles, hence no copying.
struct Engine {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  std::string origin;
  Time idle_since{};

  Engine() : multi(curl_multi_init()), easy(curl_easy_init()) {
    // One idle connection per engine: the pool bounds the engines kept per origin.
    curl_multi_setopt(multi, CURLMOPT_MAXCONNECTS, 1L);
  }
  ~Engine() {
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
};

// Idle engines of one client, each holding at most one open connection.
class Pool : public std::enable_shared_from_this<Pool> {
 public:
  // Expired engines are moved out before the search, so none of them can be matched. The search
  // runs from the back, which prefers the engine given back last and lets surplus ones age out.
  // Without a match the caller gets a new engine that has no connection yet.
  std::unique_ptr<Engine> Take(const std::string& origin) {
    std::vector<std::unique_ptr<Engine>> expired;
    std::unique_ptr<Engine> found;
    {
      std::lock_guard lock(mu_);
      TakeExpired(&expired);
      for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
        if ((*it)->origin == origin) {
          found = std::move(*it);
          // A reverse iterator's base() points one element past its own, so the next one's base()
          // is the forward iterator to the slot just emptied.
          idle_.erase(std::next(it).base());
          break;
        }
      }
    }
    if (!found) found = std::make_unique<Engine>();
    found->origin = origin;
    return found;
  }

  // Adds the engine first and trims afterwards from the front, so the newcomer stays: a fifth idle
  // engine for an origin makes same 5 and drops that origin's frontmost one; a 65th in total drops
  // the front one of whatever origin. The dropped engines are destroyed after the lock is
  // released, so closing connections does not hold up other threads.
  void Give(std::unique_ptr<Engine> e) {
    e->idle_since = Now();
    std::vector<std::unique_ptr<Engine>> dropped;
    {
      std::lock_guard lock(mu_);
      const std::string origin = e->origin;
      idle_.push_back(std::move(e));
      size_t same = 0;
      for (const auto& x : idle_) same += x->origin == origin;
      for (auto it = idle_.begin(); it != idle_.end() && same > kIdlePerOrigin;) {
        if ((*it)->origin == origin) {
          dropped.push_back(std::move(*it));
          it = idle_.erase(it);
          --same;
        } else {
          ++it;
        }
      }
      while (idle_.size() > kIdleTotal) {
        dropped.push_back(std::move(idle_.front()));
        idle_.erase(idle_.begin());
      }
      ArmSweep();
    }
  }

 private:
  // The caller must hold mu_. Engines are handed out rather than destroyed here, so that the
  // caller can close them after unlocking.
  void TakeExpired(std::vector<std::unique_ptr<Engine>>* out) {
    const Time limit = Now() - std::chrono::seconds(kIdleSeconds);
    for (auto it = idle_.begin(); it != idle_.end();) {
      if ((*it)->idle_since <= limit) {
        out->push_back(std::move(*it));
        it = idle_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // Closes idle connections once they have waited 90 seconds, even when the client is not
  // used again.
  void ArmSweep() {
    if (sweep_armed_ || idle_.empty()) return;
    Time first = idle_.front()->idle_since;
    // Give reads the clock before it takes the lock, so list order need not match idle_since
    // order; the minimum has to be searched for.
    for (const auto& e : idle_) first = std::min(first, e->idle_since);
    sweep_armed_ = true;
    // A weak pointer keeps a pending timer from prolonging the pool's life. It requires the pool
    // to be owned by a shared_ptr.
    std::weak_ptr<Pool> weak = weak_from_this();
    AfterFuncAt(first + std::chrono::seconds(kIdleSeconds) + std::chrono::milliseconds(10), [weak] {
      if (auto pool = weak.lock()) pool->Sweep();
    });
  }

  void Sweep() {
    // Declared before the lock so that it is destroyed after it: the connections close with the
    // mutex already free.
    std::vector<std::unique_ptr<Engine>> expired;
    std::lock_guard lock(mu_);
    // Must be cleared before ArmSweep, which returns at once while the flag is set; otherwise the
    // remaining engines would get no further timer.
    sweep_armed_ = false;
    TakeExpired(&expired);
    ArmSweep();
  }

  std::mutex mu_;
  std::vector<std::unique_ptr<Engine>> idle_;
  bool sweep_armed_ = false;
};

// The explicit length 3 puts the NUL into the searched set. A CR or LF would end the header line
// and start another; a NUL would cut the text short when it is passed on as a C string.
bool ValidHeaderText(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool ValidHeaderName(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (c <= ' ' || c >= 0x7f || c == ':') return false;
  }
  return true;
}

// One exchange: the request on its engine, then the body as the caller reads it.
class Transfer final : public Body {
 public:
  Transfer(std::shared_ptr<Pool> pool, std::unique_ptr<Engine> engine,
           std::shared_ptr<const TransportOptions> opts, const Context& ctx)
      : pool_(std::move(pool)), engine_(std::move(engine)), opts_(std::move(opts)), ctx_(ctx) {
    errbuf_[0] = '\0';
  }
  ~Transfer() override { Close(); }

  // Options curl does not copy (request body, header and address lists, error buffer, callback
  // pointer) must point at members, since they are used long after Start returns. An early failure
  // needs no cleanup here: Close frees what was built.
  Status Start(const Request& req, const Url& u) {
    CURL* h = engine_->easy;
    // Clears the options left by the engine's previous exchange; cached connections survive a
    // reset.
    curl_easy_reset(h);
    const std::string text = u.String();
    curl_easy_setopt(h, CURLOPT_URL, text.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_PROXY, "");  // never a proxy from the environment
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    if (opts_->unix_socket.empty()) {
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    } else {
      curl_easy_setopt(h, CURLOPT_UNIX_SOCKET_PATH, opts_->unix_socket.c_str());
      // A local socket: the request's context is the only limit.
      curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, std::numeric_limits<long>::max() / 2);
    }
    curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, kIdleSeconds);
    curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    if (opts_->unix_socket.empty()) curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Transfer::OnHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, this);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Transfer::OnWrite);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, &Transfer::OnOpenSocket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, this);
    if (!opts_->ca_file.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, opts_->ca_file.c_str());
    for (const std::string& p : opts_->pinned) resolve_ = curl_slist_append(resolve_, p.c_str());
    if (resolve_ != nullptr) curl_easy_setopt(h, CURLOPT_RESOLVE, resolve_);
    for (const std::string& c : opts_->connect_to) connect_to_ = curl_slist_append(connect_to_, c.c_str());
    if (connect_to_ != nullptr) curl_easy_setopt(h, CURLOPT_CONNECT_TO, connect_to_);

    decompress_ = opts_->decompress && !req.header.Has("Accept-Encoding");
    if (decompress_) curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "");

    const std::string& m = req.method.empty() ? std::string("GET") : req.method;
    if (!ValidHeaderName(m)) return Fail(Errorf("invalid method %q", m));
    if (req.body) {
      // CURLOPT_POSTFIELDS keeps only the pointer, so the body is copied into a member. The
      // explicit size lets it contain NUL bytes. Setting it implies POST, so other methods
      // override the method word.
      body_ = *req.body;
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body_.data());
      if (m != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
    } else if (m == "GET") {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (m == "HEAD") {
      // Besides sending HEAD, this tells curl not to wait for a body, whatever Content-Length the
      // answer states.
      curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
    }

    for (const auto& [k, v] : req.header.Entries()) {
      if (!ValidHeaderName(k)) return Fail(Errorf("invalid header field name %q", k));
      if (!ValidHeaderText(v)) return Fail(Errorf("invalid header field value for %q", k));
      // "Name;" is how curl sends a header with an empty value.
      std::string line = v.empty() ? k + ";" : k + ": " + v;
      headers_ = curl_slist_append(headers_, line.c_str());
    }
    // A name with a bare colon removes a header curl would add itself: here the Expect that can
    // delay a large body, below the form Content-Type it assumes for posted data.
    if (!req.header.Has("Expect")) headers_ = curl_slist_append(headers_, "Expect:");
    if (req.body && !req.header.Has("Content-Type")) headers_ = curl_slist_append(headers_, "Content-Type:");
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers_);

    // The clock starts before connecting, so name resolution, the TLS handshake and sending the
    // body all count. Zero does not mean unlimited: Pump would find the deadline already passed.
    header_deadline_ = Now() + opts_->header_timeout;
    if (curl_multi_add_handle(engine_->multi, h) != CURLM_OK) return Fail(Error::New("cannot start the request"));
    attached_ = true;
    CURLM* multi = engine_->multi;
    // curl_multi_wakeup may be called from another thread. It interrupts the poll in Pump, so a
    // cancelled context is noticed at once instead of after up to a second.
    done_reg_ = ctx_.OnDone([multi] { curl_multi_wakeup(multi); });
    return Ok();
  }

  Status AwaitHeaders() {
    TRY(Pump([this] { return headers_done_; }));
    // The transfer ended before a final header block: either it failed, or curl was content but no
    // block with a status of 200 or more was completed.
    if (!headers_done_) {
      if (result_ != CURLE_OK || abort_) return Fail(ResultError());
      return Fail(Error::New("malformed HTTP response"));
    }
    if (decompress_ && header_.Has("Content-Encoding")) {
      // curl hands over the decoded body: the coding and length no longer describe it.
      header_.Del("Content-Encoding");
      header_.Del("Content-Length");
    }
    return Ok();
  }

  int status() const { return status_; }
  http::Header TakeHeader() { return std::move(header_); }

  // Buffered bytes are delivered first, even if the transfer has since failed; the error comes
  // once they are used up. An empty buf also yields 0, which then does not mean the end.
  Result<size_t> Read(std::span<char> buf) override {
    if (closed_) return Fail(Error::New("read on closed response body"));
    if (buf.empty()) return size_t{0};
    while (true) {
      if (off_ < buf_.size()) {
        size_t n = std::min(buf.size(), buf_.size() - off_);
        std::memcpy(buf.data(), buf_.data() + off_, n);
        off_ += n;
        if (off_ == buf_.size()) {
          buf_.clear();
          off_ = 0;
        }
        return n;
      }
      if (done_) {
        if (result_ == CURLE_OK && !abort_) return size_t{0};
        return Fail(ResultError());
      }
      if (paused_) {
        // Cleared before resuming, because curl may call OnWrite from within curl_easy_pause and
        // pause again. The loop then looks at the buffer afresh.
        paused_ = false;
        curl_easy_pause(engine_->easy, CURLPAUSE_CONT);
        continue;
      }
      TRY(Pump([this] { return off_ < buf_.size() || paused_; }));
    }
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    done_reg_.Stop();
    if (attached_) {
      // An unfinished transfer loses its connection; a finished one leaves it in the cache.
      curl_multi_remove_handle(engine_->multi, engine_->easy);
      attached_ = false;
    }
    // Drops curl's pointers into this object before the lists are freed and the engine becomes
    // available to another exchange.
    curl_easy_reset(engine_->easy);
    curl_slist_free_all(headers_);
    curl_slist_free_all(resolve_);
    curl_slist_free_all(connect_to_);
    headers_ = resolve_ = connect_to_ = nullptr;
    pool_->Give(std::move(engine_));
  }

 private:
  // Runs the transfer until ready() holds or it ends; the caller must check which. Both are tested
  // before the context, so a result already obtained wins over a simultaneous cancellation. Once
  // the headers are in, only the context limits the wait.
  template <class Pred>
  Status Pump(Pred ready) {
    while (true) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(engine_->multi, &running);
      if (mc != CURLM_OK) return Fail(Errorf("transfer failed: %s", curl_multi_strerror(mc)));
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(engine_->multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == engine_->easy) {
          done_ = true;
          result_ = msg->data.result;
        }
      }
      if (ready() || done_) return Ok();
      if (ctx_.Done()) return Fail(ctx_.Err());
      int wait_ms = 1000;
      if (!headers_done_) {
        auto left_ms = std::chrono::duration_cast<std::chrono::milliseconds>(header_deadline_ - Now()).count();
        if (left_ms <= 0) return Fail(Errorf("timeout awaiting response headers: %w", kDeadlineExceeded));
        // With 300 ms left the poll waits 300 ms, not 1000. A remainder under one millisecond
        // truncates to 0 and counts as expired.
        wait_ms = static_cast<int>(std::min<int64_t>(wait_ms, left_ms));
      }
      mc = curl_multi_poll(engine_->multi, nullptr, 0, wait_ms, nullptr);
      if (mc != CURLM_OK) return Fail(Errorf("transfer failed: %s", curl_multi_strerror(mc)));
    }
  }

  // Our own errors come first, since curl reports a callback's veto only as a generic failure. A
  // refused address does not matter if another one connected: this runs only when the exchange
  // failed.
  Error ResultError() const {
    if (abort_) return abort_;
    if (refusal_) return refusal_;
    std::string msg = errbuf_[0] != '\0' ? std::string(errbuf_) : std::string(curl_easy_strerror(result_));
    if (result_ == CURLE_OPERATION_TIMEDOUT) return Error::Wrap(msg, {kDeadlineExceeded});
    return Error::New(msg);
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    const size_t len = size * n;
    std::string_view line(data, len);
    // Line ends and interim 1xx blocks count towards the limit as well.
    t->header_bytes_ += static_cast<int64_t>(len);
    if (t->opts_->max_header_bytes > 0 && t->header_bytes_ > t->opts_->max_header_bytes && !t->headers_done_) {
      t->abort_ = Errorf("server response headers exceeded %d bytes; aborted", t->opts_->max_header_bytes);
      // Returning anything but the full length makes curl abort the transfer.
      return 0;
    }
    if (t->headers_done_) return len;  // trailers
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      // A new header block (after an interim 1xx answer, a fresh one).
      t->header_ = http::Header();
      t->status_ = 0;
      size_t sp = line.find(' ');
      if (sp != std::string_view::npos) {
        // For "HTTP/1.1 200 OK" the space is at 8 and the digits build 2, 20, 200. A non-digit
        // leaves the status 0, so the blank line will not complete the headers.
        std::string_view code = line.substr(sp + 1, 3);
        int s = 0;
        for (char c : code) {
          if (c < '0' || c > '9') {
            s = 0;
            break;
          }
          s = s * 10 + (c - '0');
        }
        t->status_ = s;
      }
      return len;
    }
    if (line.empty()) {
      // The blank line after an interim block such as 100 is passed over; the next status line
      // starts again.
      if (t->status_ >= 200) t->headers_done_ = true;
      return len;
    }
    if (line.front() == ' ' || line.front() == '\t') return len;  // obsolete folding: ignored
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return len;
    t->header_.Add(strings::TrimSpace(line.substr(0, colon)), strings::TrimSpace(line.substr(colon + 1)));
    return len;
  }

  static size_t OnWrite(char* data, size_t size, size_t n, void* ud) {
    auto* t = static_cast<Transfer*>(ud);
    // Tested before appending, so the buffer can overshoot by one chunk: with 262,143 unread bytes
    // a chunk of 16,384 is still taken, and the next one pauses.
    if (t->buf_.size() - t->off_ >= kHighWater) {
      t->paused_ = true;
      return CURL_WRITEFUNC_PAUSE;  // curl hands the same bytes again once resumed
    }
    t->buf_.append(data, size * n);
    return size * n;
  }

  // curl calls this for each address it tries to connect to. A reused connection opens no socket
  // and is not checked again; it was checked under the same options, as the pool belongs to one
  // transport.
  static curl_socket_t OnOpenSocket(void* ud, curlsocktype, curl_sockaddr* a) {
    auto* t = static_cast<Transfer*>(ud);
    Status ok = Ok();
    if (!t->opts_->unix_socket.empty()) {
      // The one socket the client was made for; nothing else is ever dialled.
      if (a->family != AF_UNIX) ok = Fail(kErrPrivateAddress);
    } else if (t->opts_->dial_check) {
      std::optional<std::pair<net::Addr, int>> at = SockaddrOf(&a->addr, static_cast<socklen_t>(a->addrlen));
      ok = at ? t->opts_->dial_check(at->first, at->second) : Status(Fail(kErrPrivateAddress));
    } else {
      ok = CheckSockaddr(t->opts_->allow_private, t->opts_->local_network, &a->addr,
                         static_cast<socklen_t>(a->addrlen));
    }
    if (!ok) {
      // The first refusal is kept; curl may go on to the host's next address.
      if (!t->refusal_) t->refusal_ = ok.error();
      return CURL_SOCKET_BAD;
    }
    return socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
  }

  std::shared_ptr<Pool> pool_;
  std::unique_ptr<Engine> engine_;
  std::shared_ptr<const TransportOptions> opts_;
  Context ctx_;
  DoneRegistration done_reg_;
  char errbuf_[CURL_ERROR_SIZE];
  curl_slist* headers_ = nullptr;
  curl_slist* resolve_ = nullptr;
  curl_slist* connect_to_ = nullptr;
  std::string body_;
  bool attached_ = false;
  bool closed_ = false;
  bool decompress_ = false;
  Time header_deadline_{};
  bool headers_done_ = false;
  int status_ = 0;
  http::Header header_;
  int64_t header_bytes_ = 0;
  std::string buf_;
  size_t off_ = 0;
  bool paused_ = false;
  bool done_ = false;
  CURLcode result_ = CURLE_OK;
  Error refusal_;
  Error abort_;
};

class GuardedTransport final : public RoundTripper {
 public:
  explicit GuardedTransport(TransportOptions o)
      : opts_(std::make_shared<const TransportOptions>(std::move(o))), pool_(std::make_shared<Pool>()) {}

  Result<StreamResponse> RoundTrip(const Context& ctx, const Request& req) override {
    Url u = TRY(ParseURL(req.url));
    if (u.scheme != "http" && u.scheme != "https") return Fail(Errorf("unsupported protocol scheme %q", u.scheme));
    if (u.host.empty()) return Fail(Error::New("no host in request URL"));
    if (ctx.Done()) return Fail(ctx.Err());
    // The scheme is part of the key, so http and https never share an engine; lowercasing lets
    // spellings of one host share theirs.
    auto t = std::make_unique<Transfer>(pool_, pool_->Take(u.scheme + "://" + strings::ToLower(u.host)), opts_, ctx);
    // On failure here or below, destroying t closes the transfer and returns the engine.
    TRY(t->Start(req, u));
    TRY(t->AwaitHeaders());
    StreamResponse r;
    r.status = t->status();
    r.header = t->TakeHeader();
    r.body = std::move(t);
    return r;
  }

 private:
  // Shared with the transfers: a body may outlive its client.
  std::shared_ptr<const TransportOptions> opts_;
  std::shared_ptr<Pool> pool_;
};

}  // namespace

// Engines are created only when a request needs one, so initialising curl here precedes the first
// handle.
std::shared_ptr<RoundTripper> NewGuardedTransport(TransportOptions o) {
  GlobalInit();
  return std::make_shared<GuardedTransport>(std::move(o));
}

}  // namespace quillmere::outbound::detail
