// Traces: span contexts, the W3C trace-context propagator, spans and tracers, the
// parent-based sampler, and the process-wide tracer provider.
//
// The process-wide provider records nothing until telemetry's Setup installs one that
// exports (only when an OTLP endpoint is configured), so a span costs one small allocation
// while export is off. A span lives in the operation context: Start returns the child
// context that carries it, and everything called with that context sees it as parent.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/http/http.h"
#include "base/result.h"
#include "base/time.h"

namespace quillmere::telemetry {

struct TraceID {
  std::array<uint8_t, 16> bytes{};
  bool Valid() const;
  std::string Hex() const;
  bool operator==(const TraceID&) const = default;
};

struct SpanID {
  std::array<uint8_t, 8> bytes{};
  bool Valid() const;
  std::string Hex() const;
  bool operator==(const SpanID&) const = default;
};

inline constexpr uint8_t kFlagSampled = 0x01;

// What identifies a span across processes.
struct SpanContext {
  TraceID trace_id;
  SpanID span_id;
  uint8_t flags = 0;
  std::string trace_state;  // the tracestate header, kept as received
  bool remote = false;      // extracted from an incoming request

  bool Valid() const { return trace_id.Valid() && span_id.Valid(); }
  bool Sampled() const { return (flags & kFlagSampled) != 0; }
};

// The W3C Trace Context headers: "traceparent" and "tracestate".
inline constexpr std::string_view kTraceparentHeader = "traceparent";
inline constexpr std::string_view kTracestateHeader = "tracestate";

// Reads a traceparent value ("00-<32 hex>-<16 hex>-<2 hex>", lowercase hex; later versions
// may append fields after a dash). Nothing for a malformed value, version "ff", or all-zero
// identifiers.
std::optional<SpanContext> ParseTraceparent(std::string_view value);
// "00-<trace id>-<span id>-<flags>".
std::string FormatTraceparent(const SpanContext& sc);

// The process-wide propagator: W3C Trace Context.
// Extract returns ctx carrying the remote span context of the headers as parent of the next
// span started from it; ctx unchanged when the headers carry none (or a malformed one).
Context ExtractTraceContext(const Context& ctx, const http::Header& headers);
// Writes the headers for the span context that ctx carries; nothing when it carries none.
void InjectTraceContext(const Context& ctx, http::Header& headers);

enum class SpanKind : int { kInternal = 1, kServer = 2, kClient = 3, kProducer = 4, kConsumer = 5 };
enum class StatusCode : int { kUnset = 0, kOk = 1, kError = 2 };

using AttrValue = std::variant<std::string, int64_t, double, bool, std::vector<std::string>>;
struct SpanAttribute {
  std::string key;
  AttrValue value;
};
using SpanAttributes = std::vector<SpanAttribute>;

// A finished span, as the exporter sees it.
struct SpanData {
  std::string scope;  // name of the tracer that made it
  std::string name;
  SpanKind kind = SpanKind::kInternal;
  SpanContext context;
  SpanID parent_span_id;  // invalid for a root span
  Time start{};
  Time end{};
  SpanAttributes attributes;
  StatusCode status = StatusCode::kUnset;
  std::string status_message;
};

class SpanProcessor;

// One operation of a trace. Methods are safe from any thread; a span that does not record
// ignores every change, and End counts only once.
class Span {
 public:
  const SpanContext& span_context() const { return data_.context; }
  bool IsRecording() const { return processor_ != nullptr; }
  void SetName(std::string name);
  void SetAttribute(std::string key, AttrValue value);
  // An error status keeps its description; other codes drop it. Ok is final.
  void SetStatus(StatusCode code, std::string description = "");
  void End();

  // A span that records nothing, with the given span context (the parent's, or a fresh
  // unsampled one).
  static std::shared_ptr<Span> NonRecording(SpanContext sc);

 private:
  friend class Tracer;
  Span() = default;
  std::mutex mu_;
  SpanData data_;
  std::shared_ptr<SpanProcessor> processor_;  // null: not recording
  std::atomic<bool> ended_{false};
};

// The span the context carries; a non-recording span with an invalid context when none.
std::shared_ptr<Span> SpanFromContext(const Context& ctx);
// The span context of the span in ctx, else the remote parent extracted into ctx.
SpanContext SpanContextFromContext(const Context& ctx);
Context ContextWithSpan(const Context& ctx, std::shared_ptr<Span> span);

// Receives spans as they end (the batching processor of the OTLP export).
class SpanProcessor {
 public:
  virtual ~SpanProcessor() = default;
  virtual void OnEnd(SpanData span) = 0;
  // Exports what is queued within ctx's deadline.
  virtual Status ForceFlush(const Context& ctx) = 0;
  // Flushes, then stops; later spans are dropped.
  virtual Status Shutdown(const Context& ctx) = 0;
};

// The decision for a new span from its parent: a sampled parent is recorded, an unsampled
// parent is not, a span without parent (root) is recorded.
bool ParentBasedAlwaysOn(const SpanContext& parent);

struct StartOptions {
  SpanKind kind = SpanKind::kInternal;
  SpanAttributes attributes;
  // Start a new trace even when ctx carries a parent.
  bool new_root = false;
};

class Tracer {
 public:
  // Starts a span as a child of ctx's span (or remote parent); returns the child context
  // carrying it and the span. The caller ends the span.
  std::pair<Context, std::shared_ptr<Span>> Start(const Context& ctx, std::string name,
                                                   StartOptions opts = {}) const;
  const std::string& name() const { return name_; }

 private:
  friend class TracerProvider;
  std::string name_;
  std::shared_ptr<SpanProcessor> processor_;  // null: records nothing
};

// Hands out tracers. A provider without processor records nothing (export off); one with a
// processor samples with ParentBasedAlwaysOn and hands recorded spans to it.
class TracerProvider {
 public:
  TracerProvider() = default;
  explicit TracerProvider(std::shared_ptr<SpanProcessor> processor) : processor_(std::move(processor)) {}
  Tracer GetTracer(std::string name) const;
  bool Recording() const { return processor_ != nullptr; }
  Status ForceFlush(const Context& ctx);
  // Shuts the processor down (once); later spans are not recorded.
  Status Shutdown(const Context& ctx);

 private:
  std::shared_ptr<SpanProcessor> processor_;
  std::once_flag shutdown_once_;
  Status shutdown_result_;
};

// The process-wide tracer provider (one that records nothing until one is installed).
std::shared_ptr<TracerProvider> GlobalTracerProvider();
void SetGlobalTracerProvider(std::shared_ptr<TracerProvider> provider);
// GlobalTracerProvider()->GetTracer(name).
Tracer GetTracer(std::string name);

}  // namespace quillmere::telemetry
