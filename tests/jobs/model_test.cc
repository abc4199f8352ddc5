/*
 * Checks the job model without a database: requests are validated and completed in place, handler
 * errors are reduced to a storable form, and rows are read into jobs and then rendered as JSON
 * views. Most tests walk a table of cases, and the view tests start from one valid row and change
 * the fields under test. The last test covers the signal that wakes waiting threads, including how
 * pending notifications merge and which of several signals wins.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/format.h"
#include "base/strings.h"
#include "dbgen/jobs.h"
#include "jobs/jobs.h"
#include "jobs/signal.h"

namespace quillmere::jobs {
namespace {

// Validate both checks the request and fills it in. A zero priority or attempt count means "not
// given" and becomes 50 or 5, which is why 0 attempts passes although the accepted range starts at
// 1.
TEST(EnqueueRequestTest, DefaultsAndBounds) {
  struct Case {
    std::string type;
    int priority, max_attempts;
    std::string key;
    std::string err;  // empty: valid
    int want_priority = 0, want_attempts = 0;
  } cases[] = {
      {"library.scan", 0, 0, "", "", 50, 5},
      {"library.scan", 100, 100, std::string(200, 'k'), "", 100, 100},
      {"library.scan", 1, 1, "", "", 1, 1},
      {"library.scan", 101, 0, "", "jobs: priority 101 out of 0..100"},
      {"library.scan", -1, 0, "", "jobs: priority -1 out of 0..100"},
      {"library.scan", 0, 101, "", "jobs: max attempts 101 out of 1..100"},
      {"library.scan", 0, -3, "", "jobs: max attempts -3 out of 1..100"},
      {"", 0, 0, "", "jobs: invalid type \"\""},
      {std::string(64, 't'), 0, 0, "", "", 50, 5},
      {std::string(65, 't'), 0, 0, "", "jobs: invalid type \"" + std::string(65, 't') + "\""},
      {std::string(63, 't') + "\"\n", 0, 0, "", "jobs: invalid type \"" + std::string(63, 't') + "\\\"\\n\""},
      {"library.scan", 0, 0, std::string(201, 'k'), "jobs: idempotency key too long"},
  };
  for (Case& c : cases) {
    EnqueueRequest req{.type = c.type, .priority = c.priority, .max_attempts = c.max_attempts, .idempotency_key = c.key};
    Status st = req.Validate();
    if (c.err.empty()) {
      ASSERT_TRUE(st) << st.error().Message();
      EXPECT_EQ(req.priority, c.want_priority);
      EXPECT_EQ(req.max_attempts, c.want_attempts);
      EXPECT_EQ(req.payload_version, 1);
      // With no label key given, the type takes its place.
      EXPECT_EQ(req.label_key, req.type);
    } else {
      ASSERT_FALSE(st) << c.type;
      // The type is quoted with escapes, so one that ends in a quote and a newline still gives a
      // one-line message.
      EXPECT_EQ(st.error().Message(), c.err);
    }
  }
}

// Labels carry folder names: the 200-byte cut never splits a character.
TEST(EnqueueRequestTest, LabelCutAtACharacterBoundary) {
  std::string e = "\xc3\xa9";          // é, 2 bytes
  std::string euro = "\xe2\x82\xac";   // €, 3 bytes
  struct Case {
    std::string label;
    // 0 skips the exact length and leaves the general checks: at most 200 bytes, valid UTF-8, a
    // prefix of the input.
    size_t want_bytes;
  } cases[] = {
      {std::string(250, 'a'), 200},
      {std::string(200, 'a'), 200},
      {std::string(199, 'a') + e, 199},          // é would straddle the limit
      {std::string(198, 'a') + e + "b", 200},    // é ends exactly at 200
      {std::string(198, 'a') + euro, 198},       // € from 199 to 201
      {"Scan complet de /srv/Vidéos/" + std::string(100, 'x') + euro + euro + euro + std::string(100, 'y'), 0},
  };
  for (const Case& c : cases) {
    EnqueueRequest req{.type = "library.scan", .label = c.label};
    // A long label is shortened and the request still passes, whereas an overlong type or key is
    // refused.
    ASSERT_TRUE(req.Validate());
    EXPECT_LE(req.label.size(), 200u);
    if (c.want_bytes) {
      EXPECT_EQ(req.label.size(), c.want_bytes);
    }
    EXPECT_TRUE(strings::ValidUTF8(req.label));
    // The kept part is a plain prefix: no ellipsis is added, unlike the cut error messages below.
    EXPECT_EQ(c.label.substr(0, req.label.size()), req.label);
  }
}

// A JobError anywhere in the chain wins and the text wrapped around it is dropped, so "scan: "
// disappears. A deadline or a cancellation gets a fixed message, and any other error becomes a
// retryable handler_error with its own text.
TEST(JobErrorTest, FromHandlerErrors) {
  Error perm = Permanent("bad_payload", Error::New("json: unexpected end"));
  struct Case {
    Error err;
    JobError want;
  } cases[] = {
      {perm, {"bad_payload", "json: unexpected end", false}},
      {Errorf("scan: %w", perm), {"bad_payload", "json: unexpected end", false}},
      {Errorf("probe: %w", kDeadlineExceeded), {"timeout", "the handler exceeded its time limit", true}},
      {Errorf("probe: %w", kCanceled), {"cancelled", "the job was cancelled", false}},
      {Error::New("disk full"), {"handler_error", "disk full", true}},
      {Error::Make(JobError("custom", "try later", true)), {"custom", "try later", true}},
  };
  for (const Case& c : cases) EXPECT_EQ(ToJobError(c.err), c.want) << c.err.Message();
  // The permanent error keeps its cause reachable.
  EXPECT_EQ(As<JobError>(perm)->Message(), "bad_payload: json: unexpected end");

  // A long text is cut at 500 bytes, at a character boundary, then "…".
  JobError long_err = ToJobError(Error::New(std::string(600, 'x')));
  // 500 bytes of text plus the 3 bytes of the ellipsis in UTF-8.
  EXPECT_EQ(long_err.message.size(), 503u);
  EXPECT_EQ(long_err.message.substr(500), "…");
  std::string accents;
  while (accents.size() < 600) accents += "\xc3\xa9";  // é
  JobError cut = ToJobError(Error::New("x" + accents));
  // After the single "x", each é ends at an odd offset: 1 + 2 * 249 = 499. The next one would end
  // at 501, so the cut falls back to 499.
  EXPECT_EQ(cut.message.size(), 499u + 3);
  EXPECT_TRUE(strings::ValidUTF8(cut.message));
  // Exactly 500 bytes fit, so nothing is cut and no ellipsis is added.
  EXPECT_EQ(ToJobError(Error::New(std::string(500, 'x'))).message.size(), 500u);

  // The stored form reads back; other texts give nothing.
  EXPECT_EQ(JobError::Parse(JobError("timeout", "t", true).JSON()), JobError("timeout", "t", true));
  // Pins the stored text itself; the round trip above would still pass if writing and parsing
  // changed together.
  EXPECT_EQ(JobError("timeout", "t", true).JSON(), R"({"code":"timeout","message":"t","retryable":true})");
  EXPECT_FALSE(JobError::Parse("not json"));
  // Valid JSON that is not an object is refused as well.
  EXPECT_FALSE(JobError::Parse("[1]"));
}

// A complete running row that FromRow accepts. Times are in milliseconds, so 1000 is one second
// after the epoch.
dbgen::Job Row() {
  dbgen::Job r;
  r.id = id::New().Bytes();
  r.type = "library.scan";
  r.label = "Scan";
  r.payload = "{}";
  r.payload_version = 1;
  r.priority = 50;
  r.state = "running";
  r.run_at = 1000;
  r.attempts = 2;
  r.max_attempts = 3;
  r.created_at = 1000;
  r.updated_at = 1000;
  r.label_key = "library.scan.full";
  r.label_params = R"({"path":"/srv/films"})";
  return r;
}

// A duration needs both a start and a finish: 2999 - 1000 = 1999. Cancelling needs a request on a
// job that is still running, so a queued job that kept its request does not show it.
TEST(ViewTest, DurationAndCancelling) {
  struct Case {
    std::string state;
    std::optional<int64_t> started, finished;
    bool cancel_requested;
    // nullptr compares equal to a JSON null, the value expected when no duration can be computed.
    nlohmann::ordered_json duration;
    bool cancelling;
  } cases[] = {
      {"running", 1000, std::nullopt, true, nullptr, true},
      {"succeeded", 1000, 2999, false, 1999, false},
      {"queued", 1000, std::nullopt, true, nullptr, false},  // a released job
      {"cancelled", std::nullopt, 5000, false, nullptr, false},
  };
  for (const Case& c : cases) {
    dbgen::Job r = Row();
    r.state = c.state;
    r.started_at = c.started;
    r.finished_at = c.finished;
    r.cancel_requested = c.cancel_requested;
    nlohmann::ordered_json v = ToView(FromRow(r).value());
    EXPECT_EQ(v["duration_ms"], c.duration) << c.state;
    EXPECT_EQ(v["cancelling"], c.cancelling) << c.state;
  }
}

TEST(ViewTest, KeysAndRowReading) {
  dbgen::Job r = Row();
  r.started_at = 1000;
  r.last_error = R"({"code":"handler_error","message":"x","retryable":true})";
  r.subject = R"({"kind":"source","id":"src_1","library_id":"lib_2"})";
  r.owner_account_id = sqlitedb::Bytes(16, 1);
  r.idempotency_key = "scan:1";
  r.result = R"({"n":1})";
  Job j = FromRow(r).value();
  nlohmann::ordered_json v = ToView(j);
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  // The ordered JSON type keeps insertion order, so this checks the sequence as well as the set.
  // The owner, idempotency key and result are set on the row above but must not appear in the
  // view.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "type", "label", "label_key", "label_params", "state", "attempts",
                                             "max_attempts", "progress", "created_at", "run_at", "started_at",
                                             "finished_at", "duration_ms", "error", "cancelling", "subject"}));
  EXPECT_EQ(v["id"], id::Encode("job", j.id));
  EXPECT_EQ(v["created_at"], "1970-01-01T00:00:01Z");
  EXPECT_EQ(v["label_params"]["path"], "/srv/films");
  EXPECT_EQ(v["error"]["code"], "handler_error");
  EXPECT_EQ(v["subject"]["library_id"], "lib_2");
  EXPECT_TRUE(j.owner);
  EXPECT_EQ(j.idempotency_key, "scan:1");

  // Unreadable error and subject are left out; unreadable parameters or id fail the read.
  r.last_error = "{";
  r.subject = "[]";
  // An id takes 16 bytes; with 3 the owner is dropped like the other optional fields.
  r.owner_account_id = sqlitedb::Bytes(3, 1);
  j = FromRow(r).value();
  EXPECT_FALSE(j.last_error || j.subject || j.owner);
  // Label parameters must map to strings, so a number makes the whole read fail.
  r.label_params = R"({"n":1})";
  EXPECT_FALSE(FromRow(r));
  r = Row();
  // One byte short. The job's own id is not optional, so here the read fails instead of dropping
  // the field.
  r.id = sqlitedb::Bytes(15, 0);
  EXPECT_FALSE(FromRow(r));
}

TEST(SignalTest, NotificationsCoalesce) {
  Signal s;
  Context ctx;
  EXPECT_FALSE(s.TryTake());
  s.Notify();
  s.Notify();
  // A pending notification is found even with a deadline that has already come, and this takes it.
  EXPECT_EQ(Signal::WaitAny(ctx, {&s}, Now()), 0);
  // Times out because the two calls to Notify left a single notification, already consumed.
  EXPECT_EQ(Signal::WaitAny(ctx, {&s}, Now() + milliseconds(1)), Signal::kTimedOut);
  // The first of two signals, the other left pending; an absent one is skipped.
  Signal a, b;
  b.Notify();
  // The null entry keeps its place in the list, so `b` is reported as index 2, not 1.
  EXPECT_EQ(Signal::WaitAny(ctx, {nullptr, &a, &b}, std::nullopt), 2);
  a.Notify();
  b.Notify();
  // Both are pending and the lowest index wins. Only that signal is consumed, which the next line
  // confirms by taking `b`.
  EXPECT_EQ(Signal::WaitAny(ctx, {&a, &b}, std::nullopt), 0);
  EXPECT_TRUE(b.TryTake());
  // A notification from another thread wakes a waiter; so does the end of the context.
  std::thread t([&] { a.Notify(); });
  // Passes whichever thread runs first, since a notification sent before the wait begins stays
  // pending.
  EXPECT_EQ(Signal::WaitAny(ctx, {&a}, std::nullopt), 0);
  t.join();
  auto [c, cancel] = WithCancel(ctx);
  std::thread t2([cancel] { cancel(); });
  // The notification on `a` was consumed by the wait above, so only the cancelled context can end
  // this one.
  EXPECT_EQ(Signal::WaitAny(c, {&a}, std::nullopt), Signal::kDone);
  t2.join();
}

}  // namespace
}  // namespace quillmere::jobs
