#include "app/jobs.h"

#include "app/metadata.h"
#include "base/format.h"
#include "dbgen/history.h"
#include "downloads/downloads.h"
#include "jobs/queue.h"
#include "jobs/runner.h"
#include "library/library.h"
#include "sqlitedb/sqlitedb.h"

namespace quillmere::app {

namespace {

// How long finished jobs are kept: a week for the ones that went well, a month for failures.
constexpr Duration kKeepDone = hours(24 * 7);
constexpr Duration kKeepFailed = hours(24 * 30);

// One history retention rule: a name, an age, and its delete statement.
struct HistoryRule {
  std::string_view name;
  Duration age;
  Result<int64_t> (*purge)(const Context&, sqlitedb::DBTX&, const dbgen::PurgeBeforeParams&);
};

// In this order: sessions go before devices, so that devices they free go in the same run.
const HistoryRule kHistoryRules[] = {
    {"dead_sessions", hours(24 * 30), dbgen::PurgeDeadSessions},
    {"idle_devices", hours(24 * 400), dbgen::PurgeIdleDevices},
    {"audit_events", hours(24 * 365), dbgen::PurgeAuditEvents},
    {"playback_sessions", hours(24 * 365), dbgen::PurgePlaybackSessions},
    {"guardian_settled", hours(24 * 365), dbgen::PurgeGuardianSettled},
    {"guardian_info", hours(24 * 90), dbgen::PurgeGuardianInfo},
};

// maintenance.purge_jobs: old finished jobs, then old history rows; the counts by name.
std::vector<jobs::HandlerSpec> MaintenanceHandlers(std::shared_ptr<jobs::Queue> queue, sqlitedb::DB* db) {
  jobs::Handler purge = [queue, db](const Context& ctx, const jobs::Lease&, const jobs::Progress&) -> Result<std::string> {
    Time now = Now();
    jobs::Deleted purged = queue->Purge(ctx, now - kKeepDone, now - kKeepFailed);
    if (purged.error) return Fail(purged.error);
    nlohmann::ordered_json result = {{"purged", purged.count}};
    HistoryPurge history = PurgeHistory(ctx, *db, now);
    if (history.error) return Fail(history.error);
    for (const auto& [name, n] : history.counts) result[name] = n;
    return result.dump();
  };
  return {{.type = std::string(kPurgeJobsType), .handler = purge, .timeout = minutes(10), .local_only = true}};
}

}  // namespace

std::vector<jobs::HandlerSpec> LibraryHandlers(const HandlerInputs& in) {
  if (!in.library) return {};
  jobs::Handler probe = [svc = in.library](const Context& ctx, const jobs::Lease&,
                                           const jobs::Progress&) -> Result<std::string> {
    int changed = TRY(svc->ProbeSources(ctx));
    return nlohmann::ordered_json{{"changed", changed}}.dump();
  };
  return {{.type = std::string(kProbeSourcesType), .handler = probe, .timeout = minutes(1), .local_only = true}};
}

std::vector<jobs::HandlerSpec> HandlerTable(const HandlerInputs& in) {
  std::vector<jobs::HandlerSpec> table;
  auto add = [&](std::vector<jobs::HandlerSpec> specs) {
    for (jobs::HandlerSpec& s : specs) table.push_back(std::move(s));
  };
  // 1. Always.
  add(MaintenanceHandlers(in.queue, in.db));
  // 2. The library's source probe.
  add(LibraryHandlers(in));
  // 3 and 4. Scans.
  add(ScanHandlers(in));
  // 5. Media analysis.
  add(AnalysisHandlers(in));
  // 6. Seek previews.
  add(PreviewsHandlers(in));
  // 7 and 8. The guardian's checksum pass and disk probe.
  add(GuardianHandlers(in));
  // 9. Offline copies.
  add(OfflineHandlers(in));
  // 10. Season markers.
  add(MarkersHandlers(in));
  // 11. Identification.
  add(IdentifyHandlers(in));
  // 12 and 13. Matching.
  add(MatchHandlers(in));
  // 14. Downloads, when the metadata parts hold the download service.
  if (in.metadata && in.metadata->downloads) add(in.metadata->downloads->Handlers());
  // 15 and 16. Live TV's refreshes.
  add(LiveTVHandlers(in));
  return table;
}

Status RunLocalWorker(const Context& ctx, std::shared_ptr<jobs::Queue> queue, std::vector<jobs::HandlerSpec> table,
                      const logging::Logger& log) {
  jobs::RunnerOptions o;
  o.worker = {jobs::NewWorkerID("local"), "local"};
  o.wake = queue->Wake();
  // Two heartbeats may be missed before the lease expires.
  o.heartbeat_every = queue->LeaseDuration() / 3;
  o.logger = log;
  std::unique_ptr<jobs::Runner> runner = TRY_WRAP(jobs::Runner::New(queue, std::move(table), std::move(o)),
                                                  "job runner: %w");
  return runner->Run(ctx);
}

Status RunReaper(const Context& ctx, jobs::Queue& queue, const logging::Logger& log, Duration every) {
  while (true) {
    if (Result<int> n = queue.Reap(ctx); !n && !ctx.Done()) log.Warn(ctx, "job reaper failed", logging::Err(n.error()));
    if (ctx.WaitFor(every)) return Ok();
  }
}

HistoryPurge PurgeHistory(const Context& ctx, sqlitedb::DB& db, Time now) {
  HistoryPurge out;
  for (const HistoryRule& rule : kHistoryRules) {
    dbgen::PurgeBeforeParams p{UnixMilli(now - rule.age), kHistoryBatch};
    int64_t total = 0;
    while (true) {
      Result<int64_t> n = rule.purge(ctx, db.Writer(), p);
      if (!n) {
        out.counts.emplace_back(rule.name, total);
        out.error = Errorf("purge %s: %w", rule.name, n.error());
        return out;
      }
      total += *n;
      if (*n < kHistoryBatch) break;
    }
    out.counts.emplace_back(rule.name, total);
  }
  return out;
}

}  // namespace quillmere::app
