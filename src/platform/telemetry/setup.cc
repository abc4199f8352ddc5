/*
 * Starts and stops metrics and tracing for the process. Setup fills one Telemetry object step by
 * step: a meter provider, the registry that renders it, the build-information callback and, when
 * an endpoint is given, a tracer provider that hands spans through a batch processor to an OTLP
 * exporter. The two providers also become process-wide defaults. ServeMetrics reads that object's
 * registry, and Shutdown ends tracing before it removes the callback.
 */
#include "platform/telemetry/setup.h"

#include "base/format.h"
#include "base/url.h"
#include "platform/telemetry/otlp.h"

namespace quillmere::telemetry {

namespace {

// The build-information gauge: always 1, the version label names the running build.
Result<Registration> RegisterBuildInfo(MeterProvider& provider, const std::string& version) {
  Meter& meter = provider.GetMeter("quillmere/build");
  auto gauge = TRY(meter.Int64ObservableGauge(
      "quillmere.build.info", InstrumentOptions{"Always 1; the version label identifies the running build.", "", {}}));
  // Captures by value, because the callback runs at later collections, long after this function's
  // arguments are gone.
  return meter.RegisterCallback([gauge, version](Observer& o) { o.Observe(*gauge, 1, {{"version", version}}); });
}

// Gives the logger the hex IDs of the span in ctx, or empty ones when ctx has no valid span.
logging::TraceIDs TraceIDsOf(const Context& ctx) {
  SpanContext sc = SpanContextFromContext(ctx);
  if (!sc.Valid()) return {};
  return {sc.trace_id.Hex(), sc.span_id.Hex()};
}

}  // namespace

SpanAttributes Resource(const std::string& version, const std::vector<std::string>& roles) {
  return {{"service.name", std::string("quillmere")},
          {"service.version", version},
          {"quillmere.roles", roles}};
}

Result<std::string> TracesURL(std::string_view endpoint) {
  Result<Url> u = ParseURL(endpoint);
  // The failed parse is tested first, since u-> may only be read on success. Past this check the
  // path "/" becomes "/v1/traces", while "/custom" is kept.
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->Hostname().empty()) {
    return Fail(Errorf("telemetry: OTLP endpoint %q: expected http(s)://host:port", endpoint));
  }
  if (u->path.empty() || u->path == "/") u->path = "/v1/traces";
  return u->String();
}

Result<std::shared_ptr<Telemetry>> Setup(const Context& ctx, const std::string& version,
                                         const std::vector<std::string>& roles, const std::string& otlp_endpoint,
                                         const logging::Logger& log) {
  auto t = std::make_shared<Telemetry>();
  SpanAttributes resource = Resource(version, roles);

  t->meter_provider_ = MeterProvider::New();
  t->registry_ = std::make_shared<Registry>(t->meter_provider_, resource);
  // Both registrations run before the check, so two failures are reported together. The lambda
  // around ProcessFamilies fills in its two default arguments, as a Collector is called with none.
  Error failed = Join({
      ErrorOf(t->registry_->Register("runtime", [] { return RuntimeFamilies(); })),
      ErrorOf(t->registry_->Register("process", [] { return ProcessFamilies(); })),
  });
  if (failed) return Fail(Errorf("telemetry: %w", failed));
  SetGlobal(t->meter_provider_);
  logging::SetTraceLookup(&TraceIDsOf);

  t->build_info_ = TRY(RegisterBuildInfo(*t->meter_provider_, version));

  // On the early return below, tracer_provider_ stays null, which tells Shutdown that there are no
  // spans to flush.
  SetGlobalTracerProvider(std::make_shared<TracerProvider>());
  if (otlp_endpoint.empty()) return t;

  std::string url = TRY(TracesURL(otlp_endpoint));
  OTLPOptions export_opts;
  export_opts.url = url;
  export_opts.timeout = seconds(10);  // per export
  export_opts.resource = resource;
  auto exporter = std::make_shared<OTLPHTTPExporter>(std::move(export_opts));
  t->tracer_provider_ = std::make_shared<TracerProvider>(std::make_shared<BatchSpanProcessor>(exporter));
  SetGlobalTracerProvider(t->tracer_provider_);

  // The address as logged: without user information and query.
  Url shown = *ParseURL(url);
  shown.has_user = false;
  shown.user_info.clear();
  shown.has_query = false;
  shown.raw_query.clear();
  log.Info(ctx, "trace export enabled", logging::String("endpoint", shown.String()));
  return t;
}

void Telemetry::ServeMetrics(http::ResponseWriter& w) const {
  std::string body = registry_->Text();
  w.Headers().Set("Content-Type", kPrometheusContentType);
  w.WriteHeader(200);
  (void)w.Write(body);
}

Status Telemetry::Shutdown(const Context& ctx) {
  Error traces;
  if (tracer_provider_) {
    // The error is kept rather than returned, so the build-information callback is removed even
    // when flushing fails.
    traces = ErrorOf(tracer_provider_->Shutdown(ctx));
    // Spans started after this record nothing.
    SetGlobalTracerProvider(std::make_shared<TracerProvider>());
  }
  // The in-memory meter provider holds nothing to flush; stopping it is dropping the
  // build-information callback.
  Error metrics = ErrorOf(build_info_.Unregister());
  if (Error joined = JoinErrors(traces, metrics)) return Fail(joined);
  return Ok();
}

}  // namespace quillmere::telemetry
