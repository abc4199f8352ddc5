// The job routes: list and read jobs, read a job's attempts, retry, cancel, dismiss one
// failure and clear the failures in bulk. Every route needs a signed-in caller; a job is
// visible to its owner, and to administrators unless it works for another account's
// private space. A job that is not visible answers exactly as one that does not exist.
#include "base/format.h"
#include "jobs/queue.h"
#include "transport/httpapi/httpapi.h"
#include "transport/httpapi/internal.h"

namespace quillmere::httpapi {

namespace {

// Serves the job queue over HTTP through one shared, immutable handler object. A request passes
// the sign-in wrapper, then on some routes the administrator wrapper, and then reaches a member
// function. Handlers for a single job first go through Load, which combines the path identifier,
// the lookup and the visibility rule, and act on the queue only afterwards. The list applies the
// same rule to each job it returns, and queue errors are mapped to answers in one place.
constexpr size_t kMaxTypeBytes = 64;

// Holds no state of its own beyond its two collaborators, and its handlers are const, so one
// instance serves all routes. The AuthAPI is kept by reference and must outlive the registered
// routes; the queue is shared.
class JobsAPI {
 public:
  JobsAPI(const AuthAPI& auth, std::shared_ptr<jobs::Queue> q) : auth_(auth), q_(std::move(q)) {}

  // Each route holds the group, so it lives as long as the routes.
  static void Register(http::ServeMux& mux, std::shared_ptr<const JobsAPI> api) {
    using Method = void (JobsAPI::*)(http::ResponseWriter&, http::Request&, const identity::Principal&) const;
    // Wraps a member function as a route handler. The api pointer is captured by value, which is
    // what keeps the object alive after Register returns.
    auto route = [&](std::string pattern, Method h, bool admin) {
      AuthedHandler next = [api, h](http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
        ((*api).*h)(w, r, p);
      };
      const AuthAPI& auth = api->auth_;
      // Authed is the outer wrapper, so the administrator check runs with a principal already
      // established. Only one arm of the conditional is evaluated, so next is moved once.
      mux.Handle(pattern, auth.Authed(admin ? auth.AdminOnly(std::move(next)) : std::move(next)));
    };
    route("GET /api/v1/jobs", &JobsAPI::List, false);
    route("GET /api/v1/jobs/{jobId}", &JobsAPI::Get, false);
    route("GET /api/v1/jobs/{jobId}/attempts", &JobsAPI::Attempts, true);
    route("POST /api/v1/jobs/{jobId}/retry", &JobsAPI::Retry, true);
    route("POST /api/v1/jobs/{jobId}/cancel", &JobsAPI::Cancel, false);
    route("DELETE /api/v1/jobs/{jobId}", &JobsAPI::Dismiss, true);
    route("DELETE /api/v1/jobs", &JobsAPI::DismissFailed, true);
  }

 private:
  // The owner sees its jobs; an administrator every job but those of another account's
  // private space.
  Result<bool> Visible(const Context& ctx, const identity::Principal& p, const jobs::Job& job) const {
    // Ownership is settled first, which spares the owner a queue lookup. A job without an owner
    // falls through, and is then visible to administrators only.
    if (job.owner && *job.owner == p.account_id) return true;
    if (!p.IsAdmin()) return false;
    // TRY hands a failed lookup back to the caller as an error, so it is never mistaken for "not
    // visible" or "visible".
    std::optional<id::ID> private_owner = TRY(q_->PrivateOwner(ctx, job));
    return !private_owner || *private_owner == p.account_id;
  }

  // The job of the path, when it exists and is visible; otherwise the answer is written.
  std::optional<jobs::Job> Load(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<id::ID> jid = PathID(w, r, "jobId", "job");
    if (!jid) return std::nullopt;
    Result<jobs::Job> job = q_->Get(r.ctx, *jid);
    if (!job) {
      WriteJobError(w, r, job.error());
      return std::nullopt;
    }
    Result<bool> visible = Visible(r.ctx, p, *job);
    // A failed check and a negative one both end here but are answered differently: the failure
    // with its own error, the negative one with the same not-found error that a missing job gives.
    if (!visible || !*visible) {
      WriteJobError(w, r, visible ? jobs::kErrJobNotFound : visible.error());
      return std::nullopt;
    }
    return *job;
  }

  // Translates the queue's errors into problems and leaves the rest to the general writer. The
  // spent-attempts test sits inside the invalid-state branch, so its detail is added only to an
  // error that matches both.
  void WriteJobError(http::ResponseWriter& w, http::Request& r, const Error& err) const {
    if (Is(err, jobs::kErrJobNotFound)) return WriteProblem(w, r, apierror::New(404, "not_found", "Resource not found"));
    if (Is(err, jobs::kErrInvalidState)) {
      apierror::Problem prob = apierror::New(409, "conflict", "The job's current state does not allow this action");
      if (Is(err, jobs::kErrAttemptsSpent)) prob.detail = "the job has already made the 100 attempts a job may have";
      return WriteProblem(w, r, std::move(prob));
    }
    if (Is(err, jobs::kErrMalformedCursor)) return WriteProblem(w, r, BadRequest("malformed cursor"));
    auth_.WriteError(w, r, err);
  }

  void List(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    jobs::ListFilter f;
    std::string state = r.Query("state"), limit = r.Query("limit");
    if (!state.empty()) {
      f.state = jobs::ParseState(state);
      // An unknown state is refused; passing the unset filter on would look the same as a request
      // that named no state.
      if (!f.state) return WriteProblem(w, r, BadRequest("state: unknown value"));
    }
    if (!limit.empty()) {
      // The length test comes before std::stoi, so the number has at most three digits and can
      // neither overflow nor throw. "50" gives 50, while "abc", "-5" and "1000" all become 0 and
      // fail the range test below, as does "201" by its value.
      bool digits = limit.size() <= 3 && limit.find_first_not_of("0123456789") == std::string::npos;
      int n = digits ? std::stoi(limit) : 0;
      if (n < 1 || n > 200) return WriteProblem(w, r, BadRequest("limit: expected 1..200"));
      f.limit = n;
    }
    f.type = r.Query("type");
    f.cursor = r.Query("cursor");
    // Callers who are not administrators are narrowed to their own jobs in the query itself, so
    // the check in the loop mainly affects administrators.
    if (!p.IsAdmin()) f.owner = p.account_id;
    Result<jobs::Page> page = q_->List(r.ctx, f);
    if (!page) return WriteJobError(w, r, page.error());
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const jobs::Job& job : page->jobs) {
      Result<bool> visible = Visible(r.ctx, p, job);
      if (!visible) return WriteJobError(w, r, visible.error());
      // Jobs are dropped after the page was cut, so an administrator may get fewer items than the
      // limit, or none, while next_cursor still points on. If 50 jobs were read and 3 are hidden,
      // 47 are returned. The end of the list is marked by a null cursor, not by a short page.
      if (*visible) items.push_back(jobs::ToView(job));
    }
    nlohmann::ordered_json out;
    out["items"] = std::move(items);
    out["next_cursor"] = page->next_cursor.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(page->next_cursor);
    WriteJSON(w, 200, out);
  }

  void Get(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<jobs::Job> job = Load(w, r, p);
    if (job) WriteJSON(w, 200, jobs::ToView(*job));
  }

  // Answers with a bare array, unlike the job list, which wraps its items in an object with a
  // cursor.
  void Attempts(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<jobs::Job> job = Load(w, r, p);
    if (!job) return;
    Result<std::vector<jobs::Attempt>> attempts = q_->Attempts(r.ctx, job->id);
    if (!attempts) return WriteJobError(w, r, attempts.error());
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const jobs::Attempt& a : *attempts) {
      nlohmann::ordered_json j;
      j["attempt"] = a.attempt;
      j["worker"] = a.worker;
      j["started_at"] = FormatRFC3339(a.started_at);
      j["finished_at"] = a.finished_at ? nlohmann::ordered_json(FormatRFC3339(*a.finished_at)) : nlohmann::ordered_json(nullptr);
      j["outcome"] = a.outcome;
      // The error key is written either way, as an object or as null, so clients can read it
      // without testing for its presence.
      if (a.error) {
        j["error"] = {{"code", a.error->code}, {"message", a.error->message}, {"retryable", a.error->retryable}};
      } else {
        j["error"] = nullptr;
      }
      out.push_back(std::move(j));
    }
    WriteJSON(w, 200, out);
  }

  // Load runs before the queue is touched, so a job hidden from this administrator cannot be
  // retried and answers as missing. The view sent back is that of the job the queue returns, not
  // of the copy loaded earlier.
  void Retry(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<jobs::Job> job = Load(w, r, p);
    if (!job) return;
    Result<jobs::Job> after = q_->Retry(r.ctx, job->id);
    if (!after) return WriteJobError(w, r, after.error());
    WriteJSON(w, 202, jobs::ToView(*after));
  }

  // Open to callers who are not administrators; Load is what limits them to jobs they own.
  void Cancel(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<jobs::Job> job = Load(w, r, p);
    if (!job) return;
    Result<jobs::Job> after = q_->Cancel(r.ctx, job->id);
    if (!after) return WriteJobError(w, r, after.error());
    WriteJSON(w, 202, jobs::ToView(*after));
  }

  void Dismiss(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    std::optional<jobs::Job> job = Load(w, r, p);
    if (!job) return;
    if (Status st = q_->Dismiss(r.ctx, job->id); !st) return WriteJobError(w, r, st.error());
    w.WriteHeader(204);
  }

  // Needs two matching signs of intent, the state in the query and the confirmation header, both
  // checked before anything is removed. A missing or different value in either one is refused.
  void DismissFailed(http::ResponseWriter& w, http::Request& r, const identity::Principal& p) const {
    if (r.Query("state") != "failed") return WriteProblem(w, r, BadRequest(R"(state: only "failed" jobs can be removed)"));
    if (r.header.Get("X-Confirm-Delete") != "failed") {
      return WriteProblem(w, r, BadRequest(R"(X-Confirm-Delete: expected "failed")"));
    }
    std::string type = r.Query("type");
    // The limit counts bytes, not characters: 64 are accepted and 65 refused. An empty type passes
    // and goes to the queue as it is.
    if (type.size() > kMaxTypeBytes) return WriteProblem(w, r, BadRequest("type: too long"));
    // Failures working for another account's private space are not this caller's to clear.
    jobs::Deleted d = q_->DismissFailed(r.ctx, type, p.account_id);
    // The result carries its error beside the count, so the error has to be tested before the
    // count is logged or returned.
    if (d.error) return WriteJobError(w, r, d.error);
    auth_.Log().Info(r.ctx, "failed jobs removed", logging::String("by", id::Encode("acc", p.account_id)),
                     logging::String("type", type), logging::Int64("jobs", d.count));
    WriteJSON(w, 200, nlohmann::ordered_json{{"deleted", d.count}});
  }

  const AuthAPI& auth_;
  std::shared_ptr<jobs::Queue> q_;
};

}  // namespace

void RegisterJobs(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<jobs::Queue> queue) {
  JobsAPI::Register(mux, std::make_shared<const JobsAPI>(auth, std::move(queue)));
}

}  // namespace quillmere::httpapi
