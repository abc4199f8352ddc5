// The Prometheus text exposition (format 0.0.4) of the metrics registry: every instrument
// of a meter provider, the resource as "target_info", and the collectors registered beside
// them (the process collector from /proc, the runtime collector).
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "platform/telemetry/telemetry.h"
#include "platform/telemetry/trace.h"

namespace quillmere::telemetry {

inline constexpr std::string_view kPrometheusContentType = "text/plain; version=0.0.4; charset=utf-8";

struct PromSample {
  std::string suffix;  // appended to the family name: "", "_bucket", "_sum", "_count"
  std::vector<std::pair<std::string, std::string>> labels;
  double value = 0;
};

// One metric family: "# HELP", "# TYPE" and its samples.
struct PromFamily {
  std::string name;
  std::string help;
  std::string type;  // "counter", "gauge", "histogram", "untyped"
  std::vector<PromSample> samples;
};

using Collector = std::function<std::vector<PromFamily>()>;

// The exposition name of an instrument: dots and other characters that Prometheus does not
// allow become "_", the unit is appended as a word ("s" → "_seconds", "By" → "_bytes",
// "ms" → "_milliseconds"; annotations in braces add nothing), and monotonic sums end in
// "_total".
std::string PromName(const MetricData& m);
// A label name: characters Prometheus does not allow become "_", a leading digit gets "key_".
std::string PromLabelName(std::string_view key);

// The families of the instruments of one collection. Instruments of several meters that
// come out under one name are merged when their types agree; a later one of another type is
// left out (its name would make the exposition invalid).
std::vector<PromFamily> FamiliesOf(const std::vector<MetricData>& data);
// "target_info" with the resource attributes as labels (lists written as JSON arrays).
PromFamily TargetInfo(const SpanAttributes& resource);

// The text exposition of the families, in the given order.
std::string WriteText(const std::vector<PromFamily>& families);

// The process collector: processor time, resident and virtual memory, open and maximum
// descriptors, start time and threads, read from proc_dir ("/proc/self").
std::vector<PromFamily> ProcessFamilies(const std::string& proc_dir = "/proc/self",
                                        const std::string& proc_root = "/proc");
// The runtime collector: the C library allocator's figures and the number of threads.
std::vector<PromFamily> RuntimeFamilies();

// What /metrics serves: named collectors, then the instruments of a meter provider.
class Registry {
 public:
  explicit Registry(std::shared_ptr<MeterProvider> meters, SpanAttributes resource = {})
      : meters_(std::move(meters)), resource_(std::move(resource)) {}
  // Fails when a collector of that name is already registered.
  Status Register(std::string name, Collector collector);
  std::vector<PromFamily> Gather() const;
  // Gather written as text.
  std::string Text() const;

 private:
  std::shared_ptr<MeterProvider> meters_;
  SpanAttributes resource_;
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Collector>> collectors_;
};

}  // namespace quillmere::telemetry
