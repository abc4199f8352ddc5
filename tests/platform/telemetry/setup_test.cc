/*
 * Checks how telemetry is put together from an endpoint setting. The first test covers the
 * rewriting of that endpoint into the traces URL; the other two run Setup without and with an
 * endpoint. Setup also installs process-wide state, which is why the tests reach the tracer
 * through GetTracer and the meters through Global, and why each shuts its instance down.
 */
#include "platform/telemetry/setup.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/http_sink.h"

namespace quillmere::telemetry {
namespace {

// A bare host or a lone slash gets /v1/traces appended, while an endpoint with a longer path is
// kept with its query. The scheme is matched in any case and comes out in lower case.
TEST(TracesURL, PathsAndRefusals) {
  struct Case {
    std::string endpoint, want;  // want empty: refused
  } cases[] = {
      {"http://collector:4318", "http://collector:4318/v1/traces"},
      {"http://collector:4318/", "http://collector:4318/v1/traces"},
      {"https://c.example/otlp/v1/traces?x=1", "https://c.example/otlp/v1/traces?x=1"},
      {"HTTP://collector:4318", "http://collector:4318/v1/traces"},
      {"grpc://collector:4317", ""},
      {"http://", ""},
      {"collector:4318", ""},
  };
  for (const Case& c : cases) {
    Result<std::string> got = TracesURL(c.endpoint);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.endpoint;
      // The message quotes the endpoint as it was given.
      EXPECT_EQ(got.error().Message(),
                "telemetry: OTLP endpoint \"" + c.endpoint + "\": expected http(s)://host:port");
    } else {
      EXPECT_EQ(got.value_or("(refused)"), c.want) << c.endpoint;
    }
  }
}

TEST(Setup, WithoutEndpointServesMetricsAndRecordsNoSpan) {
  auto tel = telemetry::Setup(Context(), "1.2.3", {"api", "worker"}, "", logging::Logger());
  ASSERT_TRUE(tel);
  // An empty endpoint is not an error: metrics work, but there is no tracer provider.
  EXPECT_EQ((*tel)->tracer_provider(), nullptr);
  EXPECT_EQ(Global(), (*tel)->meter_provider());
  http::ResponseRecorder rec;
  (*tel)->ServeMetrics(rec);
  EXPECT_EQ(rec.header().Get("Content-Type"), kPrometheusContentType);
  EXPECT_NE(rec.body().find("quillmere_build_info{version=\"1.2.3\"} 1\n"), std::string::npos) << rec.body();
  EXPECT_NE(rec.body().find("process_cpu_seconds_total "), std::string::npos);
  EXPECT_NE(rec.body().find("runtime_heap_in_use_bytes "), std::string::npos);
  EXPECT_NE(rec.body().find("quillmere_roles=\"[\\\"api\\\",\\\"worker\\\"]\""), std::string::npos);
  // Callers need no check for missing tracing, since Start still hands back a usable span that
  // does not record.
  auto [ctx, span] = GetTracer("t").Start(Context(), "x");
  EXPECT_FALSE(span->IsRecording());
  EXPECT_TRUE((*tel)->Shutdown(Context()));
  // An endpoint that cannot be used makes Setup itself fail.
  EXPECT_FALSE(telemetry::Setup(Context(), "1", {}, "ftp://x", logging::Logger()));
}

TEST(Setup, WithEndpointExportsSampledSpansAtShutdown) {
  testing::HTTPSink sink;
  auto tel = telemetry::Setup(Context(), "1.2.3", {"api"}, sink.URL(), logging::Logger());
  ASSERT_TRUE(tel);
  Tracer tracer = GetTracer("quillmere/http");
  http::Header unsampled;
  // The final 00 is the flags field with the sampled bit clear, so the span started under this
  // parent must not be exported.
  unsampled.Set("traceparent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00");
  tracer.Start(ExtractTraceContext(Context(), unsampled), "GET /skipped").second->End();
  tracer.Start(Context(), "GET /kept").second->End();
  // Shutdown sends what is still queued, so the sink is read only after it returns.
  ASSERT_TRUE((*tel)->Shutdown(WithTimeout(Context(), seconds(10)).first));
  auto got = sink.Requests();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].path, "/v1/traces");
  auto doc = nlohmann::json::parse(got[0].body);
  auto spans = doc["resourceSpans"][0]["scopeSpans"][0]["spans"];
  // One span in the one request shows that the skipped span was left out, not sent separately.
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0]["name"], "GET /kept");
  // After shutdown spans record nothing.
  EXPECT_FALSE(GetTracer("t").Start(Context(), "late").second->IsRecording());
}

}  // namespace
}  // namespace quillmere::telemetry
