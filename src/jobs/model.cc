/*
 * Converts jobs between their three forms: the database row, the Job struct and the JSON that
 * clients see. FromRow reads a stored row strictly where the queue depends on it and leniently for
 * the stored error and subject, and ToView then picks what may be shown. Handler errors become
 * JobError values through ToJobError, are stored as text by JSON and come back through Parse.
 * Validate prepares a request before anything is written. Nothing here touches the database or
 * keeps changing state.
 */
#include <array>

#include "base/format.h"
#include "base/strings.h"
#include "dbgen/jobs.h"
#include "jobs/jobs.h"

namespace quillmere::jobs {

const Error kErrJobNotFound = Error::Fixed("job not found");
const Error kErrInvalidState = Error::Fixed("job state does not allow this action");
const Error kErrLeaseLost = Error::Fixed("job lease lost: the job was reclaimed");
const Error kErrMalformedCursor = Error::Fixed("jobs: malformed cursor");
const Error kErrAttemptsSpent = Error::Fixed("jobs: the job has already made the 100 attempts a job may have");

namespace {

// The order must match the State enum: StateName indexes this array with the enum value and
// ParseState casts the index back. For example, kRetryWait is 2 and so is the index of
// "retry_wait". These texts are also what the rows store, so renaming one makes FromRow refuse
// existing rows.
constexpr std::array<std::string_view, 7> kStateNames = {"queued",    "running",   "retry_wait", "succeeded",
                                                         "failed",    "cancelled", "dead_letter"};

// All three limits count bytes, not characters.
constexpr size_t kMaxLabel = 200;
constexpr size_t kMaxKey = 200;
constexpr size_t kMaxHandlerError = 500;

std::optional<Time> OptTime(const std::optional<int64_t>& ms) {
  if (!ms) return std::nullopt;
  return FromUnixMilli(*ms);
}

nlohmann::ordered_json OptTimeJSON(const std::optional<Time>& t) {
  return t ? nlohmann::ordered_json(FormatRFC3339(*t)) : nlohmann::ordered_json(nullptr);
}

}  // namespace

std::string_view StateName(State s) { return kStateNames[static_cast<size_t>(s)]; }

std::optional<State> ParseState(std::string_view text) {
  for (size_t i = 0; i < kStateNames.size(); i++) {
    if (kStateNames[i] == text) return static_cast<State>(i);
  }
  return std::nullopt;
}

bool Terminal(State s) {
  return s == State::kSucceeded || s == State::kFailed || s == State::kCancelled || s == State::kDeadLetter;
}

void to_json(nlohmann::json& j, const Subject& s) {
  j = nlohmann::json{{"kind", s.kind}, {"id", s.id}};
  if (!s.library_id.empty()) j["library_id"] = s.library_id;
}

// A missing kind or id throws, so callers need a try block, as in FromRow. A missing library_id
// reads as empty, which matches to_json leaving it out.
void from_json(const nlohmann::json& j, Subject& s) {
  j.at("kind").get_to(s.kind);
  j.at("id").get_to(s.id);
  s.library_id = j.value("library_id", std::string());
}

std::string JobError::JSON() const {
  nlohmann::ordered_json j = {{"code", code}, {"message", message}, {"retryable", retryable}};
  // The message may hold any bytes a handler produced. With the default handler dump throws on
  // invalid UTF-8; here such bytes are replaced, so recording a failure does not itself fail.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<JobError> JobError::Parse(std::string_view text) {
  // With exceptions off, malformed text yields a discarded value, which is not an object and so
  // returns nothing.
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  // A missing key takes its default, but a key holding the wrong type, such as a number for
  // "code", makes value() throw.
  try {
    return JobError(j.value("code", std::string()), j.value("message", std::string()), j.value("retryable", false));
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

// A null err is accepted and gives an empty message and no cause.
Error Permanent(std::string code, const Error& err) {
  std::string msg = err ? err.Message() : std::string();
  return Error::Make(JobError(std::move(code), std::move(msg), false), err ? std::vector<Error>{err} : std::vector<Error>{});
}

// The order decides the code: a JobError in the chain wins even when the chain also holds a
// deadline or a cancellation, so a handler's own choice is kept. A timeout and an unknown error
// may be retried; a cancellation may not.
JobError ToJobError(const Error& err) {
  if (const JobError* je = As<JobError>(err)) return *je;
  if (Is(err, kDeadlineExceeded)) return JobError("timeout", "the handler exceeded its time limit", true);
  if (Is(err, kCanceled)) return JobError("cancelled", "the job was cancelled", false);
  std::string msg = err.Message();
  // The ellipsis comes on top of the limit: it takes 3 bytes in UTF-8, so a cut message can reach
  // 503 bytes.
  if (msg.size() > kMaxHandlerError) msg = std::string(strings::TruncateUTF8(msg, kMaxHandlerError)) + "…";
  return JobError("handler_error", std::move(msg), true);
}

std::optional<Duration> Job::Duration() const {
  if (!started_at || !finished_at) return std::nullopt;
  return *finished_at - *started_at;
}

Result<Job> FromRow(const dbgen::Job& row) {
  Job j;
  j.id = TRY(id::FromBytes(row.id));
  j.type = row.type;
  j.label = row.label;
  j.label_key = row.label_key;
  nlohmann::json params = nlohmann::json::parse(row.label_params, nullptr, false);
  // Parsing does not throw here either, so malformed text and a valid non-object such as [] end in
  // the same error.
  if (!params.is_object()) return Fail(Errorf("jobs: label parameters of job %s are not an object", id::Encode(kIDPrefix, j.id)));
  for (const auto& [k, v] : params.items()) {
    if (!v.is_string()) return Fail(Errorf("jobs: label parameter %q of job %s is not a text", k, id::Encode(kIDPrefix, j.id)));
    j.label_params[k] = v.get<std::string>();
  }
  j.payload = row.payload;
  j.payload_version = static_cast<int>(row.payload_version);
  j.priority = static_cast<int>(row.priority);
  std::optional<State> st = ParseState(row.state);
  // Without a known state none of the queue's rules can be applied, so the whole row is refused.
  if (!st) return Fail(Errorf("jobs: unknown state %q", row.state));
  j.state = *st;
  j.run_at = FromUnixMilli(row.run_at);
  j.attempts = static_cast<int>(row.attempts);
  j.max_attempts = static_cast<int>(row.max_attempts);
  j.lease_owner = row.lease_owner.value_or("");
  j.lease_expires_at = OptTime(row.lease_expires_at);
  j.cancel_requested = row.cancel_requested == 1;
  j.idempotency_key = row.idempotency_key.value_or("");
  j.progress = row.progress;
  if (row.last_error) j.last_error = JobError::Parse(*row.last_error);
  j.result = row.result.value_or("");
  // The length is tested first because value() is taken without checking for an error. An owner of
  // another length reads as none.
  if (row.owner_account_id && row.owner_account_id->size() == 16) j.owner = id::FromBytes(*row.owner_account_id).value();
  if (row.subject) {
    nlohmann::json s = nlohmann::json::parse(*row.subject, nullptr, false);
    if (s.is_object()) {
      // When get throws, the assignment has not happened, so the subject simply stays unset and
      // the job is still returned.
      try {
        j.subject = s.get<Subject>();
      } catch (const nlohmann::json::exception&) {
      }
    }
  }
  j.created_at = FromUnixMilli(row.created_at);
  j.updated_at = FromUnixMilli(row.updated_at);
  j.started_at = OptTime(row.started_at);
  j.finished_at = OptTime(row.finished_at);
  return j;
}

// Absent values follow two conventions that clients see: label_key, label_params and the subject's
// library_id are left out, while progress, the times, duration, error and subject are present as
// null.
nlohmann::ordered_json ToView(const Job& job) {
  nlohmann::ordered_json v;
  v["id"] = id::Encode(kIDPrefix, job.id);
  v["type"] = job.type;
  v["label"] = job.label;
  if (!job.label_key.empty()) v["label_key"] = job.label_key;
  if (!job.label_params.empty()) v["label_params"] = job.label_params;
  v["state"] = StateName(job.state);
  v["attempts"] = job.attempts;
  v["max_attempts"] = job.max_attempts;
  v["progress"] = job.progress ? nlohmann::ordered_json(*job.progress) : nlohmann::ordered_json(nullptr);
  v["created_at"] = FormatRFC3339(job.created_at);
  v["run_at"] = FormatRFC3339(job.run_at);
  v["started_at"] = OptTimeJSON(job.started_at);
  v["finished_at"] = OptTimeJSON(job.finished_at);
  std::optional<quillmere::Duration> d = job.Duration();
  // The cast drops any fraction of a millisecond.
  v["duration_ms"] = d ? nlohmann::ordered_json(std::chrono::duration_cast<milliseconds>(*d).count())
                      : nlohmann::ordered_json(nullptr);
  if (job.last_error) {
    v["error"] = nlohmann::ordered_json{
        {"code", job.last_error->code}, {"message", job.last_error->message}, {"retryable", job.last_error->retryable}};
  } else {
    v["error"] = nullptr;
  }
  // The request flag may still be set once the job has stopped running, so the state is tested as
  // well.
  v["cancelling"] = job.cancel_requested && job.state == State::kRunning;
  if (job.subject) {
    v["subject"] = nlohmann::ordered_json{{"kind", job.subject->kind}, {"id", job.subject->id}};
    if (!job.subject->library_id.empty()) v["subject"]["library_id"] = job.subject->library_id;
  } else {
    v["subject"] = nullptr;
  }
  return v;
}

// Each default is filled in before its bound is checked, so 0 is accepted as "not given" while -1
// is refused. On an error the request may already be partly changed.
Status EnqueueRequest::Validate() {
  if (type.empty() || type.size() > 64) return Fail(Errorf("jobs: invalid type %q", type));
  if (payload_version == 0) payload_version = 1;
  if (priority == 0) priority = 50;
  if (priority < 0 || priority > 100) return Fail(Errorf("jobs: priority %d out of 0..100", priority));
  if (max_attempts == 0) max_attempts = 5;
  if (max_attempts < 1 || max_attempts > 100) return Fail(Errorf("jobs: max attempts %d out of 1..100", max_attempts));
  // Labels carry folder names: a cut inside a character would store invalid UTF-8.
  if (label.size() > kMaxLabel) label = std::string(strings::TruncateUTF8(label, kMaxLabel));
  if (label_key.empty()) label_key = type;
  // A long key is refused, not cut like the label: two keys sharing their first 200 bytes would
  // become one, and the second job would be taken for a duplicate.
  if (idempotency_key.size() > kMaxKey) return Fail(Error::New("jobs: idempotency key too long"));
  return Ok();
}

}  // namespace quillmere::jobs
