/*
 * Tests the outbound HTTP client from its rules outwards: address policies as plain functions,
 * then URL checks, spacing and helpers over a transport that opens no connection, then real
 * requests to loopback servers, the check made at connect time, and TLS with a test authority. A
 * typical test builds Options, makes a client with New or detail::NewWithHooks, and compares the
 * result with what the server or transport recorded, so a refusal can be shown both by its error
 * and by the request that never arrived. The list of own ports is shared by the whole process, so
 * tests that add to it look at their own ports and not at the list as a whole.
 */
#include "platform/outbound/outbound.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/format.h"
#include "platform/outbound/internal.h"
#include "testing/test_server.h"
#include "testing/tempdir.h"
#include "testing/tls_server.h"

namespace quillmere::outbound {
namespace {

using testing::Reply;
using testing::SeenRequest;
using testing::TestServer;
using ::testing::HasSubstr;
using ::testing::Not;

// The result of the parse is used unchecked, so this is for literals known to be valid addresses.
net::Addr A(std::string_view s) { return *net::Addr::Parse(s); }

// ---------------------------------------------------------------------------------------
// Address policies

TEST(OutboundAddressTest, PublicPolicyTable) {
  struct Case {
    const char* addr;
    bool refused;
  } cases[] = {
      {"10.0.0.5", true},         {"127.0.0.1", true},        {"169.254.169.254", true},
      {"::ffff:192.168.1.1", true}, {"100.100.100.200", true}, {"fd00:ec2::254", true},
      {"168.63.129.16", true},    {"64:ff9b::a00:1", true},   {"2002:a00:1::", true},
      {"2001:db8::1", true},      {"192.0.2.1", true},        {"::1", true},
      {"0.0.0.0", true},          {"::", true},               {"224.0.0.1", true},
      {"239.1.2.3", true},        {"ff02::1", true},          {"ff12::1", true},
      {"ff01::1", true},          {"ff0e::1", true},          {"fe80::1", true},
      {"172.16.3.4", true},       {"198.18.0.1", true},       {"240.0.0.1", true},
      {"100.64.0.1", true},       {"::ffff:127.0.0.1", true}, {"fec0::1", true},
      {"2001::1", true},          {"100::1", true},           {"64:ff9b:1::1", true},
      {"8.8.8.8", false},         {"93.184.216.34", false},   {"2606:4700::1111", false},
      {"64:ff9b::808:808", false}, {"2002:808:808::", false},  {"172.32.0.1", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RefusedAddress(A(c.addr)), c.refused) << c.addr;
    // The two flags stand for allowing private addresses and for the home-network policy, both off
    // here. Under this policy the message names the address without its port, while the
    // home-network message below includes the port.
    Status st = detail::CheckConnection(false, false, A(c.addr), 443);
    EXPECT_EQ(!st.has_value(), c.refused) << c.addr;
    if (!st) {
      EXPECT_TRUE(Is(st.error(), kErrPrivateAddress));
      EXPECT_EQ(st.error().Message(), std::string("outbound: private or local address refused: ") +
                                          A(c.addr).String());
    }
    // Nothing is refused when private addresses are allowed.
    EXPECT_TRUE(detail::CheckConnection(true, false, A(c.addr), 443).has_value()) << c.addr;
  }
}

TEST(OutboundAddressTest, HomeNetworkPolicyTable) {
  struct Case {
    const char* addr;
    bool refused;
  } cases[] = {
      {"10.0.0.5", false},       {"127.0.0.1", false},        {"192.168.1.20", false},
      {"::ffff:192.168.1.1", false}, {"fd12::1", false},       {"100.64.0.1", false},
      {"8.8.8.8", false},        {"169.254.169.254", true},   {"100.100.100.200", true},
      {"168.63.129.16", true},   {"fd00:ec2::254", true},     {"fe80::1", true},
      {"224.0.0.251", true},     {"ff02::fb", true},          {"0.0.0.0", true},
      {"::", true},              {"64:ff9b::a9fe:a9fe", true}, {"2002:a9fe:a9fe::", true},
  };
  for (const Case& c : cases) {
    // The loopback row relies on 443 not being among the process's own ports, since an own port on
    // loopback is refused under this policy.
    EXPECT_EQ(LocalRefused(A(c.addr), 443), c.refused) << c.addr;
    Status st = detail::CheckConnection(false, true, A(c.addr), 443);
    EXPECT_EQ(!st.has_value(), c.refused) << c.addr;
    if (!st) {
      EXPECT_TRUE(Is(st.error(), kErrPrivateAddress));
      EXPECT_EQ(st.error().Message(), "outbound: private or local address refused: " +
                                          net::JoinHostPort(A(c.addr).String(), "443"));
    }
  }
}

TEST(OutboundAddressTest, OwnPortsOnLoopbackUnderHomeNetworkPolicy) {
  AddOwnPort("tcp", "127.0.0.1:47001");
  AddOwnPort("tcp", "127.0.0.1:47001");  // listed once
  AddOwnPort("udp", "127.0.0.1:47002");  // not TCP
  AddOwnPort("tcp", "127.0.0.1:0");      // no port yet
  AddOwnPort("tcp", "[::]:47003");
  // The list is process-wide and other tests add to it, so each port is counted by itself.
  std::vector<int> ports = OwnPorts();
  EXPECT_EQ(std::count(ports.begin(), ports.end(), 47001), 1);
  EXPECT_EQ(std::count(ports.begin(), ports.end(), 47002), 0);
  EXPECT_EQ(std::count(ports.begin(), ports.end(), 0), 0);
  EXPECT_EQ(std::count(ports.begin(), ports.end(), 47003), 1);

  EXPECT_TRUE(LocalRefused(A("127.0.0.1"), 47001));
  // This port was added with the wildcard address [::], which covers ::1 as well.
  EXPECT_TRUE(LocalRefused(A("::1"), 47003));
  EXPECT_FALSE(LocalRefused(A("127.0.0.1"), 47004));
  // A machine elsewhere on the home network may use the same port number.
  EXPECT_FALSE(LocalRefused(A("10.0.0.5"), 47001));
  // The address test alone knows nothing of ports.
  EXPECT_FALSE(RefusedAddress(A("8.8.8.8")));
}

// ---------------------------------------------------------------------------------------
// A transport that answers from a script and records what it was asked.

class StringBody final : public Body {
 public:
  explicit StringBody(std::string s) : s_(std::move(s)) {}
  // Hands out at most buf.size() bytes a call and 0 once all is read, which is how the end of a
  // body is told. off_ grows by what was copied and so cannot pass the end of s_.
  Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min(buf.size(), s_.size() - off_);
    std::memcpy(buf.data(), s_.data() + off_, n);
    off_ += n;
    return n;
  }
  void Close() override {}

 private:
  std::string s_;
  size_t off_ = 0;
};

// Answers each request with 200 and "ok" and keeps a copy of it with its time. It is installed
// through Options::round_tripper, so what lands in sent has already passed the client's checks and
// spacing. RoundTrip may run on several threads and takes the lock; tests read sent without it
// when no request is running.
class FakeTransport final : public RoundTripper {
 public:
  struct Sent {
    Request req;
    Time at;
  };
  Result<StreamResponse> RoundTrip(const Context&, const Request& req) override {
    std::lock_guard lock(mu);
    sent.push_back({req, Now()});
    StreamResponse r;
    r.status = 200;
    r.body = std::make_unique<StringBody>("ok");
    return r;
  }
  std::mutex mu;
  std::vector<Sent> sent;
};

TEST(OutboundClientTest, URLChecks) {
  auto fake = std::make_shared<FakeTransport>();
  Options named;
  // An entry without a port admits the host on any port, one with a port admits that port alone,
  // and letter case does not matter.
  named.hosts = {"API.Example.COM", "pinned.example.com:8443"};
  named.round_tripper = fake;
  Options withHTTP = named;
  withHTTP.allow_http = true;
  // Neither hosts nor any_host is set, which admits no host at all.
  Options empty;
  empty.round_tripper = fake;
  Options any;
  // This lifts the host check alone: the "file" and "user and password" rows show that scheme and
  // credentials are still judged.
  any.any_host = true;
  any.round_tripper = fake;

  struct Case {
    const char* name;
    Options* opts;
    const char* url;
    const char* error;  // empty when accepted
  } cases[] = {
      {"host in other case", &named, "https://api.example.com/v3/x", ""},
      {"host with any port", &named, "https://api.example.com:9999/x", ""},
      {"host:port entry", &named, "https://pinned.example.com:8443/x", ""},
      {"host:port entry, other port", &named, "https://pinned.example.com:8444/x",
       "outbound: host not allowed: pinned.example.com"},
      {"other host", &named, "https://evil.example.net/x", "outbound: host not allowed: evil.example.net"},
      {"empty allow-list", &empty, "https://api.example.com/", "outbound: host not allowed: api.example.com"},
      {"any host", &any, "https://whatever.example.org/", ""},
      {"http refused", &named, "http://api.example.com/", "outbound: scheme \"http\" refused"},
      {"http allowed", &withHTTP, "http://api.example.com/", ""},
      {"ftp", &withHTTP, "ftp://api.example.com/", "outbound: scheme \"ftp\" refused"},
      {"file", &any, "file:///etc/passwd", "outbound: scheme \"file\" refused"},
      {"user name", &named, "https://user@api.example.com/", "outbound: credentials in URL refused"},
      {"user and password", &any, "https://u:p@x.example.org/", "outbound: credentials in URL refused"},
  };
  for (const Case& c : cases) {
    Client client = New(*c.opts);
    // All the clients share one transport, so its count is noted first. An accepted row must raise
    // it by one and a refused row must leave it as it was, which shows that the check comes before
    // the sending.
    size_t before = fake->sent.size();
    Result<Response> r = client.Get(Context(), c.url);
    if (std::string_view(c.error).empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
      EXPECT_EQ(fake->sent.size(), before + 1) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error().Message(), c.error) << c.name;
      EXPECT_EQ(fake->sent.size(), before) << c.name << ": nothing may be sent";
    }
  }
  // The table compares texts; this asks for the identity of the error, which has to survive the
  // host name being added to its message.
  Result<Response> r = New(empty).Get(Context(), "https://x.example/");
  EXPECT_TRUE(Is(r.error(), kErrHostNotAllowed));
  r = New(any).Get(Context(), "https://bad host/");
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), ::testing::StartsWith("outbound: "));
}

TEST(OutboundClientTest, DefaultsAndUserAgent) {
  auto fake = std::make_shared<FakeTransport>();
  Options o;
  o.any_host = true;
  o.round_tripper = fake;
  // A negative time-out counts as unset and gives way to the default of 15 seconds.
  o.timeout = -std::chrono::seconds(1);
  Client c = New(o);
  EXPECT_EQ(c.options().timeout, std::chrono::seconds(15));
  EXPECT_EQ(c.options().max_body, 4194304);
  EXPECT_EQ(c.options().user_agent, "Quillmere");
  http::Header h;
  // The client's own User-Agent replaces one given by the caller, while other headers pass
  // through.
  h.Set("User-Agent", "caller/1.0");
  h.Set("X-Thing", "kept");
  ASSERT_TRUE(c.Get(Context(), "https://a.example/", h).has_value());
  EXPECT_EQ(fake->sent.back().req.header.Get("User-Agent"), "Quillmere");
  EXPECT_EQ(fake->sent.back().req.header.Get("X-Thing"), "kept");
}

TEST(OutboundClientTest, SpacingTakesSlotsInOrderAndHonoursCancellation) {
  auto fake = std::make_shared<FakeTransport>();
  Options o;
  o.any_host = true;
  o.round_tripper = fake;
  o.min_interval = std::chrono::milliseconds(500);
  Client c = New(o);
  // Taken before any request starts, so that the lower bounds below hold: with 500 ms between
  // slots, request 1 starts no earlier than t0 + 0.5 s and request 2 no earlier than t0 + 1 s.
  const Time t0 = Now();
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&c, i] {
      // Starting at 0, 40 and 80 ms makes the threads ask for their slots in the order of i; the
      // waiter follows at 150 ms and takes the fourth.
      std::this_thread::sleep_for(std::chrono::milliseconds(40 * i));
      EXPECT_TRUE(c.Get(Context(), Sprintf("https://a.example/%d", i)).has_value());
    });
  }
  auto [ctx, cancel] = WithCancel(Context());
  Result<Response> last;
  std::thread waiter([&, ctx = ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    last = c.Get(ctx, "https://a.example/last");
  });
  // The last request holds the fourth slot (1.5 s on); the second slot would already be
  // 0.5 s away.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // About 300 ms in, the waiter still has more than a second to wait. It must give up with
  // kCanceled, and its request must never reach the transport, which is why three are counted
  // below.
  cancel();
  waiter.join();
  // With all threads joined, sent can be read without its lock.
  for (auto& t : threads) t.join();
  ASSERT_FALSE(last.has_value());
  EXPECT_TRUE(last.error().SameAs(kCanceled)) << last.error().Message();
  ASSERT_EQ(fake->sent.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(fake->sent[static_cast<size_t>(i)].req.url, Sprintf("https://a.example/%d", i));
    // Slot i starts no earlier than i intervals after the first request.
    EXPECT_GE(fake->sent[static_cast<size_t>(i)].at - t0, i * o.min_interval);
  }
}

TEST(OutboundClientTest, HelpersRetryDelayScrubAndForm) {
  // Whole seconds of zero or more are read, with blanks around them dropped. Other text, an HTTP
  // date included, falls back to 2 seconds, and a number too large to hold gives no delay at all.
  // 31 comes back as it is: whether a wait is too long is decided elsewhere, as RetryAfter429
  // shows.
  struct Case {
    const char* value;
    std::optional<Duration> delay;
  } cases[] = {
      {"5", std::chrono::seconds(5)},   {"  7\t", std::chrono::seconds(7)},
      {"", std::chrono::seconds(2)},    {"Wed, 21 Oct 2026 07:28:00 GMT", std::chrono::seconds(2)},
      {"-3", std::chrono::seconds(2)},  {"1.5", std::chrono::seconds(2)},
      {"31", std::chrono::seconds(31)}, {"0", std::chrono::seconds(0)},
      {"99999999999999999999999", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(detail::RetryDelay(c.value), c.delay) << c.value;

  // The path contains an escape, so it can turn up in an error in two spellings: a%20b inside the
  // URL, and "a b" decoded. Both have to be replaced, and the query goes as well.
  Url u = *ParseURL("https://api.example.com/movie/a%20b?api_key=s3cret&q=x");
  Error inner = Errorf("%w: more", kErrHostNotAllowed);
  Error raw = Errorf("GET %q: %w", u.String(), inner);
  // The text is rewritten but the cause stays wrapped inside, so callers can still recognise the
  // error with Is.
  Error clean = detail::Scrub(raw, u);
  EXPECT_EQ(clean.Message(), "GET \"https://api.example.com/…?…\": outbound: host not allowed: more");
  EXPECT_TRUE(Is(clean, kErrHostNotAllowed));
  Error plain = Errorf("read: /movie/a b failed");
  EXPECT_EQ(detail::Scrub(plain, u).Message(), "read: /… failed");
  Error untouched = Error::New("connection refused");
  // An error that mentions neither path nor query comes back as the same error.
  EXPECT_TRUE(detail::Scrub(untouched, u).SameAs(untouched));
  // A one-character path is not replaced.
  EXPECT_EQ(detail::Scrub(Error::New("a/b"), *ParseURL("https://h/")).Message(), "a/b");

  // Keys are sorted and values of one key keep their given order, so "x y" stays before "é". A
  // blank becomes +, & becomes %26, and é becomes its two UTF-8 bytes C3 and A9.
  EXPECT_EQ(EncodeForm({{"b", "x y"}, {"a", "1&2"}, {"b", "é"}}), "a=1%262&b=x+y&b=%C3%A9");
}

// ---------------------------------------------------------------------------------------
// Against loopback servers

Options Loopback() {
  // The loopback servers speak plain http on a private address, so without both permissions their
  // requests would be refused. Two names are listed for the one machine so that a redirect between
  // them changes the host and still passes the allow-list.
  Options o;
  o.hosts = {"127.0.0.1", "localhost"};
  o.allow_http = true;
  o.allow_private = true;
  return o;
}

TEST(OutboundLoopbackTest, GetPostAndKeepAlive) {
  TestServer srv([](const SeenRequest& r) {
    Reply rep;
    rep.headers = {{"X-Echo-Method", r.method}};
    // Echoes the request body, so a GET, which has none, is answered with "hello " and nothing
    // after it.
    rep.body = "hello " + r.body;
    return rep;
  });
  Client c = New(Loopback());
  for (int i = 0; i < 3; ++i) {
    Result<Response> r = c.Get(Context(), srv.URL("/a?x=1"));
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "hello ");
    // Set as X-Echo-Method by the server and found in lower case, as header names ignore case.
    EXPECT_EQ(r->header.Get("x-echo-method"), "GET");
  }
  http::Header h;
  h.Set("Content-Type", "application/json");
  Result<Response> p = c.Post(Context(), srv.URL("/p"), h, "{\"a\":1}");
  ASSERT_TRUE(p.has_value()) << p.error().Message();
  EXPECT_EQ(p->body, "hello {\"a\":1}");
  Result<Response> f = c.PostForm(Context(), srv.URL("/f"), {{"name", "Le Fabuleux Destin"}, {"a", "1"}});
  ASSERT_TRUE(f.has_value()) << f.error().Message();

  auto seen = srv.Requests();
  // Three GETs, one Post and one PostForm, so index 3 is the Post and index 4 the form.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].target, "/a?x=1");
  EXPECT_EQ(seen[0].header.Get("User-Agent"), "Quillmere");
  EXPECT_EQ(seen[3].method, "POST");
  EXPECT_EQ(seen[3].header.Get("Content-Type"), "application/json");
  EXPECT_EQ(seen[4].body, "a=1&name=Le+Fabuleux+Destin");
  EXPECT_EQ(seen[4].header.Get("Content-Type"), "application/x-www-form-urlencoded");
  // One connection carried every request.
  EXPECT_EQ(srv.Connections(), 1);
}

TEST(OutboundLoopbackTest, ConcurrentRequestsShareOneClient) {
  TestServer srv([](const SeenRequest& r) {
    Reply rep;
    rep.body = r.target;
    return rep;
  });
  Client c = New(Loopback());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        std::string path = Sprintf("/t%d/%d", t, i);
        Result<Response> r = c.Get(Context(), srv.URL(path));
        // Each path is used once and echoed by the server, so an answer handed to the wrong thread
        // is not counted. The total is 8 threads times 20 requests, 160.
        if (r && r->body == path) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 160);
}

TEST(OutboundLoopbackTest, BodyCap) {
  TestServer srv([](const SeenRequest& r) {
    Reply rep;
    // One body is exactly as long as the cap set below and the other one byte longer, which pins
    // down that the cap itself is still allowed.
    rep.body = std::string(r.target == "/exact" ? 1000 : 1001, 'x');
    return rep;
  });
  Options o = Loopback();
  o.max_body = 1000;
  Client c = New(o);
  Result<Response> r = c.Get(Context(), srv.URL("/exact"));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->body.size(), 1000u);
  r = c.Get(Context(), srv.URL("/over"));
  ASSERT_FALSE(r.has_value());
  // The size error comes back as it is, without the host prefix that connection errors carry.
  EXPECT_TRUE(r.error().SameAs(kErrResponseTooLarge)) << r.error().Message();
  r = c.PostForm(Context(), srv.URL("/over"), {});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kErrResponseTooLarge));
}

TEST(OutboundLoopbackTest, DoStreamsLargeBodiesWithoutCap) {
  // 3 MiB of letters repeating every 26 bytes, so a piece lost or doubled on the way changes the
  // length or shifts the pattern.
  const std::string big = [] {
    std::string s(3 << 20, '\0');
    for (size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>('a' + i % 26);
    return s;
  }();
  TestServer srv([&big](const SeenRequest&) {
    Reply rep;
    rep.body = big;
    return rep;
  });
  Options o = Loopback();
  o.stream = true;
  // Far below the size of the body: the cap must not apply when Do streams.
  o.max_body = 10;
  Client c = New(o);
  Request req;
  req.url = srv.URL("/big");
  Result<StreamResponse> r = c.Do(Context(), req);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  std::string got;
  char buf[7919];
  while (true) {
    Result<size_t> n = r->body->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    // A read of zero bytes is the end of the body; a failure comes through the Result instead.
    if (*n == 0) break;
    got.append(buf, *n);
  }
  r->body->Close();
  EXPECT_EQ(got.size(), big.size());
  // Compared as a bool, so that a mismatch does not print megabytes of text.
  EXPECT_TRUE(got == big);
}

TEST(OutboundLoopbackTest, Redirects) {
  TestServer other([](const SeenRequest&) { return Reply{}; });
  const std::string other_url = "http://localhost:" + std::to_string(other.port());
  TestServer srv([&](const SeenRequest& r) {
    Reply rep;
    int n = 0;
    // /rN redirects to /r(N-1), and /r0 falls through to the last branch, which answers "end". A
    // request for /r4 thus meets four redirects and /r5 would meet five.
    if (std::sscanf(r.target.c_str(), "/r%d", &n) == 1 && n > 0) {
      rep.status = 302;
      rep.headers = {{"Location", "/r" + std::to_string(n - 1)}};
    } else if (r.target == "/away") {
      rep.status = 301;
      rep.headers = {{"Location", other_url + "/landed"}};
    } else if (r.target == "/outside") {
      rep.status = 302;
      rep.headers = {{"Location", "http://evil.example.net/"}};
    } else if (r.target == "/see-other") {
      rep.status = 303;
      rep.headers = {{"Location", "/r0"}};
    } else if (r.target == "/keep") {
      rep.status = 307;
      rep.headers = {{"Location", "/r0"}};
    } else {
      rep.body = "end";
    }
    return rep;
  });
  Client c = New(Loopback());

  // Four redirects are followed.
  Result<Response> r = c.Get(Context(), srv.URL("/r4"));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->body, "end");
  // The fifth is refused.
  r = c.Get(Context(), srv.URL("/r5?token=abc"));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("outbound: too many redirects"));
  EXPECT_THAT(r.error().Message(), ::testing::StartsWith("outbound: 127.0.0.1:"));
  EXPECT_THAT(r.error().Message(), Not(HasSubstr("token")));

  // A redirect outside the allow-list.
  r = c.Get(Context(), srv.URL("/outside"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kErrHostNotAllowed)) << r.error().Message();

  // A streamed answer names the address that gave it, after the redirects.
  Result<StreamResponse> streamed = c.Do(Context(), Request{.url = srv.URL("/r2")});
  ASSERT_TRUE(streamed.has_value()) << streamed.error().Message();
  streamed->body->Close();
  EXPECT_EQ(streamed->url, srv.URL("/r0"));

  // No redirects: the answer itself.
  Options no = Loopback();
  no.no_redirects = true;
  r = New(no).Get(Context(), srv.URL("/r2"));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->header.Get("Location"), "/r1");

  // 303 turns a POST into a GET without body; 307 keeps both.
  size_t before = srv.Requests().size();
  ASSERT_TRUE(c.Post(Context(), srv.URL("/see-other"), {}, "data").has_value());
  ASSERT_TRUE(c.Post(Context(), srv.URL("/keep"), {}, "data").has_value());
  auto seen = srv.Requests();
  // Each POST is followed by its redirect, making four requests: /see-other, its /r0, /keep, and
  // its /r0. The odd offsets are the ones made after a redirect.
  ASSERT_EQ(seen.size(), before + 4);
  EXPECT_EQ(seen[before + 1].method, "GET");
  EXPECT_EQ(seen[before + 1].body, "");
  EXPECT_EQ(seen[before + 3].method, "POST");
  EXPECT_EQ(seen[before + 3].body, "data");

  // Credentials stay on the host that was given them.
  http::Header h;
  h.Set("Authorization", "Bearer secret");
  h.Set("Cookie", "s=1");
  h.Set("X-Api-Key", "k");
  h.Set("Referer", "https://app.example/");
  h.Set("Accept", "application/json");
  // Names a header of the caller's own as a credential, so that it is dropped on a change of host
  // together with Authorization and Cookie.
  std::vector<std::string> secret = {"X-Api-Key"};
  ASSERT_TRUE(c.Get(Context(), srv.URL("/r1"), h, secret).has_value());
  seen = srv.Requests();
  const SeenRequest& same = seen.back();
  EXPECT_EQ(same.target, "/r0");
  EXPECT_EQ(same.header.Get("Authorization"), "Bearer secret");
  EXPECT_EQ(same.header.Get("X-Api-Key"), "k");
  // Unlike the credentials, Referer is dropped after a redirect even on the same host.
  EXPECT_FALSE(same.header.Has("Referer"));
  ASSERT_TRUE(c.Get(Context(), srv.URL("/away"), h, secret).has_value());
  auto landed = other.Requests();
  // The server behind localhost had no earlier request, so the one recorded is the redirected one.
  ASSERT_EQ(landed.size(), 1u);
  EXPECT_EQ(landed[0].target, "/landed");
  for (const char* k : {"Authorization", "Cookie", "X-Api-Key", "Referer"}) {
    EXPECT_FALSE(landed[0].header.Has(k)) << k;
  }
  EXPECT_EQ(landed[0].header.Get("Accept"), "application/json");
  streamed = c.Do(Context(), Request{.url = srv.URL("/away")});
  ASSERT_TRUE(streamed.has_value()) << streamed.error().Message();
  streamed->body->Close();
  EXPECT_EQ(streamed->url, other_url + "/landed");
}

TEST(OutboundLoopbackTest, RetryAfter429) {
  // Counts what reaches the server, the client's own retries included. The numbers expected below
  // are running totals: 2 after /soon, 3 after /late, 4 after the form. It is atomic because the
  // handler does not run on the test's thread.
  std::atomic<int> calls{0};
  TestServer srv([&](const SeenRequest& r) {
    ++calls;
    Reply rep;
    rep.status = 429;
    // The blanks around the 1 are dropped before it is read, so the client waits one second and
    // asks again.
    if (r.target == "/soon") rep.headers = {{"Retry-After", " 1 "}};
    if (r.target == "/late") rep.headers = {{"Retry-After", "31"}};
    rep.body = "slow down";
    return rep;
  });
  Client c = New(Loopback());
  // Retried once; the second 429 is the answer.
  Result<Response> r = c.Get(Context(), srv.URL("/soon"));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(r->body, "slow down");
  EXPECT_EQ(calls.load(), 2);
  // Too long to wait for: the first answer at once.
  r = c.Post(Context(), srv.URL("/late"), {}, "x");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->status, 429);
  EXPECT_EQ(calls.load(), 3);
  // PostForm never retries.
  r = c.PostForm(Context(), srv.URL("/soon"), {});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(calls.load(), 4);
  // The wait ends with the context.
  auto [ctx, cancel] = WithTimeout(Context(), std::chrono::milliseconds(200));
  r = c.Get(ctx, srv.URL("/soon"));
  // The deadline of 200 ms falls within the one-second wait, and the call then ends with the
  // context's error and not with the 429 it already had.
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().SameAs(kDeadlineExceeded)) << r.error().Message();
  cancel();
}

TEST(OutboundLoopbackTest, ErrorsShowTheHostButNotPathOrQuery) {
  // A port on which nothing listens, so the connection fails and the client has to put an error
  // into words.
  const int closed = testing::FreePort();
  Client c = New(Loopback());
  const std::string url = "http://127.0.0.1:" + std::to_string(closed) + "/private/path?token=s3cret";
  Result<Response> r = c.Get(Context(), url);
  ASSERT_FALSE(r.has_value());
  const std::string& text = r.error().Message();
  EXPECT_THAT(text, ::testing::StartsWith("outbound: 127.0.0.1:" + std::to_string(closed) + ": "));
  EXPECT_THAT(text, Not(HasSubstr("private")));
  EXPECT_THAT(text, Not(HasSubstr("s3cret")));

  // A time-out stays a time-out through the cleaning.
  TestServer slow([](const SeenRequest&) {
    Reply rep;
    // Three times the client's limit of 200 ms, so the time-out is sure to come first.
    rep.delay = std::chrono::milliseconds(600);
    return rep;
  });
  Options o = Loopback();
  o.timeout = std::chrono::milliseconds(200);
  r = New(o).Get(Context(), slow.URL("/private/path?token=s3cret"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kDeadlineExceeded)) << r.error().Message();
  EXPECT_THAT(r.error().Message(), HasSubstr("127.0.0.1"));
  EXPECT_THAT(r.error().Message(), Not(HasSubstr("private")));
  EXPECT_THAT(r.error().Message(), Not(HasSubstr("s3cret")));
}

TEST(OutboundLoopbackTest, HeaderLimitsAndInjection) {
  TestServer srv([](const SeenRequest&) {
    Reply rep;
    // Well above the limit of 1024 set below, yet accepted by a client with default options, which
    // shows that the setting is what refuses it.
    rep.headers = {{"X-Big", std::string(4000, 'h')}};
    return rep;
  });
  Options o = Loopback();
  o.max_header_bytes = 1024;
  Result<Response> r = New(o).Get(Context(), srv.URL("/"));
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("headers exceeded 1024 bytes"));
  ASSERT_TRUE(New(Loopback()).Get(Context(), srv.URL("/")).has_value());

  http::Header h;
  // Sent as it stands, the line break would end this header and begin another. The client has to
  // refuse the request, and the server must not have seen the second name.
  h.Set("X-Evil", "a\r\nInjected: yes");
  r = New(Loopback()).Get(Context(), srv.URL("/"), h);
  ASSERT_FALSE(r.has_value());
  for (const auto& seen : srv.Requests()) EXPECT_FALSE(seen.header.Has("Injected"));
}

TEST(OutboundLoopbackTest, ProxiesFromTheEnvironmentAreIgnored) {
  TestServer proxy([](const SeenRequest&) { return Reply{}; });
  TestServer srv([](const SeenRequest&) { return Reply{}; });
  // The proxy is a live server, so a client that followed these variables would leave a request
  // there.
  for (const char* v : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) setenv(v, proxy.URL("").c_str(), 1);
  Result<Response> r = New(Loopback()).Get(Context(), srv.URL("/direct"));
  // Cleared before the first assertion, so that a failure cannot leave them set for later tests.
  for (const char* v : {"http_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"}) unsetenv(v);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(srv.Requests().size(), 1u);
  EXPECT_EQ(proxy.Requests().size(), 0u);
}

// ---------------------------------------------------------------------------------------
// The connection check at connect time, after name resolution

TEST(OutboundConnectTest, NamesResolvingToRefusedAddresses) {
  // The name passes the allow-list, so the refusal has to come from the address behind it. The
  // hook's entries have the form name:port:address and fix what the name resolves to, without
  // asking a name server.
  struct Case {
    const char* name;
    bool local_network;
    const char* pinned_addr;
    bool refused;
  } cases[] = {
      {"public policy, 10.0.0.5", false, "10.0.0.5", true},
      {"public policy, 127.0.0.1", false, "127.0.0.1", true},
      {"public policy, metadata", false, "169.254.169.254", true},
      {"public policy, mapped 192.168.1.1", false, "[::ffff:192.168.1.1]", true},
      {"public policy, NAT64 10.0.0.1", false, "[64:ff9b::a00:1]", true},
      {"home policy, metadata", true, "169.254.169.254", true},
      {"home policy, metadata 100.100.100.200", true, "100.100.100.200", true},
  };
  for (const Case& c : cases) {
    Options o;
    o.hosts = {"media.example.test"};
    o.local_network = c.local_network;
    // Refused addresses never get a socket, so nothing leaves this machine.
    Client client = detail::NewWithHooks(o, {std::string("media.example.test:443:") + c.pinned_addr}, "");
    Result<Response> r = client.Get(Context(), "https://media.example.test/x");
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_TRUE(Is(r.error(), kErrPrivateAddress)) << c.name << ": " << r.error().Message();
  }
}

TEST(OutboundConnectTest, HomeNetworkReachesLoopbackButNotOwnPorts) {
  TestServer srv([](const SeenRequest&) { return Reply{}; });
  TestServer own([](const SeenRequest&) { return Reply{}; });
  // Marks the port this server listens on as one of the process's own; srv stays unmarked and
  // serves for comparison.
  AddOwnPortOf(own.listener_fd());
  Options o;
  o.hosts = {"nas.home.test"};
  o.allow_http = true;
  o.local_network = true;
  const std::string p1 = std::to_string(srv.port()), p2 = std::to_string(own.port());
  Client c = detail::NewWithHooks(o, {"nas.home.test:" + p1 + ":127.0.0.1", "nas.home.test:" + p2 + ":127.0.0.1"}, "");
  Result<Response> r = c.Get(Context(), "http://nas.home.test:" + p1 + "/");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  r = c.Get(Context(), "http://nas.home.test:" + p2 + "/");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kErrPrivateAddress));
  EXPECT_THAT(r.error().Message(), HasSubstr("127.0.0.1:" + p2));
  // The refusal comes before a connection is used, so the server has nothing recorded.
  EXPECT_TRUE(own.Requests().empty());

  // The public policy refuses loopback whatever the port.
  Options pub = o;
  pub.local_network = false;
  r = detail::NewWithHooks(pub, {"nas.home.test:" + p1 + ":127.0.0.1"}, "").Get(Context(), "http://nas.home.test:" + p1 + "/");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kErrPrivateAddress));
}

// The machine's own public address on one of the server's ports is refused, on another
// port accepted. Runs in a network namespace of its own where loopback carries a public
// address, so that nothing can leave the machine.
TEST(OutboundConnectTest, OwnPublicAddressOnOwnPort) {
  const char* kOwn = "11.22.33.44";
  // The test runs in two passes. The outer one starts this same program inside a new network
  // namespace with the variable set and judges its output; the inner one finds the variable and
  // goes on to the servers further down.
  if (std::getenv("QM_OUTBOUND_IN_NETNS") == nullptr) {
    // Tried with a harmless command first, so that a machine which does not permit namespaces
    // skips the test and does not fail it.
    if (std::system("unshare -n true >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "cannot create a network namespace here (unshare -n failed)";
    }
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof(self) - 1);
    ASSERT_GT(n, 0);
    // readlink does not terminate what it writes; the buffer was announced one byte short to leave
    // room for this zero.
    self[n] = '\0';
    // The program's path follows the script and so becomes $0 inside it, which is what exec
    // starts. Loopback must be up and carry the address before that. The final 2>&1 brings the
    // error texts into the output searched below.
    std::string cmd = std::string("unshare -n sh -c 'ip link set lo up && ip addr add ") + kOwn +
                      "/32 dev lo && QM_OUTBOUND_IN_NETNS=1 exec \"$0\" "
                      "--gtest_filter=OutboundConnectTest.OwnPublicAddressOnOwnPort' '" + self + "' 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[4096];
    while (size_t k = fread(buf, 1, sizeof(buf), p)) out.append(buf, k);
    int rc = pclose(p);
    // A failure of the ip command can be told by its text alone, since it also ends with a status
    // other than zero, as a failed test would.
    if (out.find("Cannot find device") != std::string::npos || out.find("Operation not permitted") != std::string::npos) {
      GTEST_SKIP() << "cannot set up the network namespace: " << out;
    }
    EXPECT_EQ(rc, 0) << out;
    // A run whose test was skipped or not found by the filter ends with status 0 too, so the line
    // counting one passed test is needed as well.
    EXPECT_THAT(out, HasSubstr("[  PASSED  ] 1 test"));
    return;
  }
  // Both servers listen on all addresses, so they can also be reached through the public address
  // given to loopback.
  TestServer own([](const SeenRequest&) { return Reply{}; }, "0.0.0.0");
  TestServer elsewhere([](const SeenRequest&) { return Reply{}; }, "0.0.0.0");
  // Registered with the wildcard address, so the port counts as the server's own on each address
  // of the machine.
  AddOwnPort("tcp", "0.0.0.0:" + std::to_string(own.port()));
  Options o;
  o.any_host = true;
  o.allow_http = true;
  Client c = New(o);
  Result<Response> r = c.Get(Context(), Sprintf("http://%s:%d/", kOwn, own.port()));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(Is(r.error(), kErrPrivateAddress)) << r.error().Message();
  EXPECT_THAT(r.error().Message(), HasSubstr(Sprintf("%s:%d", kOwn, own.port())));
  // The same address on a port that is not registered: the address alone is no reason to refuse,
  // the pair of address and port is.
  r = c.Get(Context(), Sprintf("http://%s:%d/", kOwn, elsewhere.port()));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->status, 200);
}

// ---------------------------------------------------------------------------------------
// TLS against `openssl s_server` with a certificate authority made for the test

class OutboundTLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here keeps the test body from running. TearDown still runs and then finds servers_
    // empty.
    if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "openssl is not installed";
    dir_ = tmp_.path();
    // Must come before a server is started: it provides srv.pem and srv.key for the servers and
    // ca.pem, which tests pass to the client as its authority.
    ASSERT_TRUE(::quillmere::testing::MakeTestCertificates(dir_));
  }
  void TearDown() override { ::quillmere::testing::StopServers(servers_); }
  // Starts s_server in the test folder with the given mode ("-www" or "-HTTP").
  int StartServer(const char* mode) {
    auto [pid, port] = ::quillmere::testing::StartOpenSSLServer(dir_, dir_, mode);
    // Recorded so that TearDown stops the process even if the test ends early.
    servers_.push_back(pid);
    return port;
  }
  static void WaitAccepting(int port) { ::quillmere::testing::WaitAccepting(port); }
  // Starts nginx serving www/ over TLS with HTTP/2 and gzip; its access log records the
  // protocol and content coding of each request.
  int StartNginx() {
    int port = testing::FreePort();
    std::filesystem::create_directories(dir_ + "/www");
    std::filesystem::create_directories(dir_ + "/tmp");
    std::ofstream f(dir_ + "/nginx.conf");
    // With daemon and master process off, nginx stays in the forked process, so the pid from fork
    // is the one to stop. No type table is loaded, so each file is sent as text/plain, which makes
    // all of them candidates for gzip whatever their size.
    f << "daemon off; master_process off; worker_processes 1; pid " << dir_ << "/nginx.pid;\n"
      << "error_log " << dir_ << "/error.log;\n"
      << "events { worker_connections 64; }\n"
      << "http {\n"
      << "  log_format proto '$server_protocol $request_uri $sent_http_content_encoding';\n"
      << "  access_log " << dir_ << "/access.log proto;\n"
      << "  client_body_temp_path " << dir_ << "/tmp; proxy_temp_path " << dir_ << "/tmp;\n"
      << "  fastcgi_temp_path " << dir_ << "/tmp; uwsgi_temp_path " << dir_ << "/tmp; scgi_temp_path " << dir_
      << "/tmp;\n"
      << "  default_type text/plain; gzip on; gzip_types text/plain; gzip_min_length 0;\n"
      << "  server { listen 127.0.0.1:" << port << " ssl http2; ssl_certificate " << dir_
      << "/srv.pem; ssl_certificate_key " << dir_ << "/srv.key; root " << dir_ << "/www; }\n"
      << "}\n";
    // Closing writes out the buffer, so nginx finds the whole configuration and the forked child
    // holds no unwritten copy of it.
    f.close();
    pid_t pid = fork();
    if (pid == 0) {
      // Ends nginx if the test process dies before TearDown can stop it. The setting survives the
      // exec below.
      prctl(PR_SET_PDEATHSIG, SIGTERM);
      int devnull = open("/dev/null", O_RDWR);
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
      std::string conf = dir_ + "/nginx.conf";
      execlp("nginx", "nginx", "-c", conf.c_str(), "-p", dir_.c_str(), nullptr);
      // Reached when exec fails, for instance when nginx is not in the PATH. _exit leaves without
      // running the exit handlers and flushing the stream buffers copied from the test process.
      _exit(127);
    }
    servers_.push_back(pid);
    // The port was chosen before nginx had bound it, so requests have to wait until it accepts
    // connections.
    WaitAccepting(port);
    return port;
  }

  ::quillmere::testing::TempDir tmp_;
  std::string dir_;
  std::vector<pid_t> servers_;
};

TEST_F(OutboundTLSTest, VerifiesAgainstTrustedAuthorityOnly) {
  int port = StartServer("-www");
  Options o = Loopback();
  o.allow_http = false;
  const std::string url = "https://localhost:" + std::to_string(port) + "/";
  // The last argument names the file with the authority to verify against. The same server and URL
  // are then asked by a plain client, so trust is the one difference between the two results.
  Result<Response> r = detail::NewWithHooks(o, {}, dir_ + "/ca.pem").Get(Context(), url);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  // The system's trust store does not know the test authority.
  r = New(o).Get(Context(), url);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), ::testing::StartsWith("outbound: localhost:"));
}

TEST_F(OutboundTLSTest, RedirectFromHTTPSToHTTP) {
  TestServer plain([](const SeenRequest&) { return Reply{}; });
  {
    std::ofstream f(dir_ + "/down");
    // In -HTTP mode s_server sends a file as the entire response, so status line and headers have
    // to be in the file itself.
    f << "HTTP/1.0 302 Found\r\nLocation: " << plain.URL("/plain") << "\r\nContent-Length: 0\r\n\r\n";
  }
  int port = StartServer("-HTTP");
  const std::string url = "https://127.0.0.1:" + std::to_string(port) + "/down";
  http::Header h;
  h.Set("Authorization", "Bearer secret");

  // A downgrade is refused unless plain http is allowed.
  Options strict = Loopback();
  strict.allow_http = false;
  Result<Response> r = detail::NewWithHooks(strict, {}, dir_ + "/ca.pem").Get(Context(), url, h);
  ASSERT_FALSE(r.has_value());
  EXPECT_THAT(r.error().Message(), HasSubstr("outbound: scheme \"http\" refused"));
  // The refusal must come before the plain server is contacted, not after its answer.
  EXPECT_TRUE(plain.Requests().empty());

  // When it is allowed, the credentials stay behind.
  r = detail::NewWithHooks(Loopback(), {}, dir_ + "/ca.pem").Get(Context(), url, h);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  auto seen = plain.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].header.Has("Authorization"));
}

TEST_F(OutboundTLSTest, HTTP2WithDecompressionAndStreaming) {
  if (std::system("command -v nginx >/dev/null 2>&1") != 0) GTEST_SKIP() << "nginx is not installed";
  std::string text;
  for (int i = 0; i < 20000; ++i) text += Sprintf("line %d of a long text body\n", i);
  std::string big(2 << 20, '\0');
  // Keeps the low eight bits: byte 0 is 0, and byte 1 is 7919 >> 3 = 989, which leaves 221. Zero
  // bytes and values above 127 thus occur, and a transfer that treated the body as text would
  // show.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) >> 3);
  int port = StartNginx();
  {
    // Each temporary stream closes at the end of its statement, so both files are complete before
    // the first request.
    std::ofstream(dir_ + "/www/text.txt") << text;
    std::ofstream(dir_ + "/www/big.bin", std::ios::binary) << big;
  }
  Options o = Loopback();
  o.allow_http = false;
  Client c = detail::NewWithHooks(o, {}, dir_ + "/ca.pem");
  const std::string base = "https://localhost:" + std::to_string(port);
  Result<Response> r = c.Get(Context(), base + "/text.txt");
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body == text);
  // The body was already decoded, so the header has to go, or a caller trusting it would decode a
  // second time.
  EXPECT_FALSE(r->header.Has("Content-Encoding"));

  // A second client with the same trust but streaming on, since the first collects whole bodies.
  Options so = o;
  so.stream = true;
  Request req;
  req.url = base + "/big.bin";
  Result<StreamResponse> s = detail::NewWithHooks(so, {}, dir_ + "/ca.pem").Do(Context(), req);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  std::string got;
  char buf[1000];
  while (true) {
    Result<size_t> n = s->body->Read(buf);
    ASSERT_TRUE(n.has_value()) << n.error().Message();
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_TRUE(got == big);

  std::ifstream log(dir_ + "/access.log");
  std::string line;
  std::vector<std::string> lines;
  while (std::getline(log, line)) lines.push_back(line);
  // One line for each of the two requests, in the "proto" format set in StartNginx: protocol,
  // path, content coding.
  ASSERT_EQ(lines.size(), 2u);
  // The text travelled compressed and was handed over decoded; the stream was left alone.
  EXPECT_EQ(lines[0], "HTTP/2.0 /text.txt gzip");
  // big.bin is text/plain to nginx as well and would have been compressed on request, so the "-"
  // shows that the streaming client did not ask for it.
  EXPECT_EQ(lines[1], "HTTP/2.0 /big.bin -");
}

}  // namespace
}  // namespace quillmere::outbound
