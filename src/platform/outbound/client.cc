// The client: URL checks, spacing, redirects, the body cap, the one 429 retry and the
// cleaning of error texts, over the guarded transport (or a given one).
#include <curl/curl.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/strings.h"
#include "base/url.h"
#include "platform/outbound/internal.h"
#include "platform/outbound/outbound.h"

namespace quillmere::outbound {

const Error kErrTooManyRedirects = Error::Fixed("outbound: too many redirects");
const Error kErrCredentials = Error::Fixed("outbound: credentials in URL refused");
const Error kErrSchemeRefused = Error::Fixed("outbound: scheme refused");

namespace {

// At most 4 redirects: the fifth redirect answer is refused.
constexpr size_t kMaxRequests = 5;
// Used when Retry-After is missing or is not a plain count of seconds.
constexpr Duration kDefaultRetryDelay = std::chrono::seconds(2);
// When a longer wait is asked for, Exchange does not retry and hands the 429 to its caller.
constexpr Duration kMaxRetryDelay = std::chrono::seconds(30);

// Other 3xx answers, such as 304, go back to the caller as they are.
bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Reads the whole body through a limit of max + 1 bytes and closes it.
Result<std::string> ReadCapped(Body& body, int64_t max) {
  std::string out;
  char buf[32 * 1024];
  while (true) {
    Result<size_t> n = body.Read(std::span<char>(buf, sizeof(buf)));
    if (!n) {
      body.Close();
      return Fail(n.error());
    }
    if (*n == 0) break;
    out.append(buf, *n);
    // Checked after each chunk: a body of exactly max bytes passes and one byte more fails. Memory
    // use stays within max plus one 32 KiB chunk.
    if (static_cast<int64_t>(out.size()) > max) {
      body.Close();
      return Fail(kErrResponseTooLarge);
    }
  }
  body.Close();
  return out;
}

// Resolves a Location value against the URL it came from.
Result<std::string> ResolveLocation(const std::string& base, const std::string& location) {
  CURLU* u = curl_url();
  if (u == nullptr) return Fail(Error::New("out of memory"));
  std::string out;
  // With the base set first, the second curl_url_set resolves a relative value against it: "c" on
  // a base path of /a/b gives /a/c.
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, base.c_str(), 0);
  // The flag lets curl accept schemes it does not support, leaving the refusal to this client's
  // own URL checks.
  if (rc == CURLUE_OK) rc = curl_url_set(u, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME);
  char* text = nullptr;
  if (rc == CURLUE_OK) rc = curl_url_get(u, CURLUPART_URL, &text, 0);
  if (rc == CURLUE_OK) out = text;
  curl_free(text);
  curl_url_cleanup(u);
  if (rc != CURLUE_OK) return Fail(Errorf("failed to follow redirect to %q: %s", location, curl_url_strerror(rc)));
  return out;
}

// A body whose end also ends the request's own time limit.
class TimedBody final : public Body {
 public:
  TimedBody(std::unique_ptr<Body> inner, CancelFunc cancel) : inner_(std::move(inner)), cancel_(std::move(cancel)) {}
  ~TimedBody() override { Close(); }
  Result<size_t> Read(std::span<char> buf) override { return inner_->Read(buf); }
  // Runs again from the destructor after an explicit Close. cancel_ is cleared so that it fires
  // once, but inner_ must accept being closed twice.
  void Close() override {
    inner_->Close();
    if (cancel_) {
      cancel_();
      cancel_ = nullptr;
    }
  }

 private:
  std::unique_ptr<Body> inner_;
  CancelFunc cancel_;
};

void DrainAndClose(Body& body) {
  // A short body read to its end leaves the connection ready for the next hop.
  char buf[4096];
  size_t total = 0;
  // Bounded, so a long redirect body is not downloaded just to keep the connection: reading stops
  // once 8192 bytes have come in.
  while (total < 2 * sizeof(buf)) {
    Result<size_t> n = body.Read(std::span<char>(buf, sizeof(buf)));
    if (!n || *n == 0) break;
    total += *n;
  }
  body.Close();
}

}  // namespace

struct Client::Impl {
  Options o;
  std::vector<std::string> hosts;  // lower-cased
  std::shared_ptr<RoundTripper> transport;
  // Guards next alone; the other fields are set in NewWithHooks before the client is handed out.
  std::mutex mu;
  Time next{};  // earliest start of the next request

  // Applied to the first URL and again to each redirect target, so a permitted host cannot lead
  // the client to one that is not.
  Status CheckURL(const Url& u) const {
    if (!(u.scheme == "https" || (u.scheme == "http" && o.allow_http))) {
      return Fail(Error::Wrap(Sprintf("outbound: scheme %q refused", u.scheme), {kErrSchemeRefused}));
    }
    if (!o.any_host) {
      const std::string name = strings::ToLower(u.Hostname());
      const std::string whole = strings::ToLower(u.host);
      // A listed host may match either the bare name or the whole host part, both in lower case.
      bool ok = std::find(hosts.begin(), hosts.end(), name) != hosts.end() ||
                std::find(hosts.begin(), hosts.end(), whole) != hosts.end();
      if (!ok) return Fail(Errorf("%w: %s", kErrHostNotAllowed, name));
    }
    if (u.has_user) return Fail(kErrCredentials);
    return Ok();
  }

  Status Wait(const Context& ctx) {
    if (o.min_interval <= Duration::zero()) return Ok();
    Time slot;
    {
      // The slot is reserved under the lock and waited for outside it, so callers queue without
      // blocking each other. With an interval of 1 s, three calls at time 0 start at 0, 1 and 2 s.
      // A cancelled wait does not give its slot back.
      std::lock_guard lock(mu);
      Time now = Now();
      slot = next > now ? next : now;
      next = slot + o.min_interval;
    }
    if (slot > Now() && ctx.WaitUntil(slot)) return Fail(ctx.Err());
    return Ok();
  }

  // Sends a checked request and follows redirects by the redirect rule. `hops` collects
  // the URLs of the redirects, whose paths error texts must not show either.
  Result<StreamResponse> Send(const Context& ctx, Request req, Url u, std::vector<Url>* hops) {
    // Replaces a User-Agent set by the caller; later hops inherit it with the copied headers.
    req.header.Set("User-Agent", o.user_agent);
    size_t made = 0;
    while (true) {
      Result<StreamResponse> r = transport->RoundTrip(ctx, req);
      if (!r) return Fail(Errorf("%s %q: %w", req.method, req.url, r.error()));
      ++made;
      // After redirects the response names the URL that finally answered.
      r->url = req.url;
      if (!IsRedirect(r->status) || o.no_redirects) return r;
      const std::string location = r->header.Get("Location");
      // A redirect status without a Location cannot be followed, so it is returned as an ordinary
      // answer with its body open.
      if (location.empty()) return r;

      Result<std::string> next_text = ResolveLocation(req.url, location);
      if (!next_text) {
        r->body->Close();
        return Fail(Errorf("%s %q: %w", req.method, req.url, next_text.error()));
      }
      Result<Url> next_url = ParseURL(*next_text);
      if (!next_url) {
        r->body->Close();
        return Fail(Errorf("%s %q: %w", req.method, req.url, next_url.error()));
      }
      // Recorded before the target is checked, so that Failure also cleans a refused target out of
      // the error text.
      hops->push_back(*next_url);
      Request next = NextRequest(req, u, *next_url, r->status);
      // made counts the answers so far: after the fourth redirect a fifth request may go out, but
      // a redirect in the fifth answer is refused.
      Status allowed = made >= kMaxRequests ? Status(Fail(kErrTooManyRedirects)) : CheckURL(*next_url);
      if (!allowed) {
        r->body->Close();
        return Fail(Errorf("%s %q: %w", next.method, next.url, allowed.error()));
      }
      DrainAndClose(*r->body);
      req = std::move(next);
      u = *next_url;
    }
  }

  // The request of the next hop: the method and body the status calls for, without
  // Referer, and without the caller's credentials when the hop leaves the host or drops
  // to plain http.
  static Request NextRequest(const Request& prev, const Url& from, const Url& to, int status) {
    Request next;
    next.method = prev.method;
    next.header = prev.header;
    next.secret_headers = prev.secret_headers;
    next.url = to.String();
    // These two statuses repeat the request with its method and body. The others turn a POST, PUT
    // or DELETE into a GET without a body, while HEAD stays HEAD.
    if (status == 307 || status == 308) {
      next.body = prev.body;
    } else {
      if (prev.method != "GET" && prev.method != "HEAD") next.method = "GET";
      next.header.Del("Content-Type");
      next.header.Del("Content-Length");
    }
    next.header.Del("Referer");
    const bool other_host = strings::ToLower(from.host) != strings::ToLower(to.host);
    const bool downgrade = from.scheme == "https" && to.scheme != "https";
    // Compared with the previous hop, not the first URL. Since each request is built from the one
    // before, credentials dropped on leaving a host are not restored when a later hop returns to
    // it.
    if (other_host || downgrade) {
      for (const char* k : {"Authorization", "Cookie", "Cookie2", "Proxy-Authorization", "WWW-Authenticate"}) {
        next.header.Del(k);
      }
      for (const std::string& k : prev.secret_headers) next.header.Del(k);
    }
    return next;
  }

  // Cleans out the paths and queries of the first URL and of each hop; the first URL's host is put
  // in front so the text still says where the request went.
  Error Failure(const Url& u, const std::vector<Url>& hops, const Error& err) const {
    Error e = detail::Scrub(err, u);
    for (const Url& h : hops) e = detail::Scrub(e, h);
    return Errorf("outbound: %s: %w", u.host, e);
  }

  // Get and Post.
  Result<Response> Exchange(const Context& ctx, std::string method, std::string_view url_text,
                            const http::Header& headers, std::optional<std::string> body,
                            std::span<const std::string> secret) {
    Url u = TRY_WRAP(ParseURL(url_text), "outbound: %w");
    TRY(CheckURL(u));
    bool retried = false;
    while (true) {
      // Inside the loop, so the retry also takes its turn in the request spacing.
      TRY(Wait(ctx));
      // Send consumes the request, so each try builds a new one and the retry starts again from
      // the original URL, not from the last redirect.
      Request req;
      req.method = method;
      req.url = u.String();
      req.header = headers;
      req.body = body;
      req.secret_headers.assign(secret.begin(), secret.end());
      // Each try gets the full time limit; the pause before a retry runs under the caller's ctx
      // alone.
      auto [rctx, cancel] = Limit(ctx);
      std::vector<Url> hops;
      Result<StreamResponse> r = Send(rctx, std::move(req), u, &hops);
      if (!r) {
        if (cancel) cancel();
        return Fail(Failure(u, hops, r.error()));
      }
      Result<std::string> data = ReadCapped(*r->body, o.max_body);
      // Only after the body has been read, because the time limit covers the reading too.
      if (cancel) cancel();
      if (!data) {
        if (Is(data.error(), kErrResponseTooLarge)) return Fail(data.error());
        return Fail(Failure(u, hops, data.error()));
      }
      // The body is already read at this point, so a second 429, or one asking for too long a
      // wait, is returned complete. A delay of 30 s is waited out and 31 s is not.
      if (r->status == 429 && !retried) {
        std::optional<Duration> delay = detail::RetryDelay(r->header.Get("Retry-After"));
        if (delay && *delay <= kMaxRetryDelay) {
          retried = true;
          TRY(ctx.Sleep(*delay));
          continue;
        }
      }
      return Response{r->status, std::move(r->header), std::move(*data)};
    }
  }

  // The request's own time limit, unless the client streams.
  std::pair<Context, CancelFunc> Limit(const Context& ctx) const {
    // A stream may stay open indefinitely, so it gets no overall limit. The null cancel is why
    // callers test it before calling.
    if (o.stream) return {ctx, nullptr};
    return WithTimeout(ctx, o.timeout);
  }
};

Client New(Options o) { return detail::NewWithHooks(std::move(o), {}, {}); }

const Options& Client::options() const { return impl_->o; }

Result<Response> Client::Get(const Context& ctx, std::string_view url, const http::Header& headers,
                             std::span<const std::string> secret_headers) const {
  return impl_->Exchange(ctx, "GET", url, headers, std::nullopt, secret_headers);
}

Result<Response> Client::Post(const Context& ctx, std::string_view url, const http::Header& headers,
                              std::string_view body, std::span<const std::string> secret_headers) const {
  return impl_->Exchange(ctx, "POST", url, headers, std::string(body), secret_headers);
}

// Goes through Do and not Exchange, so a 429 is returned without a retry.
Result<Response> Client::PostForm(const Context& ctx, std::string_view url, const FormValues& values) const {
  Url u = TRY_WRAP(ParseURL(url), "outbound: %w");
  Request req;
  req.method = "POST";
  req.url = u.String();
  req.header.Set("Content-Type", "application/x-www-form-urlencoded");
  req.body = EncodeForm(values);
  StreamResponse r = TRY(Do(ctx, std::move(req)));
  Result<std::string> data = ReadCapped(*r.body, impl_->o.max_body);
  if (!data) {
    if (Is(data.error(), kErrResponseTooLarge)) return Fail(data.error());
    return Fail(impl_->Failure(u, {}, data.error()));
  }
  return Response{r.status, std::move(r.header), std::move(*data)};
}

Result<StreamResponse> Client::Do(const Context& ctx, Request req) const {
  Url u = TRY_WRAP(ParseURL(req.url), "outbound: %w");
  TRY(impl_->CheckURL(u));
  TRY(impl_->Wait(ctx));
  if (req.method.empty()) req.method = "GET";
  req.url = u.String();
  auto [rctx, cancel] = impl_->Limit(ctx);
  std::vector<Url> hops;
  Result<StreamResponse> r = impl_->Send(rctx, std::move(req), u, &hops);
  if (!r) {
    if (cancel) cancel();
    return Fail(impl_->Failure(u, hops, r.error()));
  }
  // The limit must keep running while the caller reads, so cancelling passes to the body and
  // happens when that is closed or destroyed.
  if (cancel) r->body = std::make_unique<TimedBody>(std::move(r->body), std::move(cancel));
  return r;
}

namespace detail {

Client NewWithHooks(Options o, std::vector<std::string> pinned, std::string ca_file,
                    std::vector<std::string> connect_to) {
  if (o.timeout <= Duration::zero()) o.timeout = kDefaultTimeout;
  // Falls back to the overall limit, so it must follow the line that gives timeout its default.
  if (o.header_timeout <= Duration::zero()) o.header_timeout = o.timeout;
  if (o.max_body <= 0) o.max_body = kDefaultMaxBody;
  if (o.user_agent.empty()) o.user_agent = std::string(kDefaultUserAgent);
  if (o.min_interval < Duration::zero()) o.min_interval = Duration::zero();
  if (o.max_header_bytes < 0) o.max_header_bytes = 0;
  auto impl = std::make_shared<Client::Impl>();
  for (const std::string& h : o.hosts) impl->hosts.push_back(strings::ToLower(h));
  // With a given transport the address options below, such as allow_private and dial_check, are
  // not passed on; CheckURL still applies to each request.
  if (o.round_tripper) {
    impl->transport = o.round_tripper;
  } else {
    TransportOptions t;
    t.header_timeout = o.header_timeout;
    // A streaming client asks the transport not to decompress.
    t.decompress = !o.stream;
    t.max_header_bytes = o.max_header_bytes;
    t.allow_private = o.allow_private;
    t.local_network = o.local_network;
    t.dial_check = o.dial_check;
    t.unix_socket = o.unix_socket;
    t.pinned = std::move(pinned);
    t.connect_to = std::move(connect_to);
    t.ca_file = std::move(ca_file);
    impl->transport = NewGuardedTransport(std::move(t));
  }
  // Moved last, since the steps above still read from o.
  impl->o = std::move(o);
  return Client(std::move(impl));
}

namespace {
void ReplaceAll(std::string* s, std::string_view from, std::string_view to) {
  // An empty pattern matches at every position, so the loop would never end.
  if (from.empty()) return;
  size_t pos = 0;
  while ((pos = s->find(from, pos)) != std::string::npos) {
    s->replace(pos, from.size(), to);
    // Skips past the inserted text, so a replacement that contains the pattern is not matched
    // again.
    pos += to.size();
  }
}
}  // namespace

Error Scrub(const Error& err, const Url& u) {
  if (!err) return err;
  std::string text = err.Message();
  const std::string original = text;
  if (u.has_query && !u.raw_query.empty()) ReplaceAll(&text, u.raw_query, "…");
  std::string decoded = u.DecodedPath();
  // An error may quote the path escaped or decoded, such as /a%20b or "/a b", so both forms are
  // replaced.
  for (const std::string& p : {u.path, decoded}) {
    // A path of just "/" is left alone; otherwise every slash in the message would be replaced.
    if (p.size() > 1) ReplaceAll(&text, p, "/…");
  }
  // An untouched error is returned as it is; a changed one gets the new text and keeps err as its
  // cause.
  if (text == original) return err;
  return Error::Wrap(std::move(text), {err});
}

// "5" gives 5 s; an empty value, a date or "-3" gives the default 2 s; "2000000000" gives nullopt,
// on which Exchange returns the 429 without waiting.
std::optional<Duration> RetryDelay(std::string_view value) {
  std::string_view v = strings::TrimSpace(value);
  if (v.empty()) return kDefaultRetryDelay;
  bool negative = false;
  if (v.front() == '+' || v.front() == '-') {
    negative = v.front() == '-';
    v.remove_prefix(1);
  }
  if (v.empty() || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return kDefaultRetryDelay;
  }
  if (negative) return kDefaultRetryDelay;
  int64_t secs = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), secs);
  // A number of seconds too large to hold is a long delay, not a missing one.
  if (ec == std::errc::result_out_of_range || secs > 1'000'000'000) return std::nullopt;
  return std::chrono::seconds(secs);
}

}  // namespace detail

std::string EncodeForm(const FormValues& values) {
  FormValues sorted = values;
  // Only the keys are compared and the sort is stable, so repeated keys keep their given order:
  // b=1, a=2, b=0 becomes a=2&b=1&b=0.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [k, v] : sorted) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k);
    out += '=';
    out += QueryEscape(v);
  }
  return out;
}

}  // namespace quillmere::outbound
