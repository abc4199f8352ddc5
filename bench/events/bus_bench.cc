// Publishing on the event bus with 100 subscribers that keep up.
#include <benchmark/benchmark.h>

#include "events/bus.h"

namespace quillmere::events {
namespace {

void BM_PublishTo100Subscribers(benchmark::State& state) {
  Bus bus;
  std::vector<Subscribed> subs;
  for (int i = 0; i < 100; ++i) subs.push_back(bus.Subscribe(0));
  nlohmann::json data = {{"id", "job_01j9z8q3v8"}, {"state", "running"}};
  int64_t n = 0;
  for (auto _ : state) {
    bus.Publish("jobs", "updated", data, Audience{.admins = true});
    // Drain now and then so that nobody is dropped; draining is not what is measured.
    if (++n % (kSubscriberBuffer / 2) == 0) {
      state.PauseTiming();
      for (auto& s : subs) {
        while (s.sub->TryNext()) {
        }
      }
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations());
  if (bus.Subscribers() != 100) state.SkipWithError("a subscriber was dropped");
}

BENCHMARK(BM_PublishTo100Subscribers);

}  // namespace
}  // namespace quillmere::events
