// In-memory metric instruments: counters, explicit-bucket histograms and observed gauges
// and counters, with attributes. A MeterProvider owns meters, a Meter creates instruments;
// instruments keep their values per attribute set, and Collect reads every instrument of a
// provider (running the observation callbacks first), which is what an exporter serves.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/result.h"

namespace quillmere::telemetry {

// One attribute: a key and its value, as text.
struct Attribute {
  std::string key;
  std::string value;
  friend bool operator==(const Attribute&, const Attribute&) = default;
  friend auto operator<=>(const Attribute&, const Attribute&) = default;
};
// A set of attributes. Instruments keep them sorted by key, one value per key (the last
// given wins), so the order in which a caller lists them does not matter.
using Attributes = std::vector<Attribute>;

// The canonical form of a set: sorted by key, duplicates resolved to the last value.
Attributes Canonical(Attributes attrs);

enum class InstrumentKind {
  kCounter,          // synchronous, monotonic sum
  kHistogram,        // synchronous, explicit buckets
  kObservedCounter,  // observed at collection, monotonic cumulative sum
  kObservedGauge,    // observed at collection, last value
};
std::string_view KindName(InstrumentKind kind);

enum class ValueType { kInt64, kFloat64 };

// What describes an instrument besides its name.
struct InstrumentOptions {
  std::string description;
  std::string unit;
  // Histograms only: ascending upper bounds; empty means kDefaultBuckets.
  std::vector<double> buckets;
};

// The boundaries a histogram uses when none are given.
extern const std::vector<double> kDefaultBuckets;

// Fails with this when a name does not follow the instrument name rules.
extern const Error kErrInvalidName;  // "telemetry: invalid instrument name"
// Fails with this when a name already names an instrument of another kind or value type.
extern const Error kErrConflict;  // "telemetry: instrument already exists with another kind"
// Fails with this when histogram boundaries are not strictly ascending.
extern const Error kErrInvalidBuckets;  // "telemetry: histogram boundaries must be strictly ascending"

// The state of one histogram series.
struct HistogramPoint {
  std::vector<double> bounds;     // upper bounds (inclusive), ascending
  std::vector<uint64_t> counts;   // bounds.size() + 1 buckets, the last one unbounded
  uint64_t count = 0;
  double sum = 0;
  double min = 0;
  double max = 0;
};

// One series of an instrument at collection.
struct DataPoint {
  Attributes attributes;
  // Counters and gauges: the value; histograms: the HistogramPoint.
  std::variant<int64_t, double, HistogramPoint> value;
};

// Everything an exporter needs of one instrument.
struct MetricData {
  std::string meter;  // the meter's name ("quillmere/sqlitedb")
  std::string name;
  std::string description;
  std::string unit;
  InstrumentKind kind;
  ValueType value_type;
  std::vector<DataPoint> points;  // ordered by attribute set
};

class MeterProvider;
class Meter;

namespace telemetry_detail {
// Shared machinery of every instrument: the description and the guarded series.
class InstrumentBase {
 public:
  InstrumentBase(std::string meter, std::string name, InstrumentOptions opts, InstrumentKind kind, ValueType vt)
      : meter_(std::move(meter)), name_(std::move(name)), opts_(std::move(opts)), kind_(kind), value_type_(vt) {}
  virtual ~InstrumentBase() = default;
  const std::string& Name() const { return name_; }
  const InstrumentOptions& Options() const { return opts_; }
  InstrumentKind Kind() const { return kind_; }
  ValueType GetValueType() const { return value_type_; }
  // A copy of the current series.
  virtual MetricData Snapshot() const = 0;

 protected:
  MetricData Header() const;
  std::string meter_;
  std::string name_;
  InstrumentOptions opts_;
  InstrumentKind kind_;
  ValueType value_type_;
  mutable std::mutex mu_;
};

template <class T>
constexpr ValueType ValueTypeOf() {
  return std::is_same_v<T, int64_t> ? ValueType::kInt64 : ValueType::kFloat64;
}
}  // namespace telemetry_detail

// A monotonic sum, added to by the code that counts.
template <class T>
class Counter final : public telemetry_detail::InstrumentBase {
 public:
  using InstrumentBase::InstrumentBase;
  // Adds value (negative values are ignored: a counter never goes down).
  void Add(T value, const Attributes& attrs = {}) {
    if (value < 0) return;
    Attributes key = Canonical(attrs);
    std::lock_guard lock(mu_);
    values_[std::move(key)] += value;
  }
  // The current sum for this attribute set (0 when never added to).
  T Value(const Attributes& attrs = {}) const {
    Attributes key = Canonical(attrs);
    std::lock_guard lock(mu_);
    auto it = values_.find(key);
    return it == values_.end() ? T{} : it->second;
  }
  MetricData Snapshot() const override {
    MetricData d = Header();
    std::lock_guard lock(mu_);
    for (const auto& [attrs, v] : values_) d.points.push_back({attrs, v});
    return d;
  }

 private:
  std::map<Attributes, T> values_;
};
using Int64Counter = Counter<int64_t>;
using Float64Counter = Counter<double>;

// A distribution over explicit bucket boundaries: each recorded value counts in the first
// bucket whose upper bound is at least the value, or in the last, unbounded, bucket.
template <class T>
class Histogram final : public telemetry_detail::InstrumentBase {
 public:
  using InstrumentBase::InstrumentBase;
  void Record(T value, const Attributes& attrs = {});
  // The current state for this attribute set (count 0 when nothing was recorded).
  HistogramPoint Value(const Attributes& attrs = {}) const;
  MetricData Snapshot() const override;

 private:
  HistogramPoint Empty() const;
  std::map<Attributes, HistogramPoint> values_;
};
using Float64Histogram = Histogram<double>;
using Int64Histogram = Histogram<int64_t>;

// An instrument whose values are reported by a callback at each collection: a gauge (the
// last value) or a counter (a cumulative sum kept by the observed code).
template <class T>
class Observable final : public telemetry_detail::InstrumentBase {
 public:
  using InstrumentBase::InstrumentBase;
  // The value last observed for this attribute set (0 before any collection).
  T Value(const Attributes& attrs = {}) const {
    Attributes key = Canonical(attrs);
    std::lock_guard lock(mu_);
    auto it = values_.find(key);
    return it == values_.end() ? T{} : it->second;
  }
  MetricData Snapshot() const override {
    MetricData d = Header();
    std::lock_guard lock(mu_);
    for (const auto& [attrs, v] : values_) d.points.push_back({attrs, v});
    return d;
  }

 private:
  friend class Observer;
  friend class MeterProvider;
  void Set(T value, Attributes attrs) {
    std::lock_guard lock(mu_);
    values_[Canonical(std::move(attrs))] = value;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    values_.clear();
  }
  std::map<Attributes, T> values_;
};
using Int64ObservableGauge = Observable<int64_t>;
using Float64ObservableGauge = Observable<double>;
using Int64ObservableCounter = Observable<int64_t>;
using Float64ObservableCounter = Observable<double>;

// What a callback reports into at a collection.
class Observer {
 public:
  void Observe(Observable<int64_t>& inst, int64_t value, Attributes attrs = {}) { inst.Set(value, std::move(attrs)); }
  void Observe(Observable<double>& inst, double value, Attributes attrs = {}) { inst.Set(value, std::move(attrs)); }
};
using Callback = std::function<void(Observer&)>;

// The registration of a callback; Unregister removes it (also on an already removed one).
class Registration {
 public:
  Registration() = default;
  Status Unregister();
  bool Active() const { return id_ != 0; }

 private:
  friend class Meter;
  std::weak_ptr<MeterProvider> provider_;
  uint64_t id_ = 0;
};

// A named group of instruments ("quillmere/sqlitedb"). Creating an instrument twice with
// the same name and kind returns the same instrument.
class Meter {
 public:
  const std::string& Name() const { return name_; }

  Result<std::shared_ptr<telemetry::Int64Counter>> Int64Counter(std::string_view name, InstrumentOptions opts = {});
  Result<std::shared_ptr<telemetry::Float64Counter>> Float64Counter(std::string_view name, InstrumentOptions opts = {});
  Result<std::shared_ptr<telemetry::Float64Histogram>> Float64Histogram(std::string_view name, InstrumentOptions opts = {});
  Result<std::shared_ptr<telemetry::Int64Histogram>> Int64Histogram(std::string_view name, InstrumentOptions opts = {});
  Result<std::shared_ptr<telemetry::Int64ObservableGauge>> Int64ObservableGauge(std::string_view name, InstrumentOptions opts = {});
  Result<std::shared_ptr<telemetry::Float64ObservableGauge>> Float64ObservableGauge(std::string_view name, InstrumentOptions opts = {});
  Result<std::shared_ptr<telemetry::Int64ObservableCounter>> Int64ObservableCounter(std::string_view name, InstrumentOptions opts = {});
  Result<std::shared_ptr<telemetry::Float64ObservableCounter>> Float64ObservableCounter(std::string_view name, InstrumentOptions opts = {});

  // Registers a callback run at every collection of the provider.
  Result<Registration> RegisterCallback(Callback cb);

 private:
  friend class MeterProvider;
  Meter(std::weak_ptr<MeterProvider> provider, std::string name) : provider_(std::move(provider)), name_(std::move(name)) {}
  template <class I>
  Result<std::shared_ptr<I>> Create(std::string_view name, InstrumentOptions opts, InstrumentKind kind, ValueType vt);

  std::weak_ptr<MeterProvider> provider_;
  std::string name_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<telemetry_detail::InstrumentBase>, std::less<>> instruments_;
};

// Owns meters and the observation callbacks; always held by a shared_ptr (New).
class MeterProvider : public std::enable_shared_from_this<MeterProvider> {
 public:
  static std::shared_ptr<MeterProvider> New();
  // The meter of that name, created at first use.
  Meter& GetMeter(std::string_view name);
  // Runs every registered callback, then returns every instrument's data, by meter name
  // and instrument name.
  std::vector<MetricData> Collect();

 private:
  friend class Meter;
  friend class Registration;
  MeterProvider() = default;
  uint64_t AddCallback(Callback cb);
  void RemoveCallback(uint64_t id);

  std::mutex mu_;
  std::map<std::string, std::unique_ptr<Meter>, std::less<>> meters_;
  std::mutex cb_mu_;  // held while callbacks run, so a removed callback never runs after
  std::map<uint64_t, Callback> callbacks_;
  uint64_t next_id_ = 1;
};

// The process-wide provider: the one installed with SetGlobal, or one made at first use.
std::shared_ptr<MeterProvider> Global();
void SetGlobal(std::shared_ptr<MeterProvider> provider);

// The point of a collection with that instrument name and attribute set, or null.
const DataPoint* FindPoint(const std::vector<MetricData>& data, std::string_view name, const Attributes& attrs = {});

}  // namespace quillmere::telemetry
