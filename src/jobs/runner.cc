/*
 * Runs leased jobs on threads of their own and settles how each attempt ended. Run is the single
 * loop: it claims jobs for the free slots of each type, joins the threads that have ended, then
 * sleeps until a slot frees, the wake signal comes or the poll falls due. Each job thread goes
 * through Execute, where the handler runs beside a heartbeat thread that can stop it; the stop
 * reason, or else the handler's result, decides what is reported to the Source. The loop and the
 * job threads share the running counts and the done flags, both guarded by mu_.
 */
#include "jobs/runner.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "base/format.h"
#include "base/random.h"
#include "base/strings.h"
#include "platform/fatal/fatal.h"

namespace quillmere::jobs {

namespace {

constexpr quillmere::Duration kReportLimit = seconds(10);

}  // namespace

// On host nas with pid 4711, kind local gives something like local-nas-4711-0a1b2c3d. If
// gethostname fails the host part stays empty and two hyphens meet.
std::string NewWorkerID(std::string_view kind) {
  // Zeroed, and gethostname is told one byte less than the size, so the name ends in a NUL even
  // when it was cut.
  char host[256] = {};
  std::string h;
  if (gethostname(host, sizeof host - 1) == 0) h = std::string(strings::TruncateUTF8(host, 32));
  uint8_t b[4];
  MustRandomBytes(b, "jobs: worker id: ");
  return Sprintf("%s-%s-%d-%02x%02x%02x%02x", kind, h, static_cast<int>(getpid()), b[0], b[1], b[2], b[3]);
}

// The job thread sets done under mu_ once Execute has returned, and JoinFinished takes only
// threads so marked. The unique_ptr in threads_ keeps the address stable, so the thread's own
// pointer to this entry survives moves within the vector.
struct Runner::JobThread {
  std::thread thread;
  bool done = false;
};

Runner::Runner(std::shared_ptr<Source> source, RunnerOptions opts) : source_(std::move(source)), opts_(std::move(opts)) {
  // An empty id replaces the kind too, so a remote worker must bring its own id; otherwise New
  // would keep the local-only handlers for it.
  if (opts_.worker.id.empty()) opts_.worker = WorkerInfo{NewWorkerID("local"), "local"};
  if (opts_.poll_interval <= quillmere::Duration::zero()) opts_.poll_interval = seconds(2);
  if (opts_.heartbeat_every <= quillmere::Duration::zero()) opts_.heartbeat_every = seconds(20);
  if (opts_.stop_grace <= quillmere::Duration::zero()) opts_.stop_grace = seconds(10);
  log_ = opts_.logger.With(logging::String("component", "jobs"));
}

Runner::~Runner() {
  // Run joins every job thread before it returns; this only covers a runner that never ran.
  std::vector<std::unique_ptr<JobThread>> threads;
  {
    // Joining happens after mu_ is released: a job thread needs mu_ to mark itself done and could
    // never end while it was held here.
    std::lock_guard lock(mu_);
    threads.swap(threads_);
  }
  for (auto& t : threads) {
    if (t->thread.joinable()) t->thread.join();
  }
}

Result<std::unique_ptr<Runner>> Runner::New(std::shared_ptr<Source> source, std::vector<HandlerSpec> specs,
                                            RunnerOptions opts) {
  std::unique_ptr<Runner> r(new Runner(std::move(source), std::move(opts)));
  for (HandlerSpec& spec : specs) {
    if (spec.type.empty() || !spec.handler) return Fail(Error::New("jobs: handler spec needs a type and a handler"));
    if (r->table_.contains(spec.type)) return Fail(Errorf("jobs: two handlers for %q", spec.type));
    if (spec.local_only && r->opts_.worker.kind == "remote") continue;
    if (spec.concurrency <= 0) spec.concurrency = 1;
    if (spec.timeout <= quillmere::Duration::zero()) spec.timeout = minutes(30);
    // The key is a copy, so the stored spec keeps its own type, which SafeHandle logs.
    std::string type = spec.type;
    r->table_.emplace(std::move(type), std::move(spec));
  }
  std::shared_ptr<telemetry::MeterProvider> mp = r->opts_.meter_provider ? r->opts_.meter_provider : telemetry::Global();
  r->duration_ = TRY(mp->GetMeter("quillmere/jobs")
                         .Float64Histogram("quillmere.jobs.attempt.duration",
                                           {.description = "Handler run time per attempt, by type and outcome.",
                                            .unit = "s",
                                            .buckets = {0.01, 0.1, 0.5, 1, 5, 15, 60, 300, 900, 3600}}));
  return r;
}

Status Runner::Run(const Context& ctx) {
  if (table_.empty()) {
    ctx.Wait();
    return Ok();
  }
  std::vector<std::string> types;
  for (const auto& [type, spec] : table_) types.push_back(type);
  log_.Info(ctx, "job runner started", logging::String("worker", opts_.worker.id),
            logging::Any("types", nlohmann::json(types)));

  // Heartbeats, handlers and reports live under the work context, so that they can finish
  // (and release their jobs) after the run context has ended.
  auto [work_ctx, cancel_work] = WithCancel(WithoutCancel(ctx));

  // The first claim comes before the first wait, so jobs already due at the start do not sit out a
  // poll interval.
  Time next_tick = Now() + opts_.poll_interval;
  while (true) {
    ClaimAndStart(ctx, work_ctx);
    JoinFinished();
    int got = Signal::WaitAny(ctx, {&freed_, opts_.wake.get()}, next_tick);
    if (got == Signal::kDone) break;
    // Only a timeout moves the tick, so frequent wakes cannot postpone the poll. With a 2 s
    // interval and a wake at 1.5 s, the loop claims at 1.5 s and again at 2 s.
    if (got == Signal::kTimedOut) next_tick = Now() + opts_.poll_interval;
  }
  log_.Info("job runner stopping", logging::String("worker", opts_.worker.id));

  {
    // The done flags are written under mu_, so a thread that ends between the check and the wait
    // is not missed.
    std::unique_lock lock(mu_);
    auto all_ended = [&] {
      return std::all_of(threads_.begin(), threads_.end(), [](const auto& t) { return t->done; });
    };
    if (!all_done_.wait_for(lock, opts_.stop_grace, all_ended)) {
      // Releases and heartbeats still in progress are aborted; the handlers are still
      // waited for, however long they take.
      log_.Warn("job runner stop grace elapsed, waiting for handlers that ignore their context",
                logging::String("worker", opts_.worker.id));
      cancel_work();
      all_done_.wait(lock, all_ended);
    }
  }
  cancel_work();
  // All threads are marked done by now, but may still be notifying all_done_ and freed_. Joining
  // them keeps those members alive until the last use.
  JoinFinished();
  return Ok();
}

void Runner::JoinFinished() {
  std::vector<std::unique_ptr<JobThread>> finished;
  {
    std::lock_guard lock(mu_);
    // Running threads move to the front and ended ones to the tail, which is cut off under the
    // lock and joined outside it.
    auto it = std::partition(threads_.begin(), threads_.end(), [](const auto& t) { return !t->done; });
    std::move(it, threads_.end(), std::back_inserter(finished));
    threads_.erase(it, threads_.end());
  }
  for (auto& t : finished) t->thread.join();
}

void Runner::ClaimAndStart(const Context& run_ctx, const Context& work_ctx) {
  if (run_ctx.Done()) return;
  for (const auto& [type, spec] : table_) {
    int free = 0;
    {
      std::lock_guard lock(mu_);
      // With concurrency 3 and one job running, the claim asks for 2. Only this loop raises the
      // count, so it can only fall between this read and the claim, and the type's limit holds.
      free = spec.concurrency - running_[type];
    }
    if (free <= 0) continue;
    Result<std::vector<Lease>> leases = source_->Claim(run_ctx, opts_.worker, {type}, free);
    if (!leases) {
      if (run_ctx.Done()) return;
      log_.Warn(run_ctx, "job claim failed", logging::String("type", type), logging::Err(leases.error()));
      // A failed claim ends the pass for the remaining types too; the next wake or poll starts
      // over.
      return;
    }
    for (Lease& lease : *leases) {
      // Held until the entry is in threads_, so even a job that ends at once cannot lower the
      // count or set done before then.
      std::lock_guard lock(mu_);
      running_[type]++;
      auto jt = std::make_unique<JobThread>();
      JobThread* self = jt.get();
      jt->thread = std::thread([this, self, run_ctx, work_ctx, lease = std::move(lease)] {
        Execute(run_ctx, work_ctx, lease);
        {
          std::lock_guard lock(mu_);
          running_[lease.type]--;
          self->done = true;
        }
        all_done_.notify_all();
        freed_.Notify();
      });
      threads_.push_back(std::move(jt));
    }
  }
}

void Runner::Execute(const Context& run_ctx, const Context& work_ctx, const Lease& lease) {
  const HandlerSpec& spec = table_.at(lease.type);
  std::string public_id = id::Encode(kIDPrefix, lease.job_id);
  logging::Logger log = log_.With(logging::String("job_id", public_id), logging::String("type", lease.type),
                                  logging::Int("attempt", lease.attempt));

  Context base = logging::With(work_ctx, logging::String("job_id", public_id), logging::String("job_type", lease.type));
  // The contexts nest: work_ctx, then the type's time limit, then a cancel for this handler alone.
  // Stopping one handler therefore leaves the heartbeat and report calls, which use work_ctx,
  // untouched.
  auto [limited, cancel_limit] = WithTimeout(base, spec.timeout);
  auto [hctx, cancel_handler] = WithCancel(limited);

  std::mutex stop_mu;
  std::string reason;
  // The first reason stays. It is recorded before the cancel, and Execute reads it only after
  // joining the heartbeat.
  auto stop = [&](std::string why) {
    {
      std::lock_guard lock(stop_mu);
      if (reason.empty()) reason = std::move(why);
    }
    cancel_handler();
  };

  std::mutex progress_mu;
  std::optional<double> latest;
  // Only stores the value; the next heartbeat sends the latest one. Reports of 0.2 and 0.5 within
  // one period send just 0.5. It refers to locals of Execute, so a handler must not call it after
  // returning.
  Progress progress = [&](double f) {
    std::lock_guard lock(progress_mu);
    latest = f;
  };

  // The heartbeat: one period after the start, then every period, until the handler's
  // context ends (it returned, or its time limit passed) or the run ends (shutdown).
  std::thread heartbeat([&, hctx = hctx] {
    // Declared before the registrations whose callbacks notify them, so they are destroyed after
    // those.
    Signal shutdown, ended;
    DoneRegistration on_run = run_ctx.OnDone([&] { shutdown.Notify(); });
    DoneRegistration on_handler = hctx.OnDone([&] { ended.Notify(); });
    Time next = Now() + opts_.heartbeat_every;
    while (true) {
      // Shutdown stands first in the list, so it wins when both signals are pending.
      int got = Signal::WaitAny(Context(), {&shutdown, &ended}, next);
      if (got == 0) {
        stop("shutdown");
        return;
      }
      if (got == 1) return;
      // Set before the call, so a slow heartbeat does not stretch the period: at 20 s, a call of 3
      // s leaves 17 s to wait.
      next = Now() + opts_.heartbeat_every;
      std::optional<double> p;
      {
        std::lock_guard lock(progress_mu);
        p = latest;
      }
      Result<bool> cancel = source_->Heartbeat(work_ctx, opts_.worker, lease.job_id, p);
      if (!cancel) {
        if (Is(cancel.error(), kErrLeaseLost)) {
          log.Warn(work_ctx, "job lease lost, stopping the handler");
          stop("lease_lost");
          return;
        }
        log.Warn(work_ctx, "job heartbeat failed", logging::Err(cancel.error()));
        // Any error but a lost lease leaves the handler running, and the next period tries again.
        continue;
      }
      if (*cancel) {
        stop("cancelled");
        return;
      }
    }
  });

  auto started = std::chrono::steady_clock::now();
  Result<std::string> result = SafeHandle(spec, hctx, lease, progress);
  // Ends the heartbeat thread's wait; without it the join would last until the time limit or
  // shutdown. After the join the reason is final and no heartbeat can overlap the report.
  cancel_handler();
  heartbeat.join();
  cancel_limit();

  std::string why;
  {
    std::lock_guard lock(stop_mu);
    why = reason;
  }
  // Derived from work_ctx because the handler's context has ended by now and would abort the
  // report.
  auto [rctx, cancel_report] = WithTimeout(work_ctx, kReportLimit);
  std::string outcome;
  Status reported = Ok();
  // Nothing is reported here, as the Source accepts calls only under the worker's own lease.
  if (why == "lease_lost") {
    outcome = "lease_lost";
  } else if (why == "shutdown") {
    outcome = "released";
    if (Status st = source_->Release(rctx, opts_.worker, lease.job_id); !st && !Is(st.error(), kErrLeaseLost)) {
      log.Warn(rctx, "job release failed; the lease will expire", logging::Err(st.error()));
    }
  } else if (why == "cancelled") {
    outcome = "cancelled";
    reported = source_->Fail(rctx, opts_.worker, lease.job_id, JobError("cancelled", "cancelled by an administrator", false));
  } else if (!result) {
    // A handler that returns an error because its time limit passed lands here too: the limit sets
    // no stop reason.
    outcome = "failed";
    JobError je = ToJobError(result.error());
    log.Warn(rctx, "job attempt failed", logging::String("code", je.code), logging::Bool("retryable", je.retryable),
             logging::Err(result.error()));
    reported = source_->Fail(rctx, opts_.worker, lease.job_id, je);
  } else {
    outcome = "succeeded";
    reported = source_->Complete(rctx, opts_.worker, lease.job_id, *result);
  }
  if (!reported && !Is(reported.error(), kErrLeaseLost)) {
    log.Warn(rctx, "job outcome not recorded; the lease will expire and the job will be retried",
             logging::Err(reported.error()));
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  duration_->Record(secs, {{"type", lease.type}, {"outcome", outcome}});
  cancel_report();
}

Result<std::string> Runner::SafeHandle(const HandlerSpec& spec, const Context& ctx, const Lease& lease,
                                       const Progress& progress) {
  // An exception leaving a thread's function would terminate the whole process. Caught here, it
  // becomes a retryable error that Execute reports like any other failure.
  try {
    return spec.handler(ctx, lease, progress);
  } catch (...) {
    log_.Error(ctx, "job handler panic", logging::String("type", spec.type),
               logging::String("panic", fatal::DescribeCurrentException()),
               logging::String("stack", fatal::StackText()));
    return Fail(Error::Make(JobError("handler_panic", "the handler crashed", true)));
  }
}

}  // namespace quillmere::jobs
