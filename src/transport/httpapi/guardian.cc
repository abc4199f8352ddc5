// The administrators' guardian routes: the overview of checksums, disks and alerts, what
// losing one disk would take, the files whose checksum is not in order, start a verification
// now, accept a file's changed content, acknowledge an alert, and a source folder's reference
// checksums as a SHA256SUMS file that the sha256sum tool checks. Every route is for
// administrators only.
#include "guardian/guardian.h"

#include "base/format.h"
#include "transport/httpapi/httpapi.h"
#include "transport/httpapi/internal.h"

namespace quillmere::httpapi {

namespace {

// Serves the guardian routes as const methods over one shared service, so requests can run side by
// side without state of their own here. Handlers that take an ID from the path return at once when
// PathID yields nothing, which leaves the answer to PathID. Service errors go through Fail, so the
// mapping to status codes sits in one place.
class GuardianAPI {
 public:
  GuardianAPI(const AuthAPI& auth, std::shared_ptr<guardian::Service> svc, GuardianVerify verify)
      : auth_(auth), svc_(std::move(svc)), verify_(std::move(verify)) {}

  static void Register(http::ServeMux& mux, std::shared_ptr<const GuardianAPI> api) {
    using Method = void (GuardianAPI::*)(http::ResponseWriter&, http::Request&, const identity::Principal&) const;
    // Wraps a method pointer so that Authed runs first, then AdminOnly, then the handler. The
    // inner lambda holds its own copy of the shared pointer, which keeps the GuardianAPI alive as
    // long as the mux keeps the route. A route added without this helper would skip both checks.
    auto route = [&](std::string pattern, Method h) {
      const AuthAPI& auth = api->auth_;
      mux.Handle(pattern, auth.Authed(auth.AdminOnly(
                              [api, h](http::ResponseWriter& w, http::Request& r, const identity::Principal& p) {
                                ((*api).*h)(w, r, p);
                              })));
    };
    route("GET /api/v1/admin/guardian", &GuardianAPI::Overview);
    route("GET /api/v1/admin/guardian/disks/{diskId}/loss", &GuardianAPI::Loss);
    route("GET /api/v1/admin/guardian/files", &GuardianAPI::Files);
    route("POST /api/v1/admin/guardian/verify", &GuardianAPI::Verify);
    route("POST /api/v1/admin/guardian/files/{fileId}/accept", &GuardianAPI::Accept);
    route("POST /api/v1/admin/guardian/alerts/{alertId}/acknowledge", &GuardianAPI::Acknowledge);
    route("GET /api/v1/admin/guardian/sources/{sourceId}/sha256sums", &GuardianAPI::Sums);
  }

 private:
  void Overview(http::ResponseWriter& w, http::Request& r, const identity::Principal&) const {
    Result<guardian::Overview> o = svc_->Overview(r.ctx);
    if (!o) return Fail(w, r, o.error());
    WriteJSON(w, 200, guardian::ToJSON(*o));
  }

  void Loss(http::ResponseWriter& w, http::Request& r, const identity::Principal&) const {
    std::optional<id::ID> disk = PathID(w, r, "diskId", "dsk");
    if (!disk) return;
    Result<guardian::LossDetail> d = svc_->DiskLoss(r.ctx, *disk);
    if (!d) return Fail(w, r, d.error());
    WriteJSON(w, 200, guardian::ToJSON(*d));
  }

  void Files(http::ResponseWriter& w, http::Request& r, const identity::Principal&) const {
    Result<std::vector<guardian::ProblemFileView>> files = svc_->ProblemFiles(r.ctx);
    if (!files) return Fail(w, r, files.error());
    // Starts as an explicit array, so no problem files gives an empty list and not null.
    nlohmann::ordered_json items = nlohmann::ordered_json::array();
    for (const guardian::ProblemFileView& f : *files) items.push_back(guardian::ToJSON(f));
    WriteJSON(w, 200, nlohmann::ordered_json{{"items", std::move(items)}});
  }

  void Verify(http::ResponseWriter& w, http::Request& r, const identity::Principal&) const {
    // A rate below 1 means no checksums are made, so this is refused before the job queue is
    // looked at: with both missing, the client gets 409 and not 503.
    if (svc_->RateMiB() < 1) {
      return WriteProblem(w, r, apierror::New(409, "guardian_disabled",
                                              "checksums are off (QUILLMERE_GUARDIAN_RATE_MIB=0)"));
    }
    if (!verify_) return WriteProblem(w, r, apierror::New(503, "unavailable", "no job queue"));
    Result<std::string> job = verify_(r.ctx);
    if (!job) return Fail(w, r, job.error());
    // 202 because the work has only been handed over; the job ID is what the client can follow.
    WriteJSON(w, 202, nlohmann::ordered_json{{"job_id", *job}});
  }

  void Accept(http::ResponseWriter& w, http::Request& r, const identity::Principal&) const {
    std::optional<id::ID> file = PathID(w, r, "fileId", "fil");
    if (!file) return;
    if (Status st = svc_->Accept(r.ctx, *file); !st) return Fail(w, r, st.error());
    w.WriteHeader(204);
  }

  void Acknowledge(http::ResponseWriter& w, http::Request& r, const identity::Principal&) const {
    std::optional<id::ID> event = PathID(w, r, "alertId", "gev");
    if (!event) return;
    if (Status st = svc_->Acknowledge(r.ctx, *event); !st) return Fail(w, r, st.error());
    w.WriteHeader(204);
  }

  // Streams the sums line by line instead of building them in memory, so an error can come after
  // part of the answer is out.
  void Sums(http::ResponseWriter& w, http::Request& r, const identity::Principal&) const {
    std::optional<id::ID> source = PathID(w, r, "sourceId", "src");
    if (!source) return;
    // The headers must be set before SourceSums runs, because the first write sends them off.
    http::Header& h = w.Headers();
    h.Set("Content-Type", "text/plain; charset=utf-8");
    h.Set("Content-Disposition", "attachment; filename=\"SHA256SUMS\"");
    h.Set("Cache-Control", "no-store");
    bool wrote = false;
    Status st = svc_->SourceSums(
        r.ctx,
        [&](std::string_view line) {
          // Set before the write, so even a write that fails counts as a started answer and no
          // problem document is added behind it.
          wrote = true;
          return w.Write(line);
        },
        *source);
    if (st) {
      // A source with no sums never calls the callback, so the empty file needs its status sent
      // here.
      if (!wrote) w.WriteHeader(200);
      return;
    }
    // Nothing sent yet: the problem must not arrive as an attachment that a browser would
    // save as the sums. Once lines went out, the answer just ends.
    if (!wrote) {
      h.Del("Content-Disposition");
      return Fail(w, r, st.error());
    }
  }

  // Turns the two expected errors into 404 and 409 without logging them. Anything else is logged
  // with its cause, while the client sees only a general 500.
  void Fail(http::ResponseWriter& w, http::Request& r, const Error& err) const {
    if (Is(err, guardian::kErrNotFound)) {
      return WriteProblem(w, r, apierror::New(404, "not_found", "Resource not found"));
    }
    if (Is(err, guardian::kErrNothingToAccept)) {
      return WriteProblem(w, r, apierror::New(409, "nothing_to_accept", "the file has no other content to accept"));
    }
    LogRequestError(r, auth_.Log(), logging::kError, "guardian: request failed", err, 500, "internal");
    WriteProblem(w, r, apierror::New(500, "internal", "Internal error"));
  }

  // A reference, not a share: the AuthAPI must outlive every route registered with it. NewHandler
  // sees to that by holding it in the handler it returns.
  const AuthAPI& auth_;
  std::shared_ptr<guardian::Service> svc_;
  GuardianVerify verify_;
};

}  // namespace

// The verify function may be empty; the route then still exists and answers 503.
void RegisterGuardian(http::ServeMux& mux, const AuthAPI& auth, std::shared_ptr<guardian::Service> svc,
                      GuardianVerify verify) {
  GuardianAPI::Register(mux, std::make_shared<const GuardianAPI>(auth, std::move(svc), std::move(verify)));
}

}  // namespace quillmere::httpapi
