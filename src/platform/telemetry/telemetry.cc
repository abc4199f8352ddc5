/*
 * Keeps metric values in memory and hands out copies of them at collection. A MeterProvider owns
 * the meters, each Meter checks and creates its instruments, and an instrument maps canonical
 * attribute sets to values under its own mutex. Counters and histograms are written as events
 * happen; observables are cleared and refilled by the registered callbacks during Collect, which
 * then snapshots every instrument it listed. Meters and registrations refer back to the provider
 * weakly, so neither keeps it alive.
 */
#include "platform/telemetry/telemetry.h"

#include <algorithm>

#include "base/format.h"

namespace quillmere::telemetry {

const Error kErrInvalidName = Error::Fixed("telemetry: invalid instrument name");
const Error kErrConflict = Error::Fixed("telemetry: instrument already exists with another kind");
const Error kErrInvalidBuckets = Error::Fixed("telemetry: histogram boundaries must be strictly ascending");

const std::vector<double> kDefaultBuckets = {0, 5, 10, 25, 50, 75, 100, 250, 500, 750, 1000, 2500, 5000, 7500, 10000};

Attributes Canonical(Attributes attrs) {
  // Stable sort keeps the callers' order among equal keys, so the last one given wins.
  std::stable_sort(attrs.begin(), attrs.end(), [](const Attribute& a, const Attribute& b) { return a.key < b.key; });
  Attributes out;
  out.reserve(attrs.size());
  // Equal keys are neighbours after the sort, so comparing with the last kept entry is enough:
  // b=1, a=2, b=3 sorts to a=2, b=1, b=3 and comes out as a=2, b=3.
  for (auto& a : attrs) {
    if (!out.empty() && out.back().key == a.key) {
      out.back().value = std::move(a.value);
    } else {
      out.push_back(std::move(a));
    }
  }
  return out;
}

std::string_view KindName(InstrumentKind kind) {
  switch (kind) {
    case InstrumentKind::kCounter:
      return "counter";
    case InstrumentKind::kHistogram:
      return "histogram";
    case InstrumentKind::kObservedCounter:
      return "observed counter";
    case InstrumentKind::kObservedGauge:
      return "observed gauge";
  }
  return "unknown";
}

namespace telemetry_detail {
// Leaves points empty for Snapshot to fill. It takes no lock itself, as it reads only the
// instrument's description and not its series.
MetricData InstrumentBase::Header() const {
  return MetricData{meter_, name_, opts_.description, opts_.unit, kind_, value_type_, {}};
}
}  // namespace telemetry_detail

template <class T>
HistogramPoint Histogram<T>::Empty() const {
  HistogramPoint p;
  p.bounds = opts_.buckets;
  p.counts.assign(p.bounds.size() + 1, 0);
  return p;
}

template <class T>
void Histogram<T>::Record(T value, const Attributes& attrs) {
  double v = static_cast<double>(value);
  Attributes key = Canonical(attrs);
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  if (it == values_.end()) it = values_.emplace(std::move(key), Empty()).first;
  HistogramPoint& p = it->second;
  // Finds the first bound not below v, which makes upper bounds inclusive. With the default bounds
  // 5 lands in bucket 1, 7 in bucket 2 (up to 10), and 10001 passes all 15 bounds into bucket 15,
  // the unbounded one that Empty adds.
  size_t i = std::lower_bound(p.bounds.begin(), p.bounds.end(), v) - p.bounds.begin();
  p.counts[i]++;
  // A new point has min and max 0, so the first value must replace both; otherwise a series of
  // positive values would keep min at 0. The count may therefore only be raised after these two
  // tests.
  if (p.count == 0 || v < p.min) p.min = v;
  if (p.count == 0 || v > p.max) p.max = v;
  p.count++;
  p.sum += v;
}

template <class T>
HistogramPoint Histogram<T>::Value(const Attributes& attrs) const {
  Attributes key = Canonical(attrs);
  std::lock_guard lock(mu_);
  auto it = values_.find(key);
  return it == values_.end() ? Empty() : it->second;
}

template <class T>
MetricData Histogram<T>::Snapshot() const {
  MetricData d = Header();
  std::lock_guard lock(mu_);
  for (const auto& [attrs, p] : values_) d.points.push_back({attrs, p});
  return d;
}

// The member bodies live in this file, so other files can link only against the value types
// instantiated here.
template class Histogram<double>;
template class Histogram<int64_t>;

Status Registration::Unregister() {
  // Provider IDs start at 1, so 0 means never registered or already removed. If the provider is
  // gone, its callbacks went with it and only the ID is reset.
  if (id_ == 0) return Ok();
  if (auto p = provider_.lock()) p->RemoveCallback(id_);
  id_ = 0;
  return Ok();
}

namespace {

// Names start with a letter and hold letters, digits, "_", ".", "-" and "/", at most 255.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(name[0])) return false;
  for (char c : name) {
    if (!(alpha(c) || (c >= '0' && c <= '9') || c == '_' || c == '.' || c == '-' || c == '/')) return false;
  }
  return true;
}

}  // namespace

template <class I>
Result<std::shared_ptr<I>> Meter::Create(std::string_view name, InstrumentOptions opts, InstrumentKind kind, ValueType vt) {
  if (!ValidName(name)) return Fail(Errorf("%w: %q", kErrInvalidName, name));
  if (kind == InstrumentKind::kHistogram) {
    if (opts.buckets.empty()) opts.buckets = kDefaultBuckets;
    for (size_t i = 1; i < opts.buckets.size(); i++) {
      // Negating "less than" rejects equal neighbours such as 5, 5 and also a NaN next to another
      // bound, for which every comparison is false.
      if (!(opts.buckets[i - 1] < opts.buckets[i])) return Fail(Errorf("%w: %q", kErrInvalidBuckets, name));
    }
  } else {
    opts.buckets.clear();
  }
  std::lock_guard lock(mu_);
  auto it = instruments_.find(name);
  if (it != instruments_.end()) {
    auto existing = std::dynamic_pointer_cast<I>(it->second);
    // The cast catches another value type or instrument class. The kind needs its own test because
    // observed gauges and observed counters share the class Observable. On a match the first
    // instrument is returned with its original options, and the new opts are dropped.
    if (!existing || it->second->Kind() != kind) {
      return Fail(Errorf("%w: %q is a %s", kErrConflict, name, KindName(it->second->Kind())));
    }
    return existing;
  }
  auto inst = std::make_shared<I>(name_, std::string(name), std::move(opts), kind, vt);
  instruments_.emplace(std::string(name), inst);
  return inst;
}

// Defines one Meter method per instrument alias. The telemetry:: prefix is needed because inside
// Meter the method of the same name hides the alias. ValueOf is only named inside decltype, to
// turn the instrument type back into its int64_t or double.
#define QM_TELEMETRY_CREATE(Type, Kind)                                                                    \
  Result<std::shared_ptr<telemetry::Type>> Meter::Type(std::string_view name, InstrumentOptions opts) {    \
    return Create<telemetry::Type>(name, std::move(opts), InstrumentKind::Kind,                            \
                                   telemetry_detail::ValueTypeOf<decltype(ValueOf<telemetry::Type>())>()); \
  }

namespace {
template <class I>
struct ValueOfT;
template <class T>
struct ValueOfT<Counter<T>> {
  using type = T;
};
template <class T>
struct ValueOfT<Histogram<T>> {
  using type = T;
};
template <class T>
struct ValueOfT<Observable<T>> {
  using type = T;
};
template <class I>
typename ValueOfT<I>::type ValueOf() {
  return {};
}
}  // namespace

QM_TELEMETRY_CREATE(Int64Counter, kCounter)
QM_TELEMETRY_CREATE(Float64Counter, kCounter)
QM_TELEMETRY_CREATE(Float64Histogram, kHistogram)
QM_TELEMETRY_CREATE(Int64Histogram, kHistogram)
QM_TELEMETRY_CREATE(Int64ObservableGauge, kObservedGauge)
QM_TELEMETRY_CREATE(Float64ObservableGauge, kObservedGauge)
QM_TELEMETRY_CREATE(Int64ObservableCounter, kObservedCounter)
QM_TELEMETRY_CREATE(Float64ObservableCounter, kObservedCounter)
#undef QM_TELEMETRY_CREATE

Result<Registration> Meter::RegisterCallback(Callback cb) {
  auto p = provider_.lock();
  // Happens when a Meter reference is used after its provider was destroyed or while it is being
  // destroyed.
  if (!p) return Fail(Error::New("telemetry: meter provider is gone"));
  Registration r;
  r.provider_ = p;
  r.id_ = p->AddCallback(std::move(cb));
  return r;
}

std::shared_ptr<MeterProvider> MeterProvider::New() { return std::shared_ptr<MeterProvider>(new MeterProvider()); }

Meter& MeterProvider::GetMeter(std::string_view name) {
  std::lock_guard lock(mu_);
  auto it = meters_.find(name);
  if (it == meters_.end()) {
    // Meters are held by pointer and not erased, so the returned reference stays valid while the
    // provider lives. Plain new is used because the constructor is private to Meter and its
    // friends.
    it = meters_.emplace(std::string(name), std::unique_ptr<Meter>(new Meter(weak_from_this(), std::string(name)))).first;
  }
  return *it->second;
}

uint64_t MeterProvider::AddCallback(Callback cb) {
  std::lock_guard lock(cb_mu_);
  uint64_t id = next_id_++;
  callbacks_.emplace(id, std::move(cb));
  return id;
}

void MeterProvider::RemoveCallback(uint64_t id) {
  std::lock_guard lock(cb_mu_);
  callbacks_.erase(id);
}

std::vector<MetricData> MeterProvider::Collect() {
  std::vector<std::shared_ptr<telemetry_detail::InstrumentBase>> all;
  {
    // Lists the instruments under the locks, then lets go of them, so a callback may itself create
    // meters or instruments; those first appear in the next collection. The nested maps give the
    // order by meter name, then instrument name.
    std::lock_guard lock(mu_);
    for (auto& [_, m] : meters_) {
      std::lock_guard ml(m->mu_);
      for (auto& [_, inst] : m->instruments_) all.push_back(inst);
    }
  }
  {
    // Observed values are what the callbacks report now: series not reported again vanish.
    for (auto& inst : all) {
      if (auto* o = dynamic_cast<Observable<int64_t>*>(inst.get())) o->Clear();
      if (auto* o = dynamic_cast<Observable<double>*>(inst.get())) o->Clear();
    }
    // A callback must not register or unregister callbacks on this provider: both take cb_mu_,
    // which this thread already holds.
    std::lock_guard lock(cb_mu_);
    Observer obs;
    for (auto& [_, cb] : callbacks_) cb(obs);
  }
  std::vector<MetricData> out;
  out.reserve(all.size());
  for (auto& inst : all) out.push_back(inst->Snapshot());
  return out;
}

namespace {
std::mutex global_mu;
std::shared_ptr<MeterProvider>& GlobalSlot() {
  static std::shared_ptr<MeterProvider> p;
  return p;
}
}  // namespace

std::shared_ptr<MeterProvider> Global() {
  std::lock_guard lock(global_mu);
  auto& p = GlobalSlot();
  // A later SetGlobal replaces this provider without moving its instruments, so install the real
  // one before code creates instruments through Global.
  if (!p) p = MeterProvider::New();
  return p;
}

void SetGlobal(std::shared_ptr<MeterProvider> provider) {
  std::lock_guard lock(global_mu);
  GlobalSlot() = std::move(provider);
}

const DataPoint* FindPoint(const std::vector<MetricData>& data, std::string_view name, const Attributes& attrs) {
  // Stored sets are canonical, so the wanted one must be too before comparing. The first match
  // wins when several meters share the name, and the pointer is valid only while data is alive and
  // unchanged.
  Attributes key = Canonical(attrs);
  for (const auto& m : data) {
    if (m.name != name) continue;
    for (const auto& p : m.points) {
      if (p.attributes == key) return &p;
    }
  }
  return nullptr;
}

}  // namespace quillmere::telemetry
