/*
 * Checks the layers around the request handlers: which address a request counts as, which headers
 * a response gets, how routes and methods are named, and what is logged and measured. The address
 * and header tests run tables of cases in which the trusted proxy prefixes decide whether
 * forwarded headers count. Observability is tested from two sides: real requests pass through a
 * whole handler and a running server, with spans collected by a processor and metrics read from
 * the shared meter provider, while bare handlers are wrapped directly and judged by their log
 * line.
 */
#include <gtest/gtest.h>

#include "transport/httpapi/fixture.h"
#include "transport/httpapi/internal.h"

namespace quillmere::httpapi {
namespace {

// Each parse result is dereferenced unchecked, so the texts must be valid. The lenient parser also
// takes a bare address such as 192.0.2.7.
std::vector<net::Prefix> Prefixes(std::vector<std::string> texts) {
  std::vector<net::Prefix> out;
  for (auto& t : texts) out.push_back(*net::Prefix::ParseLenient(t));
  return out;
}

TEST(ClientAddress, ResolveThroughTrustedProxies) {
  auto proxies = Prefixes({"10.0.0.0/8", "192.0.2.7"});
  struct Case {
    std::string peer;
    std::vector<std::string> xff;
    std::string ip;
    // False when the peer is a trusted proxy but its header gives no usable address; ip then falls
    // back to the proxy itself.
    bool known;
  };
  std::vector<Case> cases = {
      {"203.0.113.5:1000", {"198.51.100.1"}, "203.0.113.5", true},          // untrusted peer: headers ignored
      {"10.0.0.1:1000", {"198.51.100.1, 192.0.2.7"}, "198.51.100.1", true},  // A then trusted B
      {"10.0.0.1:1000", {"198.51.100.1", "192.0.2.7"}, "198.51.100.1", true},  // several headers join
      {"10.0.0.1:1000", {"10.1.1.1, 10.2.2.2"}, "10.1.1.1", true},           // all trusted: left-most
      {"10.0.0.1:1000", {}, "10.0.0.1", false},                              // proxy without header
      {"10.0.0.1:1000", {"198.51.100.9, junk, 10.3.3.3"}, "10.3.3.3", true},  // the walk stops at junk
      {"10.0.0.1:1000", {"junk"}, "10.0.0.1", false},
      {"[::ffff:10.0.0.1]:1000", {"2001:db8::1"}, "2001:db8::1", true},    // mapped peer is unmapped
      {"not-an-address", {"198.51.100.1"}, "not-an-address", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.peer);
    http::Request r = http::NewRequest("GET", "/");
    r.remote_addr = c.peer;
    // Add keeps every value as its own header line; Set would leave only the last one.
    for (auto& v : c.xff) r.header.Add("X-Forwarded-For", v);
    ClientAddr got = ResolveClient(r, proxies);
    EXPECT_EQ(got.ip, c.ip);
    EXPECT_EQ(got.known, c.known);
  }
  http::Request r = http::NewRequest("GET", "/");
  r.remote_addr = "[::ffff:10.9.9.9]:1";
  EXPECT_TRUE(PeerTrusted(r, proxies));
  r.remote_addr = "10.9.9.9";  // no port: the whole text
  EXPECT_TRUE(PeerTrusted(r, proxies));
}

TEST(BaseHeaders, SecurityPolicyAndHSTS) {
  auto proxies = Prefixes({"10.0.0.0/8"});
  struct Case {
    std::string target, peer, proto;
    bool csp, hsts;
  };
  std::vector<Case> cases = {
      {"/api/v1/me", "203.0.113.1:1", "", true, false},
      {"/api", "203.0.113.1:1", "", false, false},
      {"/readyz", "203.0.113.1:1", "", true, false},
      {"/library", "203.0.113.1:1", "", false, false},
      {"/x/../api/v1/me", "203.0.113.1:1", "", true, false},
      {"/livez", "10.0.0.2:1", "HTTPS", true, true},
      {"/livez", "203.0.113.1:1", "https", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + c.peer);
    http::Request r = http::NewRequest("GET", c.target);
    r.remote_addr = c.peer;
    if (!c.proto.empty()) r.header.Set("X-Forwarded-Proto", c.proto);
    http::ResponseRecorder w;
    WithBaseHeaders(proxies, [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); })(w, r);
    EXPECT_EQ(w.header().Has("Content-Security-Policy"), c.csp);
    // 15552000 seconds are 180 days. Get gives an empty text for a header that is not set.
    EXPECT_EQ(w.header().Get("Strict-Transport-Security"), c.hsts ? "max-age=15552000" : "");
    EXPECT_EQ(w.header().Get("Referrer-Policy"), "same-origin");
  }
  http::Request tls = http::NewRequest("GET", "/");
  // A request that arrived over TLS itself gets HSTS with no proxy or forwarded header involved.
  tls.tls = true;
  http::ResponseRecorder w;
  WithBaseHeaders({}, [](http::ResponseWriter& w, http::Request&) { w.WriteHeader(204); })(w, tls);
  EXPECT_TRUE(w.header().Has("Strict-Transport-Security"));
}

TEST(Names, RoutesMethodsAndCuts) {
  EXPECT_EQ(RouteOf(""), "unmatched");
  EXPECT_EQ(RouteOf("GET /api/v1/me"), "/api/v1/me");
  EXPECT_EQ(RouteOf("/api/v1/federation/peer/"), "/api/v1/federation/peer/");
  EXPECT_EQ(NormalizeMethod("PATCH"), "PATCH");
  // Methods are matched by exact case, so "get" falls into the same bucket as an unknown method.
  EXPECT_EQ(NormalizeMethod("get"), "_OTHER");
  EXPECT_EQ(NormalizeMethod("PROPFIND"), "_OTHER");
  EXPECT_EQ(Truncate("abc", 3), "abc");
  // The limit counts bytes of the kept text, and the ellipsis comes on top. "aé" is 3 bytes, so a
  // limit of 2 would split the é and the cut moves back to "a".
  EXPECT_EQ(Truncate("abcd", 3), "abc…");
  EXPECT_EQ(Truncate("aé", 2), "a…");  // never half a character
}

// Keeps the spans that end.
class Spans : public telemetry::SpanProcessor {
 public:
  void OnEnd(telemetry::SpanData s) override {
    std::lock_guard lk(mu);
    ended.push_back(std::move(s));
  }
  Status ForceFlush(const Context&) override { return Ok(); }
  Status Shutdown(const Context&) override { return Ok(); }
  // Guards ended, which is filled by the thread that ends a span and read by the test.
  std::mutex mu;
  std::vector<telemetry::SpanData> ended;
};

TEST(Observability, MetricsForEveryRequestSpansButForProbes) {
  auto spans = std::make_shared<Spans>();
  Options o;
  o.tracer_provider = std::make_shared<telemetry::TracerProvider>(spans);
  o.meter_provider = telemetry::MeterProvider::New();
  auto meters = o.meter_provider;
  auto h = NewHandler(o);
  ASSERT_TRUE(h.has_value());
  TestServer srv(*h);
  srv.Get("/livez");
  srv.Get("/api/v1/server/info");
  srv.Get("/api/v1/nothing");

  std::map<std::string, uint64_t> counts;
  for (const telemetry::MetricData& m : meters->Collect()) {
    if (m.name != "http.server.request.duration") continue;
    EXPECT_EQ(m.unit, "s");
    for (const telemetry::DataPoint& p : m.points) {
      std::string route;
      for (auto& a : p.attributes)
        if (a.key == "http.route") route = a.value;
      // One route may have several points that differ in other attributes, so their counts are
      // summed.
      counts[route] += std::get<telemetry::HistogramPoint>(p.value).count;
    }
  }
  EXPECT_EQ(counts["/livez"], 1u);
  EXPECT_EQ(counts["/api/v1/server/info"], 1u);
  EXPECT_EQ(counts["unmatched"], 1u);

  // Declared after srv, so the lock is released before the server is destroyed.
  std::lock_guard lk(spans->mu);
  ASSERT_EQ(spans->ended.size(), 2u);
  EXPECT_EQ(spans->ended[0].name, "GET /api/v1/server/info");
  EXPECT_EQ(spans->ended[0].kind, telemetry::SpanKind::kServer);
  EXPECT_EQ(spans->ended[1].name, "GET unmatched");
}

TEST(Observability, StatusAndBytesOfQuietHandlers) {
  LogCapture logs;
  auto obs = NewHTTPObs(nullptr, telemetry::MeterProvider::New());
  ASSERT_TRUE(obs.has_value());
  for (auto [body, bytes] : std::vector<std::pair<std::string, int>>{{"hello", 5}, {"", 0}}) {
    http::Handler h = WithObservability({}, *obs, logs.logger(), [body](http::ResponseWriter& w, http::Request&) {
      if (!body.empty()) (void)w.Write(body);
    });
    http::Request r = http::NewRequest("GET", "/x");
    http::ResponseRecorder w;
    h(w, r);
    // The log grows over both rounds, so the last line belongs to this request. A handler that
    // never sets a status counts as 200, even when it writes nothing.
    auto line = logs.With("http request").back();
    EXPECT_EQ(line["status"], 200);
    EXPECT_EQ(line["bytes"], bytes);
  }
}

}  // namespace
}  // namespace quillmere::httpapi
