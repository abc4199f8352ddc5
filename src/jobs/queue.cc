/*
 * Creates the queue, puts jobs into it and tells clients about changes. Enqueue validates a
 * request, then looks for a live duplicate and inserts the row in one transaction; only after that
 * does it publish the job and wake the runner. Recurring jobs form a chain: EnsureRecurring
 * registers the type and enqueues the first run, and ScheduleNext inserts the following one when a
 * run finishes. The registered types and the privacy rule are shared between threads under mu_,
 * and each is copied out before use.
 */
#include "jobs/queue.h"

#include <algorithm>
#include <limits>
#include <random>

#include "base/format.h"
#include "base/random.h"
#include "base/strings.h"
#include "dbgen/jobs.h"
#include "events/bus.h"
#include "jobs/internal.h"
#include "sqlitedb/sqlitedb.h"

namespace quillmere::jobs {

namespace {

// Higher priorities run first and the default is 50, so recurring jobs give way to ordinary ones.
constexpr int kRecurringPriority = 10;
constexpr int kRecurringAttempts = 3;

}  // namespace

// Returns a number from 0 to n, both included. For n of 0 or less it returns 0, since the
// distribution requires its lower bound not to exceed the upper.
int64_t RandomUpTo(int64_t n) {
  if (n <= 0) return 0;
  static std::mutex mu;
  static std::mt19937_64 gen = [] {
    uint64_t seed = 0;
    MustRandomBytes(std::span(reinterpret_cast<uint8_t*>(&seed), sizeof seed), "jobs: back-off seed: ");
    return std::mt19937_64(seed);
  }();
  std::uniform_int_distribution<int64_t> dist(0, n);
  // The generator is shared by all callers and changes with each draw, so draws must not overlap.
  std::lock_guard lock(mu);
  return dist(gen);
}

// A missing function or a duration of zero or less is replaced by a default, so the other methods
// can use these options without checking them.
Queue::Queue(sqlitedb::DB& db, QueueOptions opts) : db_(db), opts_(std::move(opts)) {
  if (!opts_.now) opts_.now = [] { return Now(); };
  if (opts_.lease_duration <= quillmere::Duration::zero()) opts_.lease_duration = seconds(60);
  if (opts_.backoff_base <= quillmere::Duration::zero()) opts_.backoff_base = seconds(10);
  if (opts_.backoff_max <= quillmere::Duration::zero()) opts_.backoff_max = hours(1);
  if (!opts_.rand) opts_.rand = RandomUpTo;
  log_ = opts_.logger.With(logging::String("component", "jobs"));
}

Result<std::shared_ptr<Queue>> Queue::New(sqlitedb::DB& db, QueueOptions opts) {
  std::shared_ptr<Queue> q(new Queue(db, std::move(opts)));
  // The metrics callback captures the raw pointer, so the queue must already be at its final
  // address here, and Close must run before it is destroyed.
  TRY(q->InitMetrics());
  return q;
}

// Rows store times in whole milliseconds. Cutting the clock the same way keeps a time held in
// memory equal to the one read back.
Time Queue::Clock() const { return TruncateToMillis(opts_.now()); }

Result<Job> Queue::Get(const Context& ctx, const id::ID& job) {
  Result<dbgen::Job> row = dbgen::GetJob(ctx, db_.Reader(), job.Bytes());
  if (!row) return quillmere::Fail(NotFoundOr(row.error()));
  return FromRow(*row);
}

void Queue::SetPrivacy(PrivacyRule rule) {
  std::lock_guard lock(mu_);
  privacy_ = std::move(rule);
}

Result<std::optional<id::ID>> Queue::PrivateOwner(const Context& ctx, const Job& job) {
  PrivacyRule rule;
  {
    // The rule is copied under the lock and called outside it, so a slow rule does not hold up
    // other users of mu_.
    std::lock_guard lock(mu_);
    rule = privacy_;
  }
  if (!rule) return std::optional<id::ID>();
  return rule(ctx, job);
}

void Queue::Publish(const Job& job) {
  if (!opts_.bus) return;
  Result<std::optional<id::ID>> owner = PrivateOwner(Context(), job);
  // When the rule fails it is unknown whether the job is private, so the event is dropped rather
  // than sent to the wider audience.
  if (!owner) return;
  events::Audience audience;
  if (*owner) {
    audience.account = **owner;
  } else {
    audience.admins = true;
    audience.account = job.owner;
  }
  // The view may carry text that is not valid UTF-8. Dumping it with replacement and parsing it
  // again gives the bus a plain json value without an exception.
  nlohmann::ordered_json view = ToView(job);
  opts_.bus->Publish("jobs", "updated",
                     nlohmann::json::parse(view.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)),
                     std::move(audience));
}

Result<Enqueued> Queue::Enqueue(const Context& ctx, EnqueueRequest req) {
  TRY(req.Validate());
  std::string payload = "{}";
  if (req.payload) {
    try {
      // dump throws on a string that is not valid UTF-8; the caller gets that as an error before
      // any transaction starts.
      payload = req.payload->dump();
    } catch (const nlohmann::json::exception& e) {
      return quillmere::Fail(Errorf("jobs: payload: %w", Error::New(e.what())));
    }
  }
  Time now = Clock();
  // A missing or past time becomes now, so run_at is never earlier than now and the wake-up test
  // below can compare the two.
  Time run_at = !IsZero(req.run_at) && req.run_at > now ? TruncateToMillis(req.run_at) : now;
  std::optional<std::string> subject;
  std::string params = "{}";
  try {
    if (req.subject) subject = nlohmann::json(*req.subject).dump();
    if (!req.label_params.empty()) params = nlohmann::json(req.label_params).dump();
  } catch (const nlohmann::json::exception& e) {
    return quillmere::Fail(Errorf("jobs: label or subject: %w", Error::New(e.what())));
  }
  std::optional<std::string> key;
  if (!req.idempotency_key.empty()) key = req.idempotency_key;

  Enqueued out;
  TRY(db_.WithTx(ctx, [&](sqlitedb::Tx& tx) -> Status {
    // The lookup and the insert share a transaction, so the answer "no live job" belongs to the
    // same unit of work as the new row. A job found here is returned as it is, with created left
    // false, and the request's other fields are ignored.
    if (key) {
      Result<dbgen::Job> live = dbgen::GetLiveJobByKey(ctx, tx, {req.type, key});
      if (live) {
        out.job = TRY(FromRow(*live));
        return Ok();
      }
      if (!Is(live.error(), sqlitedb::kErrNoRows)) return quillmere::Fail(live.error());
    }
    id::ID jid = id::New();
    TRY(dbgen::InsertJob(ctx, tx,
                         {.id = jid.Bytes(),
                          .type = req.type,
                          .label = req.label,
                          .label_key = req.label_key,
                          .label_params = params,
                          .payload = payload,
                          .payload_version = req.payload_version,
                          .priority = req.priority,
                          .run_at = UnixMilli(run_at),
                          .max_attempts = req.max_attempts,
                          .idempotency_key = key,
                          .owner_account_id = req.owner ? std::optional(req.owner->Bytes()) : std::nullopt,
                          .subject = subject,
                          .created_at = UnixMilli(now),
                          .updated_at = UnixMilli(now)}));
    // Read back because the insert does not set every column, state and attempts among them.
    out.job = TRY(FromRow(TRY(dbgen::GetJob(ctx, tx, jid.Bytes()))));
    out.created = true;
    return Ok();
  }));
  if (out.created) {
    Publish(out.job);
    if (out.job.run_at <= now) WakeRunner();
  }
  return out;
}

Status Queue::EnsureRecurring(const Context& ctx, const std::string& type, const std::string& label,
                              quillmere::Duration every) {
  {
    // Registered before the job is enqueued: a worker could finish the run at once, and
    // ScheduleNext would then find no entry. Calling again with a live job adds no row, but the
    // new interval applies from the next finish.
    std::lock_guard lock(mu_);
    recurring_[type] = Recurring{every, label};
  }
  TRY(Enqueue(ctx, {.type = type,
                    .label = label,
                    .priority = kRecurringPriority,
                    .max_attempts = kRecurringAttempts,
                    .idempotency_key = std::string(kRecurringKey)}));
  return Ok();
}

Status Queue::ScheduleNext(const Context& ctx, sqlitedb::Tx& tx, const std::string& type, Time finished) {
  Recurring r;
  {
    std::lock_guard lock(mu_);
    auto it = recurring_.find(type);
    // A type not registered in this process gets no successor, and finishing its job still
    // succeeds.
    if (it == recurring_.end()) return Ok();
    r = it->second;
  }
  int64_t at = UnixMilli(finished);
  // This insert bypasses Validate, so the label is cut and the defaults are written out here. The
  // interval runs from the finish: with one hour, a run ending at 10:07 is followed by one at
  // 11:07.
  return dbgen::InsertJob(ctx, tx,
                          {.id = id::New().Bytes(),
                           .type = type,
                           .label = std::string(strings::TruncateUTF8(r.label, 200)),
                           .label_key = type,
                           .label_params = "{}",
                           .payload = "{}",
                           .payload_version = 1,
                           .priority = kRecurringPriority,
                           .run_at = UnixMilli(finished + r.every),
                           .max_attempts = kRecurringAttempts,
                           .idempotency_key = std::string(kRecurringKey),
                           .created_at = at,
                           .updated_at = at});
}

// Returns a random wait between half the cap and the whole cap, so jobs that failed together do
// not all return together. With a base of 10 s and a maximum of 1 h, attempt 1 waits 5 to 10 s and
// attempt 4 (k = 3, cap 80 s) waits 40 to 80 s. Attempt 10 would give 5120 s, so the cap is 1 h
// and the wait 30 to 60 min.
quillmere::Duration Queue::Backoff(int attempts) const {
  int k = std::clamp(attempts - 1, 0, 20);
  const quillmere::Duration base = opts_.backoff_base, max = opts_.backoff_max;
  // base × 2^k, or the cap when that would overflow or pass it.
  quillmere::Duration cap = max;
  // Tested before shifting, because base << k fits in 64 bits exactly when base is at most the
  // largest value >> k.
  if (base.count() <= (std::numeric_limits<int64_t>::max() >> k)) {
    quillmere::Duration d(base.count() << k);
    if (d > quillmere::Duration::zero() && d <= max) cap = d;
  }
  int64_t h = cap.count() / 2;
  return quillmere::Duration(h + opts_.rand(h));
}

}  // namespace quillmere::jobs
