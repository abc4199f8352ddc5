// The job routes over a running server: two signed-in accounts (an administrator and an
// adult) and a queue on the same database.
#include <gtest/gtest.h>

#include "identity/fixture.h"
#include "jobs/queue.h"
#include "transport/httpapi/fixture.h"

namespace quillmere::httpapi {
namespace {

using identity::testing::kAdminPassword;
using identity::testing::kAlicePassword;
using nlohmann::json;

// Adds a job queue, the handler and a running server to the identity fixture, all on one database.
// Tests put jobs into the queue directly, act on them over HTTP with one of the two tokens, and
// check the answer or the queue.
class JobRoutesTest : public identity::testing::ServiceTest {
 protected:
  void SetUp() override {
    // The base comes first: it provides the database, the identity service and the accounts used
    // below.
    ServiceTest::SetUp();
    queue_ = jobs::Queue::New(*db_, {.meter_provider = telemetry::MeterProvider::New()}).value();
    handler_ = NewHandler({.logger = log_.logger(), .identity = svc_, .jobs = queue_}).value();
    server_ = std::make_unique<TestServer>(handler_);
    // Both sign in with their password, so the administrator has full rights here. The weaker
    // session unlocked by a quick code is made in its own test.
    admin_token_ = Login("admin@example.org", kAdminPassword).value().token;
    alice_token_ = Login("alice@example.org", kAlicePassword).value().token;
  }

  // Puts a job straight into the queue, past the routes. Without an owner it is a job of the
  // server itself.
  jobs::Job Enqueue(std::string type, std::optional<id::ID> owner = std::nullopt,
                    std::optional<jobs::Subject> subject = std::nullopt) {
    return queue_->Enqueue(ctx_, {.type = type, .owner = owner, .subject = subject}).value().job;
  }
  // Moves a job to a state by hand, with what that state needs.
  void SetState(const jobs::Job& j, std::string state, int attempts = 0, int max_attempts = 5) {
    bool running = state == "running";
    // Writes the row past the queue's own rules. A CASE without ELSE gives NULL, so a state other
    // than running loses its lease, and finished_at is set only for the four final states. The
    // lease of a running job has the holder "w" and the expiry time 1.
    ASSERT_TRUE(sqlitedb::Exec(ctx_, db_->Writer(),
                               "UPDATE jobs SET state = ?1, attempts = ?2, max_attempts = ?3, "
                               "lease_owner = CASE WHEN ?1 = 'running' THEN 'w' END, "
                               "lease_expires_at = CASE WHEN ?1 = 'running' THEN 1 END, "
                               "finished_at = CASE WHEN ?1 IN ('succeeded', 'failed', 'cancelled', 'dead_letter') "
                               "THEN 1 END WHERE id = ?4",
                               {state, attempts, max_attempts, j.id.Bytes()}));
    (void)running;
  }
  // headers is a copy, so adding the token leaves the caller's list as it was.
  testing::HttpResponse Call(const std::string& token, std::string_view method, std::string_view target,
                             std::vector<std::string> headers = {}) {
    headers.push_back("Authorization: Bearer " + token);
    return server_->Do(method, target, headers);
  }
  // rest is what follows the id, with its slash, such as "/retry".
  static std::string Path(const jobs::Job& j, std::string_view rest = "") {
    return "/api/v1/jobs/" + id::Encode("job", j.id) + std::string(rest);
  }
  // Exceptions are off: text that is not JSON gives a discarded value instead of throwing at the
  // parse.
  static json Body(const testing::HttpResponse& r) { return json::parse(r.body, nullptr, false); }

  LogCapture log_;
  // Members are destroyed in reverse order, so the server stops before the handler and this queue
  // go.
  std::shared_ptr<jobs::Queue> queue_;
  http::Handler handler_;
  std::unique_ptr<TestServer> server_;
  std::string admin_token_, alice_token_;
};

TEST_F(JobRoutesTest, ListQueryChecks) {
  // Three jobs, so that pages of two leave one for the second page.
  for (int i = 0; i < 3; i++) Enqueue("library.scan");
  // An empty value counts as not given. The long limit is more than 64 bits can hold and must be
  // refused like any other bad number, not wrap round. In the last cursor "%3D" is a "=" after
  // text that needs no padding.
  struct Case {
    std::string query;
    int status;
    std::string detail;
  } cases[] = {
      {"", 200, ""},
      {"?limit=", 200, ""},
      {"?limit=200", 200, ""},
      {"?limit=0", 400, "limit: expected 1..200"},
      {"?limit=201", 400, "limit: expected 1..200"},
      {"?limit=ab", 400, "limit: expected 1..200"},
      {"?limit=-1", 400, "limit: expected 1..200"},
      {"?limit=99999999999999999999", 400, "limit: expected 1..200"},
      {"?state=", 200, ""},
      {"?state=queued", 200, ""},
      {"?state=paused", 400, "state: unknown value"},
      {"?cursor=abc", 400, "malformed cursor"},
      {"?cursor=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA%3D", 400, "malformed cursor"},
  };
  for (const Case& c : cases) {
    testing::HttpResponse r = Call(admin_token_, "GET", "/api/v1/jobs" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query << " " << r.body;
    if (c.status == 400) {
      EXPECT_EQ(Body(r)["code"], "bad_request") << c.query;
      EXPECT_EQ(Body(r)["detail"], c.detail) << c.query;
    }
  }
  // Pages of two: the cursor leads to the rest; the last page has none.
  json first = Body(Call(admin_token_, "GET", "/api/v1/jobs?limit=2"));
  ASSERT_EQ(first["items"].size(), 2u);
  // The cursor is an opaque string to the caller, who only hands it back.
  ASSERT_TRUE(first["next_cursor"].is_string());
  json second =
      Body(Call(admin_token_, "GET", "/api/v1/jobs?limit=2&cursor=" + first["next_cursor"].get<std::string>()));
  EXPECT_EQ(second["items"].size(), 1u);
  // The end is told by a null cursor, so the field is there on the last page too.
  EXPECT_TRUE(second["next_cursor"].is_null());
  EXPECT_EQ(first["items"][0]["state"], "queued");
  // A job that has not started has null times, not zeros.
  EXPECT_TRUE(first["items"][0]["started_at"].is_null());
  EXPECT_TRUE(first["items"][0]["duration_ms"].is_null());
  // Without a session: 401.
  EXPECT_EQ(server_->Get("/api/v1/jobs").status, 401);
}

TEST_F(JobRoutesTest, WhoSeesWhichJob) {
  // Three kinds of owner: the adult, nobody, and the administrator. The private job below is the
  // fourth case.
  jobs::Job mine = Enqueue("downloads.fetch", alice_);
  jobs::Job server_job = Enqueue("library.scan");
  jobs::Job admins = Enqueue("downloads.fetch", admin_);
  // A private space rule: jobs of "lib_alice" belong to Alice's private space.
  queue_->SetPrivacy([this](const Context&, const jobs::Job& j) -> Result<std::optional<id::ID>> {
    if (j.subject && j.subject->library_id == "lib_alice") return std::optional(alice_);
    return std::optional<id::ID>();
  });
  // Has no owner but lies in the private space, so neither account may see it.
  jobs::Job private_job = Enqueue("library.scan", std::nullopt, jobs::Subject{"source", "src_1", "lib_alice"});

  auto ids = [&](const std::string& token) {
    std::vector<std::string> out;
    json body = Body(Call(token, "GET", "/api/v1/jobs"));
    for (const json& item : body["items"]) out.push_back(item["id"]);
    // Sorted, because this test is about which jobs are listed and not in what order.
    std::sort(out.begin(), out.end());
    return out;
  };
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  auto pub = [](const jobs::Job& j) { return id::Encode("job", j.id); };
  EXPECT_EQ(ids(alice_token_), sorted({pub(mine)}));
  // The administrator sees jobs of other accounts and of the server, but the private one is
  // missing from the list.
  EXPECT_EQ(ids(admin_token_), sorted({pub(mine), pub(server_job), pub(admins)}));

  struct Case {
    std::string who;
    const jobs::Job& job;
    int status;
  } cases[] = {
      {"alice", mine, 200},        {"alice", server_job, 404}, {"alice", admins, 404},
      {"admin", mine, 200},        {"admin", server_job, 200}, {"admin", private_job, 404},
      {"alice", private_job, 404},  // not hers: a private job reaches its owner through its owner field
  };
  // A job that may not be seen gives the same 404 as one that does not exist, so its existence is
  // not revealed.
  for (const Case& c : cases) {
    testing::HttpResponse r = Call(c.who == "alice" ? alice_token_ : admin_token_, "GET", Path(c.job));
    EXPECT_EQ(r.status, c.status) << c.who << " " << c.job.type;
    if (c.status == 404) {
      EXPECT_EQ(Body(r)["title"], "Resource not found");
    }
  }
  EXPECT_EQ(Body(Call(alice_token_, "GET", Path(mine)))["id"], pub(mine));
  // Three more ways to miss: text that is no id, a valid id of no job, and the id of a real job
  // under the wrong prefix.
  EXPECT_EQ(Call(admin_token_, "GET", "/api/v1/jobs/job_nonsense").status, 404);
  EXPECT_EQ(Call(admin_token_, "GET", "/api/v1/jobs/" + id::Encode("job", id::New())).status, 404);
  EXPECT_EQ(Call(admin_token_, "GET", "/api/v1/jobs/" + id::Encode("lib", mine.id)).status, 404);
}

TEST_F(JobRoutesTest, PrivateJobsOfTheirOwner) {
  queue_->SetPrivacy([this](const Context&, const jobs::Job& j) -> Result<std::optional<id::ID>> {
    if (j.subject && j.subject->library_id == "lib_alice") return std::optional(alice_);
    return std::optional<id::ID>();
  });
  // Here the private job has its owner set, and that is what lets the adult read it.
  jobs::Job upload = Enqueue("library.scan", alice_, jobs::Subject{"source", "src_1", "lib_alice"});
  EXPECT_EQ(Call(alice_token_, "GET", Path(upload)).status, 200);
  EXPECT_EQ(Call(admin_token_, "GET", Path(upload)).status, 404);
  EXPECT_EQ(Body(Call(admin_token_, "GET", "/api/v1/jobs"))["items"].size(), 0u);
  // The bulk dismissal of the administrator leaves another account's private failures.
  SetState(upload, "failed");
  jobs::Job shared = Enqueue("library.scan");
  SetState(shared, "failed");
  testing::HttpResponse r = Call(admin_token_, "DELETE", "/api/v1/jobs?state=failed", {"X-Confirm-Delete: failed"});
  ASSERT_EQ(r.status, 200) << r.body;
  // Only the shared failure is removed and counted. The private one must still be in the queue.
  EXPECT_EQ(Body(r)["deleted"], 1);
  EXPECT_TRUE(queue_->Get(ctx_, upload.id));
}

TEST_F(JobRoutesTest, ActionsByState) {
  // A failed job that used up 5 of 5 can be retried, because the limit is raised; at 100 of 100 it
  // cannot. Cancelling a queued job ends it at once, while a running one stays "running" for now.
  // A dismissal needs a finished job, and a dead letter counts as one.
  struct Case {
    std::string action;  // retry, cancel, dismiss
    std::string state;
    int attempts, max_attempts;
    int status;
    std::string want_state;
  } cases[] = {
      {"retry", "succeeded", 1, 5, 409, ""},
      {"retry", "failed", 5, 5, 202, "queued"},
      {"retry", "dead_letter", 100, 100, 409, ""},
      {"cancel", "running", 1, 5, 202, "running"},
      {"cancel", "queued", 0, 5, 202, "cancelled"},
      {"cancel", "succeeded", 1, 5, 409, ""},
      {"dismiss", "queued", 0, 5, 409, ""},
      {"dismiss", "dead_letter", 5, 5, 204, ""},
  };
  for (const Case& c : cases) {
    // A new job for each row, since an action changes the state it starts from.
    jobs::Job j = Enqueue("media.analyze");
    SetState(j, c.state, c.attempts, c.max_attempts);
    // Dismissing is a DELETE on the job itself; the other two actions are a POST to a path below
    // it.
    testing::HttpResponse r = c.action == "dismiss" ? Call(admin_token_, "DELETE", Path(j))
                                                    : Call(admin_token_, "POST", Path(j, "/" + c.action));
    std::string name = c.action + " " + c.state;
    ASSERT_EQ(r.status, c.status) << name << ": " << r.body;
    // The title is the same for every refused action. A reason, where there is one, stands in the
    // detail, as for the spent job below.
    if (c.status == 409) {
      EXPECT_EQ(Body(r)["code"], "conflict") << name;
      EXPECT_EQ(Body(r)["title"], "The job's current state does not allow this action") << name;
    }
    if (c.status == 202) {
      EXPECT_EQ(Body(r)["state"], c.want_state) << name;
    }
    if (c.status == 204) {
      EXPECT_TRUE(r.body.empty());
    }
  }
  // The retry of 5 of 5 allows 10; cancelling a running job shows it cancelling; a job at
  // the bound says why it cannot be retried.
  jobs::Job failed = Enqueue("media.analyze");
  SetState(failed, "failed", 5, 5);
  EXPECT_EQ(Body(Call(admin_token_, "POST", Path(failed, "/retry")))["max_attempts"], 10);
  jobs::Job running = Enqueue("media.analyze");
  SetState(running, "running", 1, 5);
  // The state alone does not show that a cancellation was asked for, so the job carries a flag.
  EXPECT_EQ(Body(Call(admin_token_, "POST", Path(running, "/cancel")))["cancelling"], true);
  jobs::Job spent = Enqueue("media.analyze");
  SetState(spent, "dead_letter", 100, 100);
  EXPECT_EQ(Body(Call(admin_token_, "POST", Path(spent, "/retry")))["detail"],
            "the job has already made the 100 attempts a job may have");
}

TEST_F(JobRoutesTest, AttemptsOfAJob) {
  jobs::Job j = Enqueue("media.analyze");
  // The attempt is made the real way, by claiming the job as worker "w1" and reporting a failure,
  // because SetState would change the counter without recording an attempt.
  ASSERT_EQ(queue_->Claim(ctx_, {"w1"}, {"media.analyze"}, 1).value().size(), 1u);
  ASSERT_TRUE(queue_->Fail(ctx_, {"w1"}, j.id, {"bad_payload", "json: unexpected end", false}));
  testing::HttpResponse r = Call(admin_token_, "GET", Path(j, "/attempts"));
  ASSERT_EQ(r.status, 200) << r.body;
  json a = Body(r);
  // The answer is a bare array, without the "items" of the job list.
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0]["attempt"], 1);
  EXPECT_EQ(a[0]["worker"], "w1");
  EXPECT_EQ(a[0]["outcome"], "failed");
  EXPECT_EQ(a[0]["error"]["code"], "bad_payload");
  EXPECT_TRUE(a[0]["finished_at"].is_string());
  jobs::Job fresh = Enqueue("media.analyze");
  // A job nobody has claimed has an empty list, not null or a 404.
  EXPECT_EQ(Body(Call(admin_token_, "GET", Path(fresh, "/attempts"))), json::array());
}

TEST_F(JobRoutesTest, AccountsThatAreNotAdministrators) {
  // The job is the caller's own and failed, so neither its visibility nor its state can be the
  // reason for a refusal.
  jobs::Job mine = Enqueue("downloads.fetch", alice_);
  SetState(mine, "failed", 1, 5);
  for (auto [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"GET", Path(mine, "/attempts")},
           {"POST", Path(mine, "/retry")},
           {"DELETE", Path(mine)},
           {"DELETE", "/api/v1/jobs?state=failed"}}) {
    // The confirmation header goes with every request, so the bulk dismissal is refused for the
    // account and not for a missing header.
    testing::HttpResponse r = Call(alice_token_, method, target, {"X-Confirm-Delete: failed"});
    EXPECT_EQ(r.status, 403) << method << " " << target;
    EXPECT_EQ(Body(r)["title"], "not allowed");
  }
  // Cancelling is open to the job's owner.
  jobs::Job queued = Enqueue("downloads.fetch", alice_);
  testing::HttpResponse r = Call(alice_token_, "POST", Path(queued, "/cancel"));
  EXPECT_EQ(r.status, 202) << r.body;
  EXPECT_EQ(Body(r)["state"], "cancelled");
}

TEST_F(JobRoutesTest, AnAdministratorUnlockedByQuickCodeIsNotOne) {
  // On a shared TV: the administrator sets a quick code, Alice signs in there, and the
  // administrator comes back with the code.
  identity::SessionGrant admin = Login("admin@example.org", kAdminPassword).value();
  // The code is set from a session opened with the password. Its device secret is used again
  // below, so that all of this happens on one device.
  ASSERT_TRUE(svc_->SetQuickCode(ctx_, "1234", Auth(admin.token)));
  // The test's clock is moved by hand, which gives each step its own time.
  now_ += seconds(1);
  ASSERT_TRUE(Login("alice@example.org", kAlicePassword, admin.device_secret));
  now_ += seconds(1);
  identity::SessionGrant quick = svc_->Unlock(ctx_, admin.device_secret, admin_, "quick_code", "1234", Local()).value();
  // Without this the rest would prove nothing: the session must be one that a quick code opened.
  ASSERT_TRUE(quick.quick_unlocked);
  jobs::Job own = Enqueue("downloads.fetch", admin_);
  jobs::Job other = Enqueue("library.scan");
  SetState(other, "failed");
  json list = Body(Call(quick.token, "GET", "/api/v1/jobs"));
  // The session is treated like an ordinary account and lists only its own job, although an
  // administrator would see both.
  ASSERT_EQ(list["items"].size(), 1u);
  EXPECT_EQ(list["items"][0]["id"], id::Encode("job", own.id));
  EXPECT_EQ(Call(quick.token, "GET", Path(other)).status, 404);
  EXPECT_EQ(Call(quick.token, "GET", Path(own, "/attempts")).status, 403);
  // This job is hidden from the session, yet the answer is 403 and not 404: the right to retry is
  // checked before the job is looked up.
  EXPECT_EQ(Call(quick.token, "POST", Path(other, "/retry")).status, 403);
  EXPECT_EQ(Call(quick.token, "DELETE", "/api/v1/jobs?state=failed", {"X-Confirm-Delete: failed"}).status, 403);
}

TEST_F(JobRoutesTest, BulkDismissalOfFailures) {
  // Three failures of one type and a dead letter of another, so that the two deletions below can
  // be told apart by their counts.
  for (int i = 0; i < 3; i++) SetState(Enqueue("library.scan"), "failed");
  SetState(Enqueue("media.analyze"), "dead_letter");
  jobs::Job kept = Enqueue("library.scan");
  // Each row breaks one thing: a missing or different state, a missing or wrong confirmation, or a
  // type of 65 characters. Asking for dead letters by name is refused, although "failed" covers
  // them.
  struct Case {
    std::string query;
    std::vector<std::string> headers;
    std::string detail;
  } refused[] = {
      {"", {"X-Confirm-Delete: failed"}, R"(state: only "failed" jobs can be removed)"},
      {"?state=dead_letter", {"X-Confirm-Delete: failed"}, R"(state: only "failed" jobs can be removed)"},
      {"?state=failed", {}, R"(X-Confirm-Delete: expected "failed")"},
      {"?state=failed", {"X-Confirm-Delete: yes"}, R"(X-Confirm-Delete: expected "failed")"},
      {"?state=failed&type=" + std::string(65, 't'), {"X-Confirm-Delete: failed"}, "type: too long"},
  };
  for (const Case& c : refused) {
    testing::HttpResponse r = Call(admin_token_, "DELETE", "/api/v1/jobs" + c.query, c.headers);
    EXPECT_EQ(r.status, 400) << c.query;
    EXPECT_EQ(Body(r)["detail"], c.detail) << c.query;
  }
  testing::HttpResponse r =
      Call(admin_token_, "DELETE", "/api/v1/jobs?state=failed&type=media.analyze", {"X-Confirm-Delete: failed"});
  ASSERT_EQ(r.status, 200) << r.body;
  // The only media.analyze job is the dead letter, so this count shows that "failed" takes in that
  // state too.
  EXPECT_EQ(r.body, "{\"deleted\":1}\n");
  r = Call(admin_token_, "DELETE", "/api/v1/jobs?state=failed", {"X-Confirm-Delete: failed"});
  // All three scans are still there to be removed, so the refused requests and the deletion by
  // type left them alone.
  EXPECT_EQ(Body(r)["deleted"], 3);
  // The queued job has the same type as the removed ones and stays because of its state.
  EXPECT_TRUE(queue_->Get(ctx_, kept.id));
  std::vector<nlohmann::ordered_json> lines = log_.With("failed jobs removed");
  // One line for each deletion that was carried out; the refused requests logged none.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0]["by"], id::Encode("acc", admin_));
  EXPECT_EQ(lines[0]["type"], "media.analyze");
  EXPECT_EQ(lines[1]["jobs"], 3);
}

}  // namespace
}  // namespace quillmere::httpapi
