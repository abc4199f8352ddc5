// The worker that turns queued jobs into handler calls: it claims jobs of each registered
// type up to that type's concurrency, runs each on its own thread under the type's time
// limit, heartbeats the lease and carries the handler's progress, stops the handler when
// the lease is lost, when an administrator cancels the job or when the server stops,
// catches handler crashes, and reports the outcome to its Source.
#pragma once

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "jobs/jobs.h"
#include "jobs/queue.h"
#include "jobs/signal.h"
#include "platform/logging/logger.h"
#include "platform/telemetry/telemetry.h"

namespace quillmere::jobs {

struct RunnerOptions {
  WorkerInfo worker;  // an empty id: NewWorkerID("local"), kind local
  std::shared_ptr<Signal> wake;  // none: only the poll and freed slots wake the loop
  quillmere::Duration poll_interval{};    // 0 or less: 2 s
  quillmere::Duration heartbeat_every{};  // 0 or less: 20 s
  quillmere::Duration stop_grace{};       // 0 or less: 10 s
  logging::Logger logger;
  std::shared_ptr<telemetry::MeterProvider> meter_provider;  // none: the process-wide one
};

// "<kind>-<host name, at most 32 bytes>-<pid>-<8 hex digits>": new for every runner, so a
// lease held by an earlier process never matches.
std::string NewWorkerID(std::string_view kind);

class Runner {
 public:
  // Refuses a spec without type or handler, and a type given twice. A remote runner skips
  // the local-only specs.
  static Result<std::unique_ptr<Runner>> New(std::shared_ptr<Source> source, std::vector<HandlerSpec> specs,
                                             RunnerOptions opts);
  ~Runner();
  Runner(const Runner&) = delete;
  Runner& operator=(const Runner&) = delete;

  // Runs until ctx ends, then gives running jobs the stop grace to be released and waits
  // for every handler to return. Never fails.
  Status Run(const Context& ctx);

  const WorkerInfo& Worker() const { return opts_.worker; }

 private:
  struct JobThread;
  Runner(std::shared_ptr<Source> source, RunnerOptions opts);
  void ClaimAndStart(const Context& run_ctx, const Context& work_ctx);
  void Execute(const Context& run_ctx, const Context& work_ctx, const Lease& lease);
  Result<std::string> SafeHandle(const HandlerSpec& spec, const Context& ctx, const Lease& lease,
                                 const Progress& progress);
  void JoinFinished();

  std::shared_ptr<Source> source_;
  std::map<std::string, HandlerSpec> table_;  // sorted by type
  RunnerOptions opts_;
  logging::Logger log_;
  std::shared_ptr<telemetry::Float64Histogram> duration_;
  Signal freed_;
  std::mutex mu_;  // running counts and the job threads
  std::map<std::string, int> running_;
  std::vector<std::unique_ptr<JobThread>> threads_;
  std::condition_variable all_done_;
};

}  // namespace quillmere::jobs
