/*
 * Reads a live TV source over HTTP and hands its bytes to a sink. Run opens the address with Get,
 * looks at the first bytes and passes the answer either to the HLS reader or to Progressive, which
 * reconnects when the source drops. Get limits the silence before the headers, and the StallBody
 * it returns limits the silence in each later read. Fetch uses the same path for small resources
 * kept in memory. Whoever holds an Answer closes its body, which also cancels the request behind
 * it.
 */
#include "livetv/feeder.h"

#include <atomic>

#include "base/format.h"
#include "base/strings.h"
#include "base/timer.h"
#include "base/url.h"
#include "livetv/hls.h"

namespace quillmere::livetv {

const Error kErrSendsNothing = Error::Fixed("livetv: the source sends nothing");
const Error kErrInvalidSource = Error::Fixed("livetv: invalid source address");
const Error kErrTooMuch = Error::Fixed("livetv: the source sent more than allowed");

std::string StatusError::Message() const { return Sprintf("livetv: the source answered HTTP %d", code_); }

namespace {

constexpr size_t kCopyBuffer = 64 * 1024;
// Enough for a byte order mark (3 bytes) and "#EXTM3U" (7), with 6 bytes left for blanks before
// the tag.
constexpr size_t kPeek = 16;
constexpr size_t kMaxHLSFirst = 2u << 20;

// The body of a guarded answer: each read must bring something within the stall time, the
// timer running only during the read (a consumer slow to drain does not count).
class StallBody final : public outbound::Body {
 public:
  StallBody(std::unique_ptr<outbound::Body> body, Duration stall, CancelFunc cancel, Context caller)
      : body_(std::move(body)), stall_(stall), cancel_(std::move(cancel)), caller_(std::move(caller)) {}
  ~StallBody() override { Close(); }

  Result<size_t> Read(std::span<char> buf) override {
    // Shared with the timer's callback, which may still be running when this call has returned.
    auto fired = std::make_shared<std::atomic<bool>>(false);
    Timer t = AfterFunc(stall_, [fired, cancel = cancel_] {
      fired->store(true);
      cancel();
    });
    Result<size_t> n = body_->Read(buf);
    t.Stop();
    // A stall is reported only if the timer cut the read and the caller had not ended it. Without
    // the last test, a viewer who leaves could be taken for a silent source.
    if (!n && fired->load() && !caller_.Done()) return Fail(kErrSendsNothing);
    return n;
  }
  void Close() override {
    // Feeder closes bodies explicitly and the destructor closes again, so a second call must do
    // nothing.
    if (closed_) return;
    closed_ = true;
    cancel_();
    body_->Close();
  }

 private:
  std::unique_ptr<outbound::Body> body_;
  Duration stall_;
  CancelFunc cancel_;
  Context caller_;
  bool closed_ = false;
};

// The first bytes of a body, read ahead, then the rest.
class PeekedBody final : public outbound::Body {
 public:
  PeekedBody(std::string head, std::unique_ptr<outbound::Body> rest) : head_(std::move(head)), rest_(std::move(rest)) {}
  Result<size_t> Read(std::span<char> buf) override {
    // An exhausted or empty head must go on to the rest: returning 0 here would read as the end of
    // the stream. A read may come back short at the seam, which callers that loop until 0 accept.
    if (at_ < head_.size()) {
      size_t n = std::min(buf.size(), head_.size() - at_);
      std::copy_n(head_.data() + at_, n, buf.data());
      at_ += n;
      return n;
    }
    return rest_->Read(buf);
  }
  void Close() override { rest_->Close(); }

 private:
  std::string head_;
  size_t at_ = 0;
  std::unique_ptr<outbound::Body> rest_;
};

// These answers will not change by asking again, so 404 ends the feed. 408 and 429 may pass with
// time and are retried, as are 5xx answers.
bool IsStatus4xxFinal(const Error& err) {
  const StatusError* s = As<StatusError>(err);
  return s && s->code() >= 400 && s->code() < 500 && s->code() != 408 && s->code() != 429;
}

}  // namespace

// A content type naming mpegurl in any case is enough. Otherwise the text decides, after a byte
// order mark and blanks, which covers playlists served under a generic type.
bool IsHLS(std::string_view content_type, std::string_view first) {
  std::string lower(content_type);
  // The cast is needed because tolower is undefined for negative char values.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower.find("mpegurl") != std::string::npos) return true;
  if (first.starts_with("\xEF\xBB\xBF")) first.remove_prefix(3);
  while (!first.empty() && (first[0] == ' ' || first[0] == '\t' || first[0] == '\r' || first[0] == '\n'))
    first.remove_prefix(1);
  return first.starts_with("#EXTM3U");
}

std::pair<int64_t, Error> CopyStream(const Sink& out, outbound::Body& in, std::span<char> buf) {
  int64_t copied = 0;
  for (;;) {
    Result<size_t> n = in.Read(buf);
    if (!n) return {copied, n.error()};
    if (*n == 0) return {copied, Error()};
    // A sink failure is wrapped in PipeError so that Progressive can tell a consumer that has
    // gone, where retrying is useless, from a lost source. The refused chunk is not counted.
    if (Status w = out(std::string_view(buf.data(), *n)); !w)
      return {copied, Error::Make(PipeError(w.error().Message()), {w.error()})};
    copied += static_cast<int64_t>(*n);
  }
}

Feeder::Feeder(std::shared_ptr<HTTPClient> client, FeedLimits limits)
    : client_(std::move(client)), limits_(std::move(limits)) {}

Status Feeder::Sleep(const Context& ctx, Duration d) const {
  if (limits_.sleep) return limits_.sleep(ctx, d);
  // Even with nothing to wait for, a cancelled context is reported, so a retry loop with zero
  // delays can still be stopped.
  if (d <= Duration::zero()) return ctx.Err() ? Status(Fail(ctx.Err())) : Ok();
  return ctx.Sleep(d);
}

Result<Answer> Feeder::Get(const Context& ctx, const std::string& url, std::optional<ByteRange> range,
                           Duration stall) const {
  auto [rctx, cancel] = WithCancel(ctx);
  auto fired = std::make_shared<std::atomic<bool>>(false);
  // Covers the time until the headers arrive. It cancels the child context only, which leaves the
  // caller's usable for a retry.
  Timer t = AfterFunc(stall, [fired, cancel = cancel] {
    fired->store(true);
    cancel();
  });
  Result<Url> u = ParseURL(url);
  if (!u || u->Hostname().empty()) {
    t.Stop();
    cancel();
    return Fail(kErrInvalidSource);
  }
  outbound::Request req{.method = "GET", .url = url};
  req.header.Set("User-Agent", "Lavf/61.7.100");
  req.header.Set("Accept", "*/*");
  // The last byte of a Range header is inclusive: offset 100 and length 50 give bytes=100-149.
  if (range) req.header.Set("Range", Sprintf("bytes=%d-%d", range->offset, range->offset + range->length - 1));
  Result<outbound::StreamResponse> resp = client_->Do(rctx, std::move(req));
  if (!resp) {
    const bool pending = t.Stop();
    cancel();
    // If the timer had not fired, or the caller has ended, the client's own error stands;
    // otherwise the failure came from the cancel above and is named a stall.
    if (pending || ctx.Done()) return Fail(resp.error());
    return Fail(kErrSendsNothing);
  }
  if (resp->status < 200 || resp->status > 299) {
    if (resp->body) resp->body->Close();
    t.Stop();
    cancel();
    return Fail(Error::Make(StatusError(resp->status)));
  }
  t.Stop();
  // The timer can fire between the arrival of the headers and the stop. The context is then
  // cancelled and the body unusable, so the answer is given up.
  if (fired->load() && !ctx.Done()) {
    if (resp->body) resp->body->Close();
    cancel();
    return Fail(kErrSendsNothing);
  }
  Answer a{.status = resp->status, .header = std::move(resp->header), .url = std::move(resp->url)};
  if (!resp->body) {
    cancel();
    return Fail(kErrSendsNothing);
  }
  // The cancel function passes to the body here. Calling it on this path would cut the stream
  // before its first byte.
  a.body = std::make_unique<StallBody>(std::move(resp->body), stall, cancel, ctx);
  return a;
}

Status Feeder::Run(const Context& ctx, const std::string& url, const Sink& out) const {
  Answer first = TRY(Get(ctx, url, std::nullopt, limits_.stall));
  std::string head(kPeek, '\0');
  size_t got = 0;
  // A read may return fewer bytes than asked, so it is repeated until the peek is full or the
  // source ends.
  while (got < kPeek) {
    Result<size_t> n = first.body->Read(std::span<char>(head.data() + got, kPeek - got));
    if (!n || *n == 0) break;  // a failure shows again when the body is copied
    got += *n;
  }
  head.resize(got);
  if (IsHLS(first.header.Get("Content-Type"), head)) {
    // The head counts towards the limit, so 16 bytes already read leave 2 MiB less 16.
    Result<std::string> rest = ReadBounded(*first.body, kMaxHLSFirst - std::min(head.size(), kMaxHLSFirst));
    first.body->Close();
    if (!rest) return Fail(rest.error());
    return HLS(ctx, url, first.url.empty() ? url : first.url, head + *rest, out);
  }
  return Progressive(ctx, url, std::move(first), std::move(head), out);
}

Status Feeder::Progressive(const Context& ctx, const std::string& url, Answer first, std::string head,
                           const Sink& out) const {
  std::vector<char> buf(kCopyBuffer);
  int64_t total = -1;
  // A resume by range needs both the server's offer and a positive length. Otherwise total stays
  // -1 and each reconnect asks for the address afresh, as suits a live stream.
  if (first.header.Get("Accept-Ranges") == "bytes") {
    int64_t length = 0;
    if (std::string cl = first.header.Get("Content-Length"); !cl.empty()) {
      try {
        length = std::stoll(cl);
      } catch (...) {
        length = 0;
      }
    }
    if (length > 0) total = length;
  }
  int64_t delivered = 0;
  size_t attempt = 0;
  Error last;
  std::optional<Answer> current;
  current.emplace(std::move(first));
  current->body = std::make_unique<PeekedBody>(std::move(head), std::move(current->body));
  for (;;) {
    if (current) {
      const Time began = Now();
      auto [copied, err] = CopyStream(out, *current->body, buf);
      current->body->Close();
      current.reset();
      if (err && As<PipeError>(err)) return Fail(err);
      if (!err) return Ok();
      if (ctx.Done()) return Fail(ctx.Err());
      // A connection that carried enough bytes or lasted long enough earns the full set of retries
      // again. One that opens but soon drops still uses up an attempt.
      if (copied >= kFeedResetBytes || Now() - began >= kFeedResetTime) attempt = 0;
      delivered += copied;
      last = err;
    }
    // The list gives both the delays and their number: with three delays, three reconnects in a
    // row may fail before the source is declared lost.
    if (attempt >= limits_.retry.size()) return Fail(Errorf("livetv: source lost: %w", last));
    TRY(Sleep(ctx, limits_.retry[attempt]));
    std::optional<ByteRange> range;
    // With 400 of 1000 bytes delivered, this asks for offset 400 and length 600.
    if (total > delivered) range = ByteRange{.offset = delivered, .length = total - delivered};
    Result<Answer> a = Get(ctx, url, range, limits_.stall);
    if (!a && IsStatus4xxFinal(a.error())) return Fail(a.error());
    if (a && range && a->status == 200) {
      // The server sent the whole resource again: skip what was delivered.
      int64_t skip = delivered;
      while (skip > 0) {
        // The read is capped at what remains to skip, so no undelivered byte is lost: after 100000
        // bytes, a full 65536 buffer is followed by at most 34464.
        Result<size_t> n = a->body->Read(std::span<char>(buf.data(), std::min<int64_t>(skip, buf.size())));
        if (!n || *n == 0) {
          // A source that ends too early is turned into a failed attempt and goes through the
          // retries.
          a = Fail(n ? Errorf("livetv: the source ended before byte %d", delivered) : n.error());
          break;
        }
        skip -= static_cast<int64_t>(*n);
      }
    }
    if (a) {
      current.emplace(std::move(*a));
    } else {
      if (ctx.Done()) return Fail(ctx.Err());
      last = a.error();
    }
    ++attempt;
  }
}

// Unlike ReadCapped, an oversized body is an error and not a cut: with max 10, 10 bytes pass and
// 11 give kErrTooMuch.
Result<std::string> ReadBounded(outbound::Body& body, size_t max) {
  std::string out;
  char buf[64 * 1024];
  for (;;) {
    size_t n = TRY(body.Read(std::span<char>(buf, sizeof buf)));
    if (n == 0) return out;
    if (out.size() + n > max) return Fail(kErrTooMuch);
    out.append(buf, n);
  }
}

Result<std::string> ResolvePlaylistURL(std::string_view base, std::string_view ref) {
  ref = strings::TrimSpace(ref);
  if (!ParseURL(ref)) return Fail(Error::New("livetv: invalid address in the playlist"));
  Result<std::string> abs = ResolveURL(base, ref);
  if (!abs) return Fail(Error::New("livetv: invalid address in the playlist"));
  Result<Url> u = ParseURL(*abs);
  // Tested after resolving, since a relative reference takes its scheme from the base while an
  // absolute one brings its own and could name a local file.
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->Hostname().empty())
    return Fail(Error::New("livetv: the playlist names an address that is not http(s)"));
  return abs;
}

Result<std::string> Feeder::Fetch(const Context& ctx, const std::string& url, std::optional<ByteRange> range,
                                  size_t max, Duration limit, std::string* answered) const {
  // This limit spans the whole fetch, body included, while the stall time applies to the headers
  // and to each read.
  auto [fctx, cancel] = WithTimeout(ctx, limit);
  Result<Answer> a = Get(fctx, url, range, limits_.stall);
  if (!a) {
    cancel();
    return Fail(a.error());
  }
  Result<std::string> body = ReadBounded(*a->body, max);
  a->body->Close();
  cancel();
  if (!body) return Fail(body.error());
  if (answered) *answered = a->url.empty() ? url : a->url;
  // A server that ignores Range sends everything with status 200, so the part is cut out here:
  // offset 100 and length 50 need at least 150 bytes. In that case max must hold the whole
  // resource, not just the range.
  if (range && a->status == 200) {
    if (static_cast<int64_t>(body->size()) < range->offset + range->length)
      return Fail(Error::New("livetv: byte range beyond the resource"));
    return body->substr(static_cast<size_t>(range->offset), static_cast<size_t>(range->length));
  }
  return std::move(*body);
}

}  // namespace quillmere::livetv
