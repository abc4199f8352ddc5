// Trace export: the batching span processor and the OTLP-over-HTTP exporter (JSON
// encoding), posting to a collector with libcurl.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/result.h"
#include "platform/telemetry/trace.h"

namespace quillmere::telemetry {

class SpanExporter {
 public:
  virtual ~SpanExporter() = default;
  virtual Status Export(const Context& ctx, std::span<const SpanData> spans) = 0;
  virtual Status Shutdown(const Context& ctx) { (void)ctx; return Ok(); }
};

// The OTLP/JSON document of one export: one resource, one scope per tracer name.
std::string EncodeOTLPTraces(const SpanAttributes& resource, std::span<const SpanData> spans);

struct OTLPOptions {
  std::string url;               // the exact address posted to (TracesURL)
  Duration timeout = seconds(10);  // per export
  SpanAttributes resource;
};

// Posts spans as "application/json" to the configured address. Any answer other than 2xx
// is an error; there are no retries (the next batch goes on).
class OTLPHTTPExporter final : public SpanExporter {
 public:
  explicit OTLPHTTPExporter(OTLPOptions opts) : opts_(std::move(opts)) {}
  Status Export(const Context& ctx, std::span<const SpanData> spans) override;

 private:
  OTLPOptions opts_;
};

struct BatchOptions {
  size_t max_queue = 2048;       // spans waiting; more are dropped
  size_t max_batch = 512;        // spans per export
  Duration delay = seconds(5);   // longest wait before a partial batch goes
  Duration export_timeout = seconds(10);
};

// Queues ended spans and hands them to the exporter in batches from one background thread,
// so that ending a span never waits for the network. Export failures are counted, not
// reported to callers.
class BatchSpanProcessor final : public SpanProcessor {
 public:
  BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions opts = {});
  ~BatchSpanProcessor() override;

  void OnEnd(SpanData span) override;
  Status ForceFlush(const Context& ctx) override;
  Status Shutdown(const Context& ctx) override;

  uint64_t dropped() const;
  uint64_t failed_exports() const;

 private:
  void Loop();
  // Exports everything queued now; called on the worker thread.
  void ExportQueued(std::unique_lock<std::mutex>& lock);

  std::shared_ptr<SpanExporter> exporter_;
  BatchOptions opts_;
  mutable std::mutex mu_;
  std::condition_variable cv_;       // wakes the worker
  std::condition_variable flushed_;  // wakes flush waiters
  std::deque<SpanData> queue_;
  uint64_t flush_requested_ = 0, flush_done_ = 0;
  bool stopping_ = false, stopped_ = false;
  uint64_t dropped_ = 0, failed_ = 0;
  Context export_ctx_;               // cancelled when shutdown's deadline passes
  CancelFunc cancel_exports_;
  std::thread worker_;
};

}  // namespace quillmere::telemetry
