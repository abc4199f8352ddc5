// The job model of the durable queue: states, the job record, what a caller asks to run,
// the lease a handler receives, the error of an attempt and the client view of a job.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/time.h"
#include "platform/id/id.h"

namespace quillmere::dbgen {
struct Job;
}

namespace quillmere::jobs {

// The public prefix of job ids ("job_...").
inline constexpr std::string_view kIDPrefix = "job";

enum class State { kQueued, kRunning, kRetryWait, kSucceeded, kFailed, kCancelled, kDeadLetter };

// "queued", "running", "retry_wait", "succeeded", "failed", "cancelled", "dead_letter".
std::string_view StateName(State s);
std::optional<State> ParseState(std::string_view text);
// Succeeded, failed, cancelled and dead_letter: finished_at is set.
bool Terminal(State s);
// Queued, running and retry_wait: one live job per type and idempotency key.
inline bool Live(State s) { return !Terminal(s); }

// What a job works on, with public ids only (never a path or a secret); clients link a job
// to a library through it, and the privacy rule reads it.
struct Subject {
  std::string kind;        // "source", "library", "download"
  std::string id;          // its public id
  std::string library_id;  // the public id of its library; empty when none
  friend bool operator==(const Subject&, const Subject&) = default;
};
void to_json(nlohmann::json& j, const Subject& s);
void from_json(const nlohmann::json& j, Subject& s);

// The error of one attempt, stored as JSON {code, message, retryable}. A handler returns
// one (see Permanent) to choose the failure code and whether the attempt is retried.
class JobError final : public ErrorValue {
 public:
  JobError(std::string code, std::string message, bool retryable)
      : code(std::move(code)), message(std::move(message)), retryable(retryable) {}
  // "code: message".
  std::string Message() const override { return code + ": " + message; }
  std::string_view TypeName() const override { return "jobs.JobError"; }
  std::string JSON() const;
  // The record stored as text; nothing when the text is not one.
  static std::optional<JobError> Parse(std::string_view text);
  friend bool operator==(const JobError& a, const JobError& b) {
    return a.code == b.code && a.message == b.message && a.retryable == b.retryable;
  }

  std::string code;
  std::string message;
  bool retryable = false;
};

// A failure that retrying cannot mend: the job fails at once with this code and the
// error's text. The error stays reachable as the cause.
Error Permanent(std::string code, const Error& err);

// The JobError of a handler's error: one found along its chain unchanged; else "timeout"
// for an expired deadline, "cancelled" for a cancellation, "handler_error" with the text
// (cut at a character boundary within 500 bytes, then "…") for anything else.
JobError ToJobError(const Error& err);

// The errors callers compare with Is.
extern const Error kErrJobNotFound;      // "job not found"
extern const Error kErrInvalidState;     // "job state does not allow this action"
extern const Error kErrLeaseLost;        // "job lease lost: the job was reclaimed"
extern const Error kErrMalformedCursor;  // "jobs: malformed cursor"
// A retry refused because the job has used every attempt a job may have (100); wrapped
// together with kErrInvalidState.
extern const Error kErrAttemptsSpent;  // "jobs: the job has already made the 100 attempts a job may have"

// One row of jobs, read into the queue's terms.
struct Job {
  id::ID id;
  std::string type;
  std::string label;
  std::string label_key;
  std::map<std::string, std::string> label_params;
  std::string payload;  // JSON text as stored
  int payload_version = 1;
  int priority = 50;
  State state = State::kQueued;
  Time run_at{};
  int attempts = 0;
  int max_attempts = 0;
  std::string lease_owner;  // empty when none
  std::optional<Time> lease_expires_at;
  bool cancel_requested = false;
  std::string idempotency_key;  // empty when none
  std::optional<double> progress;
  std::optional<JobError> last_error;
  std::string result;  // JSON text; empty when none
  std::optional<id::ID> owner;
  std::optional<Subject> subject;
  Time created_at{};
  Time updated_at{};
  std::optional<Time> started_at;   // the first lease ever
  std::optional<Time> finished_at;  // entry into a terminal state

  // finished_at minus started_at when both are known.
  std::optional<quillmere::Duration> Duration() const;
};

// A row into a Job: the id must be 16 bytes and label_params a JSON object of texts;
// an unreadable last_error or subject is left out.
Result<Job> FromRow(const dbgen::Job& row);

// The view clients see (JSON keys in a fixed order). The payload, priority, result,
// owner, idempotency key, lease and updated_at are never shown.
nlohmann::ordered_json ToView(const Job& job);

// What a caller asks the queue to run.
struct EnqueueRequest {
  std::string type;  // dotted lowercase, 1 to 64 bytes
  std::string label;  // French, cut to 200 bytes at a character boundary
  std::string label_key;  // empty: the type
  std::map<std::string, std::string> label_params;
  std::optional<nlohmann::json> payload;  // none: {}
  int payload_version = 0;  // 0: 1
  int priority = 0;  // 0: 50; 1 to 100, higher first
  Time run_at{};  // zero: now
  int max_attempts = 0;  // 0: 5; 1 to 100
  std::string idempotency_key;  // at most 200 bytes; empty: none
  std::optional<id::ID> owner;
  std::optional<Subject> subject;

  // Fills the defaults in place and checks the bounds; the first problem is the error.
  Status Validate();
};

// The worker holding a lease.
struct WorkerInfo {
  std::string id;  // written as lease_owner and job_attempts.worker; never empty
  std::string kind = "local";  // "local" or "remote"
};

// A claimed job as handed to its handler.
struct Lease {
  id::ID job_id;
  std::string type;
  std::string payload;  // JSON text
  int payload_version = 1;
  int attempt = 0;  // 1 for the first
  int max_attempts = 0;
  Time expires_at{};  // as granted at the claim; heartbeats extend the row, not this
};

// Reports the fraction done (0 to 1); the latest value travels with the next heartbeat.
using Progress = std::function<void(double)>;
// Runs one attempt: the result as JSON text (may be empty), or the error. The handler
// watches its context: it ends at the time limit, on cancellation and at shutdown.
using Handler = std::function<Result<std::string>(const Context& ctx, const Lease& lease, const Progress& progress)>;

// How the server runs one job type.
struct HandlerSpec {
  std::string type;
  Handler handler;
  int concurrency = 1;  // 0 or less: 1
  quillmere::Duration timeout{};  // 0 or less: 30 minutes
  bool local_only = false;  // runs only in the server process
};

// One row of job_attempts.
struct Attempt {
  int attempt = 0;
  std::string worker;
  Time started_at{};
  std::optional<Time> finished_at;
  std::string outcome;  // empty while it runs
  std::optional<JobError> error;
};

// A filter of the job list.
struct ListFilter {
  std::optional<State> state;
  std::string type;  // empty: any
  std::optional<id::ID> owner;
  std::string cursor;  // empty: the first page
  int limit = 50;
};

}  // namespace quillmere::jobs
