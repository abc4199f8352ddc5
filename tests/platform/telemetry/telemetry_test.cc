/*
 * Exercises the metric instruments through their public calls. Instruments come from a named meter
 * of a provider, hold one value per attribute set, and can be read directly or through the
 * provider's Collect, which first runs the registered callbacks. Each test but the last makes its
 * own provider, so their values do not mix; the last swaps the process-wide one.
 */
#include "platform/telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <thread>

namespace quillmere::telemetry {
namespace {

TEST(TelemetryCounter, SumsPerAttributeSetWhateverTheOrder) {
  auto provider = MeterProvider::New();
  auto c = provider->GetMeter("test").Int64Counter("test.requests").value();
  c->Add(1, {{"route", "a"}, {"code", "200"}});
  // The same pairs in another order address the same series, so 1 + 2 reads back as 3.
  c->Add(2, {{"code", "200"}, {"route", "a"}});
  c->Add(5, {{"route", "b"}});
  c->Add(-3, {{"route", "b"}});  // a counter never goes down
  EXPECT_EQ(c->Value({{"route", "a"}, {"code", "200"}}), 3);
  EXPECT_EQ(c->Value({{"route", "b"}}), 5);
  // Reading an attribute set that was never added to gives 0.
  EXPECT_EQ(c->Value({{"route", "c"}}), 0);
}

TEST(TelemetryCounter, SafeFromManyThreads) {
  auto provider = MeterProvider::New();
  auto c = provider->GetMeter("test").Int64Counter("test.n").value();
  std::vector<std::thread> ts;
  // Four threads with 1000 additions each must give exactly 4000; a lost update would show as a
  // smaller sum.
  for (int i = 0; i < 4; i++) ts.emplace_back([&] { for (int j = 0; j < 1000; j++) c->Add(1); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(c->Value(), 4000);
}

TEST(TelemetryHistogram, CountsInTheFirstBucketWhoseBoundIsAtLeastTheValue) {
  auto provider = MeterProvider::New();
  auto h = provider->GetMeter("test").Float64Histogram("test.wait", {"d", "s", {0.001, 0.01, 0.1}}).value();
  for (double v : {0.0005, 0.001, 0.002, 0.05, 0.1, 7.0}) h->Record(v);
  HistogramPoint p = h->Value();
  // Bounds are inclusive: 0.0005 and 0.001 go to the first bucket, 0.002 to the second, 0.05 and
  // 0.1 to the third, and 7.0 to the extra one past the last bound.
  EXPECT_EQ(p.counts, (std::vector<uint64_t>{2, 1, 2, 1}));
  EXPECT_EQ(p.count, 6u);
  EXPECT_DOUBLE_EQ(p.min, 0.0005);
  EXPECT_DOUBLE_EQ(p.max, 7.0);
  // The sum is compared with a tolerance because adding doubles rounds.
  EXPECT_NEAR(p.sum, 7.1535, 1e-9);
  EXPECT_EQ(h->Value({{"x", "y"}}).count, 0u);
  // An attribute set with no records still has the full layout, three bounds plus the overflow
  // bucket, all at zero.
  EXPECT_EQ(h->Value({{"x", "y"}}).counts.size(), 4u);
}

TEST(TelemetryMeter, CreationRules) {
  auto provider = MeterProvider::New();
  Meter& m = provider->GetMeter("test");
  auto a = m.Int64Counter("same.name").value();
  auto b = m.Int64Counter("same.name").value();
  EXPECT_EQ(a, b);  // the same instrument
  // A name belongs to one kind of instrument within a meter; asking for another kind is a
  // conflict, while asking for the same kind returns the existing one.
  EXPECT_TRUE(Is(m.Float64Histogram("same.name").error(), kErrConflict));
  EXPECT_TRUE(Is(m.Int64Counter("9bad").error(), kErrInvalidName));
  EXPECT_TRUE(Is(m.Int64Counter("").error(), kErrInvalidName));
  // Bounds must strictly increase, so a repeated 1 is refused.
  EXPECT_TRUE(Is(m.Float64Histogram("h", {"", "", {1, 1}}).error(), kErrInvalidBuckets));
  // Leaving the bounds empty selects the defaults.
  EXPECT_EQ(m.Float64Histogram("h2").value()->Options().buckets, kDefaultBuckets);
}

TEST(TelemetryObservable, CallbacksReportAtCollectionUntilUnregistered) {
  auto provider = MeterProvider::New();
  Meter& m = provider->GetMeter("quillmere/test");
  auto gauge = m.Int64ObservableGauge("test.in_use", {"in use", "", {}}).value();
  auto waits = m.Int64ObservableCounter("test.waits").value();
  int64_t n = 3;
  // The callback captures by reference, so it sees the current n at each collection; n and both
  // instruments must outlive the registration.
  Registration reg = m.RegisterCallback([&](Observer& o) {
    o.Observe(*gauge, n, {{"pool", "writer"}});
    o.Observe(*waits, n * 10, {{"pool", "reader"}});
  }).value();
  auto data = provider->Collect();
  EXPECT_EQ(gauge->Value({{"pool", "writer"}}), 3);
  const DataPoint* p = FindPoint(data, "test.waits", {{"pool", "reader"}});
  ASSERT_NE(p, nullptr);
  // The callback multiplies n by ten, so 3 is reported as 30.
  EXPECT_EQ(std::get<int64_t>(p->value), 30);
  for (const auto& md : data) {
    if (md.name == "test.in_use") {
      EXPECT_EQ(md.meter, "quillmere/test");
      EXPECT_EQ(md.description, "in use");
      EXPECT_EQ(md.kind, InstrumentKind::kObservedGauge);
    }
  }
  n = 4;
  // The new n reaches the gauge only through this collection, and an observation replaces the
  // earlier one: 4, not 7.
  provider->Collect();
  EXPECT_EQ(gauge->Value({{"pool", "writer"}}), 4);
  ASSERT_TRUE(reg.Unregister());
  ASSERT_TRUE(reg.Unregister());  // twice is fine
  data = provider->Collect();
  // Once the callback is gone its series disappears instead of repeating the last value.
  EXPECT_EQ(FindPoint(data, "test.in_use", {{"pool", "writer"}}), nullptr);
}

TEST(TelemetryCollect, EnumeratesEveryInstrumentOfEveryMeter) {
  auto provider = MeterProvider::New();
  provider->GetMeter("a").Int64Counter("a.count").value()->Add(2, {{"k", "v"}});
  provider->GetMeter("b").Float64Histogram("b.hist", {"", "s", {1}}).value()->Record(0.5);
  auto data = provider->Collect();
  ASSERT_EQ(data.size(), 2u);
  const DataPoint* c = FindPoint(data, "a.count", {{"k", "v"}});
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(std::get<int64_t>(c->value), 2);
  // Without attributes, FindPoint looks for the point recorded with none.
  const DataPoint* h = FindPoint(data, "b.hist");
  ASSERT_NE(h, nullptr);
  // A single bound makes two buckets, and 0.5 lies in the one up to 1.
  EXPECT_EQ(std::get<HistogramPoint>(h->value).counts, (std::vector<uint64_t>{1, 0}));
}

TEST(TelemetryGlobal, SetGlobalReplacesTheProvider) {
  auto mine = MeterProvider::New();
  SetGlobal(mine);
  EXPECT_EQ(Global(), mine);
  // Passing null does not leave the process without a provider: Global still returns one. It also
  // stops later tests from sharing this one.
  SetGlobal(nullptr);
  EXPECT_NE(Global(), nullptr);
}

}  // namespace
}  // namespace quillmere::telemetry
