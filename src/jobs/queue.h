// The durable job queue over the tables jobs and job_attempts. One per server process: the
// services enqueue into it, the runner leases from it (Source), the reaper and the purge
// keep it healthy and the HTTP endpoints show and steer it. It keeps no job in memory;
// every operation is one write transaction (or a read on the reader pool), and its change
// event is published after the commit.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time.h"
#include "jobs/jobs.h"
#include "jobs/signal.h"
#include "platform/logging/logger.h"
#include "platform/telemetry/telemetry.h"

namespace quillmere::sqlitedb {
class DB;
class Tx;
}  // namespace quillmere::sqlitedb
namespace quillmere::events {
class Bus;
}
namespace quillmere::dbgen {
struct Job;
}

namespace quillmere::jobs {

// What a worker needs of the queue: the lease protocol. Every call after the claim is
// accepted only while the job runs under the worker's own lease (kErrLeaseLost otherwise).
class Source {
 public:
  virtual ~Source() = default;
  // Leases up to n ready jobs of the types, best first (priority, then run_at, then id).
  virtual Result<std::vector<Lease>> Claim(const Context& ctx, const WorkerInfo& worker,
                                           const std::vector<std::string>& types, int n) = 0;
  // Ends the run with its result (JSON text, may be empty).
  virtual Status Complete(const Context& ctx, const WorkerInfo& worker, const id::ID& job, std::string_view result) = 0;
  // Ends the attempt with its error: a retry later, or a terminal state.
  virtual Status Fail(const Context& ctx, const WorkerInfo& worker, const id::ID& job, const JobError& err) = 0;
  // Extends the lease and carries the progress (clamped to 0..1); true when an
  // administrator asked to cancel the job.
  virtual Result<bool> Heartbeat(const Context& ctx, const WorkerInfo& worker, const id::ID& job,
                                 std::optional<double> progress) = 0;
  // Gives the job back unfinished (shutdown): queued again, the attempt undone.
  virtual Status Release(const Context& ctx, const WorkerInfo& worker, const id::ID& job) = 0;
};

// Which account alone may see a job (the owner of a private library or download), or none.
using PrivacyRule = std::function<Result<std::optional<id::ID>>(const Context& ctx, const Job& job)>;

struct QueueOptions {
  std::function<Time()> now;  // none: the system clock
  std::shared_ptr<events::Bus> bus;  // none: no events
  logging::Logger logger;
  std::shared_ptr<telemetry::MeterProvider> meter_provider;  // none: the process-wide one
  quillmere::Duration lease_duration{};  // 0 or less: 60 s
  quillmere::Duration backoff_base{};    // 0 or less: 10 s
  quillmere::Duration backoff_max{};     // 0 or less: 1 h
  // A uniform draw in 0..n inclusive, for the back-off's jitter; none: the process-wide
  // pseudo-random source.
  std::function<int64_t(int64_t n)> rand;
};

// Enqueue's answer: the job, and whether it was created (false: a live job with the same
// type and idempotency key was returned instead).
struct Enqueued {
  Job job;
  bool created = false;
};

// One page of the job list; next_cursor is empty on the last page.
struct Page {
  std::vector<Job> jobs;
  std::string next_cursor;
};

// What a deletion in chunks removed; the rows of the chunks before an error stay deleted.
struct Deleted {
  int64_t count = 0;
  Error error;
};

class Queue final : public Source {
 public:
  // The database outlives the queue.
  static Result<std::shared_ptr<Queue>> New(sqlitedb::DB& db, QueueOptions opts);
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;
  ~Queue() override { Close(); }

  quillmere::Duration LeaseDuration() const { return opts_.lease_duration; }
  // The receive side of the wake signal: a job became ready now.
  std::shared_ptr<Signal> Wake() const { return wake_; }

  // One job through the reader pool; kErrJobNotFound when there is none.
  Result<Job> Get(const Context& ctx, const id::ID& job);

  void SetPrivacy(PrivacyRule rule);
  // The installed rule's answer; nothing when no rule is installed.
  Result<std::optional<id::ID>> PrivateOwner(const Context& ctx, const Job& job);

  // Validates and inserts the job, or returns the live job of the same type and
  // idempotency key unchanged. A created job due now wakes the runner.
  Result<Enqueued> Enqueue(const Context& ctx, EnqueueRequest req);
  // Records the type's period and label and makes sure one run is live (due now when none
  // was). After each run reaches a terminal state the next is planned one period later.
  Status EnsureRecurring(const Context& ctx, const std::string& type, const std::string& label,
                         quillmere::Duration every);

  // Maintenance and administration. The queue checks no rights: its callers do.
  // Takes back up to 100 running jobs whose lease expired (retry_wait, or dead_letter on
  // the last allowed attempt); the number taken back.
  Result<int> Reap(const Context& ctx);
  // Deletes, 500 a transaction, the succeeded and cancelled jobs finished before
  // done_before and the failed and dead-lettered ones finished before failed_before.
  Deleted Purge(const Context& ctx, Time done_before, Time failed_before);
  // The attempts of a job in order; an unknown job has none.
  Result<std::vector<Attempt>> Attempts(const Context& ctx, const id::ID& job);
  // Cancels a pending job at once, or asks a running one to stop (the runner's next
  // heartbeat learns it); the job after the change.
  Result<Job> Cancel(const Context& ctx, const id::ID& job);
  // Puts a failed, dead-lettered or cancelled job back in the queue with its allowance
  // raised (never past 100 attempts); the job after the change.
  Result<Job> Retry(const Context& ctx, const id::ID& job);
  // Deletes one failed or dead-lettered job.
  Status Dismiss(const Context& ctx, const id::ID& job);
  // Deletes the failed and dead-lettered jobs (of one type, when not empty), 500 a
  // transaction. Jobs working for the private space of an account other than `by` stay.
  Deleted DismissFailed(const Context& ctx, const std::string& type, const std::optional<id::ID>& by);
  // A page of jobs, newest first; kErrMalformedCursor for a cursor it did not give.
  Result<Page> List(const Context& ctx, const ListFilter& filter);

  // Unregisters the metrics callback (at stop, before the database closes).
  void Close();

  // Source.
  Result<std::vector<Lease>> Claim(const Context& ctx, const WorkerInfo& worker, const std::vector<std::string>& types,
                                   int n) override;
  Status Complete(const Context& ctx, const WorkerInfo& worker, const id::ID& job, std::string_view result) override;
  Status Fail(const Context& ctx, const WorkerInfo& worker, const id::ID& job, const JobError& err) override;
  Result<bool> Heartbeat(const Context& ctx, const WorkerInfo& worker, const id::ID& job,
                         std::optional<double> progress) override;
  Status Release(const Context& ctx, const WorkerInfo& worker, const id::ID& job) override;

  // The delay before the next try of a job that has made `attempts` attempts: between half
  // the capped exponential back-off and all of it.
  quillmere::Duration Backoff(int attempts) const;

 private:
  Queue(sqlitedb::DB& db, QueueOptions opts);

  struct Recurring {
    quillmere::Duration every{};
    std::string label;
  };
  // What the finishing step writes.
  struct Decision;

  // The queue's clock, in whole milliseconds.
  Time Clock() const;
  void Publish(const Job& job);
  void WakeRunner() { wake_->Notify(); }
  // Plans the next run of a recurring type inside the transaction that finished the last.
  Status ScheduleNext(const Context& ctx, sqlitedb::Tx& tx, const std::string& type, Time finished);
  // Counts a job that reached a terminal state.
  void RecordFinish(const std::string& type, State state);
  Status Finish(const Context& ctx, const WorkerInfo& worker, const id::ID& job,
                const std::function<Decision(const dbgen::Job&)>& decide);

  Status InitMetrics();
  void ObserveLive(telemetry::Observer& obs);

  sqlitedb::DB& db_;
  QueueOptions opts_;
  logging::Logger log_;
  std::shared_ptr<Signal> wake_ = std::make_shared<Signal>();
  std::mutex mu_;  // the recurring table and the privacy rule; never held across a call out
  std::map<std::string, Recurring> recurring_;
  PrivacyRule privacy_;
  std::shared_ptr<telemetry::Int64Counter> finished_;
  std::shared_ptr<telemetry::Int64ObservableGauge> live_;
  std::shared_ptr<telemetry::Float64ObservableGauge> oldest_age_;
  telemetry::Registration metrics_reg_;
};

// A uniform draw in 0..n inclusive from the process-wide pseudo-random source.
int64_t RandomUpTo(int64_t n);

}  // namespace quillmere::jobs
