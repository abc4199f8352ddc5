// The guardian's wiring: the service over its store with the library's sources and a notice
// on the bus, its recurring disk probe and checksum pass, their job handlers, and the
// administrators' verify-now request.
#include "app/internal.h"
#include "app/jobs.h"

#include "events/bus.h"
#include "guardian/guardian.h"
#include "guardian/sqlstore/sqlstore.h"
#include "jobs/queue.h"
#include "library/library.h"
#include "livetv/livetv.h"
#include "playback/service.h"
#include "storage/probe.h"

namespace quillmere::app {

std::shared_ptr<guardian::Service> NewGuardian(sqlitedb::DB& db, std::shared_ptr<library::Service> library,
                                               std::shared_ptr<events::Bus> bus, const logging::Logger& log,
                                               const config::Config& cfg) {
  guardian::Options o;
  o.store = guardian::sqlstore::New(db);
  // Asks the library anew on each call, so sources added or removed later are seen. Offline
  // sources stay in the list with online set to false, which lets the guardian tell an unmounted
  // source from a removed one.
  o.sources = [library](const Context& ctx) -> Result<std::vector<guardian::SourceRef>> {
    std::vector<library::Source> all = TRY(library->Sources(ctx));
    std::vector<guardian::SourceRef> out;
    out.reserve(all.size());
    for (const library::Source& s : all) {
      out.push_back({.id = s.id, .root = s.root, .online = s.state == storage::kStateOnline});
    }
    return out;
  };
  o.data_dir = cfg.data_dir;
  o.rate_mib = cfg.guardian_rate_mib;
  // The configuration counts in days: 7 gives an interval of 168 hours.
  o.verify_every = hours(24) * cfg.guardian_verify_days;
  o.smart_dir = cfg.smart_dir;
  o.publish = [bus] {
    // The event carries an empty object, so a receiver learns only that something changed and has
    // to fetch the state itself. A null bus makes this hook do nothing.
    if (bus) bus->Publish("guardian", "updated", nlohmann::json::object(), events::Audience{.admins = true});
  };
  o.logger = log.With(logging::String("component", "guardian"));
  return guardian::New(std::move(o));
}

Status EnsureGuardianJobs(const Context& ctx, jobs::Queue& queue, const guardian::Service& svc) {
  // Registered before the Enabled test, so the disk probe recurs even with checksum passes off. If
  // this fails, the function returns at once and the checksum job is not registered either.
  TRY(queue.EnsureRecurring(ctx, std::string(kGuardianDisksType), std::string(kGuardianDisksLabel),
                            kGuardianDisksEvery));
  // Checksum passes recur only while on; an administrator's request still runs one (and it
  // reports zeros).
  if (!svc.Enabled()) return Ok();
  return queue.EnsureRecurring(ctx, std::string(kGuardianChecksumType), std::string(kGuardianChecksumLabel),
                               kGuardianChecksumEvery);
}

std::vector<jobs::HandlerSpec> GuardianHandlers(const HandlerInputs& in) {
  if (!in.guardian) return {};
  jobs::Handler checksum = [svc = in.guardian](const Context& ctx, const jobs::Lease&,
                                               const jobs::Progress& progress) -> Result<std::string> {
    guardian::PassOutcome out = svc->RunPass(ctx, guardian::kDefaultBudget, progress);
    // RunPass reports failure inside its outcome instead of through a Result, so it has to be
    // checked by hand. When the error is set, the counts in out.result are dropped and the job
    // fails.
    if (out.error) return Fail(out.error);
    return guardian::ToJSON(out.result).dump();
  };
  jobs::Handler disks = [svc = in.guardian](const Context& ctx, const jobs::Lease&,
                                            const jobs::Progress&) -> Result<std::string> {
    guardian::DiskResult r = TRY(svc->ProbeDisks(ctx));
    return guardian::ToJSON(r).dump();
  };
  // The type strings must stay the same constants that EnsureGuardianJobs and GuardianRequester
  // enqueue with, since the type is what ties a queued job to its handler.
  return {{.type = std::string(kGuardianChecksumType), .handler = checksum, .timeout = hours(1), .local_only = true},
          {.type = std::string(kGuardianDisksType), .handler = disks, .timeout = minutes(2), .local_only = true}};
}

GuardianRequest GuardianRequester(std::shared_ptr<jobs::Queue> queue) {
  return [queue](const Context& ctx) -> Result<std::string> {
    // One key for both: asking again while the jobs are queued or running returns them.
    TRY(queue->Enqueue(ctx, {.type = std::string(kGuardianDisksType),
                             .label = std::string(kGuardianDisksLabel),
                             .priority = 10,
                             .max_attempts = 1,
                             .idempotency_key = "guardian:now"}));
    jobs::Enqueued e = TRY(queue->Enqueue(ctx, {.type = std::string(kGuardianChecksumType),
                                                .label = std::string(kGuardianChecksumLabel),
                                                .priority = 10,
                                                .max_attempts = 1,
                                                .idempotency_key = "guardian:now"}));
    // The caller gets the id of the checksum job only, so following that id says nothing about the
    // disk probe.
    return id::Encode(jobs::kIDPrefix, e.job.id);
  };
}

std::function<Result<bool>(const Context&)> BusyHook(std::weak_ptr<playback::Service> playback,
                                                     std::shared_ptr<livetv::Hub> hub) {
  // Playback is held weakly so that this hook does not keep the service alive after its owners
  // have let go of it, whereas the hub is shared and lives as long as the hook.
  return [playback = std::move(playback), hub = std::move(hub)](const Context& c) -> Result<bool> {
    // Tested first, so an active relay answers without asking playback, and a playback error
    // cannot hide it.
    if (hub && hub->Active() > 0) return true;
    // The locked pointer keeps the service alive until HasLive has returned, even if its last
    // other owner lets go meanwhile.
    std::shared_ptr<playback::Service> svc = playback.lock();
    if (!svc) return false;
    return svc->HasLive(c);
  };
}

}  // namespace quillmere::app
