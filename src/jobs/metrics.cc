// The queue's health on /metrics: jobs finished by type and state, live jobs by type and
// state, and the age of the oldest ready job by type.
#include <map>

#include "dbgen/jobs.h"
#include "jobs/queue.h"
#include "sqlitedb/sqlitedb.h"

namespace quillmere::jobs {

Status Queue::InitMetrics() {
  std::shared_ptr<telemetry::MeterProvider> mp = opts_.meter_provider ? opts_.meter_provider : telemetry::Global();
  telemetry::Meter& meter = mp->GetMeter("quillmere/jobs");
  finished_ = TRY(meter.Int64Counter("quillmere.jobs.finished",
                                     {.description = "Jobs reaching a terminal state, by type and state."}));
  live_ = TRY(meter.Int64ObservableGauge(
      "quillmere.jobs.live", {.description = "Jobs queued, running or waiting for a retry, by type and state."}));
  oldest_age_ = TRY(meter.Float64ObservableGauge(
      "quillmere.jobs.oldest_ready_age",
      {.description = "Age of the oldest job ready to run, by type (queue latency).", .unit = "s"}));
  metrics_reg_ = TRY(meter.RegisterCallback([this](telemetry::Observer& obs) { ObserveLive(obs); }));
  return Ok();
}

void Queue::ObserveLive(telemetry::Observer& obs) {
  Result<std::vector<dbgen::CountLiveJobsRow>> rows = dbgen::CountLiveJobs(Context(), db_.Reader());
  if (!rows) return;
  Time now = Clock();
  // One age per type: a type with ready jobs both queued and waiting for a retry would
  // otherwise be observed twice with the same attributes, a duplicate series.
  std::map<std::string, double> oldest;
  for (const dbgen::CountLiveJobsRow& r : *rows) {
    obs.Observe(*live_, r.n, {{"type", r.type}, {"state", r.state}});
    Time run_at = FromUnixMilli(r.oldest_run_at);
    if (r.state == StateName(State::kRunning) || run_at > now) continue;
    double age = std::chrono::duration<double>(now - run_at).count();
    auto [it, fresh] = oldest.emplace(r.type, age);
    if (!fresh && age > it->second) it->second = age;
  }
  for (const auto& [type, age] : oldest) obs.Observe(*oldest_age_, age, {{"type", type}});
}

void Queue::RecordFinish(const std::string& type, State state) {
  if (finished_) finished_->Add(1, {{"type", type}, {"state", std::string(StateName(state))}});
}

void Queue::Close() { (void)metrics_reg_.Unregister(); }

}  // namespace quillmere::jobs
