/*
 * Follows trace context and spans from incoming header to exported request. The first tests parse
 * traceparent and check that sampling follows the parent, with an in-memory processor standing at
 * the end of the tracer. The OTLP tests skip the tracer: they build span data by hand, encode it,
 * and push it through the batching processor and HTTP exporter into a local sink. Spans reach a
 * processor only when they end, so the order of End calls decides the order in which they are
 * stored.
 */
#include "platform/telemetry/trace.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/telemetry/otlp.h"
#include "testing/http_sink.h"

namespace quillmere::telemetry {
namespace {

// The fields are version, trace id, parent span id and flags, 55 characters in all. The two
// constants differ only in the last digit, the sampled bit.
constexpr std::string_view kSampled = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01";
constexpr std::string_view kUnsampled = "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-00";

TEST(Traceparent, ReadsAndRefuses) {
  struct Case {
    std::string_view text;
    bool ok;
  } cases[] = {
      {kSampled, true},
      {kUnsampled, true},
      {"01-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-extra", true},  // later version, more fields
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01-extra", false},  // version 00 has exactly four
      {"ff-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", false},
      {"00-00000000000000000000000000000000-00f067aa0ba902b7-01", false},
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-0000000000000000-01", false},
      {"00-4BF92F3577B34DA6A3CE929D0E0E4736-00f067aa0ba902b7-01", false},  // uppercase
      {"00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7", false},
      {"00_4bf92f3577b34da6a3ce929d0e0e4736_00f067aa0ba902b7_01", false},
      {"", false},
  };
  for (const Case& c : cases) {
    auto sc = ParseTraceparent(c.text);
    EXPECT_EQ(sc.has_value(), c.ok) << c.text;
  }
  auto sc = ParseTraceparent(kSampled);
  ASSERT_TRUE(sc);
  EXPECT_TRUE(sc->Sampled());
  EXPECT_TRUE(sc->remote);
  EXPECT_EQ(sc->trace_id.Hex(), "4bf92f3577b34da6a3ce929d0e0e4736");
  EXPECT_EQ(FormatTraceparent(*sc), kSampled);
  // An unsampled header is still valid: it parses, and only the flag differs.
  EXPECT_FALSE(ParseTraceparent(kUnsampled)->Sampled());
}

// A processor that keeps what it is given.
class Keep : public SpanProcessor {
 public:
  // Stores spans in the order they end, under the lock, as the span data is handed over by value.
  void OnEnd(SpanData s) override {
    std::lock_guard l(mu);
    spans.push_back(std::move(s));
  }
  Status ForceFlush(const Context&) override { return Ok(); }
  Status Shutdown(const Context&) override { return Ok(); }
  std::mutex mu;
  std::vector<SpanData> spans;
};

StartOptions ServerKind() {
  StartOptions o;
  o.kind = SpanKind::kServer;
  return o;
}

OTLPOptions To(const std::string& url) {
  OTLPOptions o;
  o.url = url;
  return o;
}

// The parent's sampled flag decides whether a span records; only without a parent does the tracer
// choose, and it then samples.
TEST(Tracer, ParentBasedSampling) {
  auto keep = std::make_shared<Keep>();
  TracerProvider provider(keep);
  Tracer tracer = provider.GetTracer("quillmere/test");

  // A sampled remote parent: recorded, same trace, parent span id kept, flag passed on.
  http::Header h;
  h.Set("traceparent", kSampled);
  h.Set("tracestate", "vendor=1");
  auto [ctx, span] = tracer.Start(ExtractTraceContext(Context(), h), "GET", ServerKind());
  EXPECT_TRUE(span->IsRecording());
  // Starting from the returned context, not the original one, is what makes the first span the
  // parent.
  auto [child_ctx, child] = tracer.Start(ctx, "inner");
  http::Header out;
  InjectTraceContext(child_ctx, out);
  // The first 36 characters are the version, the trace id and their dashes; the span id after them
  // is new, so it is not compared. Offset 53 is where the flags begin.
  EXPECT_EQ(out.Get("traceparent").substr(0, 36), "00-4bf92f3577b34da6a3ce929d0e0e4736-");
  EXPECT_EQ(out.Get("traceparent").substr(53), "01");
  EXPECT_EQ(out.Get("tracestate"), "vendor=1");
  child->End();
  // The name may change until the span ends, so the processor sees the later one.
  span->SetName("GET /livez");
  span->SetStatus(StatusCode::kError, "Internal Server Error");
  span->End();
  span->End();  // counts once
  ASSERT_EQ(keep->spans.size(), 2u);
  EXPECT_EQ(keep->spans[1].name, "GET /livez");
  EXPECT_EQ(keep->spans[1].parent_span_id.Hex(), "00f067aa0ba902b7");
  // The child ended first and is therefore at index 0, with the outer span at index 1.
  EXPECT_EQ(keep->spans[0].parent_span_id, keep->spans[1].context.span_id);
  EXPECT_EQ(keep->spans[1].status_message, "Internal Server Error");

  // An unsampled parent: nothing recorded, and children are not either; the unsampled
  // flag travels on.
  keep->spans.clear();
  // Set replaces the earlier traceparent, so the header again carries one value.
  h.Set("traceparent", kUnsampled);
  auto [uctx, uspan] = tracer.Start(ExtractTraceContext(Context(), h), "GET");
  EXPECT_FALSE(uspan->IsRecording());
  // A span that does not record still puts its decision into the context, and the child takes it
  // from there.
  auto [uctx2, uchild] = tracer.Start(uctx, "inner");
  EXPECT_FALSE(uchild->IsRecording());
  http::Header uout;
  InjectTraceContext(uctx2, uout);
  EXPECT_EQ(uout.Get("traceparent").substr(53), "00");
  uchild->End();
  uspan->End();
  EXPECT_TRUE(keep->spans.empty());

  // No parent: a new sampled root.
  auto [rctx, root] = tracer.Start(Context(), "job");
  EXPECT_TRUE(root->IsRecording());
  EXPECT_TRUE(root->span_context().Sampled());
  root->End();
  ASSERT_EQ(keep->spans.size(), 1u);
  // A root has no parent, so its parent id stays invalid.
  EXPECT_FALSE(keep->spans[0].parent_span_id.Valid());
}

TEST(Tracer, ExportOffRecordsNothingButPassesTheContextOn) {
  // Built without a processor, the provider has nowhere to send spans and so records none.
  TracerProvider off;
  http::Header h;
  h.Set("traceparent", kSampled);
  auto [ctx, span] = off.GetTracer("t").Start(ExtractTraceContext(Context(), h), "GET");
  EXPECT_FALSE(span->IsRecording());
  http::Header out;
  InjectTraceContext(ctx, out);
  // The header comes out unchanged, down to the span id: a span that was never recorded must not
  // appear as a parent downstream.
  EXPECT_EQ(out.Get("traceparent"), kSampled);
  // Malformed or repeated headers are ignored.
  http::Header bad;
  bad.Add("traceparent", kSampled);
  // Add keeps both values. Even two identical ones count as repeated, and the context stays empty.
  bad.Add("traceparent", kSampled);
  EXPECT_FALSE(SpanContextFromContext(ExtractTraceContext(Context(), bad)).Valid());
}

// Builds a finished server span lasting 250 ms, with one string and one integer attribute, so the
// encoder meets both value types. The parent id is left unset.
SpanData Sample(std::string name) {
  SpanData s;
  s.scope = "quillmere/http";
  s.name = std::move(name);
  s.kind = SpanKind::kServer;
  s.context = *ParseTraceparent(kSampled);
  s.start = FromUnixMilli(1000);
  s.end = FromUnixMilli(1250);
  s.attributes = {{"http.route", std::string("/livez")}, {"http.response.status_code", int64_t{200}}};
  return s;
}

// Resource attributes keep their order in the document, which is why they can be looked up by
// index.
TEST(OTLP, EncodesTheJSONDocument) {
  SpanData s = Sample("GET /livez");
  std::string doc = EncodeOTLPTraces({{"service.name", std::string("quillmere")},
                                      {"quillmere.roles", std::vector<std::string>{"api", "worker"}}},
                                     std::span(&s, 1));
  auto j = nlohmann::json::parse(doc);
  auto& rs = j["resourceSpans"][0];
  EXPECT_EQ(rs["resource"]["attributes"][0]["value"]["stringValue"], "quillmere");
  EXPECT_EQ(rs["resource"]["attributes"][1]["value"]["arrayValue"]["values"][1]["stringValue"], "worker");
  auto& sp = rs["scopeSpans"][0]["spans"][0];
  EXPECT_EQ(rs["scopeSpans"][0]["scope"]["name"], "quillmere/http");
  EXPECT_EQ(sp["traceId"], "4bf92f3577b34da6a3ce929d0e0e4736");
  // OTLP numbers the server kind 2.
  EXPECT_EQ(sp["kind"], 2);
  // JSON for protobuf writes 64-bit integers as strings, since many readers would round them as
  // doubles. 1000 ms becomes 1000000000 ns, and the status code below is a string for the same
  // reason.
  EXPECT_EQ(sp["startTimeUnixNano"], "1000000000");
  EXPECT_EQ(sp["endTimeUnixNano"], "1250000000");
  EXPECT_EQ(sp["attributes"][1]["value"]["intValue"], "200");
  // A missing parent is left out of the document, not written as zeros.
  EXPECT_FALSE(sp.contains("parentSpanId"));
}

TEST(OTLP, BatchesPostToTheCollectorAndFlushAtShutdown) {
  testing::HTTPSink sink;
  auto exporter = std::make_shared<OTLPHTTPExporter>(To(sink.URL("/v1/traces")));
  // The delay of 60 seconds keeps the timer out of the test: only a full batch of two or the
  // shutdown can cause a request.
  BatchSpanProcessor batch(exporter, BatchOptions{.max_batch = 2, .delay = seconds(60)});
  // Two spans make a full batch and go out at once; the third waits for shutdown.
  batch.OnEnd(Sample("a"));
  batch.OnEnd(Sample("b"));
  // The export does not run inside OnEnd, so the test waits for the request to arrive.
  auto got = sink.WaitFor(1);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/v1/traces");
  EXPECT_NE(got[0].header.find("application/json"), std::string::npos);
  EXPECT_EQ(nlohmann::json::parse(got[0].body)["resourceSpans"][0]["scopeSpans"][0]["spans"].size(), 2u);
  batch.OnEnd(Sample("c"));
  EXPECT_TRUE(batch.Shutdown(WithTimeout(Context(), seconds(10)).first));
  // Shutdown returns after the partial batch holding c has been sent, which makes the second
  // request.
  ASSERT_EQ(sink.Requests().size(), 2u);
  batch.OnEnd(Sample("late"));  // dropped after shutdown
  EXPECT_EQ(sink.Requests().size(), 2u);
  EXPECT_EQ(batch.failed_exports(), 0u);
}

TEST(OTLP, FailedExportsAreCountedNotReported) {
  testing::HTTPSink sink(500);
  auto exporter = std::make_shared<OTLPHTTPExporter>(To(sink.URL("/v1/traces")));
  // Called directly, the exporter reports the failure to its caller.
  EXPECT_FALSE(exporter->Export(Context(), std::vector<SpanData>{Sample("a")}));
  BatchSpanProcessor batch(exporter);
  batch.OnEnd(Sample("a"));
  // The flush succeeds although the export failed: callers learn of lost spans only from the
  // counter, which counts exports.
  EXPECT_TRUE(batch.ForceFlush(WithTimeout(Context(), seconds(10)).first));
  EXPECT_EQ(batch.failed_exports(), 1u);
}

}  // namespace
}  // namespace quillmere::telemetry
