/*
 * Wraps HTTP handlers with what requests share: a correlation id, exception recovery, metrics,
 * tracing and logging, base headers, and problem answers for unknown routes. Each With function
 * returns a handler that does its part around the next one. They cooperate through the request:
 * the correlation id and the expected-failure flag travel in its context, and the matched pattern
 * is read back once the inner handler is done. Forwarded protocol and trace headers count only
 * when the peer is a trusted proxy.
 */
#include <chrono>
#include <exception>
#include <tuple>
#include <typeinfo>

#include "base/path.h"
#include "base/random.h"
#include "base/strings.h"
#include "platform/fatal/fatal.h"
#include "transport/httpapi/httpapi.h"
#include "transport/httpapi/internal.h"

namespace quillmere::httpapi {

namespace {

// Accepts 8 to 64 letters, digits, dots, underscores or hyphens, since the id is echoed in a
// header and put in the logging context. "abc-1234" passes; "abc 1234" fails on its space, and a
// missing header fails on length.
bool UsableRequestID(std::string_view id) {
  if (id.size() < 8 || id.size() > 64) return false;
  for (char c : id) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string NewRequestID() { return MustRandomHex(16, "httpapi: "); }

}  // namespace

http::Handler WithCorrelationID(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    std::string id = r.header.Get("X-Request-ID");
    if (!UsableRequestID(id)) id = NewRequestID();
    // Set before the inner handler runs, because headers can no longer be added once the answer
    // has started.
    w.Headers().Set("X-Request-ID", id);
    r.ctx = logging::WithCorrelationID(r.ctx, id);
    next(w, r);
  };
}

http::Handler WithRecovery(logging::Logger log, http::Handler next) {
  return [log = std::move(log), next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // The inner handler must write through this wrapper, which is how the catch block learns
    // whether part of the answer is already out.
    StartedWriter sw(w);
    try {
      next(sw, r);
    } catch (const http::AbortHandler&) {
      // A deliberate abort goes on unlogged to the server. This clause must stay ahead of the
      // catch-all, which would otherwise turn the abort into a 500.
      throw;
    } catch (...) {
      std::string what = fatal::DescribeCurrentException();
      log.Error(r.ctx, "handler panic", logging::String("method", r.method), logging::String("route", RouteOf(r.pattern)),
                logging::String("panic", what), logging::String("stack", fatal::StackText()));
      // Once part of the answer is out, a problem document appended to it would only
      // corrupt it: the connection is dropped instead, so that the client sees the failure.
      if (sw.started()) throw http::AbortHandler{};
      WriteProblem(sw, r, apierror::New(500, "internal", "Internal server error"));
    }
  };
}

http::Handler WithRecovery(http::Handler next) { return WithRecovery(logging::Logger(), std::move(next)); }

Result<std::shared_ptr<HTTPObs>> NewHTTPObs(std::shared_ptr<telemetry::TracerProvider> tp,
                                            std::shared_ptr<telemetry::MeterProvider> mp) {
  if (!tp) tp = telemetry::GlobalTracerProvider();
  if (!mp) mp = telemetry::Global();
  auto obs = std::make_shared<HTTPObs>();
  obs->tracer = tp->GetTracer("quillmere/http");
  telemetry::Meter& meter = mp->GetMeter("quillmere/http");
  telemetry::InstrumentOptions dur;
  dur.description = "Duration of HTTP server requests, by method, route pattern and status.";
  dur.unit = "s";
  // Upper bounds in seconds, matching the unit: a request of 30 ms falls between 0.025 and 0.05.
  dur.buckets = {0.005, 0.01, 0.025, 0.05, 0.075, 0.1, 0.25, 0.5, 0.75, 1, 2.5, 5, 7.5, 10};
  obs->duration = TRY_WRAP(meter.Float64Histogram("http.server.request.duration", dur), "httpapi: instruments: %v");
  telemetry::InstrumentOptions act;
  act.description = "HTTP requests in flight.";
  obs->active = TRY_WRAP(meter.Int64ObservableGauge("http.server.active_requests", act), "httpapi: instruments: %v");
  // The callback holds the gauge weakly and observes nothing once it is gone. It captures the
  // counter rather than obs, which stores the registration, and so avoids an ownership cycle.
  obs->registration = TRY_WRAP(
      meter.RegisterCallback([gauge = std::weak_ptr(obs->active), count = obs->in_flight](telemetry::Observer& o) {
        if (auto g = gauge.lock()) o.Observe(*g, count->load());
      }),
      "httpapi: instruments: %v");
  return obs;
}

void MarkExpectedFailure(const Context& ctx) {
  // Without the flag that WithObservability puts in the context, this does nothing; callers must
  // pass the request's context or one derived from it.
  if (const std::shared_ptr<std::atomic<bool>>* flag = ctx.Value(kExpectedFailureKey)) (*flag)->store(true);
}

http::Handler WithObservability(std::vector<net::Prefix> trusted_proxies, std::shared_ptr<HTTPObs> obs,
                                logging::Logger log, http::Handler next) {
  return [proxies = std::move(trusted_proxies), obs = std::move(obs), log = std::move(log),
          next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    auto start = std::chrono::steady_clock::now();
    Context outer = r.ctx;
    Context ctx = r.ctx;
    // Trace headers from other peers are ignored, so an outside client cannot attach its requests
    // to a trace of its choosing.
    if (PeerTrusted(r, proxies)) ctx = telemetry::ExtractTraceContext(ctx, r.header);
    std::string method = NormalizeMethod(r.method);
    std::shared_ptr<telemetry::Span> span;
    // Health checks get no span, but they are still counted, timed and logged below.
    if (!IsHealthPath(r.url.path)) {
      telemetry::StartOptions so;
      so.kind = telemetry::SpanKind::kServer;
      so.attributes.push_back({"http.request.method", method});
      // The span starts under the method alone because the route is not known yet; Finish renames
      // it.
      std::tie(ctx, span) = obs->tracer.Start(ctx, method, so);
    }
    obs->in_flight->fetch_add(1);
    StatusRecorder rec(w);
    auto expected = std::make_shared<std::atomic<bool>>(false);
    ctx = ctx.WithValue(kExpectedFailureKey, expected);
    r.ctx = ctx;
    // Does the closing work in a destructor, so it also runs when an exception passes through. It
    // is declared last and therefore destroyed first, while the recorder, span and flag it refers
    // to still exist.
    struct Finish {
      std::function<void()> f;
      ~Finish() { f(); }
    } finish{[&] {
      // A recorded 0 means the handler never set a status, which is counted as 200.
      int status = rec.status() == 0 ? 200 : rec.status();
      auto elapsed = std::chrono::steady_clock::now() - start;
      // Metrics are labelled with the route pattern, not the path, so ids in URLs do not each
      // create a new series.
      std::string route = RouteOf(r.pattern);
      obs->in_flight->fetch_sub(1);
      obs->duration->Record(std::chrono::duration<double>(elapsed).count(),
                            {{"http.request.method", method}, {"http.route", route},
                             {"http.response.status_code", std::to_string(status)}});
      if (span) {
        span->SetName(method + " " + route);
        span->SetAttribute("http.request.method", method);
        span->SetAttribute("http.route", route);
        span->SetAttribute("http.response.status_code", int64_t{status});
        if (status >= 500) span->SetStatus(telemetry::StatusCode::kError, std::string(http::StatusText(status)));
        span->End();
      }
      // Duration is cut to whole microseconds, then given in milliseconds: 1,234,567 ns becomes
      // 1,234 µs and is logged as 1.234.
      std::vector<logging::Attr> attrs = {
          logging::String("correlation_id", CorrelationID(r.ctx)),
          logging::String("method", method),
          logging::String("route", route),
          logging::Int("status", status),
          logging::Int64("bytes", rec.bytes()),
          logging::Float("duration_ms",
                         static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(elapsed).count()) / 1000.0),
          logging::String("client_ip", ClientIP(r, proxies)),
      };
      // An unmatched route says nothing about what was asked, so for API requests the path is
      // logged too, cut to 200.
      if (route == "unmatched" && r.url.path.starts_with("/api/")) attrs.push_back(logging::String("path", Truncate(LoggedPath(r.url.path), 200)));
      // An unmarked 503 is logged as a warning; after MarkExpectedFailure the same 503 is logged
      // as information. The metric and the span still show the 503.
      bool quiet = status < 500 || expected->load();
      log.LogAttrs(&r.ctx, quiet ? logging::kInfo : logging::kWarn, "http request", std::move(attrs));
      // Put back last, since the log entry above still needs the inner context.
      r.ctx = outer;
    }};
    next(rec, r);
  };
}

http::Handler WithBaseHeaders(std::vector<net::Prefix> trusted_proxies, http::Handler next) {
  return [proxies = std::move(trusted_proxies), next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // Set before the inner handler, which can replace them: the live TV images, for instance, set
    // their own Content-Security-Policy.
    http::Header& h = w.Headers();
    h.Set("X-Content-Type-Options", "nosniff");
    h.Set("Referrer-Policy", "same-origin");
    // Cleaned so that spelling variants get the same policy: "/x/../api/v1" becomes "/api/v1".
    std::string clean = path::Clean("/" + r.url.path);
    if (clean.starts_with("/api/") || clean == "/livez" || clean == "/readyz")
      h.Set("Content-Security-Policy", "default-src 'none'; frame-ancestors 'none'");
    // 15552000 seconds is 180 days. It is sent over HTTPS alone, as browsers ignore this header on
    // plain HTTP.
    if (IsHTTPS(r, proxies)) h.Set("Strict-Transport-Security", "max-age=15552000");
    next(w, r);
  };
}

bool IsHTTPS(const http::Request& r, const std::vector<net::Prefix>& proxies) {
  if (r.tls) return true;
  return PeerTrusted(r, proxies) && strings::EqualFold(r.header.Get("X-Forwarded-Proto"), "https");
}

http::Handler WithFallback(std::shared_ptr<const http::ServeMux> mux) {
  return [mux = std::move(mux)](http::ResponseWriter& w, http::Request& r) {
    // The route is looked up once and the match handed on to ServeMatch, so the 404 and 405 cases
    // can answer with problem documents first.
    http::ServeMux::Match m = mux->Find(r);
    switch (m.kind) {
      case http::ServeMux::Match::Kind::kNotFound:
        WriteProblem(w, r, apierror::New(404, "not_found", "Resource not found"));
        return;
      case http::ServeMux::Match::Kind::kMethodNotAllowed:
        if (!m.allow.empty()) w.Headers().Set("Allow", m.allow);
        WriteProblem(w, r, apierror::New(405, "method_not_allowed", "Method not allowed"));
        return;
      default:
        mux->ServeMatch(w, r, std::move(m));
    }
  };
}

}  // namespace quillmere::httpapi
