/*
 * Moves trace identity from incoming headers to spans and on to outgoing headers, with a Context
 * as the carrier. ExtractTraceContext stores a remote parent, Tracer::Start derives a child from
 * the local span or else from that parent, and InjectTraceContext writes out whatever the context
 * then holds. A span records only if it has a processor: the setters fill its data under a lock,
 * and End hands that data over once. Tracers copy the provider's processor when they are made, so
 * one obtained earlier keeps the old processor after the process-wide provider is replaced.
 */
#include "platform/telemetry/trace.h"

#include <algorithm>

#include "base/random.h"

namespace quillmere::telemetry {

namespace {

template <size_t N>
bool AnyNonZero(const std::array<uint8_t, N>& a) {
  return std::any_of(a.begin(), a.end(), [](uint8_t b) { return b != 0; });
}

template <size_t N>
std::string HexOf(const std::array<uint8_t, N>& a) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s(2 * N, '0');
  for (size_t i = 0; i < N; ++i) {
    s[2 * i] = kHex[a[i] >> 4];
    s[2 * i + 1] = kHex[a[i] & 0xf];
  }
  return s;
}

// Upper case gives -1 as well, which makes ReadHex refuse the whole field.
int LowerHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reads exactly 2*N lowercase hex digits.
template <size_t N>
bool ReadHex(std::string_view s, std::array<uint8_t, N>& out) {
  if (s.size() != 2 * N) return false;
  for (size_t i = 0; i < N; ++i) {
    int hi = LowerHexDigit(s[2 * i]), lo = LowerHexDigit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    // "4b" gives hi 4 and lo 11, so the byte is 64 + 11 = 75.
    out[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return true;
}

TraceID NewTraceID() {
  TraceID id;
  // All zeros means "no identifier" to Valid, so such a draw is repeated; otherwise the new trace
  // would look like a missing parent.
  do MustRandomBytes(id.bytes, "telemetry: "); while (!id.Valid());
  return id;
}

SpanID NewSpanID() {
  SpanID id;
  do MustRandomBytes(id.bytes, "telemetry: "); while (!id.Valid());
  return id;
}

// Context values: the current span, and a remote parent extracted from headers.
const ContextKey<std::shared_ptr<Span>> kSpanKey;
// Kept apart from kSpanKey so that a local span, once started, takes precedence over the remote
// parent.
const ContextKey<SpanContext> kRemoteParentKey;

}  // namespace

bool TraceID::Valid() const { return AnyNonZero(bytes); }
std::string TraceID::Hex() const { return HexOf(bytes); }
bool SpanID::Valid() const { return AnyNonZero(bytes); }
std::string SpanID::Hex() const { return HexOf(bytes); }

std::optional<SpanContext> ParseTraceparent(std::string_view v) {
  // version "-" trace-id "-" parent-id "-" flags, all lowercase hex.
  if (v.size() < 55) return std::nullopt;
  std::array<uint8_t, 1> version{}, flags{};
  if (!ReadHex(v.substr(0, 2), version) || version[0] == 0xff) return std::nullopt;
  // The dashes follow from the field widths: 2, then 2+1+32 = 35, then 35+1+16 = 52, which leaves
  // the flags at 53 and 54.
  if (v[2] != '-' || v[35] != '-' || v[52] != '-') return std::nullopt;
  SpanContext sc;
  if (!ReadHex(v.substr(3, 32), sc.trace_id.bytes)) return std::nullopt;
  if (!ReadHex(v.substr(36, 16), sc.span_id.bytes)) return std::nullopt;
  if (!ReadHex(v.substr(53, 2), flags)) return std::nullopt;
  // Version 00 has exactly these fields; a later version may add more after a dash.
  if (version[0] == 0 && v.size() != 55) return std::nullopt;
  if (version[0] != 0 && v.size() > 55 && v[55] != '-') return std::nullopt;
  if (!sc.Valid()) return std::nullopt;
  // All eight flag bits are kept here; FormatTraceparent masks them on the way out.
  sc.flags = flags[0];
  sc.remote = true;
  return sc;
}

std::string FormatTraceparent(const SpanContext& sc) {
  // Only the sampled bit is passed on, so flags 03 are written as 01.
  std::array<uint8_t, 1> flags{static_cast<uint8_t>(sc.flags & kFlagSampled)};
  return "00-" + sc.trace_id.Hex() + "-" + sc.span_id.Hex() + "-" + HexOf(flags);
}

Context ExtractTraceContext(const Context& ctx, const http::Header& headers) {
  std::vector<std::string> values = headers.Values(kTraceparentHeader);
  // Several traceparent headers are ambiguous: ignore them all.
  if (values.size() != 1) return ctx;
  std::optional<SpanContext> sc = ParseTraceparent(values[0]);
  if (!sc) return ctx;
  std::vector<std::string> states = headers.Values(kTracestateHeader);
  // Several tracestate headers form one list in the order received: "a=1" and "b=2" become
  // "a=1,b=2". They are read only after traceparent has parsed, since they mean nothing without
  // it.
  for (size_t i = 0; i < states.size(); ++i) {
    if (i > 0) sc->trace_state += ",";
    sc->trace_state += states[i];
  }
  return ctx.WithValue(kRemoteParentKey, *sc);
}

void InjectTraceContext(const Context& ctx, http::Header& headers) {
  SpanContext sc = SpanContextFromContext(ctx);
  // Headers already present stay as they are when there is no valid context to write.
  if (!sc.Valid()) return;
  headers.Set(kTraceparentHeader, FormatTraceparent(sc));
  if (!sc.trace_state.empty()) headers.Set(kTracestateHeader, sc.trace_state);
}

void Span::SetName(std::string name) {
  if (!IsRecording()) return;
  std::lock_guard lock(mu_);
  data_.name = std::move(name);
}

void Span::SetAttribute(std::string key, AttrValue value) {
  if (!IsRecording()) return;
  std::lock_guard lock(mu_);
  // An existing key is overwritten in place and keeps its position in the list.
  for (SpanAttribute& a : data_.attributes) {
    if (a.key == key) {
      a.value = std::move(value);
      return;
    }
  }
  data_.attributes.push_back({std::move(key), std::move(value)});
}

void Span::SetStatus(StatusCode code, std::string description) {
  if (!IsRecording()) return;
  std::lock_guard lock(mu_);
  // Until Ok is set the latest call wins, so a later error replaces an earlier one along with its
  // message.
  if (data_.status == StatusCode::kOk) return;
  data_.status = code;
  data_.status_message = code == StatusCode::kError ? std::move(description) : std::string();
}

void Span::End() {
  // The atomic exchange lets a single caller through even when several threads end the span at
  // once.
  if (ended_.exchange(true)) return;
  if (!IsRecording()) return;
  SpanData done;
  {
    std::lock_guard lock(mu_);
    data_.end = Now();
    done = std::move(data_);
  }
  // Called after mu_ is released, so a slow processor does not hold up other threads that use the
  // span.
  processor_->OnEnd(std::move(done));
}

std::shared_ptr<Span> Span::NonRecording(SpanContext sc) {
  // The constructor is private, which rules out make_shared. processor_ stays null, and that is
  // what IsRecording tests.
  std::shared_ptr<Span> span(new Span());
  span->data_.context = std::move(sc);
  return span;
}

std::shared_ptr<Span> SpanFromContext(const Context& ctx) {
  if (const auto* span = ctx.Value(kSpanKey)) return *span;
  return Span::NonRecording(SpanContext{});
}

SpanContext SpanContextFromContext(const Context& ctx) {
  if (const auto* span = ctx.Value(kSpanKey)) return (*span)->span_context();
  if (const auto* remote = ctx.Value(kRemoteParentKey)) return *remote;
  return SpanContext{};
}

Context ContextWithSpan(const Context& ctx, std::shared_ptr<Span> span) {
  return ctx.WithValue(kSpanKey, std::move(span));
}

bool ParentBasedAlwaysOn(const SpanContext& parent) {
  if (parent.Valid()) return parent.Sampled();
  return true;
}

std::pair<Context, std::shared_ptr<Span>> Tracer::Start(const Context& ctx, std::string name,
                                                         StartOptions opts) const {
  // A new root drops the parent's trace state and sampling decision as well as its identifiers.
  SpanContext parent = opts.new_root ? SpanContext{} : SpanContextFromContext(ctx);
  if (!processor_) {
    // Export off: nothing is recorded, but the incoming trace context flows on unchanged
    // so that outgoing calls keep it.
    auto span = Span::NonRecording(parent);
    return {ContextWithSpan(ctx, span), span};
  }
  SpanContext sc;
  sc.trace_id = parent.Valid() ? parent.trace_id : NewTraceID();
  sc.span_id = NewSpanID();
  sc.trace_state = parent.trace_state;
  bool sampled = ParentBasedAlwaysOn(parent);
  sc.flags = sampled ? kFlagSampled : 0;
  // An unsampled span still gets its own span identifier, and its flags of 0 tell the services
  // called next not to record either.
  if (!sampled) {
    auto span = Span::NonRecording(sc);
    return {ContextWithSpan(ctx, span), span};
  }
  std::shared_ptr<Span> span(new Span());
  // These fields are written without the lock because no other thread can hold the span before it
  // is returned.
  span->processor_ = processor_;
  span->data_.scope = name_;
  span->data_.name = std::move(name);
  span->data_.kind = opts.kind;
  span->data_.context = sc;
  if (parent.Valid()) span->data_.parent_span_id = parent.span_id;
  span->data_.attributes = std::move(opts.attributes);
  span->data_.start = Now();
  return {ContextWithSpan(ctx, span), span};
}

Tracer TracerProvider::GetTracer(std::string name) const {
  Tracer t;
  t.name_ = std::move(name);
  t.processor_ = processor_;
  return t;
}

Status TracerProvider::ForceFlush(const Context& ctx) {
  if (!processor_) return Ok();
  return processor_->ForceFlush(ctx);
}

Status TracerProvider::Shutdown(const Context& ctx) {
  // Later callers get the first call's result, and their ctx is not used. Concurrent callers wait
  // until the first has finished.
  std::call_once(shutdown_once_, [&] {
    shutdown_result_ = processor_ ? processor_->Shutdown(ctx) : Ok();
  });
  return shutdown_result_;
}

namespace {
std::mutex global_mu;
std::shared_ptr<TracerProvider>& GlobalSlot() {
  // Allocated once and not freed, so code that runs while the process exits still finds a
  // provider.
  static auto* slot = new std::shared_ptr<TracerProvider>(std::make_shared<TracerProvider>());
  return *slot;
}
}  // namespace

std::shared_ptr<TracerProvider> GlobalTracerProvider() {
  std::lock_guard lock(global_mu);
  return GlobalSlot();
}

void SetGlobalTracerProvider(std::shared_ptr<TracerProvider> provider) {
  // Null is replaced by a provider that records nothing, so GlobalTracerProvider has no null to
  // return.
  if (!provider) provider = std::make_shared<TracerProvider>();
  std::lock_guard lock(global_mu);
  GlobalSlot() = std::move(provider);
}

Tracer GetTracer(std::string name) { return GlobalTracerProvider()->GetTracer(std::move(name)); }

}  // namespace quillmere::telemetry
