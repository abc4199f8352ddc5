/*
 * Sends a request as HTTP/1.1 over a blocking stream and returns the status and header first,
 * leaving the body to be read piece by piece. RoundTrip takes a Held connection from the idle list
 * or dials one, then moves it, its parser and its cancellation hook into a HeldBody. When the body
 * ends, HeldBody passes a reusable connection to Keep for a later request; otherwise it destroys
 * it. The idle list is shared under mu_, while a connection in use belongs to one request or body.
 */
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <atomic>
#include <cstring>

#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"
#include "transport/streamclient/stream.h"
#include "transport/streamclient/streamclient.h"

namespace quillmere::streamclient {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;

using Parser = bhttp::response_parser<bhttp::buffer_body>;

struct Transport::Held {
  std::unique_ptr<http::Stream> s;
  // Travels with the stream, because reading a header may already have pulled in the start of the
  // body.
  beast::flat_buffer buf;  // bytes read past the previous answer
  // Set by Keep; Sweep measures idleness from it.
  std::chrono::steady_clock::time_point since{};
};

namespace {

constexpr size_t kMaxHead = 64 << 10;

// The request line and header of a request, target and Host from its address.
Result<std::string> Head(const outbound::Request& req, bool* head_only) {
  Url u = TRY_WRAP(ParseURL(req.url), "streamclient: %w");
  std::string target = u.path.empty() ? "/" : u.path;
  if (!u.raw_query.empty()) target += "?" + u.raw_query;
  const std::string method = req.method.empty() ? "GET" : req.method;
  *head_only = method == "HEAD";
  // A space would split the request line into extra parts, and CR or LF would end it early and
  // start a header line.
  for (char c : method + target)
    if (c == '\r' || c == '\n' || c == ' ') return Fail(Error::New("streamclient: bad request line"));
  std::string out = method + " " + target + " HTTP/1.1\r\n";
  out += "Host: " + (u.host.empty() ? std::string("localhost") : u.host) + "\r\n";
  bool encoding = false;
  for (const auto& [k, v] : req.header.Entries()) {
    // These are settled here from the address and the body; a caller's copy could contradict them
    // and break the framing.
    if (strings::EqualFold(k, "Host") || strings::EqualFold(k, "Content-Length") ||
        strings::EqualFold(k, "Transfer-Encoding") || strings::EqualFold(k, "Connection"))
      continue;
    // A field that could run into another line or shift the name's end is left out silently; the
    // request still goes.
    if (k.find_first_of("\r\n:") != std::string::npos || v.find_first_of("\r\n") != std::string::npos) continue;
    if (strings::EqualFold(k, "Accept-Encoding")) encoding = true;
    out += k + ": " + v + "\r\n";
  }
  // Answers must arrive as they were written.
  if (!encoding) out += "Accept-Encoding: identity\r\n";
  // A body that is present but empty still announces length 0, whatever the method.
  if (req.body) {
    out += "Content-Length: " + std::to_string(req.body->size()) + "\r\n";
  } else if (method == "POST" || method == "PUT" || method == "PATCH") {
    out += "Content-Length: 0\r\n";
  }
  out += "\r\n";
  return out;
}

}  // namespace

// The body of an answer, read from its connection; the connection goes back to the
// transport once the body ended, unless the answer closes it.
class HeldBody final : public outbound::Body {
 public:
  // The transport is held by bare pointer and must outlive the body, since Finish calls Keep on
  // it. An answer without a body is already done here, so its connection is released before the
  // caller reads anything.
  HeldBody(Transport* t, std::unique_ptr<Transport::Held> h, std::unique_ptr<Parser> p, DoneRegistration reg,
           std::shared_ptr<std::atomic<bool>> interrupted)
      : t_(t), h_(std::move(h)), p_(std::move(p)), reg_(std::move(reg)), interrupted_(std::move(interrupted)) {
    if (p_->is_done()) Finish();
  }
  ~HeldBody() override { Close(); }

  Result<size_t> Read(std::span<char> buf) override {
    // With the connection given up, or no room in buf, the answer is 0 and the stream is not
    // touched.
    if (!h_ || buf.empty()) return size_t{0};
    for (;;) {
      if (p_->is_done()) {
        Finish();
        return size_t{0};
      }
      // The parser writes straight into the caller's buffer, so it is pointed at the new one on
      // every round.
      p_->get().body().data = buf.data();
      p_->get().body().size = buf.size();
      boost::system::error_code ec;
      StreamReader reader(*h_->s);
      bhttp::read_some(reader, h_->buf, *p_, ec);
      // The parser reports a full buffer this way; it is the normal outcome of a partial read.
      if (ec == bhttp::error::need_buffer) ec = {};
      // The parser lowers size to the room left: with 4096 offered and 4000 left, 96 bytes
      // arrived. Rounds that consumed only framing give 0 and loop.
      const size_t n = buf.size() - p_->get().body().size;
      if (ec == bhttp::error::end_of_stream || ec == boost::asio::error::eof) {
        // An answer without a length ends with its connection.
        if (n > 0) return n;
        if (p_->is_done()) continue;
        Drop();
        return Fail(kUnexpectedEOF);
      }
      if (ec) {
        Drop();
        if (n > 0) return n;
        return Fail(Errorf("streamclient: reading the answer: %s", ec.message()));
      }
      if (n > 0) {
        if (p_->is_done()) Finish();
        return n;
      }
    }
  }

  // A body abandoned midway costs its connection, as the unread rest would be taken for the next
  // answer.
  void Close() override {
    if (!h_) return;
    if (p_->is_done()) return Finish();
    Drop();
  }

 private:
  void Finish() {
    if (!h_) return;
    // The hook must be stopped before the connection is given away, or a later cancellation of
    // this request would close a stream another one is using. If it has already run, interrupted_
    // keeps the closed stream out of the idle list.
    reg_.Stop();
    if (p_->keep_alive() && !interrupted_->load()) {
      t_->Keep(std::move(h_));
    } else {
      h_.reset();
    }
  }
  void Drop() {
    reg_.Stop();
    h_.reset();
  }

  Transport* t_;
  std::unique_ptr<Transport::Held> h_;
  std::unique_ptr<Parser> p_;
  DoneRegistration reg_;
  std::shared_ptr<std::atomic<bool>> interrupted_;
};

Transport::Transport(Options o) : o_(std::move(o)) {}

Transport::~Transport() { CloseIdle(); }

void Transport::Keep(std::unique_ptr<Held> h) {
  h->since = std::chrono::steady_clock::now();
  // Declared before the lock, so the evicted connection is destroyed after mu_ is released.
  std::unique_ptr<Held> out;
  std::lock_guard lock(mu_);
  // A full list gives up its front, the connection idle longest.
  if (idle_.size() >= o_.max_idle) {
    out = std::move(idle_.front());
    idle_.pop_front();
  }
  idle_.push_back(std::move(h));
}

void Transport::CloseIdle() {
  std::deque<std::unique_ptr<Held>> gone;
  {
    std::lock_guard lock(mu_);
    // Swapping empties the list under the lock and leaves the destruction until after it.
    gone.swap(idle_);
  }
}

void Transport::Sweep() {
  std::vector<std::unique_ptr<Held>> gone;
  const auto limit = std::chrono::steady_clock::now() - std::chrono::duration_cast<std::chrono::steady_clock::duration>(o_.idle_timeout);
  std::lock_guard lock(mu_);
  // Keep appends at the back, so the front is the oldest and the first young one ends the search.
  // With a limit of 60 seconds and ages 90, 40 and 10, only the first goes.
  while (!idle_.empty() && idle_.front()->since < limit) {
    gone.push_back(std::move(idle_.front()));
    idle_.pop_front();
  }
}

size_t Transport::Idle() const {
  std::lock_guard lock(mu_);
  return idle_.size();
}

Result<outbound::StreamResponse> Transport::RoundTrip(const Context& ctx, const outbound::Request& req) {
  bool head_only = false;
  const std::string head = TRY(Head(req, &head_only));
  Sweep();
  // A kept connection first (the one used last), then new ones. A kept connection the
  // other end closed meanwhile fails at once; the request then goes on a new one, unless
  // it carried a body that may have been read.
  for (int attempt = 0;; ++attempt) {
    std::unique_ptr<Held> h;
    bool reused = false;
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        h = std::move(idle_.back());
        idle_.pop_back();
        reused = true;
      }
    }
    if (!h) {
      if (ctx.Done()) return Fail(ctx.Err());
      h = std::make_unique<Held>();
      h->s = TRY(o_.dial(ctx));
    }
    auto interrupted = std::make_shared<std::atomic<bool>>(false);
    http::Stream* raw = h->s.get();
    // Cancellation closes the stream under a blocking read or write. The flag is set first, so the
    // code that sees the failure can tell its cause. Moving h later leaves raw valid, as the
    // stream itself stays where it is.
    DoneRegistration reg = ctx.OnDone([raw, interrupted] {
      interrupted->store(true);
      raw->Close();
    });
    Status sent = h->s->Write(head);
    if (sent && req.body && !req.body->empty()) sent = h->s->Write(*req.body);
    auto p = std::make_unique<Parser>();
    // A header over 64 KiB fails the read; the body has no limit because it is streamed rather
    // than collected.
    p->header_limit(kMaxHead);
    p->body_limit(boost::none);
    // An answer to HEAD may state a length yet carries no body; without this the parser would wait
    // for bytes that never come.
    if (head_only) p->skip(true);
    boost::system::error_code ec;
    if (sent) {
      StreamReader reader(*h->s);
      bhttp::read_header(reader, h->buf, *p, ec);
    }
    if (!sent || ec) {
      reg.Stop();
      // Cancellation is checked before the network error, which it probably caused, and rules out
      // another attempt.
      if (interrupted->load() || ctx.Done()) return Fail(ctx.Err() ? ctx.Err() : kCanceled);
      const bool nothing_back = !sent || ec == boost::asio::error::eof || ec == bhttp::error::end_of_stream ||
                                ec == boost::asio::error::connection_reset;
      if (reused && nothing_back && attempt < 16) continue;
      return Fail(sent ? Errorf("streamclient: reading the answer: %s", ec.message()) : sent.error());
    }
    outbound::StreamResponse resp;
    resp.status = static_cast<int>(p->get().result_int());
    for (const auto& f : p->get()) resp.header.Add(std::string(f.name_string()), std::string(f.value()));
    resp.url = req.url;
    // The hook moves along with the connection, so cancelling the context still interrupts reads
    // of the body.
    resp.body = std::make_unique<HeldBody>(this, std::move(h), std::move(p), std::move(reg), std::move(interrupted));
    return resp;
  }
}

}  // namespace quillmere::streamclient
