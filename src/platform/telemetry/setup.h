// Telemetry's start and stop: Setup installs the process-wide meter provider (served as
// Prometheus text), the W3C trace-context propagation, and a tracer provider that records
// nothing unless an OTLP endpoint is configured, in which case spans are sampled parent-based
// and exported in batches by OTLP over HTTP (JSON).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/http/http.h"
#include "base/result.h"
#include "platform/logging/logger.h"
#include "platform/telemetry/prometheus.h"
#include "platform/telemetry/telemetry.h"
#include "platform/telemetry/trace.h"

namespace quillmere::telemetry {

class Telemetry {
 public:
  const std::shared_ptr<MeterProvider>& meter_provider() const { return meter_provider_; }
  // Null when trace export is off.
  const std::shared_ptr<TracerProvider>& tracer_provider() const { return tracer_provider_; }
  const std::shared_ptr<Registry>& registry() const { return registry_; }

  // The metrics handler: the registry in the Prometheus text format.
  void ServeMetrics(http::ResponseWriter& w) const;

  // Shuts the tracer provider down first (queued spans go out within ctx's deadline), then
  // the meter provider; both are always tried; the failures are joined, the tracer's first.
  Status Shutdown(const Context& ctx);

 private:
  friend Result<std::shared_ptr<Telemetry>> Setup(const Context&, const std::string&, const std::vector<std::string>&,
                                                  const std::string&, const logging::Logger&);
  std::shared_ptr<MeterProvider> meter_provider_;
  std::shared_ptr<TracerProvider> tracer_provider_;
  std::shared_ptr<Registry> registry_;
  Registration build_info_;
};

// Builds telemetry for the process and installs it as the process-wide default.
Result<std::shared_ptr<Telemetry>> Setup(const Context& ctx, const std::string& version,
                                         const std::vector<std::string>& roles, const std::string& otlp_endpoint,
                                         const logging::Logger& log);

// The address traces are posted to: the endpoint with the path "/v1/traces" when its path
// is empty or "/", else unchanged.
Result<std::string> TracesURL(std::string_view endpoint);

// The resource attached to every metric and span.
SpanAttributes Resource(const std::string& version, const std::vector<std::string>& roles);

}  // namespace quillmere::telemetry
