/*
 * Turns finished spans into an OTLP/JSON document and posts it with libcurl, away from the threads
 * that end the spans. OnEnd puts a span into a bounded queue; the worker thread in Loop takes
 * batches out through ExportQueued and calls the exporter with the lock released. mu_ guards the
 * queue, the flush counters, the stop flags and the totals. ForceFlush waits on the counters,
 * while Shutdown stops the intake, joins the worker and only then shuts the exporter down.
 */
#include "platform/telemetry/otlp.h"

#include <curl/curl.h>

#include <map>
#include <nlohmann/json.hpp>

#include "base/format.h"

namespace quillmere::telemetry {

namespace {

using ojson = nlohmann::ordered_json;

ojson AnyValue(const AttrValue& v) {
  ojson out = ojson::object();
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          out["stringValue"] = x;
        } else if constexpr (std::is_same_v<T, int64_t>) {
          out["intValue"] = std::to_string(x);  // 64-bit integers travel as strings
        } else if constexpr (std::is_same_v<T, double>) {
          out["doubleValue"] = x;
        } else if constexpr (std::is_same_v<T, bool>) {
          out["boolValue"] = x;
        } else {
          ojson values = ojson::array();
          for (const std::string& s : x) values.push_back({{"stringValue", s}});
          out["arrayValue"] = {{"values", values}};
        }
      },
      v);
  return out;
}

ojson KeyValues(const SpanAttributes& attrs) {
  ojson list = ojson::array();
  for (const SpanAttribute& a : attrs) list.push_back({{"key", a.key}, {"value", AnyValue(a.value)}});
  return list;
}

// The count is used as it stands, so the result is right only while Time counts nanoseconds since
// the Unix epoch.
std::string UnixNanos(Time t) { return std::to_string(t.time_since_epoch().count()); }

ojson SpanJSON(const SpanData& s) {
  ojson j;
  j["traceId"] = s.context.trace_id.Hex();
  j["spanId"] = s.context.span_id.Hex();
  if (!s.context.trace_state.empty()) j["traceState"] = s.context.trace_state;
  if (s.parent_span_id.Valid()) j["parentSpanId"] = s.parent_span_id.Hex();
  j["flags"] = static_cast<int>(s.context.flags);
  j["name"] = s.name;
  // The enumerator's number goes out unchanged, so the values of kind, and of the status code
  // below, must stay those of the OTLP enums.
  j["kind"] = static_cast<int>(s.kind);
  j["startTimeUnixNano"] = UnixNanos(s.start);
  j["endTimeUnixNano"] = UnixNanos(s.end);
  if (!s.attributes.empty()) j["attributes"] = KeyValues(s.attributes);
  ojson status = ojson::object();
  if (s.status != StatusCode::kUnset) status["code"] = static_cast<int>(s.status);
  if (!s.status_message.empty()) status["message"] = s.status_message;
  j["status"] = status;
  return j;
}

// Without a write callback libcurl prints the answer to stdout; a return value other than the full
// size would count as a failed write.
size_t DiscardBody(char*, size_t size, size_t n, void*) { return size * n; }

// A non-zero result makes libcurl end the transfer with CURLE_ABORTED_BY_CALLBACK, which Export
// turns into the context's own error.
int AbortWhenDone(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const Context*>(p)->Done() ? 1 : 0;
}

void GlobalCurlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::string EncodeOTLPTraces(const SpanAttributes& resource, std::span<const SpanData> spans) {
  // One scope entry per tracer name, in the order the names first appear.
  std::vector<std::string> order;
  std::map<std::string, ojson> by_scope;
  for (const SpanData& s : spans) {
    auto [it, added] = by_scope.try_emplace(s.scope, ojson::array());
    if (added) order.push_back(s.scope);
    it->second.push_back(SpanJSON(s));
  }
  ojson scopes = ojson::array();
  for (const std::string& name : order) {
    // A name is in order only once, so its span array can be moved out.
    scopes.push_back({{"scope", {{"name", name}}}, {"spans", std::move(by_scope[name])}});
  }
  ojson doc;
  doc["resourceSpans"] = ojson::array(
      {{{"resource", {{"attributes", KeyValues(resource)}}}, {"scopeSpans", std::move(scopes)}}});
  return doc.dump();
}

Status OTLPHTTPExporter::Export(const Context& ctx, std::span<const SpanData> spans) {
  if (spans.empty()) return Ok();
  GlobalCurlInit();
  std::string body = EncodeOTLPTraces(opts_.resource, spans);
  CURL* curl = curl_easy_init();
  if (!curl) return Fail(Error::New("otlp: curl unavailable"));
  struct curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  long timeout_ms = static_cast<long>(std::chrono::duration_cast<milliseconds>(opts_.timeout).count());
  if (auto deadline = ctx.Deadline()) {
    long left = static_cast<long>(std::chrono::duration_cast<milliseconds>(*deadline - Now()).count());
    // At least 1 ms, because libcurl reads 0 as no timeout: with 10000 configured and a deadline
    // 50 ms past, min gives -50 and max makes it 1.
    timeout_ms = std::max(1L, std::min(timeout_ms, left));
  }
  curl_easy_setopt(curl, CURLOPT_URL, opts_.url.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  // libcurl keeps only the pointer, so body must stay alive and unchanged until curl_easy_perform
  // returns.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, timeout_ms);
  // Keeps libcurl from using signals for its timeouts, which does not suit a process with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, DiscardBody);
  // The progress callback runs only when NOPROGRESS is 0.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, AbortWhenDone);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &ctx);
  CURLcode rc = curl_easy_perform(curl);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  if (rc == CURLE_ABORTED_BY_CALLBACK) return Fail(Errorf("otlp: export: %w", ctx.Err()));
  if (rc != CURLE_OK) return Fail(Errorf("otlp: export: %s", curl_easy_strerror(rc)));
  if (status < 200 || status > 299) return Fail(Errorf("otlp: export: collector answered %d", status));
  return Ok();
}

BatchSpanProcessor::BatchSpanProcessor(std::shared_ptr<SpanExporter> exporter, BatchOptions opts)
    : exporter_(std::move(exporter)), opts_(opts) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  export_ctx_ = ctx;
  cancel_exports_ = cancel;
  // Started last, since Loop reads the members set above.
  worker_ = std::thread([this] { Loop(); });
}

BatchSpanProcessor::~BatchSpanProcessor() {
  (void)Shutdown(WithTimeout(Context::Background(), seconds(5)).first);
}

void BatchSpanProcessor::OnEnd(SpanData span) {
  std::lock_guard lock(mu_);
  if (stopping_) return;
  // A full queue drops the new span and keeps the older ones; the caller is never made to wait for
  // room.
  if (queue_.size() >= opts_.max_queue) {
    ++dropped_;
    return;
  }
  queue_.push_back(std::move(span));
  if (queue_.size() >= opts_.max_batch) cv_.notify_one();
}

void BatchSpanProcessor::ExportQueued(std::unique_lock<std::mutex>& lock) {
  while (!queue_.empty()) {
    // With 1200 spans queued and max_batch 512, the passes send 512, 512 and 176. Spans that
    // arrive while the lock is released are picked up by the same loop.
    size_t n = std::min(queue_.size(), opts_.max_batch);
    std::vector<SpanData> batch(std::make_move_iterator(queue_.begin()),
                                std::make_move_iterator(queue_.begin() + n));
    queue_.erase(queue_.begin(), queue_.begin() + n);
    lock.unlock();
    auto [ctx, cancel] = WithTimeout(export_ctx_, opts_.export_timeout);
    Status s = exporter_->Export(ctx, batch);
    cancel();
    lock.lock();
    if (!s) ++failed_;
    // Once exports are cancelled, further batches could not go out, so the rest is counted as
    // dropped. The batch just tried counts in failed_ instead.
    if (export_ctx_.Done()) {
      dropped_ += queue_.size();
      queue_.clear();
    }
  }
}

void BatchSpanProcessor::Loop() {
  std::unique_lock lock(mu_);
  for (;;) {
    // When delay runs out the wait ends even if the condition is false, and that is how a partial
    // batch gets sent.
    cv_.wait_for(lock, opts_.delay, [&] {
      return stopping_ || queue_.size() >= opts_.max_batch || flush_requested_ > flush_done_;
    });
    // Read before exporting, so that only flushes whose spans were already queued are marked done.
    // A request made during the export leaves flush_requested_ above flush_done_, and the next
    // wait ends at once.
    uint64_t flush_target = flush_requested_;
    ExportQueued(lock);
    flush_done_ = flush_target;
    flushed_.notify_all();
    if (stopping_ && queue_.empty()) return;
  }
}

Status BatchSpanProcessor::ForceFlush(const Context& ctx) {
  std::unique_lock lock(mu_);
  if (stopped_) return Ok();
  uint64_t target = ++flush_requested_;
  cv_.notify_one();
  while (flush_done_ < target) {
    if (ctx.Done()) return Fail(Errorf("otlp: flush: %w", ctx.Err()));
    // Woken at least every 20 ms, because the end of ctx does not notify flushed_.
    flushed_.wait_for(lock, milliseconds(20));
  }
  return Ok();
}

Status BatchSpanProcessor::Shutdown(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    // The worker may be joined only once, so later calls, the destructor's among them, stop here.
    if (stopped_ || stopping_) return Ok();
    stopping_ = true;
  }
  cv_.notify_one();
  // The queued spans go out within ctx's deadline; an export still running then is
  // interrupted, and what remains is dropped.
  DoneRegistration reg = ctx.OnDone([this] { cancel_exports_(); });
  // mu_ must not be held here: the worker needs it to finish its last pass.
  worker_.join();
  reg.Stop();
  cancel_exports_();
  Status s = exporter_->Shutdown(ctx);
  std::lock_guard lock(mu_);
  stopped_ = true;
  if (ctx.Done()) return Fail(Errorf("otlp: shutdown: %w", ctx.Err()));
  return s;
}

uint64_t BatchSpanProcessor::dropped() const {
  std::lock_guard lock(mu_);
  return dropped_;
}

uint64_t BatchSpanProcessor::failed_exports() const {
  std::lock_guard lock(mu_);
  return failed_;
}

}  // namespace quillmere::telemetry
